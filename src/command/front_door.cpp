#include "command/front_door.hpp"

#include <mutex>

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/log.hpp"

using namespace velmo::core;

namespace velmo::command {

namespace {
constexpr std::string_view kPluginPrefix = "plugin:";

// Settles once; dropped unsettled (its job let go of as the command thread stopped), it answers
// that the call was abandoned, so no caller waits for an answer that never comes.
class OnceSettle {
 public:
  OnceSettle(std::string name, Settle settle) : name_(std::move(name)), settle_(std::move(settle)) {}
  ~OnceSettle() { settle(false, call_abandoned(name_)); }
  OnceSettle(const OnceSettle&) = delete;
  OnceSettle& operator=(const OnceSettle&) = delete;
  void settle(bool ok, std::string text) {
    std::call_once(once_, [&] { settle_(ok, std::move(text)); });
  }

 private:
  std::string name_;
  Settle settle_;
  std::once_flag once_;
};

// A Settle sharing one OnceSettle: the last copy to go answers for a call never settled.
Settle settle_once(const std::string& name, Settle settle) {
  auto once = std::make_shared<OnceSettle>(name, std::move(settle));
  return [once](bool ok, std::string text) { once->settle(ok, std::move(text)); };
}
}  // namespace

std::string call_abandoned(std::string_view name) { return core::format(kCallAbandoned, name); }

FrontDoor::FrontDoor(Dispatcher& dispatcher, PluginRoute plugins)
    : dispatcher_(dispatcher), plugins_(std::move(plugins)) {}

void FrontDoor::answer(bool ok, std::string text, Settle settle) {
  dispatcher_.in_order([ok, text = std::move(text), settle = std::move(settle)]() mutable { settle(ok, std::move(text)); });
}

void FrontDoor::call(const Caller& caller, std::string name, Json args, Settle settle) {
  Settle once = settle_once(name, std::move(settle));
  // What the front door answers itself breaks in no unforeseen way the caller would not hear of.
  const auto guarded = [name, once](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const CommandError& e) {
      once(false, e.what());
    } catch (const std::exception& e) {
      stderr_line("[call] " + name + " failed: " + e.what());
      once(false, kInternalError);
    }
  };
  if (plugins_ && name.rfind(kPluginPrefix, 0) == 0) {
    dispatcher_.in_order([this, caller, name, args = std::move(args), once, guarded]() mutable {
      guarded([&] { plugins_(caller, name, std::move(args), once); });
    });
    return;
  }
  // The program's own commands answer only its own pages.
  if (!caller.own_page) return dispatcher_.in_order([name, once] { once(false, command_not_allowed(name)); });
  guarded([&] {
    if (!dispatcher_.invoke(name, std::move(args), Responder(once)))
      dispatcher_.in_order([name, once] { once(false, command_not_found(name)); });
  });
}

}  // namespace velmo::command
