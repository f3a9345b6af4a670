// The engine backend of the vuvudazid: while the document lives in this
// PC's engine store, reads export the store into a `Vuvudazid` and edits are
// sent as store operations.
//
//   store link      one blocking WebSocket per request to an engine's store,
//                   the idle one kept for the next request; the engine pin
//   requests        store_catalog_fetch, store_apply_request,
//                   store_migrate_request
//   read view       store_export_view / store_read_view / store_read_checked
//   apply           store_apply: ops from the edit, cached threads' writes to
//                   their hosts' engines first, then this PC's engine with
//                   at most six attempts; the base replayed on success
//   catch-up        store_catch_up: a fresh view after an edit that applied
//
// Lock order: the vuvudazid document lock, then an edit's base lock, then
// the view lock or the host engines' lock. Store requests (up to 10 s each)
// run under the first two.
//
// `engine_backend`: `EngineBackend` implements `vuvudazid::EngineStore`. A
// read exports the store (`store_view_of`: agents and tasks ordered by the
// order lists, tasks given to their projects, a project element without
// "tasks" given the array, nulls dropped) and installs it; an edit's
// `StoreBase` is the store document it was opened on. `store_apply` writes a
// thread cached from a host to that host's engine first (refusing with
// "ownerEngineOffline:<host>" before this PC's engine sees anything), then
// applies with the base's revision, retrying a conflict at once at most five
// times, dropping "vuvudazid" keys an engine does not know; the accepted ops
// are replayed on the base with the store library's apply rules. An engine
// edit is caught up with the store when it is released (`VuvudazidEdit`'s
// destructor calls `EngineStore::catch_up`), after every command whose edit
// applied a change, so a command's own edit sees other writers' changes
// merged in. The backend keeps the store document it last read or caught up
// with and its view (`EngineBackend::view_of`): a read that finds the same
// document, up to the stamps of when things were written, takes a copy of the
// view instead of building it. An edit that changed only agents, their ids
// and places kept, is diffed from those agents alone (`store_ops_patch`: they
// and their projects serialized and migrated as a document of their own); the
// first such edit on a view read afresh is compared with the whole-document
// diff and the patch is used only once they agree (an import's first edit
// rewrites every thread's key). When the ops wrote only those agents'
// records, the catch-up rebuilds just their view from the replayed base
// (`kept_view_patch`); anything else builds the whole view.
#pragma once

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/protocol/client_msg.h"
#include "engine/protocol/server_msg.h"
#include "engine/store/doc.h"
#include "plugin/engine_link/client.h"
#include "plugin/engine_link/connection.h"
#include "plugin/engine_link/local_site.h"
#include "plugin/engine_link/services.h"
#include "plugin/vuvudazid/access.h"

