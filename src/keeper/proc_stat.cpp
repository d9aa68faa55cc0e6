#include "keeper/proc_stat.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace velmo::keeper {

std::optional<ProcStat> read_proc_stat(long pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // "pid (comm) state ppid pgrp session ...": the name may hold blanks and parentheses; the last
  // ")" ends it.
  const char* close = std::strrchr(buf, ')');
  ProcStat st;
  // After the session: tty_nr tpgid flags minflt cminflt majflt cmajflt, then utime and stime.
  if (!close || std::sscanf(close + 1, " %c %ld %ld %ld %*d %*d %*u %*u %*u %*u %*u %llu %llu", &st.state, &st.ppid,
                            &st.pgrp, &st.session, &st.utime, &st.stime) != 6)
    return std::nullopt;
  return st;
}

}  // namespace velmo::keeper
