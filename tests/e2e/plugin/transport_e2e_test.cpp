// The transports against real things: the wsl.exe stand-in with its sandbox
// distribution, and a local sshd reached by ssh with a shared master, both
// running real bash, tmux and coreutils.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "kit/subprocess.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/host_probe.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/redact.h"
#include "plugin/transport/remote_paths.h"
#include "plugin/transport/terminal.h"
#include "plugin/transport/tmux_control.h"
#include "plugin/transport/transport.h"
#include "plugin/vuvudazid/records.h"
#include "tests/support/suite_world.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::LogCapture;
using V = std::vector<std::string>;

// Values a user or a host can choose, each of which must arrive as one word.
const V kHostile = {"a b", "it's", "\"dq\"", "$HOME", "a;b", "line\nbreak", "`id`", "*", "-n", "", "tab\there", "é"};

// An alias a user may write in ~/.ssh/config that a shell would expand as a
// glob (ssh itself refuses "$", ";" and quotes in host names).
const std::string kOddAlias = "q*x?[1]~!";

struct World {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  test_support::TempDir tmux_local{"quorrin-tmux"};
  World() {
    sshd.write_client_config(wsl.home(), {"box", "box2", kOddAlias});
    test_support::append_dead_host(wsl.home(), "deadbox");
    ::setenv("TMUX_TMPDIR", tmux_local.path().c_str(), 1);
    host_wsl_forget_all();
    // Makes the socket folder inside the distribution, as resolving a host does.
    auto p = transport_ssh_control_dir("box");
    if (!p) throw std::runtime_error(p.error());
  }
  // The app's short private folder of ssh sockets in the distribution.
  std::string socket_dir() const { return host_wsl_socket_dir(wsl.distro()).value(); }
  HostTransport ssh(const std::string& alias = "box") const { return Ssh{alias, socket_dir() + "/" + alias + ".sock"}; }
  HostTransport wsl_t() const { return Wsl{wsl.distro()}; }
};

World* world = nullptr;

const auto* const kEnv = test_support::suite_world(world);  // its end: the masters see their host go and exit

// The words a program got, as `printf '%s\0'` prints them.
V split_nul(const std::string& s) {
  V out;
  size_t st = 0;
  while (st < s.size()) {
    size_t z = s.find('\0', st);
    out.push_back(s.substr(st, z - st));
    st = z + 1;
  }
  return out;
}

std::vector<HostTransport> both() { return {world->wsl_t(), world->ssh()}; }
std::string name_of(const HostTransport& t) { return std::string(transport_label(t)); }