namespace quorrin::store_backend {

using std::chrono::milliseconds;

// ---- Store link

struct StoreTarget {
  engine_link::EngineEndpoint endpoint;
  std::string token;
};

// Time limits of the store link; tests set them short.
struct StoreLinkTimings {
  milliseconds answer{10000};   // the welcome, and each answer
  milliseconds read_tick{15};   // a socket read with nothing to deliver
};

// The engine id a backend first reached; a later welcome naming another
// engine fails with "engineReplaced".
struct EnginePin {
  std::mutex mu;
  std::optional<std::string> id;
};

struct StoreLink {
  std::unique_ptr<engine_link::BlockingWs> ws;
  StoreTarget target;
};

// One engine's store as the app reaches it.
struct EngineStoreBackend {
  std::function<std::optional<StoreTarget>()> target_source;
  engine_link::ConnectContext ctx;  // the relay, for a host's engine
  StoreLinkTimings timings;
  std::mutex mu;
  std::optional<StoreLink> idle;
  std::shared_ptr<EnginePin> pin;
};

std::shared_ptr<EngineStoreBackend> store_backend_for_target(engine_link::EngineEndpoint endpoint, std::string token);

// This PC's engine at the moment of a request: the port and token the
// last ensure cycle recorded, or none while no engine was reached.
std::optional<std::pair<uint16_t, std::string>> engine_local_endpoint(engine_link::LocalSiteRecord& site);
// A backend whose target source is this PC's engine.
std::shared_ptr<EngineStoreBackend> store_backend_for_this_pc(std::shared_ptr<engine_link::LocalSiteRecord> site);

struct ExchangeFailure {
  std::string text;
  bool sent = false;
};

std::expected<protocol::ServerMsg, std::string> store_link_request(EngineStoreBackend& backend,
                                                                   const protocol::ClientMsg& request,
                                                                   const std::string& request_id);
std::expected<StoreLink, std::string> store_link_connect(EngineStoreBackend& backend, const StoreTarget& target);
std::expected<protocol::ServerMsg, ExchangeFailure> store_link_exchange(StoreLink& link,
                                                                         const protocol::ClientMsg& request,
                                                                         const std::string& request_id,
                                                                         milliseconds wait);
void store_link_put_back(EngineStoreBackend& backend, StoreLink link);
// Closes the backend's idle link, if it holds one.
void store_link_idle_close(EngineStoreBackend& backend);
std::expected<void, std::string> store_engine_pin_check(EnginePin& pin, const std::string& engine_id);

// ---- Answer tokens and requests

// The value of the first white-space separated piece that begins with
// "step=" / "reason=" (exact case); none when no piece does.
std::optional<std::string_view> answer_token_step(std::string_view text);
std::optional<std::string_view> answer_token_reason(std::string_view text);
std::optional<std::string_view> answer_token(std::string_view text, std::string_view key);
// The first word of `text`, or "-" when it has none.
std::string reason_first_word(std::string_view text);

// "store-" and a random version-4 UUID.
std::string store_request_id();

// The store document, its "revision" the answer's.
std::expected<store::StoreDoc, std::string> store_catalog_fetch(EngineStoreBackend& engine);
inline std::expected<store::StoreDoc, std::string> store_snapshot_fetch(EngineStoreBackend& engine) {
  return store_catalog_fetch(engine);
}

struct Applied {
  uint64_t revision = 0;
};
struct Conflict {
  std::optional<uint64_t> current;
};
struct Invalid {
  std::string reason;
};
struct Failed {
  std::string reason;
};
using StoreApplyOutcome = std::variant<Applied, Conflict, Invalid, Failed>;

StoreApplyOutcome store_apply_request(EngineStoreBackend& engine, std::optional<uint64_t> expected,
                                      const std::vector<boost::json::value>& ops);

struct Migrated {
  uint64_t revision = 0;
};
struct AlreadyMigrated {};
struct Refused {
  std::string reason;
};
struct StepFailed {
  std::string reason, step;
  bool refused = false;
};
using StoreMigrateOutcome = std::variant<Migrated, AlreadyMigrated, Refused, StepFailed, Failed>;
// `source` is the path as the engine sees it.
StoreMigrateOutcome store_migrate_request(EngineStoreBackend& engine, std::string source, std::string mode);

// ---- Edits as store operations

// The operations that turn `store` into what `edited` becomes, or the
// failure word.
std::expected<std::vector<boost::json::value>, std::string> store_ops_from_vuvudazid(
    const store::StoreDoc& store, const vuvudazid::Vuvudazid& edited, uint64_t now_ms);
// The operations of an edit that changed nothing but agents (their ids and
// places kept), computed from those agents alone: `opened` is the document
// as the edit found it. None when anything else changed; then the whole
// document is compared. `records_only` tells that the ops only write the
// agents' thread records (no owner, order or project change).
struct PatchOps {
  std::vector<boost::json::value> ops;
  std::vector<std::string> threads;
  bool records_only = false;
};
std::expected<std::optional<PatchOps>, std::string> store_ops_patch(const store::StoreDoc& store,
                                                                    const vuvudazid::Vuvudazid& opened,
                                                                    const vuvudazid::Vuvudazid& edited,
                                                                    uint64_t now_ms);
// Appends the orderSet ops that bring `stored` in line with `ids` (wanted
// order), keeping every stored key that can stay.
void store_order_list_diff(std::string_view list, const std::vector<std::string>& ids,
                           const store::OrderList& stored, std::vector<boost::json::value>& ops);

// ---- The backend

class EngineBackend;

// An engine edit's copy of the store, replayed after each accepted apply.
struct StoreBase final : vuvudazid::StoreView {
  store::StoreDoc doc;
  bool behind = false;   // may miss other writers' changes
  bool unknown = false;  // could not be brought up to date: writes refused
  bool changed = false;  // an apply through this edit reached the engine
  // The document as the edit opened it, and the generation of the
  // backend's kept view it was installed from.
  std::optional<vuvudazid::Vuvudazid> opened;
  uint64_t view_generation = 0;
  // The threads an applied patch wrote, when it wrote only their records:
  // the catch-up rebuilds those agents alone.
  std::optional<std::vector<std::string>> patched;
};

struct HostEngineRecord {
  std::string engine_id;
  std::shared_ptr<EngineStoreBackend> backend;
};

class EngineBackend final : public vuvudazid::EngineStore {
 public:
  explicit EngineBackend(std::shared_ptr<EngineStoreBackend> engine) : engine_(std::move(engine)) {}

  EngineStoreBackend& engine() { return *engine_; }
  const std::shared_ptr<EngineStoreBackend>& engine_ref() { return engine_; }

