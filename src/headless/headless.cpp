#include "headless/headless.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "command/command_thread.hpp"
#include "command/dispatcher.hpp"
#include "command/front_door.hpp"
#include "core/spare_buffers.hpp"
#include "core/unique_fd.hpp"
#include "core/thread_annotations.hpp"
#include "core/work_queue.hpp"
#include "plugins/pageless.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::headless {

namespace {

// Lines leave whole and in one piece, from whichever thread writes them. A stream with a file
// descriptor gets each line straight from its pieces, in as few writes as the descriptor takes (an
// answer can be megabytes long, and stdio would copy it through its buffer in small writes).
class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out), fd_(fileno(out)) {
    // A bigger pipe takes a big answer in fewer rounds between this process and its reader.
    struct stat st {};
    if (fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISFIFO(st.st_mode) && fcntl(fd_, F_GETPIPE_SZ) < kPipeBytes)
      fcntl(fd_, F_SETPIPE_SZ, kPipeBytes);  // the system's limit may refuse it: then the pipe stays
  }
  void write(const std::string& line) { write({std::string_view(line)}); }
  // One line from its pieces, written as they are.
  void write(std::initializer_list<std::string_view> pieces) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (fd_ < 0) {
      for (auto piece : pieces) std::fwrite(piece.data(), 1, piece.size(), out_);
      std::fputc('\n', out_);
      std::fflush(out_);
      return;
    }
    std::fflush(out_);  // anything written through the stream goes first
    std::vector<iovec> parts;
    parts.reserve(pieces.size() + 1);
    for (auto piece : pieces)
      if (!piece.empty()) parts.push_back({const_cast<char*>(piece.data()), piece.size()});
    static const char kEnd = '\n';
    parts.push_back({const_cast<char*>(&kEnd), 1});
    write_all(parts);
  }

 private:
  static constexpr int kPipeBytes = 1 << 20;

  // Writes every part; a write cut short goes on where it stopped. A failure (the reader has gone)
  // drops the rest of the line, as a stream would.
  void write_all(std::vector<iovec>& parts) REQUIRES(mu_) {
    size_t first = 0;
    while (first < parts.size()) {
      const int count = static_cast<int>(std::min<size_t>(parts.size() - first, IOV_MAX));
      const ssize_t n = ::writev(fd_, parts.data() + first, count);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd p{fd_, POLLOUT, 0};
          ::poll(&p, 1, -1);
          continue;
        }
        return;
      }
      auto left = static_cast<size_t>(n);
      while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
      if (left > 0) {
        parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
        parts[first].iov_len -= left;
      }
    }
  }

  Mutex mu_;  // one line at a time on the stream
  std::FILE* out_;
  int fd_;
};

// Lines read and not yet answered; the end of input waits for them.
class PendingLines {
 public:
  void add() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++n_;
  }
  void done() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void wait_none() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    lock.wait(cv_, [&]() REQUIRES(mu_) { return n_ == 0; });
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  size_t n_ GUARDED_BY(mu_) = 0;
};

class HeadlessApp final : public AppHandle {
 public:
  HeadlessApp(LineWriter& w, WorkQueue& ui) : w_(w), ui_(ui) {}
  bool emit_all(std::string_view event, const OJson& payload) override {
    OJson line = OJson::object();
    line["event"] = event;
    line["payload"] = payload;
    w_.write(dump_json(line));
    return true;
  }
  // Headless mode has no windows, so an event for one label reaches nobody.
  bool emit_to(std::string_view, std::string_view, const OJson&) override { return false; }
  WindowOps* window(std::string_view) override { return nullptr; }
  void allow_fs_directory(const std::string& dir) EXCLUDES(mu_) override {
    MutexLock lock(mu_);
    fs_scope_.insert(dir);
  }
  void run_on_ui(std::function<void()> fn) override { ui_.post(std::move(fn)); }

 private:
  LineWriter& w_;
  WorkQueue& ui_;
  Mutex mu_;
  std::set<std::string> fs_scope_ GUARDED_BY(mu_);
};

// The answer line of one request, written in pieces: an answer can be megabytes long.
void write_answer(LineWriter& w, const Json& id, bool ok, const std::string& text) {
  const std::string id_text = dump_json(id);
  if (ok) w.write({"{\"id\":", id_text, ",\"ok\":", text, "}"});
  else w.write({"{\"id\":", id_text, ",\"error\":", dump_json(Json(text)), "}"});
}

