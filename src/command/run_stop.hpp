#pragma once
// The run's one stop for long calls. The kill switch trips it each time it is turned on, quitting
// at each of its announcements (a gate refuses what starts after that). A long call takes a token before its gate reads the switch, and ties its own
// ending to it with a std::stop_callback (signal the program's keeper, abort the transfer,
// interrupt the statement, end the search): a switch turned on after that reading stops the call,
// and a call that starts once the switch is off again holds a fresh token that earlier trips left
// alone. Callbacks run on the thread that trips the stop, so each must be quick.
#include <mutex>
#include <stop_token>

namespace velmo::command {

class RunStopSource {
 public:
  // The token of the calls starting now.
  std::stop_token token() const {
    std::lock_guard lock(mu_);
    return source_.get_token();
  }

  // Hands back the stop of every token taken so far and starts afresh; the caller trips what it
  // gets, when it chooses (the kill switch: after its own answer).
  std::stop_source take() {
    std::lock_guard lock(mu_);
    std::stop_source taken = std::move(source_);
    source_ = std::stop_source();
    return taken;
  }

 private:
  mutable std::mutex mu_;
  std::stop_source source_;
};

}  // namespace velmo::command