TEST(transport_e2e, TargetResolvesThroughTheDistribution) {
  vuvudazid::Host h;
  h.id = "h1";
  h.alias = "box";
  h.remote_base_root = "/srv/base";
  auto t = host_target_resolve(h);
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(t->ssh.target, "box");
  EXPECT_EQ(t->ssh.control_path, world->socket_dir() + "/box.sock");
  EXPECT_EQ(t->remote_base_root, "/srv/base");
  struct stat st{};
  ASSERT_EQ(::stat(world->socket_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  h.alias = "-oProxyCommand=touch /tmp/owned";
  EXPECT_FALSE(host_target_resolve(h).has_value());
}

// The distribution as `make run` lays it out, under a home as deep as a
// user's: its home's ".quorrin/ssh" would leave ssh no room for a socket
// ("ControlPath too long"); the app's own folder does, and is private.
TEST(transport_e2e, AMasterFormsUnderMakeRunsLayout) {
  host_wsl_forget_all();
  {
    test_support::WslSandbox deep("Quorrin", "quorrin", fs::path(test_support::kMakeRunStandinRoot));
    world->sshd.write_client_config(deep.home(), {"box"});
    ASSERT_GT((deep.home() / ".quorrin/ssh").string().size() + 1 + 16 + 5, kControlPathMax) << deep.home();
    vuvudazid::Host h;
    h.id = "deep";
    h.alias = "box";
    auto t = host_target_resolve(h);
    ASSERT_TRUE(t.has_value()) << t.error();
    const std::string dir = host_wsl_socket_dir(deep.distro()).value();
    EXPECT_EQ(t->ssh.control_path, dir + "/box.sock");
    // Wherever it lies (the runtime folder, else the temporary one, else
    // /tmp: the first that leaves it short enough), not under the home.
    EXPECT_LE(dir.size(), kSocketDirMax) << dir;
    EXPECT_EQ(fs::path(dir).parent_path().filename(), "quorrin-" + std::to_string(::getuid())) << dir;
    EXPECT_NE(dir.rfind(deep.home().string() + "/", 0), 0u) << dir;
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto r = transport_exec_bounded(HostTransport{t->ssh}, {"printf", "%s", "reached"}, 30);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->exit_code, 0u) << r->err.bytes;
    EXPECT_EQ(r->out.bytes, "reached");
    auto check = transport_exec_bounded(Wsl{deep.distro()}, {"ssh", "-O", "check", "-o", "ControlPath=" + t->ssh.control_path, "box"}, 30);
    EXPECT_EQ(check->exit_code, 0u) << check->err.bytes;
    transport_exec_bounded(Wsl{deep.distro()}, {"ssh", "-O", "exit", "-o", "ControlPath=" + t->ssh.control_path, "box"}, 30);
  }
  host_wsl_forget_all();
}

// tmux's socket address in a distribution as deep as `make run`'s would be
// longer than an address may be: its sockets go to a short folder of this
// user's own, linked from the distribution's /tmp, and its servers run. A
// distribution whose path leaves room keeps them in its own /tmp; a short
// folder that is open to others is not used. Its programs' temporary files
// (TMPDIR) go to the same folder, never to the caller's.
TEST(transport_e2e, TmuxRunsInADistributionTooDeepForItsSocketAddress) {
  auto tmpdir_of = [](const std::string& distro) {
    auto r = transport_exec_bounded(Wsl{distro}, {"sh", "-c", "printf %s \"$TMUX_TMPDIR\""}, 30);
    auto t = transport_exec_bounded(Wsl{distro}, {"sh", "-c", "printf %s \"$TMPDIR\""}, 30);
    EXPECT_TRUE(r && t && r->out.bytes == t->out.bytes) << (t ? t->out.bytes : t.error());
    return r ? r->out.bytes : std::string();
  };
  const std::string uid = std::to_string(::getuid());
  {
    test_support::WslSandbox flat("Flat");
    const char* caller = std::getenv("TMPDIR");
    const std::string kept = caller ? caller : "";
    ::setenv("TMPDIR", "/tmp/the-callers-own", 1);
    EXPECT_EQ(tmpdir_of("Flat"), (flat.distro_dir() / "tmp").string());
    // Shared through WSLENV, the caller's reaches its programs.
    ::setenv("WSLENV", "USERPROFILE/p:TMPDIR/p", 1);
    auto shared = transport_exec_bounded(Wsl{"Flat"}, {"sh", "-c", "printf %s \"$TMPDIR\""}, 30);
    ::unsetenv("WSLENV");
    EXPECT_EQ(shared ? shared->out.bytes : shared.error(), "/tmp/the-callers-own");
    if (caller) ::setenv("TMPDIR", kept.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  test_support::WslSandbox deep("Quorrin", "quorrin", fs::path(test_support::kMakeRunStandinRoot));
  const fs::path own = deep.distro_dir() / "tmp";
  ASSERT_GT((own / ("tmux-" + uid) / "quorrin").string().size(), 107u);
  const fs::path short_dir = tmpdir_of("Quorrin");
  ASSERT_NE(short_dir, own);
  EXPECT_TRUE(short_dir.filename().string().starts_with("qr-wsl-" + uid + "-")) << short_dir;
  struct stat st{};
  ASSERT_EQ(::lstat(short_dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto up = transport_exec_bounded(Wsl{"Quorrin"}, {"tmux", "-L", "quorrin", "new-session", "-d", "-s", "s", "sleep 60"}, 30);
  ASSERT_TRUE(up.has_value()) << up.error();
  EXPECT_EQ(up->exit_code, 0u) << up->err.bytes;
  auto has = transport_exec_bounded(Wsl{"Quorrin"}, {"tmux", "-L", "quorrin", "has-session", "-t", "=s"}, 30);
  EXPECT_EQ(has->exit_code, 0u) << has->err.bytes;
  std::error_code ec;
  EXPECT_TRUE(fs::is_socket(own / ("tmux-" + uid) / "quorrin", ec)) << "the distribution's /tmp finds the socket";
  {
    // A caller with a temporary folder of its own (a person's shell beside
    // the app, a bench's helper) reaches the same server: the link made
    // first is followed, not replaced by one into that caller's folder.
    test_support::TempDir other_dir{"qr-caller"};
    const std::string other = other_dir.path().string();
    const std::string in_other = "env TMPDIR='" + other + "' wsl.exe -d Quorrin -e ";
    EXPECT_EQ(std::system((in_other + "tmux -L quorrin has-session -t =s").c_str()), 0);
    EXPECT_EQ(std::system((in_other + "sh -c 'test \"$TMUX_TMPDIR\" = \"" + short_dir.string() + "\"'").c_str()), 0);
    EXPECT_EQ(fs::read_symlink(own / ("tmux-" + uid), ec), short_dir / ("tmux-" + uid));
    EXPECT_TRUE(fs::is_empty(other, ec)) << "nothing made in the other caller's folder";
  }
  (void)transport_exec_bounded(Wsl{"Quorrin"}, {"tmux", "-L", "quorrin", "kill-server"}, 30);
  // Opened to others, the short folder is refused: the distribution's own
  // /tmp is named, and tmux itself says why it cannot start there.
  ASSERT_EQ(::chmod(short_dir.c_str(), 0755), 0);
  EXPECT_EQ(tmpdir_of("Quorrin"), own.string());
  ASSERT_EQ(::chmod(short_dir.c_str(), 0700), 0);
}

TEST(transport_e2e, WordsArriveWholeOnBothTransports) {
  V words{"printf", "%s\\0"};
  words.insert(words.end(), kHostile.begin(), kHostile.end());
  for (const auto& t : both()) {
    auto r = transport_exec_bounded(t, words, 30);
    ASSERT_TRUE(r.has_value()) << name_of(t) << ": " << r.error();
    EXPECT_EQ(r->exit_code, 0u) << r->err.bytes;
    EXPECT_EQ(split_nul(r->out.bytes), kHostile) << name_of(t);
  }
}

TEST(transport_e2e, AnOddAliasIsOneWord) {
  vuvudazid::Host h;
  h.id = "h2";
  h.alias = kOddAlias;
  auto target = host_target_resolve(h);
  ASSERT_TRUE(target.has_value()) << target.error();
  // Not a plain file name: the socket is named by a hash.
  EXPECT_EQ(target->ssh.control_path.find("q*x"), std::string::npos);
  HostTransport t = target->ssh;
  auto r = transport_exec_bounded(t, {"printf", "%s", "reached"}, 30);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exit_code, 0u) << r->err.bytes;
  EXPECT_EQ(r->out.bytes, "reached");
  EXPECT_EQ(transport_run_script(t, "echo ok", 30).value(), "ok\n");
  EXPECT_EQ(transport_tmux_control(t, {"-L", "quorrin-odd", "has-session"}).value(), 1);
}

TEST(transport_e2e, ScriptRuns) {
  LogCapture logs;
  for (const auto& t : both()) {
    auto ok = transport_run_script(t, "printf 'one\\r\\ntwo\\n'", 30);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    // Only wsl.exe's output has its CRLF turned into LF.
    EXPECT_EQ(*ok, std::holds_alternative<Wsl>(t) ? "one\ntwo\n" : "one\r\ntwo\n");
    auto three = transport_run_script(t, "printf x; echo oops >&2; exit 3", 30);
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(*three, "x");
    auto gone = transport_run_script(t, "echo printed; exit 255", 30);
    EXPECT_EQ(gone.error(), "host is unreachable over SSH");
  }
  EXPECT_EQ(logs.matching("WARN remote shell non-zero exit code=Some(3) stderr=oops").size(), 2u);
  EXPECT_TRUE(logs.has("INFO transport.wsl op=script outcome=ok dur_ms="));
  EXPECT_TRUE(logs.has("INFO transport.wsl op=script outcome=exit:255 dur_ms="));
  EXPECT_EQ(transport_run_script(Local{}, "true", 5).error(), "cannot probe a non-SSH transport");
}

// The probe reads an SSH host and the app's own distribution alike; only
// this PC's Windows side, which has no shell, is refused.
TEST(transport_e2e, TheProbeReadsBothTransports) {
  // The forge's reachability line asks a loopback host, not the network.
  ::setenv("QUORRIN_FORGE_SSH_HOST", "box", 1);
  for (const auto& t : both()) {
    auto p = host_probe_run(t);
    ASSERT_TRUE(p.has_value()) << name_of(t) << ": " << p.error();
    EXPECT_TRUE(p->reachable) << name_of(t);
    ASSERT_TRUE(p->home.has_value()) << name_of(t);
    EXPECT_TRUE(p->home->starts_with("/")) << *p->home;
    EXPECT_TRUE(p->tmux_path.has_value()) << name_of(t);
    EXPECT_NE(p->cowfs, "unknown") << name_of(t);
  }
  ::unsetenv("QUORRIN_FORGE_SSH_HOST");
  EXPECT_EQ(host_probe_run(Local{}).error(), "cannot probe a non-SSH transport");
}

// The distribution's home waits for a first start of WSL that takes longer
// than half a minute, and is then kept: a second read starts no wsl.exe.
TEST(transport_e2e, TheDistributionsHomeWaitsForASlowFirstStartAndIsKept) {
  test_support::TempDir slow{"slow-wsl"};
  {
    std::ofstream f(slow.path() / "wsl.exe");
    f << "#!/bin/sh\nsleep 35\nPATH=${PATH#*:} exec wsl.exe \"$@\"\n";
  }
  ASSERT_EQ(::chmod((slow.path() / "wsl.exe").c_str(), 0755), 0);
  const std::string saved = std::getenv("PATH");
  host_wsl_forget_all();
  ::setenv("PATH", (slow.path().string() + ":" + saved).c_str(), 1);
  auto first = host_wsl_home(world->wsl.distro());
  ::setenv("PATH", "/nonexistent", 1);
  auto again = host_wsl_home(world->wsl.distro());
  auto with_xdg = host_wsl_home_read(world->wsl.distro());
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, world->wsl.home().string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
  ASSERT_TRUE(with_xdg) << with_xdg.error();
  EXPECT_EQ(with_xdg->home, *first);
}

TEST(transport_e2e, WslFaults) {
  LogCapture logs;
  HostTransport nope = Wsl{"NoSuchDistro"};
  auto r = transport_exec_bounded(nope, {"true"}, 10);
  EXPECT_EQ(r.error(), "distroMissing");
  EXPECT_TRUE(logs.has("INFO transport.wsl op=run outcome=distroMissing"));
  EXPECT_EQ(host_distro_script_run("NoSuchDistro", "true").error(), "distroMissing");
  EXPECT_EQ(transport_run_script(nope, "true", 10).error(), "distroMissing");
  EXPECT_TRUE(logs.has("INFO transport.wsl op=script outcome=distroMissing"));
  EXPECT_EQ(host_distro_script_run(world->wsl.distro(), "exit 255").error(), "distroBroken");
  EXPECT_EQ(host_wsl_home("NoSuchDistro").error(), "distroMissing");
  // The stand-in refuses forms the app does not speak yet, and says which.
  auto list = kit::subprocess_run({.program = "wsl.exe", .args = {"--shutdown"}}, std::nullopt, remote_run_options(10s));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->exit_code, 2u);
  EXPECT_NE(list->err.bytes.find("'--shutdown' is not built yet"), std::string::npos);
  // The distributions are listed one a line, and WSL reports itself there.
  auto names = kit::subprocess_run({.program = "wsl.exe", .args = {"-l", "-q"}}, std::nullopt, remote_run_options(10s));
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->exit_code, 0u);
  EXPECT_NE(("\n" + names->out.bytes).find("\n" + std::string(world->wsl.distro()) + "\n"), std::string::npos)
      << names->out.bytes;
  auto status = kit::subprocess_run({.program = "wsl.exe", .args = {"--status"}}, std::nullopt, remote_run_options(10s));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->exit_code, 0u);
  // Signals and exit codes pass straight through.
  auto sig = transport_exec_bounded(world->wsl_t(), {"sh", "-c", "kill -TERM $$"}, 10);
  EXPECT_EQ(sig->exit_code, 128u + SIGTERM);
  auto code = transport_exec_bounded(world->wsl_t(), {"sh", "-c", "exit 42"}, 10);
  EXPECT_EQ(code->exit_code, 42u);
  // wsl.exe itself missing from PATH.
  const char* path = std::getenv("PATH");
  std::string saved = path ? path : "";
  ::setenv("PATH", "/nonexistent", 1);
  auto missing = transport_exec_bounded(world->wsl_t(), {"true"}, 10);
  auto script = transport_run_script(world->wsl_t(), "true", 10);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(missing.error(), "wslMissing");
  ASSERT_FALSE(script.has_value());
  EXPECT_TRUE(logs.has("INFO transport.wsl op=script outcome=wslMissing"));
}

TEST(transport_e2e, TheStandInsShellFormSplitsWords) {
  // "--" hands its words to bash -c joined by spaces, as the real one does:
  // a word with a space becomes two, which is why the app never uses it.
  auto r = kit::subprocess_run({.program = "wsl.exe", .args = {"-d", world->wsl.distro(), "--", "printf", "%s,", "a b"}},
                               std::nullopt, remote_run_options(10s));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out.bytes, "a,b,");
  auto home = kit::subprocess_run({.program = "wsl.exe", .args = {"-d", world->wsl.distro(), "--cd", "~", "-e", "pwd"}},
                                  std::nullopt, remote_run_options(10s));
  EXPECT_EQ(home->out.bytes, world->wsl.home().string() + "\n");
}

