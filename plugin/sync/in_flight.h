// Marks for one-time pieces of work that two parties may race for: whoever
// removes the mark does the work, the other skips it. Exactly one removal
// of an inserted key returns true, however many threads try at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quorrin::agents {

struct InFlightSet {
  std::mutex mu;
  std::unordered_set<std::string> keys;
};
using InFlightRef = std::shared_ptr<InFlightSet>;

// True when the key was not marked before.
inline bool locked_set_insert(InFlightSet& s, std::string_view key) {
  std::lock_guard lk(s.mu);
  return s.keys.emplace(key).second;
}

// True when the key was marked: the caller took the mark and does the work.
inline bool locked_set_remove(InFlightSet& s, std::string_view key) {
  std::lock_guard lk(s.mu);
  return s.keys.erase(std::string(key)) > 0;
}

inline bool locked_set_contains(InFlightSet& s, std::string_view key) {
  std::lock_guard lk(s.mu);
  return s.keys.contains(std::string(key));
}

}  // namespace quorrin::agents
