#pragma once
// Work a command leaves for after its answer: the dispatcher runs it on the call's own thread once
// the call is settled, so the caller has the answer before that work starts (the kill switch's
// answer comes before it wakes hundreds of runs to stop).
#include <functional>

namespace velmo::command {

// Runs `fn` once the call the current thread runs has been answered; at once outside a call.
void after_answer(std::function<void()> fn);

}  // namespace velmo::command