TEST(transport_e2e, FileWritesLandWholeUnderHostileNames) {
  test_support::TempDir d{"quorrin-write"};
  for (const auto& t : both()) {
    for (const auto& piece : {"plain", "a b", "it's", "$HOME;x", "new\nline", "\"q\""}) {
      fs::path p = remote_path_join(PathFlavour::Transport, d.path(), {name_of(t), piece, "run.sh"});
      std::string content = "#!/bin/sh\necho '" + std::string(piece) + "'\n";
      auto w = transport_write_file(t, p, content, true);
      ASSERT_TRUE(w.has_value()) << piece << ": " << w.error();
      std::ifstream f(p, std::ios::binary);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), content);
      EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0755));
      // Nothing but the file is left in its folder.
      EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator()), 1);
    }
    fs::path empty = d.path() / name_of(t) / "empty.json";
    ASSERT_TRUE(transport_write_file(t, empty, "", false).has_value());
    EXPECT_EQ(fs::file_size(empty), 0u);
    EXPECT_EQ(fs::status(empty).permissions() & fs::perms::all, fs::perms(0644));
    // A folder that cannot be made: the error carries the redacted stderr.
    auto bad = transport_write_file(t, "/proc/nope/current.json", "{}", false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("failed to write remote file (exit Some(1)): ")) << bad.error();
  }
}

