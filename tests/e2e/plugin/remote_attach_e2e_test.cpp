// Terminal agents on an SSH host, attached through the agents plugin's own
// command against a real loopback sshd (its sessions see a tmux server of
// the test), ssh run inside this PC's distribution (the wsl.exe stand-in),
// the host's shared master carrying the agent's port block, and a real
// mosh-server for the mosh road.
#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <fstream>
#include <thread>
#include <tuple>

#include "base/crypto/crypto.h"
#include "base/json/write.h"
#include "base/testing/immutable.h"
#include "base/testing/log_capture.h"
#include "plugin/harness/claude_hooks.h"
#include "base/testing/run_program.h"
#include "base/testing/temp_dir.h"
#include "plugin/agent_place/agent_background.h"
#include "plugin/lifecycle/orphan_sweep.h"
#include "plugin/terminal/attach_transport.h"
#include "plugin/lifecycle/close_assessment_local.h"
#include "plugin/remote_seed/base_seed.h"
#include "plugin/remote_seed/runner.h"
#include "plugin/remote_seed/script.h"
#include "plugin/remote_seed/seed_inputs.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/lifecycle/cleanup_exec.h"
#include "plugin/vuvudazid/instances.h"
#include "plugin/kernel/handler_helpers.h"
#include "plugin/lifecycle/removal.h"
#include "plugin/terminal/terminal_commands.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/remote_paths.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/test_support.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/terminal/terminal_state.h"
#include "plugin/agent_place/clone_state.h"
#include "plugin/agent_place/terminal_sessions.h"
#include "plugin/hosts/host_masters.h"
#include "plugin/hosts/host_state.h"
#include "plugin/command_run/command_runs.h"
#include "plugin/startup.h"
#include "tests/fakes/fake_model.h"
#include "tests/support/host_engine_link.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::agents {
namespace {

namespace bj = boost::json;
namespace vz = vuvudazid;
namespace tp = transport;
using namespace std::chrono_literals;
using test_support::LogCapture;

// The harness on the host: shows what it was started with, answers lines.
constexpr std::string_view kFakeClaude = R"(#!/bin/sh
printf 'fake-claude ready agent=%s port=%s project=%s lang=%s\n' "$QUORRIN_AGENT_ID" "$QUORRIN_PORT_BASE" "$QUORRIN_PROJECT_ID" "$LANG"
printf 'args:'; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'
while IFS= read -r line; do printf 'you said: %s\n' "$line"; done
)";

struct World {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  test_support::TempDir local_tmux{"quorrin-tmux"};
  World() {
    sshd.write_client_config(wsl.home(), {"box", "box2", "box3"});
    test_support::append_dead_host(wsl.home(), "deadbox");
    // The host reaches origins over ssh as "gitbox" (this sshd again). ssh
    // reads the passwd entry's home, not HOME: git on the host is told
    // where its configuration is, as a user's core.sshCommand would.
    sshd.write_client_config(host_home(), {"gitbox"});
    std::ofstream(host_home() / ".gitconfig") << "[core]\n\tsshCommand = ssh -F " << host_ssh_config() << "\n";
    ::setenv("TMUX_TMPDIR", local_tmux.path().c_str(), 1);
    ::unsetenv("TMUX");
    tp::host_wsl_forget_all();
  }
  std::filesystem::path host_home() const { return sshd_dir.path() / "home"; }
  std::string host_ssh_config() const { return (host_home() / ".ssh/config").string(); }
  // The folder of git's ssh sockets on the host for an app root, as the
  // host's script picks it in a session there (its HOME and TMPDIR).
  std::filesystem::path git_sockets(const std::filesystem::path& root) const {
    auto r = test_support::run_program(
        std::vector<std::string>{"/bin/bash", "-c",
                                 remote_seed::git_ssh_multiplex_block(root.string(), {"ssh://gitbox/r"}) +
                                     "printf '%s' \"${QUORRIN_GIT_SSHDIR:-}\""},
        std::map<std::string, std::string>{{"HOME", host_home().string()},
                                           {"TMPDIR", (sshd_dir.path() / "tmp").string()},
                                           {"XDG_RUNTIME_DIR", ""},
                                           {"PATH", std::getenv("PATH")}});
    return r.out;
  }
  // The socket of git's master to gitbox in that folder, as ssh names it.
  std::string git_master(const std::filesystem::path& dir) const {
    auto g = test_support::run_program(std::vector<std::string>{"/usr/bin/ssh", "-F", host_ssh_config(), "-o",
                                                                "ControlPath=" + (dir / "git-%C").string(), "-G", "gitbox"},
                                       std::map<std::string, std::string>{});
    auto at = g.out.find("\ncontrolpath ");
    return at == std::string::npos ? std::string() : g.out.substr(at + 13, g.out.find('\n', at + 13) - at - 13);
  }
  // Ends git's master to gitbox of an app root on the host, if it runs.
  void git_master_exit(const std::filesystem::path& root) const {
    const auto dir = git_sockets(root);
    if (dir.empty()) return;
    (void)test_support::run_program(
        std::vector<std::string>{"/usr/bin/ssh", "-F", host_ssh_config(), "-S", (dir / "git-%C").string(), "-O", "exit", "gitbox"},
        std::map<std::string, std::string>{});
  }
  // tmux on the host's server.
  test_support::ProgramRun host_tmux(std::vector<std::string> words) const {
    std::vector<std::string> argv{"/usr/bin/tmux", "-L", "quorrin"};
    argv.insert(argv.end(), words.begin(), words.end());
    return test_support::run_program(argv, std::map<std::string, std::string>{{"TMUX_TMPDIR", sshd.tmux_dir().string()}});
  }
};

World* world = nullptr;
class WorldEnv : public ::testing::Environment {
 public:
  void SetUp() override { world = new World(); }
  void TearDown() override {
    (void)world->host_tmux({"kill-server"});
    delete world;
    world = nullptr;
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new WorldEnv);

void env_set(const char* k, const char* v) { v ? ::setenv(k, v, 1) : ::unsetenv(k); }

// One app's plugin state over a document file with one project, its agents
// on hosts, and a dispatcher that runs the terminal commands.
struct App {
  vz::testing::TestApp app;
  test_support::TempDir dir{"quorrin-remote"};
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
  CommandRuns runs;
  Dispatcher d{Dispatcher::Hooks{[this] { return st.get(); }, [this] { return &runs; },
                                 [](std::function<void()> f) { f(); }, [](std::function<void()> f) { f(); }}};
  // Words that a shell or tmux would read otherwise, on the way to the host.
  std::filesystem::path project() const { return dir.path() / "pro j's $HOME; x"; }
  std::filesystem::path claude() const { return dir.path() / "bin \"q\" `id`" / "claude"; }
  std::filesystem::path base() const { return dir.path() / base_leaf; }
  std::string base_leaf = "base";

  explicit App(const std::function<void(vz::Vuvudazid&)>& edit, std::string base_leaf_ = "base") : base_leaf(std::move(base_leaf_)) {
    std::filesystem::create_directories(project());
    std::filesystem::create_directories(claude().parent_path());
    std::ofstream(claude()) << kFakeClaude;
    std::filesystem::permissions(claude(), std::filesystem::perms::owner_all);
    vz::Vuvudazid doc;
    vz::Project p;
    p.id = "p1";
    p.name = "Alpha";
    p.path = project();
    doc.projects.push_back(p);
    vz::Host h;
    h.id = "h1";
    h.alias = "box";
    h.remote_base_root = base();
    h.remote_claude_path = claude().string();
    doc.hosts.push_back(h);
    edit(doc);
    app.write(app.document(), vz::vuvudazid_serialize(doc).value());
    st->vuvudazid = app.state;
    st->notifier = app.notifier;
    st->events = app.events;
    st->folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "config", app.dir.path() / "data",
                                                        app.dir.path() / "home");
    EXPECT_TRUE(instance_declare(*st, {}));
    auto access = vz::vuvudazid_locate(st->vuvudazid_context());
    EXPECT_TRUE(access);
    if (access) (void)access->read();
    terminal_commands_install(d);
  }
  ~App() {
    std::vector<std::string> ids;
    for (auto& [id, s] : *st->get<TerminalSessions>().sessions.lock()) ids.push_back(id);
    (void)pty_sessions_evict(*st, ids);
    transport::transport_masters_reap_all(*st->get<HostState>().masters);
    world->git_master_exit(base());
  }
  // The project's origin as the host clones it: over ssh to gitbox, at
  // the bare repository `bare` (which this PC pushes to by its path).
  std::string origin_over_ssh(const std::filesystem::path& bare) const {
    const std::string url = "ssh://gitbox" + bare.string();
    EXPECT_EQ(test_support::run_program(std::vector<std::string>{"/usr/bin/git", "-C", project().string(), "remote", "set-url", "origin", url},
                                        std::map<std::string, std::string>{})
                  .status,
              0);
    return url;
  }
  static vz::Agent agent(std::string id, std::optional<std::string> host = "h1") {
    vz::Agent a;
    a.id = std::move(id);
    a.kind = vz::HarnessKind::claude;
    a.ui_mode = vz::UiMode::terminal;
    a.model = "sonnet";
    a.host_id = std::move(host);
    return a;
  }
  // ("ok" | "error", body)
  std::pair<std::string, std::string> call(std::string_view cmd, bj::object args) {
    auto answer = std::make_shared<std::optional<platform::shell::IpcAnswer>>();
    platform::shell::Invocation inv;
    inv.cmd = "plugin:agents|" + std::string(cmd);
    inv.args = std::move(args);
    inv.responder = platform::shell::Responder([answer](platform::shell::IpcAnswer a) { *answer = std::move(a); });
    EXPECT_TRUE(d.invoke(std::string(cmd), inv));
    if (!*answer) return {"none", ""};
    return {(*answer)->ok ? "ok" : "error", (*answer)->body};
  }
  std::pair<std::string, std::string> attach(std::string_view agent, int rows = 30, int cols = 100) {
    return call("agent_attach", {{"agentId", agent}, {"rows", rows}, {"cols", cols}});
  }
  vz::Vuvudazid doc() { return vz::vuvudazid_parse(app.read(app.document())).value(); }
  const vz::Agent& agent_in(const vz::Vuvudazid& d, std::string_view id) {
    for (const auto& a : d.projects[0].agents)
      if (a.id == id) return a;
    throw std::runtime_error("no agent");
  }
  std::shared_ptr<pty::PtySession> session(const std::string& agent) {
    auto g = st->get<TerminalSessions>().sessions.lock();
    auto it = g->find(agent);
    return it == g->end() ? nullptr : it->second;
  }
};

