// Process-wide Xlib set-up.
#include "platform/platform.hpp"
#include "platform/x11.hpp"

namespace velmo::platform {

void init_x_threads() { XInitThreads(); }

}  // namespace velmo::platform
