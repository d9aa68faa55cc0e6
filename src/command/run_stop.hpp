#pragma once
// The run's one stop for long calls. The kill switch trips it each time it is turned on, quitting
// at each of its announcements (a gate refuses what starts after that). A long call takes a token before its gate reads the switch, and ties its own
// ending to it with a std::stop_callback (signal the program's keeper, abort the transfer,
// interrupt the statement, end the search): a switch turned on after that reading stops the call,
// and a call that starts once the switch is off again holds a fresh token that earlier trips left
// alone. Callbacks run on the thread that trips the stop, so each must be quick.
//
// The user's own long calls (git, page fetches and web searches, sign-in and session calls,
// update downloads) are not the assistant's actions: the kill switch leaves them, and quitting
// alone ends them, through quit_token().
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>

#include "command/command_table.hpp"
#include "command/managed_state.hpp"

namespace velmo::command {

class RunStopSource {
 public:
  RunStopSource() = default;
  // Quits with the run's shutdown announcement.
  explicit RunStopSource(ManagedState& state) {
    state.on_shutdown([this] { quit(); });
  }
  RunStopSource(const RunStopSource&) = delete;
  RunStopSource& operator=(const RunStopSource&) = delete;

  // The token of a call read at `mark` (its place in read order, kNoReadMark for none): the calls
  // starting now, or, for a call read before a trip that has taken the stop already, that trip's
  // stop, so the switch ends every call read before it whenever the call takes its token.
  std::stop_token token(uint64_t mark = kNoReadMark) const {
    std::lock_guard lock(mu_);
    if (mark != kNoReadMark)
      for (const auto& t : taken_)
        if (t.mark > mark) return t.stop.get_token();
    return source_.get_token();
  }

  // Hands back the stop of every token taken so far and starts afresh; the caller trips what it
  // gets, when it chooses (the kill switch: after its own answer). `mark` is the trip's own place
  // in read order, kept for the calls read before it that take their token later.
  std::stop_source take(uint64_t mark = kNoReadMark) {
    std::lock_guard lock(mu_);
    std::stop_source taken = std::move(source_);
    source_ = std::stop_source();
    if (mark != kNoReadMark) {
      taken_.push_back({mark, taken});
      if (taken_.size() > kKeptTrips) taken_.pop_front();
    }
    return taken;
  }

  // The token of a call that quitting ends and the kill switch leaves alone. Quitting is for
  // good: a call that takes it later finds it stopped and starts nothing.
  std::stop_token quit_token() const { return quit_.get_token(); }
  bool quitting() const { return quit_.stop_requested(); }
  void quit() { quit_.request_stop(); }

 private:
  // Trips remembered for calls read before them: a call waits behind at most a few.
  static constexpr size_t kKeptTrips = 64;
  struct Trip {
    uint64_t mark;
    std::stop_source stop;
  };
  mutable std::mutex mu_;
  std::stop_source source_;
  std::deque<Trip> taken_;
  std::stop_source quit_;
};

// The quit token of the run that `state` belongs to.
inline std::stop_token quit_token(ManagedState& state) { return state.service<RunStopSource>().quit_token(); }

}  // namespace velmo::command
