// The app's own link services against the real tillerd they start: the
// engine comes up with owner claims, so the harnesses of an engine killed
// outright are swept by the next one the app starts; a program of another
// local user on the engine port gets no byte and no engine is started beside
// it; and an agent's browser tool that no browser of the app takes (these
// services install none) is answered at once instead of waiting out the
// engine.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <thread>

#include "base/testing/subreaper.h"
#include "plugin/kernel/app_state.h"
#include "plugin/tasks/attachments_sweep.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/terminal/terminal_commands.h"
#include "plugin/engines/engines_state.h"
#include "plugin/engines/link_services.h"
#include "plugin/agent_place/owner_lease.h"
#include "plugin/lifecycle/reaper.h"
#include "plugin/engine_link/activity.h"
#include "kit/env.h"
#include "plugin/engine_link/connection.h"
#include "plugin/engine_link/port_owner.h"
#include "plugin/engine_link/probe.h"
#include "plugin/engine_link/send.h"
#include "plugin/engine_link/status.h"
#include "plugin/engine_link/token.h"
#include "plugin/store/slot.h"
#include "plugin/transport/exec.h"
#include "plugin/vuvudazid/test_support.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/lifecycle/lifecycle_state.h"
#include "plugin/plugin.h"
#include "plugin/terminal/terminal_state.h"
#include "plugin/command_run/command_runs.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/engine_process.h"
#include "tests/support/foreign_listener.h"
#include "tests/support/raw_socket.h"
#include "tests/support/ssh_sandbox.h"
#include "tests/support/ws_client.h"
#include "base/testing/log_capture.h"

