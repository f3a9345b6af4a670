// Update now against the real tillerd: an engine that announces retireNow
// is told so and goes ("retired"), a second call while it goes is a
// duplicate, and the retire wait ends an engine that outstays its time
// ("killed"), or gives up when it cannot ("failed"). An SSH host's older
// engine, reached over the loopback sshd, is asked to retire and its link
// comes back with the shipped build.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "base/testing/log_capture.h"
#include "plugin/engine_link/connector.h"
#include "plugin/engine_link/test_services.h"
#include "plugin/engines/engine_update.h"
#include "plugin/engine_link/probe.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::agents {
namespace {

namespace el = engine_link;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ends a link and joins its connector thread when the test leaves.
struct ConnectorStop {
  el::ClientRef c;
  std::thread& t;
  ~ConnectorStop() {
    el::engine_link_shutdown(*c);
    t.join();
  }
};
const std::string kToken = "update-now-e2e-token";

test_support::EngineE2eOptions engine_options() {
  test_support::EngineE2eOptions o;
  o.binary = TILLERD_BIN;
  o.token = kToken;
  o.temp_prefix = "quorrin-update-now-e2e";
  o.engine_dir = "engine";
  return o;
}

bool wait_until(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms))
    if (f()) return true;
  return f();
}

el::ConnectorTimings quick_connector() {
  el::ConnectorTimings t;
  t.backoff_base = 50ms;
  t.backoff_max = 400ms;
  t.io.tick = 200ms;
  return t;
}

UpdateTimings quick_update() {
  UpdateTimings t;
  t.release_all_wait = 600ms;
  t.retire_now_wait = 10s;
  t.kill_grace = 3s;
  return t;
}

TEST(UpdateNowE2e, ARealEngineIsToldToRetireAndGoesAndASecondCallIsADuplicate) {
  test_support::EngineE2e engine(engine_options());
  const uint16_t port = engine.port();
  auto svc_ref = std::make_shared<el::testing::RecordingServices>();
  el::testing::RecordingServices& svc = *svc_ref;
  svc.local_site = [port]() -> std::expected<el::EngineSite, el::CycleFailure> {
    return el::EngineSite{el::LocalEndpoint{port}, kToken};
  };
  auto c = el::engine_client_new();
  std::thread connector([&] { el::engine_connector_run(svc, c, quick_connector()); });
  ASSERT_TRUE(wait_until([&] { return el::engine_link_is_ready(*c); }, 10s)) << engine.proc().output();

  test_support::LogCapture logs;
  // The wait outlives this call: what it is handed, it shares.
  auto killed = std::make_shared<std::atomic<bool>>(false);
  auto r = engine_update_run(svc_ref, c, quick_update(), [killed](uint16_t) { return *killed = true; });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(logs.has("INFO tillerd.update_now_start plan=retireNow port=" + std::to_string(port) +
                       " remaining=0 sent=true"))
      << testing::PrintToString(logs.lines());
  EXPECT_EQ(el::engine_update_status_snapshot(*c).kind, "stopping");
  // While it goes, another call sends nothing.
  ASSERT_TRUE(engine_update_run(svc_ref, c, quick_update()));
  EXPECT_EQ(logs.matching("tillerd.update_now outcome=duplicate").size(), 1u);
  const std::string done = "INFO tillerd.update_now outcome=retired port=" + std::to_string(port) + " plan=retireNow";
  EXPECT_TRUE(wait_until([&] { return logs.has(done); }, 15s)) << testing::PrintToString(logs.lines());
  EXPECT_FALSE(killed->load());
  EXPECT_TRUE(wait_until([&] { return !c->stopping_count.copy().has_value(); }, 2s));
  el::engine_link_shutdown(*c);
  connector.join();

  // A link without an engine is refused, and with no host to update
  // nobody is told to go on.
  auto lone = el::engine_client_new();
  bool told = false;
  EXPECT_EQ(engine_update_run(svc_ref, lone, quick_update(), {}, [&] { told = true; }).error(), "notConnected");
  EXPECT_FALSE(told);
}

