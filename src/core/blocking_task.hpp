#pragma once
// An asynchronous command's blocking work: run on the runtime's blocking pool and awaited. The
// command's own failures (CommandError) pass through unchanged; anything else that escapes the
// work is a broken task, reported as "{label} join failed: task {id} panicked ...".
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/runtime.hpp"

namespace velmo::core {

inline constexpr const char* kJoinFailedText = "{} join failed: {}";
inline constexpr const char* kTaskPanickedWithText = "task {} panicked with message {}";
inline constexpr const char* kTaskPanickedText = "task {} panicked";

template <class F>
auto run_blocking_task(std::string_view join_label, F fn) {
  static std::atomic<uint64_t> next_id{1};
  const uint64_t id = next_id.fetch_add(1, std::memory_order_relaxed);
  auto fut = Runtime::get().blocking(std::move(fn));
  // A worker waiting here would hold back every task queued behind it (a hung git, a long shell
  // command): it leaves the workers first and another takes up their tasks.
  Runtime::get().release_worker();
  try {
    return fut.get();
  } catch (const CommandError&) {
    throw;
  } catch (const std::exception& e) {
    fail(core::format(kJoinFailedText, join_label,
                      core::format(kTaskPanickedWithText, id, e.what())));
  } catch (...) {
    fail(core::format(kJoinFailedText, join_label, core::format(kTaskPanickedText, id)));
  }
}

}  // namespace velmo::core
