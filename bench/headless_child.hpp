#pragma once
// The program in headless mode as a child on two pipes, for benchmarks that measure whole
// requests as a client sees them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace velmo::bench {

class HeadlessChild {
 public:
  // `read_buffer`: 0 reads answers through stdio; otherwise each read takes up to that many bytes
  // straight into the line being read, as a client that expects big answers reads them (each byte
  // copied once from the pipe and looked at once for the line end, as curl reads its socket).
  explicit HeadlessChild(size_t read_buffer = 0) : read_buffer_(read_buffer) {
    int a[2], b[2];
    if (pipe2(a, O_CLOEXEC) || pipe2(b, O_CLOEXEC)) std::abort();  // the child keeps only 0, 1, 2
    pid_ = fork();
    if (pid_ == 0) {
      dup2(a[0], 0);
      dup2(b[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      setenv("XDG_DATA_HOME", "/tmp/velmo-bench-data", 1);
      execl(VELMO_AGENT_BIN, VELMO_AGENT_BIN, "--headless", nullptr);
      _exit(127);
    }
    close(a[0]);
    close(b[1]);
    in_ = a[1];
    out_ = fdopen(b[0], "r");
  }
  ~HeadlessChild() {
    close(in_);
    fclose(out_);
    free(buf_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  HeadlessChild(const HeadlessChild&) = delete;
  HeadlessChild& operator=(const HeadlessChild&) = delete;

  // Sends one request line and answers the first line that starts with `prefix` (event lines and
  // other answers are skipped). The view holds until the next call.
  std::string_view roundtrip(const std::string& line, std::string_view prefix = R"({"id")") {
    std::string l = line + "\n";
    // A line larger than the pipe is written beside the reading, so neither side waits for the other.
    std::thread writer;
    if (l.size() > kPipeBytes) writer = std::thread([this, &l] { write_all(l); });
    else write_all(l);
    std::string_view answer;
    for (;;) {
      if (read_buffer_) {
        answer = read_line();
      } else {
        ssize_t n = getline(&buf_, &cap_, out_);
        if (n < 0) std::abort();
        answer = std::string_view(buf_, static_cast<size_t>(n));
      }
      if (answer.starts_with(prefix)) break;
    }
    if (writer.joinable()) writer.join();
    return answer;
  }
  // Sends one request line without waiting for its answer.
  void send(const std::string& line) { write_all(line + "\n"); }
  // Waits until the program has started and answers.
  void ready() { roundtrip(R"({"id":0,"cmd":"orvu_is_killed"})", R"({"id":0,)"); }
  // Threads the program runs now, and its resident memory.
  long threads() const { return status_number("Threads:"); }
  long rss_kb() const { return status_number("VmRSS:"); }

 private:
  // The number after `field` in the program's /proc status; -1 when it is not there.
  long status_number(std::string_view field) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    return -1;
  }
  static constexpr size_t kPipeBytes = 64 * 1024;
  void write_all(const std::string& l) {
    size_t off = 0;
    while (off < l.size()) {
      ssize_t n = write(in_, l.data() + off, l.size() - off);
      if (n <= 0) std::abort();
      off += static_cast<size_t>(n);
    }
  }

  // The next line (with its line end) read with read(2) into buf_; bytes after it stay for the
  // next call.
  std::string_view read_line() {
    if (begin_ > 0) {
      std::memmove(buf_, buf_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    size_t scanned = 0;
    for (;;) {
      if (const void* nl = std::memchr(buf_ + scanned, '\n', end_ - scanned)) {
        begin_ = static_cast<size_t>(static_cast<const char*>(nl) - buf_) + 1;
        return std::string_view(buf_, begin_);
      }
      scanned = end_;
      if (cap_ - end_ < read_buffer_) {
        cap_ = std::max(cap_ * 2, end_ + read_buffer_);
        buf_ = static_cast<char*>(std::realloc(buf_, cap_));
        if (!buf_) std::abort();
      }
      const ssize_t n = read(fileno(out_), buf_ + end_, std::min(read_buffer_, cap_ - end_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) std::abort();
      end_ += static_cast<size_t>(n);
    }
  }

  size_t read_buffer_ = 0;
  size_t begin_ = 0, end_ = 0;  // read_line: the next line starts at begin_; bytes read end at end_
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
  char* buf_ = nullptr;
  size_t cap_ = 0;
};

}  // namespace velmo::bench
