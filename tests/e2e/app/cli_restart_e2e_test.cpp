// Chat agents brought onto a harness CLI that a sync has just installed,
// through the real quorrin and the real tillerd: this PC's distribution
// (the wsl.exe stand-in) starts on a small versioned stand-in of the CLI,
// the installer from a local HTTPS server puts the CLI pinned in the test
// harness there, and the agents run the real Claude Code and Codex CLIs
// offline against the fake model server. The engine names each child's CLI
// by the versions/<version> file it was started from, and /ready reports it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <fstream>
#include <sstream>

#include "base/fs/fs.h"
#include "tests/e2e/app/app_e2e.h"
#include "tests/fakes/fake_model.h"
#include "tests/support/distro_marker.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/https_files.h"
#include "tests/support/quorrin_app.h"
#include "tests/support/ssh_sandbox.h"
#include "tests/support/ws_client.h"

namespace quorrin::app {
namespace {

constexpr std::string_view kScenario = R"({"rules":[
  {"when":{"lastUserText":"take your time"},"reply":{"text":"a long answer that never ends","stallMs":60000}}],
  "default":{"text":"an answer"}})";

std::string restart_quote(std::string_view s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// One harness as the test drives it.
struct Harness {
  std::string id;        // the binary and the document's kind
  std::string trigger;   // the command that starts its sync
  std::string old_word;  // the stand-in's version the device starts on
  std::string model;
  std::string real;      // the pinned CLI
  // What `--version` prints for `v`.
  std::string version_line(std::string_view v) const {
    return id == "codex" ? "codex-cli " + std::string(v) : std::string(v) + " (Claude Code)";
  }
  // The log lines of its restart worker: event and harness key.
  std::string line(std::string_view event) const {
    return id == "claude" ? "claude_cli." + std::string(event) + " device=local"
                          : "cli_converge." + std::string(event) + " harness=codex device=local";
  }
  std::string respawn_reason() const { return id == "claude" ? "claude_cli_update" : "cli_converge_update"; }
};

// The CLI's file for `version`: the pinned CLI itself for its own version,
// a stand-in that names `version` and runs the pinned CLI otherwise.
std::string cli_file(const Harness& h, std::string_view version, bool pinned) {
  std::string s = "#!/bin/sh\n";
  if (!pinned) s += "[ \"$1\" = --version ] && { echo " + restart_quote(h.version_line(version)) + "; exit 0; }\n";
  return s + "exec " + restart_quote(h.real) + " \"$@\"\n";
}

// The installer of `version`: the CLI's file under versions/, and the
// link in ~/.local/bin that the device's probe reads.
std::string installer(const Harness& h, std::string_view version, bool pinned) {
  const std::string dir = "$HOME/.local/share/" + h.id + "/versions";
  return "#!/bin/sh\nset -e\nmkdir -p \"" + dir + "\" \"$HOME/.local/bin\"\ncat > \"" + dir + "/" + std::string(version) +
         "\" <<'EOF'\n" + cli_file(h, version, pinned) + "EOF\nchmod +x \"" + dir + "/" + std::string(version) +
         "\"\nln -sfn \"" + dir + "/" + std::string(version) + "\" \"$HOME/.local/bin/" + h.id + "\"\n";
}

// The first word of the pinned CLI's --version that starts with a digit.
std::string pinned_version(const test_support::AppSandbox& box, const std::string& cli) {
  std::string out = box.output_of(platform::Command{cli, {"--version"}});
  std::istringstream words(out);
  for (std::string w; words >> w;)
    if (!w.empty() && w[0] >= '0' && w[0] <= '9') return w;
  return "";
}

struct ReadyChild {
  std::optional<std::string> cli;
  bool turn_open = false;
};

class CliRestartE2e : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    h_.id = GetParam();
    if (h_.id == "claude") {
      if (!test_support::claude_cli_available()) GTEST_SKIP() << "the Claude Code CLI is not installed (scripts/setup.sh)";
      h_ = {"claude", "claude_cli_sync", "1.0.0", "opus", test_support::claude_cli_path()};
    } else {
      if (!test_support::codex_cli_available()) GTEST_SKIP() << "the Codex CLI is not installed (scripts/setup.sh)";
      h_ = {"codex", "harness_cli_sync", "0.1.0", "sol", test_support::codex_cli_path()};
    }
    pinned_ = pinned_version(box_, h_.real);
    ASSERT_FALSE(pinned_.empty());
    newer_ = "99.0.0";
    model_.emplace(std::string(kScenario));
    ASSERT_TRUE(model_->ok());

    // The device: the old stand-in under versions/, the probe's link to
    // it, and the distribution's own PATH entry (what a spawn resolves)
    // following that link.
    stdfs::create_directories(versions());
    std::ofstream(versions() / h_.old_word) << cli_file(h_, h_.old_word, false);
    stdfs::permissions(versions() / h_.old_word, stdfs::perms::owner_all);
    stdfs::create_directories(dhome() / ".local/bin");
    stdfs::create_symlink(versions() / h_.old_word, dhome() / ".local/bin" / h_.id);
    stdfs::create_directories(box_.distro() / "usr/local/bin");
    test_support::distro_marker_write(box_.distro());
    stdfs::create_symlink(dhome() / ".local/bin" / h_.id, spawn_path());
    std::ofstream(dhome() / ".curlrc") << "cacert = \"" << https_.ca_file().string() << "\"\n";

    // The release feeds and the installer.
    https_.put("/claude-code-releases/latest", pinned_ + "\n");
    release(pinned_);
    https_.put("/" + h_.id + "/install.sh", installer(h_, pinned_, true));
    stdfs::create_directories(box_.root / "bin");
    stdfs::create_symlink(QUORRIN_FAKE_GH, box_.root / "bin/gh");

    // The project and its two bare agents of the harness.
    stdfs::create_directories(box_.agents_dir());
    stdfs::create_directories(proj());
    ASSERT_EQ(std::system(("git init -q -b main " + restart_quote(proj().string())).c_str()), 0);
    auto agent = [&](std::string id) {
      return bj::object{{"id", id}, {"kind", h_.id}, {"label", id}, {"createdAt", 1718000000}, {"model", h_.model},
                        {"effort", "default"}, {"uiMode", "gui"}, {"bare", true}, {"permissionMode", "default"}};
    };
    std::ofstream(box_.doc()) << bj::serialize(bj::object{
        {"schemaVersion", 1},
        {"projects", bj::array{bj::object{{"id", "p1"}, {"name", "proj"}, {"path", proj().string()},
                                          {"agents", bj::array{agent(a()), agent(b())}}, {"createdAt", 1718000000}}}},
        {"hosts", bj::array{}}});

    // The engine this PC's agents run in; its PATH as the distribution's.
    {
      std::ofstream(token_file()) << "restart-token-0123456789";
      stdfs::permissions(token_file(), stdfs::perms::owner_read | stdfs::perms::owner_write);
    }
    std::map<std::string, std::string> env;
    for (auto& [k, v] : test_support::claude_cli_env(box_.home(), *model_)) env[k] = v;
    for (auto& [k, v] : test_support::codex_cli_env(box_.home(), *model_))
      if (k != "HOME") env[k] = v;
    std::ofstream(box_.home() / ".codex/auth.json") << R"({"OPENAI_API_KEY":"sk-quorrin-fake-model"})";
    // The app judges the sign-in where This PC's harness runs: the
    // distribution's home.
    stdfs::create_directories(dhome() / ".codex");
    std::ofstream(dhome() / ".codex/auth.json") << R"({"OPENAI_API_KEY":"sk-quorrin-fake-model"})";
    env["PATH"] = (box_.distro() / "usr/local/bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    port_ = test_support::free_loopback_port();
    test_support::EngineE2eOptions o;
    o.binary = TILLERD_BIN;
    o.token_file = token_file();
    o.root = box_.root.path();
    o.engine_dir = "engine";
    o.port = port_;
    o.env = env;
    o.output = "engine.log";
    engine_.emplace(std::move(o));

    test_support::AppStart s = box_.start_of(QUORRIN_BIN);
    s.env = box_.standin_env(STANDINS_DIR);
    for (auto& [k, v] : s.env)
      if (k == "PATH") v = (box_.root / "bin").string() + ":" + v.value_or("");
    std::string upper = h_.id == "claude" ? "CLAUDE" : "CODEX";
    s.env.insert(s.env.end(), {{"QUORRIN_TEST_ENGINE_ATTACH", std::to_string(port_)},
                               {"QUORRIN_TEST_ENGINE_TOKEN_FILE", token_file().string()},
                               {"QUORRIN_TEST_GUI_ENGINE_READY_MS", "3000"},
                               {"QUORRIN_TEST_MODS_CHECK_WAIT_MS", "1500"},
                               {"QUORRIN_TEST_CLI_SYNC_LAUNCH", "off"},
                               {"QUORRIN_TEST_CLI_RESTART_PAUSE_MS", "300"},
                               {"QUORRIN_TEST_CLI_RESTART_DEADLINE_MS", "15000"},
                               {"QUORRIN_TEST_GH_API_BASE", https_.url("")},
                               {"CURL_CA_BUNDLE", https_.ca_file().string()},
                               {"QUORRIN_CLAUDE_RELEASE_FEED_URL", https_.url("/claude-code-releases/latest")},
                               {"QUORRIN_" + upper + "_INSTALLER_URL", https_.url("/" + h_.id + "/install.sh")}});
    auto child = test_support::app_start(s);
    ASSERT_TRUE(child) << child.error();
    app_.emplace(std::move(*child));
    page_ = page_ready(box_.url_file());
    ASSERT_TRUE(wait_for([&] { return call("gui_tillerd_status", "{}").second.find(R"("kind":"ready")") != std::string::npos; }, 30s))
        << log();
  }
  void TearDown() override {
    if (app_) {
      ::kill(app_->pid(), SIGTERM);
      if (auto r = app_->wait_for(10s); !r || !*r) {
        ::kill(app_->pid(), SIGKILL);
        (void)app_->wait_for(10s);
      }
    }
    if (engine_) engine_->retire();
    test_support::standin_tmux_stop(box_.distro());
  }

  stdfs::path dhome() const { return box_.distro() / "home/quorrin"; }
  stdfs::path versions() const { return dhome() / ".local/share" / h_.id / "versions"; }
  stdfs::path spawn_path() const { return box_.distro() / "usr/local/bin" / h_.id; }
  stdfs::path proj() const { return box_.root / "proj"; }
  stdfs::path token_file() const { return box_.agents_dir() / "tillerd-token"; }
  std::string a() const { return h_.id + "-a"; }
  std::string b() const { return h_.id + "-b"; }
  std::string log() const { return box_.log_text() + "\n--- engine\n" + (engine_ ? engine_->out() : std::string()); }
  size_t count(std::string_view needle) const {
    std::string t = box_.log_text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }
  bool logged(std::string_view needle, std::chrono::seconds limit = 60s) const {
    return wait_for([&] { return count(needle) > 0; }, limit);
  }
  void release(std::string_view v) const {
    https_.put("/repos/openai/codex/releases/latest", "{\"tag_name\": \"rust-v" + std::string(v) + "\"}");
  }

  std::pair<std::string, std::string> call(std::string_view cmd, std::string_view body) {
    return test_support::page_call(page_, "plugin:agents|" + std::string(cmd), body, 60s);
  }
  // The engine's own report of its children.
  std::map<std::string, ReadyChild> ready() const {
    std::map<std::string, ReadyChild> out;
    auto r = test_support::http_get(engine_->ep(), "/ready");
    if (!r || r->status != 200) return out;
    boost::system::error_code ec;
    auto v = bj::parse(r->body, ec);
    if (ec || !v.is_object()) return out;
    const auto* kids = v.as_object().if_contains("children");
    if (!kids || !kids->is_array()) return out;
    for (const auto& c : kids->as_array()) {
      const auto& o = c.as_object();
      ReadyChild k;
      if (o.at("cliVersion").is_string()) k.cli = std::string(o.at("cliVersion").as_string());
      k.turn_open = o.at("turnOpen").as_bool();
      out[std::string(o.at("agentId").as_string())] = k;
    }
    return out;
  }
  bool runs(const std::string& agent, const std::string& version) const {
    return wait_for([&] {
      auto r = ready();
      auto it = r.find(agent);
      return it != r.end() && it->second.cli == version;
    }, 60s);
  }
  void spawn(const std::string& agent) {
    EXPECT_EQ(call("gui_subscribe", "{\"agentId\":\"" + agent + "\"}").first, "ok");
    auto r = call("gui_spawn", "{\"projectId\":\"p1\",\"agentId\":\"" + agent + "\"}");
    ASSERT_EQ(r.first, "ok") << r.second << log();
  }
  // A turn that stalls on the model until it is interrupted.
  void stall(const std::string& agent, std::string_view id) {
    EXPECT_EQ(call("gui_send", "{\"agentId\":\"" + agent + "\",\"content\":\"take your time\",\"messageId\":\"" +
                                   std::string(id) + "\"}").first, "ok");
    ASSERT_TRUE(wait_for([&] { return ready()[agent].turn_open; }, 60s)) << log();
  }
  void interrupt(const std::string& agent) {
    EXPECT_EQ(call("gui_interrupt", "{\"agentId\":\"" + agent + "\"}").first, "ok");
    EXPECT_TRUE(wait_for([&] { return !ready()[agent].turn_open; }, 30s)) << log();
  }

  Harness h_;
  std::string pinned_, newer_;
  test_support::AppSandbox box_{"quorrin-clirestart"};
  test_support::HttpsFiles https_;
  std::optional<test_support::FakeModelServer> model_;
  std::optional<test_support::EngineE2e> engine_;
  std::optional<Child> app_;
  uint16_t port_ = 0;
  Page page_;
};

