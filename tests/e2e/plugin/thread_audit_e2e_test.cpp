// The start-up thread audit over transcripts the real Claude Code CLI wrote
// (offline, against the fake model server): this PC's agents read from the
// home's projects folder, the host's agents through one probe script over
// ssh to the loopback sshd, a host that cannot be reached (ssh's 255) and
// one whose shell never ends (the probe's time-out).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/tasks/thread_audit.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/transport.h"
#include "tests/fakes/fake_model.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::agents {
namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;
namespace vz = vuvudazid;
using namespace std::chrono_literals;

// One real CLI turn in `cwd` with `home` as its HOME: the session's id.
std::string audit_cli_session(const stdfs::path& home, const stdfs::path& cwd,
                              const test_support::FakeModelServer& model) {
  stdfs::create_directories(cwd);
  std::vector<std::pair<std::string, std::string>> env;
  for (const auto& [k, v] : test_support::claude_cli_env(home, model)) env.emplace_back(k, v);
  auto r = test_support::run_program({"sh", "-c", "cd \"$1\" && exec \"$2\" -p 'say hello' --output-format json",
                                      "sh", cwd.string(), test_support::claude_cli_path()},
                                     env);
  EXPECT_EQ(r.code, 0) << r.out;
  boost::system::error_code ec;
  auto v = bj::parse(r.out, ec);
  if (ec || !v.is_object() || !v.as_object().contains("session_id")) {
    ADD_FAILURE() << "no session in: " << r.out;
    return {};
  }
  return std::string(v.at("session_id").as_string());
}

// The transcript of `session` that the CLI wrote for `cwd`, copied to where
// a CLI working in `to_cwd` under `to_home` would have written it.
stdfs::path audit_transcript_copy(const stdfs::path& home, const stdfs::path& cwd, const std::string& session,
                                  const stdfs::path& to_home, const std::string& to_cwd) {
  auto from = home / ".claude/projects" / hydrate_project_dir_name(cwd.string()) / (session + ".jsonl");
  auto dir = to_home / ".claude/projects" / hydrate_project_dir_name(to_cwd);
  stdfs::create_directories(dir);
  stdfs::copy_file(from, dir / (session + ".jsonl"), stdfs::copy_options::overwrite_existing);
  return dir / (session + ".jsonl");
}

struct AuditWorld : ::testing::Test {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir{"quorrin-audit-sshd"}, slow_dir{"quorrin-audit-slow"}, dir{"quorrin-audit-e2e"};
  std::optional<test_support::LocalSshd> sshd, slow;

  void SetUp() override {
    if (!test_support::claude_cli_available()) GTEST_SKIP() << "the Claude Code CLI is not installed (scripts/setup.sh)";
    sshd.emplace(sshd_dir.path());
    test_support::LocalSshdOptions never;
    never.force_command = "sleep 30";
    slow.emplace(slow_dir.path(), never);
    sshd->write_client_config(wsl.home(), {"box"});
    slow->append_client_config(wsl.home(), {"slowbox"});
    test_support::append_dead_host(wsl.home(), "deadbox");
    transport::host_wsl_forget_all();
    // The socket folder inside the distribution, as resolving a host makes it.
    ASSERT_TRUE(transport::transport_ssh_control_dir("box"));
  }
  transport::HostTarget target(const std::string& alias) {
    auto sockets = transport::host_wsl_socket_dir(wsl.distro());
    transport::HostTarget t;
    t.host_id = alias;
    t.ssh.target = alias;
    t.ssh.control_path = (sockets ? *sockets : std::string("/nonexistent")) + "/" + alias + ".sock";
    return t;
  }
  // The sshd sessions' own home.
  stdfs::path host_home() const { return sshd_dir.path() / "home"; }
};