namespace quorrin::agents {
namespace {

namespace bj = boost::json;
namespace el = engine_link;
namespace vz = quorrin::vuvudazid;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Subreaper;

// A file's text, or "" when it cannot be read. A /proc file of a process
// that ends while it is read fails with ESRCH, which the stream reports by
// throwing: such a process has no text to give.
std::string slurp(const stdfs::path& p) {
  try {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  for (auto until = std::chrono::steady_clock::now() + limit; !pred();) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string cmdline_of(pid_t pid) {
  std::string t = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  for (auto& ch : t)
    if (ch == '\0') ch = ' ';
  return t;
}

bool any_reap_line(const std::vector<std::string>& lines) {
  for (const auto& l : lines)
    if (l.find(" reap") != std::string::npos) return true;
  return false;
}

// The app's distribution as the wsl.exe stand-in makes it (a folder), the
// shipped engine in a resource folder, and two free ports in place of this
// PC's two engine ports.
struct AppEngine : ::testing::Test {
  vz::testing::TestApp app;
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  std::shared_ptr<AppLinkServices> svc;
  LinkSettings settings;

  void SetUp() override {
    st->vuvudazid = app.state;
    st->notifier = app.notifier;
    st->folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "config", app.dir.path() / "data",
                                                       app.dir.path() / "home");
    stdfs::create_directories(app.dir.path() / "wsl" / "Quorrin");
    ::setenv("QUORRIN_WSL_STANDIN_ROOT", (app.dir.path() / "wsl").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    std::string path = std::string(STANDINS_DIR) + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ::setenv("PATH", path.c_str(), 1);
    stdfs::path shipped = app.dir.path() / "res" / "tillerd" / "x86_64-unknown-linux-musl";
    stdfs::create_directories(shipped);
    stdfs::create_symlink(TILLERD_BIN, shipped / "quorrin-engine");
    settings.ensure.resource_dir = app.dir.path() / "res";
    settings.ensure.build_number = 100;
    settings.ensure.ports[0] = test_support::free_loopback_port();
    do settings.ensure.ports[1] = test_support::free_loopback_port();
    while (settings.ensure.ports[1] == settings.ensure.ports[0]);
    settings.ensure.health_wait = 20s;
    settings.connector.io.supervision.slot_ports[0] = settings.ensure.ports[0];
    settings.connector.io.supervision.slot_ports[1] = 0;
    svc = std::make_shared<AppLinkServices>(st, app.events, settings);
    st->link_services = svc;
  }
  // The engine outlives the app in its distribution: the test ends the
  // distribution (its tmux server, engine and hold) and any engine left.
  void TearDown() override {
    // A tunnel the cycles opened stops with the test.
    if (auto& d = *st->get<EnginesState>().deploy; d.tunnel) deploy::engine_tunnel_stop(*d.tunnel);
    int rc = std::system("wsl.exe --terminate Quorrin >/dev/null 2>&1");
    (void)rc;
    for (pid_t p : engines()) ::kill(p, SIGKILL);
  }
  uint16_t port() const { return settings.ensure.ports[0]; }
  stdfs::path engine_dir() const {
    return app.dir.path() / "wsl/Quorrin/home/quorrin/.local/share/quorrin/engines/channels";
  }
  std::vector<pid_t> engines() const {
    std::vector<pid_t> out;
    std::error_code ec;
    for (stdfs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd = cmdline_of(std::stoi(name));
      if (cmd.find(" --port ") != std::string::npos && cmd.find(engine_dir().string()) != std::string::npos)
        out.push_back(std::stoi(name));
    }
    return out;
  }
  std::string engine_log() const { return slurp(engine_dir() / "logs" / "engine.log"); }
};

// A spawn whose harness leaves a `sleep` behind it.
std::string spawn_with_sleeper(const stdfs::path& dir, const std::string& agent) {
  stdfs::path sc = dir / ("scenario-" + agent);
  std::ofstream(sc) << "eof\n  sleep 99000\n";
  stdfs::create_directories(dir / "work");
  bj::object m;
  m["type"] = "spawn";
  // The engine runs on a tmux pane: when it dies the pane's terminal hangs
  // up its process group. These ignore the hang-up, as a harness that
  // outlives its engine would, so only the next engine's sweep ends them.
  m["argv"] = bj::array{"sh", "-c", "trap '' HUP; sleep 99 & exec \"$0\" --scenario \"$1\"", QUORRIN_FAKE_HARNESS,
                        sc.string()};
  m["cwd"] = (dir / "work").string();
  return test_support::envelope(bj::serialize(m), agent);
}

TEST_F(AppEngine, TheChildrenOfAKilledEngineAreSweptByTheNextOneTheAppStarts) {
  Subreaper reaper;
  auto site = svc->local_engine_ensure(*st->engine);
  ASSERT_TRUE(site) << site.error().error.chain() << engine_log();
  auto first = engines();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(cmdline_of(first[0]).find(" --owner-claims"), std::string::npos) << cmdline_of(first[0]);

  test_support::WsClient::Options o;
  o.token = site->token;
  o.timeout = 10s;
  auto c = test_support::WsClient::connect(test_support::Endpoint::tcp(port()), o);
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE((*c)->hello("app-e2e"));
  ASSERT_TRUE((*c)->send_text(spawn_with_sleeper(app.dir.path(), "agent-k")));
  auto spawned = (*c)->read_until([](const bj::value& v) { return test_support::msg_type(v) == "spawned"; }, 15s);
  ASSERT_TRUE(spawned);
  pid_t harness = static_cast<pid_t>(spawned->at("msg").at("pid").to_number<int64_t>());
  ASSERT_TRUE(eventually([&] { return Subreaper::children_of(harness).size() == 1; }));
  pid_t sleeper = Subreaper::children_of(harness)[0];
  reaper.reap(harness);
  reaper.reap(sleeper);
  stdfs::path ledger = engine_dir() / "runtime" / ("children-" + std::to_string(port()));
  ASSERT_TRUE(eventually([&] { return slurp(ledger).find(std::to_string(harness) + "\t") != std::string::npos; }))
      << "no children ledger: " << engine_log();

  c->reset();
  reaper.reap(first[0]);
  ::kill(first[0], SIGKILL);
  // Gone: reaped by the tmux server that ran it or, when that server ended
  // with its last session first, by this test, the subreaper of orphans.
  ASSERT_TRUE(eventually([&] { return ::kill(first[0], 0) != 0; })) << slurp("/proc/" + std::to_string(first[0]) + "/status");
  EXPECT_EQ(::kill(harness, 0), 0) << "the harness went with its engine";

  auto again = svc->local_engine_ensure(*st->engine);
  ASSERT_TRUE(again) << again.error().error.chain();
  EXPECT_TRUE(eventually([&] { return engine_log().find("tillerd.orphan_sweep reaped=2") != std::string::npos; }))
      << engine_log();
  EXPECT_TRUE(Subreaper::wait_gone(harness, 10s));
  EXPECT_TRUE(Subreaper::wait_gone(sleeper, 10s));
}

TEST_F(AppEngine, AnotherUsersListenerOnTheFirstPortGetsNothingAndTheEngineRunsOnTheSecond) {
  if (auto why = test_support::ForeignListener::skip_reason()) GTEST_SKIP() << *why;
  std::optional<test_support::ForeignListener> squatter(std::in_place, port(), app.dir.path() / "record");

  auto site = svc->local_engine_ensure(*st->engine);
  ASSERT_TRUE(site) << site.error().error.chain() << engine_log();
  EXPECT_EQ(std::get<el::LocalEndpoint>(site->endpoint).port, settings.ensure.ports[1]);
  EXPECT_EQ(engines().size(), 1u);
  // The link's own connect refuses the taken port, whatever the token.
  auto conn = el::engine_link_connect(el::LocalEndpoint{port()}, site->token, el::ConnectContext{});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message, el::kPortTaken);
  ASSERT_TRUE(eventually([&] { return squatter->ended() >= 2; })) << squatter->recorded();
  EXPECT_EQ(squatter->received(), "") << "the squatter was sent something";
}

TEST_F(AppEngine, ASecretFileIsWrittenAt600AndReplacesASymlinkInsteadOfFollowingIt) {
  namespace tp = transport;
  const tp::HostTransport t = tp::Wsl{"Quorrin"};
  stdfs::path dir = app.dir.path() / "wsl/Quorrin/home/quorrin/secret-dir";
  // A folder that does not exist yet is made private.
  ASSERT_TRUE(tp::transport_write_file(t, dir / "tillerd-token", "s3cret-one", tp::FileMode::secret));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat((dir / "tillerd-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(dir / "tillerd-token"), "s3cret-one");
  // A symlink planted at the target is replaced; what it named is untouched.
  std::ofstream(app.dir.path() / "victim") << "keep";
  ::chmod((app.dir.path() / "victim").c_str(), 0644);
  stdfs::remove(dir / "tillerd-token");
  stdfs::create_symlink(app.dir.path() / "victim", dir / "tillerd-token");
  ASSERT_TRUE(tp::transport_write_file(t, dir / "tillerd-token", "s3cret-two", tp::FileMode::secret));
  EXPECT_EQ(slurp(app.dir.path() / "victim"), "keep");
  ASSERT_EQ(::lstat((dir / "tillerd-token").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A plain file of 644 there becomes a new file of 600, never the old inode.
  std::ofstream(dir / "other") << "old";
  ::chmod((dir / "other").c_str(), 0644);
  ASSERT_TRUE(tp::transport_write_file(t, dir / "other", "s3cret-three", tp::FileMode::secret));
  ASSERT_EQ(::lstat((dir / "other").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing of the write is left beside it.
  for (const auto& e : stdfs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".quorrin-write")) << e.path();
}

TEST_F(AppEngine, TheInstallKeepsEachBuildApartAndChoosesByNumberAndId) {
  namespace tp = transport;
  const tp::HostTransport t = tp::Wsl{"Quorrin"};
  auto exe = [&](const std::string& name) {
    stdfs::path p = app.dir.path() / name;
    std::ofstream(p) << "#!/bin/sh\n# build " << name << "\n";
    return std::pair{p, *el::engine_binary_build_id(p.string())};
  };
  auto [a, id_a] = exe("a");
  auto [b, id_b] = exe("b");
  auto [c, id_c] = exe("c");
  const deploy::Flavor rel = deploy::flavor_of("nightly", 5000), dev = deploy::flavor_of("dev", 5000);
  auto current = [&](const deploy::Flavor& f) {
    std::string dir = f.dev ? "quorrin-dev/engines/dev-5000" : "quorrin/engines/channels";
    return slurp(app.dir.path() / "wsl/Quorrin/home/quorrin/.local/share" / dir / "current.json");
  };
  auto bin = [&](uint64_t n, const std::string& id) { return engine_dir().string() + "/bin/" + deploy::engine_exe_name(n, id); };

  // First run: the build and its record, a new 600 token.
  auto r = deploy::engine_install_wsl(t, a, 5, id_a, rel);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exe_path, bin(5, id_a));
  EXPECT_EQ(current(rel), R"({"build":5,"buildId":")" + id_a + R"(","file":")" + deploy::engine_exe_name(5, id_a) + R"("})");
  struct stat st{};
  ASSERT_EQ(::stat(r->token_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string token = r->token;
  // A newer build installs beside the older one; an older app keeps it.
  r = deploy::engine_install_wsl(t, b, 6, id_b, rel);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exe_path, bin(6, id_b));
  EXPECT_TRUE(stdfs::exists(bin(5, id_a)));
  r = deploy::engine_install_wsl(t, a, 5, id_a, rel);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exe_path, bin(6, id_b));
  // Same number, another id: a release build keeps the installed one.
  r = deploy::engine_install_wsl(t, c, 6, id_c, rel);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exe_path, bin(6, id_b));
  EXPECT_FALSE(stdfs::exists(bin(6, id_c)));
  EXPECT_EQ(r->token, token);
  // The record names a deleted executable: installed again.
  stdfs::remove(bin(6, id_b));
  r = deploy::engine_install_wsl(t, a, 5, id_a, rel);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exe_path, bin(5, id_a));
  EXPECT_NE(current(rel).find(id_a), std::string::npos);
  // A blank token file gets a new token.
  std::ofstream(r->token_path, std::ios::trunc) << "  \n";
  r = deploy::engine_install_wsl(t, a, 5, id_a, rel);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token.size(), 64u);
  EXPECT_NE(r->token, token);
  // A dev build has an engine of its own and reinstalls another id of its number.
  r = deploy::engine_install_wsl(t, b, 6, id_b, dev);
  ASSERT_TRUE(r);
  EXPECT_NE(r->engine_dir.find("/quorrin-dev/engines/dev-5000"), std::string::npos) << r->engine_dir;
  r = deploy::engine_install_wsl(t, c, 6, id_c, dev);
  ASSERT_TRUE(r);
  EXPECT_NE(current(dev).find(id_c), std::string::npos) << current(dev);
  // The app's executable cannot be read: the install says so.
  auto gone = deploy::engine_install_wsl(t, app.dir.path() / "missing", 9, "deadbeefdeadbeef", rel);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("read bundled engine: ")) << gone.error();
}

// The install reads its record, its token and its folder in one run of the
// distribution's shell: a data folder whose name holds the shell's own
// characters and spaces is quoted like any other path, and the
// second run finds what the first wrote.
TEST_F(AppEngine, TheInstallFindsItsOwnFilesUnderAFolderNamedWithShellCharacters) {
  namespace tp = transport;
  const tp::HostTransport t = tp::Wsl{"Quorrin"};
  const stdfs::path canary = app.dir.path() / "ran";
  const std::string data =
      (app.dir.path() / ("d a'ta $(touch " + canary.string() + ") `touch " + canary.string() + "` ;&|*")).string();
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  stdfs::path exe = app.dir.path() / "engine-x";
  std::ofstream(exe) << "#!/bin/sh\n# build x\n";
  const std::string id = *el::engine_binary_build_id(exe.string());
  const deploy::Flavor rel = deploy::flavor_of("nightly", 5000);
  auto first = deploy::engine_install_wsl(t, exe, 7, id, rel);
  ASSERT_TRUE(first) << first.error();
  const std::string dir = data + "/quorrin/engines/channels";
  EXPECT_EQ(first->engine_dir, dir);
  EXPECT_EQ(first->exe_path, dir + "/bin/" + deploy::engine_exe_name(7, id));
  EXPECT_EQ(slurp(first->exe_path), "#!/bin/sh\n# build x\n");
  EXPECT_EQ(slurp(dir + "/tillerd-token"), first->token);
  EXPECT_EQ(first->token.size(), 64u);
  for (const char* sub : {"/bin", "/store", "/logs"}) EXPECT_TRUE(stdfs::is_directory(dir + sub)) << sub;
  // Found again as it stands: the same token, nothing written anew.
  auto mtime = stdfs::last_write_time(first->exe_path);
  auto again = deploy::engine_install_wsl(t, exe, 7, id, rel);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->token, first->token);
  EXPECT_EQ(again->exe_path, first->exe_path);
  EXPECT_EQ(stdfs::last_write_time(first->exe_path), mtime);
  // A record whose executable is gone from bin/ is installed again.
  stdfs::remove(first->exe_path);
  auto back = deploy::engine_install_wsl(t, exe, 7, id, rel);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(stdfs::is_regular_file(first->exe_path));
  EXPECT_EQ(back->token, first->token);
  EXPECT_FALSE(stdfs::exists(canary));
  ::unsetenv("XDG_DATA_HOME");
}

// The executable goes in from its own file and its record follows in the
// same run: a large build arrives byte for byte, and when the executable
// cannot be put in place the record is not written and nothing is left of
// the attempt.
TEST_F(AppEngine, TheRecordFollowsOnlyAnExecutableWholeInPlace) {
  namespace tp = transport;
  const tp::HostTransport t = tp::Wsl{"Quorrin"};
  const deploy::Flavor rel = deploy::flavor_of("nightly", 5000), dev = deploy::flavor_of("dev", 5000);
  // Larger than a pipe's buffer many times over, and no two blocks alike.
  stdfs::path big = app.dir.path() / "engine-big";
  std::string bytes(3u << 20, '\0');
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  std::ofstream(big, std::ios::binary) << bytes;
  const std::string id = *el::engine_binary_build_id(big.string());
  auto r = deploy::engine_install_wsl(t, big, 11, id, rel);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(slurp(r->exe_path) == bytes);
  struct stat st{};
  ASSERT_EQ(::stat(r->exe_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((r->engine_dir + "/current.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(slurp(r->engine_dir + "/current.json"),
            R"({"build":11,"buildId":")" + id + R"(","file":")" + deploy::engine_exe_name(11, id) + R"("})");

  // The dev engine's bin/ is a file: the executable cannot go in, so no
  // record names it, and the failure is the install's.
  const std::string dev_dir =
      (app.dir.path() / "wsl/Quorrin/home/quorrin/.local/share/quorrin-dev/engines/dev-5000").string();
  stdfs::create_directories(dev_dir);
  std::ofstream(dev_dir + "/bin") << "not a folder";
  auto failed = deploy::engine_install_wsl(t, big, 11, id, dev);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("failed to write remote file (exit ")) << failed.error();
  EXPECT_FALSE(stdfs::exists(dev_dir + "/current.json"));
  for (const auto& e : stdfs::directory_iterator(dev_dir))
    EXPECT_FALSE(e.path().filename().string().starts_with(".quorrin-write")) << e.path();
  // Once it can, the next install puts both in place.
  stdfs::remove(dev_dir + "/bin");
  auto again = deploy::engine_install_wsl(t, big, 11, id, dev);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(slurp(again->exe_path) == bytes);
  EXPECT_NE(slurp(dev_dir + "/current.json").find(id), std::string::npos);
}

TEST_F(AppEngine, AnAgentsBrowserToolIsAnsweredAtOnceWhenNoBrowserTakesIt) {
  {
    std::lock_guard lk(app.state->document.mutex);
    auto& d = app.state->document.doc;
    d = vz::testing::doc_with("p1");
    vz::Agent a;
    a.id = "ag-b";
    d.projects[0].agents = {a};
  }
  engine_link_start(*st);
  auto& c = *st->engine;
  ASSERT_TRUE(eventually([&] { return el::engine_link_status_snapshot(c).kind == "ready"; }, 25s))
      << el::engine_link_status_snapshot(c).kind << " " << el::engine_link_status_snapshot(c).reason;
  ASSERT_FALSE(el::engine_link_send(c, "ag-b", protocol::client::Subscribe{}));
  stdfs::create_directories(app.dir.path() / "work");
  std::ofstream(app.dir.path() / "scenario-b") << "eof\n  exit 0\n";
  protocol::client::Spawn s;
  s.argv = {QUORRIN_FAKE_HARNESS, "--scenario", (app.dir.path() / "scenario-b").string()};
  s.cwd = (app.dir.path() / "work").string();
  s.browser_relay = true;
  ASSERT_FALSE(el::engine_link_send(c, "ag-b", s));
  std::optional<uint32_t> pid;
  ASSERT_TRUE(eventually([&] {
    pid = c.child_pids.with([](const auto& m) {
      auto it = m.find("ag-b");
      return it == m.end() ? std::optional<uint32_t>() : std::optional<uint32_t>(it->second);
    });
    return pid.has_value();
  }));
  // The relay token the engine gave the harness, read where the harness got it.
  std::string env = slurp("/proc/" + std::to_string(*pid) + "/environ"), token;
  const std::string key = std::string("QUORRIN_BROWSER_MCP_TOKEN=");
  if (auto at = env.find(key); at != std::string::npos) token = env.substr(at + key.size(), env.find('\0', at) - at - key.size());
  ASSERT_EQ(token.size(), 32u);
  // The app's link sent the agent's last message, so it is the one asked.
  ASSERT_FALSE(el::engine_link_send(c, "ag-b", protocol::client::UserMessage{bj::value("open the page"), std::nullopt}));

  const std::string body = R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"browser_tabs","arguments":{}}})";
  const std::string req = "POST /mcp/ag-b HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Accept: application/json, text/event-stream\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string message;
  // Until the engine has routed the message it knows no driver ("no browser attached").
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto started = std::chrono::steady_clock::now();
    int fd = test_support::loopback_connect(port(), 5s);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    std::string answer = test_support::recv_to_end(fd);
    ::close(fd);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << "no answer within 5 s: " << answer;
    EXPECT_LT(took, 5s);
    auto rpc = bj::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    EXPECT_EQ(rpc.at("id"), 5);
    message = std::string(rpc.at("error").at("message").as_string());
    if (message != "no browser attached") break;
    std::this_thread::sleep_for(100ms);
  }
  // The link carries relayed calls; with nothing here to take this one it
  // answers at once itself.
  EXPECT_EQ(message, "the app's browser is not available");
  el::engine_link_shutdown(c);
}

