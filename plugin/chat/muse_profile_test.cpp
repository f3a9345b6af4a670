#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/scoped_unset.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "plugin/transport/transport.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/chat/muse_profile.h"
#include "plugin/chat/muse_switch.h"
#include "plugin/engine_link/client.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::agents::chat {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using Prev = std::expected<std::optional<std::string>, Failure>;

ChatAgentContext muse_agent(std::string mode, std::optional<std::string> session = std::nullopt) {
  ChatAgentContext c;
  c.agent.id = "m1";
  c.agent.kind = vz::HarnessKind::muse;
  c.agent.permission_mode = std::move(mode);
  c.agent.claude_session_id = std::move(session);
  return c;
}

std::string seed_word(const std::expected<std::optional<std::string>, Failure>& d) {
  if (!d) return "refuse " + d.error().chain();
  return *d ? "seed " + **d : "nothing";
}

TEST(MuseProfile, SettingsAreReadJudgedAndTheSeedDecided) {
  using R = MuseProfileRead;
  struct Read {
    std::string text, want;
  };
  const Read reads[] = {
      {R"({"schema_version":1})", "none"},
      {R"({"permissions":{"default_profile":":read-only"}})", "readOnly"},
      {R"({"schema_version":2})", "museSettingsSchema"},
      {R"({"permissions":[]})", "museSettingsCorrupt"},
      {R"({"permissions":{"default_profile":"read-only"}})", "museSettingsProfile"},
      {"[1]", "museSettingsCorrupt"},
      {R"({"schema_version":1.0})", "museSettingsSchema"},
      {R"({"schema_version":null})", "museSettingsSchema"},
      {R"({"schema_version":"1"})", "museSettingsSchema"},
      {R"({"permissions":{"schema_version":null,"default_profile":":ask-me"}})", "museSettingsSchema"},
      {R"({"permissions":{"schema_version":1,"default_profile":":ask-me"}})", "askMe"},
  };
  for (const auto& r : reads) {
    auto got = muse_profile_from_text(r.text);
    EXPECT_EQ(got ? got->value_or("none") : got.error().chain(), r.want) << r.text;
  }
  EXPECT_TRUE(muse_settings_read_judge(R(std::unexpected(Failure("museSettingsCorrupt")))));
  EXPECT_FALSE(muse_settings_read_judge(R(std::unexpected(Failure("museSettingsUnreadable")))));
  EXPECT_FALSE(muse_settings_read_judge(R(std::unexpected(Failure("host is unreachable over SSH")))));

  const R none = std::optional<std::string>(), unrestricted = std::optional<std::string>("unrestricted"),
          corrupt = std::unexpected(Failure("museSettingsCorrupt"));
  EXPECT_EQ(seed_word(muse_profile_seed_decide(muse_agent("plan"), unrestricted, true)), "seed askMe");
  EXPECT_EQ(seed_word(muse_profile_seed_decide(muse_agent("unrestricted"), none, true)), "nothing");
  EXPECT_EQ(seed_word(muse_profile_seed_decide(muse_agent("unrestricted"), unrestricted, true)), "nothing");
  EXPECT_EQ(seed_word(muse_profile_seed_decide(muse_agent("readOnly", "s1"), unrestricted, true)), "nothing");
  EXPECT_EQ(seed_word(muse_profile_seed_decide(muse_agent("readOnly", "s1"), corrupt, true)), "refuse museSettingsCorrupt");
  EXPECT_EQ(seed_word(muse_profile_seed_decide(muse_agent("auto"), none, false)), "refuse museAutoReviewUnavailable");
  auto claude = muse_agent("plan");
  claude.agent.kind = vz::HarnessKind::claude;
  EXPECT_EQ(seed_word(muse_profile_seed_decide(claude, corrupt, true)), "nothing");
}

