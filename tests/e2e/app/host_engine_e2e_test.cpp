// A chat agent on an SSH host through the real quorrin: the loopback sshd is
// the host, reached by the ssh of this PC's distribution (the wsl.exe
// stand-in). The page's spawn makes the host's engine link: the app probes
// the host, installs its engine there, starts it in the host's tmux server
// on a unix socket, forwards that socket through the host's master and
// reaches it through the relay in the distribution. The agent's harness
// (the fake harness, as the host's Claude Code) runs under the host's
// engine and its reply comes back as the page's events. A second app start
// finds the engine running and starts none.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "plugin/transport/host_wsl.h"
#include "tests/e2e/app/app_e2e.h"
#include "tests/fakes/fake_model.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/quorrin_app.h"
#include "tests/support/ssh_sandbox.h"
#include "tests/support/ws_client.h"
// The stores are read as another client reads them.
#include "engine/store/doc.h"
#include "plugin/store/engine_backend.h"

namespace quorrin::app {
namespace {

constexpr std::string_view kHostScenario = R"(
once json type=control_request request.subtype=initialize
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{"models":[]}}}
on json type=control_request
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{}}}
on contains hello host
  emit {"type":"assistant","message":{"content":[{"type":"text","text":"answered on the host"}]}}
  emit {"type":"result","subtype":"success"}
eof
  exit 0
)";

struct HostSandbox : test_support::AppSandbox {
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  std::optional<test_support::LocalSshd> sshd;
  uint32_t port_base = test_support::relay_port_base_free();
  std::filesystem::path project() const { return root / "src/alpha"; }
  // The host's base root: its name is one word for every script however it
  // is spelt. It lies in a folder as short as a user's home, whatever the
  // temporary folder: the host engine's socket below it has a socket's 107
  // bytes.
  static constexpr std::string_view kBaseName = "host base 'q' $x";
  test_support::TempDir host_home{"q-hosthome", transport::kSunPathMax - (1 + kBaseName.size() +
                                                                          std::string_view("/runtime/tillerd.sock").size())};
  std::filesystem::path base() const { return host_home / kBaseName; }

