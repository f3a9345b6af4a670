// Harness CLI convergence through the real quorrin: this PC's distribution
// (the wsl.exe stand-in) and SSH hosts on loopback sshds with mixed Codex
// versions. The latest release comes from the gh stand-in, the installer
// from a local HTTPS server with a CA of the run; the page's event socket
// shows each run's statuses.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "base/fs/fs.h"
#include "tests/e2e/app/app_e2e.h"
#include "tests/support/distro_marker.h"
#include "tests/support/https_files.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::app {
namespace {

std::string codex_standin(std::string_view version) {
  return "#!/bin/sh\necho \"codex-cli " + std::string(version) + "\"\n";
}

// Installs the stand-in of `version` and counts its runs in the device's HOME.
std::string codex_installer(std::string_view version) {
  return "#!/bin/sh\nmkdir -p \"$HOME/.local/bin\"\ncat > \"$HOME/.local/bin/codex\" <<'EOF'\n" +
         codex_standin(version) + "EOF\nchmod +x \"$HOME/.local/bin/codex\"\necho ran >> \"$HOME/installer-runs\"\n";
}

struct Device {
  stdfs::path home;
  void codex(std::string_view version) const {
    stdfs::create_directories(home / ".local/bin");
    std::ofstream(home / ".local/bin/codex") << codex_standin(version);
    stdfs::permissions(home / ".local/bin/codex", stdfs::perms::owner_all);
  }
  size_t installer_runs() const {
    std::string t = fs::read_file(home / "installer-runs").value_or("");
    return static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
  }
};

struct SyncSandbox : test_support::AppSandbox {
  test_support::HttpsFiles https;
  test_support::TempDir sshd_a_dir{"quorrin-sshd-a"}, sshd_b_dir{"quorrin-sshd-b"};
  std::optional<test_support::LocalSshd> sshd_a, sshd_b;
  stdfs::path distro_home() const { return distro() / "home/quorrin"; }
  Device local() const { return {distro_home()}; }
  Device one() const { return {sshd_a_dir.path() / "home"}; }
  Device two() const { return {sshd_b_dir.path() / "home"}; }

