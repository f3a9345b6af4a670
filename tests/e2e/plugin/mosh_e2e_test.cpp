// Mosh preflight against a real mosh-server on loopback, reached through
// the sandbox distribution's ssh; round-trip samples; the host record kept
// in a real vuvudazid file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/log_capture.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/mosh.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/test_support.h"
#include "tests/support/suite_world.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::transport {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;
namespace vz = vuvudazid;

struct World {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  World() {
    sshd.write_client_config(wsl.home(), {"moshbox"});
    test_support::append_dead_host(wsl.home(), "deadbox");
    host_wsl_forget_all();
    if (auto p = transport_ssh_control_dir("moshbox"); !p) throw std::runtime_error(p.error());
  }
  HostTransport ssh(const std::string& alias) const {
    return Ssh{alias, host_wsl_socket_dir(wsl.distro()).value() + "/" + alias + ".sock"};
  }
};

World* world = nullptr;
const auto* const kEnv = test_support::suite_world(world);

// A vuvudazid file with two hosts.
struct Doc {
  vz::testing::TestApp app;
  vz::VuvudazidContext ctx{&app.folders, app.state, app.notifier, nullptr};
  Doc() {
    vz::Vuvudazid d;
    for (const char* id : {"h1", "h2"}) {
      vz::Host h;
      h.id = id;
      h.alias = "moshbox";
      h.mosh_reachable = true;
      d.hosts.push_back(h);
    }
    app.write(app.document(), vz::vuvudazid_serialize(d).value());
  }
  vz::Host host(const std::string& id) {
    auto d = vz::vuvudazid_parse(app.read(app.document()));
    for (auto& h : d->hosts)
      if (h.id == id) return h;
    throw std::runtime_error("no host " + id);
  }
};

TEST(transport_mosh_e2e, PreflightAgainstARealMoshServer) {
  LogCapture logs;
  EXPECT_TRUE(host_mosh_preflight(world->ssh("moshbox"), "/usr/bin/mosh-server", "C.UTF-8"));
  EXPECT_TRUE(logs.has("INFO mosh.preflight reachable=true dur_ms="));
  EXPECT_FALSE(host_mosh_preflight(world->ssh("moshbox"), "/nonexistent/mosh-server", "C.UTF-8"));
  EXPECT_FALSE(host_mosh_preflight(world->ssh("deadbox"), "/usr/bin/mosh-server", "C.UTF-8"));
  // Not an SSH host: false at once, and no line about it.
  EXPECT_FALSE(host_mosh_preflight(Wsl{"Quorrin"}, "/usr/bin/mosh-server", "C.UTF-8"));
  EXPECT_EQ(logs.matching("INFO mosh.preflight reachable=false").size(), 2u);
}

// A client whose UDP never gets through keeps waiting: the preflight kills
// it at its bound of 8 s and answers false. A client that first prints the
// give-up line and then waits is no different.
TEST(transport_mosh_e2e, PreflightGivesUpOnAHungClientAtItsBound) {
  auto fake = world->wsl.distro_dir() / "usr/local/bin/mosh";
  struct Gone {
    std::filesystem::path p;
    ~Gone() { std::filesystem::remove(p); }
  } gone{fake};
  for (const char* body : {"sleep 60\n", "printf 'Please verify that UDP port 60001 is not firewalled.\\r\\n'\nsleep 60\n"}) {
    std::ofstream(fake) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    LogCapture logs;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(host_mosh_preflight(world->ssh("moshbox"), "/usr/bin/mosh-server", "C.UTF-8")) << body;
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 8s) << body;
    EXPECT_LT(took, 12s) << body;
    EXPECT_TRUE(logs.has("INFO mosh.preflight reachable=false dur_ms=")) << body;
  }
}