TEST_F(AuditWorld, RealTranscriptsHereAndOnAHostThroughOneProbeEveryReason) {
  test_support::FakeModelServer model(R"({"default":{"text":"hello back"}})");
  ASSERT_TRUE(model.ok());
  const auto home = dir.path() / "home";
  const auto clones = dir.path() / "clones";
  const std::string base = "/srv/quorrin base";

  // Real sessions: one in a clone whose agent remembers it, one in a clone
  // whose agent remembers another, one adoptable.
  const std::string s_stash = audit_cli_session(home, clones / "stash", model);
  const std::string s_other = audit_cli_session(home, clones / "missing", model);
  const std::string s_adopt = audit_cli_session(home, clones / "adopt", model);
  ASSERT_FALSE(s_stash.empty());
  // The host's: a copy of a real transcript where its agents' clones are.
  const std::string r1 = base + "/clones/p2/r-stash", r2 = base + "/clones/p2/r-adopt";
  audit_transcript_copy(home, clones / "stash", s_stash, host_home(), r1);
  audit_transcript_copy(home, clones / "adopt", s_adopt, host_home(), r2);

  vz::Vuvudazid doc;
  vz::Project p;
  p.id = "p1";
  p.name = "shop";
  p.path = dir.path() / "project";
  auto mk = [](std::string id, std::optional<stdfs::path> clone, std::optional<std::string> session = std::nullopt) {
    vz::Agent a;
    a.id = id;
    a.label = "L " + id;
    a.created_at = 1000;
    a.clone_path = clone;
    a.claude_session_id = session;
    return a;
  };
  vz::Agent used = mk("used", clones / "empty");
  used.last_active_at = 5;
  vz::Agent no_clone_active = mk("active", std::nullopt);
  no_clone_active.last_active_at = 5;
  // Its own session gone, and the one there older than the agent.
  vz::Agent missing = mk("missing", clones / "missing", "gone-session");
  missing.created_at = 4'000'000'000;
  vz::Agent late = mk("late", clones / "adopt");
  late.created_at = 4'000'000'000;  // made after every transcript there
  p.agents = {mk("stash", clones / "stash", s_stash), missing,
              mk("adopt", clones / "adopt"), mk("empty", clones / "empty"), used, mk("none", std::nullopt),
              no_clone_active, late};
  doc.projects.push_back(p);
  vz::Project rp;
  rp.id = "p2";
  rp.name = "api";
  auto on = [&](vz::Agent a, std::string host) {
    a.host_id = host;
    return a;
  };
  rp.agents = {on(mk("r-stash", r1, s_stash), "box"), on(mk("r-adopt", r2), "box"), on(mk("r-empty", "/x"), "box"),
               on(mk("r-dead", "/x"), "deadbox")};
  doc.projects.push_back(rp);
  for (std::string id : {"box", "deadbox"}) {
    vz::Host h;
    h.id = id;
    h.alias = id;
    h.remote_base_root = base;
    doc.hosts.push_back(h);
  }

  ThreadAuditContext ctx;
  ctx.home = home.string();
  ctx.bare_config_dir = std::unexpected(std::string("none"));
  ctx.logs_dir = [&]() -> std::expected<stdfs::path, std::string> {
    stdfs::create_directories(dir.path() / "logs");
    return dir.path() / "logs";
  };
  size_t probes = 0;
  ctx.host_target = [&](const vz::Host& h) -> std::expected<transport::HostTarget, std::string> {
    return target(h.alias);
  };
  ctx.host_probe = [&](const transport::HostTransport& t, const std::vector<ProbeEntry>& e) {
    ++probes;
    return audit_host_probe(t, e);
  };
  auto rows = audit_threads_rows(ctx, doc);
  std::map<std::string, std::string> got;
  for (const auto& r : rows) got[r.agent_id] = r.bucket + ":" + r.reason;
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"stash", "resumable:stash"},
                     {"missing", "atRisk:stashMissingOthersExist"},
                     {"adopt", "resumable:transcript"},
                     {"empty", "neverUsed:noTranscript"},
                     {"used", "atRisk:activeButNoTranscript"},
                     {"none", "neverUsed:noClone"},
                     {"active", "atRisk:noCloneButActive"},
                     {"late", "atRisk:noneAdoptable"},
                     {"r-stash", "resumable:stash"},
                     {"r-adopt", "resumable:transcript"},
                     {"r-empty", "neverUsed:noTranscript"},
                     {"r-dead", "unknown:hostUnreachable"},
                 }));
  // One probe for each host with agents.
  EXPECT_EQ(probes, 2u);

  // The whole run: its file and its line.
  test_support::LogCapture logs;
  audit_threads_run(ctx, doc);
  auto file = fs::read_file(dir.path() / "logs/thread-audit.json");
  ASSERT_TRUE(file);
  auto report = bj::parse(*file);
  EXPECT_EQ(report.at("totals").at("total"), 12);
  EXPECT_EQ(report.at("totals").at("resumable"), 4);
  EXPECT_EQ(report.at("totals").at("unknown"), 1);
  bool line = false;
  for (const auto& l : logs.lines()) line = line || l.find("audit.threads") != std::string::npos;
  EXPECT_TRUE(line);
}