  SyncSandbox() : AppSandbox("quorrin-clisync") {
    sshd_a.emplace(sshd_a_dir.path());
    sshd_b.emplace(sshd_b_dir.path());
    stdfs::create_directories(distro() / "usr/local/bin");
    stdfs::create_directories(distro_home());
    test_support::distro_marker_write(distro());
    {
      std::ofstream w(distro() / "usr/local/bin/ssh");
      w << "#!/bin/sh\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" \"$@\"\n";
    }
    stdfs::permissions(distro() / "usr/local/bin/ssh", stdfs::perms::owner_all);
    sshd_a->write_client_config(distro_home(), {"one"});
    sshd_b->append_client_config(distro_home(), {"two", "two-b"});
    test_support::append_dead_host(distro_home(), "gone");
    // Every device's curl trusts the run's CA (ssh passes no environment).
    for (const auto& d : {local(), one(), two()}) {
      stdfs::create_directories(d.home);
      std::ofstream(d.home / ".curlrc") << "cacert = \"" << https.ca_file().string() << "\"\n";
    }
    // gh on this PC's side: the stand-in, first on PATH.
    stdfs::create_directories(root / "bin");
    stdfs::create_symlink(QUORRIN_FAKE_GH, root / "bin/gh");
    release("0.50.0");
    https.put("/codex/install.sh", codex_installer("0.50.0"));
    auto host = [](const char* id, const char* alias, bool provisioned) {
      return bj::object{{"id", id}, {"alias", alias}, {"label", std::string("Host ") + id}, {"createdAt", 1},
                        {"provisioned", provisioned}};
    };
    std::filesystem::create_directories(doc().parent_path());
    std::ofstream(doc()) << bj::serialize(bj::object{
        {"schemaVersion", 1},
        {"projects", bj::array{}},
        {"hosts", bj::array{host("h1", "one", true), host("h2", "two", true), host("h3", "gone", true),
                            host("h4", "two-b", false)}}});
  }
  ~SyncSandbox() { test_support::standin_tmux_stop(distro()); }
  void release(std::string_view version) const {
    https.put("/repos/openai/codex/releases/latest", "{\"tag_name\": \"rust-v" + std::string(version) + "\"}");
  }
  size_t log_count(std::string_view needle) const {
    std::string text = log_text();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
};

// A folder holding every program of the system's own folders but the
// hidden ones: a PATH on which they are missing.
stdfs::path programs_without(const stdfs::path& dir, const std::set<std::string>& hidden) {
  stdfs::create_directories(dir);
  for (const char* from : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(from, ec)) {
      const std::string name = e.path().filename().string();
      std::error_code lec;
      if (hidden.contains(name) || stdfs::is_symlink(dir / name, lec) || stdfs::exists(dir / name, lec)) continue;
      stdfs::create_symlink(e.path(), dir / name, lec);
    }
  }
  return dir;
}

// `system_path`: the app's PATH past its own folders, when not the test's.
// `launch_runs`: the runs every start makes are left in.
Child app_start(const SyncSandbox& s, std::optional<stdfs::path> system_path = std::nullopt,
                test_support::AppEnv extra = {}, bool launch_runs = false) {
  test_support::AppStart a = s.start_of(QUORRIN_BIN);
  a.env = s.standin_env(STANDINS_DIR);
  for (auto& [k, v] : a.env)
    if (k == "PATH")
      v = (s.root / "bin").string() + ":" + (system_path ? std::string(STANDINS_DIR) + ":" + system_path->string() : v.value_or(""));
  if (!launch_runs) a.env.emplace_back("QUORRIN_TEST_CLI_SYNC_LAUNCH", "off");
  a.env.insert(a.env.end(), {{"QUORRIN_TEST_ENGINE_ATTACH", "1"},
                             {"QUORRIN_TEST_CLI_LOCK_WAIT_SECS", "1"},
                             {"QUORRIN_TEST_GH_API_BASE", s.https.url("")},
                             {"CURL_CA_BUNDLE", s.https.ca_file().string()},
                             {"QUORRIN_CODEX_INSTALLER_URL", s.https.url("/codex/install.sh")}});
  a.env.insert(a.env.end(), extra.begin(), extra.end());
  auto child = test_support::app_start(a);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return std::move(*child);
}

struct AppStopAtEnd {
  const SyncSandbox& s;
  Child& app;
  ~AppStopAtEnd() {
    ::kill(app.pid(), SIGTERM);
    if (auto r = app.wait_for(10s); !r || !*r) {
      ::kill(app.pid(), SIGKILL);
      (void)app.wait_for(10s);
    }
    test_support::app_names_remove(s.run());
  }
};

// The statuses of one run of each harness named, each up to its last
// (syncing false).
std::map<std::string, std::vector<bj::object>> cli_runs(test_support::WsClient& ws, const std::set<std::string>& harnesses,
                                                        std::chrono::seconds limit = 90s) {
  std::map<std::string, std::vector<bj::object>> out;
  std::set<std::string> open = harnesses;
  auto end = std::chrono::steady_clock::now() + limit;
  while (!open.empty() && std::chrono::steady_clock::now() < end) {
    auto ev = page_event_read(ws, 200ms);
    if (!ev || !ev->as_object().contains("payload") || ev->at("event").as_string() != "agents:cli-status") continue;
    const auto& p = ev->at("payload").as_object();
    std::string h(p.at("harness").as_string());
    if (!open.contains(h)) continue;
    out[h].push_back(p);
    if (!p.at("syncing").as_bool()) open.erase(h);
  }
  return out;
}

std::vector<bj::object> codex_run(test_support::WsClient& ws, std::chrono::seconds limit = 90s) {
  return cli_runs(ws, {"codex"}, limit)["codex"];
}

std::map<std::string, std::pair<std::string, std::string>> rows(const bj::object& status) {
  std::map<std::string, std::pair<std::string, std::string>> m;
  for (const auto& d : status.at("devices").as_array()) {
    const auto& o = d.as_object();
    std::string v = o.at("version").is_string() ? std::string(o.at("version").as_string()) : "-";
    std::string e = o.at("error").is_string() ? std::string(o.at("error").as_string()) : "";
    m[std::string(o.at("id").as_string())] = {std::string(o.at("state").as_string()) + " " + v, e};
  }
  return m;
}

TEST(CliSyncE2e, BehindDevicesUpdateAndTheRestAreLeftAlone) {
  SyncSandbox s;
  s.local().codex("0.44.0");
  s.one().codex("0.44.0");
  s.two().codex("1.0.0");
  // Another update holds host one's lock: its row says so.
  auto lock = s.one().home / ".cache/quorrin/codex-cli-update.lock";
  stdfs::create_directories(lock.parent_path());
  int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  Child app = app_start(s);
  AppStopAtEnd stop{s, app};
  Page p = page_ready(s.url_file());
  auto ws = page_events(p);
  ASSERT_TRUE(ws);
  EXPECT_EQ(agents_call(p, "harness_cli_sync", {}), (std::pair<std::string, std::string>{"ok", "null"}));
  // A second trigger while the runs go is dropped.
  EXPECT_EQ(agents_call(p, "harness_cli_sync", {}).first, "ok");
  auto both = cli_runs(*ws, {"codex", "muse"});
  auto run = both["codex"];
  ASSERT_EQ(run.size(), 3u) << s.log_text();
  // Rere Doru is on no device: every row not installed (the dead host
  // unreachable), and nothing is installed anywhere.
  ASSERT_FALSE(both["muse"].empty()) << s.log_text();
  auto muse = rows(both["muse"].back());
  EXPECT_EQ(muse["local"].first, "notInstalled -");
  EXPECT_EQ(muse["h1"].first, "notInstalled -");
  EXPECT_EQ(muse["h2"].first, "notInstalled -");
  EXPECT_EQ(muse["h3"].first, "unreachable -");
  EXPECT_TRUE(run[0].at("syncing").as_bool());
  EXPECT_TRUE(run[0].at("checkedAtMs").is_null());
  EXPECT_EQ(run[0].at("target"), "0.50.0");
  EXPECT_EQ(run[0].at("targetSource"), "latest");
  auto first = rows(run[0]);
  EXPECT_EQ(first.size(), 4u);  // the host that is not provisioned takes no part
  EXPECT_EQ(first["local"].first, "behind 0.44.0");
  EXPECT_EQ(first["h2"].first, "ahead 1.0.0");
  EXPECT_EQ(first["h3"].first, "unreachable -");
  EXPECT_EQ(rows(run[1])["h1"].first, "updating 0.44.0");
  auto last = rows(run[2]);
  EXPECT_FALSE(run[2].at("syncing").as_bool());
  EXPECT_TRUE(run[2].at("checkedAtMs").is_number());
  EXPECT_EQ(last["local"].first, "current 0.50.0");
  EXPECT_EQ(last["h1"], (std::pair<std::string, std::string>{
                            "failed 0.44.0", "Another update of this device is still running; retrying at the next check"}));
  EXPECT_EQ(last["h2"].first, "ahead 1.0.0");
  EXPECT_EQ(last["h3"].first, "unreachable -");
  EXPECT_EQ(s.local().installer_runs(), 1u);
  EXPECT_EQ(s.two().installer_runs(), 0u);
  EXPECT_EQ(s.one().installer_runs(), 0u);
  EXPECT_TRUE(test_support::wait_for([&] { return s.log_count("cli_converge.sync_done harness=muse") == 1; }, 60s));
  EXPECT_EQ(s.log_count("cli_converge.setup_sync harnesses=claude,codex,muse"), 2u);
  EXPECT_EQ(s.log_count("cli_converge.sync_start harness=codex trigger=setup devices=4"), 1u);
  // Rere Doru has no release feed: every run of it warns so.
  EXPECT_GE(s.log_count("WARN claude_cli.latest_failed reason=\"no release feed; newest device wins\""), 1u);
  // Claude Code's feed answers nothing here: asked, warned of as any failed
  // feed, and no status names a feed.
  EXPECT_TRUE(test_support::wait_for(
      [&] { return s.log_count("WARN claude_cli.latest_failed reason=\"curl exit 7\"") >= 1; }, 60s))
      << s.log_text();
  EXPECT_EQ(s.log_count("latest_skipped"), 0u);
  for (const auto& st : run) EXPECT_FALSE(st.contains("feed"));

  // The lock is free: the next sync updates host one; the ahead host is
  // still untouched.
  ::close(fd);
  EXPECT_TRUE(test_support::wait_for([&] { return s.log_count("claude_cli.sync_done") >= 3; }, 60s));
  EXPECT_EQ(agents_call(p, "harness_cli_sync", {}).first, "ok");
  auto again = codex_run(*ws);
  ASSERT_FALSE(again.empty());
  auto after = rows(again.back());
  EXPECT_EQ(after["h1"].first, "current 0.50.0");
  EXPECT_EQ(after["local"].first, "current 0.50.0");
  EXPECT_EQ(after["h2"].first, "ahead 1.0.0");
  EXPECT_EQ(s.one().installer_runs(), 1u);

  // A newer release, and the vendor's script at the same address installs
  // it: both behind devices run it again.
  s.release("0.60.0");
  s.https.put("/codex/install.sh", codex_installer("0.60.0"));
  EXPECT_TRUE(test_support::wait_for([&] { return s.log_count("claude_cli.sync_done") >= 6; }, 60s));
  EXPECT_EQ(agents_call(p, "harness_cli_sync", {}).first, "ok");
  auto newer = codex_run(*ws);
  ASSERT_FALSE(newer.empty());
  auto n = rows(newer.back());
  EXPECT_EQ(n["local"], (std::pair<std::string, std::string>{"current 0.60.0", ""}));
  EXPECT_EQ(n["h1"], (std::pair<std::string, std::string>{"current 0.60.0", ""}));
  EXPECT_EQ(n["h2"].first, "ahead 1.0.0");
  EXPECT_EQ(s.local().installer_runs(), 2u);
  EXPECT_EQ(s.one().installer_runs(), 2u);
  EXPECT_EQ(s.two().installer_runs(), 0u);

  EXPECT_EQ(s.log_count("cli_converge.install_start harness=muse"), 0u);

  // The second host's sshd stops: its row reads unreachable and nothing
  // runs there; the hosts still answering keep their rows.
  s.sshd_b->kill_all();
  EXPECT_TRUE(test_support::wait_for([&] { return s.log_count("claude_cli.sync_done") >= 9; }, 60s));
  EXPECT_EQ(agents_call(p, "harness_cli_sync", {}).first, "ok");
  auto stopped = codex_run(*ws);
  ASSERT_FALSE(stopped.empty());
  auto st = rows(stopped.back());
  EXPECT_EQ(st["h2"].first, "unreachable -");
  EXPECT_EQ(st["h1"].first, "current 0.60.0");
  EXPECT_EQ(s.two().installer_runs(), 0u);
  EXPECT_EQ(fs::read_file(s.two().home / ".local/bin/codex").value_or(""), codex_standin("1.0.0"));

  // The Claude status the page reads back.
  auto [ok, body] = agents_call(p, "claude_cli_status", {});
  EXPECT_EQ(ok, "ok");
  auto claude = bj::parse(body).as_object();
  EXPECT_FALSE(claude.at("syncing").as_bool());
  EXPECT_TRUE(claude.at("target").is_null());
  EXPECT_EQ(claude.at("devices").as_array().size(), 4u);
}


// The runs every start makes, untouched by the page: a behind device is
// brought to the latest release, the one ahead is left alone, and the
// statuses reach the page.
TEST(CliSyncE2e, TheStartUpRunsBringABehindDeviceUpToTheRelease) {
  SyncSandbox s;
  s.local().codex("0.44.0");
  s.one().codex("0.50.0");
  s.two().codex("1.0.0");
  Child app = app_start(s, std::nullopt, {}, true);
  AppStopAtEnd stop{s, app};
  ASSERT_TRUE(test_support::wait_for([&] { return s.log_count("cli_converge.sync_done harness=codex") == 1; }, 90s))
      << s.log_text();
  EXPECT_EQ(s.log_count("cli_converge.sync_start harness=codex trigger=launch devices=4"), 1u) << s.log_text();
  EXPECT_EQ(s.log_count("cli_converge.setup_sync"), 0u);
  EXPECT_EQ(s.local().installer_runs(), 1u);
  EXPECT_EQ(fs::read_file(s.local().home / ".local/bin/codex").value_or(""), codex_standin("0.50.0"));
  EXPECT_EQ(s.one().installer_runs(), 0u);
  EXPECT_EQ(s.two().installer_runs(), 0u);
  EXPECT_EQ(fs::read_file(s.two().home / ".local/bin/codex").value_or(""), codex_standin("1.0.0"));
  EXPECT_TRUE(test_support::wait_for([&] { return s.log_count("claude_cli.sync_done") >= 1; }, 60s)) << s.log_text();
}

// This PC's update lock where the distribution has no flock: perl takes
// it (a lock held elsewhere still gives the busy text, and once it is free
// the update runs); with neither the update runs unlocked and says so.
TEST(CliSyncE2e, WithoutFlockPerlHoldsTheLockAndWithNeitherTheUpdateRunsUnlocked) {
  struct Case {
    const char* name;
    std::set<std::string> hidden;
    bool locks;
  };
  for (const Case& c : {Case{"perl", {"flock"}, true}, Case{"neither", {"flock", "perl"}, false}}) {
    SCOPED_TRACE(c.name);
    SyncSandbox s;
    s.local().codex("0.44.0");
    auto lock = s.local().home / ".cache/quorrin/codex-cli-update.lock";
    stdfs::create_directories(lock.parent_path());
    int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    Child app = app_start(s, programs_without(s.root / "system", c.hidden));
    AppStopAtEnd stop{s, app};
    Page p = page_ready(s.url_file());
    auto ws = page_events(p);
    ASSERT_TRUE(ws);
    EXPECT_EQ(agents_call(p, "harness_cli_sync", {}).first, "ok");
    auto run = codex_run(*ws);
    ASSERT_FALSE(run.empty()) << s.log_text();
    const std::string unlocked = "WARN cli_converge.install_unlocked harness=codex device=local reason=no_flock_or_perl";
    if (c.locks) {
      EXPECT_EQ(rows(run.back())["local"],
                (std::pair<std::string, std::string>{"failed 0.44.0", "Another update of this device is still running; retrying at the next check"}))
          << s.log_text();
      EXPECT_EQ(s.local().installer_runs(), 0u);
      ::close(fd);
      fd = -1;
      EXPECT_TRUE(test_support::wait_for([&] { return s.log_count("cli_converge.sync_done harness=muse") == 1; }, 60s));
      EXPECT_TRUE(test_support::wait_for([&] { return s.log_count("claude_cli.sync_done") >= 3; }, 60s));
      EXPECT_EQ(agents_call(p, "harness_cli_sync", {}).first, "ok");
      run = codex_run(*ws);
      ASSERT_FALSE(run.empty());
      EXPECT_EQ(s.log_count(unlocked), 0u) << s.log_text();
    } else {
      EXPECT_EQ(s.log_count(unlocked), 1u) << s.log_text();
    }
    EXPECT_EQ(rows(run.back())["local"].first, "current 0.50.0") << s.log_text();
    EXPECT_EQ(s.local().installer_runs(), 1u);
    if (fd >= 0) ::close(fd);
  }
}


// The provider commands answer without looking at the machine and refuse
// installs; the one install the app runs itself, Rere Doru's CLI at start
// when an agent uses it, pipes the vendor's script from its address into
// bash, fetched over HTTPS only.
TEST(CliSyncE2e, ProviderCommandsAndTheStartUpMuseInstallOverHttpsOnly) {
  const std::string script =
      "#!/bin/sh\nset -e\nmkdir -p \"$HOME/.local/bin\"\nprintf '#!/bin/sh\\necho muse 1.2.3\\n' > \"$HOME/.local/bin/muse\"\n"
      "chmod +x \"$HOME/.local/bin/muse\"\n";
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain http" : "https");
    SyncSandbox s;
    bj::value d = bj::parse(fs::read_file(s.doc()).value());
    d.as_object()["projects"] = bj::array{bj::object{
        {"id", "p1"}, {"name", "p"}, {"path", (s.root / "p").string()}, {"createdAt", 1},
        {"agents", bj::array{bj::object{{"id", "m1"}, {"kind", "muse"}, {"label", "m"}, {"createdAt", 1}, {"model", "default"},
                                        {"effort", "default"}, {"uiMode", "gui"}, {"permissionMode", "default"}}}}}};
    std::ofstream(s.doc(), std::ios::trunc) << bj::serialize(d);
    s.https.put("/muse/install.sh", script);
    const std::string url = s.https.url("/muse/install.sh");
    Child app = app_start(s, std::nullopt, {{"QUORRIN_MUSE_INSTALLER_URL", plain ? "http" + url.substr(5) : url}});
    AppStopAtEnd stop{s, app};
    Page p = page_ready(s.url_file());
    const auto muse = s.home() / ".local/bin/muse";
    if (!plain) {
      ASSERT_TRUE(test_support::wait_for([&] { return s.log_count("INFO provider.install_done provider=muse") == 1; }, 60s))
          << s.log_text();
      EXPECT_TRUE(stdfs::exists(muse));
    } else {
      // curl's "unsupported protocol".
      ASSERT_TRUE(test_support::wait_for(
          [&] { return s.log_count("WARN provider.install_failed provider=muse code=1 stage=download") == 1; }, 60s))
          << s.log_text();
      EXPECT_FALSE(stdfs::exists(muse));
      continue;
    }
    struct Case {
      const char* cmd;
      const char* provider;
      std::pair<std::string, std::string> want;
    };
    const Case cases[] = {
        {"provider_status", "muse",
         {"ok", R"({"provider":"muse","installed":false,"version":null,"signedIn":false,"viaApiKey":false})"}},
        {"provider_status", "codex",
         {"ok", R"({"provider":"codex","installed":false,"version":null,"signedIn":false,"viaApiKey":false})"}},
        {"provider_status", "Claude", {"error", R"("unknownProvider")"}},
        {"provider_install", "muse", {"error", R"("thisPcOnly")"}},
        {"provider_install", " codex", {"error", R"("unknownProvider")"}},
        {"provider_install", "", {"error", R"("unknownProvider")"}},
    };
    for (const auto& c : cases) EXPECT_EQ(agents_call(p, c.cmd, {{"provider", c.provider}}), c.want) << c.cmd << " " << c.provider;
    // Read from nothing, nothing is said.
    EXPECT_EQ(s.log_count("provider.status"), 0u) << s.log_text();
    EXPECT_EQ(s.log_count("INFO provider.this_pc_only provider=muse op=install"), 1u) << s.log_text();
    EXPECT_EQ(s.log_count("provider.this_pc_only"), 1u);
    EXPECT_EQ(s.log_count("provider.install_start"), 1u) << "a refused install started nothing";
  }
}