// Lines of input without their line ends. A stream with a file descriptor is read straight from
// it, so that a stop (a signal) ends the wait for the next line; `wake` becoming readable ends it.
class LineReader {
 public:
  LineReader(std::FILE* in, int wake) : in_(in), fd_(fileno(in)), wake_(wake) {}
  ~LineReader() { std::free(buf_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line; nullopt at the end of input or once woken.
  std::optional<std::string> next() {
    if (fd_ < 0) {
      const ssize_t n = getline(&buf_, &cap_, in_);
      if (n < 0) return std::nullopt;
      return trimmed(std::string(buf_, static_cast<size_t>(n)));
    }
    for (;;) {
      if (const void* nl = std::memchr(data_.data() + scanned_, '\n', data_.size() - scanned_)) {
        const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - data_.data());
        std::string line = data_.substr(begin_, end - begin_);
        begin_ = scanned_ = end + 1;
        // What was read past the line moves to the front once the lines before it fill half.
        if (begin_ * 2 > data_.size()) {
          data_.erase(0, begin_);
          scanned_ -= begin_;
          begin_ = 0;
        }
        return trimmed(std::move(line));
      }
      scanned_ = data_.size();
      if (ended_) {
        if (begin_ == data_.size()) return std::nullopt;
        std::string last = data_.substr(begin_);
        begin_ = scanned_ = data_.size();
        return trimmed(std::move(last));
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int n = ::poll(fds, wake_ >= 0 ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (wake_ >= 0 && fds[1].revents != 0)) return std::nullopt;
      char chunk[kChunk];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        ended_ = true;
        continue;
      }
      data_.append(chunk, static_cast<size_t>(got));
    }
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  static std::string trimmed(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  std::FILE* in_;
  int fd_;
  int wake_;
  char* buf_ = nullptr;
  size_t cap_ = 0;
  std::string data_;   // read and not yet handed out from begin_ on
  size_t begin_ = 0;
  size_t scanned_ = 0;  // bytes of data_ known to hold no line end
  bool ended_ = false;
};

}  // namespace

// What one run holds, in the order it is built; it goes away in the other order.
struct HeadlessRun::Parts {
  Parts(const CommandTable& table, ManagedState& state, platform::Platform& platform, std::FILE* out,
        Commands where, const config::AppContext* context)
      : out(out),
        writer(out),
        app(writer, ui),
        commands(where == Commands::OnCommandThread ? std::make_unique<CommandThread>(kCommandThreadName) : nullptr),
        dispatcher(table, app, state, commands.get(), platform),
        door(dispatcher, plugin_route(context, app, platform)),
        stop_threads{state} {}

  // Without a window, the built-in commands browser mode offers; none without the program's context.
  static PluginRoute plugin_route(const config::AppContext* context, AppHandle& app, platform::Platform& platform) {
    if (!context) return {};
    auto plugins = std::make_shared<plugins::PagelessPlugins>(context->capabilities, *context, app, *platform.env,
                                                              Pattern<std::string>(kPluginUnavailable));
    return [plugins](const Caller& caller, const std::string& name, Json args, Settle settle) {
      (*plugins)(caller, name, args, settle);
    };
  }

  std::FILE* out;
  LineWriter writer;
  PendingLines pending;
  // Drained when stopped: work the commands handed to the UI thread still runs before the end.
  WorkQueue ui{kUiThreadName, 1, WorkQueue::OnStop::Drain};
  HeadlessApp app;
  std::unique_ptr<CommandThread> commands;
  Dispatcher dispatcher;
  FrontDoor door;
  // The threads the setup hook starts send events through `app` and post work to `ui`: they end
  // before either goes away.
  struct StopThreads {
    ManagedState& state;
    ~StopThreads() { state.threads().stop_all(); }
  } stop_threads;
  bool finished = false;

  // The reader only reads requests and hands them over: every answer, those of requests that
  // cannot be read or name no command included, comes through the front door in call order.
  void take_up(const std::string& line) {
    // A line that cannot be read is answered (under its id when one could be read) and the next
    // line is read as usual.
    BridgeRequest req = read_request(line);
    if (req.error) {
      door.answer(false, std::move(*req.error), [this, id = std::move(req.id)](bool ok, std::string text) {
        write_answer(writer, id, ok, text);
        pending.done();
      });
      return;
    }
    Json args = req.args ? std::move(*req.args) : Json::object();
    door.call(Caller{}, std::move(req.cmd), std::move(args), [this, id = std::move(req.id)](bool ok, std::string text) {
      write_answer(writer, id, ok, text);
      give_spare_buffer(std::move(text));  // the memory of a big answer serves the next one
      pending.done();
    });
  }
};

HeadlessRun::HeadlessRun(const CommandTable& table, ManagedState& state, platform::Platform& platform, std::FILE* out,
                         Commands commands, const config::AppContext* context)
    : parts_(std::make_unique<Parts>(table, state, platform, out, commands, context)) {}

HeadlessRun::~HeadlessRun() {
  if (!parts_->finished) finish();
}

bool HeadlessRun::setup(const SetupHook& setup) {
  NoShellHooks hooks;
  return static_cast<bool>(setup(parts_->app, hooks));
}

void HeadlessRun::read(std::FILE* in, int wake) {
  LineReader reader(in, wake);
  while (auto line = reader.next()) {
    if (line->find_first_not_of(" \t") == std::string::npos) continue;
    parts_->pending.add();
    parts_->take_up(*line);
  }
}

void HeadlessRun::wait_answered() { parts_->pending.wait_none(); }

void HeadlessRun::stop() {
  if (parts_->commands) parts_->commands->close();
}

int HeadlessRun::finish() {
  Parts& p = *parts_;
  if (p.finished) return 0;
  p.finished = true;
  // What is open is told to end (a model stream would otherwise keep the program for ever), every
  // request gets its answer, then the calls' tasks and the UI work they left behind finish before
  // anything they use goes away.
  p.dispatcher.end_calls();
  p.pending.wait_none();
  p.stop_threads.state.threads().stop_all();
  p.ui.stop();
  std::fflush(p.out);
  return 0;
}

int run_headless(const CommandTable& table, ManagedState& state, platform::Platform& platform, const SetupHook& setup,
                 std::FILE* in, std::FILE* out, RunControl* control, const config::AppContext* context) {
  HeadlessRun run(table, state, platform, out, HeadlessRun::Commands::OnCommandThread, context);
  if (!run.setup(setup)) return 1;  // no menu here, so this cannot happen

  // A stop (a signal) ends the reading as the end of input does.
  auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  struct ForgetStop {
    RunControl* control;
    ~ForgetStop() {
      if (control) control->on_stop({});
    }
  } forget_stop{control};
  if (control) {
    control->on_stop([wake] {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake->get(), &one, sizeof one);
    });
  }

  run.read(in, *wake ? wake->get() : -1);
  // The end of input answers every request read; a stop leaves those not yet started unrun.
  if (control && control->stop_requested()) run.stop();
  return run.finish();
}

}  // namespace velmo::headless
