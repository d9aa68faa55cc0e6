#pragma once
// The one reader of /proc/<pid>/stat, for the keeper and for the program's run loop alike.
#include <optional>

namespace velmo::keeper {

struct ProcStat {
  char state = 0;  // 'Z' a zombie, 'X' dead
  long ppid = 0;
  long pgrp = 0;
  long session = 0;
  unsigned long long utime = 0;  // processor time in clock ticks, in user and kernel mode
  unsigned long long stime = 0;
};

// The fields of a process's stat file; nullopt when the process is gone or the file unreadable.
std::optional<ProcStat> read_proc_stat(long pid);

}  // namespace velmo::keeper