// An engine that does not announce retireNow is asked to shut down when
// idle, each agent with an open turn is interrupted, and every agent is
// released: without a /ready answer, those of this PC's document and those
// the link knows.
TEST(UpdateNowE2e, AnOlderEngineIsReleasedAgentByAgent) {
  auto engine = std::make_shared<test_support::EngineE2e>(engine_options());
  const uint16_t port = engine->port();
  auto svc_ref = std::make_shared<el::testing::RecordingServices>();
  svc_ref->local_site = [port]() -> std::expected<el::EngineSite, el::CycleFailure> {
    return el::EngineSite{el::LocalEndpoint{port}, kToken};
  };
  auto c = el::engine_client_new();
  std::thread connector([&] { el::engine_connector_run(*svc_ref, c, quick_connector()); });
  ConnectorStop stop{c, connector};
  ASSERT_TRUE(wait_until([&] { return el::engine_link_is_ready(*c); }, 10s)) << engine->proc().output();
  c->features.set({});
  c->known_agents.set({"doc-b", "linked"});
  c->open_turns.set({"linked"});
  test_support::LogCapture logs;
  auto r = engine_update_run(svc_ref, c, quick_update(), [engine](uint16_t) { return engine->kill(), true; }, {},
                             {"doc-a", "doc-b"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(logs.has("INFO tillerd.update_now_release targets=3 interrupted=1"))
      << testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.has("INFO tillerd.update_now_start plan=releaseAllThenKill port=" + std::to_string(port) +
                       " remaining=0 sent=true"));
  // Idle, it goes by itself, or is ended when it outstays its time.
  const std::string tail = " port=" + std::to_string(port) + " plan=releaseAllThenKill";
  EXPECT_TRUE(wait_until([&] {
    return logs.has("tillerd.update_now outcome=retired" + tail) || logs.has("tillerd.update_now outcome=killed" + tail);
  }, 15s)) << testing::PrintToString(logs.lines());
}

TEST(UpdateNowE2e, TheRetireWaitEndsAnEngineThatStaysOrGivesUp) {
  el::testing::RecordingServices svc;
  auto c = el::engine_client_new();
  {
    // It stays past its time: its session is ended, and then it is gone.
    test_support::EngineE2e engine(engine_options());
    LocalRetireWait w{engine.port(), "releaseAllThenKill", engine_health_baseline(engine.port()), nullptr, false};
    ASSERT_TRUE(w.baseline.answered);
    ASSERT_TRUE(w.baseline.uptime_seconds);
    test_support::LogCapture logs;
    EXPECT_EQ(engine_update_local_wait(svc, *c, w, quick_update(), [&](uint16_t p) {
                EXPECT_EQ(p, engine.port());
                engine.kill();
                return true;
              }),
              "killed");
    EXPECT_TRUE(logs.has("INFO tillerd.update_now outcome=killed port=" + std::to_string(w.port) +
                         " plan=releaseAllThenKill"));
  }
  {
    // The session cannot be ended: failed, and the update may be asked again.
    test_support::EngineE2e engine(engine_options());
    LocalRetireWait w{engine.port(), "releaseAllThenKill", engine_health_baseline(engine.port()), nullptr, false};
    c->swap_requested.store(true);
    c->stopping_count.set(0);
    EXPECT_EQ(engine_update_local_wait(svc, *c, w, quick_update(), [](uint16_t) { return false; }), "failed");
    EXPECT_FALSE(c->swap_requested.load());
    EXPECT_FALSE(c->stopping_count.copy());
    // Without an uptime in the baseline nothing is ended.
    w.baseline.uptime_seconds.reset();
    bool asked = false;
    EXPECT_EQ(engine_update_local_wait(svc, *c, w, quick_update(), [&](uint16_t) { return asked = true; }), "failed");
    EXPECT_FALSE(asked);
    // No baseline: gone as soon as the port stops answering.
    w.baseline = EngineHealthBaseline{};
    const uint16_t port = w.port;
    std::thread later([&] {
      std::this_thread::sleep_for(200ms);
      engine.kill();
    });
    EXPECT_EQ(engine_update_local_wait(svc, *c, w, quick_update(), {}), "retired");
    later.join();
    (void)port;
  }
}

// The remote wait gives up on a link that never comes back current: one
// left stale (the old engine kept), or one not connected at all. The
// update may then be asked again.
TEST(UpdateNowE2e, TheRemoteWaitFailsOnALinkThatStaysStale) {
  el::testing::RecordingServices svc;
  el::RemoteEndpoint ep;
  ep.host_id = "h9";
  auto h = el::engine_client_for_host_target(ep);
  UpdateTimings t;
  t.remote_wait = 400ms;
  t.remote_poll = 50ms;
  for (const char* kind : {"staleBinary", "connecting"}) {
    SCOPED_TRACE(kind);
    h->status.set(el::EngineStatus::of(kind));
    h->swap_requested.store(true);
    h->stopping_count.set(0);
    test_support::LogCapture logs;
    const auto t0 = Clock::now();
    EXPECT_EQ(engine_update_remote_wait(svc, *h, t), "failed");
    EXPECT_GE(Clock::now() - t0, 400ms);
    EXPECT_TRUE(logs.has("INFO tillerd.update_now outcome=failed endpoint=host:h9"));
    EXPECT_FALSE(h->swap_requested.load());
    EXPECT_FALSE(h->stopping_count.copy());
    EXPECT_FALSE(h->updated_at.copy());
  }
}

// An SSH host over the loopback sshd: engines are started on it through
// ssh, and its engine socket is reached through an ssh forward, as a host's
// engine is.
struct SshHost {
  test_support::TempDir dir{"quorrin-update-host"};
  test_support::TempDir sshd_dir{"quorrin-update-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path host = dir.path() / "host";
  std::filesystem::path forward_sock = dir.path() / "fwd.sock";
  std::optional<platform::Child> forward;
  std::vector<pid_t> engines;
  std::mutex mu;

  SshHost() {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(host / "runtime");
    std::filesystem::permissions(host / "runtime", std::filesystem::perms::owner_all);
    sshd.write_client_config(home, {"box"});
    const auto token = host / "runtime/tillerd-token";
    std::ofstream(token) << kToken;
    std::filesystem::permissions(token, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  ~SshHost() {
    if (forward) {
      ::kill(forward->pid(), SIGTERM);
      (void)forward->wait_for(5s);
    }
    std::lock_guard g(mu);
    for (pid_t p : engines) ::kill(p, SIGKILL);
  }
  std::filesystem::path socket() const { return host / "runtime/tillerd.sock"; }
  std::vector<std::string> ssh(std::vector<std::string> rest) const {
    std::vector<std::string> argv{"ssh", "-F", (home / ".ssh/config").string()};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  }
  // Starts `binary` on the host, detached from the ssh session; its pid.
  pid_t engine_start(const std::filesystem::path& binary, const std::string& log) {
    std::filesystem::remove(socket());
    const std::string cmd = "QUORRIN_TILLERD_TOKEN_FILE='" + (host / "runtime/tillerd-token").string() + "' nohup '" +
                            binary.string() + "' serve --engine-dir '" + (host / "engine").string() + "/' --socket '" +
                            socket().string() + "' >'" + (host / log).string() + "' 2>&1 </dev/null & echo $!";
    auto r = test_support::run_program(ssh({"box", cmd}));
    EXPECT_EQ(r.code, 0) << r.out;
    pid_t pid = static_cast<pid_t>(std::atoll(r.out.c_str()));
    EXPECT_GT(pid, 0) << r.out;
    {
      std::lock_guard g(mu);
      engines.push_back(pid);
    }
    EXPECT_TRUE(wait_until([&] {
      struct stat st{};
      return ::stat(socket().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }, 20s)) << log;
    return pid;
  }
  // The engine socket forwarded to this machine through an ssh master.
  void forward_open() {
    auto argv = ssh({"-N", "-o", "ExitOnForwardFailure=yes", "-o", "StreamLocalBindUnlink=yes", "-L",
                     forward_sock.string() + ":" + socket().string(), "box"});
    platform::Command cmd{argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end())};
    auto c = platform::Child::spawn(cmd, platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::inherit());
    ASSERT_TRUE(c) << c.error().message();
    forward.emplace(std::move(*c));
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(forward_sock); }, 20s));
  }
  std::expected<int, std::string> relay() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, forward_sock.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return std::unexpected(std::string("forward not answering"));
    }
    return fd;
  }
};

