/*
 * Keeps one process-wide map from wire kind to adapter factory, filled with three entries on first
 * use, where lookup and replacement take the same mutex and return factories by value, so no
 * reference into the map leaves the lock.
 */
#include "engine/harness/harnesses.h"

#include <map>
#include <mutex>

#include "engine/harness/claude/adapter.h"
#include "engine/harness/codex/adapter.h"
#include "engine/harness/muse/muse.h"

namespace quorrin::harness {

namespace {

struct Table {
  std::mutex mu;
  std::map<child::WireKind, child::HarnessFactory> factories{
      {child::WireKind::claudeStreamJson, claude::claude_harness_make},
      {child::WireKind::museMsp, muse::muse_harness_make},
      {child::WireKind::codexAppServer, codex::codex_harness_make},
  };
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

child::HarnessFactory harness_factory(child::WireKind kind) {
  Table& t = table();
  std::lock_guard lk(t.mu);
  auto it = t.factories.find(kind);
  return it == t.factories.end() ? child::HarnessFactory{} : it->second;
}

child::HarnessFactory harness_register(child::WireKind kind, child::HarnessFactory factory) {
  Table& t = table();
  std::lock_guard lk(t.mu);
  // Counted first, because operator[] on an absent kind would insert an empty entry.
  child::HarnessFactory old = t.factories.count(kind) ? t.factories[kind] : child::HarnessFactory{};
  if (factory) {
    t.factories[kind] = std::move(factory);
  } else {
    t.factories.erase(kind);
  }
  return old;
}

}  // namespace quorrin::harness
