#pragma once
// How a call is answered: one Responder per call, settled exactly once, by the command's own
// thread or later (from a network loop's callback, a blocking thread, a child's end).
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace velmo::command {

// What callers see when a command (or a front end's own handling of one) breaks in an unforeseen
// way: no C++ texts leave the process; the detail goes to standard error.
inline constexpr const char* kInternalError = "internal error";

// Settles one call exactly once: either resolve (JSON answer text) or reject (plain text).
// Move-only. A responder dropped unsettled answers nothing itself; a call handed over through the
// front door (FrontDoor::call) is then answered all the same: an unknown name, whose responder
// the dispatcher drops, with kCommandNotFound, and any other call with kCallAbandoned once the
// last holder of its answer lets go of it (a job dropped as the command thread stops, a task the
// runtime drops at its end).
class Responder {
 public:
  using Fn = std::function<void(bool ok, std::string text)>;
  Responder() = default;
  explicit Responder(Fn fn) : fn_(std::make_unique<Fn>(std::move(fn))) {}
  Responder(Responder&&) = default;
  Responder& operator=(Responder&&) = default;

  void resolve(const core::OJson& answer);
  // An answer already written as JSON text.
  void resolve_text(std::string answer);
  void reject(std::string message);
  bool settled() const { return !fn_; }

 private:
  std::unique_ptr<Fn> fn_;
};

// Settles `r` with what `answer` gives (an OJson, or JSON text as std::string), the one way every
// command is answered: its CommandError's text, or kInternalError for anything else (the detail,
// named after `name`, goes to standard error).
void settle_with(Responder& r, std::string_view name, const std::function<void(Responder&)>& answer);

}  // namespace velmo::command