// This PC and eight host aliases, all current: every probe runs, four at a
// time, the next four only once the first have all ended.
TEST(CliSyncE2e, NineDevicesAreReadFourFourThenOne) {
  SyncSandbox s;
  std::vector<std::string> aliases{"one"};
  for (int i = 2; i <= 8; ++i) aliases.push_back("one-" + std::to_string(i));
  s.sshd_a->append_client_config(s.distro_home(), std::vector<std::string>(aliases.begin() + 1, aliases.end()));
  bj::array hosts;
  for (size_t i = 0; i < aliases.size(); ++i)
    hosts.push_back(bj::object{{"id", "a" + std::to_string(i + 1)}, {"alias", aliases[i]}, {"label", aliases[i]},
                               {"createdAt", 1}, {"provisioned", true}});
  std::ofstream(s.doc(), std::ios::trunc) << bj::serialize(bj::object{{"schemaVersion", 1}, {"projects", bj::array{}}, {"hosts", hosts}});
  // Each device's Codex notes when its version was asked and answered.
  const auto spans = s.root / "spans";
  for (const auto& d : {s.local(), s.one()}) {
    stdfs::create_directories(d.home / ".local/bin");
    std::ofstream(d.home / ".local/bin/codex") << "#!/bin/sh\nt=$(date +%s%N)\nsleep 0.4\necho \"$t $(date +%s%N)\" >> '"
                                               << spans.string() << "'\necho 'codex-cli 0.50.0'\n";
    stdfs::permissions(d.home / ".local/bin/codex", stdfs::perms::owner_all);
  }
  Child app = app_start(s);
  AppStopAtEnd stop{s, app};
  Page p = page_ready(s.url_file());
  auto ws = page_events(p);
  ASSERT_TRUE(ws);
  EXPECT_EQ(agents_call(p, "harness_cli_sync", {}).first, "ok");
  auto run = codex_run(*ws);
  ASSERT_FALSE(run.empty()) << s.log_text();
  auto last = rows(run.back());
  ASSERT_EQ(last.size(), 9u);
  for (const auto& [id, row] : last) EXPECT_EQ(row.first, "current 0.50.0") << id;
  std::vector<std::pair<long long, long long>> seen;
  std::istringstream in(fs::read_file(spans).value_or(""));
  for (long long a, b; in >> a >> b;) seen.emplace_back(a, b);
  ASSERT_EQ(seen.size(), 9u) << fs::read_file(spans).value_or("");
  std::sort(seen.begin(), seen.end());
  auto ended = [&](size_t from, size_t to) {
    long long m = 0;
    for (size_t i = from; i < to; ++i) m = std::max(m, seen[i].second);
    return m;
  };
  // Four start together; the fifth and the ninth only after their group.
  EXPECT_LT(seen[3].first, ended(0, 4));
  EXPECT_GE(seen[4].first, ended(0, 4));
  EXPECT_LT(seen[7].first, ended(4, 8));
  EXPECT_GE(seen[8].first, ended(4, 8));
  EXPECT_EQ(s.log_count("cli_converge.sync_start harness=codex trigger=setup devices=9"), 1u);
}

}  // namespace
}  // namespace quorrin::app
