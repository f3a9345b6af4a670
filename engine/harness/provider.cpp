/*
 * Keeps one process-wide table of providers by wire kind, filled through registration and read by
 * lookups by kind or by family. A mutex guards the table, and callers receive shared pointers, so
 * a provider that is replaced lives on while someone still uses it. The empty hydration here is
 * also what a provider answers when it does not override the default.
 */
#include "engine/harness/provider.h"

#include <map>
#include <mutex>
#include <utility>

#include "base/log/log.h"

namespace quorrin::harness {

namespace {

struct ProviderTable {
  std::mutex mu;
  std::map<child::WireKind, std::shared_ptr<const Provider>> by_kind;
};

// Built on the first call, so registrations run from static initializers in other source files
// find it ready whatever their order.
ProviderTable& provider_table() {
  static ProviderTable t;
  return t;
}

}  // namespace

Hydration hydrate_empty(child::WireKind kind, const std::string& agent_id) {
  if (auto family = child::wire_kind_family(kind)) {
    log::info("tillerd." + std::string(*family) + "_hydrate").kv("agent", agent_id).kv("items", 0).kv("reason", "noChild");
  }
  protocol::server::Hydrated h;
  h.records.items = std::vector<std::string>{};
  return Hydration{std::move(h), Hydration::Send::plain, {}};
}

boost::asio::awaitable<Hydration> Provider::hydrate(HydrateAsk ask) const { co_return hydrate_empty(kind(), ask.agent_id); }

std::shared_ptr<const Provider> provider_register(std::shared_ptr<const Provider> p) {
  ProviderTable& t = provider_table();
  std::lock_guard lk(t.mu);
  auto& slot = t.by_kind[p->kind()];
  // Indexing creates an empty slot for a new kind, so a first registration returns null.
  return std::exchange(slot, std::move(p));
}

std::shared_ptr<const Provider> provider_for(child::WireKind kind) {
  ProviderTable& t = provider_table();
  std::lock_guard lk(t.mu);
  auto it = t.by_kind.find(kind);
  return it == t.by_kind.end() ? nullptr : it->second;
}

std::shared_ptr<const Provider> provider_for_family(std::string_view family) {
  ProviderTable& t = provider_table();
  std::lock_guard lk(t.mu);
  for (const auto& [kind, p] : t.by_kind) {
    if (child::wire_kind_family(kind) == std::optional<std::string_view>(family)) return p;
  }
  return nullptr;
}

std::shared_ptr<SessionIndex> session_index_open(const std::filesystem::path& folder) {
  std::vector<std::shared_ptr<const Provider>> all;
  {
    ProviderTable& t = provider_table();
    std::lock_guard lk(t.mu);
    // The pointers are copied out so that the lock is released before any provider opens files;
    // lookups need not wait for that.
    for (const auto& [kind, p] : t.by_kind) all.push_back(p);
  }
  for (const auto& p : all)
    if (auto ix = p->session_index_open(folder)) return ix;
  return nullptr;
}

child::WireKind wire_kind_of(const protocol::WireSpawn& w) {
  if (std::holds_alternative<protocol::WireMuseMsp>(w)) return child::WireKind::museMsp;
  if (std::holds_alternative<protocol::CodexWireSpawn>(w)) return child::WireKind::codexAppServer;
  return child::WireKind::claudeStreamJson;
}

}  // namespace quorrin::harness