  explicit HostSandbox(test_support::SandboxLayout layout = test_support::SandboxLayout::flat)
      : AppSandbox("quorrin-hosteng", layout) {
    sshd.emplace(sshd_dir.path());
    // This PC's engine as its install leaves it in the distribution: the
    // host's relay runs it.
    distro_engine_place(TILLERD_BIN);
    std::filesystem::create_directories(distro() / "usr/local/bin");
    std::filesystem::create_directories(tmux_dir());
    auto home = distro() / "home" / "quorrin";
    std::filesystem::create_directories(home);
    {
      std::ofstream w(distro() / "usr/local/bin/ssh");
      w << "#!/bin/sh\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" \"$@\"\n";
    }
    std::filesystem::permissions(distro() / "usr/local/bin/ssh", std::filesystem::perms::owner_all);
    sshd->write_client_config(home, {"box"});
    test_support::append_dead_host(home, "gone");
    // The project: a repository the host's base is cloned from.
    std::filesystem::create_directories(project());
    git({"init", "-q", "-b", "main", project().string()});
    std::ofstream(project() / "README") << "alpha\n";
    git({"-C", project().string(), "-c", "user.name=t", "-c", "user.email=t@t", "add", "README"});
    git({"-C", project().string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "one"});
    // The host's Claude Code: the fake harness with its scenario.
    std::ofstream(root / "scenario") << kHostScenario;
    auto claude = root / "hostbin/claude";
    std::filesystem::create_directories(claude.parent_path());
    std::ofstream(claude) << "#!/bin/sh\nexec " << QUORRIN_FAKE_HARNESS << " --scenario " << (root / "scenario").string()
                          << " \"$@\"\n";
    std::filesystem::permissions(claude, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(doc().parent_path());
    bj::object agent{{"id", "h-a1"}, {"kind", "claude"}, {"label", "Remote chat"}, {"createdAt", 2}, {"uiMode", "gui"},
                     {"model", "opus"}, {"effort", "default"}, {"permissionMode", "default"}, {"hostId", "h1"}};
    bj::object lost = agent;
    lost["id"] = "h-a2";
    lost["hostId"] = "h2";
    bj::object second = agent;
    second["id"] = "h-a3";
    second["label"] = "Second chat";
    bj::object project_rec{{"id", "p1"}, {"name", "Alpha"}, {"path", project().string()},
                           {"agents", bj::array{agent, lost, second}}, {"createdAt", 1}};
    bj::object host{{"id", "h1"}, {"alias", "box"}, {"label", "Box"}, {"createdAt", 1}, {"provisioned", true},
                    {"remoteBaseRoot", base().string()}, {"remoteClaudePath", claude.string()}, {"claudeAuthed", true}};
    // A host whose record knows its system, so nothing is asked of it
    // before its engine link is: and it does not answer.
    bj::object gone = host;
    gone["id"] = "h2";
    gone["alias"] = "gone";
    gone["os"] = "Linux";
    gone["arch"] = "x86_64";
    std::ofstream(doc()) << bj::serialize(
        bj::object{{"schemaVersion", 1}, {"projects", bj::array{project_rec}}, {"hosts", bj::array{host, gone}}});
  }
  ~HostSandbox() {
    test_support::tmux_server_end(sshd->tmux_dir());
    test_support::standin_tmux_stop(distro());
  }
  static void git(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    ASSERT_EQ(test_support::run_program(args).code, 0);
  }
  // tmux on the host, as its engine's session lives there.
  std::string host_tmux(std::vector<std::string> words) const {
    std::vector<std::string> argv{"tmux", "-L", "quorrin"};
    argv.insert(argv.end(), words.begin(), words.end());
    return test_support::run_program(argv, {{"TMUX_TMPDIR", sshd->tmux_dir().string()}}).out;
  }
  std::string app_log() const { return fs::read_file(log()).value_or("") + fs::read_file(root / "out.txt").value_or(""); }
  bool log_has(std::string_view needle) const { return fs::read_file(log()).value_or("").find(needle) != std::string::npos; }
  size_t log_count(std::string_view needle) const {
    std::string text = fs::read_file(log()).value_or("");
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
};

Child app_start(const HostSandbox& s, std::string ready_ms = "30000", test_support::AppEnv extra = {}) {
  test_support::AppStart a = s.start_of(QUORRIN_BIN);
  a.env = s.standin_env(STANDINS_DIR);
  a.env.insert(a.env.end(), {// No engine on this PC: the host's is the one this test reaches.
                             {"QUORRIN_TEST_ENGINE_ATTACH", "1"},
                             {"QUORRIN_TEST_GUI_ENGINE_READY_MS", ready_ms},
                             // The host relays on ports of the test's own.
                             {"QUORRIN_PORT_BASE", std::to_string(s.port_base)}});
  for (auto& kv : extra) {
    std::erase_if(a.env, [&](const auto& e) { return e.first == kv.first; });
    a.env.push_back(kv);
  }
  auto child = test_support::app_start(a);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return std::move(*child);
}

void app_stop(const HostSandbox& s, Child& app) {
  ::kill(app.pid(), SIGTERM);
  if (auto r = app.wait_for(10s); !r || !*r) {
    ::kill(app.pid(), SIGKILL);
    (void)app.wait_for(10s);
  }
  // The next start writes its own address.
  std::error_code ec;
  std::filesystem::remove(s.url_file(), ec);
  test_support::app_names_remove(s.run());
}

// Stops the app when the test's scope ends, a failed assertion included.
struct AppStopAtEnd {
  const HostSandbox& s;
  Child& app;
  ~AppStopAtEnd() { app_stop(s, app); }
};

// Page events, kept in order; the first one from `from` on that matches.
struct Events {
  std::unique_ptr<test_support::WsClient> ws;
  std::vector<std::pair<std::string, bj::value>> seen;
  std::optional<bj::value> until(const std::function<bool(std::string_view, const bj::value&)>& pred,
                                 std::chrono::milliseconds limit = 30s) {
    for (auto& [n, v] : seen)
      if (pred(n, v)) return v;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto ev = page_event_read(*ws, 200ms);
      if (!ev || !ev->as_object().contains("event")) continue;
      bj::value& v = *ev;
      seen.emplace_back(std::string(v.at("event").as_string()), v.at("payload"));
      if (pred(seen.back().first, seen.back().second)) return seen.back().second;
    }
    return std::nullopt;
  }
};

auto record_is(std::string agent, std::string type, std::string needle = {}) {
  return [agent, type, needle](std::string_view name, const bj::value& p) {
    if (name != "gui:event:" + agent) return false;
    const bj::value* rec = p.as_object().if_contains("payload");
    if (!rec || !rec->is_object()) return false;
    const bj::value* t = rec->as_object().if_contains("type");
    if (!t || !t->is_string() || t->as_string() != type) return false;
    return needle.empty() || bj::serialize(*rec).find(needle) != std::string::npos;
  };
}

std::vector<pid_t> relays_of(pid_t app);

// What a terminal launch answers a harness that runs only on the chat
// surface, which a chat agent's clone step never says.
constexpr std::string_view kTerminalModeText = "harnessTerminalUnsupported";

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(QuorrinHostEngine, AChatAgentOnAnSshHostTalksThroughTheHostsOwnEngine) {
  HostSandbox s;
  std::string engine_pid;
  {
    Child app = app_start(s);
    AppStopAtEnd app_stop_at_end{s, app};
    Page p = test_support::page_ready(s.url_file());
    Events ev{test_support::page_events(p), {}};
    ASSERT_TRUE(ev.ws);
    EXPECT_EQ(test_support::agents_call(p, "gui_subscribe", {{"agentId", "h-a1"}}).first, "ok");
    const size_t log_before = s.app_log().size();
    auto spawned = test_support::agents_call(p, "gui_spawn", {{"projectId", "p1"}, {"agentId", "h-a1"}}, 60s);
    ASSERT_EQ(spawned.first, "ok") << spawned.second << s.app_log();
    // This PC's side is decided on a host agent's spawn too.
    EXPECT_NE(s.app_log().substr(log_before).find("INFO claude_cli.local_side side="), std::string::npos) << s.app_log();
    // Installed: the host's platform probed, the engine pushed and published.
    EXPECT_TRUE(s.log_has("INFO tillerd.remote_platform host_id=h1 source=probe os=Linux arch=x86_64")) << s.app_log();
    EXPECT_TRUE(s.log_has("INFO tillerd.remote_ensure host_id=h1 outcome=pushed")) << s.app_log();
    const auto support = s.base() / "support";
    EXPECT_EQ(mode_of(support / "quorrin-engine"), 0755u);
    EXPECT_TRUE(std::filesystem::exists(support / "quorrin-engine.buildid"));
    EXPECT_FALSE(std::filesystem::exists(support / "quorrin-engine.publishing"));
    // Launched on its unix socket with a token only its owner reads.
    EXPECT_EQ(mode_of(s.base() / "runtime/tillerd-token"), 0600u);
    struct stat sock{};
    ASSERT_EQ(::stat((s.base() / "runtime/tillerd.sock").c_str(), &sock), 0);
    EXPECT_TRUE(S_ISSOCK(sock.st_mode));
    engine_pid = s.host_tmux({"list-panes", "-t", "=quorrin-engine-nightly-host", "-F", "#{pane_pid}"});
    EXPECT_FALSE(engine_pid.empty());
    // Linked.
    EXPECT_TRUE(s.log_has("INFO tillerd.remote_status host_id=h1 kind=ready")) << s.app_log();
    const std::string token = fs::read_file(s.base() / "runtime/tillerd-token").value_or("?");
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(s.app_log().find(token), std::string::npos) << "the host's token is never logged";
    // Claude Code's transcript cleanup is pushed out on the host, and the
    // host's history words say so.
    EXPECT_TRUE(s.log_has("INFO tillerd.history_retention host=h1 outcome=created")) << s.app_log();
    EXPECT_NE(fs::read_file(s.sshd_dir / "home/.claude/settings.json").value_or("").find("\"cleanupPeriodDays\": 36500"),
              std::string::npos);
    auto hist = test_support::agents_call(p, "host_history_status", {});
    ASSERT_EQ(hist.first, "ok") << hist.second;
    EXPECT_EQ(bj::parse(hist.second).at("h1"),
              (bj::value{{"historyRetention", "enforced"}, {"historyDaemon", "supported"}}))
        << hist.second;
    // The agent runs in its clone on the host under the host's engine, and
    // its answer reaches the page.
    EXPECT_TRUE(std::filesystem::exists(s.base() / "clones/p1/h-a1/README")) << s.app_log();
    EXPECT_EQ(bj::parse(spawned.second).at("cwd"), bj::value((s.base() / "clones/p1/h-a1").string())) << spawned.second;
    {
      auto doc = bj::parse(fs::read_file(s.doc()).value_or("{}"));
      const auto& rec = doc.at("projects").at(0).at("agents").at(0);
      EXPECT_EQ(rec.at("clonePath"), bj::value((s.base() / "clones/p1/h-a1").string())) << rec;
      EXPECT_TRUE(rec.as_object().contains("portSlot")) << rec;
    }
    EXPECT_EQ(test_support::agents_call(p, "gui_send", {{"agentId", "h-a1"}, {"content", "hello host"}, {"messageId", "m-1"}}),
              (std::pair<std::string, std::string>{"ok", "null"}));
    EXPECT_TRUE(ev.until(record_is("h-a1", "assistant", "answered on the host"))) << s.app_log();
    EXPECT_TRUE(ev.until(record_is("h-a1", "result")));
    // Its harness was handed the hook settings the host's preparation wrote.
    {
      const std::string needle =
          std::string("--settings") + '\0' + (s.base() / "support/quorrin-hooks-settings.json").string() + '\0';
      bool carried = false;
      for (const auto& e : std::filesystem::directory_iterator("/proc"))
        if (auto cmdline = fs::read_file(e.path() / "cmdline"); cmdline && cmdline->find(needle) != std::string::npos)
          carried = true;
      EXPECT_TRUE(carried) << s.app_log();
      EXPECT_TRUE(std::filesystem::exists(s.base() / "support/quorrin-hooks-settings.json"));
    }
  }
  {
    // A second start: the host's engine still runs and is linked again; no
    // other is started and nothing is uploaded.
    const size_t ready_before = s.log_count("INFO tillerd.remote_ensure host_id=h1 outcome=ready dur_ms=");
    Child app = app_start(s);
    AppStopAtEnd app_stop_at_end{s, app};
    Page p = test_support::page_ready(s.url_file());
    auto spawned = test_support::agents_call(p, "gui_spawn", {{"projectId", "p1"}, {"agentId", "h-a1"}}, 60s);
    ASSERT_EQ(spawned.first, "ok") << spawned.second << s.app_log();
    EXPECT_GT(s.log_count("INFO tillerd.remote_ensure host_id=h1 outcome=ready dur_ms="), ready_before) << s.app_log();
    EXPECT_EQ(s.log_count("INFO tillerd.remote_ensure host_id=h1 outcome=pushed"), 1u);
    EXPECT_TRUE(s.log_has("INFO tillerd.history_retention host=h1 outcome=unchanged")) << s.app_log();
    // This app's own relay, over the forward the host's master still had.
    EXPECT_EQ(s.log_count(" host_id=h1 auth=token"), 2u) << s.app_log();
    EXPECT_FALSE(s.log_has("reason=forwardFailed"));
    EXPECT_EQ(s.host_tmux({"list-panes", "-t", "=quorrin-engine-nightly-host", "-F", "#{pane_pid}"}), engine_pid);
    auto daemon_word = [&] {
      auto h = test_support::agents_call(p, "host_history_status", {});
      if (h.first != "ok") return std::string("call failed: ") + h.second;
      const bj::value all = bj::parse(h.second);
      const bj::value* w = all.at("h1").as_object().if_contains("historyDaemon");
      return w && w->is_string() ? std::string(w->as_string()) : h.second;
    };
    EXPECT_TRUE(wait_for([&] { return daemon_word() == "supported"; }, 20s)) << daemon_word();
    // The link drops (its relay ends) while the distribution holds no
    // engine to relay with: the next cycle starts no relay, and the host's
    // engine reads "unknown" again, not "tooOld".
    const auto relays = relays_of(app.pid());
    ASSERT_EQ(relays.size(), 1u) << s.app_log();
    std::filesystem::remove(s.distro_engine_dir() / "current.json");
    ::kill(relays[0], SIGKILL);
    EXPECT_TRUE(wait_for([&] { return daemon_word() == "unknown"; }, 20s)) << daemon_word();
    EXPECT_TRUE(wait_for([&] {
      return s.log_has("WARN tillerd.cycle_failed endpoint=host:h1 reason=forwardFailed");
    }, 30s)) << s.app_log();
    EXPECT_TRUE(relays_of(app.pid()).empty());
    EXPECT_EQ(daemon_word(), "unknown");
  }
}

// The same agent with this PC's folders as `make run` lays them out: the
// distribution's home lies so deep that a socket under it passes the unix
// limit; the master and the forwarded engine socket live in the app's short
// private folder. The host's Claude Code is only on its login shell's PATH
// (as an npm global install puts it): the set-up recorded where, a probe
// keeps it, and the host's engine, whose PATH is not that one, launches
// that path.
TEST(QuorrinHostEngine, AHostAgentChatsUnderMakeRunsLayout) {
  HostSandbox s{test_support::SandboxLayout::make_run};
  ASSERT_GT((s.distro() / "home/quorrin/.quorrin/ssh/box.sock").string().size(), 107u);
  {
    auto doc = bj::parse(fs::read_file(s.doc()).value_or("{}"));
    doc.at("hosts").at(0).as_object()["remoteClaudePath"] = (s.root / "hostbin/claude").string();
    std::ofstream(s.doc()) << bj::serialize(doc);
    std::ofstream(s.sshd_dir.path() / "home/.bash_profile", std::ios::app)
        << "export PATH=" << (s.root / "hostbin").string() << ":$PATH\n";
  }
  Child app = app_start(s);
  AppStopAtEnd app_stop_at_end{s, app};
  Page p = test_support::page_ready(s.url_file());
  auto probed = test_support::agents_call(p, "host_probe", {{"hostId", "h1"}}, 60s);
  ASSERT_EQ(probed.first, "ok") << probed.second << s.app_log();
  EXPECT_EQ(bj::parse(probed.second).at("claudePath"), bj::value((s.root / "hostbin/claude").string())) << probed.second;
  EXPECT_TRUE(wait_for([&] {
    auto doc = bj::parse(fs::read_file(s.doc()).value_or("{}"));
    const bj::value* c = doc.at("hosts").at(0).as_object().if_contains("remoteClaudePath");
    return c && *c == bj::value((s.root / "hostbin/claude").string());
  }, 10s)) << fs::read_file(s.doc()).value_or("");
  Events ev{test_support::page_events(p), {}};
  ASSERT_TRUE(ev.ws);
  EXPECT_EQ(test_support::agents_call(p, "gui_subscribe", {{"agentId", "h-a1"}}).first, "ok");
  auto spawned = test_support::agents_call(p, "gui_spawn", {{"projectId", "p1"}, {"agentId", "h-a1"}}, 60s);
  ASSERT_EQ(spawned.first, "ok") << spawned.second << s.app_log();
  EXPECT_EQ(test_support::agents_call(p, "gui_send", {{"agentId", "h-a1"}, {"content", "hello host"}, {"messageId", "m-1"}}),
            (std::pair<std::string, std::string>{"ok", "null"}));
  EXPECT_TRUE(ev.until(record_is("h-a1", "assistant", "answered on the host"))) << s.app_log();
  // The master's socket, where its process says: in the app's short
  // private folder (under its runtime folder, else the distribution's
  // temporary folder, else /tmp, the first that leaves it short enough).
  const auto master = test_support::ssh_master_under(s.root.path(), "box");
  ASSERT_TRUE(master) << "the host's master";
  const auto sockets = master->socket.parent_path();
  EXPECT_LE(sockets.string().size(), transport::kSocketDirMax) << sockets;
  EXPECT_EQ(sockets.parent_path().filename(), "quorrin-" + std::to_string(::getuid())) << sockets;
  EXPECT_EQ(mode_of(sockets), 0700u);
  struct stat st{};
  EXPECT_EQ(::stat(master->socket.c_str(), &st), 0) << master->socket;
  EXPECT_TRUE(S_ISSOCK(st.st_mode)) << master->socket;
  EXPECT_FALSE(std::filesystem::exists(s.distro() / "home/quorrin/.quorrin/ssh"));
  EXPECT_EQ(s.app_log().find("too long"), std::string::npos) << s.app_log();
}

// This PC's engine, which confirms an agent's child gone here when the agent
// moves, and an agent of this PC with its clone in the app's clones folder.
struct LocalEngine {
  std::filesystem::path token_file;
  uint16_t port = test_support::free_loopback_port();
  std::optional<test_support::EngineE2e> engine;
  // `env`: more of the engine's environment (the PATH its harnesses come from).
  explicit LocalEngine(const HostSandbox& s, std::map<std::string, std::string> env = {})
      : token_file(s.data() / "quorrin/apps/agents/tillerd-token") {
    std::ofstream(token_file) << "move-token-0123456789";
    std::filesystem::permissions(token_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    test_support::EngineE2eOptions o;
    o.binary = TILLERD_BIN;
    o.token_file = token_file;
    o.env = std::move(env);
    o.root = s.root / "local-engine";
    std::filesystem::create_directories(o.root);
    o.engine_dir = "engine";
    o.port = port;
    engine.emplace(std::move(o));
  }
  // The agent's clone here, and its record (`kind`, `mode`) in the document.
  static std::filesystem::path agent_add(const HostSandbox& s, const std::string& id, const std::string& kind,
                                         const std::string& model, const std::string& mode) {
    const auto here = s.root / "home/.quorrin/projects/alpha-p1" / id;
    std::filesystem::create_directories(here.parent_path());
    HostSandbox::git({"clone", "-q", s.project().string(), here.string()});
    auto doc = bj::parse(fs::read_file(s.doc()).value_or("{}"));
    bj::object a{{"id", id}, {"kind", kind}, {"label", "Mover"}, {"createdAt", 3}, {"uiMode", "gui"},
                 {"model", model}, {"effort", "default"}, {"permissionMode", mode}, {"clonePath", here.string()}};
    doc.at("projects").at(0).at("agents").as_array().push_back(a);
    std::ofstream(s.doc(), std::ios::trunc) << bj::serialize(doc);
    return here;
  }
  std::expected<Child, std::string> app_start(const HostSandbox& s) const {
    test_support::AppStart as = s.start_of(QUORRIN_BIN);
    as.env = s.standin_env(STANDINS_DIR);
    as.env.insert(as.env.end(), {{"QUORRIN_TEST_ENGINE_ATTACH", std::to_string(port)},
                                 {"QUORRIN_PORT_BASE", std::to_string(s.port_base)},
                                 {"QUORRIN_TEST_ENGINE_TOKEN_FILE", token_file.string()},
                                 {"QUORRIN_TEST_GUI_ENGINE_READY_MS", "30000"}});
    return test_support::app_start(as);
  }
  // The agent to `host`, or back to this PC without one.
  static std::pair<std::string, std::string> set_target(Page& p, const std::string& id, std::optional<std::string> host) {
    bj::object args{{"projectId", "p1"}, {"agentId", id}};
    if (host) args["hostId"] = *host;
    return test_support::agents_call(p, "gui_set_target", args, 60s);
  }
  static bool ready(Page& p) {
    return wait_for([&] {
      return test_support::agents_call(p, "gui_tillerd_status", bj::object{}).second.find(R"("kind":"ready")") != std::string::npos;
    }, 30s);
  }
};

// An agent of this PC moved to the host and back, through both engines: each
// move confirms the child gone on the old target and removes the old clone
// after the record is saved; on the host it works in a clone of its own under
// the base root, where its engine runs it. A message that comes while it
// moves waits for the move and then does not go: neither to this PC's engine,
// whose child the move let go, nor to the host's, which has no child for it
// yet; its sender is told ("threadMoved") and keeps it, and the thread stays
// free. This PC's harness takes its time to go (it ignores SIGINT once its
// input ends), so the move still holds the agent when the message comes.
constexpr std::string_view kSlowToGoScenario = R"(
ignore INT
once json type=control_request request.subtype=initialize
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{"models":[]}}}
on json type=control_request
  emit {"type":"control_response","response":{"subtype":"success","request_id":${request_id},"response":{}}}
