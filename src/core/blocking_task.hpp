#pragma once
// Blocking work of a command (a file-system walk, a child process): run on the runtime's blocking
// pool, and its outcome handed on from there, so no thread waits for it. The work's own failures
// (CommandError) pass through unchanged; anything else that escapes it is a broken task, reported
// as "{label} join failed: task {id} panicked ...".
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/runtime.hpp"

namespace velmo::core {

inline constexpr const char* kJoinFailedText = "{} join failed: {}";
inline constexpr const char* kTaskPanickedWithText = "task {} panicked with message {}";
inline constexpr const char* kTaskPanickedText = "task {} panicked";

// What blocking work ended with: its result, or what it threw.
template <class R>
class BlockingOutcome {
 public:
  BlockingOutcome(std::string label, uint64_t id) : label_(std::move(label)), id_(id) {}
  // The result; throws the work's CommandError as it was, and a CommandError naming the broken
  // task for anything else.
  decltype(auto) get() {
    if (error_) {
      try {
        std::rethrow_exception(error_);
      } catch (const CommandError&) {
        throw;
      } catch (const std::exception& e) {
        fail(core::format(kJoinFailedText, label_, core::format(kTaskPanickedWithText, id_, e.what())));
      } catch (...) {
        fail(core::format(kJoinFailedText, label_, core::format(kTaskPanickedText, id_)));
      }
    }
    if constexpr (!std::is_void_v<R>) return std::move(*value_);
  }

  template <class F>
  void run(F& work) {
    try {
      if constexpr (std::is_void_v<R>) work();
      else value_.emplace(work());
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  void refuse(std::string why) { error_ = std::make_exception_ptr(CommandError(std::move(why))); }

 private:
  struct None {};
  std::string label_;
  uint64_t id_;
  std::optional<std::conditional_t<std::is_void_v<R>, None, R>> value_;
  std::exception_ptr error_;
};

// Runs `work` on the blocking pool and then `then(outcome)` on the same thread (BlockingOutcome<R>&);
// when no thread can run it, `then` runs at once on the caller's thread with kNoThreadForJob.
template <class F, class Then>
void run_blocking_then(std::string_view label, F work, Then then) {
  using R = std::invoke_result_t<F>;
  static std::atomic<uint64_t> next_id{1};
  struct Job {
    F work;
    Then then;
    BlockingOutcome<R> outcome;
  };
  auto job = std::make_shared<Job>(Job{std::move(work), std::move(then),
                                       BlockingOutcome<R>(std::string(label), next_id.fetch_add(1, std::memory_order_relaxed))});
  Status started = Runtime::get().submit_blocking([job] {
    job->outcome.run(job->work);
    job->then(job->outcome);
  });
  if (!started) {
    job->outcome.refuse(started.error());
    job->then(job->outcome);
  }
}

}  // namespace velmo::core
