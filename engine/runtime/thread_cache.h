// A thread's own cache of freed blocks in the engine's allocator (jemalloc:
// off by default on every thread, see malloc_tune.cpp). A thread turns it on
// while it does allocation-heavy work and off when it is done, which gives
// the cache back. Without jemalloc linked in (the tests, the sanitizer
// trees) these do nothing.
#pragma once

#include <cstddef>

// Resolved only where jemalloc is linked into the executable (the engine
// does; the tests and the sanitizer builds do not, and then this is null).
extern "C" int mallctl(const char* name, void* old, size_t* old_len, void* value, size_t len) __attribute__((weak));

namespace quorrin::runtime {

inline void thread_cache(bool on) {
  if (!mallctl) return;
  bool value = on;
  (void)mallctl("thread.tcache.enabled", nullptr, nullptr, &value, sizeof value);
}

// On for the scope's life, off (and given back) at its end.
class ThreadCacheScope {
 public:
  ThreadCacheScope() { thread_cache(true); }
  ~ThreadCacheScope() { thread_cache(false); }
  ThreadCacheScope(const ThreadCacheScope&) = delete;
  ThreadCacheScope& operator=(const ThreadCacheScope&) = delete;
};

}  // namespace quorrin::runtime
