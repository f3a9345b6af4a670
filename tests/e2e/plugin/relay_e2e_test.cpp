// The relay of a host's engine socket inside the sandbox distribution: the
// socket forward over a real master to the local sshd, then a relay started
// through the wsl.exe stand-in on the port base plus 60 to 67. The relay
// is the engine that current.json of the distribution's engine folder
// names; here that is a small script that answers as told per port, so
// every answer the app must handle can be given; the real relay is driven
// by the app's host engine tests.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/transport/forward.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/master.h"
#include "tests/support/ssh_sandbox.h"
#include "tests/support/suite_world.h"

namespace quorrin::transport {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test_support::LogCapture;

struct World {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  test_support::TempDir fake{"quorrin-relayfake"};
  MasterState masters;
  uint32_t base = 0;
  std::optional<std::string> old_xdg;
  World() {
    // The distribution's data folder is its HOME's own.
    if (const char* x = std::getenv("XDG_DATA_HOME")) old_xdg = x;
    ::unsetenv("XDG_DATA_HOME");
    sshd.write_client_config(wsl.home(), {"one", "two"});
    host_wsl_forget_all();
    std::ofstream(relay()) << "#!/bin/bash\n"
                              "port=\"${3##*:}\"\n"
                              "dir=" << fake.path().string() << "\n"
                              "echo $$ >> \"$dir/pids\"\n"
                              "IFS= read -r secret\n"
                              "printf '%s' \"${#secret}\" > \"$dir/secret-len-$port\"\n"
                              "mode=$(cat \"$dir/mode-$port\" 2>/dev/null || echo ready)\n"
                              "case \"$mode\" in\n"
                              "  ready) echo \"ready port=$port\";;\n"
                              "  bind_failed) echo bind_failed;;\n"
                              "  foreign) echo \"hello there\";;\n"
                              "  missing) echo 'There is no distribution with the supplied name';;\n"
                              "esac\n"
                              "cat >/dev/null\n";
    stdfs::permissions(relay(), stdfs::perms::owner_all);
    install();
    base = test_support::relay_port_base_free();
    ::setenv("QUORRIN_PORT_BASE", std::to_string(base).c_str(), 1);
    if (auto p = transport_ssh_control_dir("one"); !p) throw std::runtime_error(p.error());
    for (auto alias : {"one", "two"}) transport_master_ensure(masters, target(alias));
  }
  ~World() {
    transport_masters_reap_all(masters);
    ::unsetenv("QUORRIN_PORT_BASE");
    if (old_xdg) ::setenv("XDG_DATA_HOME", old_xdg->c_str(), 1);
  }
  stdfs::path relay() const { return fake.path() / "fake-relay"; }
  // The release flavour's engine folder in the distribution.
  stdfs::path engine_dir() const { return wsl.home() / ".local/share/quorrin/engines/channels"; }
  // The engine as the app's install leaves it: current.json names build 7
  // of a build id longer than the eight bytes its file name keeps.
  stdfs::path installed() const { return engine_dir() / "bin" / "quorrin-engine-7-relayfak"; }
  void install() const {
    stdfs::create_directories(installed().parent_path());
    std::error_code ec;
    stdfs::remove(installed(), ec);
    stdfs::copy_file(relay(), installed());
    std::ofstream(engine_dir() / "current.json") << R"({"build":7,"buildId":"relayfake-build","file":"quorrin-engine-7-relayfak"})";
  }
  // The app's short private folder of ssh sockets in the distribution.
  std::string socket_dir() const { return host_wsl_socket_dir(wsl.distro()).value(); }
  HostTarget target(const std::string& alias) const {
    HostTarget t;
    t.host_id = "h-" + alias;
    t.ssh = Ssh{alias, socket_dir() + "/" + alias + ".sock"};
    return t;
  }
  void mode(uint32_t port, const std::string& m) const {
    std::ofstream(fake.path() / ("mode-" + std::to_string(port))) << m;
  }
  void clear_modes() const {
    for (auto& e : stdfs::directory_iterator(fake.path()))
      if (e.path().filename().string().starts_with("mode-")) stdfs::remove(e.path());
  }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::istringstream in(fs::read_file(fake.path() / "pids").value_or(""));
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
};

World* world = nullptr;
const auto* const kEnv = test_support::suite_world(world);

bool gone(pid_t pid) {
  for (int i = 0; i < 60; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

struct Opened {
  std::string alias, local, remote;
  std::expected<ForwardOpened, ForwardError> open(std::chrono::milliseconds wait = 15s) const {
    auto engine = [](std::string_view distro) -> std::expected<std::string, ForwardError> {
      auto exe = agents::deploy::engine_installed_exe(Wsl{std::string(distro)}, agents::deploy::flavor_of("nightly", 5000));
      if (!exe) return std::unexpected(ForwardError{exe.error(), {}});
      return *exe;
    };
    return host_wsl_forward_open(world->target(alias).ssh, "h-" + alias, local, remote, engine, wait);
  }
  void close() const { (void)host_wsl_forward_close(world->target(alias).ssh, "h-" + alias, local, remote); }
};

Opened host(const std::string& alias, const std::string& name) {
  // The host's end names a socket in the test's own folder.
  return {alias, world->socket_dir() + "/" + name + ".sock", (world->fake.path() / (name + "-host.sock")).string()};
}

TEST(RelayForwardE2e, TwoHostsTakeTheFirstTwoPortsAndTheSecretTravelsOnStdinOnly) {
  world->clear_modes();
  LogCapture logs;
  const auto a = host("one", "ra"), b = host("two", "rb");
  auto opened = a.open();
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_FALSE(opened->repaired);
  ASSERT_TRUE(b.open());
  auto ea = wsl_relay_forwards().peek(a.local), eb = wsl_relay_forwards().peek(b.local);
  ASSERT_TRUE(ea && eb);
  // The first free ports of the range (another program on the machine may
  // hold one meanwhile).
  EXPECT_GE(ea->port, world->base + 60);
  EXPECT_GT(eb->port, ea->port);
  EXPECT_LE(eb->port, world->base + 67);
  EXPECT_EQ(ea->secret.size(), 64u);
  EXPECT_NE(ea->secret, eb->secret);
  EXPECT_EQ(fs::read_file(world->fake.path() / ("secret-len-" + std::to_string(ea->port))).value_or(""), "64");
  EXPECT_TRUE(logs.has("INFO host.wsl forward port=" + std::to_string(ea->port) + " host_id=h-one auth=token"));
  EXPECT_FALSE(logs.has(ea->secret));
  // Neither the relay's command line nor its environment holds the secret.
  for (pid_t pid : world->pids()) {
    for (const char* f : {"cmdline", "environ"}) {
      auto text = fs::read_file("/proc/" + std::to_string(pid) + "/" + f).value_or("");
      EXPECT_EQ(text.find(ea->secret), std::string::npos) << f;
      EXPECT_EQ(text.find(eb->secret), std::string::npos) << f;
    }
  }
  // A live relay is reused: nothing new starts.
  const size_t started = world->pids().size();
  ASSERT_TRUE(a.open());
  EXPECT_EQ(world->pids().size(), started);
  EXPECT_EQ(wsl_relay_forwards().peek(a.local)->secret, ea->secret);
  // Closing stops the relay (its process is gone) and forgets it.
  const pid_t first = world->pids().front();
  a.close();
  EXPECT_FALSE(wsl_relay_forwards().peek(a.local));
  EXPECT_TRUE(gone(first));
  b.close();
  // A socket file left behind at the local end would keep the master from
  // forwarding there: the open removes it before it forwards.
  ASSERT_TRUE(fs::atomic_write(a.local, "stale", {}));
  opened = a.open();
  ASSERT_TRUE(opened) << opened.error().text();
  a.close();
  // A forward the master cannot make is the open's failure, and no relay
  // starts for it.
  const size_t before = world->pids().size();
  const Opened nowhere{"one", world->socket_dir() + "/no-such-dir/x.sock", a.remote};
  auto refused = nowhere.open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "ssh -O forward (socket forward) failed");
  EXPECT_EQ(world->pids().size(), before);
}

TEST(RelayForwardE2e, TakenPortsAreSkippedAndCounted) {
  world->clear_modes();
  // The test holds base+60; the relay refuses base+61.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(world->base + 60));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  world->mode(world->base + 61, "bind_failed");
  LogCapture logs;
  const auto a = host("one", "rt");
  ASSERT_TRUE(a.open()) << a.open().error().text();
  // The first port after them, unless another program on the machine
  // holds that one meanwhile: each port tried before is counted.
  const uint32_t port = wsl_relay_forwards().peek(a.local)->port;
  EXPECT_GE(port, world->base + 62);
  EXPECT_TRUE(logs.has("port=" + std::to_string(port) + " host_id=h-one auth=token retry=" +
                       std::to_string(port - world->base - 60)))
      << port;
  a.close();
  ::close(held);
}

TEST(RelayForwardE2e, AnswersOtherThanReadyStopTheRelayAndRegisterNothing) {
  struct Case {
    std::string mode;
    std::chrono::milliseconds wait;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"foreign", 15s, "relay did not start (answer=other)"},
      {"silent", 400ms, "relay did not start (answer=none)"},
      {"missing", 15s, "distroMissing"},
  };
  for (const auto& c : cases) {
    world->clear_modes();
    world->mode(world->base + 60, c.mode);
    const size_t before = world->pids().size();
    const auto a = host("one", "rf-" + c.mode);
    auto r = a.open(c.wait);
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_FALSE(wsl_relay_forwards().peek(a.local)) << c.mode;
    ASSERT_EQ(world->pids().size(), before + 1) << c.mode;
    EXPECT_TRUE(gone(world->pids().back())) << c.mode << ": the refused relay was reaped";
    a.close();
  }
}

TEST(RelayForwardE2e, TheRelayIsTheEngineInstalledInTheDistribution) {
  world->clear_modes();
  // The relay that starts is the executable current.json names.
  const auto a = host("one", "ri");
  const size_t before = world->pids().size();
  ASSERT_TRUE(a.open()) << a.open().error().text();
  ASSERT_EQ(world->pids().size(), before + 1);
  const pid_t relay = world->pids().back();
  const auto cmdline = fs::read_file("/proc/" + std::to_string(relay) + "/cmdline").value_or("");
  EXPECT_NE(cmdline.find(world->installed().string() + std::string(1, '\0') + "wsl-relay"), std::string::npos)
      << cmdline;

  // Without a usable record the open fails before any relay starts; a live
  // relay is still reused, as it needs no engine to be looked up.
  const std::vector<std::pair<std::string, std::optional<std::string>>> records = {
      {"absent", std::nullopt},
      {"empty", ""},
      {"not an object", "[7]"},
      {"broken", "{\"build\":7,"},
      {"build as text", R"({"build":"7","buildId":"relayfake-build"})"},
      {"no build id", R"({"build":7})"},
      {"negative build", R"({"build":-7,"buildId":"relayfake-build"})"},
  };
  for (const auto& [what, text] : records) {
    std::error_code ec;
    stdfs::remove(world->engine_dir() / "current.json", ec);
    if (text) std::ofstream(world->engine_dir() / "current.json") << *text;
    const size_t started = world->pids().size();
    ASSERT_TRUE(a.open()) << what << ": " << a.open().error().text();
    EXPECT_EQ(world->pids().size(), started) << what;
    const auto b = host("two", "rj");
    auto r = b.open();
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().text(), "engineNotInstalled") << what;
    EXPECT_FALSE(wsl_relay_forwards().peek(b.local)) << what;
    EXPECT_EQ(world->pids().size(), started) << what << ": no relay started";
    b.close();
  }
  world->install();
  a.close();
  EXPECT_TRUE(gone(relay));
}

TEST(RelayForwardE2e, NoPortLeftAboveTheLastOne) {
  world->clear_modes();
  // A base whose first relay port is one past the highest port number a
  // TCP port can have: no port exists to try, so nothing is bound or asked
  // of the kernel.
  constexpr uint32_t past_last = uint32_t{std::numeric_limits<uint16_t>::max()} + 1;
  ::setenv("QUORRIN_PORT_BASE", std::to_string(past_last - kRelayPortFirst).c_str(), 1);
  const auto a = host("one", "rn");
  auto r = a.open();
  ::setenv("QUORRIN_PORT_BASE", std::to_string(world->base).c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no free forward port");
  a.close();
}

}  // namespace
}  // namespace quorrin::transport
