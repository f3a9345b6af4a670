// The hand-off of one SSH host's threads between this PC's store and the
// store of the engine that serves the host: stray host copies removed,
// local records whose host copy is gone or stale marked, pending records
// pushed or pulled, cached copies refreshed.
//
// A host's store hand-off: each new link to a host starts a "store-handoff"
// thread (`engine_store_handoff_spawn`, for the app's `store_handoff_spawn`)
// that waits for the link to be ready, hands the host's store to the engine
// serving it, records that engine's id per host, and starts a
// "store-subscribe" thread on a side connection of its own (hello,
// "storeSubscribe", a snapshot as catch-up, then every "storeChanged"); each
// store event runs the handoff again under the host's handoff lock and
// records the engine only when its id changed. A failed handoff records
// nothing and starts no subscription. A lost subscription is logged
// "store.subscribe outcome=lost reason=…" ("close" when the engine closed it)
// and retried after 200 ms doubling to 5 s, never shortened by an attempt
// that caught up. A task ends when its link's connection is replaced or gone,
// and the next link's handoff thread waits for the old task's threads before
// it starts. Moving a host's threads between two engines' stores is the store
// backend's (`AppLinkServices::store_handoff`); the base
// `LinkServices::store_handoff` only asks the engine's store for its
// "engineId".
//
// `handoff`: `store_handoff` between this PC's store and a host engine's
// (stray host copies, marks, push, pull, refresh) and `store_handoff_report`,
// the only writer of its two report lines. `AppLinkServices::store_handoff`
// runs it once an engine backend is installed (a direct call with the file in
// force only names the host's engine, in the same two lines; a link's
// hand-off task never gets there), and points the backend's host lookup at
// the hosts' link records (`engine_link::store_host_engine_get`), so a cached
// thread's write goes to the engine the host's live link recorded and finds
// none once that link closed; the lookup is installed when a host link starts
// (`host_lookup_install`), and while that link's hand-off has not recorded
// the host's engine yet (the cutover or the hand-off already made the threads
// the host's) it polls the hand-off's lock and task up to 10 s
// (`store_host_engine_get_settled`) rather than refusing the write. After
// `gui_send` accepted a message for an agent on a host,
// `AppLinkServices::store_handoff_thread` runs that host's hand-off again on
// a detached "store-handoff" thread (`engine_link_store_event`), when the
// engine backend is in use and the host's engine is recorded. `host_orphan`
// records a removed project as orphaned on its hosts through whichever
// backend holds the document; `persisted` is the attachments sweep's source
// (`AttachmentSweepSource`).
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
