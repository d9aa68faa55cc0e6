#include "headless/headless.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "command/dispatcher.hpp"
#include "core/thread.hpp"

namespace velmo {

namespace {

// Lines leave whole and in one piece, from whichever thread writes them.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}
  void write(const std::string& line) {
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
  }

 private:
  std::mutex mu_;
  std::FILE* out_;
};

// The "UI thread" of headless mode: one queue of work, run in order on the main thread.
class UiQueue {
 public:
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      q_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }
  std::function<void()> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty(); });
    auto fn = std::move(q_.front());
    q_.pop_front();
    return fn;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
};

class HeadlessApp final : public AppHandle {
 public:
  HeadlessApp(LineWriter& w, UiQueue& ui) : w_(w), ui_(ui) {}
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
  void allow_fs_directory(const std::string& dir) override {
    std::lock_guard lock(mu_);
    fs_scope_.insert(dir);
  }
  void run_on_ui(std::function<void()> fn) override { ui_.post(std::move(fn)); }

 private:
  LineWriter& w_;
  UiQueue& ui_;
  std::mutex mu_;
  std::set<std::string> fs_scope_;
};

std::string answer_line(const Json& id, bool ok, const std::string& text) {
  std::string line = "{\"id\":" + dump_json(id);
  if (ok) line += ",\"ok\":" + text + "}";
  else line += ",\"error\":" + dump_json(Json(text)) + "}";
  return line;
}

}  // namespace

int run_headless(const CommandTable& table, ManagedState& state, const SetupHook& setup, std::FILE* in,
                 std::FILE* out) {
  // Everything below lives until the process ends: detached threads may still use it.
  auto* writer = new LineWriter(out);
  auto* ui = new UiQueue();
  auto* app = new HeadlessApp(*writer, *ui);
  auto* dispatcher = new Dispatcher(table, *app, state);

  NoShellHooks hooks;
  if (auto err = setup(*app, hooks)) return 1;  // no menu here, so this cannot happen

  std::mutex pending_mu;
  size_t pending = 0;
  bool eof = false;

  std::thread reader([&] {
    set_thread_name("velmo-stdin");
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&buf, &cap, in)) >= 0) {
      std::string line(buf, static_cast<size_t>(n));
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      ui->post([line = std::move(line), &pending, &pending_mu, writer, dispatcher, ui] {
        // A line that cannot be read is answered (under its id when one could be read) and
        // the next line is read as usual.
        BridgeRequest req = read_request(line);
        if (req.error) {
          writer->write(answer_line(req.id, false, *req.error));
          return;
        }
        Json id = std::move(req.id);
        Json args = req.args ? std::move(*req.args) : Json::object();
        std::string name = std::move(req.cmd);
        {
          std::lock_guard lock(pending_mu);
          ++pending;
        }
        // Wakes the main loop so that the end of input can be noticed once nothing is pending.
        auto done = [&pending, &pending_mu, ui] {
          {
            std::lock_guard lock(pending_mu);
            --pending;
          }
          ui->post([] {});
        };
        Responder r([writer, id, done](bool ok, std::string text) {
          writer->write(answer_line(id, ok, text));
          done();
        });
        if (!dispatcher->invoke(name, std::move(args), std::move(r))) {
          writer->write(answer_line(id, false, command_not_found(name)));
          done();
        }
      });
    }
    free(buf);
    ui->post([&] {
      std::lock_guard lock(pending_mu);
      eof = true;
    });
  });
  reader.detach();

  for (;;) {
    ui->take()();
    std::lock_guard lock(pending_mu);
    if (eof && pending == 0) break;
  }
  std::fflush(out);
  // Background threads have no stop signal: end the process without unwinding them.
  std::_Exit(0);
}

}  // namespace velmo
