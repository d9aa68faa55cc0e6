#include "command/dispatcher.hpp"

#include "command/after_answer.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

using namespace velmo::core;

namespace velmo::command {

namespace {
// What the call the current thread runs left for after its answer; null outside a call.
thread_local std::vector<std::function<void()>>* t_after_answer = nullptr;

// Runs the command on the calling thread; a later command is handed the call's responder, which
// then keeps the call counted (`guard`) until it is settled or dropped.
void run_wrapper(const Command& c, Json& args, Responder& r, CallContext& ctx, const std::shared_ptr<void>& guard) {
  std::vector<std::function<void()>> later;
  auto* const outer = std::exchange(t_after_answer, &later);
  settle_with(r, c.name, [&](Responder& out) {
    ArgReader reader(args, c.name);
    if (c.later_fn) {
      auto inner = std::make_shared<Responder>(std::move(out));
      out = Responder([inner, guard](bool ok, std::string text) {
        if (ok) inner->resolve_text(std::move(text));
        else inner->reject(std::move(text));
      });
      c.later_fn(reader, ctx, out);
    } else if (c.text_fn) {
      out.resolve_text(c.text_fn(reader, ctx));
    } else {
      out.resolve(c.fn(reader, ctx));
    }
  });
  // The arguments are done with once the call is settled (or handed on); big ones are freed quickly.
  release_json(args);
  t_after_answer = outer;
  for (auto& fn : later) {
    try {
      fn();
    } catch (const std::exception& e) {
      stderr_line("[dispatch] " + c.name + " after its answer: " + e.what());
    }
  }
}
}  // namespace

void after_answer(std::function<void()> fn) {
  if (t_after_answer) return t_after_answer->push_back(std::move(fn));
  fn();
}

std::string command_not_found(std::string_view name) { return core::format(kCommandNotFound, name); }
std::string command_not_allowed(std::string_view name) {
  return core::format(kCommandNotAllowed, name);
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

namespace {
constexpr const char* kControlThreadName = "velmo-control";
constexpr const char* kOutsideThreadName = "velmo-outside";
// How often end_calls looks whether the calls have ended, and repeats the announcement.
constexpr auto kEndLook = std::chrono::milliseconds(10);
constexpr int kAnnounceEveryLooks = 10;
}  // namespace

// Counts a control call finished when its job has run or been dropped.
struct Dispatcher::ControlDone {
  explicit ControlDone(Dispatcher& d) : d(d) {}
  ~ControlDone() {
    MutexLock lock(d.order_mu_);
    ++d.control_done_;
    d.order_cv_.notify_all();
  }
  ControlDone(const ControlDone&) = delete;
  ControlDone& operator=(const ControlDone&) = delete;
  Dispatcher& d;
};

Dispatcher::Dispatcher(const CommandTable& table, AppHandle& app, ManagedState& state, CommandThread* sync_thread,
                       platform::Platform& platform)
    : table_(table), app_(app), state_(state), sync_thread_(sync_thread), platform_(platform) {
  if (sync_thread_) {
    control_ = std::make_unique<WorkQueue>(kControlThreadName, 1, WorkQueue::OnStop::Drop);
    outside_ = std::make_unique<WorkerPool>(kOutsideThreadName, kMaxOutsideThreads);
  }
}

Dispatcher::~Dispatcher() { wait_idle(); }

uint64_t Dispatcher::control_mark() const {
  MutexLock lock(order_mu_);
  return control_handed_;
}

void Dispatcher::wait_control(uint64_t mark) const {
  MutexLock lock(order_mu_);
  lock.wait(order_cv_, [&]() REQUIRES(order_mu_) { return control_done_ >= mark; });
}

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
  // One call: what it runs with, and how it runs.
  struct Call {
    const Command* c;
    // Counted until the responder has gone: one dropped unsettled may still answer as it goes.
    std::shared_ptr<CallGuard> guard;
    Json args;
    Responder r;
    uint64_t read_mark = kNoReadMark;
    void run(Dispatcher& d) {
      ReadMarkScope scope(read_mark);
      CallContext ctx{d.app_, d.state_, d.platform_};
      run_wrapper(*c, args, r, ctx, guard);
    }
  };
  auto call = std::make_shared<Call>(Call{c, begin_call(), std::move(args), std::move(r)});

  const bool lanes = sync_thread_ && !sync_thread_->on_this_thread();
  if (c->mode == Mode::Sync && !lanes) {
    // Run now, within the call that made it: it keeps that call's place in read order.
    call->read_mark = current_read_mark();
    call->run(*this);
    return true;
  }
  if (c->mode == Mode::Sync && c->lane == Lane::Control) {
    {
      MutexLock lock(order_mu_);
      call->read_mark = ++control_handed_;
    }
    // A call made while the thread is stopping is dropped unanswered, like tasks at process end.
    control_->post([this, call, done = std::make_shared<ControlDone>(*this)] { call->run(*this); });
    return true;
  }
  const uint64_t mark = lanes ? control_mark() : 0;
  call->read_mark = lanes ? mark : current_read_mark();
  if (c->mode == Mode::Sync) {
    sync_thread_->post([this, call, mark] {
      wait_control(mark);
      // A command that answers later only starts its work here and hands it on: it needs no
      // thread of its own.
      if (call->c->lane != Lane::Outside || call->c->later_fn) return call->run(*this);
      // The command thread goes on with the next call; a pool that cannot start a thread leaves
      // the call to run here rather than unanswered.
      if (!outside_->submit([this, call] { call->run(*this); })) call->run(*this);
    });
    return true;
  }
  // A task on the runtime: nothing cancels it; the dispatcher's owner waits for it.
  Status started = Runtime::get().spawn([this, call, mark] {
    wait_control(mark);
    call->run(*this);
  });
  if (!started) {
    stderr_line("[dispatch] " + c->name + " failed: " + started.error());
    call->r.reject(kInternalError);
  }
  return true;
}

void Dispatcher::in_order(std::function<void()> fn) {
  if (!sync_thread_ || sync_thread_->on_this_thread()) return fn();
  // Counted until `fn` has gone: dropped unrun, what it holds may still answer as it goes.
  struct Job {
    std::shared_ptr<CallGuard> guard;
    std::function<void()> fn;
  };
  auto job = std::make_shared<Job>(Job{begin_call(), std::move(fn)});
  sync_thread_->post([this, job, mark = control_mark()] {
    wait_control(mark);
    job->fn();
  });
}

void Dispatcher::end_calls(const std::function<void()>& between) {
  for (int look = 0;; ++look) {
    if (look % kAnnounceEveryLooks == 0) state_.announce_shutdown();
    if (wait_idle_for(kEndLook)) return;
    if (between) between();
  }
}

}  // namespace velmo::command