eof
  sleep 60000
)";

TEST(QuorrinHostEngine, AnAgentMovesToTheHostAndBackAMessageOnTheWayIsKeptAndEachOldCloneGoesAfterTheSave) {
  HostSandbox s;
  const auto localbin = s.root / "localbin";
  std::filesystem::create_directories(localbin);
  std::ofstream(s.root / "local-scenario") << kSlowToGoScenario;
  std::ofstream(localbin / "claude") << "#!/bin/sh\nexec " << QUORRIN_FAKE_HARNESS << " --scenario "
                                      << (s.root / "local-scenario").string() << " \"$@\"\n";
  std::filesystem::permissions(localbin / "claude", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  LocalEngine local(s, {{"PATH", localbin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
  const auto here = LocalEngine::agent_add(s, "m-a1", "claude", "opus", "default");
  auto started = local.app_start(s);
  ASSERT_TRUE(started) << started.error();
  Child app = std::move(*started);
  AppStopAtEnd stop{s, app};
  Page p = test_support::page_ready(s.url_file());
  Events ev{test_support::page_events(p), {}};
  ASSERT_TRUE(ev.ws);
  auto stored = [&]() -> bj::object {
    auto doc = bj::parse(fs::read_file(s.doc()).value_or("{}"));
    for (auto& a : doc.at("projects").at(0).at("agents").as_array())
      if (a.at("id") == "m-a1") return a.as_object();
    return {};
  };
  auto set_target = [&](std::optional<std::string> host) { return LocalEngine::set_target(p, "m-a1", std::move(host)); };
  ASSERT_TRUE(LocalEngine::ready(p)) << s.app_log();
  auto spawned_event = [](std::string_view name, const bj::value& v) {
    return name == "gui:event:m-a1" && bj::serialize(v).find(R"("spawned")") != std::string::npos;
  };
  // Its harness runs here.
  EXPECT_EQ(test_support::agents_call(p, "gui_subscribe", {{"agentId", "m-a1"}}).first, "ok");
  auto here_spawned = test_support::agents_call(p, "gui_spawn", {{"projectId", "p1"}, {"agentId", "m-a1"}}, 60s);
  ASSERT_EQ(here_spawned.first, "ok") << here_spawned.second << s.app_log();
  ASSERT_TRUE(ev.until(spawned_event)) << s.app_log();
  ev.seen.clear();

  // This PC to the host: the record first, then the clone here goes. The
  // message comes once this PC's engine is letting the child go.
  std::pair<std::string, std::string> moved;
  std::thread move([&] { moved = set_target(std::string("h1")); });
  const auto engine_log = s.root / "local-engine/out.log";
  const bool letting_go = wait_for([&] {
    return fs::read_file(engine_log).value_or("").find("tillerd.child_release agent=m-a1 ") != std::string::npos;
  }, 30s);
  auto sent = letting_go ? test_support::agents_call(p, "gui_send", {{"agentId", "m-a1"}, {"content", "hello host"}, {"messageId", "m-9"}}, 60s)
                         : std::pair<std::string, std::string>{"not sent", ""};
  move.join();
  ASSERT_TRUE(letting_go) << fs::read_file(engine_log).value_or("") << s.app_log();
  ASSERT_EQ(moved.first, "ok") << moved.second << s.app_log();
  EXPECT_EQ(stored().at("hostId"), "h1");
  EXPECT_FALSE(stored().contains("clonePath") && stored().at("clonePath").is_string()) << bj::serialize(stored());
  EXPECT_FALSE(std::filesystem::exists(here));
  EXPECT_TRUE(std::filesystem::exists(s.project() / "README"));
  EXPECT_TRUE(s.log_has("gui.target_changed agent=m-a1 from=local to=h1 in_place=false")) << s.app_log();
  EXPECT_EQ(sent, (std::pair<std::string, std::string>{"error", R"("threadMoved")"})) << s.app_log();
  EXPECT_TRUE(s.log_has("WARN gui.send_refused agent=m-a1 reason=threadMoved")) << s.app_log();
  EXPECT_FALSE(s.log_has("gui.target_bound agent=m-a1")) << s.app_log();
  EXPECT_FALSE(s.log_has("frame_rejected agent=m-a1")) << s.app_log();

  // On the host it gets a clone of its own, and its engine runs it.
  const auto there = s.base() / "clones/p1/m-a1";
  EXPECT_EQ(test_support::agents_call(p, "gui_subscribe", {{"agentId", "m-a1"}}).first, "ok");
  auto spawned = test_support::agents_call(p, "gui_spawn", {{"projectId", "p1"}, {"agentId", "m-a1"}}, 60s);
  ASSERT_EQ(spawned.first, "ok") << spawned.second << s.app_log();
  EXPECT_EQ(bj::parse(spawned.second).at("cwd"), bj::value(there.string())) << spawned.second;
  EXPECT_TRUE(std::filesystem::exists(there / "README"));
  ASSERT_TRUE(ev.until(spawned_event)) << s.app_log();

  // And back, before a turn binds it there: the host's engine lets the
  // running child go and says so, the record is saved, then the clone on
  // the host goes; the project folder stays.
  auto back = set_target(std::nullopt);
  ASSERT_EQ(back.first, "ok") << back.second << s.app_log();
  EXPECT_FALSE(stored().at("hostId").is_string()) << bj::serialize(stored());
  // Its clone here is planned again in the app's clones folder.
  ASSERT_TRUE(stored().at("clonePath").is_string()) << bj::serialize(stored());
  EXPECT_EQ(std::filesystem::path(std::string(stored().at("clonePath").as_string())).parent_path(), here.parent_path());
  EXPECT_FALSE(std::filesystem::exists(there)) << s.app_log();
  EXPECT_TRUE(std::filesystem::exists(s.base() / "clones"));
  EXPECT_TRUE(s.log_has("gui.target_changed agent=m-a1 from=h1 to=local in_place=false")) << s.app_log();
  EXPECT_FALSE(s.log_has("gui.target_refused agent=m-a1")) << s.app_log();
}

// A Codex chat agent of this PC moved to the host runs there: its clone is
// seeded as any host agent's (a harness without a terminal command has an
// empty launch command, which is no error), the host's own Codex is started
// by the host's engine, and a turn of the real Codex CLI against the fake
// model server reaches the page.
TEST(QuorrinHostEngine, ACodexAgentMovedToTheHostTakesARealTurnThere) {
  if (!test_support::codex_cli_available()) GTEST_SKIP() << "the Codex CLI is not installed (scripts/setup.sh)";
  HostSandbox s;
  test_support::FakeModelServer model(R"({"rules":[],"default":{"text":"codex answered on the host"}})");
  ASSERT_TRUE(model.ok());
  // The host's Codex: the pinned CLI, configured in the host user's home with
  // the fake server as its provider, its key given by the program the host
  // record names.
  const auto host_home = s.sshd_dir.path() / "home";
  auto cli_env = test_support::codex_cli_env(host_home, model);
  std::ofstream(host_home / ".codex/auth.json") << R"({"OPENAI_API_KEY":"sk-quorrin-fake-model"})";
  const auto codex = s.root / "hostbin/codex";
  std::ofstream(codex) << "#!/bin/sh\nexport CODEX_HOME='" << cli_env.at("CODEX_HOME") << "' QUORRIN_FAKE_OPENAI_KEY='"
                       << cli_env.at("QUORRIN_FAKE_OPENAI_KEY") << "'\nexec '" << test_support::codex_cli_path()
                       << "' \"$@\"\n";
  std::filesystem::permissions(codex, std::filesystem::perms::owner_all);
  {
    bj::value d = bj::parse(fs::read_file(s.doc()).value());
    auto& host = d.at("hosts").as_array()[0].as_object();
    host["remoteCodexPath"] = codex.string();
    host["codexAuthed"] = true;
    std::ofstream(s.doc(), std::ios::trunc) << bj::serialize(d);
  }
  LocalEngine local(s);
  (void)LocalEngine::agent_add(s, "cx-m1", "codex", "sol", "ask");
  auto started = local.app_start(s);
  ASSERT_TRUE(started) << started.error();
  Child app = std::move(*started);
  AppStopAtEnd stop{s, app};
  Page p = test_support::page_ready(s.url_file());
  Events ev{test_support::page_events(p), {}};
  ASSERT_TRUE(ev.ws);
  ASSERT_TRUE(LocalEngine::ready(p)) << s.app_log();
  auto moved = LocalEngine::set_target(p, "cx-m1", std::string("h1"));
  ASSERT_EQ(moved.first, "ok") << moved.second << s.app_log();

  const auto there = s.base() / "clones/p1/cx-m1";
  EXPECT_EQ(test_support::agents_call(p, "gui_subscribe", {{"agentId", "cx-m1"}}).first, "ok");
  auto spawned = test_support::agents_call(p, "gui_spawn", {{"projectId", "p1"}, {"agentId", "cx-m1"}}, 90s);
  ASSERT_EQ(spawned.first, "ok") << spawned.second << s.app_log();
  EXPECT_EQ(bj::parse(spawned.second).at("cwd"), bj::value(there.string())) << spawned.second;
  EXPECT_TRUE(std::filesystem::exists(there / "README"));
  // Its posture needs the sandbox, which the host's Codex was asked for.
  EXPECT_TRUE(s.log_has("INFO codex.sandbox_probe host_id=h1 ")) << s.app_log();
  auto method_is = [](std::string method, std::string needle = {}) {
    return [method, needle](std::string_view name, const bj::value& v) {
      if (name != "gui:event:cx-m1") return false;
      const bj::value* rec = v.as_object().if_contains("payload");
      if (!rec || !rec->is_object()) return false;
      const bj::value* m = rec->as_object().if_contains("method");
      return m && m->is_string() && m->as_string() == method &&
             (needle.empty() || bj::serialize(*rec).find(needle) != std::string::npos);
    };
  };
  EXPECT_EQ(test_support::agents_call(p, "gui_send", {{"agentId", "cx-m1"}, {"content", "hello codex on the host"}, {"messageId", "cx-1"}}),
            (std::pair<std::string, std::string>{"ok", "null"}));
  ASSERT_TRUE(ev.until(method_is("turn/completed"), 60s)) << s.app_log();
  EXPECT_TRUE(ev.until(method_is("item/agentMessage/delta")));
  EXPECT_TRUE(ev.until(method_is("item/completed", "codex answered on the host")));
  bool asked = false;
  for (const auto& r : model.requests()) asked = asked || bj::serialize(r).find("hello codex on the host") != std::string::npos;
  EXPECT_TRUE(asked) << "the host's Codex asked the model";
  EXPECT_FALSE(s.log_has(std::string(kTerminalModeText))) << s.app_log();
}

// The agent's terminal session on the host gives way to its chat session
// only while its harness is idle: a busy one refuses the spawn and stays,
// an idle one is ended and the spawn goes on.
TEST(QuorrinHostEngine, AHostTerminalSessionIsTakenOverOnlyWhenIdle) {
  HostSandbox s;
  const std::string session = "=quorrin-p1-h-a1:";
  ASSERT_TRUE(s.host_tmux({"new-session", "-d", "-s", "quorrin-p1-h-a1", "sleep 600"}).empty());
  (void)s.host_tmux({"set-option", "-w", "-t", session, "@quorrin_claude_state", "busy"});
  Child app = app_start(s);
  AppStopAtEnd stop{s, app};
  Page p = test_support::page_ready(s.url_file());
  auto refused = test_support::agents_call(p, "gui_spawn", {{"projectId", "p1"}, {"agentId", "h-a1"}}, 60s);
  EXPECT_EQ(refused, (std::pair<std::string, std::string>{"error", R"("tuiStillRunning")"})) << s.app_log();
  EXPECT_TRUE(s.log_has("INFO gui.takeover_deferred agent=h-a1 remote=true reason=busy")) << s.app_log();
  EXPECT_NE(s.host_tmux({"list-sessions", "-F", "#{session_name}"}).find("quorrin-p1-h-a1"), std::string::npos);

  (void)s.host_tmux({"set-option", "-w", "-t", session, "@quorrin_claude_state", "done"});
  auto spawned = test_support::agents_call(p, "gui_spawn", {{"projectId", "p1"}, {"agentId", "h-a1"}}, 60s);
  ASSERT_EQ(spawned.first, "ok") << spawned.second << s.app_log();
  EXPECT_TRUE(s.log_has("INFO gui.takeover agent=h-a1 remote=true state=idle outcome=killed")) << s.app_log();
  EXPECT_EQ(s.host_tmux({"list-sessions", "-F", "#{session_name}"}).find("quorrin-p1-h-a1\n"), std::string::npos);
}

// A send to a host agent is delivered through its host's link: the page
// shows it busy, the host engine's pong settles it "accepted" on the page,
// the host's frames naming its own agent are routed (none is rejected as
// foreign) and its turn's end shows it done.
TEST(QuorrinHostEngine, ASendToAHostAgentIsDeliveredAndSettledThroughItsHostsLink) {
  HostSandbox s;
  Child app = app_start(s);
  AppStopAtEnd app_stop_at_end{s, app};
  Page p = test_support::page_ready(s.url_file());
  Events ev{test_support::page_events(p), {}};
  ASSERT_TRUE(ev.ws);
  EXPECT_EQ(test_support::agents_call(p, "gui_subscribe", {{"agentId", "h-a1"}}).first, "ok");
  auto spawned = test_support::agents_call(p, "gui_spawn", {{"projectId", "p1"}, {"agentId", "h-a1"}}, 60s);
  ASSERT_EQ(spawned.first, "ok") << spawned.second << s.app_log();
  auto named = [](std::string event, std::string needle) {
    return [event, needle](std::string_view name, const bj::value& v) {
      return name == event && bj::serialize(v).find(needle) != std::string::npos;
    };
  };
  EXPECT_EQ(test_support::agents_call(p, "gui_send", {{"agentId", "h-a1"}, {"content", "hello host"}, {"messageId", "m-7"}}),
            (std::pair<std::string, std::string>{"ok", "null"}));
  EXPECT_TRUE(ev.until(named("gui:status", R"({"agentId":"h-a1","status":"busy"})"))) << s.app_log();
  EXPECT_TRUE(ev.until(named("gui:send-outcome", R"({"agentId":"h-a1","messageId":"m-7","outcome":"accepted"})")))
      << s.app_log();
  EXPECT_TRUE(ev.until(record_is("h-a1", "result"))) << s.app_log();
  EXPECT_TRUE(ev.until(named("gui:status", R"({"agentId":"h-a1","status":"done"})"))) << s.app_log();
  EXPECT_FALSE(s.log_has("frame_rejected")) << s.app_log();
}

// The store of an engine, read as another client would: this PC's on its
// port, the host's on its unix socket under the host's base root.
std::expected<int, std::string> unix_socket_connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof(sa.sun_path)) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(std::string("socket"));
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return std::unexpected(std::string("connect"));
  }
  return fd;
}

std::expected<store::StoreDoc, std::string> store_read(engine_link::EngineEndpoint ep, const std::string& token) {
  auto b = store_backend::store_backend_for_target(std::move(ep), token);
  b->ctx.relay = [](const engine_link::RemoteEndpoint& r) { return unix_socket_connect(r.local_socket); };
  return store_backend::store_catalog_fetch(*b);
}

std::string owner_of(const store::StoreDoc& d, const std::string& id) {
  auto it = d.threads.find(id);
  if (it == d.threads.end()) return "none";
  const auto& o = it->second.owner;
  return o.state + "/" + o.engine_id.value_or("-") + "/" + o.host_id.value_or("-");
}

std::string label_of(const store::StoreDoc& d, const std::string& id) {
  auto it = d.threads.find(id);
  if (it == d.threads.end()) return "none";
  const auto* l = it->second.record.if_contains("label");
  return l && l->is_string() ? std::string(l->get_string()) : "?";
}

// One past Claude Code session where an engine's index reads it: under the
// home's projects folder, in the folder its working folder names.
void past_session_write(const std::filesystem::path& home, const std::filesystem::path& cwd, const std::string& session,
                        const std::string& prompt, int minute, const std::string& branch) {
  std::string dir = cwd.string();
  for (char& c : dir)
    if (c == '/' || c == '.' || c == ' ' || c == '\'' || c == '$') c = '-';
  const auto folder = home / ".claude/projects" / dir;
  std::filesystem::create_directories(folder);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "2026-01-02T10:%02d:00Z", minute);
  bj::object rec{{"type", "user"},     {"cwd", cwd.string()},  {"gitBranch", branch},
                 {"timestamp", stamp}, {"sessionId", session}, {"message", bj::object{{"role", "user"}, {"content", prompt}}}};
  std::ofstream(folder / (session + ".jsonl")) << bj::serialize(rec) << "\n";
}