// A write followed by a command in the same run: the command sees the file
// whole, its exit is the answer, and a write that fails never runs it. A
// secret is 600, and a name already at the temporary file's place is
// neither written through nor left changed.
TEST(transport_e2e, AWriteThenACommandInOneRun) {
  test_support::TempDir d{"quorrin-then"};
  for (const auto& t : both()) {
    const fs::path dir = d.path() / (name_of(t) + " it's");
    const fs::path p = dir / "tok";
    const std::string seen = (dir / "seen").string();
    auto r = transport_write_file_then(t, p, "s3cret", FileMode::secret,
                                       "cat " + transport_shell_quote(p.string()) + " > " + transport_shell_quote(seen) +
                                           "; exit 5");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, 5);
    std::ifstream f(seen);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), "s3cret");
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0600));
    auto ok = transport_write_file_then(t, p, "again", FileMode::secret, "true");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(*ok, 0);
    auto bad = transport_write_file_then(t, "/proc/nope/tok", "x", FileMode::plain,
                                         "touch " + transport_shell_quote(seen + ".ran"));
    EXPECT_FALSE(bad.has_value());
    EXPECT_FALSE(fs::exists(seen + ".ran"));
  }
}

TEST(transport_e2e, AWriteThatBreaksOffLeavesTheOldFile) {
  // The remote side of a write gets fewer bytes than announced: the target
  // keeps its old content and the temporary file is gone.
  test_support::TempDir d{"quorrin-torn"};
  fs::path target = d.path() / "current.json";
  std::ofstream(target) << "{\"old\":true}";
  std::string script = transport_write_file_script(d.path().string(), target.string(), false, 1000);
  auto r = kit::subprocess_run({.program = "bash", .args = {"-c", script}}, std::string_view("{\"half"),
                               remote_run_options(10s));
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->exit_code, 0u);
  std::ifstream f(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), "{\"old\":true}");
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);
}