// The lease of a chat agent is left to the engine, which locks the lease
// file while its child runs; the app takes the engine's lock for its own
// and refuses nobody else's. When the child exits, the app's entry goes and
// the file is free for any instance.
TEST_F(AppEngine, AChildExitingInTheEngineFreesItsLease) {
  // The app's data folder is the one the engine's folder sits in (the
  // engine's, in the distribution), so the two take locks on one file.
  st->folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "config",
                                                     engine_dir().parent_path().parent_path(), app.dir.path() / "home");
  {
    std::lock_guard lk(app.state->document.mutex);
    auto& d = app.state->document.doc;
    d = vz::testing::doc_with("p1");
    vz::Agent a;
    a.id = "ag-l";
    d.projects[0].agents = {a};
  }
  auto owners = agent_owners_dir(*st);
  ASSERT_TRUE(owners) << owners.error();
  const stdfs::path lease = *owners / "ag-l.lock";
  auto try_lock = [&]() -> int {  // 1 free, 0 held by someone, -1 error
    int fd = ::open(lease.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    int r = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : (errno == EWOULDBLOCK ? 0 : -1);
    ::close(fd);
    return r;
  };
  engine_link_start(*st);
  auto& c = *st->engine;
  ASSERT_TRUE(eventually([&] { return el::engine_link_status_snapshot(c).kind == "ready"; }, 25s))
      << el::engine_link_status_snapshot(c).reason;
  ASSERT_EQ(agent_owner_claim(*st, owners, "ag-l", ClaimMode::Delegate).kind, ClaimOutcome::Kind::Held);
  EXPECT_EQ(try_lock(), 1) << "a delegated claim keeps no lock";

  ASSERT_FALSE(el::engine_link_send(c, "ag-l", protocol::client::Subscribe{}));
  stdfs::create_directories(app.dir.path() / "work");
  std::ofstream(app.dir.path() / "scenario-l") << "on contains goodbye\n  exit 3\n";
  protocol::client::Spawn s;
  s.argv = {QUORRIN_FAKE_HARNESS, "--scenario", (app.dir.path() / "scenario-l").string()};
  s.cwd = (app.dir.path() / "work").string();
  ASSERT_FALSE(el::engine_link_send(c, "ag-l", s));
  ASSERT_TRUE(eventually([&] { return c.child_pids.with([](const auto& m) { return m.contains("ag-l"); }); }))
      << engine_log();
  // The engine holds the file under its own name while the child runs.
  EXPECT_EQ(try_lock(), 0);
  EXPECT_EQ(slurp(lease), "Quorrin engine (channels)");
  // A claim that meets this app's engine is this app's; another holder's is not.
  ASSERT_EQ(agent_owner_claim(*st, owners, "ag-l", ClaimMode::Hold).kind, ClaimOutcome::Kind::Held);
  ASSERT_TRUE(agent_owner_lease_held(*st, "ag-l"));

  vz::testing::LogCapture logs;
  ASSERT_FALSE(el::engine_link_send(c, "ag-l", protocol::client::UserMessage{bj::value("goodbye"), std::nullopt}));
  EXPECT_TRUE(eventually([&] { return !agent_owner_lease_held(*st, "ag-l"); })) << "the lease outlived the child";
  std::vector<std::string> seen;
  EXPECT_TRUE(eventually([&] {
    for (auto& l : logs.take()) seen.push_back(l);
    return vz::testing::any_line(seen, "agent.owner released agent=ag-l reason=childGone");
  }));
  // The engine keeps its claim while it still stands for the agent (the
  // app's subscription); the app's next claim meets its own engine.
  ASSERT_EQ(agent_owner_claim(*st, owners, "ag-l", ClaimMode::Hold).kind, ClaimOutcome::Kind::Held);
  EXPECT_EQ(slurp(lease), "Quorrin engine (channels)");
  // Once the engine lets go of the agent (its release), the file is free,
  // and the app's claim is a lock of its own.
  ASSERT_TRUE(agent_owner_lease_remove(*st, "ag-l"));
  ASSERT_FALSE(el::engine_link_send(c, "ag-l", protocol::client::Release{}));
  EXPECT_TRUE(eventually([&] { return try_lock() == 1; })) << "the lease file stayed locked: " << engine_log();
  auto again = agent_owner_claim(*st, owners, "ag-l", ClaimMode::Hold);
  EXPECT_EQ(again.kind, ClaimOutcome::Kind::Held);
  EXPECT_EQ(slurp(lease), "Quorrin Daruziz");
  EXPECT_EQ(try_lock(), 0);
  el::engine_link_shutdown(c);
}