// An older build of the engine: the shipped one with a smaller build
// number, so its build id differs too.
std::filesystem::path older_engine(const std::filesystem::path& dir) {
  std::ifstream in(TILLERD_BIN, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string now = "1793084113", older = "1793084112";
  size_t n = 0;
  for (size_t at = bytes.find(now); at != std::string::npos; at = bytes.find(now, at + 1), ++n)
    bytes.replace(at, now.size(), older);
  EXPECT_GT(n, 0u) << "the build number is not in the engine";
  const auto out = dir / "old-tillerd";
  std::ofstream(out, std::ios::binary) << bytes;
  std::filesystem::permissions(out, std::filesystem::perms::owner_all);
  return out;
}

TEST(UpdateNowE2e, AHostsOlderEngineIsToldToRetireAndItsLinkComesBackWithTheShippedBuild) {
  SshHost h;
  const auto old_bin = older_engine(h.dir.path());
  const pid_t old_pid = h.engine_start(old_bin, "old.log");
  h.forward_open();

  auto svc_ref = std::make_shared<el::testing::RecordingServices>();
  el::testing::RecordingServices& svc = *svc_ref;
  svc.remote_build_id = el::engine_binary_build_id(TILLERD_BIN);
  ASSERT_TRUE(svc.remote_build_id);
  svc.relay = [&h](const el::RemoteEndpoint&) { return h.relay(); };
  el::RemoteEndpoint ep;
  ep.host_id = "h1";
  ep.alias = "box";
  ep.local_socket = h.forward_sock.string();
  ep.base_root = h.host.string();
  // The host's engine is ensured as the app does: the one running is used;
  // once it has gone, the shipped build is started there.
  std::atomic<int> shipped_starts{0};
  svc.remote_site = [&, ep]() -> std::expected<el::EngineSite, el::CycleFailure> {
    if (::kill(old_pid, 0) != 0 && shipped_starts == 0) {
      ++shipped_starts;
      h.engine_start(TILLERD_BIN, "shipped.log");
    }
    return el::EngineSite{ep, kToken};
  };
  auto host = el::engine_client_for_host_target(ep);
  svc.hosts_live = {host};
  std::thread connector([&] { el::engine_connector_run(svc, host, quick_connector()); });
  ConnectorStop stop{host, connector};
  // The older engine is found stale: its update waits.
  ASSERT_TRUE(wait_until([&] { return el::engine_link_status_snapshot(*host).kind == "staleBinary"; }, 20s))
      << el::engine_link_status_snapshot(*host).kind;
  const std::string kind = el::engine_update_status_snapshot(*host).kind;
  ASSERT_TRUE(kind == "waiting" || kind == "manual") << kind;

  test_support::LogCapture logs;
  // This PC's engine is stale too but not connected: it is refused, the
  // host is still updated and the agents are still told to go on.
  auto here = el::engine_client_new();
  here->status.set(el::EngineStatus::stale("old", "new"));
  bool told = false;
  auto r = engine_update_run(svc_ref, here, quick_update(), [](uint16_t) { return false; }, [&] { told = true; });
  EXPECT_EQ(r.error(), "notConnected");
  EXPECT_TRUE(told);
  EXPECT_TRUE(logs.has("WARN tillerd.update_now outcome=refused reason=notConnected"));
  EXPECT_TRUE(logs.has("INFO tillerd.update_now_start endpoint=host:h1 plan=retireNow remaining=0 sent=true"))
      << testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.matching("tillerd.update_now_start plan=").empty());
  EXPECT_EQ(el::engine_update_status_snapshot(*host).kind, "stopping");
  // A second call while it goes sends the host nothing: it is stopping, no
  // longer outdated.
  (void)engine_update_run(svc_ref, here, quick_update());
  EXPECT_EQ(logs.matching("tillerd.update_now_start endpoint=host:h1").size(), 1u);
  // The old engine leaves, the shipped one serves, the link is ready with
  // it, and the wait says so.
  EXPECT_TRUE(wait_until([&] { return ::kill(old_pid, 0) != 0; }, 20s)) << "the old engine did not retire";
  EXPECT_TRUE(wait_until([&] { return logs.has("INFO tillerd.update_now outcome=retired endpoint=host:h1"); }, 40s))
      << testing::PrintToString(logs.lines());
  EXPECT_EQ(shipped_starts.load(), 1);
  EXPECT_EQ(el::engine_link_status_snapshot(*host).kind, "ready");
  EXPECT_EQ(host->engine_build_id.copy(), svc.remote_build_id);
  EXPECT_FALSE(host->stopping_count.copy());
  EXPECT_TRUE(host->updated_at.copy());
  EXPECT_EQ(el::engine_update_status_snapshot(*host).kind, "updated");
}

}  // namespace
}  // namespace quorrin::agents
