#include <cstdio>
#include <cstdlib>

#include "app/app.hpp"

int main(int argc, char** argv) {
  const int rc = velmo::run_application(argc, argv);
  // The modes have finished their calls; background threads started at set-up have no stop signal
  // and still use the application's state, so the process ends without unwinding them.
  std::fflush(nullptr);
  std::_Exit(rc);
}