// The idle reaper against the real engine: a chat agent idle past the
// threshold is left alone while it is on screen, then its session is
// released through the engine (its harness ends), the page hears
// "agent:reaped", and the record stays.
TEST_F(AppEngine, AnIdleChatAgentIsReleasedThroughTheEngine) {
  // A pass reads this PC's tmux first: the distribution's stand-in.
  test_support::WslSandbox wsl;
  st->events = app.events;
  {
    std::lock_guard lk(app.state->document.mutex);
    auto& d = app.state->document.doc;
    d = vz::testing::doc_with("p1");
    vz::Agent a;
    a.id = "ag-r";
    a.ui_mode = vz::UiMode::gui;
    a.created_at = static_cast<int64_t>(std::time(nullptr)) - 100;
    d.projects[0].agents = {a};
  }
  ::setenv(kit::kit_env_name("REAP_IDLE_SECS").c_str(), " +1 ", 1);
  ::unsetenv(kit::kit_env_name("REAP").c_str());
  engine_link_start(*st);
  auto& c = *st->engine;
  ASSERT_TRUE(eventually([&] { return el::engine_link_status_snapshot(c).kind == "ready"; }, 25s));
  ASSERT_FALSE(el::engine_link_send(c, "ag-r", protocol::client::Subscribe{}));
  stdfs::create_directories(app.dir.path() / "work");
  std::ofstream(app.dir.path() / "scenario-r") << "start\n  emit {\"type\":\"system\",\"subtype\":\"init\"}\n";
  protocol::client::Spawn s;
  s.argv = {QUORRIN_FAKE_HARNESS, "--scenario", (app.dir.path() / "scenario-r").string()};
  s.cwd = (app.dir.path() / "work").string();
  ASSERT_FALSE(el::engine_link_send(c, "ag-r", s));
  std::optional<uint32_t> pid;
  ASSERT_TRUE(eventually([&] {
    pid = c.child_pids.with([](const auto& m) {
      auto it = m.find("ag-r");
      return it == m.end() ? std::optional<uint32_t>() : std::optional<uint32_t>(it->second);
    });
    return pid && el::engine_link_agent_blockers(c, "ag-r").idle_secs.has_value();
  }));
  vz::testing::LogCapture logs;
  reaper_run_pass(*st);  // just active: not idle, nothing said
  auto first = logs.take();
  EXPECT_FALSE(any_reap_line(first)) << first.front();
  ASSERT_TRUE(eventually([&] { return el::engine_link_agent_blockers(c, "ag-r").idle_secs.value_or(0) >= 2; }, 10s));
  st->get<LifecycleState>().terminal = lifecycle_terminal_marks();
  *st->get<TerminalState>().focused_agent.lock() = TerminalState::FocusReport{true, "ag-r"};
  reaper_run_pass(*st);
  auto lines = logs.take();
  EXPECT_TRUE(vz::testing::any_line(lines, "reap.skip agent=ag-r idle_h=0 surface=chat reason=on-screen"));
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), 0) << "an agent on screen was reaped";
  *st->get<TerminalState>().focused_agent.lock() = TerminalState::FocusReport{true, std::nullopt};
  reaper_run_pass(*st);
  lines = logs.take();
  EXPECT_TRUE(vz::testing::any_line(lines, "INFO reap agent=ag-r idle_h=0 surface=chat dur_ms=")) << engine_log();
  EXPECT_TRUE(vz::testing::any_line(lines, "reap.pass agents=1 candidates=1 reaped=1 escalated=0 skipped=0 idle_secs=1"));
  auto events = app.events->take();
  EXPECT_NE(std::find(events.begin(), events.end(), R"(agent:reaped {"agentId":"ag-r","idleHours":0})"), events.end());
  EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(*pid), 0) != 0; })) << "the harness outlived its release";
  {
    std::lock_guard lk(app.state->document.mutex);
    EXPECT_EQ(app.state->document.doc.projects[0].agents.size(), 1u);
  }
  // Released: the engine no longer has it, so the next pass leaves it be.
  reaper_run_pass(*st);
  EXPECT_FALSE(vz::testing::any_line(logs.take(), "INFO reap agent=ag-r"));
  ::unsetenv(kit::kit_env_name("REAP_IDLE_SECS").c_str());
  el::engine_link_shutdown(c);
}