// Starts `sleep 300` under a shell that reaps it, and answers its pid.
uint32_t start_sleeper(const HostTransport& t) {
  auto pid = transport_run_script(t,
                                  "f=$(mktemp); (setsid sh -c 'sleep 300 & echo $! >\"$0\"; wait' \"$f\" </dev/null "
                                  ">/dev/null 2>&1 &); for i in $(seq 200); do [ -s \"$f\" ] && break; sleep 0.05; "
                                  "done; cat \"$f\"; rm -f \"$f\"",
                                  30);
  EXPECT_TRUE(pid.has_value());
  return static_cast<uint32_t>(std::stoul(pid.value_or("0")));
}

TEST(transport_e2e, KillAndLiveness) {
  for (const auto& t : both()) {
    uint32_t pid = start_sleeper(t);
    ASSERT_GT(pid, 1u);
    EXPECT_TRUE(transport_pid_alive(t, pid));
    ASSERT_TRUE(transport_kill_pid(t, pid, "TERM").has_value());
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = !transport_pid_alive(t, pid);
      if (!gone) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << name_of(t);
    auto again = transport_kill_pid(t, pid, "TERM");
    EXPECT_EQ(again.error(), "kill -TERM exited Some(1)");
  }
  EXPECT_FALSE(transport_pid_alive(world->ssh("deadbox"), 1));  // ssh's 255: not alive
  LogCapture logs;
  EXPECT_TRUE(transport_pid_alive(Local{}, 1));
  EXPECT_TRUE(transport_pid_alive(Local{}, 1));
  EXPECT_EQ(logs.matching("platform.unsupported op=gc.pid_alive").size(), 1u);
  EXPECT_EQ(transport_kill_pid(Local{}, 1, "TERM").error(), "execBoundedNeedsRemoteTransport");
}