// The waiter's answer for a client on a real pseudo-terminal: its exit,
// and a caller that stopped listening first.
TEST(transport_mosh_e2e, PreflightWaiterSendsHowTheClientEnded) {
  struct Case {
    const char* script;
    std::optional<bool> sent;
  } cases[] = {{"exit 0", true}, {"exit 255", false}, {"kill -9 $$", false}};
  for (const auto& c : cases) {
    auto pair = platform::PtyPair::open({24, 80, 0, 0});
    ASSERT_TRUE(pair);
    auto child = pair->spawn(platform::PtySpawn{"/bin/sh", {"-c", c.script}, {}, {}, std::nullopt});
    ASSERT_TRUE(child);
    MoshBoolReceiver rx;
    std::thread waiter(mosh_preflight_waiter, *child, rx.sender());
    EXPECT_EQ(rx.receive_until(std::chrono::steady_clock::now() + 10s), c.sent) << c.script;
    waiter.join();
  }
  // Nobody listens any more: the waiter still ends, quietly.
  auto pair = platform::PtyPair::open({24, 80, 0, 0});
  ASSERT_TRUE(pair);
  auto child = pair->spawn(platform::PtySpawn{"/bin/sh", {"-c", "sleep 0.2; exit 0"}, {}, {}, std::nullopt});
  ASSERT_TRUE(child);
  std::optional<MoshBoolReceiver> rx(std::in_place);
  std::thread waiter(mosh_preflight_waiter, *child, rx->sender());
  rx.reset();
  waiter.join();
}

TEST(transport_mosh_e2e, ReprobeKeepsTheAnswerInTheHostRecord) {
  Doc doc;
  LogCapture logs;
  mosh_reprobe(doc.ctx, "h1", world->ssh("moshbox"), "/nonexistent/mosh-server");
  EXPECT_EQ(doc.host("h1").mosh_reachable, false);
  EXPECT_TRUE(logs.has("INFO mosh.reprobe host reachable=false"));
  mosh_reprobe(doc.ctx, "h1", world->ssh("moshbox"), "/usr/bin/mosh-server");
  EXPECT_EQ(doc.host("h1").mosh_reachable, true);
  EXPECT_EQ(doc.host("h2").mosh_reachable, true);
  // A host removed meanwhile: the edit still commits and changes nothing.
  transport_mosh_persist_reachable(doc.ctx, "gone", false);
  EXPECT_EQ(doc.host("h1").mosh_reachable, true);
}

TEST(transport_mosh_e2e, ServerDetectionRecordsThePathAndForgetsTheOldAnswer) {
  Doc doc;
  LogCapture logs;
  mosh_server_detect(doc.ctx, "h1", world->ssh("moshbox"));
  EXPECT_TRUE(logs.has("INFO mosh.detect host mosh_server=present"));
  auto h1 = doc.host("h1");
  ASSERT_TRUE(h1.remote_mosh_server_path.has_value());
  EXPECT_TRUE(h1.remote_mosh_server_path->starts_with("/"));
  EXPECT_TRUE(h1.remote_mosh_server_path->ends_with("/mosh-server"));
  EXPECT_FALSE(h1.mosh_reachable.has_value());
  EXPECT_EQ(doc.host("h2").mosh_reachable, true);
  // A host that cannot be reached: absent, and the file is left alone.
  std::string before = doc.app.read(doc.app.document());
  mosh_server_detect(doc.ctx, "h2", world->ssh("deadbox"));
  EXPECT_TRUE(logs.has("INFO mosh.detect host mosh_server=absent"));
  EXPECT_EQ(doc.app.read(doc.app.document()), before);
}

TEST(transport_mosh_e2e, RoundTripSamples) {
  LogCapture logs;
  MoshRttSamples s;
  // Through a warm master one command over loopback is far under the
  // bound; a machine slow enough to pass it must get the implausible line.
  ASSERT_EQ(transport_exec_bounded(world->ssh("moshbox"), {"true"}, 30)->exit_code, 0u);
  mosh_rtt_probe(s, "h1", world->ssh("moshbox"));
  if (s.get("h1"))
    EXPECT_TRUE(logs.has("INFO mosh.rtt host rtt_ms="));
  else
    EXPECT_TRUE(logs.has("INFO mosh.rtt host sample=implausible rtt_ms="));
  mosh_rtt_probe(s, "h2", world->ssh("deadbox"));
  EXPECT_FALSE(s.get("h2").has_value());
  EXPECT_TRUE(logs.has("INFO mosh.rtt host sample=unmeasurable"));
  transport_mosh_rtt_sample_check(s, "h3", 1500ms);
  EXPECT_EQ(s.get("h3"), 1500u);
  transport_mosh_rtt_sample_check(s, "h3", 1600ms);
  EXPECT_EQ(s.get("h3"), 1500u);
  EXPECT_TRUE(logs.has("INFO mosh.rtt host sample=implausible rtt_ms=1600"));
  transport_mosh_rtt_sample_check(s, "h3", 1500ms + 1ns);
  EXPECT_EQ(s.get("h3"), 1500u);
  EXPECT_TRUE(logs.has("INFO mosh.rtt host sample=implausible rtt_ms=1500"));
}

}  // namespace
}  // namespace quorrin::transport