// A real engine with a store on a loopback port, for the store hand-off.
using StoreEngine = test_support::EngineE2e;
test_support::EngineBuilder store_engine(const stdfs::path& dir, const std::string& token) {
  return test_support::EngineBuilder(token).root(dir);
}

// The link's hand-off through the app's services: with the engine backend
// installed, a thread still to be handed to the host is pushed to the host's
// engine and the host's writes are routed by the link's records.
TEST(AppStoreHandoff, WithTheEngineBackendInstalledTheHostsThreadsMove) {
  vz::testing::TestApp app;
  auto st = std::make_shared<AppState>();
  st->vuvudazid = app.state;
  LinkSettings settings;
  auto svc = std::make_shared<AppLinkServices>(st, app.events, settings);
  const std::string token = "app-handoff-token";
  StoreEngine local(store_engine(app.dir.path() / "local", token)), host(store_engine(app.dir.path() / "host", token));
  auto local_store = store_backend::store_backend_for_target(el::LocalEndpoint{local.port()}, token);
  el::StoreLink host_link{el::LocalEndpoint{host.port()}, token, {}};

  // Without an engine backend the hand-off only names the host's engine,
  // in the hand-off's own two lines.
  std::expected<std::string, std::string> named;
  {
    test_support::LogCapture logs;
    named = svc->store_handoff(host_link, "box");
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(logs.matching("store.handoff").size(), 1u) << testing::PrintToString(logs.lines());
    EXPECT_TRUE(logs.has("[vuvudazid] INFO store.handoff host=box threads=0 outcome=ok"));
    EXPECT_TRUE(logs.has("[vuvudazid] INFO store.remote_cache host=box refreshed=0"));
  }
  bj::object record{{"id", "c1"}, {"kind", "claude"}, {"label", "One"}, {"createdAt", 1}, {"hostId", "box"}};
  ASSERT_TRUE(std::holds_alternative<store_backend::Applied>(store_backend::store_apply_request(
      *local_store, std::nullopt,
      {bj::value{{"op", "threadUpsert"}, {"record", record}, {"projectId", "p1"}},
       bj::value{{"op", "ownerSet"}, {"id", "c1"}, {"owner", {{"state", "pendingHandoff"}, {"engineId", nullptr}, {"hostId", "box"}}}}})));
  auto host_store = store_backend::store_backend_for_target(el::LocalEndpoint{host.port()}, token);
  EXPECT_FALSE(store_backend::store_catalog_fetch(*host_store)->threads.contains("c1"));

  auto slot = std::make_shared<store_backend::StoreBackendSlot>();
  auto backend = store_backend::engine_backend_new(local_store);
  slot->deciding_begin();
  slot->backend_set(backend);
  st->store = slot;
  test_support::LogCapture logs;
  auto served = svc->store_handoff(host_link, "box");
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(*served, *named);
  EXPECT_TRUE(logs.has("[vuvudazid] INFO store.handoff host=box threads=1 outcome=ok"));
  auto h = store_backend::store_catalog_fetch(*host_store);
  ASSERT_TRUE(h && h->threads.contains("c1"));
  EXPECT_EQ(h->threads.at("c1").owner.state, "owned");
  EXPECT_EQ(store_backend::store_catalog_fetch(*local_store)->threads.at("c1").owner.state, "cached");
  // The host's engine is what its link records: none until the link has.
  EXPECT_FALSE(backend->host_engine_get("box"));
}