// This PC's engine as a test runs it beside the app: its token in the
// app's folder (owner-only), a port it may be restarted on, the sandbox's
// home as its HOME.
test_support::EngineE2eOptions local_engine_options(const HostSandbox& s, std::string_view token) {
  const auto token_file = s.doc().parent_path() / "tillerd-token";
  std::ofstream(token_file) << token << "\n";
  std::filesystem::permissions(token_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  test_support::EngineE2eOptions o;
  o.binary = TILLERD_BIN;
  o.token_file = token_file;
  o.root = s.root / "local";
  o.restartable_port = true;
  o.env["HOME"] = s.home().string();
  return o;
}

// The thread history of this PC and two SSH hosts (two loopback sshds, an
// engine on each) through the real quorrin's history_query: every engine's
// session, limits; the second host stopped (SIGSTOP to its sshd and
// sessions) comes back within the time-out and its grace as "offline" with
// its cached session "hostOffline". A reopen of the first host's session
// leaves its branch for the seed, and the reopened agent's spawn clones
// onto that branch on the host and resumes the session.
TEST(QuorrinHostEngine, HistoryOfThisPcAndTwoHostsWithOneStoppedAndAReopenOnAHost) {
  HostSandbox s;
  // The project's origin holds the branch the host's session worked on.
  const auto origin = s.root / "origin.git";
  HostSandbox::git({"init", "-q", "--bare", origin.string()});
  HostSandbox::git({"-C", s.project().string(), "branch", "feature-h1"});
  HostSandbox::git({"-C", s.project().string(), "remote", "add", "origin", origin.string()});
  HostSandbox::git({"-C", s.project().string(), "push", "-q", "origin", "main", "feature-h1"});
  test_support::TempDir sshd2_dir{"quorrin-sshd2"};
  test_support::LocalSshd sshd2(sshd2_dir.path());
  struct SecondHostStop {
    test_support::LocalSshd& d;
    ~SecondHostStop() {
      d.resume_all();
      (void)test_support::run_program({"tmux", "-L", "quorrin", "kill-server"}, {{"TMUX_TMPDIR", d.tmux_dir().string()}});
    }
  } second_stop{sshd2};
  std::filesystem::create_directories(sshd2.tmux_dir());
  sshd2.append_client_config(s.distro() / "home/quorrin", {"box2"});
  const auto base2 = s.root / "base two";
  {
    auto doc = bj::parse(fs::read_file(s.doc()).value_or("{}"));
    auto& hosts = doc.at("hosts").as_array();
    bj::object h3 = hosts.at(0).as_object();
    h3["id"] = "h3";
    h3["alias"] = "box2";
    h3["label"] = "Box two";
    h3["remoteBaseRoot"] = base2.string();
    hosts.push_back(h3);
    auto& agents = doc.at("projects").at(0).at("agents").as_array();
    bj::object b1 = agents.at(0).as_object();
    b1["id"] = "h-b1";
    b1["label"] = "Second host chat";
    b1["hostId"] = "h3";
    agents.push_back(b1);
    std::ofstream(s.doc(), std::ios::trunc) << bj::serialize(doc);
  }
  auto o = local_engine_options(s, "history-hosts-token-3");
  const auto token_file = o.token_file;
  o.env["QUORRIN_TILLERD_CACHE_DIR"] = (s.root / "local-cache").string();
  // One session of this PC, one on each host, the hosts' newer.
  const std::string here_session = "0b6f2a00-1d4e-4f5a-8b6c-000000000001";
  const std::string h1_session = "0b6f2a01-1d4e-4f5a-8b6c-000000000001";
  const std::string h3_session = "0b6f2a03-1d4e-4f5a-8b6c-000000000001";
  past_session_write(s.home(), s.project(), here_session, "zebra here", 1, "main");
  past_session_write(s.sshd_dir.path() / "home", s.base() / "clones/p1/h-a1", h1_session, "zebra on box", 2, "feature-h1");
  past_session_write(sshd2_dir.path() / "home", base2 / "clones/p1/h-b1", h3_session, "zebra on box two", 3, "main");
  test_support::EngineE2e local(std::move(o));
  Child app = app_start(s, "30000",
                        {{"QUORRIN_TEST_ENGINE_ATTACH", std::to_string(local.port())},
                         {"QUORRIN_TEST_ENGINE_TOKEN_FILE", token_file.string()}});
  AppStopAtEnd app_stop_at_end{s, app};
  Page p = test_support::page_ready(s.url_file());
  // A spawn on each host links its engine.
  for (const char* agent : {"h-a1", "h-b1"}) {
    auto spawned = test_support::agents_call(p, "gui_spawn", {{"projectId", "p1"}, {"agentId", agent}}, 90s);
    ASSERT_EQ(spawned.first, "ok") << agent << " " << spawned.second << s.app_log();
  }
  auto query = [&](bj::object args) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = test_support::agents_call(p, "history_query", args, 20s);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.first, "ok") << r.second;
    return std::pair{r.first == "ok" ? bj::parse(r.second) : bj::value(), took};
  };
  auto host_states = [](const bj::value& v) {
    std::vector<std::string> out;
    for (const auto& h : v.at("hosts").as_array()) {
      const auto& id = h.at("hostId");
      out.push_back((id.is_string() ? std::string(id.as_string()) : "-") + "=" + std::string(h.at("state").as_string()));
    }
    return out;
  };
  auto sessions = [](const bj::value& v) {
    std::vector<std::string> out;
    for (const auto& r : v.at("rows").as_array()) out.push_back(std::string(r.at("sessionId").as_string()));
    return out;
  };
  bj::value all;
  // Until every engine has indexed its session and none is still running a
  // pass: a refresh, then the listing again while a pass is still to come.
  bool building = false;
  EXPECT_TRUE(wait_for([&] {
    all = query({{"query", ""}, {"limit", 1000}, {"refresh", !building}}).first;
    const auto states = all.is_object() ? host_states(all) : std::vector<std::string>{};
    building = std::ranges::any_of(states, [](const std::string& h) { return h.ends_with("=building"); });
    return all.is_object() && all.at("rows").as_array().size() == 3 &&
           states == std::vector<std::string>{"-=ok", "h1=ok", "h3=ok"};
  }, 60s)) << bj::serialize(all) << s.app_log();
  EXPECT_EQ(host_states(all), (std::vector<std::string>{"-=ok", "h1=ok", "h3=ok"})) << bj::serialize(all);
  EXPECT_EQ(sessions(all), (std::vector<std::string>{h3_session, h1_session, here_session}));
  EXPECT_EQ(all.at("rows").at(0).at("hostName"), "Box two");
  EXPECT_EQ(all.at("rows").at(1).at("projectId"), "p1");
  for (const auto& [limit, rows] : std::vector<std::pair<bj::value, size_t>>{{0, 1}, {1, 1}, {nullptr, 3}, {1000, 3}}) {
    bj::object args{{"query", ""}};
    if (!limit.is_null()) args["limit"] = limit;
    EXPECT_EQ(query(args).first.at("rows").as_array().size(), rows) << limit;
  }

  // The second host stops answering: the listing comes back within the
  // time-out and its grace, that host's session from the cache.
  sshd2.pause_all();
  auto [late, took] = query({{"query", "zebra"}, {"limit", 20}});
  sshd2.resume_all();
  EXPECT_LT(took, 3200ms + 300ms);
  // An engine may still run the pass the last refresh asked for: building,
  // its rows from the index it has.
  auto late_states = host_states(late);
  for (auto& h : late_states)
    if (h.ends_with("=building")) h = h.substr(0, h.size() - 8) + "ok";
  EXPECT_EQ(late_states, (std::vector<std::string>{"-=ok", "h1=ok", "h3=offline"})) << bj::serialize(late);
  const bj::value* cached = nullptr;
  for (const auto& r : late.at("rows").as_array())
    if (r.at("sessionId") == bj::value(h3_session)) cached = &r;
  ASSERT_TRUE(cached) << bj::serialize(late);
  EXPECT_EQ(cached->at("state"), "hostOffline");

  // A reopen on the first host: an agent of that host, its branch waiting
  // for its first seed, which clones onto it and resumes the session.
  auto opened = test_support::agents_call(p, "history_reopen", {{"sessionId", h1_session}, {"hostId", "h1"}, {"projectId", "p1"}}, 30s);
  ASSERT_EQ(opened.first, "ok") << opened.second << s.app_log();
  const auto agent = bj::parse(opened.second);
  const std::string id(agent.at("id").as_string());
  EXPECT_EQ(agent.at("hostId"), "h1");
  EXPECT_EQ(agent.at("claudeSessionId"), bj::value(h1_session));
  auto again = test_support::agents_call(p, "history_reopen", {{"sessionId", h1_session}, {"hostId", "h1"}, {"projectId", "p1"}}, 30s);
  EXPECT_EQ(again, (std::pair<std::string, std::string>{"error", "\"historyAlreadyOpen\""}));
  auto spawned = test_support::agents_call(p, "gui_spawn", {{"projectId", "p1"}, {"agentId", id}}, 90s);
  ASSERT_EQ(spawned.first, "ok") << spawned.second << s.app_log();
  const auto clone = s.base() / "clones/p1" / id;
  EXPECT_EQ(test_support::run_program({"git", "-C", clone.string(), "rev-parse", "--abbrev-ref", "HEAD"}).out, "feature-h1\n")
      << s.app_log();
  EXPECT_TRUE(s.log_has("INFO tillerd.history_reopen outcome=ok host=remote branch_kind=named")) << s.app_log();
  EXPECT_TRUE(s.log_has("offline=1")) << s.app_log();
}

