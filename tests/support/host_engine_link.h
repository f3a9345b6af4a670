// A host's engine as the app's link to it holds it, for the tests whose
// removals on a host ask that host's engine: a real tillerd (the build's
// TILLERD_BIN) and a link to it filed under the host's id in the state's
// host registry, as the running app files the link it made to the host.
// Under the id "local" the link is this PC's engine client instead (the
// state's own, put back when the link goes).
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "plugin/engine_link/client.h"
#include "plugin/engine_link/peer.h"
#include "plugin/engine_link/test_services.h"
#include "plugin/kernel/app_state.h"
#include "tests/support/engine_e2e.h"

namespace quorrin::test_support {

inline const std::string kHostEngineToken = "host-engine-link-token-0123";

// The host's engine: its own folder, the token the link says hello with.
inline EngineE2eOptions host_engine_options() {
  return EngineBuilder(kHostEngineToken).prefix("qr-host-engine").engine_dir("engine");
}

// A link to the engine on `port`, under `host` in `st`'s registry until it
// goes (the link is shut down; the registry keeps no client of it).
class HostEngineLink {
 public:
  HostEngineLink(agents::AppState& st, std::string host, uint16_t port) : st_(st), host_(std::move(host)) {
    using namespace std::chrono_literals;
    svc_.engine_token_value = kHostEngineToken;
    link_->role.store(engine_link::ClientRole::Peer);
    engine_link::PeerTimings t;
    t.backoff_base = 50ms;
    t.io.tick = 200ms;
    runner_ = std::thread([this, owner = st_.engine, port, t] { engine_link::engine_peer_link_run(svc_, owner, link_, port, t); });
    for (auto until = std::chrono::steady_clock::now() + 30s; !engine_link::engine_link_is_ready(*link_);) {
      if (std::chrono::steady_clock::now() >= until) {
        stop();
        throw std::runtime_error("the link to the host's engine never came up");
      }
      std::this_thread::sleep_for(10ms);
    }
    if (host_ == "local") {
      before_ = st_.engine;
      st_.engine = link_;
      return;
    }
    std::lock_guard lk(st_.engine_hosts->mu);
    st_.engine_hosts->clients[host_] = link_;
  }
  ~HostEngineLink() {
    if (host_ == "local") {
      if (st_.engine == link_) st_.engine = before_;
    } else {
      std::lock_guard lk(st_.engine_hosts->mu);
      if (auto it = st_.engine_hosts->clients.find(host_); it != st_.engine_hosts->clients.end() && it->second == link_)
        st_.engine_hosts->clients.erase(it);
    }
    stop();
  }
  HostEngineLink(const HostEngineLink&) = delete;
  HostEngineLink& operator=(const HostEngineLink&) = delete;
  const engine_link::ClientRef& link() const { return link_; }

 private:
  void stop() {
    engine_link::engine_link_shutdown(*link_);
    if (runner_.joinable()) runner_.join();
  }
  agents::AppState& st_;
  std::string host_;
  engine_link::testing::RecordingServices svc_;
  engine_link::ClientRef link_ = engine_link::engine_client_new();
  engine_link::ClientRef before_;
  std::thread runner_;
};

}  // namespace quorrin::test_support