// A message accepted for an agent on a host brings that host's store copy
// up to date on "store-handoff", once the host's engine is recorded.
TEST(AppStoreHandoff, AMessageToAHostsAgentHandsItsThreadToTheHostsEngine) {
  vz::testing::TestApp app;
  auto st = std::make_shared<AppState>();
  st->vuvudazid = app.state;
  auto svc = std::make_shared<AppLinkServices>(st, app.events, LinkSettings{});
  st->link_services = svc;
  const std::string token = "app-handoff-thread-token";
  StoreEngine local(store_engine(app.dir.path() / "local", token)), host(store_engine(app.dir.path() / "host", token));
  auto local_store = store_backend::store_backend_for_target(el::LocalEndpoint{local.port()}, token);
  auto host_store = store_backend::store_backend_for_target(el::LocalEndpoint{host.port()}, token);
  bj::object record{{"id", "c1"}, {"kind", "claude"}, {"label", "One"}, {"createdAt", 1}, {"hostId", "box"}};
  ASSERT_TRUE(std::holds_alternative<store_backend::Applied>(store_backend::store_apply_request(
      *local_store, std::nullopt,
      {bj::value{{"op", "threadUpsert"}, {"record", record}, {"projectId", "p1"}},
       bj::value{{"op", "ownerSet"}, {"id", "c1"}, {"owner", {{"state", "pendingHandoff"}, {"engineId", nullptr}, {"hostId", "box"}}}}})));
  {
    std::lock_guard g(app.state->document.mutex);
    vz::Project p;
    p.id = "p1";
    vz::Agent a;
    a.id = "c1";
    a.host_id = "box";
    p.agents.push_back(a);
    app.state->document.doc.projects.push_back(p);
  }
  auto on_host = [&] {
    auto h = store_backend::store_catalog_fetch(*host_store);
    return h && h->threads.contains("c1") && h->threads.at("c1").owner.state == "owned";
  };
  // On the file, or with no engine recorded for the host: nothing starts.
  svc->store_handoff_thread("c1");
  auto slot = std::make_shared<store_backend::StoreBackendSlot>();
  slot->deciding_begin();
  slot->backend_set(store_backend::engine_backend_new(local_store));
  st->store = slot;
  svc->store_handoff_thread("c1");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(on_host());

  auto host_id = el::store_engine_id(el::StoreLink{el::LocalEndpoint{host.port()}, token, {}}, 5s);
  ASSERT_TRUE(host_id) << host_id.error();
  el::store_host_engine_record(svc->store_state(), "box",
                               std::make_shared<const el::StoreLink>(el::StoreLink{el::LocalEndpoint{host.port()}, token, {}}),
                               *host_id);
  test_support::LogCapture logs;
  svc->store_handoff_thread("c1");
  EXPECT_TRUE(eventually(on_host, 10s));
  EXPECT_TRUE(eventually([&] { return logs.has("[vuvudazid] INFO store.handoff host=box threads=1 outcome=ok"); }, 5s))
      << testing::PrintToString(logs.lines());
  EXPECT_EQ(store_backend::store_catalog_fetch(*local_store)->threads.at("c1").owner.state, "cached");
  el::store_tasks_stop_all(svc->store_state());
}

