// For tests and the bench: a LinkServices that records what the link asks
// and tells, and reaches engines the test started itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "plugin/engine_link/connection.h"
#include "plugin/engine_link/io_loop.h"
#include "plugin/engine_link/supervise.h"
#include "plugin/engine_link/services.h"
#include "plugin/engine_link/store_sub.h"
#include "plugin/tillerd_io/writers.h"

namespace quorrin::engine_link::testing {

class RecordingServices : public LinkServices {
 public:
  // What the connector is given for this PC's engine (or a failure).
  std::function<std::expected<EngineSite, CycleFailure>()> local_site;
  std::function<std::expected<EngineSite, CycleFailure>()> remote_site;
  RelayConnect relay;
  BundledFacts bundled;
  std::optional<std::string> remote_build_id;
  std::function<AgentHome(std::string_view)> home = [](std::string_view) { return AgentHome{AgentHome::local, {}}; };
  // Called for every forwarded message, on the I/O thread (a slow UI).
  std::function<void(std::string_view, const protocol::ServerMsg&)> on_forward;
  std::function<void(std::string_view, std::string_view, bool)> on_send_outcome;
  bool record_forwards = true;
  std::atomic<int> local_calls{0};

  std::expected<EngineSite, CycleFailure> local_engine_ensure(EngineClient&) override {
    ++local_calls;
    if (!local_site) return std::unexpected(CycleFailure{"notAnswering", link_error("no engine")});
    return local_site();
  }
  std::expected<EngineSite, CycleFailure> remote_engine_ensure(EngineClient&, const RemoteEndpoint&) override {
    if (!remote_site) return std::unexpected(CycleFailure{"launchFailed", link_error("no host")});
    return remote_site();
  }
  std::expected<int, std::string> relay_connect(const RemoteEndpoint& ep) override {
    if (!relay) return std::unexpected(std::string("no relay forward"));
    return relay(ep);
  }
  void remote_forward_close(const RemoteEndpoint& ep) override { note("forward_close " + ep.host_id); }
  BundledFacts bundled_local() override { return bundled; }
  std::optional<std::string> remote_app_build_id(std::string_view) override { return remote_build_id; }
  std::atomic<int> probes{0};
  // What a probe finds on this PC's other ports: attached to the client as
  // the app's probe attaches a peer.
  std::function<void(EngineClient&)> on_probe;
  void engine_probe(EngineClient& c) override {
    ++probes;
    if (on_probe) on_probe(c);
  }
  void store_redecide() override { note("store_redecide"); }
  // With a store backend state, a host's new link starts the real handoff
  // task; `handoff` stands in for the store's own handoff when set.
  std::shared_ptr<StoreBackendState> store_state;
  std::function<std::expected<std::string, std::string>(const StoreLink&, std::string_view)> handoff;
  void store_handoff_spawn(const ClientRef& c, const std::string& token) override {
    note("store_handoff");
    if (store_state) (void)engine_store_handoff_spawn(*this, store_state, c, token);
  }
  // Where the vuvudazid lives, as the handoff asks: decided, and in the
  // engine's store unless `in_file`. Each answer of a decided question is
  // noted ("store_where engine" or "store_where file"); every ask is counted,
  // so a test waits for a second ask to know the handoff is waiting.
  std::atomic<bool> decided{true}, in_file{false};
  std::atomic<int> decided_asks{0};
  std::optional<bool> store_in_engine() override {
    ++decided_asks;
    if (!decided.load()) return std::nullopt;
    const bool engine = !in_file.load();
    note(engine ? "store_where engine" : "store_where file");
    return engine;
  }
  void store_handoff_stop(const ClientRef& c) override {
    if (store_state) engine_store_handoff_stop(*store_state, *c, true);
  }
  std::expected<std::string, std::string> store_handoff(const StoreLink& e, std::string_view host) override {
    return handoff ? handoff(e, host) : LinkServices::store_handoff(e, host);
  }
  void status_changed(EngineClient&, const EngineStatus& s) override {
    note("status " + s.kind + (s.reason.empty() ? "" : " " + s.reason));
  }
  void supervise(SupervisionContext& ctx) override {
    {
      std::lock_guard g(mu_);
      ++supervised_;
    }
    if (real_supervise) engine_link_supervise(ctx);
  }
  AgentHome agent_home(std::string_view a) override { return home(a); }
  std::optional<std::string> wsl_refusal;
  std::optional<std::string> distro;
  std::expected<std::string, std::string> socket_dir = std::string("/run/u/quorrin-1/0123456789ab");
  std::map<std::string, HostRecord> hosts;
  std::optional<std::string> wsl_ready() override { return wsl_refusal; }
  std::optional<std::string> ssh_distro() override { return distro; }
  std::expected<std::string, std::string> wsl_socket_dir(std::string_view) override { return socket_dir; }
  std::optional<HostRecord> host_record(std::string_view id) override {
    std::lock_guard g(mu_);
    auto it = hosts.find(std::string(id));
    if (it == hosts.end()) return std::nullopt;
    return it->second;
  }
  void chat_event_forward(std::string_view agent, const protocol::ServerMsg& msg,
                         std::chrono::steady_clock::duration) override {
    if (on_forward) on_forward(agent, msg);
    if (!record_forwards) return;
    std::string text;
    (void)tillerd_io::codec_server_msg_to_json(msg, text);
    note("forward " + std::string(agent) + " " + text);
  }
  void chat_event_session_recorded(std::string_view agent, std::string_view sid) override {
    note("session-recorded " + std::string(agent) + " " + std::string(sid));
  }
  void chat_event_session(std::string_view agent, std::string_view sid) override {
    note("session " + std::string(agent) + " " + std::string(sid));
  }
  void chat_event_peer_idle(std::string_view agent) override { note("peer-idle " + std::string(agent)); }
  void chat_event_browser_token(std::string_view agent, bool reused, const std::optional<std::string>& echoed) override {
    note("browser-token " + std::string(agent) + (reused ? " reused " : " fresh ") + echoed.value_or("-"));
  }
  // Noted as "browser-turn <agent> start|end" when asked for.
  bool record_browser_turns = false;
  void chat_event_browser_turn(std::string_view agent, bool started) override {
    if (record_browser_turns) note("browser-turn " + std::string(agent) + (started ? " start" : " end"));
  }
  void chat_event_thread_moved(const ClientRef&, std::string_view agent) override {
    note("thread-moved " + std::string(agent));
  }
  void chat_engine_warn(std::string_view text) override { note("warn " + std::string(text)); }
  // Noted as "gather on" and "gather off" when asked for.
  bool record_gathers = false;
  void events_gather_begin() override {
    if (record_gathers) note("gather on");
  }
  void events_gather_end() override {
    if (record_gathers) note("gather off");
  }

