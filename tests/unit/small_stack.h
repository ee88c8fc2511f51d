// Runs a function on a thread with a small stack (256 KiB), so a test fails
// loudly when a walk over a deep value recurses on its depth.
#pragma once

#include <pthread.h>

#include <functional>

inline bool runOnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t th;
  auto body = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  bool started = pthread_create(&th, &attr, body, const_cast<std::function<void()>*>(&fn)) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(th, nullptr);
  return started;
}