TEST_P(CliRestartE2e, IdleAgentsMoveAtOnceBusyOnesAfterTheirTurnAndAStaleCopyIsGivenUpOn) {
  spawn(a());
  spawn(b());
  ASSERT_TRUE(runs(a(), h_.old_word)) << log();
  ASSERT_TRUE(runs(b(), h_.old_word)) << log();
  stall(b(), "m-1");

  // The sync installs the pinned CLI; the idle agent is released and
  // spawned again on it at once, the busy one waits for its turn.
  ASSERT_EQ(call(h_.trigger, "{}").first, "ok");
  const std::string moved_a = h_.line("restart") + " agent=" + a() + " from=" + h_.old_word + " to=" + pinned_;
  ASSERT_TRUE(logged(moved_a + " release=released")) << log();
  EXPECT_TRUE(logged("gui.relaunch_respawn agent=" + a() + " reason=" + h_.respawn_reason() + " outcome=spawned")) << log();
  EXPECT_TRUE(runs(a(), pinned_)) << log();
  ASSERT_TRUE(logged(h_.line("restart_deferred") + " busy=1 restarted=1")) << log();
  EXPECT_EQ(ready()[b()].cli, h_.old_word);
  interrupt(b());
  ASSERT_TRUE(logged(h_.line("restart") + " agent=" + b() + " from=" + h_.old_word + " to=" + pinned_ + " release=released"))
      << log();
  ASSERT_TRUE(logged(h_.line("restart_done") + " version=" + pinned_ + " restarted=2")) << log();
  EXPECT_TRUE(runs(b(), pinned_)) << log();
  EXPECT_EQ(count(moved_a), 1u);
  // The respawned agent works on the new CLI.
  const size_t asked = model_->requests().size();
  EXPECT_EQ(call("gui_send", "{\"agentId\":\"" + a() + "\",\"content\":\"hello again\",\"messageId\":\"m-2\"}").first, "ok");
  EXPECT_TRUE(wait_for([&] { return model_->requests().size() > asked; }, 60s)) << log();

  // A newer release, while an older copy first on the distribution's PATH
  // is what a spawn starts: the respawned agent stays behind, which is
  // said once; the agent in a turn holds the worker to its deadline.
  stdfs::remove(spawn_path());
  stdfs::create_symlink(versions() / pinned_, spawn_path());
  https_.put("/claude-code-releases/latest", newer_ + "\n");
  release(newer_);
  https_.put("/" + h_.id + "/install.sh", installer(h_, newer_, false));
  EXPECT_TRUE(wait_for([&] { return !ready()[a()].turn_open; }, 60s));
  stall(b(), "m-3");
  ASSERT_EQ(call(h_.trigger, "{}").first, "ok");
  ASSERT_TRUE(logged(h_.line("restart") + " agent=" + a() + " from=" + pinned_ + " to=" + newer_ + " release=released"))
      << log();
  ASSERT_TRUE(logged(h_.line("restart_gave_up") + " busy=1 restarted=1", 90s)) << log();
  EXPECT_EQ(count(h_.line("restart_ineffective") + " agent=" + a() + " running=" + pinned_ + " target=" + newer_), 1u) << log();
  EXPECT_EQ(count(h_.line("restart") + " agent=" + a() + " from=" + pinned_), 1u) << log();
  EXPECT_EQ(count(h_.line("restart") + " agent=" + b() + " from=" + pinned_), 0u) << log();
  EXPECT_EQ(ready()[a()].cli, pinned_);
  EXPECT_EQ(stdfs::read_symlink(dhome() / ".local/bin" / h_.id), versions() / newer_);
  interrupt(b());
}

INSTANTIATE_TEST_SUITE_P(Harnesses, CliRestartE2e, ::testing::Values("claude", "codex"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quorrin::app