// This PC's own file under its lock: a null schema mark of the profile's
// table becomes 1 and the members keep their places; the 64 MiB edge; a
// lock held by another process is busy and leaves the file as it was.
TEST(MuseSettingsFile, TheProfileWriteKeepsOrderHoldsTheSizeEdgeAndWaitsForAnotherProcesssLock) {
  test_support::TempDir dir{"muse-settings-file"};
  const fs::path file = dir / "settings.json";
  auto text = [&] {
    std::stringstream s;
    s << std::ifstream(file).rdbuf();
    return s.str();
  };
  std::ofstream(file) << R"({"theme":"dark","permissions":{"schema_version":null,"x":[]}})";
  EXPECT_EQ(muse_config_write_profile(dir.path(), ":read-only"), Prev(std::optional<std::string>()));
  EXPECT_EQ(text(), "{\n  \"theme\": \"dark\",\n  \"permissions\": {\n    \"schema_version\": 1,\n    \"x\": [],\n"
                    "    \"default_profile\": \":read-only\"\n  },\n  \"schema_version\": 1\n}\n");
  std::ofstream(file, std::ios::trunc) << R"({"theme":"dark"})";
  EXPECT_EQ(muse_config_write_profile(dir.path(), ":ask-me"), Prev(std::optional<std::string>()));
  EXPECT_EQ(text(), "{\n  \"theme\": \"dark\",\n  \"schema_version\": 1,\n  \"permissions\": {\n    \"schema_version\": 1,\n"
                    "    \"default_profile\": \":ask-me\"\n  }\n}\n");

  // Exactly 64 MiB is read; one byte more is refused and left alone.
  const std::string head = R"({"schema_version":1,"pad":")", tail = "\"}";
  auto padded = [&](size_t size) { return head + std::string(size - head.size() - tail.size(), 'p') + tail; };
  std::ofstream(file, std::ios::trunc | std::ios::binary) << padded(64u << 20);
  EXPECT_EQ(muse_config_write_profile(dir.path(), ":ask-me"), Prev(std::optional<std::string>()));
  EXPECT_NE(text().find("\"default_profile\": \":ask-me\""), std::string::npos);
  std::ofstream(file, std::ios::trunc | std::ios::binary) << padded((64u << 20) + 1);
  EXPECT_EQ(muse_config_write_profile(dir.path(), ":read-only"), Prev(std::unexpected(Failure("museSettingsTooLarge"))));
  EXPECT_EQ(fs::file_size(file), (64u << 20) + 1);

  // flock(1) holds the lock from its own process until told to stop.
  std::ofstream(file, std::ios::trunc) << R"({"schema_version":1})";
  const fs::path go = dir / "go";
  platform::Command holder{"flock", {"-x", (dir / ".settings.json.lock").string(), "-c",
                                     "touch '" + (dir / "held").string() + "'; while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done"}};
  auto child = platform::Child::spawn(holder, platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::null());
  ASSERT_TRUE(child);
  for (int i = 0; i < 200 && !fs::exists(dir / "held"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(fs::exists(dir / "held"));
  EXPECT_EQ(muse_config_write_profile(dir.path(), ":ask-me", std::chrono::milliseconds(300)),
            std::unexpected(Failure("museSettingsBusy")));
  EXPECT_EQ(text(), R"({"schema_version":1})");
  std::ofstream(go) << "";
  EXPECT_TRUE(child->wait_for(std::chrono::seconds(10)).value_or(std::nullopt));
  // Once it lets go, the write goes through.
  EXPECT_EQ(muse_config_write_profile(dir.path(), ":ask-me"), Prev(std::optional<std::string>()));
}

// A writer killed at any moment leaves the old file or the new one, never a
// torn one: a forked child flips the profile as fast as it can until it is
// killed, over a file padded past a page so a torn write would show.
TEST(MuseSettingsFile, AWriterKilledMidWriteLeavesTheOldFileOrTheNew) {
  test_support::TempDir dir{"muse-settings-kill"};
  const fs::path file = dir / "settings.json";
  std::ofstream(file) << R"({"schema_version":1,"pad":")" << std::string(1 << 20, 'p') << "\"}";
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) (void)muse_config_write_profile(dir.path(), i % 2 ? ":ask-me" : ":read-only");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15 + 7 * round));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    boost::system::error_code ec;
    bj::value v = bj::parse(text.str(), ec);
    ASSERT_FALSE(ec) << "round " << round << ": a torn file of " << text.str().size() << " bytes";
    const bj::value* profile = v.as_object().if_contains("permissions");
    if (profile) {
      const auto& d = profile->at("default_profile");
      EXPECT_TRUE(d == ":ask-me" || d == ":read-only") << d;
    }
    EXPECT_EQ(v.at("pad").as_string().size(), 1u << 20);
  }
}

