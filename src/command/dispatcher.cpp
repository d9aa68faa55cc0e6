#include "command/dispatcher.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace velmo {

namespace {
void run_wrapper(const Command& c, Json& args, Responder& r, CallContext& ctx) {
  try {
    ArgReader reader(args, c.name);
    if (c.text_fn) {
      r.resolve_text(c.text_fn(reader, ctx));
    } else {
      OJson answer = c.fn(reader, ctx);
      r.resolve(answer);
    }
  } catch (const CommandError& e) {
    r.reject(e.what());
  } catch (const std::exception& e) {
    stderr_line("[dispatch] " + c.name + " failed: " + e.what());
    r.reject(kInternalError);
  }
  // The arguments are done with once the call is settled; big ones are freed quickly.
  release_json(args);
}
}  // namespace

void Responder::resolve(const OJson& answer) {
  if (!fn_) return;
  auto fn = std::move(fn_);
  (*fn)(true, dump_json(answer));
}

void Responder::resolve_text(std::string answer) {
  if (!fn_) return;
  auto fn = std::move(fn_);
  (*fn)(true, std::move(answer));
}

void Responder::reject(std::string message) {
  if (!fn_) return;
  auto fn = std::move(fn_);
  (*fn)(false, std::move(message));
}

std::string command_not_found(std::string_view name) { return velmo::format(kCommandNotFound, name); }
std::string command_not_allowed(std::string_view name) {
  return velmo::format(kCommandNotAllowed, name);
}

// Counts one call from the moment it is handed over until its job has run or been dropped.
class Dispatcher::CallGuard {
 public:
  explicit CallGuard(Dispatcher& d) : d_(d) {
    MutexLock lock(d_.calls_mu_);
    ++d_.calls_;
  }
  ~CallGuard() {
    MutexLock lock(d_.calls_mu_);
    if (--d_.calls_ == 0) d_.calls_cv_.notify_all();
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

 private:
  Dispatcher& d_;
};

Dispatcher::~Dispatcher() { wait_idle(); }

std::shared_ptr<Dispatcher::CallGuard> Dispatcher::begin_call() { return std::make_shared<CallGuard>(*this); }

size_t Dispatcher::in_flight() const {
  MutexLock lock(calls_mu_);
  return calls_;
}

void Dispatcher::wait_idle() const {
  MutexLock lock(calls_mu_);
  lock.wait(calls_cv_, [&]() REQUIRES(calls_mu_) { return calls_ == 0; });
}

bool Dispatcher::wait_idle_for(std::chrono::milliseconds limit) const {
  MutexLock lock(calls_mu_);
  return lock.wait_for(calls_cv_, limit, [&]() REQUIRES(calls_mu_) { return calls_ == 0; });
}

bool Dispatcher::invoke(std::string_view name, Json args, Responder r) {
  const Command* c = table_.find(name);
  if (!c) return false;
  if (c->mode == Mode::Sync && sync_thread_ && !sync_thread_->on_this_thread()) {
    // A call made while the thread is stopping is dropped unanswered, like tasks at process end.
    sync_thread_->post([c, args = std::move(args), r = std::make_shared<Responder>(std::move(r)), this,
                        guard = begin_call()]() mutable {
      CallContext ctx{app_, state_, platform_};
      run_wrapper(*c, args, *r, ctx);
    });
    return true;
  }
  if (c->mode == Mode::Sync) {
    CallContext ctx{app_, state_, platform_};
    run_wrapper(*c, args, r, ctx);
    return true;
  }
  // A task on the runtime: nothing cancels it; the dispatcher's owner waits for it.
  auto responder = std::make_shared<Responder>(std::move(r));
  Status started = Runtime::get().spawn([c, args = std::move(args), r = responder, this,
                                         guard = begin_call()]() mutable {
    CallContext ctx{app_, state_, platform_};
    run_wrapper(*c, args, *r, ctx);
  });
  if (!started) {
    stderr_line("[dispatch] " + c->name + " failed: " + started.error());
    responder->reject(kInternalError);
  }
  return true;
}

}  // namespace velmo