// The sessions of a host agent are asked of its host: a stored session whose
// transcript is gone there gives way to the newest free one of the agent's
// folder, and a terminal agent with none stored is hydrated from that folder's.
TEST(QuorrinHostEngine, AHostAgentsSessionsAreFoundInItsFolderOnTheHost) {
  HostSandbox s;
  const std::string recovered = "0b6f2a11-1d4e-4f5a-8b6c-000000000001";
  const std::string terminal = "0b6f2a13-1d4e-4f5a-8b6c-000000000001";
  const auto host_home = s.sshd_dir.path() / "home";
  past_session_write(host_home, s.base() / "clones/p1/h-a1", recovered, "earlier on the host", 1, "main");
  past_session_write(host_home, s.base() / "clones/p1/h-a3", terminal, "typed in the host terminal", 2, "main");
  {
    auto doc = bj::parse(fs::read_file(s.doc()).value_or("{}"));
    auto& agents = doc.at("projects").at(0).at("agents").as_array();
    agents.at(0).as_object()["claudeSessionId"] = "0b6f2a1f-1d4e-4f5a-8b6c-00000000dead";
    auto& third = agents.at(2).as_object();
    third["uiMode"] = "terminal";
    third["clonePath"] = (s.base() / "clones/p1/h-a3").string();
    std::ofstream(s.doc(), std::ios::trunc) << bj::serialize(doc);
  }
  Child app = app_start(s);
  AppStopAtEnd app_stop_at_end{s, app};
  Page p = test_support::page_ready(s.url_file());
  Events ev{test_support::page_events(p), {}};
  ASSERT_TRUE(ev.ws);
  auto spawned = test_support::agents_call(p, "gui_spawn", {{"projectId", "p1"}, {"agentId", "h-a1"}}, 60s);
  ASSERT_EQ(spawned.first, "ok") << spawned.second << s.app_log();
  EXPECT_EQ(bj::parse(spawned.second).at("resuming"), true) << spawned.second;
  EXPECT_TRUE(s.log_has("INFO gui.session_recovered agent=h-a1 source=remote-transcript")) << s.app_log();
  EXPECT_TRUE(s.log_has("WARN gui.resume_unresolvable agent=h-a1 remote=true action=rescan")) << s.app_log();

  EXPECT_EQ(test_support::agents_call(p, "gui_subscribe", {{"agentId", "h-a3"}}).first, "ok");
  EXPECT_EQ(test_support::agents_call(p, "gui_hydrate", {{"projectId", "p1"}, {"agentId", "h-a3"}}, 30s),
            (std::pair<std::string, std::string>{"ok", "null"}));
  auto page = ev.until([](std::string_view name, const bj::value& v) {
    const bj::value* t = v.is_object() ? v.as_object().if_contains("type") : nullptr;
    return name == "gui:event:h-a3" && t && *t == "hydrated";
  });
  ASSERT_TRUE(page) << s.app_log();
  EXPECT_NE(bj::serialize(page->at("records")).find("typed in the host terminal"), std::string::npos) << bj::serialize(*page);
}

// The vuvudazid in this PC's engine store, a chat agent on an SSH host with
// its own engine and store: the host's link hands the agent's thread to the
// host's store, the agent's edits reach the host's engine first, the link's
// end forgets the host's engine and a new link records it again; with the
// engine gone an edit is refused.
TEST(QuorrinHostEngine, AHostAgentsThreadIsHandedToTheHostsStoreAndFollowed) {
  HostSandbox s;
  auto o = local_engine_options(s, "local-store-token-7");
  const auto token_file = o.token_file;
  test_support::EngineE2e local(std::move(o));
  const uint16_t port = local.port();
  Child app = app_start(s, "30000",
                        {{"QUORRIN_TEST_ENGINE_ATTACH", std::to_string(port)},
                               {"QUORRIN_PORT_BASE", std::to_string(s.port_base)},
                         {"QUORRIN_TEST_ENGINE_TOKEN_FILE", token_file.string()},
                         {"QUORRIN_TEST_STORE_FLAVOUR", "nightly"}});
  AppStopAtEnd app_stop_at_end{s, app};
  ASSERT_TRUE(wait_for([&] { return s.log_has("store.backend kind=engine reason=cutover"); }, 40s)) << s.app_log();
  auto local_doc = store_read(engine_link::LocalEndpoint{port}, "local-store-token-7");
  ASSERT_TRUE(local_doc) << local_doc.error();
  // Cut over, each host's agent waits to be handed to its host.
  EXPECT_EQ(owner_of(*local_doc, "h-a1"), "pendingHandoff/-/h1");
  EXPECT_EQ(owner_of(*local_doc, "h-a2"), "pendingHandoff/-/h2");

  Page p = test_support::page_ready(s.url_file());
  auto spawned = test_support::agents_call(p, "gui_spawn", {{"projectId", "p1"}, {"agentId", "h-a1"}}, 60s);
  ASSERT_EQ(spawned.first, "ok") << spawned.second << s.app_log();
  // The host's link hands the thread over: pushed to the host's store,
  // owned there by the host's engine, cached here.
  ASSERT_TRUE(wait_for([&] { return s.log_has("INFO store.handoff host=h1 threads=2 outcome=ok"); }, 20s))
      << s.app_log();
  EXPECT_TRUE(s.log_has("INFO store.host_engine host=h1 state=online"));
  const std::string host_token = fs::read_file(s.base() / "runtime/tillerd-token").value_or("?");
  engine_link::RemoteEndpoint host_ep;
  host_ep.host_id = "h1";
  host_ep.local_socket = (s.base() / "runtime/tillerd.sock").string();
  auto host_doc = store_read(host_ep, host_token);
  ASSERT_TRUE(host_doc) << host_doc.error();
  const std::string host_engine = host_doc->engine_id;
  EXPECT_NE(host_engine, local_doc->engine_id);
  EXPECT_EQ(owner_of(*host_doc, "h-a1"), "owned/" + host_engine + "/-");
  EXPECT_EQ(owner_of(*host_doc, "h-a2"), "none") << "another host's agent stays here";
  local_doc = store_read(engine_link::LocalEndpoint{port}, "local-store-token-7");
  ASSERT_TRUE(local_doc) << local_doc.error();
  EXPECT_EQ(owner_of(*local_doc, "h-a1"), "cached/" + host_engine + "/h1");
  EXPECT_EQ(owner_of(*local_doc, "h-a2"), "pendingHandoff/-/h2");

  // An edit of the host's agent is written to the host's engine first, then
  // to this PC's copy.
  auto renamed = test_support::agents_call(
      p, "agent_rename", {{"projectId", "p1"}, {"agentId", "h-a1"}, {"label", "Renamed on box"}, {"syncSession", false}});
  ASSERT_EQ(renamed.first, "ok") << renamed.second << s.app_log();
  host_doc = store_read(host_ep, host_token);
  ASSERT_TRUE(host_doc) << host_doc.error();
  EXPECT_EQ(label_of(*host_doc, "h-a1"), "Renamed on box");
  EXPECT_TRUE(wait_for([&] {
    auto d = store_read(engine_link::LocalEndpoint{port}, "local-store-token-7");
    return d && label_of(*d, "h-a1") == "Renamed on box" && owner_of(*d, "h-a1") == "cached/" + host_engine + "/h1";
  }, 10s));

  // The subscription's handoffs after each store change find the two
  // stores in agreement.
  EXPECT_EQ(s.log_count("outcome=partial") + s.log_count("outcome=failed reason"), 0u) << s.app_log();

  // Another writer changes the agent on the host: the host's subscription
  // refreshes this PC's copy.
  {
    auto host_store = store_backend::store_backend_for_target(host_ep, host_token);
    host_store->ctx.relay = [](const engine_link::RemoteEndpoint& r) { return unix_socket_connect(r.local_socket); };
    bj::object rec = host_doc->threads.at("h-a1").record;
    rec["label"] = "Changed on the host";
    auto out = store_backend::store_apply_request(
        *host_store, std::nullopt, {bj::value{{"op", "threadUpsert"}, {"record", rec}, {"projectId", "p1"}}});
    ASSERT_TRUE(std::holds_alternative<store_backend::Applied>(out));
  }
  EXPECT_TRUE(wait_for([&] {
    auto d = store_read(engine_link::LocalEndpoint{port}, "local-store-token-7");
    return d && label_of(*d, "h-a1") == "Changed on the host";
  }, 10s)) << s.app_log();
  // The copy is written before its line is logged.
  EXPECT_TRUE(wait_for([&] { return s.log_has("INFO store.remote_cache host=h1 refreshed=1"); }, 5s)) << s.app_log();

  // The host's engine stops: its link ends, and the host's store engine is
  // forgotten.
  const std::string engine_pid =
      s.host_tmux({"list-panes", "-t", "=quorrin-engine-nightly-host", "-F", "#{pane_pid}"});
  ASSERT_FALSE(engine_pid.empty());
  ::kill(std::stoi(engine_pid), SIGKILL);
  EXPECT_TRUE(wait_for([&] { return s.log_has("INFO store.host_engine host=h1 state=offline"); }, 15s)) << s.app_log();
  // The link comes back to the engine it starts again, whose handoff
  // records the host once more.
  EXPECT_TRUE(wait_for([&] { return s.log_count("INFO store.host_engine host=h1 state=online") == 2; }, 30s))
      << s.app_log();
  EXPECT_EQ(s.log_count("INFO store.host_engine host=h1 state=offline"), 1u);

  // Again, and this time the host's engine cannot start: the host's agent
  // cannot be edited while its owner is offline, and this PC's copy is left
  // as it was.
  {
    const auto engine_bin = s.base() / "support/quorrin-engine";
    std::filesystem::rename(engine_bin, engine_bin.string() + ".kept");
    std::ofstream(engine_bin) << "#!/bin/sh\nexit 1\n";
    std::filesystem::permissions(engine_bin, std::filesystem::perms::owner_all);
  }
  const std::string again = s.host_tmux({"list-panes", "-t", "=quorrin-engine-nightly-host", "-F", "#{pane_pid}"});
  ASSERT_FALSE(again.empty());
  ::kill(std::stoi(again), SIGKILL);
  ASSERT_TRUE(wait_for([&] { return s.log_count("INFO store.host_engine host=h1 state=offline") == 2; }, 15s))
      << s.app_log();
  auto refused = test_support::agents_call(
      p, "agent_rename", {{"projectId", "p1"}, {"agentId", "h-a1"}, {"label", "Lost"}, {"syncSession", false}});
  EXPECT_EQ(refused.first, "error") << refused.second;
  EXPECT_NE(refused.second.find("ownerEngineOffline:h1"), std::string::npos) << refused.second;
  local_doc = store_read(engine_link::LocalEndpoint{port}, "local-store-token-7");
  ASSERT_TRUE(local_doc) << local_doc.error();
  EXPECT_EQ(label_of(*local_doc, "h-a1"), "Changed on the host");
  EXPECT_EQ(s.log_count("INFO store.host_engine host=h1 state=online"), 2u);
}