// The attachments sweep while this PC's engine store holds the document: the
// store's tasks are the references (agents.json is not even there), and a
// store that stopped answering deletes nothing.
TEST(AttachmentsSweepStore, TheLiveStoreIsTheReferenceAndAStoppedOneDeletesNothing) {
  vz::testing::TestApp app;
  AppState st;
  st.vuvudazid = app.state;
  st.folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "quorrin", app.dir.path() / "quorrin", std::nullopt);
  const std::string token = "sweep-store-token";
  StoreEngine local(store_engine(app.dir.path() / "local", token));
  auto slot = std::make_shared<store_backend::StoreBackendSlot>();
  auto backend = store_backend::engine_backend_new(store_backend::store_backend_for_target(el::LocalEndpoint{local.port()}, token));
  slot->deciding_begin();
  slot->backend_set(backend);
  st.store = slot;

  const auto root = app.dir.path() / "quorrin/task-attachments";
  auto image = [&](char c) {
    std::string name;
    for (int i = 0; i < 32; ++i) name.push_back(c);
    auto p = root / (name + ".png");
    stdfs::create_directories(root);
    std::ofstream(p) << "png";
    stdfs::last_write_time(p, stdfs::file_time_type::clock::now() - 2h);
    return p;
  };
  const auto referenced = image('a'), unreferenced = image('b');
  vz::Vuvudazid doc;
  auto view = backend->read_view(doc);
  ASSERT_TRUE(view) << view.error().chain();
  auto& task = doc.tasks.emplace_back();
  task.id = "t1";
  task.title = "with a picture";
  task.attachments.emplace_back().path = referenced.string();
  ASSERT_TRUE(backend->apply(**view, doc));
  ASSERT_FALSE(stdfs::exists(app.dir.path() / "quorrin/apps/agents/agents.json"));

  test_support::LogCapture logs;
  auto counts = attachments_sweep_run(SweepContext::of(st), std::chrono::system_clock::now(), {});
  ASSERT_TRUE(counts) << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(counts->deleted, 1u);
  EXPECT_TRUE(stdfs::exists(referenced));
  EXPECT_FALSE(stdfs::exists(unreferenced));
  EXPECT_TRUE(logs.has("[vuvudazid] INFO attachments.sweep_done deleted=1 too_young=0"));

  // The engine is gone: nothing is deleted, whatever the store said before.
  local.proc().signal(SIGKILL);
  (void)local.proc().wait_exit();
  const auto again = image('c');
  logs.clear();
  EXPECT_FALSE(attachments_sweep_run(SweepContext::of(st), std::chrono::system_clock::now(), {}));
  EXPECT_EQ(logs.matching("attachments.sweep_"),
            std::vector<std::string>{"[vuvudazid] WARN attachments.sweep_skipped reason=storeUnavailable"});
  EXPECT_TRUE(stdfs::exists(again));
  EXPECT_TRUE(stdfs::exists(referenced));
}