// Rere Doru's settings file inside the distribution, through the stand-in.
struct MuseSeed : testing::Test {
  // The distribution's Rere Doru takes these before its HOME; the runner's
  // own would make its files every test's.
  test_support::ScopedUnset own_folders{"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"};
  test_support::WslSandbox wsl;
  AppState st;
  fs::path file() const { return wsl.home() / ".config" / "muse" / "settings.json"; }
  void put(std::string_view text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }
  std::string read() const {
    std::stringstream s;
    s << std::ifstream(file()).rdbuf();
    return s.str();
  }
  MuseSeedSeam box{[] { return LocalSide::thisPc; }, [](AppState&) { return true; }};
};

TEST_F(MuseSeed, TheDistributionsFileGetsTheAgentsPostureAndKeepsTheRest) {
  test_support::LogCapture logs;
  put(R"({"schema_version":1,"theme":"dark","permissions":{"default_profile":":unrestricted","x":1}})");
  EXPECT_EQ(muse_profile_seed(st, muse_agent("readOnly"), box), std::nullopt);
  EXPECT_EQ(bj::serialize(bj::parse(read())),
            R"({"schema_version":1,"theme":"dark","permissions":{"default_profile":":read-only","x":1,"schema_version":1}})");
  bool line = false;
  for (const auto& l : logs.lines())
    line = line || l.find("INFO gui.muse_profile_seed agent=m1 posture=readOnly outcome=written") != std::string::npos;
  EXPECT_TRUE(line);
  // Resuming, or already right: nothing is written.
  const std::string before = read();
  EXPECT_EQ(muse_profile_seed(st, muse_agent("askMe", "s1"), box), std::nullopt);
  EXPECT_EQ(muse_profile_seed(st, muse_agent("readOnly"), box), std::nullopt);
  EXPECT_EQ(read(), before);
  // A file of a newer schema refuses even a resume.
  put(R"({"schema_version":2})");
  EXPECT_EQ(muse_profile_seed(st, muse_agent("askMe", "s1"), box), Failure("museSettingsSchema"));
  EXPECT_EQ(logs.matching("WARN muse_config.profile_refused file=settings.json reason=museSettingsSchema").size(), 1u);
  // No distribution: the spawn goes on unjudged.
  EXPECT_EQ(muse_profile_seed(st, muse_agent("askMe"), MuseSeedSeam{[] { return LocalSide::notSetUp; }, [](AppState&) { return true; }}),
            std::nullopt);
}

// A fresh agent in the "auto" posture: the distribution's Rere Doru is
// asked whether its reviewer opens a session; refused, nothing is written.
TEST_F(MuseSeed, TheAutoPostureAsksTheDistributionsReviewer) {
  const fs::path muse = wsl.distro_dir() / "usr/local/bin/muse";
  fs::create_directories(muse.parent_path());
  std::ofstream(muse) << "#!/bin/bash\n"
                         "if [ \"$1\" = --version ]; then echo \"muse 1.0.0\"; exit 0; fi\n"
                         "read a; read b; read c\n"
                         "echo '{\"jsonrpc\":\"2.0\",\"id\":\"probe-start\",\"error\":{\"message\":\"profile :auto-review: automated reviewer is unavailable\"}}'\n";
  fs::permissions(muse, fs::perms::owner_all);
  put(R"({"schema_version":1})");
  const MuseSeedSeam probing{[] { return LocalSide::thisPc; }};
  test_support::LogCapture logs;
  EXPECT_EQ(muse_profile_seed(st, muse_agent("auto"), probing), Failure("museAutoReviewUnavailable"));
  EXPECT_EQ(read(), R"({"schema_version":1})");
  EXPECT_EQ(logs.matching("INFO muse_permission.auto_review_probe host_id=this-pc verdict=unavailable").size(), 1u);
  // The verdict is kept for that version; other postures never ask.
  EXPECT_EQ(muse_profile_seed(st, muse_agent("auto"), probing), Failure("museAutoReviewUnavailable"));
  EXPECT_EQ(muse_profile_seed(st, muse_agent("readOnly"), probing), std::nullopt);
  EXPECT_EQ(logs.matching("muse_permission.auto_review_probe").size(), 1u);
}