// A host's copy is pulled: this PC's record of the host's agent waits to be
// handed over again (as after a crash between the two writes) while the
// host keeps a newer copy; the next start's link takes the host's copy. A
// copy on the host of an agent this PC owns is a stray, and goes.
TEST(QuorrinHostEngine, TheHostsCopyIsPulledWhenThisPcsRecordWaitsForItAndAStrayGoes) {
  HostSandbox s;
  {
    // An agent of this PC beside the host's.
    auto doc = bj::parse(fs::read_file(s.doc()).value_or("{}"));
    bj::object mine{{"id", "l-a1"}, {"kind", "claude"}, {"label", "Here"}, {"createdAt", 3}, {"uiMode", "gui"},
                    {"model", "opus"}, {"effort", "default"}, {"permissionMode", "default"}};
    doc.at("projects").at(0).at("agents").as_array().push_back(mine);
    std::ofstream(s.doc()) << bj::serialize(doc);
  }
  const auto token_file = s.doc().parent_path() / "tillerd-token";
  {
    std::ofstream(token_file) << "local-store-token-9\n";
    std::filesystem::permissions(token_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  test_support::EngineE2eOptions o;
  o.binary = TILLERD_BIN;
  o.token_file = token_file;
  o.root = s.root / "local";
  o.restartable_port = true;
  o.env["HOME"] = s.home().string();
  test_support::EngineE2e local(std::move(o));
  const uint16_t port = local.port();
  const test_support::AppEnv env{{"QUORRIN_TEST_ENGINE_ATTACH", std::to_string(port)},
                                 {"QUORRIN_PORT_BASE", std::to_string(s.port_base)},
                               {"QUORRIN_PORT_BASE", std::to_string(s.port_base)},
                                 {"QUORRIN_TEST_ENGINE_TOKEN_FILE", token_file.string()},
                                 {"QUORRIN_TEST_STORE_FLAVOUR", "nightly"}};
  auto spawn = [&] {
    Page p = test_support::page_ready(s.url_file());
    auto spawned = test_support::agents_call(p, "gui_spawn", {{"projectId", "p1"}, {"agentId", "h-a1"}}, 60s);
    ASSERT_EQ(spawned.first, "ok") << spawned.second << s.app_log();
  };
  {
    Child app = app_start(s, "30000", env);
    AppStopAtEnd app_stop_at_end{s, app};
    ASSERT_TRUE(wait_for([&] { return s.log_has("store.backend kind=engine reason=cutover"); }, 40s)) << s.app_log();
    spawn();
    ASSERT_TRUE(wait_for([&] { return s.log_has("INFO store.handoff host=h1 threads=2 outcome=ok"); }, 20s))
        << s.app_log();
  }
  const std::string host_token = fs::read_file(s.base() / "runtime/tillerd-token").value_or("?");
  engine_link::RemoteEndpoint host_ep;
  host_ep.host_id = "h1";
  host_ep.local_socket = (s.base() / "runtime/tillerd.sock").string();
  auto host_store = store_backend::store_backend_for_target(host_ep, host_token);
  host_store->ctx.relay = [](const engine_link::RemoteEndpoint& r) { return unix_socket_connect(r.local_socket); };
  auto local_store = store_backend::store_backend_for_target(engine_link::LocalEndpoint{port}, "local-store-token-9");
  {
    auto host_doc = store_backend::store_catalog_fetch(*host_store);
    ASSERT_TRUE(host_doc) << host_doc.error();
    bj::object rec = host_doc->threads.at("h-a1").record;
    rec["label"] = "Kept on the host";
    ASSERT_TRUE(std::holds_alternative<store_backend::Applied>(store_backend::store_apply_request(
        *host_store, std::nullopt, {bj::value{{"op", "threadUpsert"}, {"record", rec}, {"projectId", "p1"}}})));
    ASSERT_TRUE(std::holds_alternative<store_backend::Applied>(store_backend::store_apply_request(
        *local_store, std::nullopt,
        {bj::value{{"op", "ownerSet"}, {"id", "h-a1"}, {"owner", {{"state", "pendingHandoff"}, {"hostId", "h1"}}}}})));
    auto d = store_backend::store_catalog_fetch(*local_store);
    ASSERT_TRUE(d) << d.error();
    ASSERT_EQ(owner_of(*d, "l-a1"), "owned/" + d->engine_id + "/-");
    ASSERT_TRUE(std::holds_alternative<store_backend::Applied>(store_backend::store_apply_request(
        *host_store, std::nullopt,
        {bj::value{{"op", "threadUpsert"}, {"record", d->threads.at("l-a1").record}, {"projectId", "p1"}}})));
    host_doc = store_backend::store_catalog_fetch(*host_store);
    ASSERT_TRUE(host_doc) << host_doc.error();
    ASSERT_EQ(owner_of(*host_doc, "l-a1"), "owned/" + host_doc->engine_id + "/-");
  }
  {
    Child app = app_start(s, "30000", env);
    AppStopAtEnd app_stop_at_end{s, app};
    ASSERT_TRUE(wait_for([&] { return s.log_has("store.backend kind=engine reason=useStore"); }, 40s)) << s.app_log();
    spawn();
    // Only h-a1 waits for the host's copy; h-a3 stays as the first start
    // handed it.
    ASSERT_TRUE(wait_for([&] { return s.log_count("INFO store.handoff host=h1 threads=1 outcome=ok") == 1; }, 20s))
        << s.app_log();
    auto d = store_backend::store_catalog_fetch(*local_store);
    ASSERT_TRUE(d) << d.error();
    auto host_doc = store_backend::store_catalog_fetch(*host_store);
    ASSERT_TRUE(host_doc) << host_doc.error();
    EXPECT_EQ(owner_of(*d, "h-a1"), "cached/" + host_doc->engine_id + "/h1");
    EXPECT_EQ(label_of(*d, "h-a1"), "Kept on the host");
    EXPECT_EQ(label_of(*host_doc, "h-a1"), "Kept on the host") << "the host's copy is not overwritten";
    EXPECT_TRUE(s.log_has("INFO store.handoff host=h1 thread=l-a1 reason=strayHostCopy")) << s.app_log();
    EXPECT_EQ(owner_of(*host_doc, "l-a1"), "none");
    EXPECT_EQ(owner_of(*d, "l-a1"), "owned/" + d->engine_id + "/-");
  }
}

// A host that does not answer: its link's cycles fail as launches, the
// spawn is refused once its engine budget is spent, and nothing of the
// agent's is made.
TEST(QuorrinHostEngine, AHostThatDoesNotAnswerRefusesTheSpawnWithItsReason) {
  HostSandbox s;
  Child app = app_start(s, "1500");
  AppStopAtEnd app_stop_at_end{s, app};
  Page p = test_support::page_ready(s.url_file());
  auto spawned = test_support::agents_call(p, "gui_spawn", {{"projectId", "p1"}, {"agentId", "h-a2"}}, 60s);
  EXPECT_EQ(spawned, (std::pair<std::string, std::string>{"error", R"("remoteHostNotReady")"})) << s.app_log();
  EXPECT_TRUE(wait_for([&] { return s.log_has("WARN tillerd.remote_ensure host_id=h2 outcome=failed"); }, 10s))
      << s.app_log();
  EXPECT_TRUE(s.log_has("reason=probeFailed")) << s.app_log();
  // The cycle itself failed as a launch; the ensure line named the step.
  EXPECT_TRUE(wait_for([&] { return s.log_has("WARN tillerd.cycle_failed endpoint=host:h2 reason=launchFailed"); }, 10s))
      << s.app_log();
  EXPECT_TRUE(s.log_has("INFO tillerd.remote_status host_id=h2 kind=unavailable"));
  EXPECT_FALSE(std::filesystem::exists(s.base() / "clones/p1/h-a2"));
}

// A host whose system the app ships no engine for: its uname says Darwin.
// The spawn is refused, and nothing is put on the host.
TEST(QuorrinHostEngine, AHostOfAnotherSystemGetsNoEngine) {
  HostSandbox s;
  const auto bin = s.root / "darwin-bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "uname") << "#!/bin/sh\necho 'Darwin arm64'\n";
  std::filesystem::permissions(bin / "uname", std::filesystem::perms::owner_all);
  s.sshd.reset();
  test_support::LocalSshdOptions opts;
  opts.session_path = bin.string() + ":/usr/local/bin:/usr/bin:/bin";
  s.sshd.emplace(s.sshd_dir.path(), std::move(opts));
  s.sshd->write_client_config(s.distro() / "home" / "quorrin", {"box"});
  test_support::append_dead_host(s.distro() / "home" / "quorrin", "gone");
  Child app = app_start(s, "3000");
  AppStopAtEnd app_stop_at_end{s, app};
  Page p = test_support::page_ready(s.url_file());
  auto spawned = test_support::agents_call(p, "gui_spawn", {{"projectId", "p1"}, {"agentId", "h-a1"}}, 60s);
  EXPECT_EQ(spawned, (std::pair<std::string, std::string>{"error", R"("remoteHostNotReady")"})) << s.app_log();
  EXPECT_TRUE(s.log_has("INFO tillerd.remote_platform host_id=h1 source=probe os=Darwin arch=arm64")) << s.app_log();
  EXPECT_FALSE(s.log_has("tillerd.remote_ensure host_id=h1 outcome=pushed"));
  EXPECT_FALSE(std::filesystem::exists(s.base() / "support"));
  EXPECT_FALSE(std::filesystem::exists(s.base() / "clones/p1/h-a1"));
}

// With the vuvudazid in this PC's engine store, the host's link hands the
// host's threads to the host's own engine, and a message accepted for the
// host's agent runs the hand-off for that host again.
TEST(QuorrinHostEngine, TheStoreHandsTheHostsThreadsToItsEngineAndAgainAfterASend) {
  HostSandbox s;
  const auto token_file = s.data() / "quorrin/apps/agents/tillerd-token";
  {
    std::ofstream(token_file) << "host-store-token\n";
    std::filesystem::permissions(token_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  test_support::EngineE2eOptions o;
  o.binary = TILLERD_BIN;
  o.token_file = token_file;
  o.root = s.root.path();
  o.engine_dir = s.data() / "quorrin/engines/channels";
  o.port = test_support::free_loopback_port();
  o.env = {{"HOME", s.home().string()}, {"QUORRIN_TILLERD_CACHE_DIR", (s.root / "cache").string()}};
  o.output = "local-engine.log";
  test_support::EngineE2e local(o);
  test_support::AppStart a = s.start_of(QUORRIN_BIN);
  a.env = s.standin_env(STANDINS_DIR);
  a.env.insert(a.env.end(), {{"QUORRIN_TEST_ENGINE_ATTACH", std::to_string(o.port)},
                               {"QUORRIN_PORT_BASE", std::to_string(s.port_base)},
                             {"QUORRIN_TEST_ENGINE_TOKEN_FILE", token_file.string()},
                             {"QUORRIN_TEST_STORE_FLAVOUR", "nightly"},
                             {"QUORRIN_TEST_GUI_ENGINE_READY_MS", "30000"}});
  auto child = test_support::app_start(a);
  ASSERT_TRUE(child) << child.error();
  Child app = std::move(*child);
  AppStopAtEnd app_stop_at_end{s, app};
  ASSERT_TRUE(wait_for([&] { return s.log_has("store.backend kind=engine reason=cutover"); }, 40s)) << s.app_log();
  Page p = test_support::page_ready(s.url_file());
  auto spawned = test_support::agents_call(p, "gui_spawn", {{"projectId", "p1"}, {"agentId", "h-a1"}}, 60s);
  ASSERT_EQ(spawned.first, "ok") << spawned.second << s.app_log();
  // The host's link is up: its hand-off records the host's engine.
  EXPECT_TRUE(wait_for([&] { return s.log_has("INFO store.host_engine host=h1 state=online"); }, 30s)) << s.app_log();
  EXPECT_TRUE(s.log_has("INFO store.handoff host=h1 threads=2 outcome=ok")) << s.app_log();
  const size_t before = s.log_count("INFO store.handoff host=h1 threads=");
  EXPECT_EQ(test_support::agents_call(p, "gui_send", {{"agentId", "h-a1"}, {"content", "hello host"}, {"messageId", "m-1"}}),
            (std::pair<std::string, std::string>{"ok", "null"}));
  EXPECT_TRUE(wait_for([&] { return s.log_count("INFO store.handoff host=h1 threads=") > before; }, 20s)) << s.app_log();
  EXPECT_FALSE(s.log_has("store.handoff host=h1 threads=0 outcome=failed")) << s.app_log();
}

// The processes whose working folder is `dir`: on the loopback host they
// are this machine's.
std::vector<pid_t> pids_in(const std::filesystem::path& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code rl;
    auto cwd = std::filesystem::read_symlink(it->path() / "cwd", rl);
    if (!rl && cwd == dir) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The host relays this app runs in the distribution, by their process name.
std::vector<pid_t> relays_of(pid_t app) {
  auto parent_of = [](pid_t pid) -> pid_t {
    std::string stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    in >> state >> ppid;
    return ppid;
  };
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = fs::read_file(it->path() / "cmdline").value_or("");
    if (cmd.rfind(std::string("quorrin-wsl-relay\0", 18), 0) != 0) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    for (pid_t up = parent_of(pid), hops = 0; up > 1 && hops < 16; up = parent_of(up), ++hops)
      if (up == app) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

bool agent_recorded(const HostSandbox& s, std::string_view id) {
  return fs::read_file(s.doc()).value_or("").find("\"" + std::string(id) + "\"") != std::string::npos;
}

// Removing a host agent: its host's engine lets its harness go (over the
// link the spawn made, and after a restart over one the removal makes),
// then its clone is cleared on the host, its record goes and the host's
// spare is built again without it.
TEST(QuorrinHostEngine, AHostAgentIsRemovedThroughItsHostsEngine) {
  HostSandbox s;
  const auto clones = s.base() / "clones/p1";
  {
    // The reaper looks every second for agents idle a second: a host's
    // agents are never its to stop.
    Child app = app_start(s, "30000", {{"QUORRIN_REAP_IDLE_SECS", "1"}, {"QUORRIN_REAP_SWEEP_SECS", "1"}});
    AppStopAtEnd app_stop_at_end{s, app};
    Page p = test_support::page_ready(s.url_file());
    Events ev{test_support::page_events(p), {}};
    ASSERT_TRUE(ev.ws);
    EXPECT_EQ(test_support::agents_call(p, "gui_subscribe", {{"agentId", "h-a1"}}).first, "ok");
    for (const char* id : {"h-a1", "h-a3"}) {
      auto spawned = test_support::agents_call(p, "gui_spawn", {{"projectId", "p1"}, {"agentId", id}}, 60s);
      ASSERT_EQ(spawned.first, "ok") << id << spawned.second << s.app_log();
    }
    EXPECT_EQ(test_support::agents_call(p, "gui_send", {{"agentId", "h-a1"}, {"content", "hello host"}, {"messageId", "m-1"}}),
              (std::pair<std::string, std::string>{"ok", "null"}));
    ASSERT_TRUE(ev.until(record_is("h-a1", "result"))) << s.app_log();
    ASSERT_TRUE(wait_for([&] { return !pids_in(clones / "h-a1").empty() && !pids_in(clones / "h-a3").empty(); }, 10s))
        << "both harnesses run in their clones on the host";
    const auto child = pids_in(clones / "h-a1");
    EXPECT_TRUE(wait_for([&] { return s.log_has("INFO reap.skip agent=h-a1 idle_h=0 surface=chat reason=remote"); }, 10s))
        << s.app_log();
    EXPECT_FALSE(s.log_has("INFO reap agent=h-a1"));
    EXPECT_EQ(pids_in(clones / "h-a1"), child) << "the idle host agent kept its harness";
    const size_t refreshes = s.log_count("INFO remote_spare.refresh host_id=h1 project=p1");
    auto removed = test_support::agents_call(
        p, "agent_remove", {{"projectId", "p1"}, {"agentId", "h-a1"}, {"promoteFiles", bj::array{}}}, 60s);
    ASSERT_EQ(removed, (std::pair<std::string, std::string>{"ok", "null"})) << s.app_log();
    EXPECT_TRUE(s.log_has("INFO gui.release_on_close agent=h-a1 outcome=released")) << s.app_log();
    for (pid_t pid : child) EXPECT_NE(::kill(pid, 0), 0) << "the host engine ended the harness " << pid;
    EXPECT_FALSE(std::filesystem::exists(clones / "h-a1")) << s.app_log();
    EXPECT_FALSE(agent_recorded(s, "h-a1"));
    EXPECT_TRUE(agent_recorded(s, "h-a3"));
    EXPECT_TRUE(wait_for([&] { return s.log_count("INFO remote_spare.refresh host_id=h1 project=p1") > refreshes; }, 30s))
        << "the host's spare is built again without the removed agent" << s.app_log();
    // The other agent on that host was left running.
    EXPECT_FALSE(pids_in(clones / "h-a3").empty());
  }
  {
    // A new start that has not opened h-a3: the removal links to the
    // host's engine itself, which still runs its harness.
    ASSERT_FALSE(pids_in(clones / "h-a3").empty()) << "the host engine kept its child across the app's restart";
    Child app = app_start(s);
    AppStopAtEnd app_stop_at_end{s, app};
    Page p = test_support::page_ready(s.url_file());
    auto removed = test_support::agents_call(
        p, "agent_remove", {{"projectId", "p1"}, {"agentId", "h-a3"}, {"promoteFiles", bj::array{}}}, 60s);
    ASSERT_EQ(removed, (std::pair<std::string, std::string>{"ok", "null"})) << s.app_log();
    EXPECT_TRUE(s.log_has("INFO gui.release_on_close agent=h-a3 outcome=released")) << s.app_log();
    EXPECT_TRUE(wait_for([&] { return pids_in(clones / "h-a3").empty(); }, 5s));
    EXPECT_FALSE(std::filesystem::exists(clones / "h-a3"));
    EXPECT_FALSE(agent_recorded(s, "h-a3"));

    // Nothing stands on the host now: its removal takes its engine link, its
    // relay (gone by pid) and its ssh master, and tells the page.
    const auto relays = relays_of(app.pid());
    ASSERT_EQ(relays.size(), 1u) << s.app_log();
    // Wherever the app put its socket, as the master's process says.
    const auto master = test_support::ssh_master_under(s.root.path(), "box");
    ASSERT_TRUE(master) << "no ssh master to the host";
    EXPECT_TRUE(std::filesystem::exists(master->socket)) << master->socket;
    Events ev{test_support::page_events(p), {}};
    ASSERT_TRUE(ev.ws);
    EXPECT_EQ(test_support::agents_call(p, "host_remove", {{"hostId", "h1"}}),
              (std::pair<std::string, std::string>{"ok", "null"}));
    EXPECT_TRUE(ev.until([](std::string_view n, const bj::value&) { return n == "agents:vuvudazid-changed"; }, 5s));
    EXPECT_TRUE(wait_for([&] { return ::kill(relays[0], 0) != 0; }, 10s)) << "the relay is stopped and reaped";
    EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(master->socket); }, 10s)) << "the master exited";
    EXPECT_TRUE(s.log_has("INFO host.wsl forward_closed host_id=h1")) << s.app_log();
    EXPECT_TRUE(s.log_has("INFO host.removed host_id=h1")) << s.app_log();
    EXPECT_EQ(fs::read_file(s.doc()).value_or("").find("\"h1\""), std::string::npos);
  }
}

// After a restart, an agent on the host moved back to this PC before it
// was opened: the move makes the host engine's link itself, and that
// engine's confirmation lets the child and the clone on the host go.
TEST(QuorrinHostEngine, AMoveOffTheHostAfterARestartLinksToTheHostsEngineItself) {
  HostSandbox s;
  const auto clones = s.base() / "clones/p1";
  {
    Child app = app_start(s);
    AppStopAtEnd app_stop_at_end{s, app};
    Page p = test_support::page_ready(s.url_file());
    auto spawned = test_support::agents_call(p, "gui_spawn", {{"projectId", "p1"}, {"agentId", "h-a1"}}, 60s);
    ASSERT_EQ(spawned.first, "ok") << spawned.second << s.app_log();
    ASSERT_TRUE(wait_for([&] { return !pids_in(clones / "h-a1").empty(); }, 10s)) << s.app_log();
  }
  ASSERT_FALSE(pids_in(clones / "h-a1").empty()) << "the host engine kept its child across the app's restart";
  Child app = app_start(s);
  AppStopAtEnd app_stop_at_end{s, app};
  Page p = test_support::page_ready(s.url_file());
  auto moved = test_support::agents_call(p, "gui_set_target", {{"projectId", "p1"}, {"agentId", "h-a1"}}, 60s);
  ASSERT_EQ(moved.first, "ok") << moved.second << s.app_log();
  EXPECT_TRUE(s.log_has("gui.target_changed agent=h-a1 from=h1 to=local")) << s.app_log();
  EXPECT_FALSE(s.log_has("gui.target_refused agent=h-a1")) << s.app_log();
  EXPECT_TRUE(wait_for([&] { return pids_in(clones / "h-a1").empty(); }, 5s));
  EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(clones / "h-a1"); }, 10s)) << s.app_log();
}

