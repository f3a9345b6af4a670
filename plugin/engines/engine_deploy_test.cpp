// The pure pieces of this PC's engine deployment, as tables: the readers
// of the distribution's home, current.json and pin.json, the engine
// directory names, the launch command, the health classification, the
// in-distribution probe's reading and the status report.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/scoped_path.h"
#include "base/testing/temp_dir.h"
#include "kit/subprocess.h"
#include "plugin/engines/engine_commands.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/engine_link/probe.h"
#include "plugin/engine_link/readiness.h"
#include "plugin/engine_link/supervise.h"
#include "plugin/transport/distro_home.h"
#include "plugin/transport/exec.h"

namespace quorrin::agents::deploy {
namespace {

namespace bj = boost::json;
namespace el = engine_link;

// A script run by bash in these tests: ten seconds, 64 KiB of each output.
kit::SubprocessOptions deploy_test_script_opts() {
  return kit::SubprocessOptions{.timeout = std::chrono::seconds(10),
                                .grace = std::chrono::seconds(1),
                                .stdout_cap = 1 << 16,
                                .stderr_cap = 1 << 16,
                                .stderr_keep_tail = false,
                                .stop_on_stdout_overflow = false};
}

// The install's one run for the home and the look: the folders the shell
// makes of a home are the app's own, or it makes none and leaves the look
// to the app.
TEST(EngineLayout, TheHomeAndTheLookInOneRun) {
  test_support::TempDir d{"qr-homelook"};
  const std::string h = d.path().string();
  struct Case {
    std::string home;
    std::optional<std::string> xdg;
    bool looks;
  };
  const Case cases[] = {
      {h, std::nullopt, true},
      {h + "//", std::string(""), true},
      {h + "/it's $x", std::string(h + "/data dir/"), false},  // white space: the app decides
      {h + "/q'\"`$(x)`", std::string(h + "/d;rm"), true},
      {h, std::string(" " + h + "/x"), false},
  };
  for (const auto& c : cases) {
    for (bool dev : {false, true}) {
      Flavor f = flavor_of(dev ? "dev" : "nightly", 5000);
      const kit::SubprocessOptions opts = deploy_test_script_opts();
      platform::Command cmd{.program = "bash", .args = {"-c", install_home_look_script(f)}};
      cmd.env = {{"HOME", c.home}, {"XDG_DATA_HOME", c.xdg}};
      auto run = kit::subprocess_run(cmd, std::nullopt, opts);
      ASSERT_TRUE(run.has_value());
      std::string_view out = run->out.bytes;
      std::vector<std::string> fields;
      for (size_t z; (z = out.find('\0')) != std::string_view::npos; out.remove_prefix(z + 1))
        fields.emplace_back(out.substr(0, z));
      ASSERT_GE(fields.size(), 4u) << c.home;
      auto home = transport::distro_home_parse("HOME=" + fields[0] + "\nXDG=" + fields[1] + "\n");
      ASSERT_TRUE(home.has_value()) << c.home;
      const std::string dir = engine_dir_in_distro(home->home, home->xdg, f);
      if (!c.looks) {
        EXPECT_EQ(fields.size(), 4u) << c.home;
        continue;
      }
      EXPECT_EQ(fields[2], dir) << c.home;
      EXPECT_EQ(fields[3], engine_cache_dir(home->home, f)) << c.home;
      // current.json and the token, both absent, then no file in bin/.
      EXPECT_EQ(fields.size(), 6u) << c.home;
      EXPECT_TRUE(std::filesystem::is_directory(dir + "/bin")) << dir;
      EXPECT_TRUE(std::filesystem::is_directory(engine_cache_dir(home->home, f)));
    }
  }
}

// The executable's run with the launch beside it, run by bash: the launch
// starts only once the executable is in place and the token holds one;
// what the preparation changed is put back on every road that does not
// start.
TEST(EngineLayout, TheLaunchInTheInstallsRunStartsOnlyWithBothFilesAndTheToken) {
  struct Case {
    const char* name;
    const char* install;           // reads the run's standard input
    std::optional<const char*> token;  // the token file's text; none: no file
    bool start_fails;
    int32_t code;
    bool started, undone;
  };
  const Case cases[] = {
      {"whole", "cat > exe", "0123abcd\n", false, 0, true, false},
      {"no token yet", "cat > exe", std::nullopt, false, kFoldedLaunchNoTokenExit, false, true},
      {"a blank token", "cat > exe", " \n\t", false, kFoldedLaunchNoTokenExit, false, true},
      {"the executable failed", "cat > /dev/null; exit 1", "0123abcd", false, 1, false, true},
      {"the start failed", "cat > exe", "0123abcd", true, kFoldedLaunchStartExit, false, true},
  };
  // The write leaves the record under its temporary name; the launch puts
  // it in place on every road on which the executable is whole.
  const std::string leave_record = " && printf rec > .quorrin-write.$$.$_rr";
  for (const auto& c : cases) {
    test_support::TempDir d{"qr-fold"};
    const std::string dir = d.path().string();
    if (c.token) {
      std::ofstream(dir + "/tillerd-token") << *c.token;
    }
    const std::string text = "exec it --flag value # it's 100% $(not run)\n";
    FoldedLaunch l{dir + "/run sh", text, "echo prepared > prep",
                   c.start_fails ? "false" : "[ -f exe ] && [ -f prep ] && touch started", "touch undone", ""};
    const bool whole = std::string_view(c.install) == "cat > exe";
    const std::string script =
        "cd " + transport::transport_shell_quote(dir) + " || exit 9\n" +
        install_launch_script(c.install + (whole ? leave_record : ""), l, dir + "/tillerd-token", dir);
    platform::Command cmd{.program = "bash", .args = {"-c", script}};
    const kit::SubprocessOptions opts = deploy_test_script_opts();
    auto run = kit::subprocess_run(cmd, std::string_view("the executable's bytes"), opts);
    ASSERT_TRUE(run.has_value()) << c.name;
    EXPECT_EQ(static_cast<int32_t>(run->exit_code), c.code) << c.name << ": " << run->err.bytes;
    EXPECT_EQ(std::filesystem::exists(dir + "/started"), c.started) << c.name;
    EXPECT_EQ(std::filesystem::exists(dir + "/undone"), c.undone) << c.name;
    // The launch script is written beside the executable, whole and
    // executable, whatever the executable's write does.
    EXPECT_EQ(fs::read_file(dir + "/run sh").value_or(""), text) << c.name;
    EXPECT_EQ(std::filesystem::status(dir + "/run sh").permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::owner_exec)
        << c.name;
    if (whole) {
      EXPECT_EQ(fs::read_file(dir + "/exe").value_or(""), "the executable's bytes") << c.name;
    }
    EXPECT_EQ(fs::read_file(dir + "/current.json").value_or(""), whole ? "rec" : "") << c.name;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      EXPECT_FALSE(e.path().filename().string().starts_with(".quorrin-write.")) << c.name << ": " << e.path();
  }
}

// The executable's write, run by bash with the bytes on its standard
// input: the executable whole and 755 before its record names it, a build
// already there replaced, and a stream cut short leaving neither the
// executable nor its record nor a temporary file.
TEST(EngineLayout, TheExecutablesWriteIsWholeBeforeItsRecord) {
  struct Case {
    const char* name;
    const char* bytes;
    size_t size;
    bool stale;
    int32_t code;
  };
  const Case cases[] = {
      {"fresh", "new engine", 10, false, 0},
      {"a stale build replaced", "new engine", 10, true, 0},
      {"the stream cut short", "new eng", 10, false, 1},
  };
  for (const auto& c : cases) {
    test_support::TempDir d{"qr-exew"};
    InstallResult r;
    r.engine_dir = (d.path() / "e d'$").string();
    std::filesystem::create_directories(r.engine_dir + "/bin");
    if (c.stale) {
      std::ofstream(r.engine_dir + "/bin/quorrin-engine-7-abcdef01") << "old engine";
      std::ofstream(r.engine_dir + "/current.json") << "old record";
    }
    const std::string record = R"({"build":7,"buildId":"abcdef0123","file":"quorrin-engine-7-abcdef01"})";
    platform::Command cmd{.program = "bash",
                          .args = {"-c", install_write_script(r, "quorrin-engine-7-abcdef01", c.size, record)}};
    auto run = kit::subprocess_run(cmd, std::string_view(c.bytes), deploy_test_script_opts());
    ASSERT_TRUE(run.has_value()) << c.name;
    EXPECT_EQ(static_cast<int32_t>(run->exit_code), c.code) << c.name << ": " << run->err.bytes;
    const std::string exe = r.engine_dir + "/bin/quorrin-engine-7-abcdef01";
    if (c.size == std::strlen(c.bytes)) {
      EXPECT_EQ(fs::read_file(exe).value_or(""), c.bytes) << c.name;
      EXPECT_EQ(std::filesystem::status(exe).permissions() & std::filesystem::perms::all,
                std::filesystem::perms(0755))
          << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(exe)) << c.name;
    }
    EXPECT_EQ(fs::read_file(r.engine_dir + "/current.json").value_or(""), c.code == 0 ? record : "") << c.name;
    for (const auto& dir : {r.engine_dir, r.engine_dir + "/bin"})
      for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_FALSE(e.path().filename().string().starts_with(".quorrin-write.")) << c.name << ": " << e.path();
  }
}

// A one-connection HTTP answer on a port of the kernel's choosing.
struct HealthAnswer {
  int fd = -1;
  uint16_t port = 0;
  std::thread th;
  explicit HealthAnswer(std::string reply) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    th = std::thread([this, reply = std::move(reply)] {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // The whole request is read before the answer, and the close waits
      // for the peer's, so no reset throws the answer away.
      std::string got;
      char buf[1024];
      for (ssize_t n; got.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<size_t>(n));
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    });
  }
  ~HealthAnswer() {
    ::shutdown(fd, SHUT_RDWR);
    th.join();
    ::close(fd);
  }
};

