#pragma once
// Work that would otherwise keep the program from ending (a model answer still streaming) asks
// to be told when a front end is about to wait for the calls in flight, so it can end them.
#include <functional>

namespace velmo {

// `fn` runs, on the announcing thread, each time a front end announces that it is quitting.
void on_shutdown(std::function<void()> fn);
void announce_shutdown();

}  // namespace velmo
