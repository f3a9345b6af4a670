// The host commands through the real quorrin's IPC and its event socket:
// the loopback sshd is the host, reached by the ssh of this PC's
// distribution (the wsl.exe stand-in). The host's login PATH holds the
// pinned Claude Code and Codex CLIs and a stand-in muse; Codex's own
// "login status" says whether it is signed in.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/fs/fs.h"
#include "tests/e2e/app/app_e2e.h"
#include "tests/support/quorrin_app.h"
#include "plugin/engines/engine_remote.h"
#include "tests/support/https_files.h"
#include "tests/support/ssh_sandbox.h"
#include "tests/support/ws_client.h"

namespace quorrin::app {
namespace {

struct HostsSandbox : test_support::AppSandbox {
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  std::optional<test_support::LocalSshd> sshd;
  std::filesystem::path dhome() const { return distro() / "home" / "quorrin"; }
  // The host's HOME (the sshd gives every session this one).
  std::filesystem::path hhome() const { return sshd_dir.path() / "home"; }
  std::filesystem::path hostbin() const { return root / "hostbin"; }

  // `tune`: the host's sshd options, changed before it starts.
  explicit HostsSandbox(const std::function<void(test_support::LocalSshdOptions&, const std::filesystem::path&)>& tune = {})
      : AppSandbox("quorrin-hostcmd") {
    // The host's own ssh reads the config of the host's HOME, not of the
    // caller's passwd home.
    test_support::write_file(root / "hostssh/ssh", "#!/bin/sh\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" \"$@\"\n");
    std::filesystem::permissions(root / "hostssh/ssh", std::filesystem::perms::owner_all);
    test_support::LocalSshdOptions own;
    own.path_first = {root / "hostssh"};
    if (tune) tune(own, root.path());
    sshd.emplace(sshd_dir.path(), own);
    std::filesystem::create_directories(distro() / "usr/local/bin");
    std::filesystem::create_directories(tmux_dir());
    std::filesystem::create_directories(dhome());
    {
      std::ofstream w(distro() / "usr/local/bin/ssh");
      w << "#!/bin/sh\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" \"$@\"\n";
    }
    std::filesystem::permissions(distro() / "usr/local/bin/ssh", std::filesystem::perms::owner_all);
    sshd->write_client_config(dhome(), {"box"});
    test_support::append_dead_host(dhome(), "gone");
    // The host's tools, found only by a login shell.
    std::filesystem::create_directories(hostbin());
    std::filesystem::create_symlink(std::string(QUORRIN_CLAUDE_CLI), hostbin() / "claude");
    std::filesystem::create_symlink(std::string(QUORRIN_CODEX_CLI), hostbin() / "codex");
    std::ofstream(hostbin() / "muse") << "#!/bin/sh\necho muse 0.0\n";
    std::filesystem::permissions(hostbin() / "muse", std::filesystem::perms::owner_all);
    std::ofstream(hhome() / ".bash_profile") << "export PATH=" << hostbin().string() << ":$PATH\n"
                                             << "[ -e \"$HOME/flood\" ] && rm -f \"$HOME/flood\" && "
                                                "head -c 70000000 /dev/zero | tr '\\0' x\n"
                                             << "true\n";
    // One host that an agent stands on, so it cannot be removed.
    std::filesystem::create_directories(doc().parent_path());
    bj::object agent{{"id", "a1"}, {"kind", "claude"}, {"label", "On host"}, {"createdAt", 2}, {"uiMode", "gui"},
                     {"model", "opus"}, {"effort", "default"}, {"permissionMode", "default"}, {"hostId", "h-att"}};
    bj::object project{{"id", "p1"}, {"name", "Alpha"}, {"path", (root / "src").string()},
                       {"agents", bj::array{agent}}, {"createdAt", 1}};
    bj::object attached{{"id", "h-att"}, {"alias", "attached"}, {"label", "Attached"}, {"createdAt", 1}};
    std::filesystem::create_directories(root / "src");
    std::ofstream(doc()) << bj::serialize(
        bj::object{{"schemaVersion", 1}, {"projects", bj::array{project}}, {"hosts", bj::array{attached}}});
  }
  ~HostsSandbox() { test_support::standin_tmux_stop(distro()); }
  void codex_signed_in(bool on) const {
    std::error_code ec;
    if (!on) {
      std::filesystem::remove(hhome() / ".codex/auth.json", ec);
      return;
    }
    std::filesystem::create_directories(hhome() / ".codex");
    auto b64 = [](std::string_view s) {
      static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
      std::string out;
      uint32_t acc = 0;
      int bits = 0;
      for (unsigned char c : s) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
          out += k[(acc >> (bits - 6)) & 63];
          bits -= 6;
        }
      }
      if (bits > 0) out += k[(acc << (6 - bits)) & 63];
      return out;
    };
    const std::string jwt = b64(R"({"alg":"none"})") + "." +
                            b64(R"({"email":"t@example.com","https://api.openai.com/auth":{"chatgpt_plan_type":"plus","chatgpt_account_id":"acc"}})") +
                            ".sig";
    std::ofstream(hhome() / ".codex/auth.json")
        << R"({"OPENAI_API_KEY":null,"tokens":{"id_token":")" << jwt
        << R"(","access_token":"a","refresh_token":"r","account_id":"acc"},"last_refresh":"2026-12-28T00:00:00Z"})";
  }
  std::string doc_text() const { return fs::read_file(doc()).value_or(""); }
  std::string app_log() const { return log_text() + fs::read_file(output()).value_or(""); }
  bj::object host_record(std::string_view id) const {
    auto d = bj::parse(doc_text());
    for (auto& h : d.at("hosts").as_array())
      if (h.at("id") == bj::string_view(id.data(), id.size())) return h.as_object();
    return {};
  }
};

struct RunningApp {
  const HostsSandbox& s;
  Child child;
  Page page;
  std::unique_ptr<test_support::WsClient> ev;
  // `forge`: the forge of the probe's reachability line; by default a
  // loopback host that does not let the forge's user in.
  explicit RunningApp(const HostsSandbox& sb, std::string forge = "box", test_support::AppEnv extra = {})
      : s(sb), child(start(sb, forge, std::move(extra))), page(page_ready(sb.url_file())),
        ev(test_support::page_events(page)) {}
  static Child start(const HostsSandbox& s, const std::string& forge, test_support::AppEnv extra) {
    test_support::AppStart a = s.start_of(QUORRIN_BIN);
    a.env = s.standin_env(STANDINS_DIR);
    a.env.push_back({"QUORRIN_TEST_ENGINE_ATTACH", "1"});
    a.env.push_back({"QUORRIN_FORGE_SSH_HOST", forge});
    for (auto& e : extra) a.env.push_back(std::move(e));
    auto c = test_support::app_start(a);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return std::move(*c);
  }
  ~RunningApp() {
    ::kill(child.pid(), SIGKILL);
    (void)child.wait_for(10s);
    test_support::app_names_remove(s.run());
  }
  std::pair<std::string, std::string> call(std::string_view cmd, const bj::object& args,
                                           std::chrono::milliseconds limit = 120s) {
    return agents_call(page, cmd, args, limit);
  }
};

std::pair<std::string, std::string> refused(std::string_view text) {
  return {"error", bj::serialize(bj::value(bj::string_view(text.data(), text.size())))};
}

