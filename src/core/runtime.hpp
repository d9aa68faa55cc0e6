#pragma once
// The process-wide asynchronous runtime: worker threads that run asynchronous commands, and a pool
// of blocking threads for their file-system walks and child processes. Created on first use, never
// stopped.
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace velmo {

class Runtime {
 public:
  // The runtime, created on the first call.
  static Runtime& get();
  // True once get() has created it (for tests).
  static bool created();

  // Runs `task` detached on a worker thread.
  void spawn(std::function<void()> task);

  // Runs `fn` on a blocking thread; the future holds its result or its exception.
  template <class F>
  auto blocking(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    submit_blocking([task] { (*task)(); });
    return fut;
  }

 private:
  Runtime();
  void submit_blocking(std::function<void()> job);
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmo
