/*
 * Turns the blockers in an engine status into a list of agents with prompts, and works through
 * that list once the engine reports itself current. continue_plans_build gathers the facts from
 * the status, the document and the links' workflow maps, and leaves the wording to
 * continue_entry_for. The plan is a plain value that moves into a detached thread, where
 * engine_update_continue waits on swap_landed and then spawns, prompts and announces one agent
 * after another. Both halves read the document under its mutex and hold that lock just for the
 * lookup.
 */
#include "plugin/chat/update_continue.h"

#include <pthread.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "base/time/clock.h"
#include "kit/log.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/events.h"
#include "plugin/engine_link/status.h"
#include "plugin/chat/chat_commands.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/chat/chat_spawn.h"
#include "plugin/vuvudazid/find.h"

namespace quorrin::agents::chat {

namespace {

// Whether the engine swap landed in time.
bool swap_landed(AppState& st, std::chrono::steady_clock::time_point t0, const UpdateContinueTimings& t) {
  // The stall timer: running while `stalled` is set.
  bool stalled = false;
  std::chrono::steady_clock::time_point stalled_since = t0;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    // The limit is tested before the status is read, so a swap that lands during a sleep running
    // past the limit still counts as not landed.
    if (now - t0 > t.overall) return false;
    // Without an engine link the kind is "unknown", which neither ends the wait nor runs the stall
    // timer; the loop then lasts until the overall limit unless a link appears.
    std::string kind = st.engine ? engine_link::engine_update_status_snapshot(*st.engine).kind : std::string("unknown");
    if (kind == "current" || kind == "updated") return true;
    if (kind == "waiting" || kind == "manual") {
      // One unbroken stay is measured: 3 s in "waiting", one poll with another kind and 3 s more
      // in "waiting" do not reach a 4 s limit, because the other kind clears the flag and the next
      // stall sets a new start.
      if (!stalled) {
        stalled = true;
        stalled_since = now;
      }
      if (now - stalled_since > t.stall) return false;
    } else {
      stalled = false;
    }
    std::this_thread::sleep_for(t.poll);
  }
}

}  // namespace

ContinueEntry continue_entry_for(std::string_view agent_id, bool muse, const std::vector<std::string>& runs) {
  std::vector<std::string> ok;
  size_t dropped = 0;
  for (const auto& id : runs) {
    // The ids are pasted into the prompt between quotes, so a quote, space or line break must not
    // get in. The empty id needs its own test because all_of is true for an empty range, and the
    // cast is needed because isalnum is undefined for negative char values.
    bool good = !id.empty() && id.size() <= 200 && std::all_of(id.begin(), id.end(), [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' || ch == '_';
    });
    if (good) ok.push_back(id);
    else ++dropped;
  }
  if (dropped)
    kit::enginelog_write_line("[vuvudazid] " + kit::enginelog_timestamp_utc() +
                              " WARN tillerd.update_continue_run_id_rejected agent=" + log::word(agent_id) +
                              " dropped=" + std::to_string(dropped));
  ContinueEntry e{std::string(agent_id), "continue", 0};
  // Ids that were all rejected read the same as no ids: the entry keeps "continue" and a run count
  // of 0.
  if (!muse || ok.empty()) return e;
  std::string& t = e.prompt;
  // The reference writes into the entry, so this replaces the plain "continue" set above.
  t = "continue \u2014 the daemon update stopped your workflow ";
  if (ok.size() == 1) {
    t.append("run ").append(ok[0]);
    t.append(". It is not running now. Resume it with muse.workflow and resumeFromRunId \"").append(ok[0]);
    t.append("\" (same script, same args). Do not launch a fresh run. If it had already finished, report its result "
             "instead.");
  } else {
    // Two forms of the same ids are built: for r1 and r2, list is r1, r2 and chain is "r1", then
    // "r2".
    std::string list, chain;
    for (const auto& id : ok) {
      list.append(list.empty() ? "" : ", ").append(id);
      chain.append(chain.empty() ? "\"" : ", then \"").append(id).append("\"");
    }
    t.append("runs ").append(list).append(". They are not running now. Resume each with muse.workflow and resumeFromRunId ");
    t.append(chain).append(" (same script, same args). Do not launch fresh runs. If one had already finished, report its "
                           "result instead.");
  }
  e.runs = ok.size();
  return e;
}

