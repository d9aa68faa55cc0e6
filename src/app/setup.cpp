#include "app/setup.hpp"

#include <fmt/format.h>

#include <charconv>

#include "ambient/ambient.hpp"
#include "command/managed_state.hpp"
#include "core/error.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "perception/foreground.hpp"
#include "perception/journal.hpp"
#include "platform/platform.hpp"
#include "store/store.hpp"
#include "world_model/ingest.hpp"
#include "world_model/world.hpp"

using namespace velmo::core;
using namespace velmo::command;

namespace velmo::app {

namespace {

int64_t first_pass_delay_ms(const platform::Platform& p) {
  const auto v = p.env->get(kFirstPassDelayEnv);
  if (!v || v->empty()) return world_model::kFirstPassDelayMs;
  int64_t ms = 0;
  const char* end = v->data() + v->size();
  const auto [ptr, ec] = std::from_chars(v->data(), end, ms);
  if (ec != std::errc() || ptr != end || ms < 0 || ms > 86'400'000) return world_model::kFirstPassDelayMs;
  return ms;
}

// The perception part of start-up, in order: open the perception store (on failure one line on
// standard error and false: nothing else of it runs), start "orvu-foreground", seed the default
// ambient tasks into an empty table, start "orvu-ambient", create the world-model schema (a
// failure is one line and start-up goes on), start the world-model ingest and first-pass threads.
// The threads run in the state's threads; `app` must outlive their stop. Answers true when not cut short.
bool perception_setup(AppHandle& app, ManagedState& state, platform::Platform& p) {
  ThreadGroup& threads = state.threads();
  // The ambient tables are created while the store opens, like the journal's: a failure there
  // stops this part of start-up.
  auto& store = state.service<store::Store>();  // closes as the run's state ends
  Status opened = ambient::declare_ambient_schema(store);
  if (opened) opened = perception::open_perception_store(store, *p.env);
  if (!opened) {
    stderr_line(core::format(kPerceptionInitFailed, opened.error()));
    return false;
  }
  // A thread that cannot be started is skipped without a report.
  auto& kill = state.service<perception::KillSwitch>();
  perception::start_foreground_watcher(threads, store, app, p, kill,
                                       state.service<perception::PerceptionSwitches>());
  ambient::seed_default_tasks(store);
  ambient::start_ambient_scheduler(threads, store, app, kill);
  try {
    world_model::ensure_world_schema(store);
  } catch (const CommandError& e) {
    stderr_line(core::format(kWorldInitFailed, e.what()));
  }
  auto& ingest = state.service<world_model::WorldIngest>();
  world_model::start_world_ingest_thread(threads, ingest);
  world_model::start_world_firstpass_thread(threads, ingest, first_pass_delay_ms(p));
  return true;
}

}  // namespace

Status setup_app(AppHandle& app, ShellHooks& shell, ManagedState& state, platform::Platform& p) {
  // Menu and menu-event forwarding; the only failure that stops the program.
  if (Status menu = shell.install_menu(); !menu) return menu;

  // The perception store, the background threads, the default ambient tasks and the world model;
  // when the store cannot be opened the rest of the hook, the shortcut included, is skipped.
  if (!perception_setup(app, state, p)) return Status::ok();

  if (Status shortcut = shell.register_summon_shortcut(); !shortcut)
    stderr_line(core::format(kShortcutFailed, shortcut.error()));
  return Status::ok();
}

SetupHook setup_hook(ManagedState& state, platform::Platform& p) {
  return [&state, &p](AppHandle& app, ShellHooks& shell) { return setup_app(app, shell, state, p); };
}

}  // namespace velmo::app
