// Headless mode's input: JSON lines read and answered one by one. Any bytes get an answer per
// non-blank line and the run ends with status 0. Each line is also recoded as the relay recodes a
// model's answer, which must write what reading and writing it would.
//
// One run serves many inputs: its threads start once, as starting and ending threads under the
// sanitizers costs far more than reading a few lines. Each input is read by this thread, straight
// from a pipe that already holds all of it and its end, so the reading takes the same steps as on
// standard input; synchronous commands run on this thread too, so an input's coverage is its own
// and not whatever another thread did meanwhile (asynchronous ones still run on the runtime). The
// answers go to an in-memory file and are counted once all have come. Every kRunLength-th input
// ends its run (its status checked) and the next input starts another.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "command/dispatcher.hpp"
#include "command/managed_state.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_fast.hpp"
#include "headless/headless.hpp"
#include "platform/platform.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace {

// Inputs one run takes before its input ends.
constexpr unsigned kRunLength = 256;

const CommandTable& table() {
  static const CommandTable t = [] {
    CommandTable t;
    t.sync("sync_echo_cmd", [](ArgReader& a, CallContext&) -> OJson {
      const auto n = a.u64("n");
      return n;
    });
    t.sync("sync_fail_cmd", [](ArgReader&, CallContext&) -> OJson { fail("refused"); });
    t.async("async_text_cmd", [](ArgReader& a, CallContext&) -> OJson {
      return OJson(a.text("text"));
    });
    return t;
  }();
  return t;
}

void check_recode(std::string_view text) {
  using json_fast::Outcome;
  std::string out;
  const Outcome outcome = json_fast::recode(text, out);
  if (outcome == Outcome::Unsure) return;  // left to the readers
  const auto read = parse_json(text);
  const bool agrees = outcome == Outcome::Read ? read && out == dump_json(*read) : !read && out.empty();
  if (!agrees) std::abort();
}

// The lines of `text` the reader takes up: those left with more than blanks once their line end
// (and the carriage returns before it) is gone.
size_t request_lines(std::string_view text) {
  size_t n = 0;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") != std::string_view::npos) ++n;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return n;
}

// A headless run whose answers go to an in-memory file.
class Run {
 public:
  Run() {
    answers_fd_ = ::memfd_create("velmo-fuzz-answers", MFD_CLOEXEC);
    if (answers_fd_ < 0) std::abort();
    answers_ = ::fdopen(answers_fd_, "w");
    if (!answers_) std::abort();
    run_ = std::make_unique<velmo::headless::HeadlessRun>(table(), state_, velmo::platform::real_platform(), answers_,
                                                velmo::headless::HeadlessRun::Commands::OnReader);
    if (!run_->setup([](AppHandle&, ShellHooks&) { return Status::ok(); })) std::abort();
  }
  ~Run() {
    run_.reset();
    std::fclose(answers_);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Reads `text` as the run's next input and waits for its answers; how many lines they fill.
  size_t take(std::string_view text) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    // The pipe holds all of the input and then its end, so reading it never waits. A pipe takes
    // 64 KiB unless asked for more; an input longer than it will take is written by a thread of
    // its own while this one reads.
    if (text.size() >= 64 * 1024) (void)::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(text.size() + 1));
    const int room = ::fcntl(fds[1], F_GETPIPE_SZ);
    std::thread feeder;
    if (room > 0 && text.size() < static_cast<size_t>(room)) write_all(fds[1], text);
    else feeder = std::thread(write_all, fds[1], text);
    std::FILE* in = ::fdopen(fds[0], "r");
    if (!in) std::abort();
    run_->read(in);
    if (feeder.joinable()) feeder.join();
    std::fclose(in);
    run_->wait_answered();
    return answered_lines();
  }
  // Ends the run; its status.
  int finish() { return run_->finish(); }

 private:
  // Writes all of `text` to `fd`, then closes it.
  static void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n <= 0) std::abort();
      text.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  }
  // The lines written since the last look, which are then forgotten.
  size_t answered_lines() {
    struct stat st {};
    if (::fstat(answers_fd_, &st) != 0) std::abort();
    std::string written(static_cast<size_t>(st.st_size), '\0');
    if (!written.empty() && ::pread(answers_fd_, written.data(), written.size(), 0) != st.st_size) std::abort();
    if (::ftruncate(answers_fd_, 0) != 0 || ::lseek(answers_fd_, 0, SEEK_SET) != 0) std::abort();
    return static_cast<size_t>(std::count(written.begin(), written.end(), '\n'));
  }

  int answers_fd_ = -1;
  std::FILE* answers_ = nullptr;
  ManagedState state_;
  std::unique_ptr<velmo::headless::HeadlessRun> run_;
};

}  // namespace

// libFuzzer's entropic schedule looks up every feature a run reaches in its list of rare features,
// and until features have been seen a few hundred times that list holds all of them: with the
// thousands one request line reaches (reading and writing JSON, the dispatcher), the look-ups cost
// more than the run, several times over. The plain schedule, unless the command line chooses.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i)
    if (std::string_view((*argv)[i]).starts_with("-entropic=")) return 0;
  static char plain[] = "-entropic=0";
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, plain);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Each line recoded (the run below reads each as a request).
  size_t start = 0;
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    check_recode(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // The whole input through the run: an answer per request line.
  static std::unique_ptr<Run> run;
  static unsigned taken = 0;
  if (!run) run = std::make_unique<Run>();
  if (run->take(text) != request_lines(text)) std::abort();
  if (++taken % kRunLength == 0) {
    // The last input of the run: then the end of input, and the run ends well.
    if (run->finish() != 0) std::abort();
    run.reset();
  }
  return 0;
}
