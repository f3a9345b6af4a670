// A registry of per-key locks: created on first use and never removed, so
// two callers asking for one key always share one lock. The registry's own
// mutex is held only for the lookup, never while the returned lock is held.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace quorrin::agents {

template <class M>
class KeyedLocks {
 public:
  std::shared_ptr<M> get(std::string_view key) {
    std::lock_guard lk(mu_);
    auto it = locks_.find(key);
    if (it == locks_.end()) it = locks_.emplace(std::string(key), std::make_shared<M>()).first;
    return it->second;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return locks_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<M>, std::less<>> locks_;
};

using KeyedMutexes = KeyedLocks<std::mutex>;
using KeyedRwLocks = KeyedLocks<std::shared_mutex>;

}  // namespace quorrin::agents