TEST(transport_e2e, HangsEndAtTheirTimeOut) {
  LogCapture logs;
  for (const auto& t : both()) {
    auto t0 = Clock::now();
    // exec: the shell becomes the sleeper, so ending it at the time-out
    // leaves nothing running (the runner ends only its direct child).
    auto r = transport_run_script(t, "exec sleep 600", 2);
    auto took = Clock::now() - t0;
    EXPECT_EQ(r.error(), "remote shell timed out after 2s");
    EXPECT_LT(took, 2s + kGrace + 3s) << name_of(t);
    auto e = transport_exec_bounded(t, {"sleep", "600"}, 1);
    EXPECT_EQ(e.error(), "transport exec timed out after 1s");
  }
  EXPECT_EQ(logs.matching("WARN remote.timed_out op=remote shell budget_ms=2000").size(), 2u);
  EXPECT_TRUE(logs.has("INFO transport.wsl op=script outcome=exit:timeout"));
}

TEST(transport_e2e, HundredMebibytesOfOutputAreCut) {
  for (const auto& t : both()) {
    auto r = transport_run_script(t, "head -c 104857600 /dev/zero", 120);
    EXPECT_EQ(r.error(), "remote shell printed more output than is read (67108864 bytes kept)") << name_of(t);
    auto g = transport_run_script(t, "head -c 104857600 /dev/zero; exit 255", 120);
    EXPECT_EQ(g.error(), "host is unreachable over SSH");
    auto e = transport_exec_bounded(t, {"head", "-c", "104857600", "/dev/zero"}, 120);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->out.truncated);
    EXPECT_EQ(e->out.bytes.size(), kStdoutCap);
  }
}

TEST(transport_e2e, HostGoneMidRun) {
  // A host of its own, so the others keep theirs.
  test_support::TempDir dir{"quorrin-sshd-gone"};
  test_support::LocalSshd gone(dir.path());
  test_support::TempDir home{"quorrin-gone-home"};
  // Its own alias in the distribution's config, next to the shared ones.
  fs::path cfg = world->wsl.home() / ".ssh" / "config";
  std::ifstream in(cfg);
  std::string before((std::istreambuf_iterator<char>(in)), {});
  gone.write_client_config(home.path(), {"gonebox"});
  std::ifstream extra(home.path() / ".ssh" / "config");
  std::string extra_text((std::istreambuf_iterator<char>(extra)), {});
  std::ofstream(cfg, std::ios::app) << extra_text;
  HostTransport t = world->ssh("gonebox");
  ASSERT_TRUE(transport_run_script(t, "true", 30).has_value());
  std::thread killer([&] {
    std::this_thread::sleep_for(500ms);
    gone.kill_all();
  });
  auto t0 = Clock::now();
  auto r = transport_run_script(t, "echo started; sleep 60", 60);
  auto took = Clock::now() - t0;
  killer.join();
  EXPECT_EQ(r.error(), "host is unreachable over SSH");
  EXPECT_LT(took, 20s);
  auto w = transport_exec_bounded(t, {"true"}, 30);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->exit_code, 255u);
  std::ofstream(cfg, std::ios::trunc) << before;
}

