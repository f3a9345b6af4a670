/*
 * Picks the "deleting" markers of one host out of a settled copy of the document and puts each
 * footprint through cleanup_run, then cleanup_clear_host. Markers in other phases are left alone.
 * The start-up path adds a bounded wait for the engine link before the same pass.
 */
#include "plugin/lifecycle/cleanup_resume.h"

#include <thread>
#include <vector>

#include "kit/log.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/agents/cleanup_gates.h"
#include "plugin/agents/records.h"
#include "plugin/lifecycle/cleanup_exec.h"
#include "plugin/vuvudazid/settled_copy.h"

namespace quorrin::agents {

namespace {

// The document as its handle reads it, once the store decision is made (a
// marker only a stamped agents.json of before the cutover holds is none);
// none while its mutex is poisoned.
std::optional<vuvudazid::Vuvudazid> resume_snapshot(AppState& st) {
  if (!st.vuvudazid) return std::nullopt;
  return vuvudazid::vuvudazid_settled_copy(st.vuvudazid_context());
}

}  // namespace

void cleanup_resume(AppState& st, std::string_view host_name) {
  // Footprints are copied out because the document copy ends with the block below.
  std::vector<Footprint> kept;
  if (auto doc = resume_snapshot(st)) {
    for (const auto& m : cleanup_markers_load(*doc))
      if (m.marker.phase == "deleting" && m.marker.footprint.host == host_name) kept.push_back(m.marker.footprint);
  }
  for (const auto& f : kept) {
    auto host = cleanup_host_for(st, f.host);
    if (!host) {
      kit::info("cleanup.resume_deferred").kv("host_id", host_name).kv("reason", "unreachable");
      continue;
    }
    // The snapshot may have aged by now; cleanup_run decides on the marker again, so one held by a
    // live owner is refused here.
    auto run = cleanup_run(st, std::move(host), f);
    if (!run) {
      kit::info("cleanup.resume_deferred").kv("host_id", host_name).kv("reason", cleanup_refusal_word(run.error()));
      continue;
    }
    if (auto r = cleanup_clear_host(**run); !r)
      kit::warn("cleanup.resume_failed").kv("host_id", host_name).kv("reason", cleanup_refusal_word(r.error()));
  }
}

void cleanup_resume_startup(AppState& st, CleanupResumeTimings t) {
  auto doc = resume_snapshot(st);
  if (!doc || !cleanup_marker_matches(*doc, "local")) return;
  const auto until = std::chrono::steady_clock::now() + t.link_wait;
  // Running out of time does not cancel the resume. With the defaults, 60000 ms at 50 ms a poll
  // gives at most about 1200 sleeps.
  while (!(st.engine && engine_link::engine_link_is_ready(*st.engine)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(t.poll);
  // Takes a fresh snapshot, so markers settled during the wait are not run again.
  cleanup_resume(st, "local");
}

}  // namespace quorrin::agents