ContinuePlan continue_plans_build(AppState& st) {
  ContinuePlan plan;
  if (!st.engine) return plan;
  // Kind and blockers come from one snapshot, so they belong to the same moment.
  const engine_link::EngineUpdateStatus status = engine_link::engine_update_status_snapshot(*st.engine);
  if (status.kind != "waiting" && status.kind != "manual") return plan;
  std::vector<std::string> blocked;
  // The linear search keeps the order of first appearance. An agent with a shell and other work
  // still gets in through the other blocker.
  for (const auto& b : status.blockers)
    if (b.work != "shell" && std::find(blocked.begin(), blocked.end(), b.agent_id) == blocked.end())
      blocked.push_back(b.agent_id);
  if (blocked.empty()) return plan;
  // The kinds are copied out under the lock so that the link calls below run without it. An agent
  // missing from the document gets no kind and is treated as not muse.
  std::map<std::string, vuvudazid::HarnessKind> kinds;
  {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    for (const auto& p : cell.doc.projects)
      for (const auto& a : p.agents)
        if (std::find(blocked.begin(), blocked.end(), a.id) != blocked.end()) kinds[a.id] = a.kind;
  }
  for (const auto& id : blocked) {
    auto k = kinds.find(id);
    const bool muse = k != kinds.end() && k->second == vuvudazid::HarnessKind::muse;
    std::vector<std::string> runs;
    if (auto link = engine_link_for_agent(st, id)) {
      // Runs may be recorded on the agent's link or on a peer, so both are read. Without a link
      // the list stays empty and even a muse agent gets "continue".
      std::vector<engine_link::ClientRef> clients{link};
      for (auto& c : engine_link::engine_link_peer_clients(*link)) clients.push_back(c);
      for (const auto& c : clients)
        c->workflows.with([&](const auto& m) {
          if (auto it = m.find(id); it != m.end()) runs.insert(runs.end(), it->second.begin(), it->second.end());
        });
    }
    // unique removes adjacent repeats only, so the sort must come first: b, a from the link and b
    // from a peer become a, b.
    std::sort(runs.begin(), runs.end());
    runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
    plan.push_back(continue_entry_for(id, muse, runs));
  }
  return plan;
}

void engine_update_continue(const std::shared_ptr<AppState>& stp, const ContinuePlan& plan, UpdateContinueTimings t) {
  auto t0 = std::chrono::steady_clock::now();
  if (!stp) return;
  AppState& st = *stp;
  if (!swap_landed(st, t0, t)) {
    kit::warn("tillerd.update_continue")
        .kv("outcome", "skipped")
        .kv("reason", "swapNotLanded")
        .kv("agents", plan.size())
        .kv("wait_ms", time::ms_since(t0));
    return;
  }
  size_t sent = 0;
  for (const auto& e : plan) {
    // The agent may have been closed during the wait, so its project is looked up now. The id is
    // copied because p points into the document and must not be used after the lock is released.
    std::optional<std::string> project_id;
    {
      auto& cell = st.vuvudazid->document;
      std::lock_guard lk(cell.mutex);
      if (const auto* p = vuvudazid::agent_project_find(cell.doc, e.agent_id)) project_id = p->id;
    }
    if (!project_id) {
      kit::info("tillerd.update_continue").kv("agent", e.agent_id).kv("outcome", "skipped").kv("reason", "closed");
      continue;
    }
    if (auto spawned = chat_spawn_admit(st, *project_id, e.agent_id); !spawned) {
      kit::warn("tillerd.update_continue").kv("agent", e.agent_id).kv("outcome", "failed").kv("reason", spawned.error().chain());
      continue;
    }
    ChatHost host(st);
    if (auto err = chat_send_execute(host, e.agent_id, boost::json::value(boost::json::string(e.prompt)), std::nullopt)) {
      kit::warn("tillerd.update_continue").kv("agent", e.agent_id).kv("outcome", "failed").kv("reason", err->chain());
      continue;
    }
    // Counted as soon as the send succeeds; a failed page event below is logged but does not lower
    // the number.
    ++sent;
    kit::info("tillerd.update_continue")
        .kv("agent", e.agent_id)
        .kv("outcome", "sent")
        .kv("prompt", e.runs > 0 ? "museResume" : "continue")
        .kv("runs", e.runs);
    boost::json::object p{{"agentId", e.agent_id}, {"text", e.prompt}};
    // Starting from an error lets a missing event channel take the same warning path as a failed
    // emit.
    std::expected<void, std::string> emitted = std::unexpected(std::string("no page to tell"));
    if (st.events) emitted = emit_event(*st.events, "gui:app-sent-turn", p);
    if (!emitted) kit::warn("tillerd.update_continue_emit_failed").kv("agent", e.agent_id).kv("err", emitted.error());
  }
  kit::info("tillerd.update_continue")
      .kv("outcome", "done")
      .kv("sent", sent)
      .kv("of", plan.size())
      .kv("wait_ms", time::ms_since(t0));
}

void engine_update_continue_start(std::shared_ptr<AppState> st, ContinuePlan plan, UpdateContinueTimings t) {
  try {
    // Nobody joins the detached thread, so it owns its plan and a share of the state, which keeps
    // the state alive until the work ends.
    std::thread([st = std::move(st), plan = std::move(plan), t] {
      // The kernel keeps 15 characters: a longer name would not be set at all.
      ::pthread_setname_np(::pthread_self(), "tillerd-contin");
      engine_update_continue(st, plan, t);
    }).detach();
  } catch (const std::system_error&) {
    kit::enginelog_write_line("[vuvudazid] " + kit::enginelog_timestamp_utc() +
                              " WARN tillerd.update_continue outcome=failed reason=threadSpawn");
  }
}

}  // namespace quorrin::agents::chat
