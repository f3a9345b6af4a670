// Marks for one-time pieces of work that two parties may race for: whoever
// removes the mark does the work, the other skips it. Exactly one removal
// of an inserted key returns true, however many threads try at once.
//
// Locks and marks: the per-agent lifecycle, clone and session locks and the
// per-project base lock (`project_sync_locks`, also the sync's) and
// clone-folder lock (`project_locks`) are `KeyedLocks` in `AppState`;
// one-time work is marked in `InFlightSet`s (`plugin/sync/in_flight.h`:
// insert answers whether the key was new, remove whether the caller took the
// mark): a claimed spare still to check, a trash sweep still to run, an eager
// clone not yet taken up, a restore running, a sibling scan done this run.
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