TEST(transport_e2e, TmuxControlOnPrivateSockets) {
  LogCapture logs;
  // tmux itself escapes "$" and '"' in session names; the rest of the
  // hostile characters go into the name, "$" and backquotes into a format.
  const std::string session = "a b;'q";
  for (const auto& t : both()) {
    const std::string sock = "quorrin-test-" + name_of(t);
    V make{"-L", sock, "new-session", "-d", "-s", session, "sleep 300"};
    auto made = transport_tmux_control(t, make);
    if (made != 0) {
      auto diag = kit::subprocess_run(transport_tmux_command(t, make), std::nullopt, remote_run_options(30s));
      ADD_FAILURE() << name_of(t) << ": " << (diag ? diag->err.bytes : diag.error().text());
    }
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(*made, 0) << name_of(t);
    EXPECT_EQ(transport_tmux_control(t, {"-L", sock, "has-session", "-t", "=" + session}).value(), 0);
    EXPECT_EQ(transport_tmux_control(t, {"-L", sock, "has-session", "-t", "=missing"}).value(), 1);
    // Format placeholders reach tmux unexpanded by any shell.
    auto cmd = transport_tmux_command(t, {"-L", sock, "list-sessions", "-F", "#{session_name}|$HOME;`id`"});
    auto out = kit::subprocess_run(cmd, std::nullopt, remote_run_options(30s));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->out.bytes, session + "|$HOME;`id`\n");
    EXPECT_EQ(transport_tmux_control(t, {"-L", sock, "kill-server"}).value(), 0);
  }
  // The sockets are in the test's own folders: the distribution's tmux
  // server in the distribution's own, apart from this machine's.
  EXPECT_FALSE(fs::is_empty(world->wsl.distro_dir() / "tmp"));
  EXPECT_TRUE(fs::is_empty(world->tmux_local.path()));
  EXPECT_FALSE(fs::is_empty(world->sshd.tmux_dir()));
  EXPECT_TRUE(logs.has("INFO transport.wsl op=run outcome=exit:1"));
  EXPECT_FALSE(logs.has("transport.master"));
  EXPECT_EQ(transport_tmux_control(world->ssh("deadbox"), {"ls"}).value(), 255);
  EXPECT_TRUE(logs.has("WARN transport.master outcome=unreachable op=tmux"));
}

TEST(transport_e2e, InteractiveCommandLinesKeepWords) {
  // No terminal here: ssh says so and runs the command anyway.
  V words{"printf", "%s\\0"};
  words.insert(words.end(), kHostile.begin(), kHostile.end() - 2);
  for (const auto& t : both()) {
    PtyCommand p = transport_interactive_command(t, words);
    platform::Command c{.program = p.program, .args = p.args};
    for (auto& [k, v] : p.env_set) c.env.emplace_back(k, v);
    auto r = kit::subprocess_run(c, std::nullopt, remote_run_options(30s));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(split_nul(r->out.bytes), V(kHostile.begin(), kHostile.end() - 2)) << name_of(t);
  }
}

