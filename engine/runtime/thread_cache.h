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

// On for the scope's life; at its end back as it was (off, and given back,
// unless the thread already kept one, as an I/O thread at work does).
class ThreadCacheScope {
 public:
  ThreadCacheScope() {
    if (!mallctl) return;
    bool value = true;
    size_t len = sizeof was_on_;
    if (mallctl("thread.tcache.enabled", &was_on_, &len, &value, sizeof value) != 0) was_on_ = true;
  }
  ~ThreadCacheScope() {
    if (!was_on_) thread_cache(false);
  }
  ThreadCacheScope(const ThreadCacheScope&) = delete;
  ThreadCacheScope& operator=(const ThreadCacheScope&) = delete;

 private:
  bool was_on_ = true;  // nothing to undo where there is no jemalloc
};

}  // namespace quorrin::runtime
