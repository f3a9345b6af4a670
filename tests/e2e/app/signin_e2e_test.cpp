// Signing the harnesses in through the real quorrin, its page IPC and its
// event socket. The sign-in programs are the sign-in stand-in
// (tests/fakes/signin, as `claude`, `codex` and `muse`) inside this PC's
// distribution (the wsl.exe stand-in) and, for bare agents, on this PC.
// Every run's log is searched for the codes and states it handled: none may
// be there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <fstream>
#include <functional>

#include "base/fs/fs.h"
#include "tests/e2e/app/app_e2e.h"
#include "tests/support/distro_marker.h"
#include "tests/support/quorrin_app.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::app {
namespace {

using test_support::write_file;
using Answer = std::pair<std::string, std::string>;

constexpr std::string_view kClaudeUrl =
    "https://claude.test/oauth/authorize?code=true&client_id=9d1c&state=st4te&redirect_uri=https%3A%2F%2Fclaude.test%"
    "2Fcallback";
// What must never reach a log: the codes, the device codes, a callback's state.
const std::vector<std::string> kSecrets = {"GOOD", "st4te", "ABCD-1234", "WXYZ-0001", "MUSE-CODE", "n0pe"};

struct Sandbox : test_support::AppSandbox {
  stdfs::path bin() const { return root / "bin"; }
  stdfs::path dhome() const { return distro() / "home/quorrin"; }
  stdfs::path ctl() const { return dhome() / "signin"; }
  stdfs::path bare_ctl() const { return home() / "signin"; }
  Sandbox() : AppSandbox("quorrin-signin") {
    test_support::distro_marker_write(distro());
    for (const char* n : {"claude", "codex", "muse"}) {
      for (const auto& dir : {distro() / "usr/local/bin", bin()}) {
        stdfs::create_directories(dir);
        stdfs::copy_file(SIGNIN_STANDIN, dir / n, stdfs::copy_options::overwrite_existing);
        ::chmod((dir / n).c_str(), 0755);
      }
    }
    // A login shell's profile puts the distribution's programs first.
    write_file(dhome() / ".profile", "PATH='" + (distro() / "usr/local/bin").string() + "':\"$PATH\"\n");
    write_file(home() / ".profile", "PATH='" + bin().string() + "':\"$PATH\"\n");
    stdfs::create_directories(ctl());
    auto agent = [](const char* id, const char* kind) {
      return bj::object{{"id", id}, {"kind", kind}, {"label", id}, {"createdAt", 1}, {"uiMode", "gui"}};
    };
    bj::array agents{agent("c1", "claude"), agent("x1", "codex"), agent("m1", "muse")};
    for (auto [id, kind] : {std::pair{"b1", "claude"}, std::pair{"xb", "codex"}, std::pair{"mb", "muse"}}) {
      auto bare = agent(id, kind);
      bare["bare"] = true;
      agents.push_back(bare);
    }
    auto gone_host = agent("r9", "codex");
    gone_host["hostId"] = "h-gone";
    agents.push_back(gone_host);
    bj::array other{agent("o1", "claude")};
    bj::array projects{bj::object{{"id", "p1"}, {"name", "Alpha"}, {"path", root.path().string()}, {"agents", agents}, {"createdAt", 1}},
                       bj::object{{"id", "p2"}, {"name", "Beta"}, {"path", root.path().string()}, {"agents", other}, {"createdAt", 1}}};
    stdfs::create_directories(doc().parent_path());
    std::ofstream(doc()) << bj::serialize(bj::object{{"schemaVersion", 1}, {"projects", projects}, {"hosts", bj::array{}}});
  }
  void control(const stdfs::path& dir, const std::string& name, const std::string& value) const {
    write_file(dir / name, value);
  }
};

struct App {
  Sandbox s;
  Child child;
  Page page;
  std::unique_ptr<test_support::WsClient> events;
  std::vector<std::pair<std::string, bj::value>> seen;
  static Child start(const Sandbox& s, bool with_distro, test_support::AppEnv extra) {
    test_support::AppStart a = s.start_of(QUORRIN_BIN);
    // Without this PC's distribution, wsl.exe is still there.
    if (!with_distro) stdfs::remove_all(s.distro());
    std::string path = s.bin().string() + ":" + std::string(STANDINS_DIR) + ":" +
                       (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    a.env = {{"PATH", path},
             {"SHELL", "/bin/bash"},
             {"QUORRIN_WSL_STANDIN_ROOT", s.wsl().string()},
             // The start-up CLI syncs read this PC's side too: left out, so
             // the side lines counted here are the sign-ins' own.
             {"QUORRIN_TEST_CLI_SYNC_LAUNCH", "off"}};
    for (auto& e : extra) a.env.push_back(e);
    auto child = test_support::app_start(a);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    return std::move(*child);
  }
  explicit App(bool with_distro = true, test_support::AppEnv extra = {}, const std::function<void(Sandbox&)>& lay = {})
      : child((lay ? lay(s) : void(), start(s, with_distro, std::move(extra)))),
        page(page_ready(s.url_file())),
        events(test_support::page_events(page)) {}
  ~App() {
    ::kill(child.pid(), SIGKILL);
    (void)child.wait_for(10s);
    std::string log = s.log_text();
    for (const auto& secret : kSecrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
  }
  Answer call(std::string_view cmd, const bj::object& args = {}) { return agents_call(page, cmd, args); }
  // The next event of that name (from those not yet taken), or none.
  std::optional<bj::value> event(std::string_view name, std::chrono::milliseconds limit = 20s) {
    for (auto it = seen.begin(); it != seen.end(); ++it)
      if (it->first == name) {
        auto v = it->second;
        seen.erase(it);
        return v;
      }
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto ev = page_event_read(*events, 100ms);
      if (!ev || !ev->as_object().contains("event")) continue;
      std::string n(ev->at("event").as_string());
      if (n == name) return ev->at("payload");
      seen.emplace_back(n, ev->at("payload"));
    }
    return std::nullopt;
  }
  size_t log_count(std::string_view needle) const {
    auto log = s.log_text();
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  bool log_has(std::string_view needle) const { return log_count(needle) > 0; }
};

std::string json_str(std::string_view s) { return bj::serialize(bj::value(bj::string_view(s.data(), s.size()))); }

TEST(QuorrinSignIn, ClaudeSignsInOnThisPcWithAUrlWrittenInPiecesARejectedCodeAndAPastedCallback) {
  App app;
  app.s.control(app.s.ctl(), "pause", "1.2");
  // Not signed in yet: no expiry, and that answer is cached.
  EXPECT_EQ(app.call("gui_login_expiry", {}), (Answer{"ok", "null"}));
  EXPECT_EQ(app.call("gui_login_expiry", {{"configDir", nullptr}}), (Answer{"ok", "null"}));
  EXPECT_EQ(app.call("distro_claude_login_status"), (Answer{"ok", R"({"signedIn":false,"text":"Not signed in"})"}));

  auto url = app.call("claude_login_begin", {{"projectId", "p1"}, {"agentId", "c1"}});
  ASSERT_EQ(url, (Answer{"ok", json_str(kClaudeUrl)})) << app.s.log_text();
  EXPECT_TRUE(app.log_has("INFO claude_login.begin agent=c1 generation="));
  EXPECT_TRUE(app.log_has(" bare=false remote=true"));
  EXPECT_FALSE(app.log_has("claude_cli.local_side"));

  // A wrong code, its complaint split across two reads: one retryable event.
  EXPECT_EQ(app.call("claude_login_submit", {{"agentId", "c1"}, {"code", " n0pe "}}), (Answer{"ok", "null"}));
  auto rejected = app.event("claude:login");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(bj::serialize(*rejected), R"({"agentId":"c1","authed":false,"retryable":true})");
  EXPECT_TRUE(wait_for([&] { return app.log_has("INFO claude_login.code_rejected agent=c1"); }));
  EXPECT_TRUE(app.log_has("INFO claude_login.code_sent agent=c1 from_url=false"));
  // The pasted callback URL becomes code#state.
  EXPECT_EQ(app.call("claude_login_submit",
                     {{"agentId", "c1"}, {"code", "  https://claude.test/callback?code=GOOD&state=st4te\n"}}),
            (Answer{"ok", "null"}));
  EXPECT_TRUE(app.log_has("INFO claude_login.code_sent agent=c1 from_url=true"));
  auto done = app.event("claude:login");
  ASSERT_TRUE(done) << app.s.log_text();
  EXPECT_EQ(bj::serialize(*done), R"({"agentId":"c1","authed":true,"retryable":false})");
  EXPECT_TRUE(app.log_has("INFO claude_login.relaunch agent=c1 release=not-running"));
  EXPECT_TRUE(app.log_has("INFO claude_login.settled agent=c1 authed=true timed_out=false"));
  // The sign-in emptied the expiry cache: the new credential is read at once.
  auto expiry = app.call("gui_login_expiry", {});
  ASSERT_EQ(expiry.first, "ok");
  EXPECT_EQ(bj::parse(expiry.second).at("daysLeft"), 2) << expiry.second;
  EXPECT_TRUE(app.log_has("WARN gui.login_expiry days_left=2 scope=account"));
  EXPECT_EQ(app.call("distro_claude_login_status"), (Answer{"ok", R"({"signedIn":true,"text":"Signed in"})"}));
  // Ended: nothing to submit to, nothing to cancel.
  EXPECT_EQ(app.call("claude_login_submit", {{"agentId", "c1"}, {"code", "x"}}),
            (Answer{"error", R"("no sign-in in progress for this agent")"}));
  EXPECT_EQ(app.call("claude_login_cancel", {{"agentId", "c1"}}), (Answer{"ok", "null"}));
  EXPECT_FALSE(app.log_has("claude_login.cancel"));
}

TEST(QuorrinSignIn, ClaudeSecondBeginSupersedesCancelStopsAndAWaitingSignInIsKilledAtItsLimit) {
  App app(true, {{"QUORRIN_TEST_LOGIN_LIMIT_MS", "8000"}});
  // A Codex sign-in nobody approves meets the same limit.
  ASSERT_EQ(app.call("codex_login_begin", {{"projectId", "p1"}, {"agentId", "x1"}}).first, "ok") << app.s.log_text();
  auto first = app.call("distro_claude_login_begin");
  ASSERT_EQ(first.first, "ok") << first.second << app.s.log_text();
  auto second = app.call("distro_claude_login_begin");
  ASSERT_EQ(second, first);
  EXPECT_EQ(app.log_count("INFO claude_login.begin agent=thispc:claude"), 2u);
  // This PC's key: a code reaches its session; a provider key does not.
  EXPECT_EQ(app.call("provider_login_submit", {{"provider", "claude"}, {"code", "x"}}),
            (Answer{"error", R"("no sign-in in progress for this agent")"}));
  EXPECT_EQ(app.call("claude_login_submit", {{"agentId", "thispc:claude"}, {"code", "n0pe"}}), (Answer{"ok", "null"}));
  auto rejected = app.event("claude:login");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(bj::serialize(*rejected), R"({"agentId":"thispc:claude","authed":false,"retryable":true})");
  // The first session's settle finds itself replaced and not signed in.
  EXPECT_TRUE(wait_for([&] { return app.log_has("INFO claude_login.superseded agent=thispc:claude generation="); }, 20s))
      << app.s.log_text();
  // Left waiting: killed at its limit, reported as not signed in.
  auto ended = app.event("claude:login", 30s);
  ASSERT_TRUE(ended) << app.s.log_text();
  EXPECT_EQ(bj::serialize(*ended), R"({"agentId":"thispc:claude","authed":false,"retryable":false})");
  EXPECT_TRUE(app.log_has("INFO claude_login.settled agent=thispc:claude authed=false timed_out=true"));
  EXPECT_FALSE(app.log_has("claude_login.relaunch agent=thispc:claude"));
  auto codex_ended = app.event("codex:login", 30s);
  ASSERT_TRUE(codex_ended) << app.s.log_text();
  EXPECT_EQ(bj::serialize(*codex_ended), R"({"agentId":"x1","authed":false})");
  EXPECT_TRUE(app.log_has("WARN codex_login.failed agent=x1 reason=exited"));

  // A cancel stops the program; no event follows for a cancelled sign-in.
  auto bare = app.call("claude_login_begin", {{"projectId", "p1"}, {"agentId", "b1"}});
  ASSERT_EQ(bare, (Answer{"ok", json_str(kClaudeUrl)})) << app.s.log_text();
  EXPECT_TRUE(app.log_has(" bare=true remote=false"));
  EXPECT_EQ(app.call("claude_login_cancel", {{"agentId", "b1"}}), (Answer{"ok", "null"}));
  EXPECT_EQ(app.log_count("INFO claude_login.cancel agent=b1"), 1u);
  EXPECT_EQ(app.call("claude_login_cancel", {{"agentId", "b1"}}), (Answer{"ok", "null"}));
  EXPECT_EQ(app.log_count("INFO claude_login.cancel agent=b1"), 1u);
  EXPECT_TRUE(wait_for([&] { return app.log_has("INFO claude_login.superseded agent=b1"); }, 20s)) << app.s.log_text();
  EXPECT_FALSE(app.event("claude:login", 500ms));
  // The bare sign-in ran on this PC with the bare agents' own folder.
  EXPECT_NE(fs::read_file(app.s.bare_ctl() / "calls").value_or("").find("claude auth login --claudeai"), std::string::npos);

  // Replaced while the account signs in through its successor: the first
  // sign-in's probe finds the account signed in and says so too.
  ASSERT_EQ(app.call("claude_login_begin", {{"projectId", "p1"}, {"agentId", "c1"}}).first, "ok");
  ASSERT_EQ(app.call("claude_login_begin", {{"projectId", "p1"}, {"agentId", "c1"}}).first, "ok");
  EXPECT_EQ(app.call("claude_login_submit", {{"agentId", "c1"}, {"code", "GOOD#st4te"}}), (Answer{"ok", "null"}));
  for (int i = 0; i < 2; ++i) {
    auto signed_in = app.event("claude:login", 30s);
    ASSERT_TRUE(signed_in) << i << app.s.log_text();
    EXPECT_EQ(bj::serialize(*signed_in), R"({"agentId":"c1","authed":true,"retryable":false})");
  }
  EXPECT_EQ(app.log_count("INFO claude_login.settled agent=c1 authed=true timed_out=false"), 2u) << app.s.log_text();
  EXPECT_FALSE(app.log_has("claude_login.superseded agent=c1"));
}

TEST(QuorrinSignIn, CodexAnnouncesItsDeviceCodeOnceAndReportsTheSignIn) {
  App app;
  auto url = app.call("codex_login_begin", {{"projectId", "p1"}, {"agentId", "x1"}});
  ASSERT_EQ(url, (Answer{"ok", R"("https://auth.codex.test/codex/device")"})) << app.s.log_text();
  auto prompt = app.event("codex:login:prompt");
  ASSERT_TRUE(prompt) << app.s.log_text();
  EXPECT_EQ(bj::serialize(*prompt), R"({"agentId":"x1","url":"https://auth.codex.test/codex/device","code":"ABCD-1234",)"
                                    R"("needsCode":false,"confirmCode":"ABCD-1234"})");
  EXPECT_FALSE(app.event("codex:login:prompt", 1s)) << "the redrawn code was announced again";
  EXPECT_EQ(app.log_count("INFO codex_login.device_code agent=x1"), 1u);
  EXPECT_TRUE(app.log_has("INFO claude_cli.local_side side=thisPc"));
  EXPECT_TRUE(app.log_has("INFO codex_login.place agent=x1 place=thisPc"));
  EXPECT_TRUE(app.log_has("INFO codex_login.begin agent=x1 generation="));
  app.s.control(app.s.ctl(), "approve", "");
  auto done = app.event("codex:login");
  ASSERT_TRUE(done) << app.s.log_text();
  EXPECT_EQ(bj::serialize(*done), R"({"agentId":"x1","authed":true})");
  EXPECT_TRUE(app.log_has("INFO codex_login.verified agent=x1"));
  EXPECT_NE(fs::read_file(app.s.ctl() / "calls").value_or("").find("codex login --device-auth"), std::string::npos);
}

TEST(QuorrinSignIn, MuseConfirmAndPastePrompts) {
  App app;
  auto url = app.call("muse_login_begin", {{"projectId", "p1"}, {"agentId", "m1"}});
  ASSERT_EQ(url, (Answer{"ok", R"("https://muse.test/activate")"})) << app.s.log_text();
  EXPECT_TRUE(app.log_has("INFO muse_login.begin agent=m1 generation="));
  EXPECT_TRUE(app.log_has(" remote=false place=thisPc"));
  auto prompt = app.event("muse:login:prompt");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(bj::serialize(*prompt), R"({"agentId":"m1","needsCode":false,"confirmCode":"WXYZ-0001"})");
  app.s.control(app.s.ctl(), "approve", "");
  auto done = app.event("muse:login");
  ASSERT_TRUE(done) << app.s.log_text();
  EXPECT_EQ(bj::serialize(*done), R"({"agentId":"m1","authed":true})");

  // The paste form: the code typed trimmed, then the credential.
  stdfs::remove(app.s.dhome() / ".config/muse/auth.json");
  stdfs::remove(app.s.ctl() / "approve");
  app.s.control(app.s.ctl(), "muse_mode", "paste");
  ASSERT_EQ(app.call("muse_login_begin", {{"projectId", "p1"}, {"agentId", "m1"}}).first, "ok");
  prompt = app.event("muse:login:prompt");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(bj::serialize(*prompt), R"({"agentId":"m1","needsCode":true,"confirmCode":null})");
  EXPECT_EQ(app.call("muse_login_submit", {{"agentId", "m1"}, {"code", "  MUSE-CODE \n"}}), (Answer{"ok", "null"}));
  EXPECT_TRUE(app.log_has("INFO muse_login.code_sent agent=m1"));
  done = app.event("muse:login");
  ASSERT_TRUE(done) << app.s.log_text();
  EXPECT_EQ(bj::serialize(*done), R"({"agentId":"m1","authed":true})");
  EXPECT_EQ(app.call("muse_login_submit", {{"agentId", "m1"}, {"code", "x"}}),
            (Answer{"error", R"("no Rere Doru sign-in in progress for this agent")"}));
  EXPECT_EQ(app.call("muse_login_cancel", {{"agentId", "m1"}}), (Answer{"ok", "null"}));
  EXPECT_FALSE(app.log_has("muse_login.cancel"));
}

TEST(QuorrinSignIn, RefusalsComeInTheOrderOfTheirChecks) {
  {
    // No distribution: this PC's side is not set up.
    App app(false);
    for (auto cmd : {"codex_login_begin", "muse_login_begin"}) {
      EXPECT_EQ(app.call(cmd, {{"projectId", "p9"}, {"agentId", "x1"}}), (Answer{"error", R"("agent not found")"})) << cmd;
      EXPECT_EQ(app.call(cmd, {{"projectId", "p1"}, {"agentId", "o1"}}), (Answer{"error", R"("agent not found")"})) << cmd;
      EXPECT_EQ(app.call(cmd, {{"projectId", "p1"}, {"agentId", "r9"}}),
                (Answer{"error", R"("host not found for remote agent")"})) << cmd;
      EXPECT_EQ(app.call(cmd, {{"projectId", "p1"}, {"agentId", "x1"}}), (Answer{"error", R"("thisPcOnly")"}))
          << cmd << app.s.log_text();
    }
    // A bare Codex agent of this PC is refused for this PC's side before
    // its own folder is looked at.
    stdfs::create_directories(app.s.agents_dir());
    write_file(app.s.agents_dir() / "bare-codex", "not a folder");
    EXPECT_EQ(app.call("codex_login_begin", {{"projectId", "p1"}, {"agentId", "xb"}}), (Answer{"error", R"("thisPcOnly")"}));
    stdfs::remove(app.s.agents_dir() / "bare-codex");
    EXPECT_EQ(app.log_count("INFO claude_cli.local_side side=notSetUp"), 9u);
    EXPECT_EQ(app.call("claude_login_begin", {{"projectId", "p1"}, {"agentId", "o1"}}),
              (Answer{"error", R"("agent not found")"}));
    EXPECT_EQ(app.call("claude_login_begin", {{"projectId", "p1"}, {"agentId", "r9"}}),
              (Answer{"error", R"("host not found for remote agent")"}));
    EXPECT_EQ(app.call("claude_login_begin", {{"projectId", "p1"}}).first, "error");
    EXPECT_EQ(app.log_count("claude_cli.local_side"), 9u) << "the Claude sign-in consults no side";
    EXPECT_FALSE(fs::read_file(app.s.ctl() / "calls").has_value()) << "a refused begin started a program";
    // The distribution's sign-in, which is not there: a Claude Code signed
    // in beside the app does not answer for it.
    write_file(app.s.home() / ".claude/.credentials.json", R"({"claudeAiOauth":{"accessToken":"x"}})");
    EXPECT_EQ(app.call("distro_claude_login_status"), (Answer{"ok", R"({"signedIn":false,"text":"Not signed in"})"}));
    // Refused before any program runs: the side lines alone.
    EXPECT_FALSE(app.log_has("_login.refused"));
    EXPECT_FALSE(app.log_has("_login.failed"));
  }
  App app;
  // The bare agents' folders cannot be made: a bare Codex or Claude agent
  // is refused for it, a bare Rere Doru agent keeps no such folder.
  write_file(app.s.agents_dir() / "bare-codex", "not a folder");
  write_file(app.s.agents_dir() / "bare-claude", "not a folder");
  EXPECT_EQ(app.call("codex_login_begin", {{"projectId", "p1"}, {"agentId", "xb"}}),
            (Answer{"error", R"("bare config dir unavailable")"}));
  EXPECT_EQ(app.call("claude_login_begin", {{"projectId", "p1"}, {"agentId", "b1"}}),
            (Answer{"error", R"("bare config dir unavailable")"}));
  EXPECT_FALSE(fs::read_file(app.s.ctl() / "calls").has_value()) << "a refused begin started a program";
  EXPECT_FALSE(fs::read_file(app.s.bare_ctl() / "calls").has_value()) << "a refused begin started a program";
  EXPECT_EQ(app.call("muse_login_begin", {{"projectId", "p1"}, {"agentId", "mb"}}),
            (Answer{"ok", R"("https://muse.test/activate")"}));
  EXPECT_TRUE(app.log_has(" remote=false place=thisPc"));
  // A sign-in program that ends without a URL: the begin fails, Rere Doru's
  // and Codex's say so in one noUrl line each, Claude's in none.
  app.s.control(app.s.ctl(), "nourl", "");
  EXPECT_EQ(app.call("muse_login_begin", {{"projectId", "p1"}, {"agentId", "m1"}}),
            (Answer{"error", R"("could not start the Rere Doru sign-in")"}));
  EXPECT_EQ(app.call("codex_login_begin", {{"projectId", "p1"}, {"agentId", "x1"}}),
            (Answer{"error", R"("could not start the Codex sign-in")"}));
  EXPECT_EQ(app.call("claude_login_begin", {{"projectId", "p1"}, {"agentId", "c1"}}),
            (Answer{"error", R"("could not start the Claude sign-in")"}));
  stdfs::remove(app.s.ctl() / "nourl");
  for (const char* line : {"WARN muse_login.failed agent=m1 reason=noUrl\n", "WARN codex_login.failed agent=x1 reason=noUrl\n"})
    EXPECT_EQ(app.log_count(line), 1u) << line << app.s.log_text();
  EXPECT_FALSE(app.log_has("claude_login.failed"));
  // A refused begin writes none of its own lines.
  EXPECT_FALSE(app.log_has("_login.refused"));
  // A running Codex sign-in is still no provider sign-in to submit to.
  ASSERT_EQ(app.call("codex_login_begin", {{"projectId", "p1"}, {"agentId", "x1"}}).first, "ok");
  EXPECT_EQ(app.call("muse_login_cancel", {{"agentId", "mb"}}), (Answer{"ok", "null"}));
  EXPECT_EQ(app.log_count("INFO muse_login.cancel agent=mb"), 1u);
  struct Case {
    std::string cmd;
    bj::object args;
    Answer want;
  };
  for (const auto& c : std::vector<Case>{
           {"provider_login_begin", {{"provider", "codex"}}, {"error", R"("thisPcOnly")"}},
           {"provider_sign_out", {{"provider", "muse"}}, {"error", R"("thisPcOnly")"}},
           {"provider_sign_out", {{"provider", "Claude"}}, {"error", R"("unknownProvider")"}},
           {"provider_login_cancel", {{"provider", "muse"}}, {"ok", "null"}},
           {"provider_login_cancel", {{"provider", "gemini"}}, {"error", R"("unknownProvider")"}},
           {"provider_login_submit", {{"provider", "codex"}, {"code", "x"}}, {"error", R"("notApplicable")"}},
           {"provider_login_submit", {{"provider", "other"}, {"code", "x"}}, {"error", R"("unknownProvider")"}},
           {"provider_login_submit", {{"provider", "claude"}, {"code", "x"}},
            {"error", R"("no sign-in in progress for this agent")"}},
           {"provider_login_begin", {{"provider", ""}}, {"error", R"("unknownProvider")"}},
           {"codex_login_cancel", {{"agentId", "x1"}}, {"ok", "null"}},
           {"codex_login_cancel", {{"agentId", "x1"}}, {"ok", "null"}},
           {"local_claude_setup_status", {}, {"ok", R"("alreadyInstalled")"}},
       })
    EXPECT_EQ(app.call(c.cmd, c.args), c.want) << c.cmd << " " << bj::serialize(c.args);
  EXPECT_EQ(app.log_count("INFO codex_login.cancel agent=x1"), 1u);
  EXPECT_EQ(app.log_count("INFO provider.this_pc_only provider=codex op=loginBegin"), 1u);
  EXPECT_EQ(app.log_count("INFO provider.this_pc_only provider=muse op=signOut"), 1u);
  EXPECT_EQ(app.log_count("provider.this_pc_only"), 2u);
  EXPECT_FALSE(app.log_has("provider.login_cancel"));
  EXPECT_EQ(app.call("gui_login_expiry", {{"configDir", 3}}).first, "error");
}

// A line of /proc's status of a process ("VmRSS", "VmHWM"), in KiB.
long status_kib(pid_t pid, std::string_view key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stol(line.substr(key.size() + 1));
  return -1;
}

TEST(QuorrinSignIn, AHundredMebibytesPrintedDuringASignInLeaveTheAppsMemoryFlat) {
  App app;
  // The same sign-in twice, measured at the same point (its first code
  // rejected): once quiet, once after 100 MiB of output. The complaint
  // comes after the flood, and a terminal's writer waits for its reader:
  // the app has read the whole flood by then. Both the resident size and
  // its peak during the sign-in (which a flood held in memory for a moment
  // would raise) are read.
  struct Mem {
    long rss = -1;
    long peak = -1;
  };
  auto rejected_after = [&] {
    // The peak counts from here ("5" resets it).
    EXPECT_TRUE(static_cast<bool>(std::ofstream("/proc/" + std::to_string(app.child.pid()) + "/clear_refs") << "5"));
    EXPECT_EQ(app.call("distro_claude_login_begin").first, "ok");
    EXPECT_EQ(app.call("claude_login_submit", {{"agentId", "thispc:claude"}, {"code", "n0pe"}}), (Answer{"ok", "null"}));
    EXPECT_TRUE(app.event("claude:login", 90s)) << app.s.log_text();
    Mem m{status_kib(app.child.pid(), "VmRSS"), status_kib(app.child.pid(), "VmHWM")};
    EXPECT_EQ(app.call("claude_login_cancel", {{"agentId", "thispc:claude"}}), (Answer{"ok", "null"}));
    return m;
  };
  (void)rejected_after();
  Mem before = rejected_after();
  constexpr long kFlood = 100L << 20;
  app.s.control(app.s.ctl(), "flood", std::to_string(kFlood));
  Mem after = rejected_after();
  EXPECT_NE(fs::read_file(app.s.ctl() / "calls").value_or("").find("flooded " + std::to_string(kFlood)), std::string::npos)
      << "the stand-in never printed its flood";
  ASSERT_GT(before.rss, 0);
  ASSERT_GT(before.peak, 0);
  std::printf("quorrin at the rejected code: quiet rss %ld KiB peak %ld KiB; after 100 MiB rss %ld KiB peak %ld KiB\n",
              before.rss, before.peak, after.rss, after.peak);
  RecordProperty("rss_before_kib", std::to_string(before.rss));
  RecordProperty("rss_after_kib", std::to_string(after.rss));
  RecordProperty("peak_before_kib", std::to_string(before.peak));
  RecordProperty("peak_after_kib", std::to_string(after.peak));
  // Flat: a small fraction of what was printed, at rest and at the peak.
  EXPECT_LT(after.rss - before.rss, 16 * 1024) << "before " << before.rss << " KiB, after " << after.rss << " KiB";
  EXPECT_LT(after.peak - before.peak, 16 * 1024) << "peak before " << before.peak << " KiB, after " << after.peak << " KiB";
}

// An SSH host on the loopback sshd, reached from this PC's distribution by
// its alias: the sign-ins run there under `ssh -t`, the host's programs
// and HOME its own.
TEST(QuorrinSignIn, SignInsOnAnSshHostRunThereAndRecordTheHost) {
  test_support::TempDir sshd_dir{"quorrin-signin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  App app(true, {}, [&](Sandbox& s) {
    write_file(s.distro() / "usr/local/bin/ssh", "#!/bin/sh\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" \"$@\"\n");
    ::chmod((s.distro() / "usr/local/bin/ssh").c_str(), 0755);
    sshd.write_client_config(s.dhome(), {"box"});
    const auto host_home = sshd_dir.path() / "home";
    for (const char* n : {"claude", "codex", "muse"}) {
      stdfs::create_directories(host_home / "bin");
      stdfs::copy_file(SIGNIN_STANDIN, host_home / "bin" / n, stdfs::copy_options::overwrite_existing);
      ::chmod((host_home / "bin" / n).c_str(), 0755);
    }
    write_file(host_home / ".profile", "PATH='" + (host_home / "bin").string() + "':\"$PATH\"\n");
    auto agent = [](const char* id, const char* kind) {
      return bj::object{{"id", id}, {"kind", kind}, {"label", id}, {"createdAt", 1}, {"uiMode", "gui"}, {"hostId", "h1"}};
    };
    bj::object project{{"id", "p1"}, {"name", "Alpha"}, {"path", s.root.path().string()},
                       {"agents", bj::array{agent("hm", "muse"), agent("hx", "codex"), agent("hc", "claude")}}, {"createdAt", 1}};
    bj::object host{{"id", "h1"}, {"alias", "box"}, {"label", "Box"}, {"createdAt", 1}};
    std::ofstream(s.doc()) << bj::serialize(bj::object{{"schemaVersion", 1}, {"projects", bj::array{project}}, {"hosts", bj::array{host}}});
  });
  test_support::StandinTmuxGuard tmux_guard{app.s.distro()};
  const auto ctl = sshd_dir.path() / "home/signin";

  auto url = app.call("muse_login_begin", {{"projectId", "p1"}, {"agentId", "hm"}});
  ASSERT_EQ(url, (Answer{"ok", R"("https://muse.test/activate")"})) << app.s.log_text();
  EXPECT_TRUE(app.log_has("INFO host.muse_login.begin host_id=h1"));
  EXPECT_TRUE(app.log_has(" remote=true place=remote"));
  auto prompt = app.event("muse:login:prompt");
  ASSERT_TRUE(prompt) << app.s.log_text();
  EXPECT_EQ(bj::serialize(*prompt), R"({"agentId":"hm","needsCode":false,"confirmCode":"WXYZ-0001"})");
  write_file(ctl / "approve", "");
  auto done = app.event("muse:login", 30s);
  ASSERT_TRUE(done) << app.s.log_text();
  EXPECT_EQ(bj::serialize(*done), R"({"agentId":"hm","authed":true})");
  EXPECT_TRUE(wait_for([&] { return app.log_has("host.muse_login.verified host_id=h1"); }, 60s)) << app.s.log_text();
  // The host's record as the document stores it (agents.json, or the
  // engine's store).
  EXPECT_TRUE(wait_for([&] { return app.call("vuvudazid_load").second.find("\"museAuthed\":true") != std::string::npos; }))
      << app.call("vuvudazid_load").second << app.s.log_text();
  EXPECT_TRUE(app.log_has("INFO host.muse_login.verified host_id=h1"));

  url = app.call("codex_login_begin", {{"projectId", "p1"}, {"agentId", "hx"}});
  ASSERT_EQ(url, (Answer{"ok", R"("https://auth.codex.test/codex/device")"})) << app.s.log_text();
  EXPECT_TRUE(app.log_has("INFO codex_login.place agent=hx place=remote"));
  prompt = app.event("codex:login:prompt");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->at("code"), "ABCD-1234");
  done = app.event("codex:login", 30s);
  ASSERT_TRUE(done) << app.s.log_text();
  EXPECT_EQ(bj::serialize(*done), R"({"agentId":"hx","authed":true})");

  url = app.call("claude_login_begin", {{"projectId", "p1"}, {"agentId", "hc"}});
  ASSERT_EQ(url, (Answer{"ok", json_str(kClaudeUrl)})) << app.s.log_text();
  EXPECT_EQ(app.call("claude_login_submit", {{"agentId", "hc"}, {"code", "GOOD#st4te"}}), (Answer{"ok", "null"}));
  done = app.event("claude:login", 30s);
  ASSERT_TRUE(done) << app.s.log_text();
  EXPECT_EQ(bj::serialize(*done), R"({"agentId":"hc","authed":true,"retryable":false})");
  EXPECT_NE(fs::read_file(ctl / "calls").value_or("").find("claude auth login --claudeai"), std::string::npos);
}

}  // namespace
}  // namespace quorrin::app