TEST(transport_e2e, ControlPathsNearTheSocketLimit) {
  // Socket folders around the limit: every path the transport picks lets
  // ssh form its master; the alias form at 100 bytes (what ssh's temporary
  // suffix does not fit) does not.
  // Its path is the first part of each folder, so it must be shorter.
  test_support::TempDir base{"q", 38};
  for (size_t folder_len : {40u, 49u, 50u, 68u, 69u}) {
    // Inside the test's folder: its name is only the first part.
    std::string folder = base.path().string() + "/";
    ASSERT_LT(folder.size(), 40u);
    while (folder.size() < folder_len) folder += folder.size() % 10 == 9 ? '/' : 'd';
    while (folder.back() == '/') folder.pop_back(), folder += 'e';
    fs::create_directories(folder);
    std::string alias = "box";
    std::string path = transport_control_path_in(folder, alias);
    HostTransport t = Ssh{alias, path};
    auto r = transport_exec_bounded(t, {"true"}, 30);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->exit_code, 0u) << path << ": " << r->err.bytes;
    EXPECT_EQ(r->err.bytes.find("too long"), std::string::npos) << path << ": " << r->err.bytes;
    auto check = transport_exec_bounded(world->wsl_t(),
                                        {"ssh", "-O", "check", "-o", "ControlPath=" + ssh_option_path(path), alias}, 30);
    EXPECT_EQ(check->exit_code, 0u) << path << ": " << check->err.bytes;
    transport_exec_bounded(world->wsl_t(), {"ssh", "-O", "exit", "-o", "ControlPath=" + ssh_option_path(path), alias}, 30);
  }
  std::string folder = base.path().string() + "/";
  while (folder.size() < 100 - 9) folder += 'z';
  fs::create_directories(folder);
  std::string hundred = folder + "/box.sock";
  ASSERT_EQ(hundred.size(), 100u);
  auto r = transport_exec_bounded(Ssh{"box", hundred}, {"true"}, 30);
  EXPECT_NE(r->err.bytes.find("too long"), std::string::npos) << r->err.bytes;
}

TEST(transport_e2e, GitRemotesAndBranchesThroughTheHost) {
  // A repository whose path and branch hold what git allows and a shell
  // would take apart.
  test_support::TempDir d{"quorrin-git"};
  const std::string repo = (d.path() / "my repo's $x;y").string();
  const std::string branch = "x$y;z'q\"w`id`";
  const std::vector<std::pair<std::string, std::string>> who = {{"GIT_AUTHOR_NAME", "t"}, {"GIT_AUTHOR_EMAIL", "t@e"},
                                                                {"GIT_COMMITTER_NAME", "t"}, {"GIT_COMMITTER_EMAIL", "t@e"}};
  ASSERT_EQ(test_support::run_program({"git", "init", "-q", repo}, who).code, 0);
  ASSERT_EQ(test_support::run_program({"git", "-C", repo, "commit", "-q", "--allow-empty", "-m", "init"}, who).code, 0);
  ASSERT_EQ(test_support::run_program({"git", "-C", repo, "branch", "--", branch}, who).code, 0);
  for (const auto& t : both()) {
    auto r = transport_exec_bounded(t, {"git", "-C", repo, "rev-parse", "--verify", "--quiet", "refs/heads/" + branch}, 30);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->exit_code, 0u) << name_of(t) << ": " << r->err.bytes;
    EXPECT_EQ(r->out.bytes.size(), 41u);
  }
  // From the distribution, git reaches the host by its alias, as a clone on
  // the host would reach a forge.
  const std::string url = "box:" + repo;
  auto ls = transport_exec_bounded(world->wsl_t(), {"git", "ls-remote", url, "refs/heads/" + branch}, 60);
  ASSERT_TRUE(ls.has_value()) << ls.error();
  EXPECT_EQ(ls->exit_code, 0u) << ls->err.bytes;
  EXPECT_TRUE(ls->out.bytes.ends_with("\trefs/heads/" + branch + "\n")) << ls->out.bytes;
}

TEST(transport_e2e, SecretsNeverReachTheLog) {
  LogCapture logs;
  const std::string secret = "hunter2-Zq9vX7bLmN3pQr5tYw8k";  // 28 characters, mixed
  for (const auto& t : both()) {
    (void)transport_run_script(t, "echo 'password=" + secret + "' >&2; echo token: " + secret + " >&2; exit 4", 30);
    (void)transport_exec_bounded(t, {"sh", "-c", "echo \"$1\" >&2; exit 3", "sh", "Authorization: Bearer " + secret}, 30);
    auto w = transport_write_file(t, "/proc/nope/x " + secret, "content " + secret, false);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().find(secret), std::string::npos) << w.error();
    (void)transport_run_script(t, "sleep 5 # secret=" + secret, 1);
    (void)transport_tmux_control(t, {"-L", "quorrin-secret", "has-session", "-t", "api_key=" + secret});
  }
  ASSERT_FALSE(logs.lines().empty());
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("Zq9vX7bLmN3pQr5tYw8k"), std::string::npos) << l;
  EXPECT_TRUE(logs.has(std::string(kMask)));
}

}  // namespace
}  // namespace quorrin::transport
