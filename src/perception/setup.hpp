#pragma once
#include "app/app_handle.hpp"

namespace velmo {

inline constexpr const char* kPerceptionInitFailed = "[orvu] perception init failed: {}";
inline constexpr const char* kWorldInitFailed = "[orvu] world-model init failed: {}";
// Milliseconds before the world model's first pass (15 s when unset or not a whole number from 0 to
// one day). Read once at start-up; end-to-end tests shorten it so they need not wait.
inline constexpr const char* kFirstPassDelayEnv = "VELMO_WORLD_FIRSTPASS_DELAY_MS";

// The perception part of start-up, in order: open the perception store (on failure one line on
// standard error and false: nothing else of it runs), start "orvu-foreground", seed the default
// ambient tasks into an empty table, start "orvu-ambient", create the world-model schema (a
// failure is one line and start-up goes on), start the world-model ingest and first-pass threads.
// `app` must outlive the process's threads. Answers true when not cut short.
bool perception_setup(AppHandle& app);

}  // namespace velmo