// The install's first run when it may be its only one, run by bash with
// the executable on its standard input: with no build recorded it makes
// the token (600, printed back), writes the executable and starts the
// launch only when nothing answered on the probed ports; a recorded build,
// or a home the fragment could not name, leaves the rest to the app, with
// the standard input untouched.
TEST(EngineLayout, TheColdInstallIsOneRunAndLaunchesOnlyWhenNothingAnswers) {
  const Flavor f = flavor_of("nightly", 5000);
  const std::string d(kEngineDirMark);
  const auto q = [](std::string_view w) { return transport::transport_shell_quote(w); };
  struct Case {
    const char* name;
    const char* home_tail;
    bool recorded, token_there, answer;
    std::optional<int32_t> code;  // none: nothing installed in this run
  };
  const Case cases[] = {
      {"fresh", "/home", false, false, false, 0},
      {"an engine answers inside", "/home", false, false, true, kFoldedLaunchAnsweredExit},
      {"a token there", "/home", false, true, false, 0},
      {"a build recorded", "/home", true, false, false, std::nullopt},
      {"a home the run cannot name", "/h$me", false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    test_support::TempDir t{"qr-coldrun"};
    const std::string home = t.path().string() + c.home_tail;
    const std::string dir = engine_dir_in_distro(home, std::nullopt, f);
    std::filesystem::create_directories(dir);
    if (c.recorded) std::ofstream(dir + "/current.json") << R"({"build":1,"buildId":"ab","file":"x"})";
    if (c.token_there) std::ofstream(dir + "/tillerd-token") << "kept-token";
    const std::string exe = t.path().string() + "/exe-file";
    std::ofstream(exe) << "the executable's bytes";
    HealthAnswer answering("HTTP/1.0 200 OK\r\n\r\n{\"flavor\":\"channels\"}");
    // A port that refuses: one the kernel gave and no one holds any more.
    const uint16_t silent = [] {
      int k = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      ::bind(k, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::getsockname(k, reinterpret_cast<sockaddr*>(&a), &len);
      ::close(k);
      return ntohs(a.sin_port);
    }();
    const std::vector<uint16_t> ports{silent, c.answer ? answering.port : silent};
    FoldedLaunch l{d + "/run.sh", "exec engine\n", "echo prepared > " + q(d + "/prep"),
                   "[ -f " + q(d + "/exe") + " ] && touch " + q(d + "/started"), "touch " + q(d + "/undone"), ""};
    const std::string install = install_launch_script("cat > " + q(d + "/exe"), folded_launch_gated(l, ports),
                                                      d + "/tillerd-token");
    // The token is written under umask 077; what the launch makes after it
    // has the run's own umask again.
    platform::Command cmd{.program = "bash",
                          .args = {"-c", "umask 027\n" + install_first_run_script(f, ports, install, true)}};
    cmd.env = {{"HOME", home}, {"XDG_DATA_HOME", std::nullopt}};
    int in = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    auto run = kit::subprocess_run_from(cmd, in, deploy_test_script_opts());
    const off_t read_to = ::lseek(in, 0, SEEK_CUR);
    ::close(in);
    ASSERT_TRUE(run.has_value()) << c.name;
    EXPECT_EQ(static_cast<int32_t>(run->exit_code), 0) << c.name << ": " << run->err.bytes;
    std::vector<std::string> fields;
    std::string_view out = run->out.bytes;
    for (size_t z; (z = out.find('\0')) != std::string_view::npos; out.remove_prefix(z + 1))
      fields.emplace_back(out.substr(0, z));
    // The tagged fields after the look's empty one.
    auto end = std::find(fields.begin() + 6, fields.end(), std::string());
    ASSERT_NE(end, fields.end()) << c.name;
    std::map<std::string, std::vector<std::string>> tags;
    for (auto it = end + 1; it != fields.end();) {
      const std::string tag = *it++;
      const size_t n = tag == "P" ? ports.size() : 1;
      ASSERT_LE(n, static_cast<size_t>(fields.end() - it)) << c.name;
      tags[tag] = std::vector<std::string>(it, it + static_cast<std::ptrdiff_t>(n));
      it += static_cast<std::ptrdiff_t>(n);
    }
    // The probes are answered on every road.
    ASSERT_EQ(tags["P"].size(), 2u) << c.name;
    EXPECT_TRUE(tags["P"][0].empty()) << c.name;
    EXPECT_EQ(engine_port_probe_read(tags["P"][1], "channels"), c.answer) << c.name;
    if (!c.code) {
      EXPECT_FALSE(tags.contains("I")) << c.name;
      EXPECT_FALSE(tags.contains("T")) << c.name;
      EXPECT_EQ(read_to, 0) << c.name;
      EXPECT_FALSE(std::filesystem::exists(dir + "/exe")) << c.name;
      continue;
    }
    ASSERT_EQ(tags["I"].size(), 1u) << c.name;
    EXPECT_EQ(tags["I"][0], std::to_string(*c.code)) << c.name;
    EXPECT_EQ(fs::read_file(dir + "/exe").value_or(""), "the executable's bytes") << c.name;
    EXPECT_EQ(std::filesystem::exists(dir + "/started"), !c.answer) << c.name;
    if (!c.answer) {
      EXPECT_EQ(std::filesystem::status(dir + "/started").permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                    std::filesystem::perms::group_read)
          << c.name;
    }
    // The preparation runs beside the probes, so it is put back when one answers.
    EXPECT_TRUE(std::filesystem::exists(dir + "/prep")) << c.name;
    EXPECT_EQ(std::filesystem::exists(dir + "/undone"), c.answer) << c.name;
    const std::string token = fs::read_file(dir + "/tillerd-token").value_or("");
    if (c.token_there) {
      EXPECT_FALSE(tags.contains("T")) << c.name;
      EXPECT_EQ(token, "kept-token") << c.name;
      continue;
    }
    ASSERT_EQ(tags["T"].size(), 1u) << c.name;
    EXPECT_EQ(tags["T"][0], token) << c.name;
    EXPECT_EQ(token.size(), 64u) << c.name;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_EQ(std::filesystem::status(dir + "/tillerd-token").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << c.name;
  }
}

TEST(EngineLayout, HomeReaderAndEngineDirectory) {
  struct Case {
    std::string output;
    bool dev;
    std::string dir;  // empty: the read fails with "distro home unreadable"
    std::string cache;
  };
  const Case cases[] = {
      {"HOME=/home/u\r\nXDG=\r\n", false, "/home/u/.local/share/quorrin/engines/channels",
       "/home/u/.cache/quorrin/tillerd-history"},
      {"HOME=/home/u\nXDG=/data/\n", false, "/data/quorrin/engines/channels", "/home/u/.cache/quorrin/tillerd-history"},
      {"HOME=/home/u\nXDG=   \n", true, "/home/u/.local/share/quorrin-dev/engines/dev-5000",
       "/home/u/.cache/quorrin-dev/tillerd-history"},
      {"HOME=/\nXDG=\n", false, "/.local/share/quorrin/engines/channels", "/.cache/quorrin/tillerd-history"},
      // A later line of a kind replaces an earlier one; other lines are ignored.
      {"noise\nHOME=/a\nHOME=/b c/'$x'\nXDG=\n", false, "/b c/'$x'/.local/share/quorrin/engines/channels",
       "/b c/'$x'/.cache/quorrin/tillerd-history"},
      {"HOME=relative\nXDG=/data\n", false, "", ""},
      {"HOME=\nXDG=/data\n", false, "", ""},
      {"XDG=/data\n", false, "", ""},
  };
  for (const auto& c : cases) {
    auto h = transport::distro_home_parse(c.output);
    if (c.dir.empty()) {
      ASSERT_FALSE(h) << c.output;
      EXPECT_EQ(h.error(), "distro home unreadable");
      continue;
    }
    ASSERT_TRUE(h) << c.output;
    Flavor f = flavor_of(c.dev ? "dev" : "nightly", 5000);
    EXPECT_EQ(engine_dir_in_distro(h->home, h->xdg, f), c.dir) << c.output;
    EXPECT_EQ(engine_cache_dir(h->home, f), c.cache) << c.output;
  }
  // A value made only of slashes is the empty data directory.
  EXPECT_EQ(engine_dir_in_distro("/h", std::string("///"), flavor_of("nightly", 5000)), "/quorrin/engines/channels");
  // The port base names the dev family only.
  EXPECT_EQ(flavor_of("devpeer", 6000).family, "dev-6000");
  EXPECT_EQ(flavor_of("stable", 6000).family, "channels");
  EXPECT_EQ(flavor_of("beta", 5000).health_word, "dev");
}

TEST(EngineLayout, CurrentJsonAndPinReaders) {
  struct Cur {
    std::string text;
    std::optional<std::pair<std::string, uint64_t>> want;
  };
  const Cur cur[] = {
      {R"({"build":12,"buildId":"abc"})", std::pair<std::string, uint64_t>{"abc", 12}},
      {R"({"build":18446744073709551615,"buildId":"x","file":"f"})",
       std::pair<std::string, uint64_t>{"x", 18446744073709551615ull}},
      {R"({"build":-1,"buildId":"abc"})", std::nullopt},
      {R"({"build":1.5,"buildId":"abc"})", std::nullopt},
      {R"({"build":1,"buildId":7})", std::nullopt},
      {R"([12,"abc"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cur) EXPECT_EQ(engine_current_json_read(c.text), c.want) << c.text;
  EXPECT_EQ(engine_exe_name(7, "0123456789abcdef"), "quorrin-engine-7-01234567");
  EXPECT_EQ(engine_exe_name(7, "abc"), "quorrin-engine-7-abc");

  struct PinCase {
    std::string text;
    bool present;
  };
  const PinCase pins[] = {
      {R"({"build":3,"buildId":"b","bundlePath":"/p"})", true},
      {R"({"build":3,"buildId":"b","bundlePath":"/p","extra":true})", true},
      {R"([3,"b","/p"])", true},
      {" \n{\"build\":3,\"buildId\":\"b\",\"bundlePath\":\"/p\"}\r\n\t", true},
      {R"({"build":"3","buildId":"b","bundlePath":"/p"})", false},
      {R"({"build":3,"buildId":"b","buildId":"c","bundlePath":"/p"})", false},
      {R"({"build":3,"buildId":"b","bundlePath":"/p"} {})", false},
      {R"({"build":3,"buildId":"b"})", false},
      {R"([3,"b"])", false},
      {"", false},
  };
  for (const auto& p : pins) {
    auto pin = engine_pin_parse(p.text);
    EXPECT_EQ(pin.has_value(), p.present) << p.text;
    if (pin) {
      EXPECT_EQ(pin->build, 3u);
      EXPECT_EQ(pin->build_id, "b");
      EXPECT_EQ(pin->bundle_path, "/p");
    }
  }
}

TEST(EngineLaunch, CommandQuotesEveryValueAndEndsWithOwnerClaims) {
  std::string c = engine_launch_command("/e/bin/quorrin-engine-1-ab", 3045, "/e/it's/tillerd-token", "/e/it's",
                                        {{"QUORRIN_MAX_CLAUDE_PROCS", "4"}, {"FAKE_CLAUDE_TRANSCRIPT", "a'b"}},
                                        "/h/.cache/quorrin/tillerd-history", "channels");
  EXPECT_EQ(c,
            "QUORRIN_TILLERD_TOKEN_FILE='/e/it'\\''s/tillerd-token' QUORRIN_TILLERD_FLAVOR='channels' "
            "QUORRIN_TILLERD_CACHE_DIR='/h/.cache/quorrin/tillerd-history' QUORRIN_MAX_CLAUDE_PROCS='4' "
            "FAKE_CLAUDE_TRANSCRIPT='a'\\''b' exec '/e/bin/quorrin-engine-1-ab' --port 3045 --engine-dir '/e/it'\\''s' "
            "--owner-claims");
  std::string hold = engine_keeper_hold_script("/e/it's", 3044);
  EXPECT_TRUE(hold.starts_with("#!/bin/sh\n"));
  EXPECT_NE(hold.find("cd '/e/it'\\''s' || exit 1\nPORT=3044\n"), std::string::npos);
  EXPECT_NE(hold.find("    bash ./run.sh >> logs/keeper-hold.log 2>&1\n"), std::string::npos);
  EXPECT_EQ(engine_started_log("channels", 3044), "engine.started transport=wsl family=channels port=3044");
  EXPECT_EQ(engine_session_name(3045), "qr-eng-3045");
  {
    // A release build schedules its keeper only where PowerShell is there.
    test_support::ScopedPath with({"powershell.exe"});
    EXPECT_EQ(engine_keeper_override(flavor_of("nightly", 5000)), KeeperMode::task);
    EXPECT_EQ(engine_keeper_override(flavor_of("dev", 5000)), KeeperMode::app);
  }
  {
    test_support::ScopedPath without({});
    EXPECT_EQ(engine_keeper_override(flavor_of("nightly", 5000)), KeeperMode::unsupported);
    EXPECT_EQ(engine_keeper_override(flavor_of("dev", 5000)), KeeperMode::app);
  }
  // The tunnel's relay names the installed engine, quoted for the shell.
  EXPECT_EQ(engine_relay_args("Quorrin", "/d/it's/quorrin-engine-1-ab", 3045),
            (std::vector<std::string>{"-d", "Quorrin", "--", "'/d/it'\\''s/quorrin-engine-1-ab'", "stdio-relay",
                                      "--connect", "127.0.0.1:3045"}));
  auto tok = engine_token_new();
  ASSERT_EQ(tok.size(), 64u);
  EXPECT_EQ(tok.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(tok[12], '4');
  EXPECT_EQ(tok[44], '4');
}

TEST(EngineProbe, StatusLinesHealthFlavoursAndTheInsideProbe) {
  struct St {
    std::string text;
    std::optional<uint16_t> want;
  };
  const St st[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200}, {"HTTP/1.0 503 Busy\r\n", 503}, {"HTTP/1.1 +200 OK\r\n", 200},
      {"HTTP/1.1  200 OK\r\n", std::nullopt}, {"http/1.1 200 OK\r\n", std::nullopt}, {"HTTP/1.1 70000 X\r\n", std::nullopt},
      {"HTTP/1.1\r\n", std::nullopt}, {"", std::nullopt}, {"HTTP/1.1 + OK", std::nullopt},
      {"HTTP/1.1 000200 OK\r\n", 200}, {"HTTP/1.1 ++200 OK\r\n", std::nullopt}, {"HTTP/1.1 0065536 X\r\n", std::nullopt},
  };
  for (const auto& c : st) EXPECT_EQ(el::response_status_parse(c.text), c.want) << c.text;

  using K = el::HealthProbeOutcome::Kind;
  struct H {
    uint16_t status;
    std::string body, word;
    K kind;
  };
  const H hs[] = {
      {200, "not json", "channels", K::Ours},
      {200, R"({"flavor":"   "})", "channels", K::Ours},
      {200, R"({"flavor":5})", "channels", K::Ours},
      {200, R"({"flavor":" channels "})", "channels", K::Ours},
      {200, R"({"flavor":"Channels"})", "channels", K::Foreign},
      {200, R"({"flavor":"dev"})", "channels", K::Foreign},
      {404, R"({"flavor":"channels"})", "channels", K::NoAnswer},
  };
  for (const auto& h : hs) {
    auto o = el::engine_health_classify(el::EngineHttpReply{h.status, h.body}, h.word);
    EXPECT_EQ(o.kind, h.kind) << h.body;
    if (o.kind == K::Foreign) {
      EXPECT_EQ(o.flavor, bj::parse(h.body).at("flavor").as_string().c_str());
    }
  }
  EXPECT_EQ(el::engine_health_classify(std::nullopt, "channels").kind, K::NoAnswer);

  struct In {
    std::string out;
    bool ours;
  };
  const In ins[] = {
      {"HTTP/1.0 200 OK\nContent-Length: 20\n\n{\"flavor\":\"channels\"}", true},
      {"HTTP/1.0 200 OK\r\n\r\n{\"flavor\":\"dev\"}", false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 0", true},
      {"HTTP/1.0 503 X\r\n\r\n{}", false},
      {"", false},
  };
  for (const auto& i : ins) EXPECT_EQ(engine_port_probe_read(i.out, "channels"), i.ours) << i.out;
  EXPECT_EQ(engine_port_probe_script(3045),
            "timeout 3 bash -c 'exec 3<>/dev/tcp/127.0.0.1/3045 && printf \"GET /health HTTP/1.0\\r\\nHost: "
            "127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n\" >&3 && cat <&3' 2>/dev/null || true\n");
}

TEST(EngineStatus, ReportFromTheLinkTheKeeperAndHealth) {
  using M = KeeperMode;
  struct Case {
    std::string kind;
    KeeperOutcome outcome;
    std::optional<std::string> health;
    std::string json;
  };
  const Case cases[] = {
      // Without Windows the task is the stand-in's, and the status says so.
      {"idle", {false, M::task, std::nullopt, std::nullopt}, std::nullopt, R"({"state":"starting","keeper":"task","keeperStandin":true})"},
      {"ready", {true, M::app, "keeperOff", "logon"}, std::nullopt,
       R"({"state":"down","keeper":"app","fallbackReason":"keeperOff"})"},
      {"connecting", {true, M::task, "keeperOff", "logon"}, R"({"buildNumber":7,"engineId":"0123456789"})",
       R"({"state":"running","keeper":"task","keeperMode":"logon","keeperStandin":true,"build":7,"engineIdShort":"01234567"})"},
      // A refused keeper: its reason word, and nothing more.
      {"ready", {true, M::app, "keeperFailed", std::nullopt}, "{}",
       R"({"state":"running","keeper":"app","fallbackReason":"keeperFailed"})"},
      {"ready", {true, M::tmux, "keeperFailed", std::nullopt}, "[1,2]",
       R"({"state":"running","keeper":"tmux","fallbackReason":"keeperFailed"})"},
      {"ready", {true, M::app, std::nullopt, std::nullopt}, R"({"buildNumber":0,"engineId":"abcde"})",
       R"({"state":"running","keeper":"app","engineIdShort":"abcde"})"},
      {"staleBinary", {true, M::app, std::nullopt, std::nullopt}, R"({"buildNumber":-3,"engineId":""})",
       R"({"state":"running","keeper":"app"})"},
      {"unavailable", {true, M::unsupported, "x", "y"}, R"({"buildNumber":1.5})", R"({"state":"running","keeper":"unsupported"})"},
  };
  for (const auto& c : cases) {
    std::optional<bj::value> h;
    if (c.health) h = bj::parse(*c.health);
    auto r = engine_status_report_build(c.kind, c.outcome, h);
    EXPECT_EQ(bj::serialize(engine_runtime_status_to_json(r)), c.json) << c.kind;
  }
  // Before any record, the keeper is the build's own mode.
  DeployState d;
  {
    test_support::ScopedPath with({"powershell.exe"});
    EXPECT_EQ(engine_keeper_outcome_get(d, flavor_of("nightly", 5000)).mode, M::task);
    EXPECT_EQ(engine_keeper_outcome_get(d, flavor_of("dev", 5000)).mode, M::app);
  }
  {
    test_support::ScopedPath without({});
    EXPECT_EQ(engine_keeper_outcome_get(d, flavor_of("nightly", 5000)).mode, M::unsupported);
  }
  engine_keeper_outcome_set(d, M::app, "keeperOff", std::nullopt);
  EXPECT_EQ(engine_keeper_outcome_get(d, flavor_of("nightly", 5000)).fallback_reason.value_or(""), "keeperOff");
}

TEST(EngineVerdict, TheOtherPortsEngineJudgedOnFlavourBuildAndRetiring) {
  using V = el::PeerEngineVerdict;
  el::BundledFacts rel;
  rel.computed_build_id = "aaaa";
  rel.build_number = 10;
  el::BundledFacts pinned = rel;
  pinned.pinned_build_id = "pppp";
  el::BundledFacts dev = rel;
  dev.dev = true;
  el::BundledFacts dev_noid = dev;
  dev_noid.computed_build_id.reset();
  const std::string ready = R"({"status":"ready","children":[]})";
  const std::string retiring = R"({"status":"retiring"})";
  struct Case {
    std::string word;
    std::optional<std::string> health, ready;
    el::BundledFacts app;
    V::Kind want;
  };
  const Case cases[] = {
      {"channels", std::nullopt, ready, rel, V::noHealth},
      {"channels", R"({"flavor":"dev","buildNumber":1})", ready, rel, V::foreignFlavor},
      // An engine without a flavour is judged on its build.
      {"channels", R"({"buildNumber":1})", ready, rel, V::outdated},
      {"channels", R"({"flavor":" channels ","buildId":"bbbb","buildNumber":11})", ready, rel, V::current},
      {"channels", R"({"flavor":"channels","buildId":"bbbb","buildNumber":10})", ready, rel, V::current},
      {"channels", R"({"flavor":"channels","buildId":"bbbb","buildNumber":9})", ready, rel, V::outdated},
      {"channels", R"({"flavor":"channels","buildId":"bbbb"})", ready, rel, V::outdated},
      {"channels", R"({"flavor":"channels","buildId":"aaaa"})", ready, rel, V::current},
      {"channels", R"({"flavor":"channels","buildId":"aaaa","buildNumber":99})", retiring, rel, V::outdated},
      // With a pin only the pin's id counts.
      {"channels", R"({"buildId":"pppp","buildNumber":1})", ready, pinned, V::current},
      {"channels", R"({"buildId":"aaaa","buildNumber":99})", ready, pinned, V::outdated},
      {"dev", R"({"flavor":"dev","buildId":"aaaa"})", ready, dev, V::current},
      {"dev", R"({"flavor":"dev","buildId":"bbbb","buildNumber":99})", ready, dev, V::outdated},
      {"dev", R"({"flavor":"dev"})", ready, dev_noid, V::current},
      {"dev", R"({"flavor":"dev"})", retiring, dev_noid, V::outdated},
      // /health and no /ready: noReady, even with no flavour.
      {"channels", R"({})", std::nullopt, rel, V::noReady},
  };
  for (const auto& c : cases) {
    std::optional<bj::value> h, r;
    if (c.health) h = bj::parse(*c.health);
    if (c.ready) r = bj::parse(*c.ready);
    EXPECT_EQ(el::engine_other_port_verdict(c.word, h, r, c.app).kind, c.want) << c.health.value_or("-");
  }
  auto v = el::engine_other_port_verdict("channels", bj::parse(R"({"uptimeSeconds":5,"buildNumber":1})"),
                                         bj::parse(ready), rel);
  EXPECT_EQ(v.uptime_seconds, std::optional<uint64_t>(5));
  EXPECT_TRUE(v.children_readable);
}

TEST(EngineReadiness, OneBudgetForEveryWaitAndTheSpawnedToken) {
  using namespace std::chrono;
  el::EngineClient c(el::LocalEndpoint{1});  // never ready
  el::EngineReadyBudget b;
  b.budget = 20s;
  b.spent = 19800ms;  // an earlier wait took most of it
  auto t0 = steady_clock::now();
  EXPECT_FALSE(el::engine_ready_within_budget(b, c));
  auto took = steady_clock::now() - t0;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 10s);  // the remainder, never the whole budget again
  EXPECT_GE(b.spent, 20s);
  // Used up: one test of the link and back.
  t0 = steady_clock::now();
  el::engine_ready_wait_charged(b, c);
  EXPECT_LT(steady_clock::now() - t0, 10s);
  // A clock that runs backwards charges nothing.
  el::EngineReadyBudget back;
  back.budget = 0ms;
  int calls = 0;
  back.clock = [&] { return steady_clock::time_point(seconds(100 - 10 * calls++)); };
  EXPECT_FALSE(el::engine_ready_within_budget(back, c));
  EXPECT_EQ(back.spent, steady_clock::duration::zero());

  EXPECT_EQ(el::spawned_env_browser_token({{"QUORRIN_BROWSER_MCP_TOKEN", "t"}, {"A", "b"}}), std::optional<std::string>("t"));
  EXPECT_FALSE(el::spawned_env_browser_token({{"quorrin_browser_mcp_token", "t"}}));
  EXPECT_FALSE(el::spawned_env_browser_token({}));
}

}  // namespace
}  // namespace quorrin::agents::deploy
