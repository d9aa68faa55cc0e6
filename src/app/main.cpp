#include <malloc.h>

#include "app/app.hpp"

int main(int argc, char** argv) {
  // Each of the many threads (runtime workers, the blocking pool, the web view's) would get a malloc
  // arena of its own, so a large answer built on whichever thread runs the call lands in fresh pages
  // every time. Two arenas keep freed memory in use and the footprint small.
  mallopt(M_ARENA_MAX, 2);
  return velmo::app::run_application(argc, argv);
}