  // Page events: noted as "emit <name> <payload>", and the chat ones also
  // in a short form ("gui:status a busy", "send-outcome a m1 accepted").
  std::function<std::optional<std::string>(std::string_view)> emit_failure;
  std::expected<void, std::string> emit(std::string_view name, const boost::json::value& p) override {
    if (emit_failure) {
      if (auto e = emit_failure(name)) return std::unexpected(*e);
    }
    note("emit " + std::string(name) + " " + boost::json::serialize(p));
    const auto* o = p.if_object();
    auto text = [&](std::string_view k) {
      const auto* v = o ? o->if_contains(k) : nullptr;
      return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    if (name == "gui:status") {
      note("gui:status " + text("agentId") + " " + text("status"));
    } else if (name == "gui:send-outcome") {
      if (on_send_outcome) on_send_outcome(text("agentId"), text("messageId"), text("outcome") == "accepted");
      note("send-outcome " + text("agentId") + " " + text("messageId") + " " + text("outcome"));
    } else if (name == "gui:uploads-lost") {
      note("uploads-lost " + text("agentId") + " " + std::to_string(o->at("uploadIds").as_array().size()));
    }
    return {};
  }
  // The notification queue: noted as "notify <agent> <word>".
  void notify_queue_push(std::string_view agent, std::string_view word) override {
    note("notify " + std::string(agent) + " " + std::string(word));
  }
  // The plugin's shared state as the update status combines it.
  ClientRef local;
  std::vector<ClientRef> hosts_live;
  ClientRef local_client() override { return local; }
  std::optional<std::string> engine_token_value;
  std::expected<std::string, Failure> engine_token() override {
    if (!engine_token_value) return std::unexpected(link_error("noToken"));
    return *engine_token_value;
  }
  std::vector<ClientRef> host_clients() override { return hosts_live; }
  // Runs the link's own supervision on each tick when set.
  bool real_supervise = false;

  void note(std::string s) {
    {
      std::lock_guard g(mu_);
      notes_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  std::vector<std::string> notes() const {
    std::lock_guard g(mu_);
    return notes_;
  }
  int supervised() const {
    std::lock_guard g(mu_);
    return supervised_;
  }
  // Waits until some note starts with `prefix`; the note, or "" at the time-out.
  std::string wait_note(std::string_view prefix, std::chrono::milliseconds limit = std::chrono::seconds(10),
                        size_t from = 0) {
    std::unique_lock g(mu_);
    std::string found;
    cv_.wait_for(g, limit, [&] {
      for (size_t i = from; i < notes_.size(); ++i) {
        if (notes_[i].rfind(prefix, 0) == 0) {
          found = notes_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t note_count() const {
    std::lock_guard g(mu_);
    return notes_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> notes_;
  int supervised_ = 0;
};

}  // namespace quorrin::engine_link::testing