std::string all_lines(const LogCapture& logs) {
  std::string out;
  for (const auto& l : logs.lines()) out += l + "\n";
  return out;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

std::string capture(const std::string& target) {
  return world->host_tmux({"capture-pane", "-p", "-J", "-t", target}).out;
}

// Whether this side's 127.0.0.1:port can be bound (nobody listens there).
bool port_free(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The first attach prepares the host's session (three panes, the agent's
// environment, the harness of the host's record), forwards its port block
// once, and a reattach only resizes. A second app instance finds the
// session alive and takes the fast path; a session killed on the host is
// evicted on the next attach, its forward forgotten and opened again.
TEST(RemoteAttach, FreshAttachReattachFastPathAndADeadSessionReplaced) {
  env_set("QUORRIN_FORCE_SSH", "");  // set, even empty: ssh
  env_set("QUORRIN_FORCE_MOSH", "1");
  // Ports from 64000: outside the ephemeral range, no one else's.
  App a([](vz::Vuvudazid& d) {
    auto ag = App::agent("a1");
    d.projects[0].agents.push_back(ag);
  });
  {
    auto access = vz::vuvudazid_locate(a.st->vuvudazid_context());
    auto edit = access->read_locked();
    edit->document().projects[0].agents[0].clone_path = a.project();
    ASSERT_TRUE(vz::vuvudazid_commit(*edit));
  }
  (void)vz::vuvudazid_locate(a.st->vuvudazid_context())->read();
  LogCapture logs;
  auto r = a.attach("a1");
  ASSERT_EQ(r.first, "ok") << r.second;
  EXPECT_EQ(engine_link::launch_guard_count(*a.st->launch_guards, "a1"), 0u);
  // The split the host's server shows is remembered by the attach itself,
  // so the page's first resize runs no tmux on the main thread.
  auto ratio = split_ratio_lookup(*a.st, "a1");
  ASSERT_TRUE(ratio.has_value());
  EXPECT_GT(*ratio, 0.5);
  EXPECT_LT(*ratio, 0.8);
  const std::string s = "quorrin-p1-a1";
  EXPECT_EQ(world->host_tmux({"list-panes", "-t", "=" + s + ":", "-F", "#{pane_index}"}).out, "0\n1\n2\n");
  EXPECT_EQ(world->host_tmux({"show-environment", "-t", "=" + s, "QUORRIN_PROJECT_ID"}).out, "QUORRIN_PROJECT_ID=p1\n");
  // The first stored slot of the project is 0: ports 5000 to 5099.
  EXPECT_EQ(a.agent_in(a.doc(), "a1").port_slot, 0u);
  EXPECT_TRUE(eventually([&] {
    return capture("=" + s + ":.0").find("fake-claude ready agent=a1 port=5000 project=p1 lang=C.UTF-8") != std::string::npos;
  })) << capture("=" + s + ":.0");
  // Its own clone on the host, made from the host's copy of the project.
  const auto clone = a.base() / "clones/p1/a1";
  EXPECT_EQ(world->host_tmux({"display-message", "-p", "-t", "=" + s + ":.0", "#{pane_current_path}"}).out,
            clone.string() + "\n");
  EXPECT_EQ(a.agent_in(a.doc(), "a1").clone_path, clone);
  EXPECT_TRUE(std::filesystem::exists(a.base() / "support/tmux.conf"));
  EXPECT_TRUE(logs.has("INFO remote_launch_prepared agent=a1 first_launch=true claim=none continue=false plan=inline"));
  EXPECT_TRUE(logs.has("INFO agent_attach.transport agent_id=a1 transport=ssh reason=force-ssh-env"));
  EXPECT_TRUE(logs.has("INFO pty.spawn transport=ssh via=wsl session=quorrin-p1-a1 fresh=1"));
  EXPECT_TRUE(logs.has("INFO spawn agent=a1 mode=isolated model=sonnet"));
  // The host's folder as the app's folder there names it: neither the host
  // nor its user is in the line.
  ASSERT_EQ(logs.matching("INFO spawn agent=a1 ").size(), 1u);
  EXPECT_TRUE(logs.matching("INFO spawn agent=a1 ")[0].ends_with(" cwd=p1/a1")) << logs.matching("INFO spawn agent=a1 ")[0];
  size_t forward_lines = logs.matching("agent_port_forward_open").size();
  EXPECT_EQ(forward_lines, 1u);
  EXPECT_EQ(a.st->get<HostState>().masters->port_forwards.count("a1") + logs.matching("agent_port_forward_open_failed").size(), 1u)
      << "an entry for an opened forward, none for a failed one";

  ASSERT_EQ(a.attach("a1", 40, 120).first, "ok");
  EXPECT_TRUE(logs.has("INFO agent_attach reattach agent=a1 rows=40 cols=120"));
  // The split is read on the host's server, where the agent's session is:
  // moved there, it is what is remembered.
  auto left_share = [&] {
    auto w = world->host_tmux({"display-message", "-p", "-t", "=" + s + ":^.{top-left}", "#{pane_width} #{window_width}"}).out;
    double pane = 0, window = 1;
    std::sscanf(w.c_str(), "%lf %lf", &pane, &window);
    return pane / window;
  };
  ASSERT_EQ(world->host_tmux({"resize-pane", "-t", "=" + s + ":^.{top-left}", "-x", "30%"}).status, 0);
  ASSERT_EQ(a.call("capture_split_ratio", {{"agentId", "a1"}}).first, "ok");
  ratio = split_ratio_lookup(*a.st, "a1");
  ASSERT_TRUE(ratio.has_value());
  EXPECT_NEAR(*ratio, left_share(), 0.02);
  EXPECT_LT(*ratio, 0.4);
  ASSERT_EQ(a.call("resize_pty", {{"agentId", "a1"}, {"rows", 40}, {"cols", 120}}).first, "ok");
  EXPECT_EQ(logs.matching("agent_port_forward_open").size(), forward_lines) << "a reattach forwards nothing";
  EXPECT_EQ(logs.matching("pty.spawn").size(), 1u);

  // Another instance of the app: its sessions map is empty, the host's
  // session lives.
  logs.clear();
  // A host seeded before its hooks were: the reattach puts them back, once.
  const auto hook_script = a.base() / "support/quorrin-claude-hooks.sh";
  EXPECT_TRUE(std::filesystem::exists(a.base() / "support/quorrin-hooks-settings.json"));
  std::filesystem::remove(hook_script);
  {
    App b([&](vz::Vuvudazid& d) { d = a.doc(); });
    // The lease files are per app folder, so b may claim a1.
    ASSERT_EQ(b.attach("a1").first, "ok");
    EXPECT_TRUE(logs.has("INFO remote_reattach_fast_path agent=a1 session=quorrin-p1-a1 (alive; skipping seed)"));
    EXPECT_FALSE(logs.has("remote_launch_prepared"));
    EXPECT_TRUE(logs.has("INFO pty.spawn transport=ssh via=wsl session=quorrin-p1-a1"));
    EXPECT_FALSE(logs.has("fresh=1"));
    EXPECT_TRUE(b.st->get<HostState>().mosh_rtt->get("h1").has_value()) << "the probe's time is the host's round trip";
    EXPECT_TRUE(eventually([&] { return logs.has("INFO hooks.refresh host support=updated base=" + a.base().parent_path().filename().string() + "/base"); }));
    EXPECT_TRUE(std::filesystem::exists(hook_script));
  }

  // The host's session ends: a's terminal dies; its next attach replaces it.
  logs.clear();
  auto old = a.session("a1");
  ASSERT_TRUE(old);
  (void)world->host_tmux({"kill-session", "-t", "=" + s});
  ASSERT_TRUE(eventually([&] { return !old->alive->load(); }));
  a.st->get<HostState>().masters->port_forwards["a1"] = "h1";  // as an open forward would have left it
  ASSERT_EQ(a.attach("a1").first, "ok");
  EXPECT_TRUE(logs.has("INFO agent_port_forward_invalidated agent=a1 (master lost; re-forwards on reattach)"));
  EXPECT_TRUE(logs.has("INFO agent_attach agent=a1 evicted stale dead remote session; reattaching fresh"));
  EXPECT_FALSE(logs.has("remote_reattach_fast_path"));
  EXPECT_TRUE(logs.has("session=quorrin-p1-a1 fresh=1"));
  EXPECT_EQ(logs.matching("agent_port_forward_open").size(), 1u) << "forwarded again after the invalidation";
  EXPECT_NE(a.session("a1"), old);
  (void)world->host_tmux({"kill-session", "-t", "=" + s});
  env_set("QUORRIN_FORCE_SSH", nullptr);
  env_set("QUORRIN_FORCE_MOSH", nullptr);
}

// What refuses an attach, and what each refusal leaves: the host record
// missing, a cleanup of the project (the lease this attach claimed given
// back), another holder of the lease, a host that is not provisioned (the
// lease kept), a folder missing on the host.
TEST(RemoteAttach, RefusalsAndWhatTheyLeave) {
  env_set("QUORRIN_FORCE_SSH", "1");
  App a([](vz::Vuvudazid& d) {
    d.projects[0].agents.push_back(App::agent("a-nohost", "h-gone"));
    d.projects[0].agents.push_back(App::agent("a-clean"));
    d.projects[0].agents.push_back(App::agent("a-held"));
    d.projects[0].agents.push_back(App::agent("a-raw", "h-raw"));
    vz::Host raw;
    raw.id = "h-raw";
    raw.alias = "box2";
    d.hosts.push_back(raw);
    d.projects[0].agents.push_back(App::agent("a-bad", "h-bad"));
    auto codex = App::agent("a-codex");
    codex.kind = vz::HarnessKind::codex;
    d.projects[0].agents.push_back(codex);
    vz::Host bad;
    bad.id = "h-bad";
    bad.alias = "box3";
    bad.remote_base_root = "/dev/null/base";  // nothing can be written there
    d.hosts.push_back(bad);
  });
  LogCapture logs;
  EXPECT_EQ(a.attach("a-nohost"), (std::pair<std::string, std::string>{"error", R"("host not found for remote agent")"}));
  EXPECT_EQ(a.attach("nobody"), (std::pair<std::string, std::string>{"error", R"("agent not found")"}));

  auto owners = a.app.dir.path() / "data" / "runtime" / "owners";
  {
    // A cleanup marker of the project in the document's settings.
    auto access = vz::vuvudazid_locate(a.st->vuvudazid_context());
    auto edit = access->read_locked();
    edit->document().settings.extra.insert_or_assign("cleanupMarkers", bj::parse(
        R"({"op1":{"phase":"deleting","ownerInstance":"other","operationId":"op1",)"
        R"("footprint":{"host":"local","roots":[],"project":"p1"}}})"));
    ASSERT_TRUE(vz::vuvudazid_commit(*edit));
  }
  (void)vz::vuvudazid_locate(a.st->vuvudazid_context())->read();
  auto clean = a.attach("a-clean");
  if (clean.second == R"("cleanupInProgress")") {
    EXPECT_TRUE(logs.has("INFO agent_attach.refused agent=a-clean reason=cleanupInProgress"));
    EXPECT_FALSE(a.st->get<PlaceState>().owner_leases.lock()->contains("a-clean")) << "the lease this attach took is given back";
  } else {
    ADD_FAILURE() << "the cleanup marker did not refuse: " << clean.second;
  }
  {
    auto access = vz::vuvudazid_locate(a.st->vuvudazid_context());
    auto edit = access->read_locked();
    edit->document().settings.extra.erase("cleanupMarkers");
    ASSERT_TRUE(vz::vuvudazid_commit(*edit));
  }
  (void)vz::vuvudazid_locate(a.st->vuvudazid_context())->read();

  std::filesystem::create_directories(owners);
  int fd = ::open((owners / "a-held.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::write(fd, "Quorrin Elsewhere\n", 18), 18);
  EXPECT_EQ(a.attach("a-held"), (std::pair<std::string, std::string>{"error", R"("agentOwnedElsewhere:Quorrin Elsewhere")"}));
  EXPECT_FALSE(logs.has("agent_attach.refused agent=a-held"));
  ::close(fd);

  EXPECT_EQ(a.attach("a-raw"),
            (std::pair<std::string, std::string>{
                "error", R"x("host is not provisioned yet (probe/provision it before adding a remote agent)")x"}));
  EXPECT_TRUE(a.st->get<PlaceState>().owner_leases.lock()->contains("a-raw")) << "a failed preparation keeps the lease";
  for (const char* id : {"a-raw", "a-clean", "a-held"})
    EXPECT_EQ(engine_link::launch_guard_count(*a.st->launch_guards, id), 0u) << id;
  // A slot stored by a preparation that then failed is given back.
  auto bad = a.attach("a-bad");
  EXPECT_EQ(bad.first, "error");
  // The runner's own error, as it came.
  EXPECT_TRUE(bad.second.starts_with(R"("rsync tree up failed (code Some()")) << bad.second;
  // The launch's guard gave it back (the guard's own line goes to stderr).
  EXPECT_FALSE(a.agent_in(a.doc(), "a-bad").port_slot.has_value());
  // A harness without a terminal command: its clone is prepared, its
  // empty launch command refused by the terminal, and no session starts.
  EXPECT_EQ(a.attach("a-codex"),
            (std::pair<std::string, std::string>{"error", R"("harnessTerminalUnsupported")"}));
  EXPECT_NE(world->host_tmux({"has-session", "-t", "=quorrin-p1-a-codex"}).status, 0);
  EXPECT_EQ(a.session("a-codex"), nullptr);
  env_set("QUORRIN_FORCE_SSH", nullptr);
}

// On a host as on this PC: two attaches at once leave one terminal and one
// client of the host's session; a restart throws the session away and the
// next attach starts the harness anew.
TEST(RemoteAttach, TwoAttachesAtOnceLeaveOneSessionAndARestartStartsAFreshHarness) {
  env_set("QUORRIN_FORCE_SSH", "1");
  App a([](vz::Vuvudazid& d) { d.projects[0].agents.push_back(App::agent("c1")); });
  const std::string target = "=quorrin-p1-c1";
  std::pair<std::string, std::string> r1, r2;
  std::thread t1([&] { r1 = a.attach("c1"); });
  std::thread t2([&] { r2 = a.attach("c1"); });
  t1.join();
  t2.join();
  EXPECT_EQ(r1.first, "ok") << r1.second;
  EXPECT_EQ(r2.first, "ok") << r2.second;
  EXPECT_EQ(a.st->get<TerminalSessions>().sessions.lock()->count("c1"), 1u);
  EXPECT_TRUE(eventually([&] { return capture(target + ":.0").find("fake-claude ready agent=c1") != std::string::npos; }))
      << capture(target + ":.0");
  EXPECT_TRUE(eventually([&] { return world->host_tmux({"list-clients", "-t", target, "-F", "x"}).out == "x\n"; }))
      << world->host_tmux({"list-clients", "-t", target}).out;
  EXPECT_EQ(world->host_tmux({"list-panes", "-t", target + ":", "-F", "x"}).out, "x\nx\nx\n");

  ASSERT_EQ(a.call("write_to_pty", {{"agentId", "c1"}, {"data", "before restart\r"}}).first, "ok");
  ASSERT_TRUE(eventually([&] { return capture(target + ":.0").find("you said: before restart") != std::string::npos; }))
      << capture(target + ":.0");
  EXPECT_EQ(a.call("agent_restart", {{"agentId", "c1"}}).first, "ok");
  EXPECT_NE(world->host_tmux({"has-session", "-t", target}).status, 0) << "the host's session is gone";
  EXPECT_FALSE(a.session("c1"));
  ASSERT_EQ(a.attach("c1").first, "ok");
  EXPECT_TRUE(eventually([&] { return capture(target + ":.0").find("fake-claude ready agent=c1") != std::string::npos; }))
      << capture(target + ":.0");
  EXPECT_EQ(capture(target + ":.0").find("before restart"), std::string::npos) << "a fresh harness";
  (void)pty_sessions_evict(*a.st, {"c1"});
  (void)world->host_tmux({"kill-session", "-t", target});
  env_set("QUORRIN_FORCE_SSH", nullptr);
}

// The launch guard holds the agent for as long as its attach runs, and lets
// go once it ends, whether it succeeded or failed. The distribution's ssh is
// slowed so the attach is caught in the middle.
TEST(RemoteAttach, TheLaunchGuardCountsTheAgentOnlyWhileItsAttachRuns) {
  env_set("QUORRIN_FORCE_SSH", "1");
  App a([](vz::Vuvudazid& d) {
    d.projects[0].agents.push_back(App::agent("g-ok"));
    d.projects[0].agents.push_back(App::agent("g-bad", "h-bad"));
    vz::Host bad;
    bad.id = "h-bad";
    bad.alias = "box";
    bad.remote_base_root = "/dev/null/base";  // nothing can be written there
    d.hosts.push_back(bad);
  });
  // The sandbox's own ssh wrapper, with a pause before it; put back after.
  const auto wrapper = world->wsl.distro_dir() / "usr/local/bin/ssh";
  struct Restore {
    std::filesystem::path p;
    std::string was;
    ~Restore() { std::ofstream(p, std::ios::trunc) << was; }
  } restore{wrapper, [&] {
    std::ifstream f(wrapper, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }()};
  ASSERT_TRUE(restore.was.starts_with("#!/bin/sh\n")) << restore.was;
  std::ofstream(wrapper, std::ios::trunc) << "#!/bin/sh\nsleep 0.05\n" << restore.was.substr(10);
  struct Case {
    const char* agent;
    const char* outcome;
  } cases[] = {{"g-ok", "ok"}, {"g-bad", "error"}};
  for (const auto& c : cases) {
    std::pair<std::string, std::string> r;
    std::atomic<bool> done{false};
    std::thread t([&] {
      r = a.attach(c.agent);
      done = true;
    });
    bool seen = eventually([&] { return engine_link::launch_guard_count(*a.st->launch_guards, c.agent) == 1; }, 20s);
    t.join();
    EXPECT_TRUE(seen) << c.agent << " was never counted while its attach ran";
    EXPECT_TRUE(done);
    EXPECT_EQ(r.first, c.outcome) << c.agent << ": " << r.second;
    EXPECT_EQ(engine_link::launch_guard_count(*a.st->launch_guards, c.agent), 0u) << c.agent;
  }
  (void)pty_sessions_evict(*a.st, {"g-ok"});
  (void)world->host_tmux({"kill-session", "-t", "=quorrin-p1-g-ok"});
  env_set("QUORRIN_FORCE_SSH", nullptr);
}

// The agent's port block through the host's master: opened once however
// often it is asked, listening on this side; cancelled by close; a failed
// open forgotten so the next one runs ssh again; close and invalidate of an
// agent without a forward do nothing.
TEST(RemoteAttach, PortForwardsOpenOnceReachTheHostAndAreCancelled) {
  App a([](vz::Vuvudazid& d) { d.projects[0].agents.push_back(App::agent("a1")); });
  auto host = agent_resolve_session_host(*a.st, "a1");
  ASSERT_TRUE(host) << host.error();
  const auto& target = *host->remote;
  LogCapture logs;
  const uint16_t base = port_base_for_slot(590);  // 64000: outside the ephemeral range
  EXPECT_EQ(base, 64000);
  agent_port_forward_open(*a.st, "a1", target, base);
  EXPECT_TRUE(logs.has("WARN agent_port_forward_open_failed agent=a1 host_id=h1 port_base=64000: ")) << "no master yet";
  EXPECT_FALSE(a.st->get<HostState>().masters->port_forwards.contains("a1"));
  tp::transport_master_ensure(*a.st->get<HostState>().masters, target);
  agent_port_forward_open(*a.st, "a1", target, base);
  agent_port_forward_open(*a.st, "a1", target, base);
  EXPECT_EQ(logs.matching("INFO agent_port_forward_opened agent=a1 host_id=h1 port_base=64000").size(), 1u);
  // This side listens on the block (the host is this machine, whose
  // "localhost" is the same address, so the far end is not dialled here).
  for (uint16_t p : {64000, 64042, 64099}) EXPECT_FALSE(port_free(p)) << p;
  EXPECT_TRUE(port_free(64100)) << "the block is 100 ports";
  agent_port_forward_close(*a.st, "a1", target, base);
  EXPECT_TRUE(logs.has("INFO agent_port_forward_closed agent=a1 host_id=h1 port_base=64000"));
  for (uint16_t p : {64000, 64099}) EXPECT_TRUE(port_free(p)) << "cancelled: " << p;
  logs.clear();
  agent_port_forward_close(*a.st, "a1", target, base);
  agent_port_forward_invalidate(*a.st, "a1");
  EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
}

// The state marks of a host agent's window, read and cleared on the host
// its session name leads to: an interrupt clears a busy state only when no
// background work keeps it busy; an acknowledge clears any; a session of an
// agent whose host is gone, or a name that is no agent's session, refused.
TEST(RemoteAttach, StateCommandsReachTheAgentsHost) {
  App a([](vz::Vuvudazid& d) {
    d.projects[0].agents.push_back(App::agent("a1"));
    d.projects[0].agents.push_back(App::agent("a2"));
    d.projects[0].agents.push_back(App::agent("a-gone", "h-gone"));
  });
  auto pane = agent_resolve_pane_host(*a.st, "quorrin-p1-a1");
  ASSERT_TRUE(pane);
  EXPECT_TRUE(std::holds_alternative<tp::Ssh>(*pane));
  auto nobody = agent_resolve_pane_host(*a.st, "quorrin-p1-nobody");
  ASSERT_TRUE(nobody);
  EXPECT_EQ(*nobody, tp::transport_this_pc_wsl());
  auto opt = [](const std::string& s, const std::string& k) {
    return world->host_tmux({"show-options", "-wv", "-t", "=" + s + ":", k}).out;
  };
  auto mark = [](const std::string& s, const std::string& state, bool bg) {
    (void)world->host_tmux({"new-session", "-d", "-s", s, "sleep 60"});
    (void)world->host_tmux({"set-option", "-w", "-t", "=" + s + ":", "@quorrin_claude_state", state});
    if (bg) (void)world->host_tmux({"set-option", "-w", "-t", "=" + s + ":", "@quorrin_claude_bg", "1"});
  };
  struct Case {
    std::string agent, state;
    bool bg, cleared;
  };
  for (const Case& c : std::vector<Case>{{"a1", "busy", false, true}, {"a2", "busy", true, false}}) {
    std::string s = "quorrin-p1-" + c.agent;
    mark(s, c.state, c.bg);
    EXPECT_EQ(a.call("state_interrupt", {{"sessionName", s}}),
              (std::pair<std::string, std::string>{"ok", c.cleared ? "true" : "false"}))
        << c.agent;
    EXPECT_EQ(opt(s, "@quorrin_claude_state"), c.cleared ? "" : c.state + "\n") << c.agent;
  }
  (void)world->host_tmux({"set-option", "-w", "-t", "=quorrin-p1-a1:", "@quorrin_claude_state", "done"});
  EXPECT_EQ(a.call("state_interrupt", {{"sessionName", "quorrin-p1-a1"}}).second, "false");
  EXPECT_EQ(a.call("state_ack", {{"sessionName", "quorrin-p1-a2"}}).first, "ok");
  EXPECT_EQ(opt("quorrin-p1-a2", "@quorrin_claude_state"), "");
  EXPECT_EQ(a.call("state_ack", {{"sessionName", "quorrin-p1-a-gone"}}),
            (std::pair<std::string, std::string>{"error", R"("host not found for remote agent")"}));
  EXPECT_EQ(a.call("state_interrupt", {{"sessionName", "other"}}).first, "error");
  for (const char* s : {"quorrin-p1-a1", "quorrin-p1-a2"}) (void)world->host_tmux({"kill-session", "-t", std::string("=") + s});
}

// The reconnect probe of a host agent: alive with the host up (a dead
// terminal of a live session evicted, its forward forgotten), gone once the
// session is killed, unreachable once the host's sshd is stopped; an agent
// on this PC is refused.
TEST(RemoteAttach, TheReconnectProbeSeesAliveGoneAndUnreachable) {
  test_support::TempDir own_dir{"quorrin-sshd-probe"};
  auto own = std::make_unique<test_support::LocalSshd>(own_dir.path());
  own->append_client_config(world->wsl.home(), {"probebox"});
  App a([](vz::Vuvudazid& d) {
    d.projects[0].agents.push_back(App::agent("a1"));
    d.projects[0].agents.push_back(App::agent("a-here", std::nullopt));
    vz::Host h;
    h.id = "h-probe";
    h.alias = "probebox";
    d.hosts.push_back(h);
    d.projects[0].agents.push_back(App::agent("a-p", "h-probe"));
  });
  auto probe = [&](const char* id) { return a.call("agent_probe_session", {{"agentId", id}}); };
  EXPECT_EQ(probe("a-here"), (std::pair<std::string, std::string>{"error", R"("reconnect probe is only for remote agents")"}));
  env_set("QUORRIN_FORCE_SSH", "1");
  ASSERT_EQ(a.attach("a1").first, "ok");
  auto s = a.session("a1");
  ASSERT_TRUE(s);
  // The terminal dies while the host's session lives.
  s->killer();
  ASSERT_TRUE(eventually([&] { return !s->alive->load(); }));
  a.st->get<HostState>().masters->port_forwards["a1"] = "h1";
  LogCapture logs;
  EXPECT_EQ(probe("a1").second, R"("alive")");
  EXPECT_TRUE(logs.has("INFO agent_probe_session agent=a1 outcome=Alive"));
  EXPECT_TRUE(logs.has("INFO agent_probe_session agent=a1 evicted stale session for reconnect"));
  EXPECT_TRUE(logs.has("INFO agent_port_forward_invalidated agent=a1"));
  EXPECT_FALSE(a.session("a1"));
  (void)world->host_tmux({"kill-session", "-t", "=quorrin-p1-a1"});
  EXPECT_EQ(probe("a1").second, R"("gone")");

  auto other = test_support::run_program({"/usr/bin/tmux", "-L", "quorrin", "new-session", "-d", "-s", "quorrin-p1-a-p", "sleep 60"},
                                         std::map<std::string, std::string>{{"TMUX_TMPDIR", own->tmux_dir().string()}});
  ASSERT_EQ(other.status, 0);
  EXPECT_EQ(probe("a-p").second, R"("alive")");
  own->kill_all();
  EXPECT_EQ(probe("a-p").second, R"("unreachable")");
  EXPECT_TRUE(logs.has("INFO agent_probe_session agent=a-p outcome=Unreachable"));
  (void)test_support::run_program({"/usr/bin/tmux", "-L", "quorrin", "kill-server"},
                                  std::map<std::string, std::string>{{"TMUX_TMPDIR", own->tmux_dir().string()}});
  env_set("QUORRIN_FORCE_SSH", nullptr);
}

// A host in the mosh watchdog set, and the choice's table.
struct Choice : ::testing::Test {
  App a{[](vz::Vuvudazid& d) { d.projects[0].agents.push_back(App::agent("a1")); }};
  bool client = true;
  std::optional<bool> preflight_answer;
  int preflights = 0;
  std::vector<std::function<void()>> started;
  TransportChoiceServices svc() {
    TransportChoiceServices s;
    s.local_client = [this] { return client; };
    s.preflight = [this](const tp::HostTransport&, const MoshParams&) {
      ++preflights;
      return preflight_answer.value_or(false);
    };
    s.spawn = [this](std::function<void()> f) { started.push_back(std::move(f)); };
    return s;
  }
  SessionHost host(std::optional<std::string> server, std::optional<bool> reachable) {
    auto h = agent_resolve_session_host(*a.st, "a1").value();
    h.remote->mosh_server_path = std::move(server);
    h.remote->mosh_reachable = reachable;
    return h;
  }
  std::optional<MoshParams> choose(const SessionHost& h) {
    return agent_attach_choose_transport(*a.st, "a1", h, agent_transport_target(h), svc());
  }
  void TearDown() override {
    env_set("QUORRIN_FORCE_SSH", nullptr);
    env_set("QUORRIN_FORCE_MOSH", nullptr);
  }
};

TEST_F(Choice, OverridesAndTheWatchdogSet) {
  LogCapture logs;
  const auto pre = "INFO agent_attach.transport agent_id=a1 transport=";
  auto local = agent_resolve_session_host(*a.st, "a1").value();
  local.remote.reset();
  env_set("QUORRIN_FORCE_MOSH", "1");
  EXPECT_FALSE(choose(local));
  EXPECT_FALSE(logs.has("agent_attach.transport")) << "no line for an agent on this PC";

  a.st->get<HostState>().mosh_watchdog_hosts.lock()->insert("h1");
  EXPECT_FALSE(choose(host("/usr/bin/mosh-server", true)));
  EXPECT_TRUE(logs.has(std::string(pre) + "ssh reason=watchdog-tripped"));
  env_set("QUORRIN_FORCE_SSH", "");
  EXPECT_FALSE(choose(host("/usr/bin/mosh-server", true)));
  EXPECT_TRUE(logs.has(std::string(pre) + "ssh reason=force-ssh-env")) << "an empty value still forces";
  env_set("QUORRIN_FORCE_SSH", nullptr);
  a.st->get<HostState>().mosh_watchdog_hosts.lock()->clear();

  // Forced mosh: no sample, stored unreachable, still mosh.
  EXPECT_EQ(choose(host("/usr/bin/mosh-server", false)), (MoshParams{"/usr/bin/mosh-server", "C.UTF-8"}));
  EXPECT_TRUE(logs.has(std::string(pre) + "mosh reason=force-mosh-env"));
  client = false;
  EXPECT_FALSE(choose(host("/usr/bin/mosh-server", true)));
  EXPECT_TRUE(logs.has("WARN agent_attach.transport agent_id=a1 transport=ssh reason=force-mosh-no-local-client"));
  client = true;
  EXPECT_FALSE(choose(host(std::nullopt, std::nullopt)));
  EXPECT_FALSE(choose(host(std::nullopt, std::nullopt)));
  EXPECT_EQ(logs.matching("WARN agent_attach.transport agent_id=a1 transport=ssh reason=force-mosh-no-server-path").size(), 2u);
  EXPECT_EQ(started.size(), 1u) << "the server is looked for once per host per run";
  EXPECT_EQ(preflights, 0);
}

TEST_F(Choice, TheRoundTripAndTheStoredFactsDecide) {
  LogCapture logs;
  const std::string pre = "INFO agent_attach.transport agent_id=a1 transport=";
  client = false;
  EXPECT_FALSE(choose(host("/usr/bin/mosh-server", std::nullopt)));
  EXPECT_TRUE(logs.has(pre + "ssh mosh_reachable=None reason=no-local-client"));
  client = true;
  EXPECT_FALSE(choose(host(std::nullopt, std::nullopt)));
  EXPECT_TRUE(logs.has(pre + "ssh mosh_reachable=None"));
  EXPECT_EQ(started.size(), 1u) << "a present client looks for the server";
  started.clear();

  EXPECT_FALSE(choose(host("/usr/bin/mosh-server", false)));
  EXPECT_FALSE(choose(host("/usr/bin/mosh-server", false)));
  EXPECT_EQ(logs.matching(pre + "ssh mosh_reachable=Some(false)").size(), 2u);
  EXPECT_EQ(started.size(), 1u) << "one reprobe per host per run";
  started.clear();

  EXPECT_FALSE(choose(host("/usr/bin/mosh-server", true)));
  EXPECT_TRUE(logs.has(pre + "ssh reason=no-rtt-sample rtt_ms=-1"));
  ASSERT_EQ(started.size(), 1u);
  started[0]();  // the real round trip over the loopback sshd
  EXPECT_TRUE(a.st->get<HostState>().mosh_rtt->get("h1").has_value());

  struct Case {
    uint64_t rtt;
    std::optional<bool> reachable;
    std::optional<bool> preflight;
    bool mosh;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {199, true, std::nullopt, false, pre + "ssh reason=low-rtt rtt_ms=199"},
           {200, true, std::nullopt, true, pre + "mosh mosh_reachable=Some(true)"},
           {250, std::nullopt, true, true, pre + "mosh mosh_reachable=Some(true)"},
           {250, std::nullopt, false, false, pre + "ssh mosh_reachable=Some(false)"},
       }) {
    logs.clear();
    preflights = 0;
    preflight_answer = c.preflight;
    a.st->get<HostState>().mosh_rtt->samples["h1"] = c.rtt;
    EXPECT_EQ(choose(host("/usr/bin/mosh-server", c.reachable)).has_value(), c.mosh) << c.rtt;
    EXPECT_TRUE(logs.has(c.line)) << c.line;
    EXPECT_EQ(preflights, c.preflight ? 1 : 0) << c.rtt;
    if (c.preflight) {
      std::optional<bool> stored;
      for (const auto& h : a.doc().hosts)
        if (h.id == "h1") stored = h.mosh_reachable;
      EXPECT_EQ(stored, c.preflight) << "the preflight's answer is kept in the host record";
    }
  }
}

// Unknown reachability on a slow link: the real preflight against the
// loopback mosh-server decides, and its answer is stored.
TEST_F(Choice, ARealPreflightAgainstMoshServer) {
  LogCapture logs;
  a.st->get<HostState>().mosh_rtt->samples["h1"] = 300;
  auto real = TransportChoiceServices::system();
  real.spawn = [this](std::function<void()> f) { started.push_back(std::move(f)); };
  auto h = host("/usr/bin/mosh-server", std::nullopt);
  auto got = agent_attach_choose_transport(*a.st, "a1", h, agent_transport_target(h), real);
  EXPECT_EQ(got, (MoshParams{"/usr/bin/mosh-server", "C.UTF-8"}));
  EXPECT_TRUE(logs.has("INFO mosh.preflight reachable=true"));
  for (const auto& x : a.doc().hosts) {
    if (x.id == "h1") { EXPECT_EQ(x.mosh_reachable, true); }
  }
}

// Over mosh to the loopback mosh-server: the terminal runs through the mosh
// client, a reattach asks it to repaint. A client that gives up on UDP (a
// stand-in printing mosh's line) trips the watchdog: the host is marked
// unreachable and kept on ssh, the session goes, the page is told.

int seed_sh(const std::string& cmd) { return std::system(cmd.c_str()); }
std::string seed_q(const std::filesystem::path& p) { return tp::transport_shell_quote(p.string()); }
// A host clone's file digest as the record stores it: the first eight
// bytes of its SHA-256, big-endian.
uint64_t sha_prefix(std::string_view text) {
  auto d = crypto::sha256(text);
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | d[i];
  return v;
}

std::string seed_read(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A project with an origin: the host's base is a clone of it, the project's
// ignored .env reaches the base and the agent's clone; the spare built in
// the background is claimed by the next agent in one rename. A seed killed
// half way left a staging folder and no clone: the next seed sweeps it and
// makes the clone whole, and a clone that is there is reused as it stands
// (the agent's work in it untouched).
TEST(RemoteSeed, AGitProjectIsClonedOnTheHostSeededAndItsSpareClaimedNext) {
  env_set("QUORRIN_FORCE_SSH", "1");
  App a([](vz::Vuvudazid& d) {
    d.projects[0].agents.push_back(App::agent("a1"));
    d.projects[0].agents.push_back(App::agent("a2"));
    d.projects[0].agents.push_back(App::agent("a3"));
  });
  const auto origin = a.dir.path() / "origin.git";
  const auto pr = a.project();
  ASSERT_EQ(seed_sh("git init -q --bare -b main " + seed_q(origin) + " && cd " + seed_q(pr) +
                    " && git init -q -b main && printf '.env\\nconf/\\n' > .gitignore && echo code > main.txt && git add -A && "
                    "git -c user.email=t@t -c user.name=t commit -q -m one && git remote add origin " + seed_q(origin) +
                    " && git push -q origin main 2>/dev/null && printf 'SECRET=1\\n' > .env && mkdir conf && echo '{}' > conf/local.json"),
            0);
  const std::string url = a.origin_over_ssh(origin);
  // A clone of origin killed half way on an earlier run.
  std::filesystem::create_directories(a.base() / "base/.cloning-p1-999999/.git");
  LogCapture logs;
  auto r = a.attach("a1");
  ASSERT_EQ(r.first, "ok") << r.second << all_lines(logs);
  EXPECT_FALSE(std::filesystem::exists(a.base() / "base/.cloning-p1-999999"));
  const auto clones = a.base() / "clones/p1";
  EXPECT_EQ(seed_read(a.base() / "base/p1/.env"), "SECRET=1\n");
  EXPECT_EQ(seed_read(clones / "a1/.env"), "SECRET=1\n");
  EXPECT_EQ(seed_read(clones / "a1/main.txt"), "code\n");
  EXPECT_EQ(test_support::run_program(std::vector<std::string>{"/usr/bin/git", "-C", (clones / "a1").string(), "remote", "get-url", "origin"}, std::map<std::string, std::string>{}).out,
            url + "\n");
  auto d = a.doc();
  EXPECT_EQ(a.agent_in(d, "a1").clone_path, clones / "a1");
  EXPECT_EQ(d.hosts[0].seeded_projects, std::vector<std::string>{"p1"});
  EXPECT_TRUE(logs.has("INFO remote_launch_prepared agent=a1 first_launch=true claim=none continue=false plan=inline"));
  EXPECT_TRUE(logs.has("INFO remote_seed.batch clone=" + transport::host_app_path((clones / "a1").string()) + " claim=none"));
  // The tmux configuration went up with the setup script, and that push is told.
  EXPECT_EQ(logs.matching("[vuvudazid] INFO host.box_tmux_conf outcome=ok dur_ms=").size(), 1u) << all_lines(logs);
  // The host's spare, built once the first agent is forwarded.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(clones / ".spare/.git"); }, 20s)) << all_lines(logs);
  // The setup script started its build; the refresh finds it built or builds it.
  ASSERT_TRUE(eventually([&] { return logs.has("INFO remote_spare.refresh host_id=h1 project=p1 outcome="); }));
  // The base knows what it was given, the spare which seed it was made of,
  // and Claude Code on the host trusts the clone.
  EXPECT_NE(seed_read(a.base() / "base/p1/.git/quorrin-seed-manifest").find("\t.env\n"), std::string::npos);
  const auto stamp = seed_read(clones / ".spare/.git/quorrin-seed-stamp");
  EXPECT_EQ(stamp.size(), 65u);
  EXPECT_EQ(stamp.back(), '\n');
  EXPECT_TRUE(logs.has("INFO remote_seed.batch clone=" + transport::host_app_path((clones / "a1").string()) +
                       " claim=none trust=set alive=0 tail=baseline baseline=inband round_trips=1 dur_ms="))
      << all_lines(logs);
  EXPECT_NE(seed_read(world->sshd_dir.path() / "home/.claude.json").find((clones / "a1").string()), std::string::npos);
  // The first launch's baseline: the clone's untracked files, digested on
  // the host in the form the record keeps.
  EXPECT_EQ(a.agent_in(d, "a1").baseline_fingerprint,
            (vz::BaselineFingerprint{{{".env", sha_prefix("SECRET=1\n")}, {"conf/local.json", sha_prefix("{}\n")}}}));
  // The support files came with the setup script, the settings naming the script.
  EXPECT_EQ(seed_read(a.base() / "support/quorrin-claude-hooks.sh"), harness::claude_hook_script_text());
  EXPECT_NE(seed_read(a.base() / "support/quorrin-hooks-settings.json").find((a.base() / "support/quorrin-claude-hooks.sh").string()),
            std::string::npos);
  EXPECT_FALSE(seed_read(a.base() / "support/tmux.conf").empty());
  for (const auto& e : std::filesystem::directory_iterator(a.base() / "support"))
    EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
  // The close review reads that baseline: the project's .env changed here
  // since, the clone's is as seeded, so of the clone's own files only the
  // one the agent wrote is offered.
  std::ofstream(pr / ".env") << "SECRET=9\n";
  std::ofstream(clones / "a1/new.txt") << "n";
  {
    auto review = agent_close_assessment_build(*a.st, "p1", "a1", std::nullopt);
    ASSERT_TRUE(review) << review.error();
    std::vector<std::string> files;
    for (const auto& f : review->local_files) files.push_back(f.file + ":" + f.kind);
    EXPECT_EQ(files, std::vector<std::string>{"new.txt:added"}) << all_lines(logs);
  }
  std::filesystem::remove(clones / "a1/new.txt");

  // A seed killed in its copy: a staging folder of a builder long gone.
  std::filesystem::create_directories(clones / ".building-a3-b999999/part");
  // The configuration changed since the spare was built.
  std::ofstream(pr / ".env") << "SECRET=22\n";  // sizes differ: mtimes are whole seconds
  seed_plan_cache_evict(*a.st, "p1");
  logs.clear();
  ASSERT_EQ(a.attach("a2").first, "ok") << all_lines(logs);
  EXPECT_TRUE(logs.has("INFO remote_launch_prepared agent=a2 first_launch=true claim=spare continue=false plan=inline"));
  EXPECT_TRUE(logs.has("claim=spare trust=set alive=0 tail=baseline baseline=inband round_trips=1"))
      << "a spare of an older seed is hashed anew";
  EXPECT_TRUE(logs.has("planned=2 changed=1 unchanged=1 removed=0 box=present")) << "only the changed file is sent";
  EXPECT_EQ(a.agent_in(a.doc(), "a2").baseline_fingerprint.at(".env"), sha_prefix("SECRET=22\n"));
  EXPECT_EQ(seed_read(clones / "a2/.env"), "SECRET=22\n") << "the claimed spare's seeded file brought up to date";
  // The claim's script has started the next spare, made of the new seed.
  EXPECT_TRUE(eventually([&] {
    return seed_read(clones / ".spare/.env") == "SECRET=22\n" && std::filesystem::exists(clones / ".spare/.git/quorrin-seed-stamp");
  }, 20s));
  EXPECT_EQ(seed_read(clones / "a2/main.txt"), "code\n");
  EXPECT_FALSE(std::filesystem::exists(clones / ".building-a3-b999999")) << "the dead builder's half copy was swept";
  EXPECT_EQ(seed_read(clones / "a2/conf/local.json"), "{}\n");

  // A link in the host's base where a seeded file's folder goes: the file
  // is not written through it.
  const auto outside = a.dir.path() / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::remove_all(a.base() / "base/p1/conf");
  std::filesystem::create_directory_symlink(outside, a.base() / "base/p1/conf");
  std::ofstream(pr / "conf/local.json") << "{\"v\":2}\n";
  seed_plan_cache_evict(*a.st, "p1");
  logs.clear();
  ASSERT_EQ(a.attach("a3").first, "ok") << all_lines(logs);
  EXPECT_FALSE(std::filesystem::exists(outside / "local.json"));
  EXPECT_TRUE(logs.has("WARN remote_seed.base seeded files refused (a link on the way) base=" + (a.base() / "base/p1").string()));
  EXPECT_EQ(seed_read(a.base() / "base/p1/.env"), "SECRET=22\n");

  // The first agent's work is kept across a new preparation of its clone.
  std::ofstream(clones / "a1/work.txt") << "mine";
  (void)pty_sessions_evict(*a.st, {"a1", "a2", "a3"});
  (void)world->host_tmux({"kill-session", "-t", "=quorrin-p1-a1"});
  logs.clear();
  ASSERT_EQ(a.attach("a1").first, "ok");
  EXPECT_TRUE(logs.has("INFO remote_launch_prepared agent=a1 first_launch=false claim=reused continue=false"));
  EXPECT_EQ(seed_read(clones / "a1/work.txt"), "mine");
  (void)pty_sessions_evict(*a.st, {"a1"});
  for (const char* s : {"=quorrin-p1-a1", "=quorrin-p1-a2", "=quorrin-p1-a3"})
    (void)world->host_tmux({"kill-session", "-t", s});
  env_set("QUORRIN_FORCE_SSH", nullptr);
}

// A spare made before the project's seed changed is thrown away by the next
// refresh and built again, so the agent that claims it gets the new files.
TEST(RemoteSeed, ASpareOfAnOlderSeedIsThrownAwayByTheNextRefresh) {
  env_set("QUORRIN_FORCE_SSH", "1");
  App a([](vz::Vuvudazid& d) {
    d.projects[0].agents.push_back(App::agent("a1"));
    d.projects[0].agents.push_back(App::agent("a2"));
  });
  const auto origin = a.dir.path() / "origin.git";
  const auto pr = a.project();
  ASSERT_EQ(seed_sh("git init -q --bare -b main " + seed_q(origin) + " && cd " + seed_q(pr) +
                    " && git init -q -b main && printf '.env\\n' > .gitignore && echo code > main.txt && git add -A && "
                    "git -c user.email=t@t -c user.name=t commit -q -m one && git remote add origin " + seed_q(origin) +
                    " && git push -q origin main 2>/dev/null && printf 'V=1\\n' > .env"),
            0);
  (void)a.origin_over_ssh(origin);
  LogCapture logs;
  ASSERT_EQ(a.attach("a1").first, "ok") << all_lines(logs);
  const auto spare = a.base() / "clones/p1/.spare";
  ASSERT_TRUE(eventually([&] { return logs.has("INFO remote_spare.refresh host_id=h1 project=p1 outcome="); }, 20s));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(spare / ".git/quorrin-seed-stamp"); }));
  const auto first_stamp = seed_read(spare / ".git/quorrin-seed-stamp");
  ASSERT_EQ(first_stamp.size(), 65u);
  // The seed changes and reaches the base through the first agent's next
  // preparation, which reuses its clone and leaves the spare alone.
  std::ofstream(pr / ".env") << "V=22\n";
  seed_plan_cache_evict(*a.st, "p1");
  (void)pty_sessions_evict(*a.st, {"a1"});
  (void)world->host_tmux({"kill-session", "-t", "=quorrin-p1-a1"});
  ASSERT_EQ(a.attach("a1").first, "ok") << all_lines(logs);
  EXPECT_EQ(seed_read(spare / ".env"), "V=1\n");
  logs.clear();
  a.st->get<CloneState>().spare_refresh_hosts.lock()->clear();
  remote_spare_refresh_start(*a.st, "h1");
  ASSERT_TRUE(eventually([&] { return logs.has("INFO remote_spare.refresh host_id=h1 project=p1 outcome=refreshed dur_ms="); }, 20s))
      << all_lines(logs);
  // The build runs on the host after the refresh has returned.
  EXPECT_TRUE(eventually([&] {
    auto stamp = seed_read(spare / ".git/quorrin-seed-stamp");
    return stamp.size() == 65 && stamp != first_stamp;
  }, 20s));
  EXPECT_EQ(seed_read(spare / ".env"), "V=22\n");
  // Unchanged since: the next refresh keeps it.
  logs.clear();
  a.st->get<CloneState>().spare_refresh_hosts.lock()->clear();
  remote_spare_refresh_start(*a.st, "h1");
  ASSERT_TRUE(eventually([&] { return logs.has("INFO remote_spare.refresh host_id=h1 project=p1 outcome=stocked dur_ms="); }, 20s));
  // The seed changes again with no agent launched: the refresh itself
  // brings the base up to it and replaces the spare.
  std::ofstream(pr / ".env") << "V=333\n";
  seed_plan_cache_evict(*a.st, "p1");
  logs.clear();
  a.st->get<CloneState>().spare_refresh_hosts.lock()->clear();
  remote_spare_refresh_start(*a.st, "h1");
  ASSERT_TRUE(eventually([&] { return logs.has("INFO remote_spare.refresh host_id=h1 project=p1 outcome=refreshed dur_ms="); }, 20s))
      << all_lines(logs);
  EXPECT_EQ(seed_read(a.base() / "base/p1/.env"), "V=333\n");
  EXPECT_TRUE(eventually([&] {
    return seed_read(spare / ".env") == "V=333\n" && seed_read(spare / ".git/quorrin-seed-stamp").size() == 65;
  }, 20s));
  ASSERT_EQ(a.attach("a2").first, "ok") << all_lines(logs);
  EXPECT_TRUE(logs.has("claim=spare trust=set alive=0 tail=baseline baseline=sidecar")) << all_lines(logs);
  EXPECT_EQ(seed_read(a.base() / "clones/p1/a2/.env"), "V=333\n");
  // The digests the spare was built with (no run to hash them); the
  // spare's own record of them is gone with the claim.
  EXPECT_EQ(a.agent_in(a.doc(), "a2").baseline_fingerprint, (vz::BaselineFingerprint{{{".env", sha_prefix("V=333\n")}}}));
  EXPECT_FALSE(std::filesystem::exists(a.base() / "clones/p1/a2/.git/quorrin-baseline"));
  // The claim's own script has started the next spare.
  EXPECT_TRUE(eventually([&] { return seed_read(spare / ".git/quorrin-seed-stamp").size() == 65; }, 20s));
  // An agent's removal refreshes the host's spare, though this run has
  // refreshed that host already.
  std::ofstream(pr / ".env") << "V=4444\n";
  logs.clear();
  app_removal_host(*a.st)->after_remove("p1", {});
  ASSERT_TRUE(eventually([&] { return logs.has("INFO remote_spare.refresh host_id=h1 project=p1 outcome=refreshed dur_ms="); }, 20s))
      << all_lines(logs);
  EXPECT_TRUE(eventually([&] { return seed_read(spare / ".env") == "V=4444\n"; }, 20s));
  (void)pty_sessions_evict(*a.st, {"a1", "a2"});
  for (const char* s : {"=quorrin-p1-a1", "=quorrin-p1-a2"}) (void)world->host_tmux({"kill-session", "-t", s});
  env_set("QUORRIN_FORCE_SSH", nullptr);
}

// A project without an origin reaches the host as its tree; its seed
// manifest then sends only what changed (nothing for an unchanged .env,
// one file for a changed one). A later launch reads whether Claude Code
// keeps a conversation of the clone, and goes on with it when it does.
TEST(RemoteSeed, ANoOriginProjectIsShippedAndALaterLaunchGoesOnWithItsConversation) {
  env_set("QUORRIN_FORCE_SSH", "1");
  App a([](vz::Vuvudazid& d) {
    d.projects[0].agents.push_back(App::agent("a1"));
    d.projects[0].agents.push_back(App::agent("a2"));
  });
  const auto pr = a.project();
  ASSERT_EQ(seed_sh("cd " + seed_q(pr) + " && git init -q -b main && printf '.env\\n' > .gitignore && echo code > main.txt && "
                    "git add -A && git -c user.email=t@t -c user.name=t commit -q -m one && printf 'K=1\\n' > .env"),
            0);
  LogCapture logs;
  ASSERT_EQ(a.attach("a1").first, "ok") << all_lines(logs);
  const auto base = a.base() / "base/p1", clone = a.base() / "clones/p1/a1";
  EXPECT_EQ(seed_read(base / "main.txt"), "code\n");
  EXPECT_EQ(seed_read(clone / ".env"), "K=1\n");
  EXPECT_EQ(seed_read(clone / "main.txt"), "code\n");
  EXPECT_TRUE(std::filesystem::exists(base / ".quorrin-seed-complete"));
  EXPECT_FALSE(std::filesystem::exists(clone / ".quorrin-seed-complete"));
  EXPECT_TRUE(logs.has("planned=1 changed=1 unchanged=0 removed=0 box=absent")) << all_lines(logs);
  EXPECT_TRUE(logs.has("tail=baseline baseline=inband round_trips=1 dur_ms="));

  // Again, nothing changed: no file is sent; the clone has no conversation.
  (void)pty_sessions_evict(*a.st, {"a1"});
  (void)world->host_tmux({"kill-session", "-t", "=quorrin-p1-a1"});
  logs.clear();
  ASSERT_EQ(a.attach("a1").first, "ok") << all_lines(logs);
  EXPECT_TRUE(logs.has("planned=1 changed=0 unchanged=1 removed=0 box=present")) << all_lines(logs);
  EXPECT_TRUE(logs.has("INFO remote_seed.base project_base=" + base.string() + " config_files=0 config_sources=0"));
  EXPECT_TRUE(logs.has("claim=reused trust=already alive=0 tail=conv baseline=- round_trips=1")) << all_lines(logs);
  EXPECT_TRUE(logs.has("first_launch=false claim=reused continue=false"));

  // Claude Code on the host (the pinned CLI, offline against the fake
  // model server) has talked in the clone: the next launch goes on with
  // that conversation. The .env changed: one file is sent.
  const auto host_home = world->sshd_dir.path() / "home";
  {
    ASSERT_TRUE(test_support::claude_cli_available());
    test_support::FakeModelServer model{R"({"rules":[],"default":{"text":"hello back"}})"};
    ASSERT_TRUE(model.ok());
    auto env = test_support::claude_cli_env(host_home, model);
    auto said = test_support::run_program(
        std::vector<std::string>{"/bin/sh", "-c", "cd " + seed_q(clone) + " && exec " + seed_q(test_support::claude_cli_path()) + " -p hello"},
        env);
    ASSERT_EQ(said.status, 0) << said.out << said.err;
    EXPECT_NE(said.out.find("hello back"), std::string::npos) << said.out;
  }
  std::string m = clone.string();
  for (auto& c : m)
    if (c == '/' || c == '.') c = '-';
  const auto conv = host_home / ".claude/projects" / m;
  ASSERT_TRUE(std::filesystem::exists(conv)) << "where Claude Code keeps the clone's conversations";
  std::ofstream(pr / ".env") << "K=22\n";
  seed_plan_cache_evict(*a.st, "p1");
  (void)pty_sessions_evict(*a.st, {"a1"});
  (void)world->host_tmux({"kill-session", "-t", "=quorrin-p1-a1"});
  logs.clear();
  ASSERT_EQ(a.attach("a1").first, "ok") << all_lines(logs);
  EXPECT_TRUE(logs.has("planned=1 changed=1 unchanged=0 removed=0 box=present")) << all_lines(logs);
  EXPECT_TRUE(logs.has("first_launch=false claim=reused continue=true")) << all_lines(logs);
  EXPECT_TRUE(eventually([&] { return capture("=quorrin-p1-a1:.0").find("[--continue]") != std::string::npos; }))
      << capture("=quorrin-p1-a1:.0");
  EXPECT_EQ(seed_read(base / ".env"), "K=22\n");
  std::filesystem::remove_all(conv);
  (void)pty_sessions_evict(*a.st, {"a1"});
  (void)world->host_tmux({"kill-session", "-t", "=quorrin-p1-a1"});
  env_set("QUORRIN_FORCE_SSH", nullptr);
}

// A project that is a linked worktree of a repository without an origin:
// its `.git` names the user's repository, which the host's base must never
// point at. The base gets a repository of its own, on the worktree's
// branch, and a commit in the agent's clone leaves the user's branch where
// it was.
// Steps that fail on the host leave the launch going, each told once, in
// the order the checks name them: the nested repository (its origin
// refuses) before the hooks (their script's place is taken by a folder
// that cannot be written into). The agent's recorded conversation is
// resumed all the same.
TEST(RemoteSeed, FailedStepsAreToldInOrderAndTheLaunchGoesOn) {
  env_set("QUORRIN_FORCE_SSH", "1");
  App a([](vz::Vuvudazid& d) {
    d.projects[0].agents.push_back(App::agent("a1"));
    d.projects[0].agents.back().claude_session_id = "0f5c7d2e-1111-4222-8333-444455556666";
  });
  const auto origin = a.dir.path() / "origin.git";
  const auto pr = a.project();
  ASSERT_EQ(seed_sh("git init -q --bare -b main " + seed_q(origin) + " && cd " + seed_q(pr) +
                    " && git init -q -b main && printf 'lib/\\n' > .gitignore && echo code > main.txt && git add -A && "
                    "git -c user.email=t@t -c user.name=t commit -q -m one && git remote add origin " + seed_q(origin) +
                    " && git push -q origin main 2>/dev/null && mkdir lib && cd lib && git init -q -b main && "
                    "git remote add origin https://127.0.0.1:1/lib.git"),
            0);
  (void)a.origin_over_ssh(origin);
  const auto hooks = a.base() / "support/quorrin-claude-hooks.sh";
  std::filesystem::create_directories(hooks);
  if (!test_support::folder_immutable(hooks, true)) GTEST_SKIP() << "no immutable folders here";
  struct Unstick {
    std::filesystem::path dir;
    ~Unstick() { test_support::folder_immutable(dir, false); }
  } unstick{hooks};
  LogCapture logs;
  ASSERT_EQ(a.attach("a1").first, "ok") << all_lines(logs);
  std::vector<std::string> told;
  for (const auto& l : logs.lines())
    if (auto at = l.find("WARN remote_seed.batch step="); at != std::string::npos) told.push_back(l.substr(at + 28));
  const std::string clone = transport::host_app_path((a.base() / "clones/p1/a1").string());
  EXPECT_EQ(told, (std::vector<std::string>{"nested rc=1 (best-effort; continuing) clone=" + clone,
                                            "hooks rc=1 (best-effort; continuing) clone=" + clone}))
      << all_lines(logs);
  // Its recorded conversation is resumed, and that is told.
  EXPECT_TRUE(logs.has("INFO remote_launch_resume agent=a1 source=recorded first_launch=true")) << all_lines(logs);
  EXPECT_TRUE(logs.has("INFO remote_launch_prepared agent=a1 first_launch=true")) << all_lines(logs);
}

TEST(RemoteSeed, ALinkedWorktreeProjectReachesTheHostAsARepositoryOfItsOwn) {
  env_set("QUORRIN_FORCE_SSH", "1");
  App a([](vz::Vuvudazid& d) { d.projects[0].agents.push_back(App::agent("a1")); });
  const auto pr = a.project();
  const auto repo = a.dir.path() / "repo";
  std::filesystem::remove(pr);
  ASSERT_EQ(seed_sh("mkdir -p " + seed_q(repo) + " && cd " + seed_q(repo) + " && git init -q -b main && echo code > main.txt && "
                    "git add -A && git -c user.email=t@t -c user.name=t commit -q -m one && git worktree add -q -b side " +
                    seed_q(pr) + " && echo more > " + seed_q(pr / "more.txt")),
            0);
  auto side = [&] { return seed_sh("test \"$(git -C " + seed_q(repo) + " rev-parse side)\" = \"$(git -C " + seed_q(repo) + " rev-parse main)\""); };
  ASSERT_EQ(side(), 0);
  // The base as an older copy left it: the pointer itself.
  const auto base = a.base() / "base/p1", clone = a.base() / "clones/p1/a1";
  std::filesystem::create_directories(base);
  std::filesystem::copy_file(pr / ".git", base / ".git");
  LogCapture logs;
  ASSERT_EQ(a.attach("a1").first, "ok") << all_lines(logs);
  EXPECT_TRUE(std::filesystem::is_directory(base / ".git"));
  EXPECT_TRUE(std::filesystem::is_directory(clone / ".git"));
  EXPECT_EQ(seed_read(clone / "main.txt"), "code\n");
  EXPECT_EQ(seed_read(base / "more.txt"), "more\n");
  EXPECT_EQ(seed_sh("test \"$(git -C " + seed_q(clone) + " rev-parse --abbrev-ref HEAD)\" = side"), 0);
  EXPECT_EQ(seed_sh("cd " + seed_q(clone) + " && echo agent > agent.txt && git add agent.txt && "
                    "git -c user.email=t@t -c user.name=t commit -q -m agent"),
            0);
  EXPECT_EQ(side(), 0) << "the agent's commit moved the user's branch";
  (void)pty_sessions_evict(*a.st, {"a1"});
  (void)world->host_tmux({"kill-session", "-t", "=quorrin-p1-a1"});
  env_set("QUORRIN_FORCE_SSH", nullptr);
}

// An origin reached over ssh from the host: the base's clone and its later
// fetches go through one master connection of git's own there, whose
// socket lives in the host's app folder, or, under a root too deep for ssh
// to bind a socket there, in the host's short private folder.
TEST(RemoteSeed, AnSshOriginIsClonedAndFetchedThroughOneSharedMaster) {
  env_set("QUORRIN_FORCE_SSH", "1");
  for (std::string leaf : {std::string("base"), "base/" + std::string(60, 'd')}) {
    App a(
        [](vz::Vuvudazid& d) {
          d.projects[0].agents.push_back(App::agent("a1"));
          d.projects[0].agents.push_back(App::agent("a2"));
        },
        leaf);
    const auto origin = a.dir.path() / "origin.git";
    const auto pr = a.project();
    ASSERT_EQ(seed_sh("git init -q --bare -b main " + seed_q(origin) + " && cd " + seed_q(pr) +
                      " && git init -q -b main && echo code > main.txt && git add -A && git -c user.email=t@t -c user.name=t commit -q -m one"
                      " && git push -q " + seed_q(origin) + " main 2>/dev/null && git remote add origin x"),
              0);
    const std::string url = a.origin_over_ssh(origin);
    // git's sockets: in the app's folder on the host when a socket there
    // fits, else in the host's short private folder.
    const bool own_folder = (a.base().string() + "/ssh").size() <= remote_seed::kGitSocketDirMax;
    const auto sockets_dir = world->git_sockets(a.base());
    ASSERT_FALSE(sockets_dir.empty()) << leaf;
    EXPECT_EQ(sockets_dir == a.base() / "ssh", own_folder) << sockets_dir;
    const std::string master = world->git_master(sockets_dir);
    ASSERT_FALSE(master.empty());
    auto sockets = [&] {
      std::vector<std::string> names;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(sockets_dir, ec)) names.push_back(e.path().filename().string());
      return names;
    };
    LogCapture logs;
    ASSERT_EQ(a.attach("a1").first, "ok") << leaf << ": " << all_lines(logs);
    EXPECT_EQ(seed_read(a.base() / "clones/p1/a1/main.txt"), "code\n");
    EXPECT_EQ(test_support::run_program(std::vector<std::string>{"/usr/bin/git", "-C", (a.base() / "base/p1").string(), "remote",
                                                                 "get-url", "origin"},
                                        std::map<std::string, std::string>{})
                  .out,
              url + "\n");
    EXPECT_TRUE(std::filesystem::is_socket(master)) << master;
    // The short folder may hold other runs' masters; the app's own holds ours.
    if (own_folder) {
      EXPECT_EQ(sockets(), std::vector<std::string>{std::filesystem::path(master).filename().string()});
    } else {
      EXPECT_FALSE(std::filesystem::exists(a.base() / "ssh"));
    }
    // The spare a1's batch started fetches and stamps the base too: it is
    // left to finish (a spare is published last) before the stamp is made old.
    for (int i = 0; i < 1200 && !std::filesystem::exists(a.base() / "clones/p1/.spare/.git"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(a.base() / "clones/p1/.spare/.git"));
    // The next preparation's fetch (its stamp made old) goes through it.
    ASSERT_EQ(seed_sh("cd " + seed_q(pr) + " && echo two > main.txt && git -c user.email=t@t -c user.name=t commit -qam two && git push -q " +
                      seed_q(origin) + " main 2>/dev/null && echo 0 > " + seed_q(a.base() / "base/p1/.git/quorrin-last-fetch")),
              0);
    logs.clear();
    ASSERT_EQ(a.attach("a2").first, "ok") << all_lines(logs);
    EXPECT_TRUE(logs.has("freshen=fetched")) << all_lines(logs);
    EXPECT_TRUE(std::filesystem::is_socket(master)) << master;
    if (own_folder) {
      EXPECT_EQ(sockets().size(), 1u);
    }
    EXPECT_EQ(seed_read(a.base() / "clones/p1/a2/main.txt"), "two\n") << "the claimed spare was brought onto origin's branch";
    (void)pty_sessions_evict(*a.st, {"a1", "a2"});
    for (const char* s : {"=quorrin-p1-a1", "=quorrin-p1-a2"}) (void)world->host_tmux({"kill-session", "-t", s});
  }
  env_set("QUORRIN_FORCE_SSH", nullptr);
}

// A reopened agent's first clone on the host starts on the branch it
// worked on, as origin has it, and the branch is taken once the clone is
// made. A file this PC keeps ignored but origin tracks is git's to give:
// the base and the clones keep origin's copy. Every step of a first launch
// ends at 0, and the launch's timeline carries where its plan came from.
TEST(RemoteSeed, AReopenedAgentStartsOnItsBranchAndFilesOriginTracksAreLeftToGit) {
  env_set("QUORRIN_FORCE_SSH", "1");
  App a([](vz::Vuvudazid& d) {
    d.projects[0].agents.push_back(App::agent("a1"));
    d.projects[0].agents.push_back(App::agent("a2"));
    d.projects[0].agents.push_back(App::agent("a3"));
  });
  const auto origin = a.dir.path() / "origin.git";
  const auto other = a.dir.path() / "other";
  const auto pr = a.project();
  const std::string id = " -c user.email=t@t -c user.name=t ";
  ASSERT_EQ(seed_sh("git init -q --bare -b main " + seed_q(origin) + " && cd " + seed_q(pr) +
                    " && git init -q -b main && printf '.env\\nshared.cfg\\n' > .gitignore && echo code > main.txt && git add -A && git" +
                    id + "commit -q -m one && git remote add origin " + seed_q(origin) + " && git push -q origin main 2>/dev/null" +
                    " && git clone -q " + seed_q(origin) + " " + seed_q(other) + " && cd " + seed_q(other) +
                    " && git checkout -q -b feature/x && echo feat > feat.txt && git add -A && git" + id +
                    "commit -q -m feat && git push -q origin feature/x 2>/dev/null && git checkout -q main && echo origin > shared.cfg && "
                    "git add -f shared.cfg && git" + id + "commit -q -m shared && git push -q origin main 2>/dev/null" +
                    " && cd " + seed_q(pr) + " && printf 'SECRET=1\\n' > .env && echo local > shared.cfg"),
            0);
  (void)a.origin_over_ssh(origin);
  history_pending_branch_set(*a.st, "a1", "feature/x");
  LogCapture logs;
  ASSERT_EQ(a.attach("a1").first, "ok") << all_lines(logs);
  const auto clones = a.base() / "clones/p1";
  auto git_out = [](const std::filesystem::path& dir, std::vector<std::string> words) {
    std::vector<std::string> argv{"/usr/bin/git", "-C", dir.string()};
    argv.insert(argv.end(), words.begin(), words.end());
    return test_support::run_program(argv, std::map<std::string, std::string>{}).out;
  };
  EXPECT_EQ(git_out(clones / "a1", {"rev-parse", "--abbrev-ref", "HEAD"}), "feature/x\n");
  EXPECT_EQ(seed_read(clones / "a1/feat.txt"), "feat\n");
  EXPECT_EQ(seed_read(clones / "a1/.env"), "SECRET=1\n");
  EXPECT_FALSE(a.st->get<CloneState>().pending_reopen_branches.lock()->contains("a1"));
  EXPECT_TRUE(logs.has("INFO remote_launch_prepared agent=a1 first_launch=true claim=none continue=false plan=inline plan_ms="))
      << all_lines(logs);
  EXPECT_TRUE(logs.has("config_files=1 config_sources=1 left_to_git=1 round_trips=")) << all_lines(logs);
  EXPECT_EQ(seed_read(a.base() / "base/p1/shared.cfg"), "origin\n");
  EXPECT_EQ(git_out(a.base() / "base/p1", {"status", "--porcelain", "--", "shared.cfg"}), "");
  EXPECT_FALSE(logs.has("WARN remote_seed.batch step=")) << all_lines(logs);
  // The timeline line at the harness's first output: the plan scanned in
  // this launch, the host's share of the time.
  ASSERT_TRUE(eventually([&] { return logs.has("INFO spawn_timeline agent=a1 remote=true"); }, 20s)) << all_lines(logs);
  for (const auto& l : logs.lines())
    if (l.find("INFO spawn_timeline agent=a1 remote=true") != std::string::npos) {
      EXPECT_NE(l.find(" plan=inline plan_ms="), std::string::npos) << l;
      EXPECT_EQ(l.find("remote_io_ms=-"), std::string::npos) << l;
    }
  // The next agent: the plan from the cache, the default branch, origin's
  // copy of the tracked file.
  logs.clear();
  ASSERT_EQ(a.attach("a2").first, "ok") << all_lines(logs);
  EXPECT_TRUE(logs.has("first_launch=true")) << all_lines(logs);
  EXPECT_TRUE(logs.has(" plan=cached plan_ms=")) << all_lines(logs);
  EXPECT_EQ(git_out(clones / "a2", {"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");
  EXPECT_EQ(seed_read(clones / "a2/shared.cfg"), "origin\n");
  EXPECT_EQ(seed_read(clones / "a2/.env"), "SECRET=1\n");
  EXPECT_FALSE(std::filesystem::exists(clones / "a2/feat.txt"));
  // A branch name that is no ref name, a command to a shell: never run,
  // the clone on the default branch, the entry taken all the same.
  const auto touched = a.dir.path() / "touched";
  history_pending_branch_set(*a.st, "a3", "x;touch " + touched.string());
  ASSERT_EQ(a.attach("a3").first, "ok") << all_lines(logs);
  EXPECT_EQ(git_out(clones / "a3", {"rev-parse", "--abbrev-ref", "HEAD"}), "main\n");
  EXPECT_FALSE(std::filesystem::exists(touched));
  EXPECT_FALSE(a.st->get<CloneState>().pending_reopen_branches.lock()->contains("a3"));
  (void)pty_sessions_evict(*a.st, {"a1", "a2", "a3"});
  for (const char* s : {"=quorrin-p1-a1", "=quorrin-p1-a2", "=quorrin-p1-a3"}) (void)world->host_tmux({"kill-session", "-t", s});
  env_set("QUORRIN_FORCE_SSH", nullptr);
}

// An origin the host cannot reach on its own (a path or a drive of this PC,
// "file://", "git://"), or one git there would read as an option or a
// command, is never given to the host: the batch and the spare refresh
// send the project's tree as its base instead, and nothing the origin
// names runs. A link that origin tracks where a seeded file's folder goes
// is never written through, in the base or in the clone.
TEST(RemoteSeed, OriginsTheHostCannotCloneSendTheTreeAndATrackedLinkWritesNothingOutside) {
  env_set("QUORRIN_FORCE_SSH", "1");
  App a([](vz::Vuvudazid& d) { d.projects[0].agents.push_back(App::agent("a1")); });
  const auto pr = a.project();
  const auto canary = a.dir.path() / "canary";
  ASSERT_EQ(seed_sh("cd " + seed_q(pr) + " && git init -q -b main && echo x > f && git add -A && "
                    "git -c user.email=t@t -c user.name=t commit -q -m one"),
            0);
  LogCapture logs;
  // The refreshes are this test's own: an attach starts no pass of them.
  a.st->get<CloneState>().spare_refresh_hosts.lock()->insert("h1");
  const std::string gone = (a.dir.path() / "only-on-this-pc.git").string();
  for (std::string url : {gone, "file://" + gone, std::string("C:/repos/r.git"), std::string("git://127.0.0.1:1/r.git"),
                          "--upload-pack=touch " + canary.string() + " #", "ext::sh -c touch% " + canary.string()}) {
    ASSERT_EQ(seed_sh("git -C " + seed_q(pr) + " config remote.origin.url " + seed_q(url)), 0);
    seed_plan_cache_evict(*a.st, "p1");
    logs.clear();
    EXPECT_EQ(a.attach("a1").first, "ok") << url << ": " << all_lines(logs);
    EXPECT_EQ(seed_read(a.base() / "base/p1/f"), "x\n") << url;
    EXPECT_TRUE(std::filesystem::exists(a.base() / "base/p1/.quorrin-seed-complete")) << url << ": the tree was sent";
    remote_spare_refresh(*a.st, "h1", "p1");
    EXPECT_TRUE(logs.has("INFO remote_spare.refresh host_id=h1 project=p1 outcome=refreshed dur_ms=")) << url << ": " << all_lines(logs);
    EXPECT_FALSE(logs.has("remote_seed.base git clone failed")) << url;
    EXPECT_FALSE(std::filesystem::exists(canary)) << url;
    (void)pty_sessions_evict(*a.st, {"a1"});
    (void)world->host_tmux({"kill-session", "-t", "=quorrin-p1-a1"});
  }
  std::filesystem::remove_all(a.base() / "base/p1");

  // Origin's own tree puts a link where the project keeps its ignored conf/.
  const auto origin = a.dir.path() / "origin.git", outside = a.dir.path() / "outside", work = a.dir.path() / "work";
  std::filesystem::create_directories(outside);
  ASSERT_EQ(seed_sh("git init -q --bare -b main " + seed_q(origin) + " && git -C " + seed_q(pr) + " remote set-url origin " +
                    seed_q(origin) + " && cd " + seed_q(pr) + " && printf 'conf/\\n' > .gitignore && git add -A && git -c user.email=t@t "
                    "-c user.name=t commit -q -m two && git push -q origin main 2>/dev/null && mkdir conf && echo '{}' > conf/local.json && "
                    "git clone -q " + seed_q(origin) + " " + seed_q(work) + " && cd " + seed_q(work) + " && ln -s " + seed_q(outside) +
                    " conf && git add -f conf && git -c user.email=t@t -c user.name=t commit -q -m link && git push -q origin main 2>/dev/null"),
            0);
  (void)a.origin_over_ssh(origin);
  seed_plan_cache_evict(*a.st, "p1");
  logs.clear();
  ASSERT_EQ(a.attach("a1").first, "ok") << all_lines(logs);
  EXPECT_TRUE(std::filesystem::is_symlink(a.base() / "base/p1/conf"));
  EXPECT_TRUE(std::filesystem::is_empty(outside)) << "a seeded file went through origin's link";
  EXPECT_TRUE(logs.has("WARN remote_seed.base seeded files refused (a link on the way)")) << all_lines(logs);
  (void)pty_sessions_evict(*a.st, {"a1"});
  (void)world->host_tmux({"kill-session", "-t", "=quorrin-p1-a1"});
  env_set("QUORRIN_FORCE_SSH", nullptr);
}

// How a run on a host fails: ssh's own exit code, a host that hangs or is
// gone, an output past the cap (the kept bytes named), and a script's own
// code, which is no failure.
TEST(RemoteSeed, TheRunnersFailuresAreNamed) {
  test_support::TempDir own_dir{"quorrin-sshd-fail"};
  auto own = std::make_unique<test_support::LocalSshd>(own_dir.path());
  own->append_client_config(world->wsl.home(), {"failbox"});
  App a([](vz::Vuvudazid& d) {
    vz::Host h;
    h.id = "h-fail";
    h.alias = "failbox";
    d.hosts.push_back(h);
  });
  auto target = [&](std::string_view id) {
    for (const auto& h : a.doc().hosts)
      if (h.id == id) return tp::host_target_resolve(h).value();
    throw std::runtime_error("no host");
  };
  const remote_seed::RemoteSeedRunner box(target("h1").ssh), fail(target("h-fail").ssh);
  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"exit 255", [&] { return box.run_script("exit 255").error(); }, "host is unreachable over SSH"},
      {"command 255", [&] { return box.run_command("exit 255", "").error(); }, "host is unreachable over SSH"},
      {"over the cap", [&] { return box.run_script("head -c 67108865 /dev/zero").error(); },
       "remote shell printed more output than is read (67108864 bytes kept)"},
      {"command over the cap", [&] { return box.run_command("head -c 67108865 /dev/zero", "").error(); },
       "remote exec printed more output than is read (67108864 bytes kept)"},
      {"exit 3", [&] { return std::to_string(box.run_script("exit 3")->code.value_or(-1)); }, "3"},
      {"paused host",
       [&] {
         own->pause_all();
         auto& timings = remote_seed::seed_timings();
         const auto was = timings;
         timings.script = std::chrono::seconds(2);
         auto r = fail.run_script("true");
         timings = was;
         own->resume_all();
         return r ? std::string("answered") : r.error();
       },
       "remote shell timed out after 2s"},
      {"killed host",
       [&] {
         own->kill_all();
         return fail.run_script("true").error();
       },
       "host is unreachable over SSH"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.what;
}

// The spare refresh of one pair: a second one while the first runs does
// nothing, a host without its folder is skipped, a project gone here fails
// and one no longer seeded on the host is skipped.
TEST(RemoteSeed, TheSpareRefreshSkipsWhatItMustNotTouch) {
  App a([](vz::Vuvudazid& d) {
    d.hosts[0].seeded_projects = {"p1"};
    vz::Host raw;
    raw.id = "h-raw";
    raw.alias = "box2";
    raw.seeded_projects = {"p1"};
    d.hosts.push_back(raw);
  });
  LogCapture logs;
  ASSERT_TRUE(locked_set_insert(*a.st->get<CloneState>().spare_refresh_inflight, "h1:p1"));
  remote_spare_refresh(*a.st, "h1", "p1");
  EXPECT_TRUE(logs.has("INFO remote_spare.refresh host_id=h1 project=p1 outcome=skipped reason=inFlight dur_ms=0"));
  EXPECT_FALSE(std::filesystem::exists(a.base() / "base"));
  ASSERT_TRUE(locked_set_remove(*a.st->get<CloneState>().spare_refresh_inflight, "h1:p1"));
  remote_spare_refresh(*a.st, "h-raw", "p1");
  EXPECT_TRUE(logs.has("INFO remote_spare.refresh host_id=h-raw project=p1 outcome=skipped reason=unprovisioned dur_ms="));
  remote_spare_refresh_start(*a.st, "h-raw");
  EXPECT_TRUE(logs.has("INFO remote_spare.refresh host_id=h-raw project=- outcome=skipped reason=unprovisioned dur_ms=0"));
  remote_spare_refresh(*a.st, "h1", "p-none");
  EXPECT_TRUE(logs.has("WARN remote_spare.refresh host_id=h1 project=p-none outcome=failed reason=projectGone dur_ms="));
  remote_spare_refresh(*a.st, "h-none", "p1");
  EXPECT_TRUE(logs.has("WARN remote_spare.refresh host_id=h-none project=p1 outcome=failed reason=hostGone dur_ms="));
  {
    auto access = vz::vuvudazid_locate(a.st->vuvudazid_context());
    auto edit = access->read_locked();
    edit->document().hosts[0].seeded_projects.clear();
    ASSERT_TRUE(vz::vuvudazid_commit(*edit));
  }
  (void)vz::vuvudazid_locate(a.st->vuvudazid_context())->read();
  ASSERT_EQ(seed_sh("git init -q " + seed_q(a.project())), 0);
  remote_spare_refresh(*a.st, "h1", "p1");
  EXPECT_TRUE(logs.has("INFO remote_spare.refresh host_id=h1 project=p1 outcome=skipped reason=projectGone dur_ms="))
      << all_lines(logs);
  EXPECT_FALSE(std::filesystem::exists(a.base() / "base"));
  EXPECT_TRUE(locked_set_insert(*a.st->get<CloneState>().spare_refresh_inflight, "h1:p1")) << "every refresh gives its pair back";
}

// Ids that would leave the host's clones folder never reach it.
TEST(RemoteSeed, HostileIdsAndAMissingProjectAreRefusedBeforeTheHostIsTouched) {
  env_set("QUORRIN_FORCE_SSH", "1");
  App a([](vz::Vuvudazid& d) {
    d.projects[0].agents.push_back(App::agent("a1"));
    d.projects[0].id = "..";
  });
  auto r = a.attach("a1");
  EXPECT_EQ(r.first, "error");
  EXPECT_FALSE(std::filesystem::exists(a.base() / "clones")) << r.second;
  App b([](vz::Vuvudazid& d) { d.projects[0].agents.push_back(App::agent("a1")); });
  std::filesystem::remove_all(b.project());
  EXPECT_EQ(b.attach("a1"), (std::pair<std::string, std::string>{"error", R"("project directory missing")"}));
  EXPECT_FALSE(b.agent_in(b.doc(), "a1").port_slot.has_value());
  env_set("QUORRIN_FORCE_SSH", nullptr);
}

// A project removed while its host answers: its base and clones there go
// with it through the host's cleanup, the host stops listing it as seeded,
// and nothing is left for the sweep. Folders behind a link are not touched.
TEST(RemoteSeed, AProjectRemovedWhileItsHostAnswersTakesItsHostFoldersWithIt) {
  App a([](vz::Vuvudazid& d) {
    d.hosts[0].seeded_projects = {"p1", "p2"};
    vz::Project p2 = d.projects[0];
    p2.id = "p2";
    p2.name = "Beta";
    d.projects.push_back(p2);
  });
  test_support::TempDir home("quorrin-home");
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  const auto root = a.base();
  for (const char* d : {"base/p1/.git", "base/p2/.git"}) std::filesystem::create_directories(root / d);
  const auto outside = a.dir.path() / "outside";
  std::filesystem::create_directories(outside / "p2");
  std::filesystem::create_directory_symlink(outside, root / "clones");
  // The host's engine, which its cleanups ask; this PC's cleanup of the
  // project's folders here asks the same engine as this PC's.
  test_support::EngineE2e engine{test_support::host_engine_options()};
  test_support::HostEngineLink engine_link(*a.st, "h1", engine.port());
  test_support::HostEngineLink local_link(*a.st, "local", engine.port());
  auto host = app_removal_host(*a.st);
  LogCapture logs;
  // p2's clones folder lies behind a link: its host cleanup is refused,
  // the project (without agents) goes here and its host folders are left
  // on the host's list for the sweep.
  ASSERT_TRUE(project_remove_execute(*host, *a.st, "p2", 0)) << all_lines(logs);
  EXPECT_TRUE(std::filesystem::exists(root / "base/p2"));
  EXPECT_TRUE(std::filesystem::exists(outside / "p2"));
  EXPECT_TRUE(logs.has("INFO project_remove: remote project teardown deferred host_id=h1"));
  std::filesystem::remove(root / "clones");
  std::filesystem::create_directories(root / "clones/p1/old/src");
  std::ofstream(root / "clones/p1/old/src/work.txt") << "w";
  std::filesystem::create_directories(root / "clones/p1/.spare/.git");
  ASSERT_TRUE(project_remove_execute(*host, *a.st, "p1", 0)) << all_lines(logs);
  EXPECT_FALSE(std::filesystem::exists(root / "base/p1"));
  EXPECT_FALSE(std::filesystem::exists(root / "clones/p1"));
  EXPECT_TRUE(std::filesystem::exists(root / "base/p2"));
  EXPECT_TRUE(logs.has("INFO cleanup.completed host_id=h1 roots=2")) << all_lines(logs);
  auto h = a.doc().hosts[0];
  EXPECT_TRUE(h.seeded_projects.empty());
  EXPECT_EQ(h.orphaned_projects, std::vector<std::string>{"p2"});
  EXPECT_EQ(a.app.read(a.app.document()).find("cleanupMarkers"), std::string::npos);
  if (old_home.empty()) ::unsetenv("HOME");
  else ::setenv("HOME", old_home.c_str(), 1);
}

// The runner on a real host: files copied up by relative path, the host
// account's whoever owns them here (a path with
// an unsafe one, a line break included, left out, nothing started for none), a
// command's output read whatever its code, a tree copied without deleting.
TEST(RemoteSeed, TheRunnerCopiesAndRunsOnTheHost) {
  App a([](vz::Vuvudazid&) {});
  auto target = tp::host_target_resolve(a.doc().hosts[0]);
  ASSERT_TRUE(target);
  remote_seed::RemoteSeedRunner r(target->ssh);
  const auto src = a.dir.path() / "src", dest = a.dir.path() / "dest";
  std::filesystem::create_directories(src / "d");
  std::ofstream(src / "d/a.txt") << "a";
  std::ofstream(src / "b\nc") << "x";
  LogCapture logs;
  // Another account's file here is the host account's there (root's, as
  // the test runs): tar as root would keep this PC's uid.
  ASSERT_EQ(::chown((src / "d/a.txt").c_str(), 65534, 65534), 0);
  EXPECT_EQ(r.copy_files_up(src, {"d/a.txt", "b\nc", "../x"}, dest.string()), 0u);
  EXPECT_EQ(seed_read(dest / "d/a.txt"), "a");
  struct stat st{};
  ASSERT_EQ(::stat((dest / "d/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, ::getegid());
  EXPECT_FALSE(std::filesystem::exists(dest / "b\nc"));
  // A line feed is a control byte: the path is unsafe before it is broken.
  EXPECT_TRUE(logs.has("WARN remote_seed.copy: dropped unsafe relpaths count=2")) << all_lines(logs);
  EXPECT_FALSE(logs.has("containing a line break"));
  EXPECT_EQ(r.copy_files_up(src, {"../x"}, (a.dir.path() / "none").string()), 0u);
  EXPECT_FALSE(std::filesystem::exists(a.dir.path() / "none")) << "nothing runs for an empty list";
  EXPECT_EQ(r.run_command("cat; echo; exit 1", "in"), "in\n");
  auto script = r.run_script("echo out; echo err >&2; exit 3");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->out, "out\n");
  EXPECT_EQ(script->code, 3);
  std::ofstream(dest / "only-there") << "kept";
  ASSERT_TRUE(r.copy_tree_up(src, dest.string()));
  EXPECT_EQ(seed_read(dest / "only-there"), "kept");
  EXPECT_EQ(seed_read(dest / "b\nc"), "x");
  // Into a folder whose name a shell would read; a tree that is gone
  // fails the copy.
  const auto odd = a.dir.path() / "it's $x; y";
  ASSERT_TRUE(r.copy_tree_up(src, odd.string())) << all_lines(logs);
  EXPECT_TRUE(std::filesystem::exists(odd / "d/a.txt"));
  EXPECT_FALSE(r.copy_tree_up(a.dir.path() / "gone", odd.string()));
  remote_seed::RemoteSeedRunner local(tp::HostTransport{tp::Local{}});
  EXPECT_EQ(local.run_command("true", "").error(), "remote seed requires an SSH transport");
}

// A project without an origin whose folder holds only git's and desktop
// junk: the copy runs, the base is left unmarked (told once per try) and the
// next preparation ships it again as a first seed; one with content is
// marked and its spare thrown away.
// The close review of a host agent whose clone holds nothing the project
// does not: no unsaved work, for a repository without an origin and for a
// folder that is none. A file of its own, or a tracked file it changed,
// is work again.
TEST(RemoteSeed, AHostCloneWhoseFilesAllReachedTheProjectIsNoUnsavedWork) {
  env_set("QUORRIN_FORCE_SSH", "1");
  struct Case {
    const char* name;
    const char* project;  // the script that makes the project folder
  } cases[] = {
      {"repository", "git init -q -b main && printf '.env\\n' > .gitignore && echo code > main.txt && git add -A && "
                     "git -c user.email=t@t -c user.name=t commit -q -m one && printf 'K=1\\n' > .env"},
      {"plain folder", "echo code > main.txt && mkdir -p conf && echo '{}' > conf/local.json"},
  };
  for (const auto& c : cases) {
    App a([](vz::Vuvudazid& d) { d.projects[0].agents.push_back(App::agent("a1")); });
    ASSERT_EQ(seed_sh("cd " + seed_q(a.project()) + " && " + c.project), 0) << c.name;
    LogCapture logs;
    ASSERT_EQ(a.attach("a1").first, "ok") << c.name << all_lines(logs);
    const auto clone = a.base() / "clones/p1/a1";
    ASSERT_EQ(seed_read(clone / "main.txt"), "code\n") << c.name;
    auto word = [&] {
      auto review = agent_close_assessment_build(*a.st, "p1", "a1", std::nullopt);
      EXPECT_TRUE(review) << c.name << review.error();
      return review ? std::string(kCloseCaseWords[static_cast<size_t>(review->close_case)]) + (review->could_not_verify ? " unverified" : "")
                    : std::string("failed");
    };
    EXPECT_EQ(word(), "noWork") << c.name << all_lines(logs);
    std::ofstream(clone / "new.txt") << "n";
    EXPECT_EQ(word(), "onlyLocal") << c.name;
    std::filesystem::remove(clone / "new.txt");
    std::ofstream(clone / "main.txt") << "changed\n";
    EXPECT_EQ(word(), "onlyLocal") << c.name;
    (void)pty_sessions_evict(*a.st, {"a1"});
    (void)world->host_tmux({"kill-session", "-t", "=quorrin-p1-a1"});
  }
  env_set("QUORRIN_FORCE_SSH", nullptr);
}

// The project's tree as the host's root account receives it: the files
// here belong to another id (as a distribution user's do, seen from the
// host), yet the base is the host account's own, git reads it, and a clone
// of it that holds nothing of its own is no unsaved work. A base an earlier
// copy gave that other owner is thrown away and sent again.
TEST(RemoteSeed, ABaseIsTheHostAccountsOwnWhoeverOwnsTheProject) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root receives files with their owner, and only root can give them one";
  App a([](vz::Vuvudazid&) {});
  auto target = tp::host_target_resolve(a.doc().hosts[0]);
  ASSERT_TRUE(target);
  target->remote_base_root = a.base().string();
  const remote_seed::RemoteSeedRunner r(target->ssh);
  const auto l = remote_seed::host_layout(a.base().string(), "p1", "a1");
  const auto pr = a.project();
  constexpr const char* kOther = "4242:4242";
  ASSERT_EQ(seed_sh("cd " + seed_q(pr) + " && git init -q -b main && echo code > main.txt && git add -A && "
                    "git -c user.email=t@t -c user.name=t commit -q -m one && chown -R " + kOther + " ."),
            0);
  const auto base = a.base() / "base" / "p1";
  auto owned_here = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && st.st_uid == ::geteuid() && st.st_gid == ::getegid();
  };
  auto verdict = [&](const std::string& name) {
    const auto clone = a.base() / "clones" / "p1" / name;
    std::filesystem::create_directories(clone.parent_path());
    EXPECT_EQ(seed_sh("cp -R " + seed_q(base) + " " + seed_q(clone)), 0);
    return close_outcome_debug(close_assessment_probe_remote(*target, clone, std::nullopt).outcome);
  };
  ASSERT_TRUE(remote_seed::remote_seed_base_freshen(r, l, std::nullopt, pr, false));
  for (const auto& p : {base, base / ".git", base / ".git" / "HEAD", base / "main.txt"})
    EXPECT_TRUE(owned_here(p)) << p;
  EXPECT_EQ(verdict("first"), "NoWork");

  // As an earlier version's copy left it.
  ASSERT_EQ(seed_sh("chown -R " + std::string(kOther) + " " + seed_q(base)), 0);
  EXPECT_EQ(verdict("foreign").substr(0, 9), "OnlyLocal") << "git refuses a repository of another owner";
  ASSERT_TRUE(remote_seed::remote_seed_base_freshen(r, l, std::nullopt, pr, false));
  for (const auto& p : {base, base / ".git", base / ".git" / "HEAD", base / "main.txt"})
    EXPECT_TRUE(owned_here(p)) << p;
  EXPECT_EQ(seed_read(base / "main.txt"), "code\n");
  EXPECT_TRUE(std::filesystem::exists(base / ".quorrin-seed-complete"));
  EXPECT_EQ(verdict("again"), "NoWork");
}

TEST(RemoteSeed, ANoOriginProjectOfJunkOnlyIsLeftUnmarked) {
  App a([](vz::Vuvudazid&) {});
  auto target = tp::host_target_resolve(a.doc().hosts[0]);
  ASSERT_TRUE(target);
  const remote_seed::RemoteSeedRunner r(target->ssh);
  const auto l = remote_seed::host_layout(a.base().string(), "p1", "a1");
  const auto pr = a.project();
  std::filesystem::create_directories(pr / ".git");
  std::ofstream(pr / ".DS_Store") << "junk";
  // A marker that a backslash join once put beside the base goes first.
  const auto stray = a.base() / "base" / "p1\\.quorrin-seed-complete";
  std::filesystem::create_directories(stray.parent_path());
  std::ofstream(stray) << "";
  LogCapture logs;
  for (int round = 0; round < 2; ++round) {
    logs.clear();
    auto f = remote_seed::remote_seed_base_freshen(r, l, std::nullopt, pr, false);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->round_trips, 3u) << round;  // the marker's look, the copy, the mark
    EXPECT_FALSE(std::filesystem::exists(a.base() / "base/p1/.quorrin-seed-complete")) << round;
    EXPECT_FALSE(std::filesystem::exists(stray));
    EXPECT_TRUE(logs.has("INFO remote_seed.base no-origin seed shipped no content yet base=base/p1 — left unmarked to "
                         "re-seed on next add"))
        << all_lines(logs);
  }
  std::filesystem::create_directories(l.spare);
  std::ofstream(pr / "main.txt") << "code";
  logs.clear();
  ASSERT_TRUE(remote_seed::remote_seed_base_freshen(r, l, std::nullopt, pr, false));
  EXPECT_TRUE(std::filesystem::exists(a.base() / "base/p1/.quorrin-seed-complete"));
  EXPECT_FALSE(std::filesystem::exists(l.spare));
  EXPECT_FALSE(logs.has("shipped no content yet")) << all_lines(logs);
  // A refresh: the marker's look, the tree again, the spare thrown away;
  // the base's manifest and tracked files read there in one more.
  std::filesystem::create_directories(l.spare);
  auto refreshed = remote_seed::remote_seed_base_freshen(r, l, std::nullopt, pr, true);
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(refreshed->round_trips, 4u);
  EXPECT_FALSE(std::filesystem::exists(l.spare));
  EXPECT_EQ(refreshed->before.kind, remote_seed::RemoteManifest::Kind::Absent);
  // A refresh whose copy fails leaves the base as it was and goes on.
  std::filesystem::create_directories(l.spare);
  logs.clear();
  auto failed = remote_seed::remote_seed_base_freshen(r, l, std::nullopt, a.dir.path() / "gone", false);
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->round_trips, 2u);
  EXPECT_TRUE(std::filesystem::exists(l.spare));
  EXPECT_TRUE(logs.has("WARN remote_seed.base no-origin refresh rsync failed base=base/p1 err=")) << all_lines(logs);
}

// A host cleanup stopped half way left its marker "deleting": the sweep's
// cleanup of the same folders takes it over when its app is gone, while
// the marker of a live app holds its folders.
TEST(RemoteSeed, AHalfDoneHostCleanupIsTakenOverAndALiveOneHoldsItsFolders) {
  std::filesystem::path root, left, held;
  // A live peer holds its declaration locked; a gone one left its file free.
  const std::string gone_id = crypto::uuid_v4(), live_id = crypto::uuid_v4();
  App a([&](vz::Vuvudazid& d) {
    root = *d.hosts[0].remote_base_root;
    left = root / "clones/p9/left";
    held = root / "clones/p9/held";
    d.hosts[0].orphaned_clones = {left, held};
    bj::object markers;
    for (auto [name, owner, clone] : {std::tuple{"gone", gone_id, left}, std::tuple{"live", live_id, held}}) {
      CleanupMarker m;
      m.phase = "deleting";
      m.owner_instance = owner;
      m.operation_id = std::string("op-") + name;
      m.footprint = host_clone_footprint("h1", clone);
      markers[cleanup_marker_key(m.footprint)] = json::to_value(m);
    }
    d.settings.extra.insert_or_assign("cleanupMarkers", std::move(markers));
  });
  test_support::EngineE2e engine{test_support::host_engine_options()};
  test_support::HostEngineLink engine_link(*a.st, "h1", engine.port());
  std::filesystem::create_directories(left / "src");
  std::filesystem::create_directories(held / "src");
  const auto instances = *vz::vuvudazid_instances_dir(*a.st->folders);
  std::ofstream(instances / (gone_id + ".json")) << "{}";
  const int live_fd = ::open((instances / (live_id + ".json")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(live_fd, LOCK_EX | LOCK_NB), 0);
  LogCapture logs;
  orphan_sweep_task(*a.st, "h1");
  ::close(live_fd);
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(held));
  EXPECT_TRUE(logs.has("INFO orphan_sweep: clone kept for next sweep host_id=h1 reason=cleanupInProgress")) << all_lines(logs);
  // The entries are worked first, then the cut-short teardowns resumed.
  {
    const auto lines = logs.lines();
    auto at = [&](std::string_view needle) {
      return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    };
    const auto kept = at("clone kept for next sweep host_id=h1"), resumed = at("INFO cleanup.resume_deferred host_id=h1");
    ASSERT_NE(resumed, lines.end()) << all_lines(logs);
    EXPECT_LT(kept, resumed) << all_lines(logs);
  }
  EXPECT_EQ(a.doc().hosts[0].orphaned_clones, std::vector<std::filesystem::path>{held});
  auto stored = a.app.read(a.app.document());
  EXPECT_EQ(stored.find("op-gone"), std::string::npos) << "the taken-over marker stayed";
  EXPECT_EQ(stored.find("h1:" + left.string()), std::string::npos);
  EXPECT_NE(stored.find("op-live"), std::string::npos);
}

// A host with nothing recorded as orphaned still gets its sweep while the
// marker of a teardown that stopped half way is there.
TEST(RemoteSeed, AnAttachSweepsAHostWhoseOnlyLeftoverIsAHalfDoneCleanup) {
  std::filesystem::path left;
  const std::string gone_id = crypto::uuid_v4();
  App a([&](vz::Vuvudazid& d) {
    left = *d.hosts[0].remote_base_root / "clones/p9/left";
    CleanupMarker m;
    m.phase = "deleting";
    m.owner_instance = gone_id;
    m.operation_id = "op-gone";
    m.footprint = host_clone_footprint("h1", left);
    d.settings.extra.insert_or_assign("cleanupMarkers", bj::object{{cleanup_marker_key(m.footprint), json::to_value(m)}});
  });
  test_support::EngineE2e engine{test_support::host_engine_options()};
  test_support::HostEngineLink engine_link(*a.st, "h1", engine.port());
  std::filesystem::create_directories(left / "src");
  std::ofstream(*vz::vuvudazid_instances_dir(*a.st->folders) / (gone_id + ".json")) << "{}";
  ASSERT_TRUE(a.doc().hosts[0].orphaned_clones.empty());
  orphan_sweep_spawn(*a.st, "h1");
  auto marker_gone = [&] { return a.app.read(a.app.document()).find("op-gone") == std::string::npos; };
  const auto until = std::chrono::steady_clock::now() + 20s;
  while ((std::filesystem::exists(left) || !marker_gone()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(marker_gone());
  // The sweep's thread has nothing left to do with the state: let it end.
  std::this_thread::sleep_for(300ms);
}

// The runner inside this PC's distribution: scripts and commands start in
// the distribution user's home, a command's output is read whatever its
// code, files and trees are copied in (a failed copy of files logged and
// returned), and an SSH host is not its road.
TEST(RemoteSeed, TheThisPcRunnerWorksFromTheDistributionsHome) {
  App a([](vz::Vuvudazid&) {});
  const remote_seed::ThisPcRunner r(tp::transport_this_pc_wsl());
  const std::string home = std::filesystem::canonical(world->wsl.home()).string();
  auto script = r.run_script("pwd -P; echo err >&2; exit 3");
  ASSERT_TRUE(script) << script.error();
  EXPECT_EQ(script->out, home + "\n");
  EXPECT_EQ(script->code, 3);
  EXPECT_EQ(r.run_command("pwd -P; cat; exit 1", "in"), home + "\nin");
  EXPECT_EQ(r.run_command("exit 255", "").error(), "host is unreachable over SSH");
  EXPECT_EQ(r.run_script("exit 255").error(), "host is unreachable over SSH");
  // A command with input hands every code to its caller, 255 too.
  auto with_input = r.run_with_input("cat; exit 255", "in");
  ASSERT_TRUE(with_input) << with_input.error();
  EXPECT_EQ(with_input->code, 255);
  EXPECT_EQ(with_input->out, "in");
  const auto src = a.dir.path() / "src", dest = a.dir.path() / "dest";
  std::filesystem::create_directories(src / "d");
  std::ofstream(src / "d/a.txt") << "a";
  std::ofstream(src / "b.txt") << "bb";
  LogCapture logs;
  EXPECT_EQ(r.copy_files_up(src, {"d/a.txt", "../x"}, dest.string()), 0u);
  EXPECT_EQ(seed_read(dest / "d/a.txt"), "a");
  std::ofstream(a.dir.path() / "file") << "not a folder";
  EXPECT_FALSE(r.copy_files_up(src, {"b.txt"}, (a.dir.path() / "file/x").string())) << "a failed copy is not a success";
  EXPECT_TRUE(logs.has("WARN remote_seed.copy this_pc copy_up files=1 err=")) << all_lines(logs);
  ASSERT_TRUE(r.copy_tree_up(src, (a.dir.path() / "tree").string()));
  EXPECT_EQ(seed_read(a.dir.path() / "tree/b.txt"), "bb");
  // The destination as the log shortens a host path: its last two names.
  EXPECT_TRUE(logs.has("INFO remote.clone_copy dst=" + (a.dir.path().filename() / "tree").string() +
                       " cow=copy files=2 bytes=3 deleted=0 unchanged=0 dur_ms="))
      << all_lines(logs);
  auto target = tp::host_target_resolve(a.doc().hosts[0]);
  ASSERT_TRUE(target);
  EXPECT_EQ(remote_seed::ThisPcRunner(target->ssh).run_command("true", "").error(), "remote seed requires an SSH transport");
}

// The host's orphans: our sessions killed on its tmux server, entries that
// break the rules dropped, clone and project folders removed through the
// coordinated cleanup on the host (a stray still working in one stopped
// first, tmux spared), one behind a link kept.
TEST(RemoteSeed, TheOrphanSweepReapsSessionsDropsBadEntriesAndKeepsTheRest) {
  std::filesystem::path root, gone_clone, busy_clone, linked_clone;
  App a([&](vz::Vuvudazid& d) {
    auto& h = d.hosts[0];
    root = *h.remote_base_root;
    gone_clone = root / "clones/p9/x";
    busy_clone = root / "clones/p9/busy";
    linked_clone = root / "clones/p8/y";
    h.orphaned_sessions = {"quorrin-p9-gone", "not-ours"};
    h.orphaned_clones = {gone_clone, busy_clone, linked_clone, root / "clones", root / "clones/../../etc",
                         "/elsewhere/clones/p9/x"};
    h.orphaned_projects = {"p7", "..", "a/b", ""};
    d.projects[0].agents.push_back(App::agent("a1"));
  });
  test_support::EngineE2e engine{test_support::host_engine_options()};
  test_support::HostEngineLink engine_link(*a.st, "h1", engine.port());
  // On the host: a removed agent's clone with its half-made copy, one a
  // process still works in, one reached through a link, a removed project.
  std::filesystem::create_directories(gone_clone / "src");
  std::ofstream(gone_clone / "src/f.txt") << "x";
  std::filesystem::create_directories(root / "clones/p9/.building-x-b12");
  std::filesystem::create_directories(root / "clones/p9/x.building");
  std::filesystem::create_directories(busy_clone);
  const auto outside = a.dir.path() / "outside";
  std::filesystem::create_directories(outside / "y");
  std::ofstream(outside / "y/keep.txt") << "k";
  std::filesystem::create_directory_symlink(outside, root / "clones/p8");
  std::filesystem::create_directories(root / "base/p7/.git");
  std::filesystem::create_directories(root / "clones/p7/a1");
  ASSERT_EQ(world->host_tmux({"new-session", "-d", "-s", "quorrin-p9-gone", "sleep 60"}).status, 0);
  ASSERT_EQ(world->host_tmux({"new-session", "-d", "-s", "quorrin-p9-busy", "-c", busy_clone.string(), "sleep 60"}).status, 0);
  LogCapture logs;
  orphan_sweep_task(*a.st, "h1");
  EXPECT_NE(world->host_tmux({"has-session", "-t", "=quorrin-p9-gone"}).status, 0) << "the orphaned session was killed";
  auto h = a.doc().hosts[0];
  EXPECT_TRUE(h.orphaned_sessions.empty());
  EXPECT_EQ(h.orphaned_clones, (std::vector<std::filesystem::path>{linked_clone})) << all_lines(logs);
  EXPECT_TRUE(h.orphaned_projects.empty());
  for (const auto& gone : {gone_clone, root / "clones/p9/x.building", root / "base/p7", root / "clones/p7"})
    EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
  EXPECT_TRUE(std::filesystem::exists(root / "clones/p9/.building-x-b12")) << "the cleanup removes its roots alone";
  EXPECT_FALSE(std::filesystem::exists(busy_clone));
  EXPECT_EQ(seed_read(outside / "y/keep.txt"), "k") << "a link on the way was followed";
  EXPECT_TRUE(logs.has("INFO orphan_sweep.session_reaped host_id=h1"));
  EXPECT_TRUE(logs.has("INFO orphan_sweep.reclaimed host_id=h1"));
  EXPECT_TRUE(logs.has("INFO orphan_sweep.project_reclaimed host_id=h1"));
  EXPECT_TRUE(logs.has("INFO cleanup.strays_stopped host_id=h1 stopped=1")) << all_lines(logs);
  EXPECT_TRUE(logs.has("INFO orphan_sweep: clone kept for next sweep host_id=h1 reason=rootEscapes"));
  EXPECT_EQ(logs.matching("WARN orphan_sweep: dropping non-vuvudazid session entry host_id=h1").size(), 1u);
  EXPECT_EQ(logs.matching("WARN orphan_sweep: dropping non-clones-subtree entry host_id=h1").size(), 3u);
  EXPECT_EQ(logs.matching("WARN orphan_sweep: dropping unsafe project-id entry host_id=h1").size(), 3u);
  EXPECT_TRUE(logs.has("INFO cleanup.deferred host_id=h1 entries=1"));
  EXPECT_EQ(a.app.read(a.app.document()).find("cleanupMarkers"), std::string::npos) << "a refused or finished cleanup left its marker";
  // Nothing handled: the document is not written again.
  logs.clear();
  auto before = a.app.read(a.app.document());
  orphan_sweep_task(*a.st, "h1");
  EXPECT_EQ(a.app.read(a.app.document()), before);
  EXPECT_TRUE(logs.has("INFO cleanup.deferred host_id=h1 entries=1"));

  // An attach of an agent on the host starts the sweep by itself.
  ASSERT_EQ(world->host_tmux({"new-session", "-d", "-s", "quorrin-p9-late", "sleep 60"}).status, 0);
  {
    auto access = vz::vuvudazid_locate(a.st->vuvudazid_context());
    auto edit = access->read_locked();
    edit->document().hosts[0].orphaned_sessions = {"quorrin-p9-late"};
    ASSERT_TRUE(vz::vuvudazid_commit(*edit));
  }
  (void)vz::vuvudazid_locate(a.st->vuvudazid_context())->read();
  env_set("QUORRIN_FORCE_SSH", "1");
  logs.clear();
  ASSERT_EQ(a.attach("a1").first, "ok");
  EXPECT_TRUE(eventually([&] { return a.doc().hosts[0].orphaned_sessions.empty(); })) << all_lines(logs);
  // The sweep's last word, so its thread is done before the app goes.
  EXPECT_TRUE(eventually([&] { return logs.has("INFO cleanup.deferred host_id=h1 entries=1"); }));
  EXPECT_NE(world->host_tmux({"has-session", "-t", "=quorrin-p9-late"}).status, 0);
  (void)pty_sessions_evict(*a.st, {"a1"});
  (void)world->host_tmux({"kill-session", "-t", "=quorrin-p1-a1"});
  env_set("QUORRIN_FORCE_SSH", nullptr);
}

// A link inside the host's clones tree that leads to another folder of the
// same tree: where it resolves is allowed, but the folder removed would be
// another project's clone. It is refused, and the same cleanup without the
// link goes through; the clone's staging folder is not one of its roots and
// stays.
TEST(RemoteSeed, AHostCleanupNeverGoesThroughALinkInsideItsOwnTree) {
  std::filesystem::path root, via_link, plain;
  App a([&](vz::Vuvudazid& d) {
    root = *d.hosts[0].remote_base_root;
    via_link = root / "clones/p6/z";
    plain = root / "clones/p4/z";
    d.hosts[0].orphaned_clones = {via_link, plain};
  });
  test_support::EngineE2e engine{test_support::host_engine_options()};
  test_support::HostEngineLink engine_link(*a.st, "h1", engine.port());
  std::filesystem::create_directories(root / "clones/p5/z");
  std::ofstream(root / "clones/p5/z/keep.txt") << "k";
  std::filesystem::create_directory_symlink(root / "clones/p5", root / "clones/p6");
  std::filesystem::create_directories(plain / "src");
  std::filesystem::create_directories(root / "clones/p4/.building-z-b7");
  LogCapture logs;
  orphan_sweep_task(*a.st, "h1");
  EXPECT_EQ(seed_read(root / "clones/p5/z/keep.txt"), "k") << "the other project's clone was removed";
  EXPECT_TRUE(logs.has("INFO orphan_sweep: clone kept for next sweep host_id=h1 reason=rootEscapes")) << all_lines(logs);
  EXPECT_EQ(a.doc().hosts[0].orphaned_clones, std::vector<std::filesystem::path>{via_link});
  EXPECT_FALSE(std::filesystem::exists(plain));
  EXPECT_TRUE(std::filesystem::exists(root / "clones/p4/.building-z-b7")) << "the cleanup removes its roots alone";
  EXPECT_EQ(a.app.read(a.app.document()).find("cleanupMarkers"), std::string::npos);
}

TEST(RemoteAttach, OverMoshAndTheGiveUpFallsBackToSsh) {
  env_set("QUORRIN_FORCE_MOSH", "1");
  App a([](vz::Vuvudazid& d) {
    d.projects[0].agents.push_back(App::agent("a1"));
    d.hosts[0].remote_mosh_server_path = "/usr/bin/mosh-server";
  });
  LogCapture logs;
  auto r = a.attach("a1");
  ASSERT_EQ(r.first, "ok") << r.second;
  EXPECT_TRUE(logs.has("INFO agent_attach.transport agent_id=a1 transport=mosh reason=force-mosh-env"));
  auto s = a.session("a1");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->mosh_client_pid.has_value());
  EXPECT_TRUE(eventually([&] { return !world->host_tmux({"list-clients", "-t", "=quorrin-p1-a1"}).out.empty(); }, 15s))
      << "the mosh client attached to the host's session\n" << all_lines(logs);
  ASSERT_EQ(a.attach("a1").first, "ok");
  EXPECT_TRUE(logs.has("INFO mosh.repaint agent=a1 SIGCONT full-frame repaint on reattach"));
  (void)pty_sessions_evict(*a.st, {"a1"});

  // A mosh client that cannot get its UDP through.
  auto fake = world->wsl.distro_dir() / "usr/local/bin/mosh";
  std::ofstream(fake) << "#!/bin/sh\nprintf 'mosh: Nothing received from server on UDP port 60001. \\033[0mPlease verify '\n"
                         "sleep 0.2\nprintf 'that UDP port 60001 is not firewalled.\\r\\n'\nsleep 30\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  struct Gone {
    std::filesystem::path p;
    ~Gone() { std::filesystem::remove(p); }
  } gone{fake};
  logs.clear();
  (void)a.app.events->take();
  ASSERT_EQ(a.attach("a1").first, "ok");
  EXPECT_TRUE(eventually([&] { return logs.has("INFO mosh.watchdog agent=a1 flipped mosh_reachable=false, evicted hung session"); }))
      << "the give-up line split across two reads";
  EXPECT_TRUE(logs.has("INFO mosh.watchdog fallback reason=udp-giveup"));
  EXPECT_FALSE(a.session("a1")) << all_lines(logs);
  bool told = false;
  for (const auto& e : a.app.events->take()) told = told || e.starts_with("pty:mosh-fallback:a1 ");
  EXPECT_TRUE(told);
  for (const auto& x : a.doc().hosts) {
    if (x.id == "h1") { EXPECT_EQ(x.mosh_reachable, false); }
  }
  ASSERT_EQ(a.attach("a1").first, "ok");
  EXPECT_TRUE(logs.has("INFO agent_attach.transport agent_id=a1 transport=ssh reason=watchdog-tripped"));
  EXPECT_FALSE(a.session("a1")->mosh_client_pid.has_value());
  (void)world->host_tmux({"kill-session", "-t", "=quorrin-p1-a1"});
  env_set("QUORRIN_FORCE_MOSH", nullptr);
}

}  // namespace
}  // namespace quorrin::agents