// A Rere Doru that never answers its version query must not hold a spawn
// for good: the query is cut off after 10 s, the reviewer counts as absent
// and the hung process is gone.
TEST_F(MuseSeed, AVersionQueryThatHangsIsCutOffAndCountsAsNoReviewer) {
  const fs::path muse = wsl.distro_dir() / "usr/local/bin/muse";
  const fs::path pid = wsl.home() / "muse.pid";
  fs::create_directories(muse.parent_path());
  std::ofstream(muse) << "#!/bin/bash\necho $$ > '" << pid.string() << "'\nexec sleep 300\n";
  fs::permissions(muse, fs::perms::owner_all);
  put(R"({"schema_version":1})");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(muse_profile_seed(st, muse_agent("auto"), MuseSeedSeam{[] { return LocalSide::thisPc; }}),
            Failure("museAutoReviewUnavailable"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  EXPECT_EQ(read(), R"({"schema_version":1})");
  std::string text;
  std::ifstream(pid) >> text;
  ASSERT_FALSE(text.empty());
  const pid_t hung = static_cast<pid_t>(std::stol(text));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(hung) + "/stat"), stat);
    gone = ::kill(hung, 0) != 0 || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the hung version query is still running";
}

// Someone else rewrites the file between the read and the write (here a
// perl that changes it just before the write runs): read and merged again
// once, keeping their member; changed on both runs, busy.
TEST_F(MuseSeed, AFileChangedOnTheHostIsMergedAgainOnceThenBusy) {
  const fs::path shim = wsl.root() / "shim";
  const fs::path left = wsl.root() / "changes-left";
  fs::create_directories(shim);
  std::string real_perl;
  for (const char* d : {"/usr/bin/perl", "/bin/perl", "/usr/local/bin/perl"})
    if (real_perl.empty() && fs::exists(d)) real_perl = d;
  ASSERT_FALSE(real_perl.empty());
  std::ofstream(shim / "perl") << "#!/bin/bash\nn=$(cat '" << left.string() << "' 2>/dev/null || echo 0)\n"
                               << "if [ \"$n\" -gt 0 ]; then echo $((n-1)) > '" << left.string() << "'; printf '{\"schema_version\":1,\"other\":%s}' \"$n\" > '"
                               << file().string() << "'; fi\nexec '" << real_perl << "' \"$@\"\n";
  fs::permissions(shim / "perl", fs::perms::owner_all);
  const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (shim.string() + ":" + path).c_str(), 1);
  const auto t = transport::transport_this_pc_wsl();

  put(R"({"schema_version":1,"theme":"dark"})");
  std::ofstream(left) << "1";
  EXPECT_EQ(muse_box_write_profile(st, t, "muse", "this-pc", std::string(":read-only")), Prev(std::optional<std::string>()));
  EXPECT_EQ(bj::serialize(bj::parse(read())),
            R"({"schema_version":1,"other":1,"permissions":{"schema_version":1,"default_profile":":read-only"}})");

  // Three changes: the write of what this app last wrote (tried first,
  // with no read), then both writes after a read.
  std::ofstream(left, std::ios::trunc) << "3";
  EXPECT_EQ(muse_box_write_profile(st, t, "muse", "this-pc", std::string(":ask-me")), Prev(std::unexpected(Failure("museSettingsBusy"))));
  EXPECT_EQ(read(), R"({"schema_version":1,"other":1})");
  std::string n;
  std::ifstream(left) >> n;
  EXPECT_EQ(n, "0");
  ::setenv("PATH", path.c_str(), 1);
}

