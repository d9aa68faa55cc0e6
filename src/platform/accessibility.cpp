#include "platform/accessibility.hpp"

#include <mutex>

namespace velmo::platform {

namespace {

std::mutex g_mu;
std::shared_ptr<AxSystem> g_override;

}  // namespace

AxSystem& accessibility() {
  {
    std::lock_guard lk(g_mu);
    if (g_override) return *g_override;
  }
  static std::shared_ptr<AxSystem> real = make_atspi_accessibility();
  return *real;
}

void set_accessibility_for_tests(std::shared_ptr<AxSystem> system) {
  std::lock_guard lk(g_mu);
  g_override = std::move(system);
}

}  // namespace velmo::platform
