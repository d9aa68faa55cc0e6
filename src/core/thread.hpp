#pragma once
#include <functional>
#include <string>

namespace velmo {

// Starts a detached thread with the given name (cut to the 15 bytes Linux allows).
// Answers false when the thread could not be started.
bool spawn_detached(const std::string& name, std::function<void()> body);

// Names the calling thread.
void set_thread_name(const std::string& name);

}  // namespace velmo