// A host whose mktemp fails cannot hold a probe session: no reviewer, and
// nothing kept for its version, so the next admission asks again and keeps
// the verdict that probe gives.
TEST_F(MuseSeed, AProbeThatCannotMakeItsFolderKeepsNoVerdict) {
  const fs::path muse = wsl.distro_dir() / "usr/local/bin/muse";
  fs::create_directories(muse.parent_path());
  std::ofstream(muse) << "#!/bin/bash\n"
                         "if [ \"$1\" = --version ]; then echo \"muse 7.7.7-mktemp\"; exit 0; fi\n"
                         "read a; read b; read c\n"
                         "echo '{\"jsonrpc\":\"2.0\",\"id\":\"probe-start\",\"result\":{\"session\":{\"id\":\"s\"}}}'\n";
  fs::permissions(muse, fs::perms::owner_all);
  const fs::path shim = wsl.root() / "no-mktemp";
  fs::create_directories(shim);
  std::ofstream(shim / "mktemp") << "#!/bin/sh\nexit 1\n";
  fs::permissions(shim / "mktemp", fs::perms::owner_all);
  const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (shim.string() + ":" + path).c_str(), 1);
  put(R"({"schema_version":1})");
  const MuseSeedSeam probing{[] { return LocalSide::thisPc; }};
  test_support::LogCapture logs;
  EXPECT_EQ(muse_profile_seed(st, muse_agent("auto"), probing), Failure("museAutoReviewUnavailable"));
  EXPECT_TRUE(logs.matching("muse_permission.auto_review_probe").empty());
  EXPECT_EQ(read(), R"({"schema_version":1})");
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(muse_profile_seed(st, muse_agent("auto"), probing), std::nullopt);
  EXPECT_EQ(logs.matching("INFO muse_permission.auto_review_probe host_id=this-pc verdict=available").size(), 1u);
  EXPECT_NE(read().find("\":auto-review\""), std::string::npos);
  // Kept now: a second admission asks no more.
  EXPECT_EQ(muse_profile_seed(st, muse_agent("auto"), probing), std::nullopt);
  EXPECT_EQ(logs.matching("muse_permission.auto_review_probe").size(), 1u);
}

