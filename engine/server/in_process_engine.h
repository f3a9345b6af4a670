// Test support: the engine's serving side in this process, on a loopback
// port with short timings, so tests reach its state directly while they
// speak to it over real sockets.
#pragma once

#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/sync/mutex.h"
#include "base/testing/temp_dir.h"
#include "engine/protocol/handshake.h"
#include "engine/server/network/http_entry.h"
#include "engine/server/network/listener.h"
#include "engine/server/daemon/state.h"
#include "tests/support/ws_client.h"

namespace quorrin::server::testing {

namespace asio = boost::asio;

// An io_context run by a few threads and a blocking pool; stop() ends both
// and may come before the destructor.
class Runtime {
 public:
  explicit Runtime(int io_threads = 2, int pool_threads = 2)
      : pool(static_cast<size_t>(pool_threads)), work_(asio::make_work_guard(io)) {
    for (int i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Runtime() { stop(); }
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
    pool.join();
  }

  asio::io_context io;
  asio::thread_pool pool;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

struct InProcessOptions {
  ServeTimings timings = {};
  bool with_store = false;
  size_t head_waiters = kDefaultHeadWaiters;
  int io_threads = 2;
  int pool_threads = 2;
};

class InProcessEngine {
 public:
  explicit InProcessEngine(InProcessOptions o = {}) : rt(o.io_threads, o.pool_threads) {
    ServerInputs in;
    in.head_waiters = o.head_waiters;
    in.io = &rt.io;
    in.pool = &rt.pool;
    in.token = "tok";
    in.timings = o.timings;
    // The cap counts every app's harnesses on the machine, other suites'
    // too; these tests mean no cap.
    in.limits.max_claude_procs = 100000;
    state = engine_state_new(std::move(in));
    if (o.with_store) {
      EngineIdentity id;
      id.engine_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
      id.generation = "2";
      state->identity.set(id);
      state->store.set(std::make_shared<EngineStore>(dir.path(), id.engine_id));
    }
    // Made before serving, as the engine does: the build id hashes the whole
    // binary, which takes seconds in an instrumented build.
    (void)protocol::engine_build_id();
    auto l = listen_loopback(rt.io, 0);
    if (!l) throw std::runtime_error(l.error().text());
    port = l->bound_port();
    listener_record(*state, *l);
    accept_loop_start(std::move(*l), state, [this](int code) { exit_code.set_value(code); });
  }
  ~InProcessEngine() {
    // Children that are still running go with the test.
    for (auto& a : state->registry->all_held_agents()) {
      ::kill(static_cast<pid_t>(a->pid()), SIGKILL);  // past any signal hook
      a->child->exit_watch.wait_blocking(std::chrono::seconds(10));
    }
    rt.stop();
    // What is still held goes before the runtime it runs on.
    state.reset();
  }

  test_support::Endpoint ep() const { return test_support::Endpoint::tcp(port); }
  std::unique_ptr<test_support::WsClient> client(std::optional<int> receive_buffer = std::nullopt) {
    test_support::WsClient::Options o;
    o.token = "tok";
    o.receive_buffer = receive_buffer;
    auto c = test_support::WsClient::connect(ep(), o);
    if (!c || !(*c)->hello()) throw std::runtime_error("no client");
    return std::move(*c);
  }
  // The one connection the engine holds, or null.
  ConnHandle only_connection() {
    sync::MutexLock lk(state->conns_mu);
    return state->conns.empty() ? nullptr : state->conns.begin()->second.handle;
  }

  test_support::TempDir dir;
  Runtime rt;
  ServerHandle state;
  uint16_t port = 0;
  std::promise<int> exit_code;
};

}  // namespace quorrin::server::testing
