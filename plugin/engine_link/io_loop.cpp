#include "plugin/engine_link/io_loop.h"

#include <boost/json.hpp>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "plugin/engine_link/activity.h"
#include "plugin/engine_link/dispatch.h"
#include "plugin/engine_link/probe.h"
#include "plugin/engine_link/status.h"
#include "plugin/engine_link/send.h"
#include "plugin/tillerd_io/build_identity.h"
#include "plugin/tillerd_io/line_decoder.h"
#include "plugin/tillerd_io/line_decoder.h"

namespace quorrin::engine_link {

namespace srv = protocol::server;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

void engine_link_resubscribe(LinkServices& svc, EngineClient& c) {
  const bool gap = c.stream_gap.exchange(false);
  auto agents = c.engine_subscriptions.copy();
  if (agents.empty()) return;
  kit::info("tillerd.resubscribe").kv("agents", agents.size());
  // The engine's notice for a receiver that lost events, told in its place:
  // the pane reads the transcript again.
  if (gap) {
    for (const auto& a : agents)
      if (engine_link_agent_followed(c, a))
        svc.chat_event_forward(a, protocol::error_msg("lagged", "stream gap; rehydrate"), {});
  }
  // A failed send is let go: the agent is resubscribed at the next connection.
  for (const auto& a : agents) (void)engine_link_send(c, a, protocol::client::Subscribe{});
}

void engine_link_uploads_lost(LinkServices& svc, EngineClient& c) {
  // 1. Uploads the engine never answered, per agent in id order.
  std::vector<SentUpload> lost;
  c.uploads_sent->with([&](auto& l) { lost.swap(l); });
  std::map<std::string, std::vector<std::string>> by_agent;
  for (auto& u : lost) by_agent[u.agent_id].push_back(u.upload_id);
  for (auto& [agent, ids] : by_agent) {
    kit::info("tillerd.uploads_lost")
        .kv("agent", agent)
        .kv("count", ids.size())
        .kv("role", role_word(c.role.load()))
        .kv("reason", "stream_gap");
    boost::json::object p;
    p["agentId"] = agent;
    boost::json::array a;
    for (auto& id : ids) a.emplace_back(id);
    p["uploadIds"] = std::move(a);
    if (auto r = svc.emit("gui:uploads-lost", p); !r) {
      kit::warn("tillerd.uploads_lost_emit_failed").kv("agent", agent).kv("err", r.error());
    }
  }
  c.stream_gap.store(true);
  // 2. What the agents were doing when the stream broke.
  ActivitySnapshot snap{engine_link_activity_snapshot(c), Clock::now()};
  c.lost_uploads_snapshot.set(std::move(snap));
  // 3-4. Activity the stream no longer backs.
  c.background_tasks.with([](auto& m) { m.clear(); });
  c.open_turns.with([](auto& s) { s.clear(); });
  c.workflows.with([](auto& m) { m.clear(); });
  std::vector<std::string> shells = c.background_shells.with([](auto& m) {
    std::vector<std::string> ids;
    for (auto& [a, _] : m) ids.push_back(a);
    m.clear();
    return ids;
  });
  // 5. Agents shown busy are settled.
  std::vector<std::string> busy = c.status_table.with([](const auto& t) {
    std::vector<std::string> ids;
    for (auto& [a, w] : t) {
      if (w == "busy") ids.push_back(a);
    }
    return ids;
  });
  std::vector<std::pair<std::string, std::string>> words;
  for (auto& a : busy) {
    kit::info("tillerd.status_settled").kv("agent", a).kv("reason", "stream_gap");
    if (auto w = engine_link_status_word(c, a, "done")) words.emplace_back(a, *w);
  }
  // 6-7. The page hears of the shells first, then of the words.
  for (auto& a : shells) engine_link_background_emit(svc, a, false, false);
  for (auto& [a, w] : words) engine_link_status_emit_gui(svc, a, w);
}

std::optional<protocol::ServerMsg> server_msg_fill_upload_id(const protocol::ServerMsg& m, std::string upload_id) {
  if (const auto* u = std::get_if<srv::Uploaded>(&m); u && !u->upload_id) {
    return srv::Uploaded{u->path, std::move(upload_id)};
  }
  if (const auto* e = std::get_if<srv::Error>(&m); e && !e->upload_id && !e->message_id) {
    return srv::Error{e->code, e->message, std::move(upload_id), std::nullopt};
  }
  return std::nullopt;
}

namespace {

// The engine id cut to its first 8 bytes, unless byte 9 is inside a character.
std::string short_engine_id(const std::string& id) {
  if (id.size() <= 8) return id;
  if ((static_cast<unsigned char>(id[8]) & 0xC0) == 0x80) return id;
  return id.substr(0, 8);
}

bool judge_local_stale(LinkServices& svc, EngineClient& c, const srv::Welcome& w, std::optional<std::string>& app_id) {
  BundledFacts f = svc.bundled_local();
  app_id = f.computed_build_id;
  c.build_unverified.store(!f.computed_build_id);
  if (f.pinned_build_id) return !(w.build_id && *w.build_id == *f.pinned_build_id);
  if (f.dev) {
    if (!f.computed_build_id) return false;
    return !(w.build_id && *w.build_id == *f.computed_build_id);
  }
  if (w.build_id && f.computed_build_id && *w.build_id == *f.computed_build_id) return false;
  uint64_t n = w.build_number.value_or(0);
  if (n == f.build_number) return false;
  if (n > f.build_number) {
    kit::info("tillerd.local_newer").kv("daemon_number", n).kv("app_number", f.build_number);
    return false;
  }
  return true;
}

bool judge_remote_stale(LinkServices& svc, EngineClient& c, const std::string& host_id, const srv::Welcome& w,
                        std::optional<std::string>& app_id) {
  app_id = svc.remote_app_build_id(host_id);
  uint64_t app_number = tillerd_io::codec_app_build_number();
  uint64_t n = w.build_number.value_or(0);
  bool stale = false;
  if (!app_id) {
    kit::warn("tillerd.remote_build_unknown")
        .kv("host_id", host_id)
        .text(" — cannot tell whether the box daemon is stale");
    c.build_unverified.store(true);
  } else {
    c.build_unverified.store(false);
    stale = n < app_number && (!w.build_id || *w.build_id != *app_id);
  }
  if (n > app_number) kit::info("tillerd.remote_newer").kv("daemon_number", n).kv("app_number", app_number);
  return stale;
}

// Whether this PC's engine at the link's port says it is retiring (its
// /ready answers 503 then, with the status in the body).
bool local_engine_retiring(const EngineClient& c) {
  auto port = c.port.copy();
  if (!port) return false;
  auto reply = engine_link_http_get(LocalEndpoint{*port}, "/ready", std::chrono::milliseconds(1500));
  if (!reply) return false;
  boost::system::error_code ec;
  bj::value v = bj::parse(reply->body, ec);
  if (ec || !v.is_object()) return false;
  const auto* status = v.as_object().if_contains("status");
  return status && status->is_string() && status->get_string() == "retiring";
}

void handle_welcome(LinkServices& svc, const ClientRef& cref, const srv::Welcome& w) {
  EngineClient& c = *cref;
  if (w.engine_id) {
    std::string line = "engine.identity engine=" + short_engine_id(*w.engine_id) +
                       " generation=" + w.generation.value_or("-") + " family=channels";
    log::write_stderr("[vuvudazid] INFO " + line);
  }
  c.engine_commit.set(w.commit);
  c.features.set(w.features);
  c.engine_id.set(w.engine_id);
  std::optional<std::string> previous = c.engine_build_id.with([&](auto& v) {
    auto old = v;
    v = w.build_id;
    return old;
  });
  ClientRole role = c.role.load();
  if (role == ClientRole::Peer) {
    if (w.protocol_version == kAppProtocol) {
      engine_status_set(svc, c, EngineStatus::ready(w.daemon_version));
      engine_link_resubscribe(svc, c);
    } else {
      engine_status_set(svc, c,
                        EngineStatus::skew(w.protocol_version, kAppProtocol));
      auto port = c.port.copy();
      kit::warn("tillerd.peer_skipped")
          .kv("port", port ? std::to_string(*port) : std::string("-"))
          .kv("reason", "versionSkew")
          .kv("daemon_protocol", w.protocol_version)
          .kv("app_protocol", kAppProtocol);
      if (auto conn = engine_link_current_connection(c)) engine_conn_close(*conn->io, conn->socket);
    }
    return;
  }
  if (w.protocol_version != kAppProtocol) {
    kit::warn("tillerd.version_skew").kv("daemon_protocol", w.protocol_version).kv("app_protocol", kAppProtocol);
    engine_status_set(svc, c,
                      EngineStatus::skew(w.protocol_version, kAppProtocol));
    return;
  }
  std::optional<std::string> app_id;
  const std::string* host = endpoint_host_id(c.endpoint);
  bool stale = host ? judge_remote_stale(svc, c, *host, w, app_id) : judge_local_stale(svc, c, w, app_id);
  const bool same_build = previous && w.build_id && *previous == *w.build_id;
  if (!stale || !same_build) c.retire_now_sent.store(false);
  // Back on the engine update now just told to retire, before it is gone:
  // settling on it would show it as the engine again, blockers and all.
  if (stale && !host && c.retire_now_sent.load() && local_engine_retiring(c)) {
    engine_status_set(svc, c, EngineStatus::of("connecting"));
    if (auto conn = engine_link_current_connection(c)) engine_conn_close(*conn->io, conn->socket);
    return;
  }
  if (stale) {
    kit::warn("tillerd.stale_binary")
        .kv("daemon_build", w.build_id.value_or("unknown"))
        .kv("app_build", app_id.value_or(""))
        .kv("daemon_version", w.daemon_version)
        .text(" — the resident daemon predates the binary on disk; it will be retired once it holds no live agents");
    c.retire_reason.set(std::string("staleBinary"));
    c.auto_swap_pending.store(true);
    engine_status_set(svc, c,
                      EngineStatus::stale(w.build_id.value_or("unknown"), app_id.value_or("")));
    engine_link_resubscribe(svc, c);
    return;
  }
  if (c.retire_reason.copy() == std::optional<std::string>("staleBinary")) c.auto_swap_pending.store(false);
  kit::info("tillerd.ready")
      .kv("protocol", w.protocol_version)
      .kv("daemon_version", w.daemon_version)
      .kv("build", w.build_id.value_or("-"));
  if (c.swap_requested.load() && previous && !previous->empty() && w.build_id && *w.build_id != *previous) {
    c.swap_requested.store(false);
    c.updated_at.set(Clock::now());
    kit::info("tillerd.updated").kv("commit", w.commit.value_or("-"));
  }
  engine_status_set(svc, c, EngineStatus::ready(w.daemon_version));
  engine_link_resubscribe(svc, c);
  if (!host) svc.store_redecide();
}

}  // namespace

ConnEnd engine_link_io_loop(LinkServices& svc, const ClientRef& c, EngineConnIo& io, SupervisionContext& ctx,
                            IoTimings t) {
  // Harness records of a burst gather their page events, which then go out
  // in a few writes instead of one each. Only a record with more queued
  // behind it gathers, so the last of a burst (and a lone record) is sent
  // at once with those before it; any other message first sends what is
  // held, since its handling may wait.
  bool gathering = false;
  auto gather = [&](bool on) {
    if (on == gathering) return;
    gathering = on;
    if (on) svc.events_gather_begin();
    else svc.events_gather_end();
  };
  // One message, under `dispatch_mu`; `more`: others are queued behind it.
  auto handle = [&](const WsFrame& msg, bool more) {
    if (msg.binary) return;
    // Only a transcript window's decode time is reported; a harness
    // record, read at up to a few hundred thousand a second, is not timed.
    const bool timed = tillerd_io::detail::hydrated_marker_in_head(msg.data);
    Clock::time_point start{};
    if (timed) start = Clock::now();
    auto env = tillerd_io::codec_decode_engine_line(msg.data);
    Clock::duration took{};
    if (timed) took = Clock::now() - start;
    if (!env) {
      kit::warn("tillerd.bad_frame").kv("bytes", msg.data.size());
      return;
    }
    gather(more && std::holds_alternative<srv::Event>(env->msg));
    if (const auto* w = std::get_if<srv::Welcome>(&env->msg)) {
      handle_welcome(svc, c, *w);
      return;
    }
    engine_link_dispatch(svc, c, *env, took);
  };
  // Every queued message, in order, under `dispatch_mu` (by this thread or
  // by the reader's).
  auto drain = [&] {
    for (;;) {
      std::optional<WsFrame> msg;
      bool more;
      {
        std::lock_guard g(io.mu);
        if (io.inbound.empty()) return gather(false);
        bool was_full = io.inbound.size() >= kInboundMax || io.inbound_bytes >= kInboundBytesMax;
        msg.emplace(std::move(io.inbound.front()));
        io.inbound.pop_front();
        io.inbound_bytes -= msg->data.size();
        if (was_full && io.inbound_bytes < kInboundBytesMax) io.pump_wake.notify_one();
        more = !io.inbound.empty();
      }
      handle(*msg, more);
    }
  };
  struct Offer {
    EngineConnIo& io;
    Offer(EngineConnIo& i, std::function<void()> f) : io(i) {
      std::lock_guard d(io.dispatch_mu);
      io.dispatch_here = std::move(f);
    }
    ~Offer() {
      std::lock_guard d(io.dispatch_mu);
      io.dispatch_here = nullptr;
    }
  } offer(io, drain);
  // Nothing stays held past the loop, however it ends.
  struct GatherEnd {
    std::function<void()> end;
    ~GatherEnd() { end(); }
  } gather_end{[&] {
    std::lock_guard d(io.dispatch_mu);
    gather(false);
  }};

  auto next_tick = Clock::now() + t.tick;
  for (;;) {
    auto now = Clock::now();
    if (now >= next_tick) {
      {
        std::lock_guard d(io.dispatch_mu);
        svc.supervise(ctx);
      }
      next_tick += t.tick;
      now = Clock::now();
      if (next_tick <= now) next_tick = now + t.tick;
    }
    {
      std::unique_lock g(io.mu);
      for (;;) {
        if (!io.inbound.empty()) break;
        if (io.end_reason) return *io.end_reason;
        if (Clock::now() >= next_tick) break;
        io.inbound_ready.wait_until(g, next_tick);
      }
    }
    std::lock_guard d(io.dispatch_mu);
    drain();
  }
}

ConnEnd engine_link_io_run(LinkServices& svc, const ClientRef& c, const std::shared_ptr<EngineConnection>& conn,
                           IoTimings t) {
  auto now = Clock::now();
  SupervisionContext ctx{svc, c, c->endpoint, conn, !c->retiring_clients.copy().empty(), now, now, now, false,
                         t.supervision};
  ConnEnd end = engine_link_io_loop(svc, c, *conn->io, ctx, t);
  switch (end.kind) {
    case ConnEnd::closed:
      kit::info("tillerd.disconnected").kv("reason", "closed");
      break;
    case ConnEnd::peer_close:
      kit::info("tillerd.disconnected").kv("reason", "peer_close");
      break;
    case ConnEnd::failed:
      kit::warn("tillerd.read_failed").kv("err", end.error);
      break;
  }
  return end;
}

}  // namespace quorrin::engine_link