TEST(HostCommandsApp, AddRefusesBadAliasesAndDuplicatesWithoutTouchingTheDocument) {
  HostsSandbox s;
  RunningApp app(s);
  const std::string before = s.doc_text();
  const std::string bad = "host alias cannot start with '-' or contain whitespace or ':'";
  const std::vector<std::pair<std::string, std::string>> table = {
      {"", "host alias cannot be empty"},
      {" \t\xe3\x80\x80 ", "host alias cannot be empty"},
      {"a b", bad},
      {"a\tb", bad},
      {"a\xe3\x80\x80" "b", bad},
      {"a:b", bad},
      {"-oProxyCommand=x", bad},
      {" -x", bad},
      {std::string("bo\0x", 4), "host alias cannot contain control characters"},
      {"bo\x01x", "host alias cannot contain control characters"},
      {"bo\x1b[2Jx", "host alias cannot contain control characters"},
      {"bo\x7fx", "host alias cannot contain control characters"},
      {"bo\xc2\x9bx", "host alias cannot contain control characters"},
      {"\xe2\x80\xae" "xob", "host alias cannot contain control characters"},
      {"bo\xe2\x81\xa6x", "host alias cannot contain control characters"},
      {std::string(256, 'a'), "host alias cannot be longer than 255 bytes"},
  };
  for (const auto& [alias, text] : table) {
    EXPECT_EQ(app.call("host_add", {{"alias", alias}}), refused(text)) << alias;
    EXPECT_EQ(s.doc_text(), before) << alias;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  auto added = app.call("host_add", {{"alias", "  box\xe3\x80\x80"}, {"label", "  Box one \t"}});
  ASSERT_EQ(added.first, "ok") << added.second;
  auto rec = bj::parse(added.second).as_object();
  EXPECT_EQ(rec.at("alias"), "box");
  EXPECT_EQ(rec.at("label"), "Box one");
  EXPECT_NEAR(static_cast<double>(rec.at("createdAt").to_number<int64_t>()), static_cast<double>(now), 60.0);
  EXPECT_EQ(rec.at("provisioned"), false);
  EXPECT_EQ(s.host_record(rec.at("id").as_string()).at("alias"), "box") << "saved";
  const std::string saved = s.doc_text();
  EXPECT_EQ(app.call("host_add", {{"alias", "box"}}), refused("a host with this alias is already registered"));
  EXPECT_EQ(s.doc_text(), saved);
  // Case tells aliases apart; a missing, null or blank label is the alias;
  // a label's escapes, controls and bidi overrides are dropped.
  const std::vector<std::pair<std::string, bj::value>> labels = {
      {"Box", nullptr}, {"BOX", "   "}, {"bOX", "\x1b]0;t\x07\xe2\x80\xae \x1b[2J"}};
  for (const auto& [alias, label] : labels) {
    auto r = app.call("host_add", {{"alias", alias}, {"label", label}});
    ASSERT_EQ(r.first, "ok") << r.second;
    EXPECT_EQ(bj::parse(r.second).at("label"), bj::value(alias));
  }
  auto plain = app.call("host_add", {{"alias", "plain"}});
  ASSERT_EQ(plain.first, "ok") << plain.second;
  // The longest alias taken, its blanks trimmed first.
  auto longest = app.call("host_add", {{"alias", " " + std::string(255, 'a') + "\t"}});
  ASSERT_EQ(longest.first, "ok") << longest.second;
  EXPECT_EQ(bj::parse(longest.second).at("alias"), bj::value(std::string(255, 'a')));
  auto list = app.call("host_list", {});
  ASSERT_EQ(list.first, "ok");
  auto hosts = bj::parse(list.second).as_array();
  ASSERT_EQ(hosts.size(), 7u);
  EXPECT_EQ(hosts[0].at("id"), "h-att");
  EXPECT_EQ(hosts[5].at("alias"), "plain");
  std::set<std::string> ids;
  for (auto& h : hosts) ids.insert(std::string(h.at("id").as_string()));
  EXPECT_EQ(ids.size(), 7u);
}

TEST(HostCommandsApp, ProbeFillsTheRecordAndRemovalClosesTheMaster) {
  HostsSandbox s;
  s.codex_signed_in(true);
  RunningApp app(s);
  ASSERT_TRUE(app.ev);
  EXPECT_EQ(app.call("host_probe", {{"hostId", "nope"}}), refused("host not found"));
  auto added = app.call("host_add", {{"alias", "box"}});
  ASSERT_EQ(added.first, "ok") << added.second;
  const std::string id(bj::parse(added.second).at("id").as_string());

  auto probed = app.call("host_probe", {{"hostId", id}});
  ASSERT_EQ(probed.first, "ok") << probed.second << s.app_log();
  auto p = bj::parse(probed.second).as_object();
  EXPECT_EQ(p.at("reachable"), true);
  EXPECT_EQ(p.at("home"), bj::value(s.hhome().string()));
  EXPECT_EQ(p.at("os"), "Linux");
  EXPECT_EQ(p.at("claudePath"), bj::value((s.hostbin() / "claude").string()));
  EXPECT_EQ(p.at("codexPath"), bj::value((s.hostbin() / "codex").string()));
  EXPECT_EQ(p.at("musePath"), bj::value((s.hostbin() / "muse").string()));
  EXPECT_EQ(p.at("codexAuthed"), true) << s.app_log();
  EXPECT_EQ(p.at("githubReachable"), false);
  EXPECT_FALSE(p.at("tmuxPath").is_null());
  EXPECT_EQ(p.at("historyRetention"), "unknown");
  EXPECT_EQ(p.at("historyDaemon"), "unknown");
  EXPECT_FALSE(p.contains("cowfs"));
  auto rec = s.host_record(id);
  EXPECT_EQ(rec.at("remoteBaseRoot"), bj::value((s.hhome() / ".quorrin").string()));
  EXPECT_EQ(rec.at("remoteCodexPath"), bj::value((s.hostbin() / "codex").string()));
  // Where Claude Code lies is the provisioning's to record, not the probe's.
  EXPECT_TRUE(rec.at("remoteClaudePath").is_null()) << rec;
  EXPECT_EQ(rec.at("remoteMusePath"), bj::value((s.hostbin() / "muse").string()));
  EXPECT_EQ(rec.at("codexAuthed"), true);
  EXPECT_EQ(rec.at("arch"), p.at("arch"));
  EXPECT_TRUE(s.log_text().find("INFO host.probed host_id=" + id + " reachable=true cowfs=") != std::string::npos)
      << s.app_log();
  EXPECT_TRUE(s.log_text().find("INFO host.muse_probe host_id=" + id + " path=" + (s.hostbin() / "muse").string() +
                                " source=probe") != std::string::npos)
      << s.app_log();
  EXPECT_GE(count_events(*app.ev, "agents:vuvudazid-changed", 1500ms), 1);

  // The same paths again: saved, but no event; signed out, the record
  // keeps codexAuthed.
  s.codex_signed_in(false);
  auto again = app.call("host_probe", {{"hostId", id}});
  ASSERT_EQ(again.first, "ok") << again.second;
  EXPECT_EQ(bj::parse(again.second).at("codexAuthed"), false);
  EXPECT_EQ(s.host_record(id).at("codexAuthed"), true);
  EXPECT_EQ(count_events(*app.ev, "agents:vuvudazid-changed", 1500ms), 0);

  // A login profile that floods past the output cap.
  std::ofstream(s.hhome() / "flood") << "";
  auto flood = app.call("host_probe", {{"hostId", id}});
  EXPECT_EQ(flood.first, "error");
  EXPECT_NE(flood.second.find("host probe printed more output than is read (67108864 bytes kept)"), std::string::npos)
      << flood.second;

  // The removal: refused for the host an agent stands on, else the master
  // of the host goes with the record.
  const std::string att_before = bj::serialize(s.host_record("h-att"));
  EXPECT_EQ(app.call("host_remove", {{"hostId", "h-att"}}),
            refused("host has agents attached to it; remove or reassign them first"));
  EXPECT_EQ(bj::serialize(s.host_record("h-att")), att_before);
  EXPECT_EQ(app.call("host_remove", {{"hostId", "nope"}}), refused("host not found"));
  // The master wherever the app put its socket, as its process says.
  const auto master = test_support::ssh_master_under(s.root.path(), "box");
  ASSERT_TRUE(master) << "the probe's ssh left no master";
  EXPECT_TRUE(std::filesystem::exists(master->socket)) << master->socket;
  EXPECT_EQ(app.call("host_remove", {{"hostId", id}}), (std::pair<std::string, std::string>{"ok", "null"}));
  EXPECT_TRUE(s.host_record(id).empty());
  EXPECT_GE(count_events(*app.ev, "agents:vuvudazid-changed", 1500ms), 1);
  EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(master->socket); }, 10s)) << "the master exited";
  EXPECT_TRUE(s.log_text().find("INFO host.removed host_id=" + id) != std::string::npos);
}

// The forge answers as a forge does: it lets "git" in by key, offers no
// shell and exits 1. Then it is gone: its port is closed.
TEST(HostCommandsApp, TheForgeLineIsOpenWhileTheForgeAnswers) {
  HostsSandbox s;
  test_support::TempDir forge_dir{"quorrin-forge"};
  test_support::LocalSshdOptions as_forge;
  as_forge.login_user = "git";
  as_forge.force_command = "echo Hi, you are in, but there is no shell here; exit 1";
  test_support::LocalSshd forge(forge_dir.path(), as_forge);
  forge.write_client_config(s.hhome(), {"forge.example"});
  RunningApp app(s, "forge.example");
  auto added = app.call("host_add", {{"alias", "box"}});
  ASSERT_EQ(added.first, "ok") << added.second;
  const std::string id(bj::parse(added.second).at("id").as_string());
  auto probed = app.call("host_probe", {{"hostId", id}});
  ASSERT_EQ(probed.first, "ok") << probed.second << s.app_log();
  EXPECT_EQ(bj::parse(probed.second).at("githubReachable"), true) << probed.second;
  forge.kill_all();
  probed = app.call("host_probe", {{"hostId", id}});
  ASSERT_EQ(probed.first, "ok") << probed.second;
  EXPECT_EQ(bj::parse(probed.second).at("githubReachable"), false) << probed.second;
}

TEST(HostCommandsApp, AStoppedHostIsUnreachableAndChangesNothing) {
  HostsSandbox s;
  RunningApp app(s);
  auto added = app.call("host_add", {{"alias", "gone"}});
  ASSERT_EQ(added.first, "ok") << added.second;
  const std::string id(bj::parse(added.second).at("id").as_string());
  const std::string before = s.doc_text();
  auto probed = app.call("host_probe", {{"hostId", id}});
  ASSERT_EQ(probed.first, "ok") << probed.second;
  auto p = bj::parse(probed.second).as_object();
  EXPECT_EQ(p.at("reachable"), false);
  EXPECT_TRUE(p.at("home").is_null());
  EXPECT_EQ(p.at("codexAuthed"), false);
  EXPECT_EQ(s.doc_text(), before);
  EXPECT_TRUE(s.log_text().find("INFO host.probed host_id=" + id + " reachable=false cowfs=unknown") != std::string::npos)
      << s.app_log();
  // The history words of every host, by id; none is linked.
  auto hist = app.call("host_history_status", {});
  ASSERT_EQ(hist.first, "ok");
  auto h = bj::parse(hist.second).as_object();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_TRUE(std::string(h.begin()->key()) < std::string(std::next(h.begin())->key()));
  EXPECT_EQ(h.at(id), (bj::value{{"historyRetention", "unknown"}, {"historyDaemon", "unknown"}}));
  // The tailnet's word for every host, whatever the tool says here.
  auto tail = app.call("host_tailnet_status", {});
  ASSERT_EQ(tail.first, "ok") << tail.second;
  auto t = bj::parse(tail.second).as_object();
  EXPECT_TRUE(t.at("self").is_object());
  EXPECT_TRUE(t.at("hosts").as_object().contains(id)) << tail.second;
  EXPECT_GT(t.at("readAtMs").to_number<int64_t>(), 0);
  // The aliases of the distribution's ssh configuration.
  auto aliases = app.call("host_ssh_aliases", {});
  EXPECT_EQ(aliases, (std::pair<std::string, std::string>{"ok", R"(["box","gone"])"}));
}

// The page's state polls wake the tailnet refresh: its status reaches the
// page as an event, without the page asking for it.
TEST(HostCommandsApp, ThePagesStatePollBringsTheTailnetStatusUnasked) {
  HostsSandbox s;
  RunningApp app(s);
  ASSERT_TRUE(app.ev);
  // Before any poll the refresh thread waits its period out.
  EXPECT_EQ(count_events(*app.ev, "agents:tailnet", 1500ms), 0);
  auto polled = app.call("state_poll", {});
  ASSERT_EQ(polled.first, "ok") << polled.second;
  std::optional<bj::value> status;
  for (auto until = std::chrono::steady_clock::now() + 15s; !status && std::chrono::steady_clock::now() < until;) {
    auto f = app.ev->read_frame(100ms);
    if (!f) continue;
    boost::system::error_code ec;
    auto v = bj::parse(*f, ec);
    if (!ec && v.is_object() && v.at("event") == "agents:tailnet") status = v.at("payload");
  }
  ASSERT_TRUE(status) << s.app_log();
  EXPECT_TRUE(status->at("hosts").as_object().contains("h-att")) << *status;
  EXPECT_TRUE(status->at("self").is_object());
  // A poll soon after the first does not kick it again, and an unchanged
  // status is not told twice.
  ASSERT_EQ(app.call("state_poll", {}).first, "ok");
  EXPECT_EQ(count_events(*app.ev, "agents:tailnet", 2s), 0);
}

TEST(HostCommandsApp, DistroKeyIsOfferedMadeOnceAndNeverReplaced) {
  HostsSandbox s;
  RunningApp app(s);
  const auto ssh = s.dhome() / ".ssh";
  std::filesystem::remove_all(ssh);
  EXPECT_EQ(app.call("host_distro_key", {{"generate", false}}),
            (std::pair<std::string, std::string>{"ok", R"({"present":false,"publicKey":null})"}));
  EXPECT_TRUE(std::filesystem::is_directory(ssh));
  EXPECT_FALSE(std::filesystem::exists(ssh / "id_ed25519"));
  EXPECT_TRUE(s.log_text().find("INFO host.wsl key generate=false present=false step=offerGenerate") != std::string::npos)
      << s.app_log();
  auto made = app.call("host_distro_key", {{"generate", true}});
  ASSERT_EQ(made.first, "ok") << made.second;
  auto key = bj::parse(made.second).as_object();
  EXPECT_EQ(key.at("present"), true);
  const std::string pub(key.at("publicKey").as_string());
  EXPECT_TRUE(pub.starts_with("ssh-ed25519 ")) << pub;
  EXPECT_TRUE(pub.ends_with(" quorrin")) << pub;
  EXPECT_EQ(fs::read_file(ssh / "id_ed25519.pub").value_or(""), pub + "\n");
  EXPECT_TRUE(s.log_text().find("INFO host.wsl key generate=true present=true step=showPublicKey") != std::string::npos);
  // A private key without its public half stays as it is.
  const std::string priv = fs::read_file(ssh / "id_ed25519").value_or("?");
  std::filesystem::remove(ssh / "id_ed25519.pub");
  EXPECT_EQ(app.call("host_distro_key", {{"generate", true}}),
            (std::pair<std::string, std::string>{"ok", R"({"present":false,"publicKey":null})"}));
  EXPECT_EQ(fs::read_file(ssh / "id_ed25519").value_or(""), priv);
  EXPECT_FALSE(std::filesystem::exists(ssh / "id_ed25519.pub"));
  // The distribution unregistered: every host command that needs it says so.
  std::filesystem::rename(s.distro(), s.wsl() / "Elsewhere");
  EXPECT_EQ(app.call("host_distro_key", {{"generate", false}}), refused("distroMissing"));
  EXPECT_EQ(app.call("host_probe", {{"hostId", "h-att"}}), refused("distroMissing"));
  // A connect finds the distribution missing before anything else: no
  // line says where its ssh runs, and no host is looked up. A sign-in finds
  // its host, then the distribution missing where its ssh would run.
  EXPECT_EQ(app.call("host_connect", {{"hostId", "h-att"}, {"rows", 24}, {"cols", 80}}), refused("distroMissing"));
  EXPECT_EQ(app.call("host_connect", {{"hostId", "nope"}, {"rows", 24}, {"cols", 80}}), refused("distroMissing"));
  EXPECT_EQ(app.call("host_login", {{"hostId", "h-att"}, {"rows", 24}, {"cols", 80}}), refused("distroMissing"));
  EXPECT_EQ(app.call("host_login", {{"hostId", "nope"}, {"rows", 24}, {"cols", 80}}), refused("host not found"));
  EXPECT_EQ(s.log_text().find("spawn_timeline transport=ssh via=wsl op=host_connect"), std::string::npos)
      << s.app_log();
  std::filesystem::rename(s.wsl() / "Elsewhere", s.distro());
}