TEST_F(MuseSeed, AnotherWriterHoldingTheFilesLockRefusesBusyAndWritesNothing) {
  put(R"({"schema_version":1})");
  int fd = ::open((file().parent_path() / ".settings.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(muse_profile_seed(st, muse_agent("readOnly"), box), Failure("museSettingsBusy"));
  ::close(fd);
  EXPECT_EQ(read(), R"({"schema_version":1})");
}

// A permission switch of an agent with a session settles its child first:
// one that another app instance holds, or whose release cannot even be
// sent, is not confirmed gone, so nothing is committed into the session,
// the profile written for it is put back and the record keeps its mode.
TEST_F(MuseSeed, ASwitchWhoseChildIsNotConfirmedGoneCommitsNothing) {
  using namespace std::chrono_literals;
  const auto wait_before = chat_timings().release_wait;
  chat_timings().release_wait = 200ms;
  {
    vz::Project p;
    p.id = "p1";
    p.path = wsl.home();
    p.agents.push_back(muse_agent("askMe", "019b76da-a800-7000-8000-000000000001").agent);
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc.projects.push_back(p);
  }
  auto ctx = muse_agent("askMe", "019b76da-a800-7000-8000-000000000001");
  ctx.project_id = "p1";
  struct Case {
    const char* name;
    std::function<void(engine_link::EngineClient&)> hold;
    const char* outcome;
  };
  const Case cases[] = {
      {"another instance holds it",
       [](engine_link::EngineClient& link) {
         auto peer = engine_link::engine_client_new();
         peer->role.store(engine_link::ClientRole::Peer);
         peer->known_agents.with([](auto& s) { s.insert("m1"); });
         link.peer_clients.set({peer});
       },
       "peerHeld"},
      {"the link serves it, unconnected",
       [](engine_link::EngineClient& link) { link.known_agents.with([](auto& s) { s.insert("m1"); }); }, "sendFailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(R"({"schema_version":1,"permissions":{"default_profile":":ask-me"}})");
    auto link = engine_link::engine_client_new();
    c.hold(*link);
    test_support::LogCapture logs;
    auto r = chat_muse_permission_switch(st, ctx, link.get(), "readOnly");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "childReleaseUnconfirmed");
    EXPECT_EQ(bj::parse(read()).at("permissions").at("default_profile"), ":ask-me");
    EXPECT_EQ(logs.matching(std::string("INFO gui.permission_retire agent=m1 outcome=") + c.outcome).size(), 1u);
    EXPECT_EQ(logs.matching(std::string(" outcome=failed reason=release_") + c.outcome).size(), 1u);
    EXPECT_TRUE(logs.matching("gui.relaunch_respawn").empty());
    EXPECT_FALSE(link->internal_switch.with([](const auto& s) { return s.contains("m1"); }));
    std::lock_guard lk(st.vuvudazid->document.mutex);
    EXPECT_EQ(st.vuvudazid->document.doc.projects[0].agents[0].permission_mode, "askMe");
  }
  chat_timings().release_wait = wait_before;
}

// An SSH host keeps Rere Doru's settings where its own XDG_CONFIG_HOME
// says (set by the host's shell start-up, as a user's would be), under
// ~/.config when that is unset or empty. Every write is two sessions on
// the host: the home, the place and the file in one, the write.
TEST(MuseHost, TheSettingsFollowTheHostsConfigHomeInTwoRoundTripsThenOne) {
  test_support::WslSandbox wsl;
  AppState st;
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  sshd.write_client_config(wsl.home(), {"box"});
  ASSERT_TRUE(transport::transport_ssh_control_dir("box"));
  const transport::HostTransport t = transport::Ssh{"box", transport::host_wsl_socket_dir(wsl.distro()).value() + "/box.sock"};
  const fs::path home = sshd_dir.path() / "home", sessions = sshd_dir.path() / "sessions";
  auto text = [](const fs::path& p) {
    std::stringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
  };
  auto count = [&] {
    std::string all = text(sessions);
    return std::count(all.begin(), all.end(), '\n');
  };
  struct Case {
    const char* name;
    const char* rc;  // the host's start-up line
    fs::path dir;    // where the settings must land
  };
  const fs::path xdg = sshd_dir.path() / "xdg dir $(touch pwned)";
  const std::vector<Case> cases = {
      {"set", "export XDG_CONFIG_HOME='%s'", xdg / "muse"},
      {"empty", "export XDG_CONFIG_HOME=", home / ".config/muse"},
      {"unset", "unset XDG_CONFIG_HOME", home / ".config/muse"},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(xdg);
    fs::remove_all(home / ".config");
    std::string rc = c.rc;
    if (auto at = rc.find("%s"); at != std::string::npos) rc.replace(at, 2, xdg.string());
    std::ofstream(home / ".bashrc") << rc << "\necho s >> '" << sessions.string() << "'\n";
    fs::create_directories(c.dir);
    std::ofstream(c.dir / "settings.json") << R"({"schema_version":1,"theme":"dark","permissions":{"default_profile":":ask-me"}})";
    const auto before = count();
    EXPECT_EQ(muse_box_write_profile(st, t, "muse", "box", std::string(":read-only")), Prev(std::optional<std::string>(":ask-me")));
    // Two sessions: the read, then the write; one more before them when
    // the last write's place or text no longer holds (the file moved).
    EXPECT_EQ(count() - before, first ? 2 : 3);
    first = false;
    EXPECT_EQ(text(c.dir / "settings.json"),
              "{\n  \"schema_version\": 1,\n  \"theme\": \"dark\",\n  \"permissions\": {\n    \"default_profile\": "
              "\":read-only\",\n    \"schema_version\": 1\n  }\n}\n");
    // Only that one file: the other place holds nothing.
    const fs::path other = c.dir == xdg / "muse" ? home / ".config/muse" : xdg / "muse";
    EXPECT_FALSE(fs::exists(other / "settings.json"));
    // No file yet: made in the followed place, still two sessions.
    fs::remove(c.dir / "settings.json");
    const auto again = count();
    EXPECT_EQ(muse_box_write_profile(st, t, "muse", "box", std::string(":ask-me")), Prev(std::optional<std::string>()));
    EXPECT_EQ(count() - again, 3);
    EXPECT_NE(text(c.dir / "settings.json").find("\":ask-me\""), std::string::npos);
    // The file as this app wrote it: the next write is one session.
    const auto once = count();
    EXPECT_EQ(muse_box_write_profile(st, t, "muse", "box", std::string(":read-only")), Prev(std::optional<std::string>(":ask-me")));
    EXPECT_EQ(count() - once, 1);
    // Changed on the host meanwhile: that change is read and kept.
    std::ofstream(c.dir / "settings.json", std::ios::trunc) << R"({"schema_version":1,"font":"mono","permissions":{"default_profile":":ask-me"}})";
    const auto changed = count();
    EXPECT_EQ(muse_box_write_profile(st, t, "muse", "box", std::string(":read-only")), Prev(std::optional<std::string>(":ask-me")));
    EXPECT_EQ(count() - changed, 3);
    EXPECT_NE(text(c.dir / "settings.json").find("\"font\": \"mono\""), std::string::npos);
    EXPECT_NE(text(c.dir / "settings.json").find("\":read-only\""), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(home / "pwned"));
  EXPECT_FALSE(fs::exists(sshd_dir.path() / "pwned"));
  // A profile table whose schema mark is null is read as a schema it does
  // not know: refused, and the file left as it was.
  const std::string null_mark = R"({"schema_version":1,"permissions":{"schema_version":null,"default_profile":":ask-me"}})";
  std::ofstream(home / ".config/muse/settings.json", std::ios::trunc) << null_mark;
  EXPECT_EQ(muse_box_write_profile(st, t, "muse", "box", std::string(":read-only")),
            Prev(std::unexpected(Failure("museSettingsSchema"))));
  EXPECT_EQ(text(home / ".config/muse/settings.json"), null_mark);
  // A file past 16 MiB is still read and merged; more than 64 MiB, or no
  // file at all there, is too large, and left as it was.
  const fs::path f = home / ".config/muse/settings.json";
  {
    std::ofstream big(f, std::ios::trunc | std::ios::binary);
    big << R"({"schema_version":1,"permissions":{"default_profile":":read-only"}})" << std::string(16u << 20, ' ');
  }
  EXPECT_EQ(muse_box_write_profile(st, t, "muse", "box", std::string(":ask-me")), Prev(std::optional<std::string>(":read-only")));
  EXPECT_NE(text(f).find("\":ask-me\""), std::string::npos);
  {
    std::ofstream big(f, std::ios::trunc | std::ios::binary);
    big << std::string((64u << 20) + 1, ' ');
  }
  EXPECT_EQ(muse_box_write_profile(st, t, "muse", "box", std::string(":ask-me")), Prev(std::unexpected(Failure("museSettingsTooLarge"))));
  EXPECT_EQ(fs::file_size(f), (64u << 20) + 1);
  fs::remove(f);
  fs::create_directory(f);
  EXPECT_EQ(muse_box_write_profile(st, t, "muse", "box", std::string(":ask-me")), Prev(std::unexpected(Failure("museSettingsTooLarge"))));
  EXPECT_TRUE(fs::is_directory(f));
}

}  // namespace
}  // namespace quorrin::agents::chat
