#include "command/dispatcher.hpp"

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"

namespace velmo {

namespace {
// The message callers see when a command breaks in an unforeseen way: no C++ texts leave the
// process; the detail goes to standard error.
constexpr const char* kInternalError = "internal error";

void run_wrapper(const Command& c, const Json& args, Responder& r, CallContext& ctx) {
  try {
    ArgReader reader(args, c.name);
    OJson answer = c.fn(reader, ctx);
    r.resolve(answer);
  } catch (const CommandError& e) {
    r.reject(e.what());
  } catch (const std::exception& e) {
    stderr_line("[dispatch] " + c.name + " failed: " + e.what());
    r.reject(kInternalError);
  }
}
}  // namespace

void Responder::resolve(const OJson& answer) {
  if (!fn_) return;
  auto fn = std::move(fn_);
  (*fn)(true, dump_json(answer));
}

void Responder::reject(std::string message) {
  if (!fn_) return;
  auto fn = std::move(fn_);
  (*fn)(false, std::move(message));
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }
std::string command_not_allowed(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

bool Dispatcher::invoke(std::string_view name, Json args, Responder r) {
  const Command* c = table_.find(name);
  if (!c) return false;
  if (c->mode == Mode::Sync && sync_thread_ && !sync_thread_->on_this_thread()) {
    // A call made while the thread is stopping is dropped unanswered, like tasks at process end.
    sync_thread_->post([c, args = std::move(args), r = std::make_shared<Responder>(std::move(r)), this]() mutable {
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
  // Detached task on the runtime: nothing waits for it or cancels it.
  Runtime::get().spawn([c, args = std::move(args), r = std::make_shared<Responder>(std::move(r)), this]() mutable {
    CallContext ctx{app_, state_, platform_};
    run_wrapper(*c, args, *r, ctx);
  });
  return true;
}

}  // namespace velmo