// The page events of host terminals: each key's text and its end.
struct HostPtyEvents {
  test_support::WsClient& ws;
  std::map<std::string, std::string> text{};
  std::map<std::string, bj::value> exit{};
  bool until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) {
      auto ev = page_event_read(ws, 100ms);
      if (!ev) continue;
      std::string name((*ev).at("event").as_string());
      if (name.starts_with("pty:data:")) text[name.substr(9)] += std::string((*ev).at("payload").at("chunk").as_string());
      if (name.starts_with("pty:exit:")) exit[name.substr(9)] = (*ev).at("payload").at("code");
    }
    return pred();
  }
  bool saw(const std::string& key, std::string_view needle) {
    return until([&] { return text[key].find(needle) != std::string::npos; });
  }
  bool ended(const std::string& key) {
    return until([&] { return exit.contains(key); });
  }
};

size_t log_count(const std::string& log, std::string_view needle) {
  size_t n = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

// The host's own "claude" for these tests: says who it is, echoes one line
// it reads, and ends.
void host_claude_standin(const HostsSandbox& s) {
  std::filesystem::remove(s.hostbin() / "claude");
  std::ofstream(s.hostbin() / "claude") << "#!/bin/sh\necho \"host claude here tty=$(tty)\"\nIFS= read -r line\n"
                                           "echo \"host claude heard: $line\"\nexit 3\n";
  std::filesystem::permissions(s.hostbin() / "claude", std::filesystem::perms::owner_all);
}

TEST(HostCommandsApp, ConnectTerminalPrintsItsLineEndsAndLeavesTheMaster) {
  HostsSandbox s;
  RunningApp app(s);
  ASSERT_TRUE(app.ev);
  auto added = app.call("host_add", {{"alias", "box"}});
  ASSERT_EQ(added.first, "ok") << added.second;
  const std::string id(bj::parse(added.second).at("id").as_string());
  auto gone = app.call("host_add", {{"alias", "gone"}});
  ASSERT_EQ(gone.first, "ok") << gone.second;
  const std::string gone_id(bj::parse(gone.second).at("id").as_string());

  // Refusals: nothing starts.
  for (const char* cmd : {"host_connect", "host_login"}) {
    EXPECT_EQ(app.call(cmd, {{"hostId", "nope"}, {"rows", 24}, {"cols", 80}}), refused("host not found")) << cmd;
    for (const bj::value& bad : {bj::value(70000), bj::value(-1), bj::value(24.5), bj::value("24")}) {
      auto r = app.call(cmd, {{"hostId", id}, {"rows", bad}, {"cols", 80}});
      EXPECT_EQ(r.first, "error") << cmd << " " << bj::serialize(bad);
      EXPECT_NE(r.second.find("rows"), std::string::npos) << r.second;
      auto c = app.call(cmd, {{"hostId", id}, {"rows", 24}, {"cols", bad}});
      EXPECT_EQ(c.first, "error") << cmd << " " << bj::serialize(bad);
      EXPECT_NE(c.second.find("cols"), std::string::npos) << c.second;
    }
    EXPECT_EQ(app.call(cmd, {{"hostId", id}, {"rows", 24}}).first, "error") << cmd;
  }
  EXPECT_NE(s.log_text().find("INFO spawn_timeline transport=ssh via=wsl op=host_connect host_id=nope"),
            std::string::npos)
      << s.app_log();
  EXPECT_EQ(s.log_text().find("host.login_started"), std::string::npos);
  EXPECT_EQ(s.log_text().find("host.connect_started"), std::string::npos);
  EXPECT_EQ(app.call("pty_is_alive", {{"sessionKey", "host-connect:" + id}}),
            (std::pair<std::string, std::string>{"ok", "false"}));

  // The connection: its line, its end with 0, and the master it leaves.
  HostPtyEvents ev{*app.ev};
  const std::string key = "host-connect:" + id;
  EXPECT_FALSE(test_support::ssh_master_under(s.root.path(), "box"));
  auto opened = app.call("host_connect", {{"hostId", id}, {"rows", 24}, {"cols", 80}});
  ASSERT_EQ(opened, (std::pair<std::string, std::string>{"ok", bj::serialize(bj::value(bj::string(key)))}))
      << s.app_log();
  ASSERT_EQ(app.call("subscribe_pty", {{"agentId", key}}).first, "ok");
  const std::string line = "Quorrin: connection established. You can continue in the app.";
  EXPECT_TRUE(ev.saw(key, line)) << ev.text[key] << s.app_log();
  ASSERT_TRUE(ev.ended(key)) << ev.text[key];
  EXPECT_EQ(ev.exit[key], bj::value(0));
  EXPECT_EQ(app.call("pty_is_alive", {{"sessionKey", key}}), (std::pair<std::string, std::string>{"ok", "false"}));
  EXPECT_EQ(log_count(s.log_text(), "INFO host.connect_started host_id=" + id), 1u) << s.app_log();
  // Wherever the app put its socket, as the master's process says.
  const auto master = test_support::ssh_master_under(s.root.path(), "box");
  ASSERT_TRUE(master) << "the connection stays behind as the host's master";
  EXPECT_TRUE(std::filesystem::exists(master->socket)) << master->socket;

  // Again, once it has ended: the dead entry is pruned, a new one runs.
  ev.text.erase(key);
  ev.exit.erase(key);
  ASSERT_EQ(app.call("host_connect", {{"hostId", id}, {"rows", 30}, {"cols", 100}}).first, "ok");
  ASSERT_EQ(app.call("subscribe_pty", {{"agentId", key}}).first, "ok");
  EXPECT_TRUE(ev.saw(key, line)) << ev.text[key];
  EXPECT_TRUE(ev.ended(key));
  EXPECT_EQ(log_count(s.log_text(), "INFO host.connect_pruned_dead host_id=" + id), 1u) << s.app_log();
  EXPECT_EQ(log_count(s.log_text(), "INFO host.connect_started host_id=" + id), 2u);

  // A host that is not there: the command still answers its key; the
  // terminal shows ssh's words and ends with ssh's failure.
  const std::string gone_key = "host-connect:" + gone_id;
  ASSERT_EQ(app.call("host_connect", {{"hostId", gone_id}, {"rows", 24}, {"cols", 80}}),
            (std::pair<std::string, std::string>{"ok", bj::serialize(bj::value(bj::string(gone_key)))}));
  ASSERT_EQ(app.call("subscribe_pty", {{"agentId", gone_key}}).first, "ok");
  ASSERT_TRUE(ev.ended(gone_key)) << ev.text[gone_key];
  EXPECT_EQ(ev.exit[gone_key], bj::value(255)) << ev.text[gone_key];
  EXPECT_NE(ev.text[gone_key].find("Connection refused"), std::string::npos) << ev.text[gone_key];
  EXPECT_EQ(ev.text[gone_key].find(line), std::string::npos);
}

TEST(HostCommandsApp, LoginAndConnectTerminalsOfOneHostRunSideBySide) {
  HostsSandbox s;
  host_claude_standin(s);
  RunningApp app(s);
  ASSERT_TRUE(app.ev);
  auto added = app.call("host_add", {{"alias", "box"}});
  ASSERT_EQ(added.first, "ok") << added.second;
  const std::string id(bj::parse(added.second).at("id").as_string());
  const std::string login = "host-login:" + id;
  const std::string conn = "host-connect:" + id;
  HostPtyEvents ev{*app.ev};

  // Three starts at once: two sign-in terminals (one wins, the other gets
  // the same key) and the connection terminal under a key of its own.
  std::vector<std::pair<std::string, std::string>> answers(3);
  {
    std::vector<std::jthread> calls;
    calls.emplace_back([&] { answers[0] = app.call("host_login", {{"hostId", id}, {"rows", 24}, {"cols", 80}}); });
    calls.emplace_back([&] { answers[1] = app.call("host_login", {{"hostId", id}, {"rows", 50}, {"cols", 200}}); });
    calls.emplace_back([&] { answers[2] = app.call("host_connect", {{"hostId", id}, {"rows", 24}, {"cols", 80}}); });
  }
  const auto as_key = [](const std::string& k) {
    return std::pair<std::string, std::string>{"ok", bj::serialize(bj::value(bj::string(k)))};
  };
  EXPECT_EQ(answers[0], as_key(login)) << s.app_log();
  EXPECT_EQ(answers[1], as_key(login));
  EXPECT_EQ(answers[2], as_key(conn));
  for (const auto& k : {login, conn}) ASSERT_EQ(app.call("subscribe_pty", {{"agentId", k}}).first, "ok");
  EXPECT_TRUE(ev.saw(login, "host claude here tty=/dev/pts/")) << ev.text[login] << s.app_log();
  EXPECT_TRUE(ev.saw(conn, "Quorrin: connection established.")) << ev.text[conn];
  EXPECT_EQ(log_count(s.log_text(), "INFO host.login_started host_id=" + id), 1u) << s.app_log();
  EXPECT_EQ(log_count(s.log_text(), "INFO host.connect_started host_id=" + id), 1u);
  EXPECT_EQ(log_count(ev.text[login], "host claude here"), 1u) << "one claude on the host";
  EXPECT_EQ(app.call("pty_is_alive", {{"sessionKey", login}}), (std::pair<std::string, std::string>{"ok", "true"}));
  // The sign-in terminal is the page's to type into, under its key.
  EXPECT_EQ(app.call("resize_pty", {{"agentId", login}, {"rows", 40}, {"cols", 120}}).first, "ok");
  EXPECT_EQ(app.call("write_to_pty", {{"agentId", login}, {"data", "it's me $(id)\r"}}).first, "ok");
  EXPECT_TRUE(ev.saw(login, "host claude heard: it's me $(id)")) << ev.text[login];
  ASSERT_TRUE(ev.ended(login));
  EXPECT_EQ(ev.exit[login], bj::value(3));
  EXPECT_EQ(app.call("pty_is_alive", {{"sessionKey", login}}), (std::pair<std::string, std::string>{"ok", "false"}));
  EXPECT_TRUE(ev.ended(conn));
  EXPECT_EQ(s.log_text().find("WARN host.login_concurrent"), std::string::npos);
}

// Host ids from the document are used verbatim in the key and the event
// names, never as words of a command line; an id an event name cannot
// carry is refused before anything starts.
TEST(HostCommandsApp, HostIdsAreTheKeyVerbatimAndHostileOnesStartNothing) {
  HostsSandbox s;
  const std::string odd = "h:1/a_b-C9";
  const std::vector<std::string> usable = {odd};
  const std::vector<std::string> hostile = {"h\xc3\xa9", "h 1", "h;$(touch pwned)", "`touch pwned2`", "h'\"x", "h\tx", "h\x1b[2J",
                                            "h\nINFO host.connect_started host_id=forged"};
  {
    auto d = bj::parse(s.doc_text());
    auto& hosts = d.at("hosts").as_array();
    for (const auto& id : usable)
      hosts.push_back(bj::object{{"id", id}, {"alias", "box"}, {"label", "Odd"}, {"createdAt", 3}});
    for (const auto& id : hostile)
      hosts.push_back(bj::object{{"id", id}, {"alias", "box"}, {"label", "Hostile"}, {"createdAt", 3}});
    // A stored alias that ssh would read as an option.
    hosts.push_back(bj::object{{"id", "h-opt"}, {"alias", "-oProxyCommand=touch pwned3"}, {"label", "Opt"}, {"createdAt", 3}});
    std::ofstream(s.doc()) << bj::serialize(d);
  }
  RunningApp app(s);
  ASSERT_TRUE(app.ev);
  HostPtyEvents ev{*app.ev};
  for (const auto& id : usable) {
    const std::string key = "host-connect:" + id;
    auto opened = app.call("host_connect", {{"hostId", id}, {"rows", 24}, {"cols", 80}});
    ASSERT_EQ(opened, (std::pair<std::string, std::string>{"ok", bj::serialize(bj::value(bj::string(key)))}))
        << s.app_log();
    ASSERT_EQ(app.call("subscribe_pty", {{"agentId", key}}).first, "ok");
    EXPECT_TRUE(ev.saw(key, "Quorrin: connection established.")) << id << s.app_log();
    EXPECT_TRUE(ev.ended(key)) << id;
    EXPECT_EQ(ev.exit[key], bj::value(0)) << id;
  }
  EXPECT_EQ(log_count(s.log_text(), "INFO host.connect_started host_id=" + odd + "\n"), 1u) << s.log_text();
  // Near misses of the id are other hosts.
  EXPECT_EQ(app.call("host_connect", {{"hostId", odd.substr(0, odd.size() - 1)}, {"rows", 24}, {"cols", 80}}),
            refused("host not found"));
  EXPECT_EQ(app.call("host_login", {{"hostId", "H:1/a_b-C9"}, {"rows", 24}, {"cols", 80}}),
            refused("host not found"));
  for (const auto& id : hostile)
    for (const char* cmd : {"host_connect", "host_login"})
      EXPECT_EQ(app.call(cmd, {{"hostId", id}, {"rows", 24}, {"cols", 80}}),
                refused("host id cannot name a terminal (letters, digits and - / : _ only)"))
          << cmd << " " << id;
  for (const char* cmd : {"host_connect", "host_login"})
    EXPECT_EQ(app.call(cmd, {{"hostId", "h-opt"}, {"rows", 24}, {"cols", 80}}),
              refused("host alias must not begin with '-'"))
        << cmd;
  for (const auto* f : {"pwned", "pwned2", "pwned3"}) {
    EXPECT_FALSE(std::filesystem::exists(s.hhome() / f)) << f;
    EXPECT_FALSE(std::filesystem::exists(s.dhome() / f)) << f;
  }
  const std::string log = s.log_text();
  EXPECT_EQ(log_count(log, "] INFO host.connect_started"), 1u) << log;
  EXPECT_EQ(log_count(log, "] INFO host.login_started"), 0u) << log;
  EXPECT_EQ(log.find("\nINFO host.connect_started host_id=forged"), std::string::npos) << log;
}

// The aliases offered are the words ssh reads from the Host lines, and of
// those only what host_add takes as it stands; an offered alias full of
// shell and tmux metacharacters is added, probed and connected to without
// any of them doing anything; a stored alias ssh cannot be given is
// refused by every road before ssh runs.
TEST(HostCommandsApp, TheSshAliasesAreWhatHostAddTakesAndHostileOnesRunNothing) {
  HostsSandbox s;
  const std::vector<std::string> hostile = {"h;touch${IFS}pwned", "$(touch${IFS}pwned2)", "`touch${IFS}pwned3`",
                                            "x#{pane_id}", "a'b", "c\"d|e&f"};
  {
    std::ofstream cfg(s.dhome() / ".ssh" / "config", std::ios::app);
    cfg << "Host my\\ box -opt *wild !neg ?x 'quoted one' ok1\n"
        << "Host\ta:b\tok2 #{comment} more\n"
        << "Host bell\x07ring nul" << std::string(1, '\0') << "x " << std::string(256, 'l') << " ok3 wide\xc2\xa0one\n"
        << "Host 'never closed\n"
        << "Host h;touch${IFS}pwned $(touch${IFS}pwned2) `touch${IFS}pwned3` x#{pane_id} a\\'b \"c\\\"d|e&f\"\n"
        << "  HostName 127.0.0.1\n  Port 1\n  User nobody\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n";
    auto d = bj::parse(s.doc_text());
    auto& hosts = d.at("hosts").as_array();
    hosts.push_back(bj::object{{"id", "h-nul"}, {"alias", std::string("bo\0x", 4)}, {"label", "Nul"}, {"createdAt", 3}});
    hosts.push_back(bj::object{{"id", "h-long"}, {"alias", std::string(300, 'b')}, {"label", "Long"}, {"createdAt", 3}});
    std::ofstream(s.doc()) << bj::serialize(d);
  }
  RunningApp app(s);
  ASSERT_TRUE(app.ev);
  auto aliases = app.call("host_ssh_aliases", {});
  ASSERT_EQ(aliases.first, "ok") << aliases.second;
  std::vector<std::string> want = {"box", "gone", "ok1", "ok2", "ok3"};
  want.insert(want.end(), hostile.begin(), hostile.end());
  std::vector<std::string> got;
  const auto offered = bj::parse(aliases.second);
  for (auto& a : offered.as_array()) got.emplace_back(a.as_string());
  EXPECT_EQ(got, want);
  for (const auto& a : got) {
    auto added = app.call("host_add", {{"alias", a}});
    EXPECT_EQ(added.first, "ok") << a << ": " << added.second;
  }
  HostPtyEvents ev{*app.ev};
  for (const auto& a : hostile) {
    std::string id;
    const auto list = bj::parse(app.call("host_list", {}).second);
    for (auto& h : list.as_array())
      if (h.at("alias") == bj::value(a)) id = std::string(h.at("id").as_string());
    ASSERT_FALSE(id.empty()) << a;
    auto probed = app.call("host_probe", {{"hostId", id}});
    ASSERT_EQ(probed.first, "ok") << a << ": " << probed.second;
    EXPECT_EQ(bj::parse(probed.second).at("reachable"), false) << a;
    const std::string key = "host-connect:" + id;
    ASSERT_EQ(app.call("host_connect", {{"hostId", id}, {"rows", 24}, {"cols", 80}}).first, "ok") << a;
    ASSERT_EQ(app.call("subscribe_pty", {{"agentId", key}}).first, "ok");
    EXPECT_TRUE(ev.ended(key)) << a;
    EXPECT_EQ(ev.exit[key], bj::value(255)) << a << ": " << ev.text[key];
  }
  for (const auto* f : {"pwned", "pwned2", "pwned3"})
    for (const auto& place : std::vector<std::filesystem::path>{s.hhome(), s.dhome(), s.root.path()})
      EXPECT_FALSE(std::filesystem::exists(place / f)) << place / f;
  for (const auto& [id, why] : std::vector<std::pair<std::string, std::string>>{
           {"h-nul", "host alias cannot contain control characters"},
           {"h-long", "host alias cannot be longer than 255 bytes"}}) {
    EXPECT_EQ(app.call("host_probe", {{"hostId", id}}), refused(why)) << id;
    EXPECT_EQ(app.call("host_connect", {{"hostId", id}, {"rows", 24}, {"cols", 80}}), refused(why)) << id;
  }
}

// The sign-in stand-in as the host's claude and muse, each sign-in noting
// its pid; the stand-in's control folder is the host's ~/signin.
void host_signin_standin(const HostsSandbox& s) {
  std::filesystem::create_directories(s.hostbin() / "standin");
  for (const char* n : {"claude", "muse"}) {
    std::filesystem::remove(s.hostbin() / n);
    std::filesystem::copy_file(SIGNIN_STANDIN, s.hostbin() / "standin" / n);
    std::ofstream(s.hostbin() / n) << "#!/bin/sh\ncase \"$*\" in *login*) echo $$ >> \"$HOME/signin/pids\";; esac\nexec \""
                                   << (s.hostbin() / "standin" / n).string() << "\" \"$@\"\n";
    std::filesystem::permissions(s.hostbin() / n, std::filesystem::perms::owner_all);
  }
  std::filesystem::create_directories(s.hhome() / "signin");
}

std::vector<pid_t> signin_pids(const HostsSandbox& s) {
  std::vector<pid_t> out;
  std::istringstream in(fs::read_file(s.hhome() / "signin/pids").value_or(""));
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::pair<std::string, std::string> answered(const bj::value& v) { return {"ok", bj::serialize(v)}; }

// The real Claude Code CLI on the host: its sign-in URL comes out of the
// hyperlink sequence around it, ended before the sequence's BEL.
TEST(HostSignIn, TheRealCliGivesItsUrlAndACancelEndsIt) {
  HostsSandbox s;
  RunningApp app(s);
  auto added = app.call("host_add", {{"alias", "box"}});
  ASSERT_EQ(added.first, "ok") << added.second;
  const std::string id(bj::parse(added.second).at("id").as_string());
  auto url = app.call("host_login_begin", {{"hostId", id}, {"kind", "claude"}});
  ASSERT_EQ(url.first, "ok") << url.second << s.app_log();
  const std::string u(bj::parse(url.second).as_string());
  EXPECT_TRUE(u.starts_with("https://claude.ai/oauth/authorize?")) << u;
  for (char c : u) EXPECT_GT(static_cast<unsigned char>(c), 0x20) << u;
  EXPECT_EQ(log_count(s.log_text(), "INFO host.login_begin host_id=" + id), 1u);
  EXPECT_EQ(app.call("host_login_cancel", {{"hostId", id}}), answered(nullptr));
  EXPECT_EQ(app.call("host_login_submit", {{"hostId", id}, {"code", "x"}}),
            refused("no login in progress for this host"));
  // Nothing to cancel, an unknown host: null all the same.
  EXPECT_EQ(app.call("host_login_cancel", {{"hostId", id}}), answered(nullptr));
  EXPECT_EQ(app.call("host_login_cancel", {{"hostId", "nope"}}), answered(nullptr));
}

TEST(HostSignIn, ACodeTypedIntoTheSignInOnTheHostSignsClaudeIn) {
  HostsSandbox s;
  host_signin_standin(s);
  RunningApp app(s, "box", {{"QUORRIN_TEST_LOGIN_URL_WAIT_MS", "4000"}});
  auto added = app.call("host_add", {{"alias", "box"}});
  ASSERT_EQ(added.first, "ok") << added.second;
  const std::string id(bj::parse(added.second).at("id").as_string());
  // Kinds without a sign-in by code, and hosts that are not there.
  const std::string kind_refused = "signing in on a host by code is only for Claude Code and Rere Doru";
  for (const char* k : {"codex", "vim", ""}) {
    EXPECT_EQ(app.call("host_login_begin", {{"hostId", id}, {"kind", k}}), refused(kind_refused)) << k;
    EXPECT_EQ(app.call("host_login_verify", {{"hostId", id}, {"kind", k}}), refused(kind_refused)) << k;
  }
  // The kind is asked for: without it nothing starts.
  for (const char* cmd : {"host_login_begin", "host_login_verify"}) {
    EXPECT_EQ(app.call(cmd, {{"hostId", id}}), refused("command " + std::string(cmd) + " missing required key kind"));
  }
  EXPECT_TRUE(signin_pids(s).empty()) << "nothing ran on the host";
  EXPECT_EQ(app.call("host_claude_ready", {{"hostId", "nope"}}), refused("host not found"));
  for (const char* cmd : {"host_login_begin", "host_login_verify"})
    EXPECT_EQ(app.call(cmd, {{"hostId", "nope"}, {"kind", "claude"}}), refused("host not found")) << cmd;

  // Not signed in yet.
  EXPECT_EQ(app.call("host_claude_ready", {{"hostId", id}}), answered(false));
  EXPECT_EQ(app.call("host_login_verify", {{"hostId", id}, {"kind", "claude"}}), answered(false));
  EXPECT_TRUE(s.log_text().find("INFO host.claude_ready host_id=" + id + " ready=false") != std::string::npos);

  // The URL written in pieces; a second begin ends the first sign-in.
  test_support::write_file(s.hhome() / "signin/pause", "0.4");
  const std::string want =
      "https://claude.test/oauth/authorize?code=true&client_id=9d1c&state=st4te&redirect_uri=https%3A%2F%2Fclaude.test%"
      "2Fcallback";
  EXPECT_EQ(app.call("host_login_begin", {{"hostId", id}, {"kind", "claude"}}), answered(bj::value(want))) << s.app_log();
  ASSERT_EQ(signin_pids(s).size(), 1u);
  const pid_t first = signin_pids(s)[0];
  EXPECT_EQ(app.call("host_login_begin", {{"hostId", id}, {"kind", "claude"}}), answered(bj::value(want)));
  ASSERT_EQ(signin_pids(s).size(), 2u);
  EXPECT_TRUE(gone_within(first, 10s)) << "the replaced sign-in ended on the host";
  EXPECT_EQ(::kill(signin_pids(s)[1], 0), 0) << "the new one waits for its code";

  // A code that would be keys of its own in the sign-in's terminal is
  // refused and nothing is typed; the sign-in still waits for its code.
  for (const std::string bad : {"GOOD\r#st4te", "GO\x03OD#st4te", "\x1b[200~GOOD#st4te", "GOOD\n#st4te"})
    EXPECT_EQ(app.call("host_login_submit", {{"hostId", id}, {"code", bad}}),
              refused("a sign-in code cannot hold control characters"))
        << bad;
  EXPECT_EQ(::kill(signin_pids(s)[1], 0), 0) << "the sign-in still waits";
  // The code, trimmed, typed with a carriage return: the stand-in takes it.
  auto ok = app.call("host_login_submit", {{"hostId", id}, {"code", " \tGOOD#st4te \r\n"}});
  EXPECT_EQ(ok, answered(true)) << s.app_log();
  EXPECT_TRUE(s.log_text().find("INFO host.login_submit host_id=" + id + " authed=true") != std::string::npos);
  EXPECT_EQ(s.host_record(id).at("claudeAuthed"), true);
  EXPECT_TRUE(std::filesystem::exists(s.hhome() / ".claude/.credentials.json"));
  EXPECT_EQ(app.call("host_login_submit", {{"hostId", id}, {"code", "GOOD#st4te"}}),
            refused("no login in progress for this host"));
  EXPECT_EQ(app.call("host_claude_ready", {{"hostId", id}}), answered(true));
  EXPECT_EQ(app.call("host_login_verify", {{"hostId", id}, {"kind", "claude"}}), answered(true));
  EXPECT_TRUE(s.log_text().find("INFO host.login_verified host_id=" + id + " authed=true") != std::string::npos);

  // No URL within the wait: rejected, the process killed.
  test_support::write_file(s.hhome() / "signin/pause", "30");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(app.call("host_login_begin", {{"hostId", id}, {"kind", "claude"}}), refused("no sign-in URL from the host's Claude"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_TRUE(gone_within(signin_pids(s).back(), 10s)) << "killed at the limit";
  EXPECT_EQ(app.call("host_login_submit", {{"hostId", id}, {"code", "x"}}),
            refused("no login in progress for this host"));

  // Rere Doru: its own sign-in, its own check, its own flag.
  test_support::write_file(s.hhome() / "signin/pause", "0");
  test_support::write_file(s.hhome() / "signin/muse_mode", "paste");
  EXPECT_EQ(app.call("host_login_verify", {{"hostId", id}, {"kind", "muse"}}), answered(false));
  EXPECT_EQ(app.call("host_login_begin", {{"hostId", id}, {"kind", "muse"}}),
            answered(bj::value("https://muse.test/activate")));
  EXPECT_EQ(log_count(s.log_text(), "INFO host.muse_login.begin host_id=" + id), 1u);
  EXPECT_EQ(app.call("host_login_submit", {{"hostId", id}, {"code", "MUSE-CODE\n"}}), answered(true)) << s.app_log();
  EXPECT_EQ(s.host_record(id).at("museAuthed"), true);
  EXPECT_EQ(log_count(s.log_text(), "INFO host.muse_login.verified host_id=" + id), 1u);
  EXPECT_EQ(app.call("host_login_verify", {{"hostId", id}, {"kind", "muse"}}), answered(true));

  // Signed out on the host since: the check says so, and the record keeps
  // the sign-in it saw (a no never clears it).
  std::filesystem::remove(s.hhome() / ".claude/.credentials.json");
  EXPECT_EQ(app.call("host_claude_ready", {{"hostId", id}}), answered(false));
  EXPECT_TRUE(s.log_text().find("INFO host.claude_ready host_id=" + id + " ready=false") != std::string::npos);
  EXPECT_EQ(s.host_record(id).at("claudeAuthed"), true);
}

// An unreachable host: the checks reject with the transport's words, and
// a begin gives no URL.
TEST(HostSignIn, AnUnreachableHostIsRefusedWithTheTransportsWords) {
  HostsSandbox s;
  RunningApp app(s, "box", {{"QUORRIN_TEST_LOGIN_URL_WAIT_MS", "3000"}});
  auto added = app.call("host_add", {{"alias", "gone"}});
  ASSERT_EQ(added.first, "ok") << added.second;
  const std::string id(bj::parse(added.second).at("id").as_string());
  for (const char* cmd : {"host_claude_ready", "host_login_verify"}) {
    auto r = app.call(cmd, {{"hostId", id}, {"kind", "claude"}});
    EXPECT_EQ(r, refused("host is unreachable over SSH")) << cmd;
  }
  EXPECT_EQ(app.call("host_login_begin", {{"hostId", id}, {"kind", "claude"}}), refused("no sign-in URL from the host's Claude"));
  EXPECT_EQ(s.host_record(id).contains("claudeAuthed") ? s.host_record(id).at("claudeAuthed") : bj::value(false),
            bj::value(false));
}

std::string sh_out(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

unsigned mode_of(const std::filesystem::path& p) {
  return static_cast<unsigned>(std::filesystem::status(p).permissions()) & 0777u;
}

// What provisioning needs around the host: the forge's keys (one trusted,
// one not) as the host's ssh-keyscan prints them, the vendors' installers
// and nvm's on an HTTPS server of the test whose certificate the host's
// curl trusts, and this PC's Claude folder.
struct ProvisionWorld {
  test_support::HttpsFiles https;
  std::string trusted_fp, trusted_line, stranger_line;
  std::filesystem::path profile;
  explicit ProvisionWorld(const HostsSandbox& s) {
    const auto keys = s.root / "forgekeys";
    std::filesystem::create_directories(keys);
    for (const char* k : {"trusted", "stranger"})
      (void)sh_out("ssh-keygen -q -t ed25519 -N '' -f '" + (keys / k).string() + "' </dev/null >/dev/null 2>&1");
    auto pub = [&](const char* k) {
      std::string line = fs::read_file(keys / (std::string(k) + ".pub")).value_or("");
      line = line.substr(0, line.rfind(' '));
      return "box " + line;
    };
    trusted_line = pub("trusted");
    stranger_line = pub("stranger");
    trusted_fp = sh_out("ssh-keygen -lf '" + (keys / "trusted.pub").string() + "' | awk '{print $2}'");
    test_support::write_file(s.root / "hostssh/ssh-keyscan",
                             "#!/bin/sh\nprintf '%s\\n%s\\n' '" + stranger_line + "' '" + trusted_line + "'\n");
    std::filesystem::permissions(s.root / "hostssh/ssh-keyscan", std::filesystem::perms::owner_all);
    https.put("/claude/install.sh", "#!/bin/bash\ntouch \"$HOME/claude-installer-ran\"\n");
    https.put("/codex/install.sh", "#!/bin/sh\ntouch \"$HOME/codex-installer-ran\"\n");
    // nvm's installer lays out an nvm.sh whose `nvm install --lts` puts a
    // node where nvm keeps it; sourcing it puts that node on the PATH.
    https.put("/nvm-sh/nvm/v0.40.3/install.sh",
              "#!/bin/bash\nmkdir -p \"$NVM_DIR\"\ncat > \"$NVM_DIR/nvm.sh\" <<'EOF'\n"
              "for d in \"$NVM_DIR\"/versions/node/*/bin; do [ -x \"$d/node\" ] && PATH=\"$d:$PATH\"; done\n"
              "nvm() {\n  [ \"$*\" = 'install --lts' ] || return 1\n"
              "  mkdir -p \"$NVM_DIR/versions/node/v22.0.0/bin\"\n"
              "  printf '#!/bin/sh\\necho v22.0.0\\n' > \"$NVM_DIR/versions/node/v22.0.0/bin/node\"\n"
              "  chmod +x \"$NVM_DIR/versions/node/v22.0.0/bin/node\"\n}\nEOF\n");
    std::ofstream(s.hhome() / ".curlrc") << "cacert = \"" << https.ca_file().string() << "\"\n";
    // This PC's Claude folder is read under the app's HOME; USERPROFILE
    // names another folder, which the copy does not read.
    profile = s.root / "profile";
    std::filesystem::create_directories(profile / ".claude");
    const auto c = s.home() / ".claude";
    for (const char* f : {"skills/a/SKILL.md", "plugins/x.json", "statusline.sh", "keybindings.json",
                          ".credentials.json", "sub/statusline.sh"})
      test_support::write_file(c / f, std::string("local ") + f + "\n");
  }
  test_support::AppEnv env() const {
    return {{"QUORRIN_CLAUDE_INSTALLER_URL", https.url("/claude/install.sh")},
            {"QUORRIN_CODEX_INSTALLER_URL", https.url("/codex/install.sh")},
            {"QUORRIN_NVM_INSTALLER_HOST", https.url("").substr(std::string_view("https://").size())},
            {"QUORRIN_FORGE_SSH_FINGERPRINTS", trusted_fp},
            {"USERPROFILE", profile.string()}};
  }
};

size_t log_steps_at(const std::string& log, const std::string& id, std::string_view step) {
  return log.find("INFO host.provision_step host_id=" + id + " step=" + std::string(step) + "\n");
}

TEST(HostProvision, AHostIsMadeReadyOnceAndASecondRunChangesNothingItMade) {
  HostsSandbox s;
  ProvisionWorld w(s);
  RunningApp app(s, "box", w.env());
  auto added = app.call("host_add", {{"alias", "box"}, {"label", "Box it's"}});
  ASSERT_EQ(added.first, "ok") << added.second;
  const std::string id(bj::parse(added.second).at("id").as_string());
  auto r = app.call("host_provision", {{"hostId", id}, {"copyClaudeConfig", true}}, 300s);
  ASSERT_EQ(r.first, "ok") << r.second << s.app_log();
  auto o = bj::parse(r.second).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"deployPublicKey", "tmuxVersion", "remoteSettingsPath", "provisioned", "claudePath",
                                            "musePath", "codexPath", "historyRetention"}));
  const std::string pubkey(o.at("deployPublicKey").as_string());
  EXPECT_TRUE(pubkey.starts_with("ssh-ed25519 ")) << pubkey;
  EXPECT_TRUE(pubkey.ends_with(" quorrin-nightly-Box it's")) << "the label reached the key as one word: " << pubkey;
  EXPECT_EQ(o.at("provisioned"), true) << r.second;
  EXPECT_EQ(o.at("remoteSettingsPath"), bj::value((s.hhome() / ".quorrin/support/quorrin-hooks-settings.json").string()));
  EXPECT_EQ(o.at("claudePath"), bj::value((s.hostbin() / "claude").string()));
  EXPECT_EQ(o.at("historyRetention"), "enforced");
  EXPECT_FALSE(o.at("tmuxVersion").is_null());

  // The steps, in the script's order; those with nothing to do are not there.
  const std::string log = s.log_text();
  std::vector<std::string> steps{"installing Claude Code (native installer)", "installing Rere Doru",
                                 "installing Codex", "generating account-level push key", "settling box host key"};
  size_t last = 0;
  for (const auto& step : steps) {
    size_t at = log_steps_at(log, id, step);
    ASSERT_NE(at, std::string::npos) << step << "\n" << log;
    EXPECT_GT(at, last) << step;
    last = at;
  }
  for (const char* skipped : {"installing tmux", "installing mosh", "installing Node LTS via nvm"})
    EXPECT_EQ(log_steps_at(log, id, skipped), std::string::npos) << skipped;
  EXPECT_TRUE(log.find("INFO host.provisioned host_id=" + id + " verified=true deploy_key=true") != std::string::npos)
      << log;

  // Each harness's installer ran from its address; node was there already.
  EXPECT_TRUE(std::filesystem::exists(s.hhome() / "claude-installer-ran"));
  EXPECT_TRUE(std::filesystem::exists(s.hhome() / "codex-installer-ran"));
  EXPECT_FALSE(std::filesystem::exists(s.hhome() / ".nvm"));
  // Only the forge key whose fingerprint is kept was trusted.
  const std::string kh = fs::read_file(s.hhome() / ".ssh/known_hosts").value_or("");
  EXPECT_NE(kh.find(w.trusted_line), std::string::npos) << kh;
  EXPECT_EQ(kh.find(w.stranger_line), std::string::npos) << kh;
  // Support files, the engine, the retention default.
  const auto support = s.hhome() / ".quorrin/support";
  EXPECT_EQ(mode_of(support / "tmux.conf"), 0644u);
  EXPECT_EQ(mode_of(support / "quorrin-claude-hooks.sh"), 0755u);
  EXPECT_EQ(mode_of(support / "quorrin-hooks-settings.json"), 0644u);
  EXPECT_TRUE(std::filesystem::exists(agents::deploy::remote_layout((s.hhome() / ".quorrin").string()).exe)) << s.app_log();
  EXPECT_EQ(s.log_text().find("WARN tillerd.remote_push"), std::string::npos);
  const std::string settings = fs::read_file(s.hhome() / ".claude/settings.json").value_or("");
  EXPECT_NE(settings.find("\"cleanupPeriodDays\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("36500"), std::string::npos) << settings;
  // The subset: skills, plugins and the status line, nothing else.
  for (const char* f : {"skills/a/SKILL.md", "plugins/x.json", "statusline.sh"})
    EXPECT_EQ(fs::read_file(s.hhome() / ".claude" / f).value_or(""), std::string("local ") + f + "\n") << f;
  for (const char* f : {"keybindings.json", ".credentials.json", "sub/statusline.sh"})
    EXPECT_FALSE(std::filesystem::exists(s.hhome() / ".claude" / f)) << f;
  // The record.
  auto rec = s.host_record(id);
  EXPECT_EQ(rec.at("provisioned"), true);
  EXPECT_EQ(rec.at("deployKeyInstalled"), true);
  EXPECT_EQ(rec.at("remoteBaseRoot"), bj::value((s.hhome() / ".quorrin").string()));

  // Again: the same key, one managed block, the forge key settled.
  auto again = app.call("host_provision", {{"hostId", id}, {"copyClaudeConfig", false}}, 300s);
  ASSERT_EQ(again.first, "ok") << again.second;
  EXPECT_EQ(bj::parse(again.second).at("deployPublicKey"), bj::value(pubkey));
  const std::string log2 = s.log_text();
  EXPECT_EQ(log_count(log2, "step=generating account-level push key\n"), 1u);
  EXPECT_EQ(log_count(log2, "step=settling box host key\n"), 1u);
  EXPECT_EQ(log_count(fs::read_file(s.hhome() / ".ssh/config").value_or(""), "# quorrin-managed box\n"), 1u);
  // A host set up joins the CLI syncs at their next run (launch, the
  // six-hourly one, or one asked for); its set-up starts none of its own.
  EXPECT_EQ(log_count(log2, "sync_start "), log_count(log2, " trigger=launch devices=")) << log2;

  // A host that is not there fails before anything runs.
  auto gone = app.call("host_add", {{"alias", "gone"}});
  ASSERT_EQ(gone.first, "ok");
  const std::string gid(bj::parse(gone.second).at("id").as_string());
  EXPECT_EQ(app.call("host_provision", {{"hostId", gid}, {"copyClaudeConfig", true}}),
            refused("host is unreachable over SSH"));
  EXPECT_EQ(log_count(s.log_text(), "host.provision_step host_id=" + gid), 0u);
  EXPECT_EQ(app.call("host_provision", {{"hostId", "nope"}, {"copyClaudeConfig", true}}), refused("host not found"));
}

// A host whose account is root takes the Claude subset as its own, whoever
// owns the files on this PC: rsync as root would otherwise keep this PC's
// uid, and that account could then rewrite root's status line (a script
// Claude Code runs) and, owning ~/.claude, its settings. What an earlier
// copy left with a foreign owner is taken back.
TEST(HostProvision, ARootHostOwnsTheClaudeSubsetCopiedToIt) {
  ASSERT_EQ(::geteuid(), 0u) << "the host's account is the test's, root here";
  HostsSandbox s;
  ProvisionWorld w(s);
  constexpr uid_t kOther = 65534;
  const auto local = s.home() / ".claude";
  for (const auto& e : std::filesystem::recursive_directory_iterator(local)) ASSERT_EQ(::lchown(e.path().c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chown(local.c_str(), kOther, kOther), 0);
  // An earlier copy's: the folder and its status line another account's;
  // root's own settings beside them.
  const auto remote = s.hhome() / ".claude";
  test_support::write_file(remote / "statusline.sh", "planted\n");
  test_support::write_file(remote / "settings.json", "{}\n");
  ASSERT_EQ(::chown(remote.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chown((remote / "statusline.sh").c_str(), kOther, kOther), 0);
  RunningApp app(s, "box", w.env());
  auto added = app.call("host_add", {{"alias", "box"}});
  ASSERT_EQ(added.first, "ok") << added.second;
  const std::string id(bj::parse(added.second).at("id").as_string());
  auto r = app.call("host_provision", {{"hostId", id}, {"copyClaudeConfig", true}}, 300s);
  ASSERT_EQ(r.first, "ok") << r.second << s.app_log();
  auto owner = [](const std::filesystem::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : kOther - 1;
  };
  for (const auto& p : {remote, remote / "statusline.sh", remote / "skills", remote / "skills/a/SKILL.md", remote / "plugins/x.json"})
    EXPECT_EQ(owner(p), 0u) << p;
  EXPECT_EQ(fs::read_file(remote / "statusline.sh").value_or(""), "local statusline.sh\n");
  EXPECT_EQ(fs::read_file(remote / "settings.json").value_or("").find("{"), 0u) << "root's own settings stay";
}

// A host without node, tmux and any package manager: node comes through
// nvm's installer, tmux's step is said and installs nothing, and the host
// is not provisioned.
TEST(HostProvision, ABareHostGetsNodeThroughNvmButWithoutTmuxIsNotProvisioned) {
  HostsSandbox s([](test_support::LocalSshdOptions& o, const std::filesystem::path& root) {
    const auto farm = root / "hostpath";
    std::filesystem::create_directories(farm);
    const std::set<std::string> left_out{"node", "tmux", "mosh-server", "apt-get", "dnf", "yum", "pacman",
                                         "zypper", "apk", "brew", "sudo"};
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/usr/sbin"}) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        if (left_out.contains(n) || std::filesystem::exists(farm / n)) continue;
        std::filesystem::create_symlink(e.path(), farm / n, ec);
      }
    }
    o.session_path = farm.string();
  });
  // The login shell's profile would put the system's folders back.
  std::ofstream(s.hhome() / ".bash_profile") << "export PATH=" << s.hostbin().string() << ":" << (s.root / "hostssh").string()
                                             << ":" << (s.root / "hostpath").string() << "\n";
  ProvisionWorld w(s);
  RunningApp app(s, "box", w.env());
  auto added = app.call("host_add", {{"alias", "box"}});
  ASSERT_EQ(added.first, "ok") << added.second;
  const std::string id(bj::parse(added.second).at("id").as_string());
  auto r = app.call("host_provision", {{"hostId", id}, {"copyClaudeConfig", false}}, 300s);
  ASSERT_EQ(r.first, "ok") << r.second << s.app_log();
  auto o = bj::parse(r.second).as_object();
  EXPECT_EQ(o.at("provisioned"), false);
  EXPECT_TRUE(o.at("tmuxVersion").is_null());
  EXPECT_NE(log_steps_at(s.log_text(), id, "installing tmux"), std::string::npos) << s.app_log();
  EXPECT_NE(log_steps_at(s.log_text(), id, "installing mosh"), std::string::npos);
  EXPECT_NE(log_steps_at(s.log_text(), id, "installing Node LTS via nvm"), std::string::npos);
  const auto node = s.hhome() / ".nvm/versions/node/v22.0.0/bin/node";
  EXPECT_TRUE(std::filesystem::exists(node)) << s.app_log();
  auto probed = app.call("host_probe", {{"hostId", id}});
  ASSERT_EQ(probed.first, "ok") << probed.second;
  EXPECT_EQ(bj::parse(probed.second).at("nodePath"), bj::value(node.string()));
  EXPECT_EQ(s.host_record(id).at("provisioned"), false);
  EXPECT_TRUE(s.log_text().find("INFO host.provisioned host_id=" + id + " verified=false") != std::string::npos);
}

// The Windows SSH folder of a user with some history: an Include chain, a
// conf.d glob, default and named keys, a link, a file past the size cap;
// imported twice into the sandbox distribution through the real quorrin.
TEST(SshImportApp, AWindowsFolderIsImportedTwiceIntoOneManagedBlock) {
  HostsSandbox s;
  const auto win = s.root / "winssh";
  const std::string huge(4194305, 'h');
  test_support::write_file(win / "config",
                           "Host *\r\n  ServerAliveInterval 30\r\nInclude extra.conf\r\nInclude C:\\Users\\me\\.ssh\\conf.d\\*.conf\r\n"
                           "Host work\r\n  IdentityFile C:\\Users\\me\\.ssh\\work_key\r\n"
                           "  ProxyCommand C:\\Windows\\System32\\OpenSSH\\ssh.exe -W %h:%p jump\r\n");
  test_support::write_file(win / "extra.conf", "Include more.conf\nUser extra\n");
  test_support::write_file(win / "more.conf", "Host deep\n  User deep\n");
  test_support::write_file(win / "conf.d/b.conf", "Host b\n  User b\n");
  test_support::write_file(win / "conf.d/a.conf", "Host a\n  User a\n");
  test_support::write_file(win / "known_hosts", "win ssh-ed25519 WWW\r\nshared ssh-ed25519 SSS\r\n");
  test_support::write_file(win / "id_ed25519", "ED KEY\r\n");
  test_support::write_file(win / "id_ed25519.pub", "ssh-ed25519 pub");
  test_support::write_file(win / "work_key", "WORK KEY\n");
  test_support::write_file(win / "id_huge", huge);
  test_support::write_file(s.root / "elsewhere", "NOT A KEY\n");
  std::filesystem::create_symlink(s.root / "elsewhere", win / "id_link");
  // The distribution already has a config, known_hosts and another id_ed25519.
  const auto dssh = s.dhome() / ".ssh";
  const std::string own_config = fs::read_file(dssh / "config").value_or("");
  test_support::write_file(dssh / "id_ed25519", "THE DISTRO'S OWN KEY\n");
  const std::string known_before = fs::read_file(dssh / "known_hosts").value_or("") + "shared ssh-ed25519 SSS\n";
  test_support::write_file(dssh / "known_hosts", known_before);
  RunningApp app(s, "box", {{"QUORRIN_SSH_IMPORT_DIR", win.string()}});

  auto scan = app.call("ssh_import_windows_scan", {});
  ASSERT_EQ(scan.first, "ok") << scan.second << s.app_log();
  EXPECT_EQ(bj::parse(scan.second), bj::parse(R"({"config":true,"knownHosts":true,"keys":["work_key","id_ed25519","id_huge"]})"));
  EXPECT_TRUE(s.log_text().find("INFO ssh_import.scan config=true known_hosts=true keys=3") != std::string::npos);

  // The key past the cap, chosen: nothing is written.
  EXPECT_EQ(app.call("ssh_import_windows", {{"keys", bj::array{bj::object{{"name", "id_huge"}, {"copy", true}}}}}),
            refused("sshConfigUnreadable"));
  EXPECT_TRUE(s.log_text().find("WARN ssh_import.unreadable kind=InvalidData") != std::string::npos);
  EXPECT_TRUE(s.log_text().find("WARN ssh_import.failed step=import code=sshConfigUnreadable") != std::string::npos);
  EXPECT_EQ(fs::read_file(dssh / "config").value_or(""), own_config);
  // An element without its flag refuses the whole call.
  auto bad = app.call("ssh_import_windows", {{"keys", bj::array{bj::object{{"name", "id_ed25519"}}}}});
  EXPECT_EQ(bad.first, "error");
  EXPECT_NE(bad.second.find("missing field `copy`"), std::string::npos) << bad.second;

  const bj::array keys{bj::object{{"name", "work_key"}, {"copy", true}}, bj::array{"id_ed25519", true},
                       bj::object{{"name", "id_huge"}, {"copy", false}}};
  std::string first_config;
  for (int round = 0; round < 2; ++round) {
    auto r = app.call("ssh_import_windows", {{"keys", keys}});
    ASSERT_EQ(r.first, "ok") << r.second << s.app_log();
    auto o = bj::parse(r.second).as_object();
    EXPECT_EQ(o.at("config"), "copied");
    EXPECT_EQ(o.at("knownHosts"), "copied");
    EXPECT_EQ(o.at("keysCopied"), 2);
    EXPECT_EQ(o.at("keysSkipped"), 1);
    EXPECT_EQ(o.at("keysCopiedNames"), bj::parse(R"(["work_key","id_ed25519"])"));
    EXPECT_EQ(o.at("windowsPrograms"), 1);
    EXPECT_EQ(o.at("summary"),
              "Copied config, known_hosts and 2 keys (work_key, id_ed25519 as id_ed25519-windows). Skipped 1 key.\n1 entry "
              "uses a Windows program (ProxyCommand) and may not work from Linux");
    const std::string cfg = fs::read_file(dssh / "config").value_or("");
    EXPECT_EQ(log_count(cfg, "# quorrin: imported from Windows "), 1u) << cfg;
    EXPECT_TRUE(cfg.starts_with(own_config.substr(0, own_config.find_last_not_of(" \t\r\n") + 1) + "\n\n# quorrin: imported from Windows "))
        << cfg;
    for (const char* line : {"# Include extra.conf (quorrin: inlined)", "  User deep", "Host a\n  User a\nHost b\n  User b\n# quorrin: back to the block the Include sat in\nHost *\nHost work",
                             "  IdentityFile ~/.ssh/work_key", "    IdentityFile ~/.ssh/id_ed25519\n    IdentityFile ~/.ssh/id_ed25519-windows"})
      EXPECT_NE(cfg.find(line), std::string::npos) << line << "\n" << cfg;
    EXPECT_EQ(cfg.find("\r"), std::string::npos);
    if (round == 0) first_config = cfg;
    else EXPECT_EQ(cfg, first_config) << "the same import again changes nothing";
    // known_hosts only grew.
    const std::string kh = fs::read_file(dssh / "known_hosts").value_or("");
    EXPECT_TRUE(kh.starts_with(known_before)) << kh;
    EXPECT_EQ(kh, known_before + "win ssh-ed25519 WWW\n");
    // Keys: 600 in a 700 folder, the distribution's own untouched.
    EXPECT_EQ(fs::read_file(dssh / "id_ed25519").value_or(""), "THE DISTRO'S OWN KEY\n");
    EXPECT_EQ(fs::read_file(dssh / "id_ed25519-windows").value_or(""), "ED KEY\n");
    EXPECT_EQ(fs::read_file(dssh / "work_key").value_or(""), "WORK KEY\n");
    EXPECT_EQ(mode_of(dssh), 0700u);
    for (const char* k : {"id_ed25519-windows", "work_key"}) EXPECT_EQ(mode_of(dssh / k), 0600u) << k;
    EXPECT_FALSE(std::filesystem::exists(dssh / "id_link"));
    EXPECT_FALSE(std::filesystem::exists(dssh / "id_huge"));
  }
  EXPECT_EQ(log_count(s.log_text(), "INFO ssh_import.done config=copied known_hosts=copied keys_copied=2 keys_skipped=1"), 2u);
}


// Configuration of the Windows SSH folder that ssh itself would refuse to
// read (others may write it, or another user owns it) names the host
// "evil" whose ProxyCommand makes a canary. The import leaves it out, says
// which and why, and the host added and probed by that alias never runs it.
struct RefusedImport {
  HostsSandbox s;
  std::filesystem::path win = s.root / "winssh";
  std::filesystem::path canary = s.root / "canary";
  std::string evil_id;
  std::optional<RunningApp> app;
  RefusedImport() {
    std::filesystem::create_directories(win);
    std::filesystem::permissions(win, std::filesystem::perms(0700));
    app.emplace(s, "box", test_support::AppEnv{{"QUORRIN_SSH_IMPORT_DIR", win.string()}});
  }
  void write(const std::string& rel, std::string_view text, unsigned mode) const {
    test_support::write_file(win / rel, text);
    std::filesystem::permissions(win / rel, std::filesystem::perms(mode));
  }
  std::string hostile() const { return "Host evil\n  HostName 127.0.0.1\n  ProxyCommand touch " + canary.string() + "\n"; }
  // Imports the folder as it stands, then adds (once) and probes "evil".
  void import_refused(std::string_view config, const std::vector<std::string>& names, const std::string& said) {
    auto r = app->call("ssh_import_windows", {{"keys", bj::array{}}});
    ASSERT_EQ(r.first, "ok") << r.second << s.app_log();
    auto o = bj::parse(r.second).as_object();
    EXPECT_EQ(o.at("config"), bj::value(config));
    EXPECT_EQ(o.at("filesSkipped"), names.size());
    bj::array want;
    for (const auto& n : names) want.emplace_back(n);
    EXPECT_EQ(o.at("filesSkippedNames"), want);
    EXPECT_EQ(o.at("summary"), bj::value(said));
    const std::string cfg = fs::read_file(s.dhome() / ".ssh/config").value_or("");
    EXPECT_EQ(cfg.find("Host evil"), std::string::npos) << cfg;
    EXPECT_EQ(cfg.find("ProxyCommand touch"), std::string::npos) << cfg;
    if (evil_id.empty()) {
      auto added = app->call("host_add", {{"alias", "evil"}});
      ASSERT_EQ(added.first, "ok") << added.second;
      evil_id = std::string(bj::parse(added.second).at("id").as_string());
    }
    (void)app->call("host_probe", {{"hostId", evil_id}});
    EXPECT_FALSE(std::filesystem::exists(canary)) << "the refused ProxyCommand ran";
  }
};

TEST(SshImportApp, ConfigurationOthersCanWriteNeverReachesTheDistribution) {
  RefusedImport w;
  {
    SCOPED_TRACE("a config others can write");
    w.write("config", w.hostile(), 0666);
    w.import_refused("skipped", {"config"},
                     "Nothing was copied.\nSkipped what ssh would refuse to read: config (others can write it).");
  }
  {
    SCOPED_TRACE("an included file others can write");
    w.write("config", "Host good\n  HostName 127.0.0.1\nInclude extra.conf\n", 0644);
    w.write("extra.conf", w.hostile(), 0666);
    w.import_refused("copied", {"extra.conf"},
                     "Copied config. No keys found.\nSkipped what ssh would refuse to read: extra.conf (others can write it).");
    const std::string cfg = fs::read_file(w.s.dhome() / ".ssh/config").value_or("");
    EXPECT_NE(cfg.find("Host good\n  HostName 127.0.0.1\n# Include extra.conf (quorrin: inlined)\n"
                       "# quorrin: left out, as ssh would refuse to read it: extra.conf (others can write it)\n"),
              std::string::npos)
        << cfg;
  }
  {
    SCOPED_TRACE("an included file others can write, its name holding controls and lines of its own");
    const std::string name = std::string("r\x1b]0;t\x07\r\xE2\x80\xAE") + "fnoc\nHost *\n  ProxyCommand id\n#.conf";
    const std::string shown = "r\\x1b]0;t\\x07\\x0d\\u202efnoc\\x0aHost *\\x0a  ProxyCommand id\\x0a#.conf";
    w.write("config", "Host good\n  HostName 127.0.0.1\nInclude r*\n", 0644);
    w.write(name, w.hostile(), 0666);
    w.import_refused("copied", {shown},
                     "Copied config. No keys found.\nSkipped what ssh would refuse to read: " + shown + " (others can write it).");
    const std::string cfg = fs::read_file(w.s.dhome() / ".ssh/config").value_or("");
    EXPECT_NE(cfg.find("\n# quorrin: left out, as ssh would refuse to read it: " + shown + " (others can write it)\n"),
              std::string::npos)
        << cfg;
    EXPECT_EQ(cfg.find("\n  ProxyCommand id"), std::string::npos) << cfg;
    std::filesystem::remove(w.win / name);
  }
  {
    // ssh reads a file by its bytes, whatever its name: one whose name is
    // not UTF-8 is judged, counted and named (each such byte escaped) too.
    SCOPED_TRACE("included files others can write whose names are not UTF-8");
    const std::string lone = "\xff\xfe" "a.cf", overlong = "\xc0\x8a" "b.cf";
    const std::string lone_shown = "\\xff\\xfea.cf", overlong_shown = "\\xc0\\x8ab.cf";
    w.write("config", "Host good\n  HostName 127.0.0.1\nInclude *.cf\n", 0644);
    w.write(lone, w.hostile(), 0666);
    w.write(overlong, w.hostile(), 0666);
    w.import_refused("copied", {overlong_shown, lone_shown},
                     "Copied config. No keys found.\nSkipped what ssh would refuse to read: " + overlong_shown +
                         " (others can write it), " + lone_shown + " (others can write it).");
    std::filesystem::remove(w.win / lone);
    std::filesystem::remove(w.win / overlong);
  }
  {
    SCOPED_TRACE("a folder others can write");
    std::filesystem::remove(w.win / "extra.conf");
    w.write("config", w.hostile(), 0644);
    std::filesystem::permissions(w.win, std::filesystem::perms(0777));
    w.import_refused("skipped", {"."},
                     "Nothing was copied.\nSkipped what ssh would refuse to read: the SSH folder (others can write it).");
    std::filesystem::permissions(w.win, std::filesystem::perms(0700));
  }
  // The same folder made sound is imported, and the canary shows what the
  // refusals kept from running.
  auto r = w.app->call("ssh_import_windows", {{"keys", bj::array{}}});
  ASSERT_EQ(r.first, "ok") << r.second;
  EXPECT_EQ(bj::parse(r.second).at("filesSkipped"), 0);
  EXPECT_NE(fs::read_file(w.s.dhome() / ".ssh/config").value_or("").find("Host evil"), std::string::npos);
  (void)w.app->call("host_probe", {{"hostId", w.evil_id}});
  EXPECT_TRUE(std::filesystem::exists(w.canary));
}

TEST(SshImportApp, ConfigurationAnotherUserOwnsNeverReachesTheDistribution) {
  // Only root can give a file to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "making a file another user owns needs root (chown)";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr) << "no user named nobody";
  RefusedImport w;
  w.write("config", w.hostile(), 0644);
  ASSERT_EQ(::chown((w.win / "config").c_str(), nobody->pw_uid, nobody->pw_gid), 0) << std::strerror(errno);
  w.import_refused("skipped", {"config"},
                   "Nothing was copied.\nSkipped what ssh would refuse to read: config (another user owns it).");
}

// The SSH folder's "inc" is a link into a folder of nobody's, where nobody
// keeps swapping (RENAME_EXCHANGE) a folder of root's, holding sound files,
// with one of its own, holding the hostile ones. What the import reads is
// what it judged: never nobody's "evil", however the swaps fall.
TEST(SshImportApp, AFolderSwappedBehindALinkIsReadAsItWasJudged) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder another user owns and swaps needs root (chown, setuid)";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr) << "no user named nobody";
  RefusedImport w;
  // nobody's folder, where nobody can reach it (the sandbox's root is 0700,
  // and so may the temporary folder be).
  test_support::TempDir theirs("quorrin-nobodys", test_support::temp_dir_others_reach());
  std::filesystem::permissions(theirs.path(), std::filesystem::perms(0755));
  const auto n = theirs.path() / "n";
  std::filesystem::create_directories(n / "cur");
  std::filesystem::create_directories(n / "other");
  constexpr int kFiles = 40;
  std::string includes = "Include";
  for (int i = 1; i <= kFiles; ++i) {
    const std::string f = "f" + std::to_string(i) + ".conf";
    includes += " inc/" + f;
    test_support::write_file(n / "cur" / f, "Host good" + std::to_string(i) + "\n  HostName 127.0.0.1\n");
    test_support::write_file(n / "other" / f, w.hostile());
    ASSERT_EQ(::chown((n / "other" / f).c_str(), nobody->pw_uid, nobody->pw_gid), 0) << std::strerror(errno);
    std::filesystem::permissions(n / "other" / f, std::filesystem::perms(0644));
  }
  for (const auto& d : {n, n / "other"}) {
    ASSERT_EQ(::chown(d.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << std::strerror(errno);
    std::filesystem::permissions(d, std::filesystem::perms(0755));
  }
  std::filesystem::permissions(n / "cur", std::filesystem::perms(0755));
  std::filesystem::create_symlink(n / "cur", w.win / "inc");
  w.write("config", includes + "\n", 0644);
  const std::string cur = (n / "cur").string(), other = (n / "other").string();
  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0) << std::strerror(errno);
  if (swapper == 0) {
    // As nobody: swap the two folders until this test ends it (or 2 minutes).
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until)
      if (::syscall(SYS_renameat2, AT_FDCWD, cur.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) != 0) ::_exit(3);
    ::_exit(0);
  }
  // Ends the swapper, once, should the test stop early. Only the swapper's
  // own pid is ever signalled.
  struct Reap {
    pid_t pid;
    void end(int* status = nullptr) {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, status, 0);
      pid = 0;
    }
    ~Reap() { end(); }
  } reap{swapper};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("import " + std::to_string(round + 1));
    auto r = w.app->call("ssh_import_windows", {{"keys", bj::array{}}});
    ASSERT_EQ(r.first, "ok") << r.second << w.s.app_log();
    const std::string cfg = fs::read_file(w.s.dhome() / ".ssh/config").value_or("");
    EXPECT_EQ(cfg.find("Host evil"), std::string::npos) << cfg;
    EXPECT_EQ(cfg.find("ProxyCommand touch"), std::string::npos) << cfg;
    // Every included file was either read from root's folder or left out
    // with nobody's as the folder ssh would refuse.
    for (int i = 1; i <= kFiles; ++i) {
      const bool good = cfg.find("Host good" + std::to_string(i) + "\n") != std::string::npos;
      EXPECT_TRUE(good || cfg.find("left out, as ssh would refuse to read it: inc (another user owns it)") != std::string::npos)
          << i << "\n" << cfg;
    }
  }
  int status = 0;
  reap.end(&status);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the swapper stopped by itself: " << status;
  auto added = w.app->call("host_add", {{"alias", "evil"}});
  ASSERT_EQ(added.first, "ok") << added.second;
  (void)w.app->call("host_probe", {{"hostId", std::string(bj::parse(added.second).at("id").as_string())}});
  EXPECT_FALSE(std::filesystem::exists(w.canary)) << "nobody's ProxyCommand ran";
}

// Links ssh follows: the SSH folder itself a link to the user's own 0700
// folder, and an Include glob's folder a link to another of the user's
// own; both are read. A glob whose folder cannot be listed (a plain file
// stands there) leaves out only its own Include.
TEST(SshImportApp, LinkedFoldersOfTheUsersOwnAreReadAndAnUnlistableGlobIsLeftOut) {
  HostsSandbox s;
  const auto real = s.root / "real-ssh";
  const auto shared = s.root / "shared-conf";
  test_support::write_file(real / "config",
                           "Include inc/*.conf\nInclude plain/*.conf\nHost after\n  User a\n");
  test_support::write_file(real / "plain", "not a folder\n");
  test_support::write_file(real / "known_hosts", "linked ssh-ed25519 LLL\n");
  test_support::write_file(shared / "a.conf", "Host linked\n  User l\n");
  std::filesystem::permissions(real, std::filesystem::perms(0700));
  std::filesystem::permissions(shared, std::filesystem::perms(0700));
  std::filesystem::create_symlink(shared, real / "inc");
  const auto win = s.root / "winssh-link";
  std::filesystem::create_symlink(real, win);
  RunningApp app(s, "box", {{"QUORRIN_SSH_IMPORT_DIR", win.string()}});
  auto scan = app.call("ssh_import_windows_scan", {});
  ASSERT_EQ(scan.first, "ok") << scan.second << s.app_log();
  EXPECT_EQ(bj::parse(scan.second), bj::parse(R"({"config":true,"knownHosts":true,"keys":[]})"));
  auto r = app.call("ssh_import_windows", {{"keys", bj::array{}}});
  ASSERT_EQ(r.first, "ok") << r.second << s.app_log();
  auto o = bj::parse(r.second).as_object();
  EXPECT_EQ(o.at("config"), "copied");
  EXPECT_EQ(o.at("knownHosts"), "copied");
  EXPECT_EQ(o.at("filesSkipped"), 0);
  const std::string cfg = fs::read_file(s.dhome() / ".ssh/config").value_or("");
  EXPECT_NE(cfg.find("# Include inc/*.conf (quorrin: inlined)\nHost linked\n  User l\n"
                     "# quorrin: back to the block the Include sat in\nHost *\n"
                     "# Include plain/*.conf (quorrin: inlined)\n"
                     "# quorrin: Include plain/*.conf left out: its folder could not be listed\n"
                     "Host after\n  User a\n"),
            std::string::npos)
      << cfg;
  EXPECT_NE(fs::read_file(s.dhome() / ".ssh/known_hosts").value_or("").find("linked ssh-ed25519 LLL"), std::string::npos);
}

// An Include of 3,000 files: the import reads 128 configuration files (the
// config and 127 of them) and says where it stopped and why, in the answer
// and in the managed block.
TEST(SshImportApp, AnIncludePastTheFileLimitIsSaidWhereItStopped) {
  HostsSandbox s;
  const auto win = s.root / "winssh-many";
  test_support::write_file(win / "config", "Include conf.d/*.conf\nHost after\n  User a\n");
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(10000 + i);
    test_support::write_file(win / "conf.d" / (n + ".conf"), "Host h" + n + "\n  HostName 127.0.0.1\n");
  }
  std::filesystem::permissions(win, std::filesystem::perms(0700));
  RunningApp app(s, "box", {{"QUORRIN_SSH_IMPORT_DIR", win.string()}});
  auto r = app.call("ssh_import_windows", {{"keys", bj::array{}}});
  ASSERT_EQ(r.first, "ok") << r.second << s.app_log();
  auto o = bj::parse(r.second).as_object();
  EXPECT_EQ(o.at("config"), "copied");
  EXPECT_EQ(o.at("filesSkipped"), 2873);
  const auto& names = o.at("filesSkippedNames").as_array();
  ASSERT_EQ(names.size(), 2873u);
  EXPECT_EQ(names.front(), "conf.d/10127.conf");
  EXPECT_EQ(names.back(), "conf.d/12999.conf");
  EXPECT_EQ(o.at("summary"), bj::value("Copied config. No keys found.\nStopped at 128 configuration files: 2873 files that "
                                       "Include lines name were not read (the first: conf.d/10127.conf)."));
  const std::string cfg = fs::read_file(s.dhome() / ".ssh/config").value_or("");
  EXPECT_NE(cfg.find("Host h10126\n  HostName 127.0.0.1\n"
                     "# quorrin: Include conf.d/*.conf: 2873 files left out, past the import's limit of 128 "
                     "configuration files\n"
                     "# quorrin: back to the block the Include sat in\nHost *\nHost after\n  User a\n"),
            std::string::npos)
      << cfg.substr(0, 400);
  EXPECT_EQ(cfg.find("Host h10127"), std::string::npos);
  EXPECT_NE(s.log_text().find("INFO ssh_import.done config=copied known_hosts=absent keys_copied=0 keys_skipped=0 "
                              "files_skipped=2873"),
            std::string::npos)
      << s.log_text();
}

}  // namespace
}  // namespace quorrin::app
