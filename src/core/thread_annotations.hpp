#pragma once
// Clang's thread-safety analysis (-Wthread-safety): which mutex guards which member, and which
// functions expect it held. Other compilers see empty macros.
//
//   class Queue {
//     void push(Job j) EXCLUDES(mu_) { MutexLock lock(mu_); jobs_.push_back(std::move(j)); }
//     void drop_locked() REQUIRES(mu_);
//     Mutex mu_;
//     std::vector<Job> jobs_ GUARDED_BY(mu_);
//   };
//
// libstdc++'s std::mutex and std::lock_guard carry no annotations, so an annotated member is
// guarded by a core::Mutex and locked with a core::MutexLock.
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VELMO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELMO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VELMO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELMO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VELMO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VELMO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VELMO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELMO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VELMO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VELMO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELMO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELMO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VELMO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VELMO_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VELMO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELMO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace velmo::core {

// A std::mutex the analysis knows.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope. wait() lets a condition variable release and retake it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Waits on `cv` until `done()` holds; the mutex is held again when it returns.
  template <class Pred>
  void wait(std::condition_variable& cv, Pred done) {
    cv.wait(lock_, done);
  }
  // As wait(), for at most `limit`; answers done() at the end.
  template <class Duration, class Pred>
  bool wait_for(std::condition_variable& cv, const Duration& limit, Pred done) {
    return cv.wait_for(lock_, limit, done);
  }
  // As wait(), until `deadline` at the latest; answers done() at the end.
  template <class TimePoint, class Pred>
  bool wait_until(std::condition_variable& cv, const TimePoint& deadline, Pred done) {
    return cv.wait_until(lock_, deadline, done);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace velmo::core
