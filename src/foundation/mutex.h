#pragma once
// A mutex that says what it guards.
//
//   // Lock order: mu_ → Delivery::mu.
//   zel::Mutex mu_;
//   std::deque<Message> queue_ ZEL_GUARDED_BY(mu_);
//   void drainLocked() ZEL_REQUIRES(mu_);
//
//   void Push(Message m) {
//     zel::MutexLock lock(mu_);
//     queue_.push_back(std::move(m));
//   }
//
// Under clang, -Wthread-safety checks every access to a guarded member and every call to a
// function that requires a lock (the build tree of ./test.sh that does this is build/tsa); other
// compilers see plain std::mutex wrappers. `UniqueLock` can be released and taken again and
// waits on a std::condition_variable_any. A condition-variable wait releases the lock where the
// analysis cannot see it; that is sound, because the lock is held again when the wait returns.
#include <mutex>

#if defined(__clang__)
#define ZEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZEL_THREAD_ANNOTATION(x)
#endif

#define ZEL_CAPABILITY(x) ZEL_THREAD_ANNOTATION(capability(x))
#define ZEL_SCOPED_CAPABILITY ZEL_THREAD_ANNOTATION(scoped_lockable)
#define ZEL_GUARDED_BY(x) ZEL_THREAD_ANNOTATION(guarded_by(x))
#define ZEL_PT_GUARDED_BY(x) ZEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define ZEL_ACQUIRED_BEFORE(...) ZEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ZEL_ACQUIRED_AFTER(...) ZEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ZEL_REQUIRES(...) ZEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZEL_EXCLUDES(...) ZEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZEL_ACQUIRE(...) ZEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZEL_RELEASE(...) ZEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZEL_TRY_ACQUIRE(...) ZEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZEL_RETURN_CAPABILITY(x) ZEL_THREAD_ANNOTATION(lock_returned(x))
#define ZEL_NO_THREAD_SAFETY_ANALYSIS ZEL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zel {

class ZEL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ZEL_ACQUIRE() { mu_.lock(); }
  void unlock() ZEL_RELEASE() { mu_.unlock(); }
  bool try_lock() ZEL_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds the mutex for its scope.
class ZEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ZEL_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() ZEL_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds the mutex for its scope, may let it go and take it again, and is what a
// std::condition_variable_any waits with.
class ZEL_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ZEL_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~UniqueLock() ZEL_RELEASE() {
    if (held_) mu_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ZEL_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() ZEL_RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace zel
