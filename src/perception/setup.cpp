#include "perception/setup.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "ambient/ambient.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "perception/foreground.hpp"
#include "perception/journal.hpp"
#include "world_model/ingest.hpp"
#include "world_model/world.hpp"

namespace velmo {

namespace {

int64_t first_pass_delay_ms() {
  const char* v = std::getenv(kFirstPassDelayEnv);
  if (!v || !*v) return world::kFirstPassDelayMs;
  int64_t ms = 0;
  const char* end = v + std::strlen(v);
  const auto [ptr, ec] = std::from_chars(v, end, ms);
  if (ec != std::errc() || ptr != end || ms < 0 || ms > 86'400'000) return world::kFirstPassDelayMs;
  return ms;
}

}  // namespace

bool perception_setup(AppHandle& app) {
  if (auto err = perception::open_perception_store()) {
    stderr_line(fmt::format(kPerceptionInitFailed, *err));
    return false;
  }
  // A thread that cannot be started is skipped without a report.
  perception::start_foreground_watcher(app);
  ambient::seed_default_tasks();
  ambient::start_ambient_scheduler(app);
  try {
    world::ensure_world_schema();
  } catch (const CommandError& e) {
    stderr_line(fmt::format(kWorldInitFailed, e.what()));
  }
  world::start_world_ingest_thread();
  world::start_world_firstpass_thread(first_pass_delay_ms());
  return true;
}

}  // namespace velmo
