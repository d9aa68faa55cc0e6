// Headless mode's input: JSON lines read and answered one by one. Any bytes get an answer per
// non-blank line and the run ends with status 0. Each line is also recoded as the relay recodes a
// model's answer, which must write what reading and writing it would.
//
// One front end serves many inputs: a run starts a thread of its own (its UI queue), and under the
// sanitizers starting and ending a thread costs milliseconds, far more than reading a few lines.
// Each input goes to the running front end followed by a line feed and a marker request whose
// answer says the input has been taken up; every kRunLength-th input, exactly as it is, ends a run
// instead (the end of input after it, the run's status checked), and the next input starts another.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "command/dispatcher.hpp"
#include "command/managed_state.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_fast.hpp"
#include "platform/platform.hpp"
#include "headless/headless.hpp"

namespace {

// Inputs one front end takes before its input ends.
constexpr unsigned kRunLength = 256;

const velmo::CommandTable& table() {
  static const velmo::CommandTable t = [] {
    velmo::CommandTable t;
    t.sync("sync_echo_cmd", [](velmo::ArgReader& a, velmo::CallContext&) -> velmo::OJson {
      const auto n = a.u64("n");
      return n;
    });
    t.sync("sync_fail_cmd", [](velmo::ArgReader&, velmo::CallContext&) -> velmo::OJson { velmo::fail("refused"); });
    t.async("async_text_cmd", [](velmo::ArgReader& a, velmo::CallContext&) -> velmo::OJson {
      return velmo::OJson(a.text("text"));
    });
    return t;
  }();
  return t;
}

void check_recode(std::string_view text) {
  using velmo::json_fast::Outcome;
  std::string out;
  const Outcome outcome = velmo::json_fast::recode(text, out);
  if (outcome == Outcome::Unsure) return;  // left to the readers
  const auto read = velmo::parse_json(text);
  const bool agrees = outcome == Outcome::Read ? read && out == velmo::dump_json(*read) : !read && out.empty();
  if (!agrees) std::abort();
}

// A front end running on a thread of its own, its input and output on pipes.
class FrontEnd {
 public:
  FrontEnd() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    to_run_ = in[1];
    from_run_ = out[0];
    ::fcntl(to_run_, F_SETFL, O_NONBLOCK);
    ::fcntl(from_run_, F_SETFL, O_NONBLOCK);
    std::FILE* run_in = ::fdopen(in[0], "r");
    std::FILE* run_out = ::fdopen(out[1], "w");
    if (!run_in || !run_out) std::abort();
    thread_ = std::thread([this, run_in, run_out] {
      velmo::ManagedState state;
      status_ = velmo::headless::run_headless(table(), state, velmo::platform::real_platform(),
                                    [](velmo::AppHandle&, velmo::ShellHooks&) { return velmo::Status::ok(); }, run_in,
                                    run_out);
      std::fclose(run_in);
      std::fclose(run_out);  // the end of its output
    });
  }
  ~FrontEnd() {
    if (thread_.joinable()) finish();
    ::close(from_run_);
  }
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  // Sends `input` and reads what the run writes until `answered` is in it; with an empty
  // `answered`, ends the input after `input` and reads to the end of the output. False when the
  // output ended first.
  bool exchange(std::string_view input, std::string_view answered) {
    std::string seen;
    char buf[65536];
    for (;;) {
      pollfd fds[2] = {{from_run_, POLLIN, 0}, {input.empty() ? -1 : to_run_, POLLOUT, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        std::abort();
      }
      if (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) {
        const ssize_t n = ::write(to_run_, input.data(), input.size());
        if (n < 0 && errno != EAGAIN && errno != EINTR) std::abort();
        if (n > 0) input.remove_prefix(static_cast<size_t>(n));
        if (input.empty() && answered.empty()) {
          ::close(to_run_);
          to_run_ = -1;
        }
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::read(from_run_, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return answered.empty();
        // Only the tail can hold the start of the marker's answer.
        if (!answered.empty()) {
          seen.append(buf, static_cast<size_t>(n));
          if (seen.find(answered) != std::string::npos) return true;
          if (seen.size() > answered.size()) seen.erase(0, seen.size() - answered.size());
        }
      }
    }
  }
  // Ends the input, reads the output to its end and waits for the run; its status.
  int finish() {
    if (to_run_ >= 0) ::close(to_run_);
    to_run_ = -1;
    if (!exchange("", "")) std::abort();
    thread_.join();
    return status_;
  }

 private:
  int to_run_ = -1;
  int from_run_ = -1;
  int status_ = -1;
  std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Each line alone, as the reader takes it.
  size_t start = 0;
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    (void)velmo::read_request(line);
    check_recode(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (text.empty()) return 0;
  // The whole input through the front end.
  static std::unique_ptr<FrontEnd> run;
  static unsigned taken = 0;
  if (!run) run = std::make_unique<FrontEnd>();
  if (++taken % kRunLength == 0) {
    // The last input of the run, as it is: then the end of input, and the run ends well.
    if (!run->exchange(text, "") || run->finish() != 0) std::abort();
    run.reset();
    return 0;
  }
  const std::string id = "velmo-fuzz-" + std::to_string(taken);
  std::string sent(text);
  sent += "\n{\"id\":\"" + id + "\",\"cmd\":\"sync_echo_cmd\",\"args\":{\"n\":1}}\n";
  if (!run->exchange(sent, "{\"id\":\"" + id + "\",\"ok\":1}")) std::abort();
  return 0;
}