// Removing the whole project: its host agent's harness let go by the
// host's engine, then the project's base and clones on the host cleared.
TEST(QuorrinHostEngine, AProjectIsRemovedWithItsAgentsAndFoldersOnTheHost) {
  HostSandbox s;
  {
    // Only the agents on the answering host. h-a3 is not started here: it
    // names the clone it was given on the host, so the removal judges it by
    // the processes in that folder. Without a folder an agent is found by
    // its id alone, anywhere on the host, and this loopback host is the
    // machine every other test runs its h-a3 on.
    auto doc = bj::parse(fs::read_file(s.doc()).value_or("{}"));
    auto& agents = doc.at("projects").at(0).at("agents").as_array();
    agents.erase(agents.begin() + 1);
    agents.at(1).as_object()["clonePath"] = (s.base() / "clones/p1/h-a3").string();
    std::ofstream(s.doc()) << bj::serialize(doc);
  }
  // This PC's engine, which the cleanup of the project's folders here asks.
  test_support::AppEngine local(s.root / "local-engine");
  test_support::AppEnv env;
  for (auto& kv : local.app_env()) env.push_back(kv);
  Child app = app_start(s, "30000", std::move(env));
  AppStopAtEnd app_stop_at_end{s, app};
  Page p = test_support::page_ready(s.url_file());
  auto spawned = test_support::agents_call(p, "gui_spawn", {{"projectId", "p1"}, {"agentId", "h-a1"}}, 60s);
  ASSERT_EQ(spawned.first, "ok") << spawned.second << s.app_log();
  const auto clones = s.base() / "clones/p1";
  ASSERT_TRUE(wait_for([&] { return !pids_in(clones / "h-a1").empty(); }, 10s));
  const auto child = pids_in(clones / "h-a1");
  ASSERT_TRUE(std::filesystem::exists(s.base() / "base/p1"));
  auto removed = test_support::agents_call(p, "project_remove", {{"projectId", "p1"}}, 60s);
  ASSERT_EQ(removed.first, "ok") << removed.second << s.app_log();
  EXPECT_TRUE(s.log_has("INFO gui.release_on_close agent=h-a1 outcome=released")) << s.app_log();
  for (pid_t pid : child) EXPECT_NE(::kill(pid, 0), 0) << "the host engine ended the harness " << pid;
  EXPECT_FALSE(std::filesystem::exists(s.base() / "base/p1")) << s.app_log();
  EXPECT_FALSE(std::filesystem::exists(clones)) << s.app_log();
  EXPECT_TRUE(s.log_has("INFO project_remove: remote project dirs torn down host_id=h1")) << s.app_log();
  auto doc = bj::parse(fs::read_file(s.doc()).value_or("{}"));
  EXPECT_TRUE(doc.at("projects").as_array().empty()) << doc;
  EXPECT_EQ(bj::serialize(doc).find("cleanupMarkers"), std::string::npos);
}