// This PC's agents run in the distribution: their harness writes its
// transcripts under the distribution's home, named by the folders as the
// distribution names them, and that is where the audit reads them; what
// the app's own HOME holds for a folder says nothing of them.
TEST_F(AuditWorld, ThisPcsAgentsInTheDistributionAreReadWhereTheirHarnessWrote) {
  test_support::FakeModelServer model(R"({"default":{"text":"hello back"}})");
  ASSERT_TRUE(model.ok());
  const auto app_home = dir.path() / "app-home";
  const auto clones = wsl.home() / ".quorrin" / "clones" / "p1";
  const auto project = dir.path() / "plain project";
  // The harness of the distribution, in a clone there and in place.
  const std::string s_clone = audit_cli_session(wsl.home(), clones / "d-clone", model);
  const std::string s_place = audit_cli_session(wsl.home(), project, model);
  ASSERT_FALSE(s_clone.empty());
  ASSERT_FALSE(s_place.empty());
  // The app's own HOME has one for a clone whose agent never ran.
  audit_transcript_copy(wsl.home(), project, s_place, app_home, (clones / "d-unused").string());
  stdfs::create_directories(clones / "d-unused");

  vz::Vuvudazid doc;
  vz::Project p;
  p.id = "p1";
  p.name = "shop";
  p.path = project;
  auto mk = [](std::string id) {
    vz::Agent a;
    a.id = id;
    a.label = id;
    a.created_at = 1000;
    return a;
  };
  vz::Agent in_clone = mk("d-clone"), unused = mk("d-unused"), in_place = mk("d-place");
  in_clone.clone_path = clones / "d-clone";
  in_clone.claude_session_id = s_clone;
  unused.clone_path = clones / "d-unused";
  in_place.in_place = true;
  p.agents = {in_clone, unused, in_place};
  doc.projects.push_back(p);

  ThreadAuditContext ctx;
  ctx.home = app_home.string();
  ctx.bare_config_dir = std::unexpected(std::string("none"));
  auto verdicts = [&] {
    std::map<std::string, std::string> got;
    for (const auto& r : audit_threads_rows(ctx, doc)) got[r.agent_id] = r.bucket + ":" + r.reason;
    return got;
  };
  ctx.agents_home = [] { return harness_home_in_distro(); };
  EXPECT_EQ(verdicts(), (std::map<std::string, std::string>{
                            {"d-clone", "resumable:stash"},
                            {"d-unused", "neverUsed:noTranscript"},
                            {"d-place", "resumable:transcript"},
                        }));
  // The distribution's home cannot be read: their transcripts are unreadable.
  ctx.agents_home = []() -> std::expected<ThisPcHarnessHome, std::string> {
    return std::unexpected(std::string("distroBroken"));
  };
  EXPECT_EQ(verdicts().at("d-clone"), "unknown:unreadable");
  // Agents run beside the app: the app's HOME is theirs.
  ctx.agents_home = [&] { return harness_home_beside_app(app_home.string()); };
  EXPECT_EQ(verdicts().at("d-unused"), "resumable:transcript");
  EXPECT_EQ(verdicts().at("d-clone"), "neverUsed:noTranscript");
  EXPECT_EQ(verdicts().at("d-place"), "neverUsed:noTranscript");
}

TEST_F(AuditWorld, AHostThatCannotBeReachedOrNeverAnswers) {
  const std::vector<ProbeEntry> one{{"a1", "/srv/b/clones/p/a1"}};
  struct Case {
    std::string alias;
    uint64_t timeout;
    std::string word;
  };
  for (const auto& c : {Case{"deadbox", 20, "hostUnreachable"}, Case{"slowbox", 3, "malformed"}}) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = audit_host_probe_within(transport::HostTransport{target(c.alias).ssh}, one, c.timeout);
    ASSERT_FALSE(r) << c.alias;
    EXPECT_EQ(r.error(), c.word) << c.alias;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(c.timeout + 5)) << c.alias;
  }
  // The live host with nothing there: an empty answer, no failure.
  auto empty = audit_host_probe_within(transport::HostTransport{target("box").ssh}, one, 20);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace quorrin::agents
