#pragma once
// The named commands of the back end. Each subsystem registers its commands in one function
// (register_*_commands) called from commands.cpp; the dispatcher knows no subsystem.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "command/app_handle.hpp"
#include "command/responder.hpp"
#include "core/args.hpp"
#include "core/json.hpp"
#include "platform/platform.hpp"

namespace velmo::command {

class ManagedState;  // command/managed_state.hpp

// A call's place in read order: the control calls (the kill switch among them) handed over before
// it, or, for a control call, its own number among them. A state a control call sets can so be read
// as it stood when a later call was read, whatever control calls were read after that one.
inline constexpr uint64_t kNoReadMark = UINT64_MAX;
// The read mark of the call the current thread runs; kNoReadMark outside a dispatcher's call.
uint64_t current_read_mark();
// Sets the current thread's read mark for as long as it lives.
class ReadMarkScope {
 public:
  explicit ReadMarkScope(uint64_t mark);
  ~ReadMarkScope();
  ReadMarkScope(const ReadMarkScope&) = delete;
  ReadMarkScope& operator=(const ReadMarkScope&) = delete;

 private:
  uint64_t before_;
};

// What a command may take besides its arguments.
struct CallContext {
  AppHandle& app;
  ManagedState& state;
  platform::Platform& platform;
};

enum class Mode { Sync, Async };

// Where a synchronous command runs in a front end with a command thread (without one, every
// synchronous command runs on the caller's thread).
enum class Lane {
  // Only reads or flips state held in memory (the kill switch, a cancel): answered at once on the
  // control thread, whatever else runs.
  Control,
  // The command thread: one at a time, in the order the calls arrived.
  Ordered,
  // Waits on the outside world (a child process, the network, another application, SQL under a
  // deadline): taken up in order on the command thread, which hands it to a thread of its own and
  // goes on with the next call.
  Outside,
};

// A command reads its parameters with the ArgReader (in declaration order), then answers a JSON
// value (OJson(nullptr) for "nothing") or throws CommandError with its one plain text.
using CommandFn = std::function<core::OJson(core::ArgReader& args, CallContext& ctx)>;
// A command that writes its answer as JSON text itself (an answer of megabytes is written once
// rather than built as a value and written from it).
using TextCommandFn = std::function<std::string(core::ArgReader& args, CallContext& ctx)>;

// A command that answers later: it reads its arguments, starts its work and hands `r` to whatever
// ends it (a network loop's callback, a blocking thread, a child's end), so no thread waits for
// that. It may also settle `r` at once, or throw CommandError before it has handed `r` on. The call
// counts as in flight until `r` is settled or dropped.
using LaterFn = std::function<void(core::ArgReader& args, CallContext& ctx, Responder& r)>;

struct Command {
  std::string name;
  Mode mode;
  Lane lane;              // for a synchronous command
  CommandFn fn;           // for a text or later command: its answer read back as a value, waited for
  TextCommandFn text_fn;  // set for a text command: the dispatcher answers its text as it stands
  LaterFn later_fn;       // set for a command that answers later: the dispatcher hands it the call
};

class CommandTable {
 public:
  static constexpr size_t kMinName = 8;
  static constexpr size_t kMaxName = 33;

  // Registers a command; a duplicate name or a name outside 8..33 bytes is a programming error.
  void add(std::string_view name, Mode mode, CommandFn fn, Lane lane = Lane::Ordered);
  void sync(std::string_view name, CommandFn fn) { add(name, Mode::Sync, std::move(fn)); }
  void async(std::string_view name, CommandFn fn) { add(name, Mode::Async, std::move(fn)); }
  // Synchronous commands of the other lanes (see Lane).
  void control(std::string_view name, CommandFn fn) { add(name, Mode::Sync, std::move(fn), Lane::Control); }
  void outside(std::string_view name, CommandFn fn) { add(name, Mode::Sync, std::move(fn), Lane::Outside); }
  void sync_text(std::string_view name, TextCommandFn fn, Lane lane = Lane::Ordered);
  void outside_text(std::string_view name, TextCommandFn fn) { sync_text(name, std::move(fn), Lane::Outside); }
  // Commands that answer later (LaterFn): an asynchronous one, and one of the outside lane, started
  // on the command thread in call order (it only hands its work on).
  void async_later(std::string_view name, LaterFn fn) { add_later(name, Mode::Async, Lane::Ordered, std::move(fn)); }
  void outside_later(std::string_view name, LaterFn fn) { add_later(name, Mode::Sync, Lane::Outside, std::move(fn)); }

  // Exact, case-sensitive match of the whole name; allocates nothing.
  const Command* find(std::string_view name) const noexcept;

  size_t size() const { return commands_.size(); }
  std::vector<std::string> names() const;

 private:
  void add_later(std::string_view name, Mode mode, Lane lane, LaterFn fn);
  std::vector<Command> commands_;
  // Candidate indices per name length.
  std::array<std::vector<uint16_t>, kMaxName + 1> by_length_{};
};

}  // namespace velmo::command
