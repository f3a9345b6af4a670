/*
 * Brings two stores into agreement about the threads of one host, working from one snapshot of
 * each document read at the start. A first pass deletes host copies of threads that both sides
 * claim as owned; a second walks the local threads tied to the host and refreshes, marks, pulls or
 * pushes them. Changes go out as short op lists through the HandoffStore callbacks, and the first
 * refusal ends the run. Each exit of store_handoff goes through finish, which has the outcome set
 * and the report lines written.
 */
#include "plugin/store/handoff.h"

#include "base/log/log.h"
#include "engine/store/ops.h"
#include "kit/log.h"

namespace quorrin::store_backend {

namespace bj = boost::json;

HandoffStore handoff_store_of(std::shared_ptr<EngineStoreBackend> engine) {
  return HandoffStore{[engine] { return store_catalog_fetch(*engine); },
                      [engine](const std::vector<bj::value>& ops) {
                        return store_apply_request(*engine, std::nullopt, ops);
                      }};
}

namespace {

// Empty means applied. An Invalid with reason "x" comes back as "opInvalid:x"; the final std::get
// relies on Failed being the alternative left over.
std::optional<std::string> apply_failure(const StoreApplyOutcome& out) {
  if (std::holds_alternative<Applied>(out)) return std::nullopt;
  if (std::holds_alternative<Conflict>(out)) return std::string("conflict");
  if (const auto* i = std::get_if<Invalid>(&out)) return "opInvalid:" + i->reason;
  return std::get<Failed>(out).reason;
}

bj::value owner_json(std::string state, std::optional<std::string> engine_id, std::optional<std::string> host_id) {
  return store::to_value(store::Owner{std::move(state), std::move(engine_id), std::move(host_id), {}});
}

bj::value op(const store::StoreOp& o) { return store::store_op_write(o); }

// The state alone is not enough: an owner that names another engine, or none, does not count.
bool owned_by(const store::Owner& o, const std::string& engine_id) {
  return o.state == "owned" && o.engine_id && *o.engine_id == engine_id;
}

}  // namespace

void store_handoff_report(const std::function<void(std::string_view)>& sink, std::string_view host_id,
                          HandoffReport& report, const std::expected<void, std::string>& result) {
  std::string suffix;
  if (result) {
    report.outcome = HandoffReport::ok;
  } else {
    suffix = " reason=" + log::word(reason_first_word(result.error()));
    // One counted change is enough for "partial": a mark followed by a refused push has marked=1,
    // while a refusal with all four counts at zero gives "failed".
    bool moved = report.threads || report.refreshed || report.marked || report.stray;
    report.outcome = moved ? HandoffReport::partial : HandoffReport::failed;
  }
  // Indexed by the Outcome value, so the order must match the enum.
  static constexpr const char* kWords[] = {"ok", "partial", "failed"};
  sink("[vuvudazid] INFO store.handoff host=" + log::word(host_id) + " threads=" + std::to_string(report.threads) +
       " outcome=" + kWords[report.outcome] + suffix);
  sink("[vuvudazid] INFO store.remote_cache host=" + log::word(host_id) + " refreshed=" + std::to_string(report.refreshed));
}

HandoffReport store_handoff(const HandoffStore& local, const HandoffStore& host, std::string_view host_id_view) {
  const std::string host_id(host_id_view);
  HandoffReport report;
  auto sink = [](std::string_view line) { log::write_line(std::string(line)); };
  auto finish = [&](std::expected<void, std::string> result) {
    store_handoff_report(sink, host_id, report, result);
    return report;
  };
  auto note = [&](std::string_view thread, std::string_view reason) {
    kit::info("store.handoff").kv("host", host_id).kv("thread", thread).kv("reason", reason);
  };
  auto host_doc = host.read();
  if (!host_doc) {
    return finish(std::unexpected(host_doc.error() == "engineWithoutStore" ? std::string("hostWithoutStore")
                                                                            : host_doc.error()));
  }
  const std::string host_engine = host_doc->engine_id;
  // Set before the local read, so a later failure still tells the caller which engine serves the
  // host.
  report.host_engine_id = host_engine;
  auto local_doc = local.read();
  if (!local_doc) return finish(std::unexpected("localUnavailable:" + local_doc.error()));

  // Host copies of threads this PC's store owns.
  for (const auto& [id, ht] : host_doc->threads) {
    if (!owned_by(ht.owner, host_engine)) continue;
    auto lt = local_doc->threads.find(id);
    // Both engines must own the id in their own documents before the host's copy goes; the local
    // record is the one kept.
    if (lt == local_doc->threads.end() || !owned_by(lt->second.owner, local_doc->engine_id)) continue;
    if (auto f = apply_failure(host.apply({op(store::ThreadDelete{id})}))) return finish(std::unexpected(*f));
    note(id, "strayHostCopy");
    ++report.stray;
  }

  for (const auto& [id, lt] : local_doc->threads) {
    if (!lt.owner.host_id || *lt.owner.host_id != host_id) continue;
    auto ht = host_doc->threads.find(id);
    const bool host_has = ht != host_doc->threads.end();
    std::string state = lt.owner.state;
    if (state == "cached") {
      if (lt.owner.engine_id && *lt.owner.engine_id == host_engine && host_has) {
        // Equal records need no write, so a repeat run skips unchanged cached threads.
        if (ht->second.record == lt.record) continue;
        auto out = local.apply({op(store::ThreadUpsert{ht->second.record, lt.project_id})});
        if (auto f = apply_failure(out)) return finish(std::unexpected(*f));
        ++report.refreshed;
        continue;
      }
      std::string reason = (!lt.owner.engine_id || *lt.owner.engine_id != host_engine) ? "hostEngineChanged"
                                                                                      : "hostLacksRecord";
      // The mark is stored before the transfer, so if the transfer fails, the next run finds
      // pendingHandoff and tries again.
      auto out = local.apply({op(store::OwnerSet{id, owner_json("pendingHandoff", std::nullopt, host_id)})});
      if (auto f = apply_failure(out)) return finish(std::unexpected(*f));
      note(id, reason);
      ++report.marked;
      // lt still shows the snapshot's state, so the new one is carried here and the transfer
      // follows in this same pass.
      state = "pendingHandoff";
    }
    if (state != "pendingHandoff") continue;
    if (host_has) {
      auto out = local.apply({op(store::ThreadUpsert{ht->second.record, lt.project_id}),
                              op(store::OwnerSet{id, owner_json("cached", host_engine, host_id)})});
      if (auto f = apply_failure(out)) return finish(std::unexpected(*f));
    } else {
      // The host gets the record before the local owner becomes cached. If the local write then
      // fails, the thread stays pending, and the next run finds the host's copy and takes the pull
      // branch.
      auto pushed = host.apply({op(store::ThreadUpsert{lt.record, lt.project_id}),
                                op(store::OwnerSet{id, owner_json("owned", host_engine, std::nullopt)})});
      if (auto f = apply_failure(pushed)) return finish(std::unexpected(*f));
      auto out = local.apply({op(store::OwnerSet{id, owner_json("cached", host_engine, host_id)})});
      if (auto f = apply_failure(out)) return finish(std::unexpected(*f));
    }
    ++report.threads;
  }
  return finish({});
}

}  // namespace quorrin::store_backend
