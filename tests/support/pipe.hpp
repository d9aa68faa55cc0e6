#pragma once
// A pipe as two stdio streams, for tests that drive a front end over its standard input and output
// in-process.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace velmo::testing {

struct Pipe {
  std::FILE* read = nullptr;
  std::FILE* write = nullptr;
  Pipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
      read = fdopen(fds[0], "r");
      write = fdopen(fds[1], "w");
    }
  }
  ~Pipe() {
    close_write();
    if (read) std::fclose(read);
  }
  void close_write() {
    if (write) std::fclose(write);
    write = nullptr;
  }
  void send(const std::string& line) {
    std::fputs((line + "\n").c_str(), write);
    std::fflush(write);
  }
  std::string next_line() {
    char* buf = nullptr;
    size_t cap = 0;
    const ssize_t n = getline(&buf, &cap, read);
    std::string line = n > 0 ? std::string(buf, static_cast<size_t>(n - 1)) : std::string();
    std::free(buf);
    return line;
  }
};

}  // namespace velmo::testing
