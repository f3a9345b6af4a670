// The hand-off of one SSH host's threads between this PC's store and the
// store of the engine that serves the host: stray host copies removed,
// local records whose host copy is gone or stale marked, pending records
// pushed or pulled, cached copies refreshed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/store/engine_backend.h"

namespace quorrin::store_backend {

// One store as the hand-off uses it: read the document, apply a list.
struct HandoffStore {
  std::function<std::expected<store::StoreDoc, std::string>()> read;
  std::function<StoreApplyOutcome(const std::vector<boost::json::value>&)> apply;
};
HandoffStore handoff_store_of(std::shared_ptr<EngineStoreBackend> engine);

struct HandoffReport {
  std::optional<std::string> host_engine_id;
  uint64_t threads = 0, refreshed = 0, marked = 0, stray = 0;
  enum Outcome : uint8_t { ok = 0, partial = 1, failed = 2 } outcome = ok;
};

HandoffReport store_handoff(const HandoffStore& local, const HandoffStore& host, std::string_view host_id);

// The two lines that end every hand-off; `sink` writes one line each.
void store_handoff_report(const std::function<void(std::string_view)>& sink, std::string_view host_id,
                          HandoffReport& report, const std::expected<void, std::string>& result);

}  // namespace quorrin::store_backend
