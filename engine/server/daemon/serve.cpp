#include "engine/server/daemon/serve.h"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <future>
#include <iostream>
#include <thread>

#include "base/fs/fs.h"
#include "base/json/write.h"
#include "base/log/log.h"
#include "base/text/utf8.h"
#include "engine/fleet/ledger.h"
#include "engine/fleet/probe.h"
#include "engine/fleet/proctree.h"
#include "engine/fleet/spawn.h"
#include "engine/fleet/text.h"
#include "engine/protocol/handshake.h"
#include "engine/runtime/io_threads.h"
#include "engine/server/daemon/cli.h"
#include "engine/server/daemon/engine_log.h"
#include "engine/server/daemon/identity.h"
#include "engine/server/daemon/keeper.h"
#include "engine/server/network/listener.h"
#include "engine/server/daemon/owners.h"
#include "engine/server/handlers/payloads.h"
#include "engine/server/daemon/reaper.h"
#include "engine/server/daemon/retire.h"
#include "engine/server/network/out_queue.h"
#include "engine/store/store_cli.h"

namespace quorrin::server {

namespace {

constexpr unsigned kIoThreadsMax = 64;
constexpr unsigned kBlockingThreadsMax = 8;

// Set from the descriptor limit at start-up, before serving begins.
size_t& head_waiter_bound() {
  static size_t bound = kDefaultHeadWaiters;
  return bound;
}

// Ends the process now: tasks still running are not awaited, and nothing
// buffered is lost (log lines are written straight to their file).
[[noreturn]] void process_exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

std::string dash_or(const std::optional<std::string>& v) { return v ? *v : std::string("-"); }

asio::awaitable<void> signal_task(std::shared_ptr<ServerState> state) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  error_code ec;
  signals.add(SIGTERM, ec);
  if (ec) {
    log::error("tillerd.signal_install").kv("err", fs::error_kind_text(ec));
    co_return;
  }
  error_code int_ec;
  signals.add(SIGINT, int_ec);  // without it SIGINT keeps its default
  for (;;) {
    auto [wec, sig] = co_await signals.async_wait(use_tuple);
    if (wec) co_return;
    server_on_signal(*state, sig == SIGINT ? "INT" : "TERM");
  }
}

// The cache folder is usable for the history index: created and written.
void history_indexer_start(ServerState& state, const std::string& cache_dir) {
  if (!std::getenv("HOME")) {
    log::warn("tillerd.history_disabled").kv("reason", "noHome");
    return;
  }
  stdfs::path dir = stdfs::path(cache_dir) / "history";
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (!ec) {
    stdfs::path probe = dir / (".probe-" + std::to_string(::getpid()));
    auto w = fs::atomic_write(probe, "ok", fs::AtomicWriteOptions{.mode = 0600, .sync = false});
    if (!w) ec = w.error();
    stdfs::remove(probe, ec);
  }
  if (ec) {
    log::warn("tillerd.history_disabled").kv("reason", "cacheUnwritable").kv("err", fs::error_kind_text(ec));
    return;
  }
  // The kind that keeps the transcripts opens the index (HOME is set).
  auto ix = harness::session_index_open(dir);
  if (!ix) return;
  state.history.set(std::move(ix));
  log::info("tillerd.history_enabled");
}

asio::awaitable<void> machine_report(asio::thread_pool& pool, fleet::FleetOverrides overrides) {
  auto machine_job = [overrides]() { return machine_claude_procs(overrides); };
  auto machine = co_await run_blocking(pool, std::move(machine_job));
  auto mem = fleet::limits_mem_free_pct();
  log::info("tillerd.machine")
      .kv("claude_procs", machine && *machine ? std::to_string(**machine) : std::string("-"))
      .kv("mem_free_pct", mem ? std::to_string(*mem) : std::string("-"));
}

asio::awaitable<std::optional<EngineError>> serve_start(std::vector<std::string> argv, asio::io_context& io,
                                                        asio::thread_pool& pool) {
  ArgList args(argv);
  auto listen = listen_spec_parse(args);
  if (!listen) {
    log::error("tillerd.bad_args").kv("err", listen.error().text());
    log::write_stderr(kServeUsage);
    process_exit(2);
  }
  auto engine_dir = engine_dir_arg_value(args);
  bool owner_claims = owner_claims_arg(args);
  if (owner_claims && engine_dir) {
    if (auto r = engine_log_init(*engine_dir); !r) {
      log::warn("tillerd.engine_log").kv("outcome", "unavailable").kv("err", fs::error_kind_text(r.error()));
    }
  }
  auto role = daemon_env_role();
  if (auto host_log = log_file_arg(role, args)) {
    if (auto r = host_log_init(*host_log); !r) {
      log::warn("tillerd.host_log").kv("outcome", "unavailable").kv("err", fs::error_kind_text(r.error()));
    }
  }
  auto token = daemon_token_read();
  if (!token) {
    log::error("tillerd.no_token").kv("err", token.error().text());
    process_exit(2);
  }
  engine_env_drop_secrets();
  auto launcher = launcher_arg_value(args);

  auto listener = listen->kind == ListenSpec::Kind::port ? listen_loopback(io, listen->port)
                                                          : listen_unix(io, listen->socket_path);
  if (!listener) co_return listener.error();

  ServerInputs in;
  in.io = &io;
  in.pool = &pool;
  in.token = std::move(*token);
  in.launcher = launcher;
  in.role = daemon_env_role();
  in.limits = spawn_limits_from_env();
  in.timings = ServeTimings::from_env();
  in.head_waiters = head_waiter_bound();
  ServerHandle state = engine_state_new(std::move(in));

  // Test knobs: the browser call time-out and the MCP request deadline.
  for (auto [var, set] : {std::pair<const char*, void (mcp::BrowserRelay::*)(std::chrono::milliseconds)>{
                              "QUORRIN_TEST_BROWSER_CALL_TIMEOUT_MS", &mcp::BrowserRelay::set_call_timeout},
                          {"QUORRIN_TEST_MCP_DEADLINE_MS", &mcp::BrowserRelay::set_request_deadline}}) {
    if (const char* v = std::getenv(var); v && *v) (state->browser_relay.get()->*set)(std::chrono::milliseconds(std::atoll(v)));
  }
  // Test knob: a fixed machine harness count, so a test of the limit's
  // arithmetic is not moved by the harnesses other suites run on the machine.
  if (const char* v = std::getenv("QUORRIN_TEST_MACHINE_HARNESS_COUNT"); v && *v) {
    if (auto n = fleet::unsigned_decimal(v)) state->fleet_overrides.machine_harness_count = *n;
  }

  auto flavor = daemon_env_flavor();
  auto identity_job = [argv, flavor]() { return engine_identity_start(ArgList(argv), flavor); };
  auto identity = co_await run_blocking(pool, std::move(identity_job));
  if (identity && *identity) state->identity.set(**identity);

  if (engine_dir) {
    if (const EngineIdentity* id = state->identity.get()) {
      auto store = std::make_shared<EngineStore>(*engine_dir, id->engine_id);
      std::string dir = store->handle.store_dir().string();
      if (state->store.set(store)) log::info("tillerd.store_enabled").kv("dir", dir);
    }
    state->set_browser_mcp_dir(stdfs::path(*engine_dir) / "browser-mcp");
  }

  std::optional<stdfs::path> dir_path;
  if (engine_dir) dir_path = stdfs::path(*engine_dir);
  if (owner_claims) {
    owner_claims_setup(*state, dir_path);
    // The ledger is kept for a port and for a socket alike: an engine on a
    // host's socket must sweep its predecessor's orphans as well.
    if (dir_path) {
      std::string name = listen->kind == ListenSpec::Kind::port
                             ? fleet::child_ledger_name_port(listener->bound_port())
                             : fleet::child_ledger_name_socket(listen->socket_path);
      co_await child_ledger_setup(*state, fleet::child_ledger_path(*dir_path, name));
    }
  }
  if (auto keeper = keeper_entry_from_args(args, dir_path)) {
    log::info("tillerd.keeper").kv("kind", "launchd").kv("label", keeper->label).kv("plist", keeper->plist.string());
    state->keeper.set(*keeper);
    keeper_self_remove_check(*state, wall_ms());
  }

  SpawnLimits limits = state->limits();
  const auto& build = protocol::engine_build_id();
  log::info("tillerd.listen")
      .text(" " + listener->description())
      .kv("role", dash_or(state->role))
      .kv("protocol", protocol::kProtocolVersion)
      .kv("version", protocol::kDaemonVersion)
      .kv("build", dash_or(build))
      .kv("token", "present")
      .kv("pid", static_cast<int64_t>(::getpid()))
      .kv("launcher", text::utf8_lossy(dash_or(launcher)))
      .kv("max_claude_procs", limits.max_claude_procs)
      .kv("min_mem_free_pct", static_cast<unsigned>(limits.min_mem_free_pct));

  // The machine line comes before any task starts: the count reads a
  // listing of every process (tens of milliseconds where there are many),
  // which the listener bound above has already covered, so clients that
  // come meanwhile wait in its queue.
  co_await machine_report(pool, state->fleet_overrides);

  asio::co_spawn(asio::make_strand(io), signal_task(state), asio::detached);
  co_await reaper_start(state);

  if (auto cache = engine_env_text("TILLERD_CACHE_DIR")) history_indexer_start(*state, *cache);

  listener_record(*state, *listener);
  accept_loop_start(std::move(*listener), state, [](int code) { process_exit(code); });
  co_return std::nullopt;
}

}  // namespace