// A terminal attach refused because another instance holds the agent: the
// chat session this app's engine runs for it lets go, so the holder can
// drive it.
TEST_F(AppEngine, AnAttachRefusedForAnotherHolderReleasesTheEnginesChatSession) {
  {
    std::lock_guard lk(app.state->document.mutex);
    auto& d = app.state->document.doc;
    d = vz::testing::doc_with("p1");
    vz::Agent a;
    a.id = "ag-r";
    a.ui_mode = vz::UiMode::terminal;
    d.projects[0].agents = {a};
  }
  engine_link_serves_install(*st);
  engine_link_start(*st);
  auto& c = *st->engine;
  ASSERT_TRUE(eventually([&] { return el::engine_link_status_snapshot(c).kind == "ready"; }, 25s))
      << el::engine_link_status_snapshot(c).reason;
  ASSERT_FALSE(el::engine_link_send(c, "ag-r", protocol::client::Subscribe{}));
  stdfs::create_directories(app.dir.path() / "work");
  std::ofstream(app.dir.path() / "scenario-r") << "on contains never\n  exit 3\n";
  protocol::client::Spawn s;
  s.argv = {QUORRIN_FAKE_HARNESS, "--scenario", (app.dir.path() / "scenario-r").string()};
  s.cwd = (app.dir.path() / "work").string();
  ASSERT_FALSE(el::engine_link_send(c, "ag-r", s));
  ASSERT_TRUE(eventually([&] { return c.child_pids.with([](const auto& m) { return m.contains("ag-r"); }); }))
      << engine_log();
  // Another instance holds the app's lease file.
  auto owners = agent_owners_dir(*st);
  ASSERT_TRUE(owners) << owners.error();
  stdfs::create_directories(*owners);
  int fd = ::open((*owners / "ag-r.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::write(fd, "Quorrin Elsewhere\n", 18), 18);

  CommandRuns runs;
  Dispatcher d{Dispatcher::Hooks{[this] { return st.get(); }, [&] { return &runs; },
                                 [](std::function<void()> f) { f(); }, [](std::function<void()> f) { f(); }}};
  terminal_commands_install(d);
  auto answer = std::make_shared<std::optional<platform::shell::IpcAnswer>>();
  platform::shell::Invocation inv;
  inv.cmd = "plugin:agents|agent_attach";
  inv.args = bj::object{{"agentId", "ag-r"}, {"rows", 24}, {"cols", 80}};
  inv.responder = platform::shell::Responder([answer](platform::shell::IpcAnswer a) { *answer = std::move(a); });
  vz::testing::LogCapture logs;
  ASSERT_TRUE(d.invoke("agent_attach", inv));
  ASSERT_TRUE(answer->has_value());
  EXPECT_FALSE((*answer)->ok);
  EXPECT_EQ((*answer)->body, R"("agentOwnedElsewhere:Quorrin Elsewhere")");
  EXPECT_TRUE(vz::testing::any_line(logs.take(), "INFO gui.release_on_refusal agent=ag-r outcome=released"));
  EXPECT_TRUE(eventually([&] { return !c.child_pids.with([](const auto& m) { return m.contains("ag-r"); }); }))
      << "the engine's child let go";
  ::close(fd);
}

}  // namespace
}  // namespace quorrin::agents