// A host whose engine cannot be reached: the removal is refused at the
// engine's gate and the record stays.
TEST(QuorrinHostEngine, AHostAgentWhoseEngineCannotBeReachedIsKept) {
  HostSandbox s;
  Child app = app_start(s, "1500");
  AppStopAtEnd app_stop_at_end{s, app};
  Page p = test_support::page_ready(s.url_file());
  auto removed = test_support::agents_call(
      p, "agent_remove", {{"projectId", "p1"}, {"agentId", "h-a2"}, {"promoteFiles", bj::array{}}}, 60s);
  EXPECT_EQ(removed, (std::pair<std::string, std::string>{"error", R"("childReleaseUnconfirmed")"})) << s.app_log();
  EXPECT_TRUE(s.log_has("WARN agent_remove.refused agent=h-a2 reason=childReleaseUnconfirmed detail=noDaemon"))
      << s.app_log();
  EXPECT_TRUE(agent_recorded(s, "h-a2"));
}


// A Codex agent on the host is spawned only once the host's Codex is
// signed in (a live check whose yes the host record keeps) and its sandbox
// works there: the pinned Codex CLI runs on the host for both, its verdict
// kept per (host, version). A mode that needs no sandbox is not probed.
TEST(QuorrinHostEngine, ACodexSpawnOnTheHostWaitsForItsSignInAndAWorkingSandbox) {
  if (!test_support::codex_cli_available()) GTEST_SKIP() << "the Codex CLI is not installed (scripts/setup.sh)";
  HostSandbox s;
  // The host's Codex: signed in once the test says so; from the moment a
  // newer build is there, its sandbox fails. Everything else is the CLI's.
  const auto signed_in = s.root / "host-signed-in", newer = s.root / "host-newer-codex";
  auto codex = s.root / "hostbin/codex";
  std::ofstream(codex) << "#!/bin/sh\n"
                       << "if [ \"$1 $2\" = 'login status' ]; then\n"
                       << "  [ -f '" << signed_in.string() << "' ] && { echo 'Logged in using an API key'; exit 0; }\n"
                       << "  echo 'Not logged in'; exit 1\nfi\n"
                       << "if [ -f '" << newer.string() << "' ]; then\n"
                       << "  [ \"$1\" = --version ] && { echo 'codex-cli 999.0.0'; exit 0; }\n"
                       << "  [ \"$1\" = sandbox ] && { echo 'sandbox: not permitted here' >&2; exit 1; }\nfi\n"
                       << "exec '" << test_support::codex_cli_path() << "' \"$@\"\n";
  std::filesystem::permissions(codex, std::filesystem::perms::owner_all);
  const std::string pinned = test_support::run_program({test_support::codex_cli_path(), "--version"}).out;
  const std::string version(pinned.substr(0, pinned.find('\n')));
  {
    bj::value d = bj::parse(fs::read_file(s.doc()).value());
    auto& host = d.at("hosts").as_array()[0].as_object();
    host["remoteCodexPath"] = codex.string();
    host["codexAuthed"] = false;
    auto& agents = d.at("projects").as_array()[0].as_object().at("agents").as_array();
    auto agent = [](std::string id, std::string mode) {
      return bj::object{{"id", id}, {"kind", "codex"}, {"label", id}, {"createdAt", 3}, {"uiMode", "gui"}, {"model", "sol"},
                        {"effort", "default"}, {"permissionMode", mode}, {"hostId", "h1"}};
    };
    agents.push_back(agent("cx-ask", "ask"));
    agents.push_back(agent("cx-again", "ask"));
    agents.push_back(agent("cx-new", "autoReview"));
    agents.push_back(agent("cx-full", "fullAccess"));
    std::ofstream(s.doc(), std::ios::trunc) << bj::serialize(d);
  }
  auto host_flag = [&]() -> bj::value {
    bj::value d = bj::parse(fs::read_file(s.doc()).value_or("{}"));
    return d.at("hosts").as_array()[0].at("codexAuthed");
  };
  Child app = app_start(s);
  AppStopAtEnd app_stop_at_end{s, app};
  Page p = test_support::page_ready(s.url_file());
  auto spawn = [&](const char* id) {
    return test_support::agents_call(p, "gui_spawn", {{"projectId", "p1"}, {"agentId", id}}, 90s);
  };
  const std::pair<std::string, std::string> login_required{"error", R"("harnessLoginRequired")"};
  const std::pair<std::string, std::string> no_sandbox{"error", R"("codexSandboxUnavailable")"};

  // Not signed in: refused, and nothing kept.
  EXPECT_EQ(spawn("cx-ask"), login_required) << s.app_log();
  EXPECT_EQ(host_flag(), false);
  EXPECT_FALSE(s.log_has("codex.sandbox_probe")) << s.app_log();

  // Signed in on the host: the yes is kept, the sandbox probed once and
  // found working, and the spawn goes on past its checks.
  std::ofstream(signed_in) << "yes\n";
  auto first = spawn("cx-ask");
  EXPECT_NE(first, login_required) << s.app_log();
  EXPECT_NE(first, no_sandbox) << s.app_log();
  EXPECT_EQ(s.log_count("gui.spawn_refused agent=cx-ask"), 1u) << s.app_log();
  EXPECT_TRUE(s.log_has("INFO host.codex_login.verified host_id=h1")) << s.app_log();
  EXPECT_EQ(host_flag(), true);
  EXPECT_EQ(s.log_count("INFO codex.sandbox_probe host_id=h1 version=" + version + " verdict=ok"), 1u) << s.app_log();
  // The kept flag needs no second live check; the kept verdict no second
  // sandbox run (its line says what was remembered).
  std::filesystem::remove(signed_in);
  auto second = spawn("cx-again");
  EXPECT_NE(second, login_required) << s.app_log();
  EXPECT_EQ(s.log_count("gui.spawn_refused agent=cx-again"), 0u) << s.app_log();
  EXPECT_EQ(s.log_count("INFO host.codex_login.verified host_id=h1"), 1u) << s.app_log();
  EXPECT_EQ(s.log_count("INFO codex.sandbox_probe host_id=h1 version=" + version + " verdict=ok"), 2u) << s.app_log();

  // A newer Codex on the host whose sandbox fails: probed afresh, refused;
  // full access uses no sandbox and is not probed.
  std::ofstream(newer) << "yes\n";
  EXPECT_EQ(spawn("cx-new"), no_sandbox) << s.app_log();
  EXPECT_EQ(s.log_count("INFO codex.sandbox_probe host_id=h1 version=codex-cli 999.0.0 verdict=unavailable"), 1u)
      << s.app_log();
  const size_t probes = s.log_count("codex.sandbox_probe");
  auto full = spawn("cx-full");
  EXPECT_NE(full, no_sandbox) << s.app_log();
  EXPECT_EQ(s.log_count("gui.spawn_refused agent=cx-full"), 0u) << s.app_log();
  EXPECT_EQ(s.log_count("codex.sandbox_probe"), probes) << s.app_log();
}

}  // namespace
}  // namespace quorrin::app
