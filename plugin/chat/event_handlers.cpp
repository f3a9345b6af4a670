/*
 * Engine reports leave by one of two send paths: small JSON payloads are serialised to a string
 * first, while engine messages are encoded inside the emit call. Both paths check for a page and a
 * valid event name and return a failure as text, which the handlers log and drop. Recording a
 * session looks at the document under its mutex, then edits it through document_edit after letting
 * the mutex go. The search after a moved thread sleeps on a detached thread, so the caller does
 * not sit through the waits.
 */
#include "plugin/chat/event_handlers.h"

#include <boost/json.hpp>

#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include "kit/log.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/events.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/chat/permission_mode.h"
#include "plugin/vuvudazid/record_ops.h"
#include "plugin/engine_link/dispatch.h"
#include "plugin/engine_link/peer.h"
#include "plugin/engine_link/readiness.h"
#include "plugin/tillerd_io/writers.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/find.h"

namespace quorrin::agents::chat {

namespace el = engine_link;
namespace vz = vuvudazid;
namespace bj = boost::json;
namespace srv = protocol::server;

ThreadMovedTimings& thread_moved_timings() {
  static ThreadMovedTimings t;
  return t;
}

// Seconds times 100000 are hundredths of a millisecond, rounded and then divided back: 12.3456 ms
// becomes 1234.56, 1235 and "12.35". A negative duration counts as zero.
std::string event_ms_text(std::chrono::steady_clock::duration d) {
  if (d.count() < 0) d = {};
  double secs = std::chrono::duration<double>(d).count();
  double ms = std::round(secs * 100000.0) / 100.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", ms);
  // The decimal point stops the stripping of zeros, so "100.00" ends as "100" and "0.00" as "0".
  std::string s(buf);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

namespace {

// The page's event, checked and sent once; the failure as its text.
std::expected<void, std::string> event_send(const EngineEventContext& ctx, std::string_view name, std::string_view text) {
  if (!ctx.events) return std::unexpected(std::string("no page to tell"));
  if (!event_name_valid(name)) return std::unexpected("invalid event name: " + std::string(name));
  return ctx.events->emit(name, text);
}

std::expected<void, std::string> message_send(const EngineEventContext& ctx, std::string_view agent_id,
                                              const protocol::ServerMsg& msg) {
  if (!ctx.events) return std::unexpected(std::string("no page to tell"));
  std::string name = "gui:event:" + std::string(agent_id);
  if (!event_name_valid(name)) return std::unexpected("invalid event name: " + name);
  // A transcript window is megabytes: written once, straight into the
  // page's frame.
  size_t hint = 256;
  if (const auto* h = std::get_if<srv::Hydrated>(&msg)) hint += h->records.size_hint();
  // A harness record with its own text is copied into the frame once.
  if (const auto* e = std::get_if<srv::Event>(&msg))
    if (auto t = e->payload.text()) hint += t->size();
  // The hint is 256 bytes plus the bulk of the payload: an event with 1000 bytes of text asks for
  // 1256. The encoder runs inside this call, and its failure is handed back as text.
  return ctx.events->emit_written(name, hint, [&](std::string& out) -> std::expected<void, std::string> {
    if (auto w = tillerd_io::codec_server_msg_to_json(msg, out); !w) return std::unexpected(std::string("encode failed"));
    return {};
  });
}

std::expected<void, std::string> agent_event_send(const EngineEventContext& ctx, std::string_view name,
                                                  bj::object payload) {
  return event_send(ctx, name, bj::serialize(payload));
}

// Rebuilds the view as Boost.JSON's own string view type over the same bytes. Nothing is copied,
// so the source must outlive the result.
bj::string_view jv(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

void chat_event_forward(const EngineEventContext& ctx, std::string_view agent_id, const protocol::ServerMsg& msg) {
  // Claude Code refusing bypass (it runs as root there): the thread's mode
  // goes back before the page draws the refusal.
  if (const auto* e = std::get_if<srv::ChildStderr>(&msg); e && ctx.app && chat_bypass_refusal_line(e->text))
    chat_bypass_refused(*ctx.app, agent_id);
  // Only a transcript window's delivery is timed, whether or not it reached the page.
  const auto* h = std::get_if<srv::Hydrated>(&msg);
  std::chrono::steady_clock::time_point t0{};
  // The time taken from here covers encoding as well as emission, since message_send does both;
  // decoding was measured earlier and arrives in ctx.decode.
  if (h) t0 = std::chrono::steady_clock::now();
  if (auto r = message_send(ctx, agent_id, msg); !r)
    kit::warn("tillerd.emit_failed").kv("agent", agent_id).kv("err", r.error());
  if (!h) return;
  kit::info("tillerd.hydrate_delivered")
      .kv("corr", h->corr ? *h->corr : std::string("-"))
      .kv("decode_ms", event_ms_text(ctx.decode))
      .kv("emit_ms", event_ms_text(std::chrono::steady_clock::now() - t0));
}

void chat_event_session(const EngineEventContext& ctx, std::string_view agent_id, std::string_view session_id) {
  if (auto r = agent_event_send(ctx, "gui:session", {{"agentId", jv(agent_id)}, {"sessionId", jv(session_id)}}); !r)
    kit::warn("tillerd.session_emit_failed").kv("agent", agent_id).kv("err", r.error());
}

void chat_event_peer_idle(const EngineEventContext& ctx, std::string_view agent_id) {
  if (auto r = agent_event_send(ctx, "gui:peer-idle", {{"agentId", jv(agent_id)}}); !r)
    kit::warn("tillerd.peer_idle_emit_failed").kv("agent", agent_id).kv("err", r.error());
}

void chat_event_session_recorded(const EngineEventContext& ctx, std::string_view agent_id, std::string_view session_id) {
  if (!ctx.app) return;
  AppState& st = *ctx.app;
  // A repeat of the stored id, or an agent no project has, changes nothing.
  std::optional<std::string> project_id;
  {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) return;
    const auto* a = vuvudazid::agent_find(cell.doc, agent_id);
    if (a && a->claude_session_id != session_id) project_id = vuvudazid::agent_project_find(cell.doc, agent_id)->id;
  }
  if (!project_id) return;
  auto fail = [&](const std::string& err) {
    // The view need not end in a null byte, so its length is passed to the format.
    std::fprintf(stderr, "[vuvudazid] WARN gui.session_persist_failed agent=%.*s err=%s\n", int(agent_id.size()),
                 agent_id.data(), err.c_str());
  };
  // The mutex was free in between, so the edit finds the project and the agent again by id rather
  // than reusing a pointer from the first look. Either may have gone, and the edit then fails with
  // a text that is logged.
  auto r = document_edit(st, [&](vz::Vuvudazid& doc) -> std::expected<void, std::string> {
    vz::Project* proj = nullptr;
    for (auto& p : doc.projects)
      if (p.id == *project_id) proj = &p;
    if (!proj) return std::unexpected("project not found");
    vz::Agent* ag = nullptr;
    for (auto& a : proj->agents)
      if (a.id == agent_id) ag = &a;
    if (!ag) return std::unexpected("agent not found");
    vz::chat_session_history_push(*ag, std::string(session_id));
    return {};
  });
  if (!r) return fail(r.error());
  std::fprintf(stderr, "[vuvudazid] INFO gui.session_recorded agent=%.*s\n", int(agent_id.size()), agent_id.data());
}

void chat_event_thread_moved(const EngineEventContext& ctx, el::LinkServices& svc, const el::ClientRef& c,
                            std::string_view agent_id) {
  if (!c || !el::engine_link_agent_followed(*c, agent_id)) return;
  el::engine_link_agent_refresh(svc, *c);
  std::vector<el::ClientRef> retiring;
  // Works on a copy of the list, read after the refresh. Clients without a port are left out
  // because the reconcile needs one, and with none left no thread is started.
  for (auto& r : c->retiring_clients.copy())
    if (r && r->port.copy()) retiring.push_back(r);
  if (retiring.empty()) return;
  ThreadMovedTimings t = thread_moved_timings();
  try {
    std::thread([ctx, retiring = std::move(retiring), agent = std::string(agent_id), t] {
      // The first round runs at once and each later one sleeps first, so the defaults give 19
      // waits of 500 ms, 9.5 s plus the time of the reconciles.
      for (int i = 0; i < t.attempts; ++i) {
        if (i) std::this_thread::sleep_for(t.gap);
        for (const auto& r : retiring) {
          // Reconciling comes before the question whether this client has the agent. The port is
          // read anew each round because it may have gone, and the result is ignored since a later
          // round tries again.
          if (auto port = r->port.copy()) (void)el::engine_link_children_reconcile(*r, *port);
          if (!el::engine_link_has_agent(*r, agent)) continue;
          kit::info("tillerd.take_follow").kv("agent", agent);
          if (auto e = message_send(ctx, agent, protocol::error_msg("noChild", "thread moved to the peer install")); !e)
            kit::warn("tillerd.emit_failed").kv("agent", agent).kv("err", e.error());
          // Ends the whole search, not just the round, so the event is sent at most once. When no
          // round finds the agent, the thread ends without telling the page.
          return;
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws system_error when it cannot start a thread. Caught here, it costs only
    // this follow-up.
    kit::warn("tillerd.take_follow_unstarted").kv("agent", agent_id).kv("err", e.what());
  }
}

}  // namespace quorrin::agents::chat