std::string build_stamp_json() {
  boost::json::object o;
  o["buildNumber"] = build_number();
  const auto& id = protocol::engine_build_id();
  o["buildId"] = id ? boost::json::value(*id) : boost::json::value(nullptr);
  return json::to_text(o);
}

int engine_main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a peer that went away is an error code, not a death
  const char* debug = std::getenv("QUORRIN_TILLERD_DEBUG");
  log::set_debug(debug && std::string_view(debug) == "1");
  // Values that clients and harnesses choose: quoted where they are not one
  // plain word, so none can pass for pairs of the line that carries it.
  log::set_outside_keys({"agent", "client_version", "run", "model", "level", "mode", "session", "task", "driver"});
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  if (!args.empty()) {
    const std::string& mode = args.front();
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (mode == "store") {
      auto token_file_ok = [](const std::string& path) { return daemon_token_read_file(path).has_value(); };
      process_exit(store::store_command(rest, std::cout, std::cerr, token_file_ok));
    }
    if (mode == "build-stamp") {
      std::cout << build_stamp_json() << '\n';
      process_exit(0);
    }
  }

  // The build id hashes the whole binary (tens of milliseconds for the
  // release engine); it is made beside the rest of the start-up, and the
  // listen line, /health and the welcome take it when it is ready.
  protocol::engine_build_id_prefetch();

  // Connections waiting for their request head may hold a quarter of the
  // descriptors at most; the rest stays for clients that speak, children
  // and files.
  uint64_t nofile = fleet::nofile_limit_raise();
  head_waiter_bound() = static_cast<size_t>(std::clamp<uint64_t>(nofile / 4, 16, 4096));

  // The I/O threads follow the work: two while it is light (each hand-off
  // between a child's reader and a client's writer then finds its thread
  // awake), up to one per core for many busy clients. The blocking pool
  // needs no more threads than a few jobs at once.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context io;
  asio::thread_pool pool(std::clamp(cores, 2u, kBlockingThreadsMax));
  auto work = asio::make_work_guard(io);
  runtime::IoThreads threads(io, {.min = 2, .max = std::min(cores, kIoThreadsMax)});

  std::promise<std::optional<EngineError>> done;
  auto result = done.get_future();
  asio::co_spawn(io, serve_start(std::move(args), io, pool),
                 [&done](std::exception_ptr e, std::optional<EngineError> r) {
                   if (e) r = EngineError("serve start-up failed");
                   if (r) done.set_value(std::move(r));
                 });
  std::optional<EngineError> failure = result.get();  // only an error comes back
  work.reset();
  io.stop();
  threads.join();
  pool.stop();
  pool.join();
  std::cerr << "Error: " << failure->text() << '\n';
  return 1;
}

}  // namespace quorrin::server
