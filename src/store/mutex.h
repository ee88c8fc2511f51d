// The server's lock, annotated so that clang can check the locking rules.
// std::mutex carries no capability attributes in libstdc++, hence this thin
// wrapper. Not re-entrant.
#pragma once

#include <functional>
#include <mutex>

#include "store/thread_annotations.h"

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() {
    if (beforeRelease_) {
      try {
        beforeRelease_();
      } catch (...) {
        // The lock is released whatever the hook does.
      }
    }
    m_.unlock();
  }
  // Tells the checker that the caller holds the mutex (for a hook below).
  void assertHeld() ASSERT_CAPABILITY(this) {}

  // Runs `hook` with the mutex still held just before every release. Set
  // once, before the mutex is shared between threads.
  void setBeforeRelease(std::function<void()> hook) { beforeRelease_ = std::move(hook); }

 private:
  std::mutex m_;
  std::function<void()> beforeRelease_;
};

// Holds the mutex for a scope. A handler that must answer after releasing
// the lock calls unlock() early; the destructor then does nothing, so every
// way out (an exception included) leaves the mutex released.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};