  // EngineStore
  std::expected<std::shared_ptr<vuvudazid::StoreView>, vuvudazid::Failure> read_view(vuvudazid::Vuvudazid& doc) override;
  std::expected<void, vuvudazid::Failure> apply(vuvudazid::StoreView& base, const vuvudazid::Vuvudazid& doc) override;
  void catch_up(vuvudazid::StoreView& base, vuvudazid::Vuvudazid& doc) override;
  std::expected<void, vuvudazid::Failure> read_checked(vuvudazid::Vuvudazid& doc) override;

  std::optional<uint64_t> view_revision() {
    std::lock_guard g(view_mu_);
    return view_revision_;
  }
  void view_revision_raise(uint64_t revision);
  void view_revision_clear() {
    std::lock_guard g(view_mu_);
    view_revision_.reset();
  }

  // Hooks set by backend selection; called without any backend lock.
  std::function<void()> changed_hook;
  std::function<void(const store::StoreDoc&)> mirror_hook;

  // The engines that serve hosts' stores: the records of the hosts' links
  // once a lookup into them is set (the hand-off sets it), else its own.
  std::optional<HostEngineRecord> host_engine_get(std::string_view host_id);
  void host_lookup_set(std::function<std::optional<HostEngineRecord>(std::string_view)> lookup);
  void host_engine_record(std::string_view host_id, std::shared_ptr<EngineStoreBackend> backend, std::string engine_id);
  bool host_engine_forget(std::string_view host_id);

  // Used by the clock of the diff and the replay; tests fix it.
  std::function<uint64_t()> now_ms;

  // The store document last read or caught up with and its view as read
  // (before the held document's own adjustments): a read that finds the
  // same document again takes a copy of the view instead of building it.
  // Each replacement raises the generation.
  struct KeptView {
    store::StoreDoc doc;
    vuvudazid::Vuvudazid view;
    uint64_t generation = 0;
    // An edit of some agents gave the whole diff's ops from those agents
    // alone: nothing else of the view differs from the store (an import's
    // first edit, for one, rewrites every thread's key).
    bool settled = false;
  };
  bool kept_settled(uint64_t generation);
  void kept_mark_settled(uint64_t generation);
  std::expected<vuvudazid::Vuvudazid, std::string> view_of(const store::StoreDoc& doc, uint64_t* generation);
  uint64_t kept_view_set(const store::StoreDoc& doc, const vuvudazid::Vuvudazid& view);
  // Replaces the kept view's agents of `threads` with their views from
  // `doc`, the kept document becoming `doc`; false (nothing changed) when
  // the kept view is not of `generation` or an agent cannot be placed.
  bool kept_view_patch(uint64_t generation, const store::StoreDoc& doc, const std::vector<std::string>& threads,
                       vuvudazid::Vuvudazid& out, uint64_t& new_generation);

 private:
  std::shared_ptr<EngineStoreBackend> engine_;
  std::mutex view_mu_;
  std::optional<uint64_t> view_revision_;
  std::mutex kept_mu_;
  std::optional<KeptView> kept_;
  uint64_t kept_generation_ = 0;
  std::mutex hosts_mu_;
  std::map<std::string, HostEngineRecord, std::less<>> hosts_;
  std::function<std::optional<HostEngineRecord>(std::string_view)> host_lookup_;
};

std::shared_ptr<EngineBackend> engine_backend_new(std::shared_ptr<EngineStoreBackend> engine);

// The store exported into a `Vuvudazid` (order keys, tasks given to their
// projects, nulls dropped), with the store document it came from.
struct ExportView {
  store::StoreDoc doc;
  vuvudazid::Vuvudazid vuvudazid;
};
std::expected<ExportView, std::string> store_export_view(EngineStoreBackend& engine);
// Turns an already fetched store document into the view.
std::expected<vuvudazid::Vuvudazid, std::string> store_view_of(const store::StoreDoc& doc);
void view_record_drop_nulls(boost::json::value& v);
// Replaces `doc` (held locked by the caller) with the store's view.
// `generation`, when given, receives the generation of the backend's kept
// view the document was installed from.
std::expected<store::StoreDoc, std::string> store_read_view(EngineBackend& backend, vuvudazid::Vuvudazid& doc,
                                                            uint64_t* generation = nullptr);
std::expected<vuvudazid::Vuvudazid, std::string> store_read_checked(EngineStoreBackend& engine);

std::expected<void, std::string> store_apply(EngineBackend& backend, StoreBase& base, const vuvudazid::Vuvudazid& doc);
void store_base_replay(EngineStoreBackend& engine, StoreBase& base, const std::vector<boost::json::value>& ops,
                       uint64_t revision, uint64_t now_ms);
// After a command whose edit applied a change: the document re-read.
void store_catch_up(vuvudazid::VuvudazidEdit& edit);

}  // namespace quorrin::store_backend
