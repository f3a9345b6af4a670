// A mutex and its scoped locks that clang's thread-safety analysis
// understands, and the annotations that say which mutex guards a field and
// in which order mutexes are taken. With -Wthread-safety (the tsan preset)
// a field read without its mutex, or a lock taken against the declared
// order, is a compile error; other compilers see plain std::mutex.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QUORRIN_TSA(x) __attribute__((x))
#else
#define QUORRIN_TSA(x)
#endif

#define QUORRIN_CAPABILITY(name) QUORRIN_TSA(capability(name))
#define QUORRIN_SCOPED_CAPABILITY QUORRIN_TSA(scoped_lockable)
#define QUORRIN_GUARDED_BY(m) QUORRIN_TSA(guarded_by(m))
#define QUORRIN_PT_GUARDED_BY(m) QUORRIN_TSA(pt_guarded_by(m))
#define QUORRIN_ACQUIRED_AFTER(...) QUORRIN_TSA(acquired_after(__VA_ARGS__))
#define QUORRIN_ACQUIRED_BEFORE(...) QUORRIN_TSA(acquired_before(__VA_ARGS__))
#define QUORRIN_REQUIRES(...) QUORRIN_TSA(requires_capability(__VA_ARGS__))
#define QUORRIN_EXCLUDES(...) QUORRIN_TSA(locks_excluded(__VA_ARGS__))
#define QUORRIN_ACQUIRE(...) QUORRIN_TSA(acquire_capability(__VA_ARGS__))
#define QUORRIN_RELEASE(...) QUORRIN_TSA(release_capability(__VA_ARGS__))
#define QUORRIN_TRY_ACQUIRE(...) QUORRIN_TSA(try_acquire_capability(__VA_ARGS__))
#define QUORRIN_RETURN_CAPABILITY(m) QUORRIN_TSA(lock_returned(m))
#define QUORRIN_NO_THREAD_SAFETY_ANALYSIS QUORRIN_TSA(no_thread_safety_analysis)

namespace quorrin::sync {

class QUORRIN_CAPABILITY("mutex") Mutex {
 public:
  void lock() QUORRIN_ACQUIRE() { m_.lock(); }
  void unlock() QUORRIN_RELEASE() { m_.unlock(); }
  bool try_lock() QUORRIN_TRY_ACQUIRE(true) { return m_.try_lock(); }
  // For a condition variable's wait, which unlocks and locks again inside.
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// Holds `m` for its scope.
class QUORRIN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) QUORRIN_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() QUORRIN_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace quorrin::sync
