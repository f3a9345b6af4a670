// The cleanup's host scripts and checks on real trees: the readers of what
// the scripts print, root resolution under dash and bash here and over the
// local sshd, the process scans against processes started for the test,
// the scope of this PC's removals, and markers decided against instance
// declarations held by real locks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "base/crypto/crypto.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/agents/cleanup_scans.h"
#include "plugin/agents/records.h"
#include "plugin/kernel/app_state.h"
#include "plugin/lifecycle/cleanup_exec.h"
#include "plugin/lifecycle/cleanup_resume.h"
#include "plugin/agents/cleanup_gates.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/instances.h"
#include "plugin/engine_link/conn_io.h"
#include "plugin/engine_link/launch.h"
#include "plugin/lifecycle/orphan_sweep.h"
#include "plugin/lifecycle/removal.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/tmux_control.h"
#include "plugin/lifecycle/lifecycle_state.h"
#include "plugin/startup.h"
#include "tests/support/host_engine_link.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::agents {
namespace {

namespace vz = vuvudazid;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Answers = std::vector<std::optional<std::string>>;
using test_support::LogCapture;

std::string all_lines(const LogCapture& l) {
  std::string s;
  for (const auto& x : l.lines()) s += x + "\n";
  return s;
}

TEST(CleanupRootResolveParse, AnswersOnlyACompleteWellFormedListing) {
  const std::string end = "END-OF-ROOT-RESOLUTION\n";
  struct Case {
    const char* name;
    std::string out;
    size_t count;
    std::optional<Answers> want;
  };
  const Case cases[] = {
      {"both kinds", "R\t0\t/x/b/c\nL\t1\n" + end, 2, Answers{"/x/b/c", std::nullopt}},
      {"crlf endings", "R\t0\t/a\r\n" + std::string("END-OF-ROOT-RESOLUTION\r\n"), 1, Answers{"/a"}},
      {"tab kept in path", "R\t0\t/a\tb\n" + end, 1, Answers{"/a\tb"}},
      {"other kinds ignored", "X\tjunk\nRR\t0\t/z\nR\t+0\t/a\n" + end, 1, Answers{"/a"}},
      {"lines after the end unread", "R\t0\t/a\n" + end + "garbage\n", 1, Answers{"/a"}},
      {"relative path", "R\t0\ta\n" + end, 1, std::nullopt},
      {"L with a third field", "L\t0\t/a\n" + end, 1, std::nullopt},
      {"R without path", "R\t0\n" + end, 1, std::nullopt},
      {"R with empty path", "R\t0\t\n" + end, 1, std::nullopt},
      {"repeated index", "R\t0\t/a\nL\t0\n" + end, 1, std::nullopt},
      {"index equal to count", "R\t1\t/a\n" + end, 1, std::nullopt},
      {"negative index", "R\t-1\t/a\n" + end, 1, std::nullopt},
      {"lone plus", "R\t+\t/a\n" + end, 1, std::nullopt},
      {"index too large", "R\t18446744073709551616\t/a\n" + end, 1, std::nullopt},
      {"unanswered index", "R\t0\t/a\n" + end, 2, std::nullopt},
      {"end line with blanks", "R\t0\t/a\nEND-OF-ROOT-RESOLUTION  \n", 1, std::nullopt},
      {"no end line", "R\t0\t/a\n", 1, std::nullopt},
      {"no paths, end only", end, 0, Answers{}},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanup_root_resolve_parse(c.out, c.count), c.want) << c.name;
}

TEST(CleanupScanParsers, FootprintWorkerAndArgsListings) {
  using Cwds = std::vector<ProcessCwd>;
  using namespace std::string_literals;
  const std::string end = "END-OF-FOOTPRINT-SCAN\0"s;
  // The footprint scan's records end with a NUL.
  auto r = [](std::string rec) { return rec + '\0'; };
  struct Case {
    const char* name;
    std::string out;
    std::optional<Cwds> want;
  };
  const Case cases[] = {
      {"folder with tab", r("C\t12\t/home/u/a b\tc") + end, Cwds{{12, "/home/u/a b\tc"}}},
      {"U anywhere", r("C\t12\t/a") + r("U\t13") + end, std::nullopt},
      {"P only", r("P\t9") + end, Cwds{}},
      {"plus sign", r("C\t+42\t/a") + end, Cwds{{42, "/a"}}},
      {"bad records skipped",
       r("C\t-1\t/a") + r("C\t\t/a") + r("C\t5\t") + r("CX\t6\t/a") + r("C\t4294967296\t/a") + r("C\t7\t/ok") + end,
       Cwds{{7, "/ok"}}},
      {"end with cr and blanks", r("C\t1\t/a") + "  END-OF-FOOTPRINT-SCAN \r\n", Cwds{{1, "/a"}}},
      // A folder's name is the folder's, whatever lines it holds: it ends,
      // voids or adds no record.
      {"newline and end line in a folder", r("C\t5\t/o/x\nEND-OF-FOOTPRINT-SCAN") + r("C\t6\t/clone") + end,
       Cwds{{5, "/o/x\nEND-OF-FOOTPRINT-SCAN"}, {6, "/clone"}}},
      {"U line in a folder", r("C\t5\t/o/x\nU\t1") + end, Cwds{{5, "/o/x\nU\t1"}}},
      {"C line in a folder", r("C\t5\t/o/x\nC\t7\t/clone") + end, Cwds{{5, "/o/x\nC\t7\t/clone"}}},
      {"folder ending in newlines", r("C\t5\t/o/x\n\n") + end, Cwds{{5, "/o/x\n\n"}}},
      {"no end", r("C\t1\t/a"), std::nullopt},
      {"end cut short", r("C\t1\t/a") + "END-OF-FOOTPRINT", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(footprint_scan_parse(c.out), c.want) << c.name;

  const std::string end_line = "END-OF-FOOTPRINT-SCAN\n";
  EXPECT_EQ(cleanup_worker_scan_parse("W\t5\nW\tx\nQ\t6\nW\t +7 \n" + end_line), (std::vector<uint32_t>{5, 7}));
  EXPECT_EQ(cleanup_worker_scan_parse("W\t5\n"), std::nullopt);
  EXPECT_EQ(cleanup_worker_scan_parse(end_line), std::vector<uint32_t>{});

  auto args = process_args_parse("  10 /usr/bin/tmux new -d\n 20 -bash\n30\nx 1\n 10 sleep 5 \n 40  \n");
  EXPECT_EQ(args, (std::map<uint32_t, std::string>{{10, "sleep 5"}, {20, "-bash"}, {40, ""}}));
}

TEST(CleanupScanScripts, MarkersNeverStandWholeInTheScripts) {
  const std::string op = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  const std::string s = cleanup_worker_scan_script(op);
  // The 54-character marker argument is split after its 27th character.
  EXPECT_NE(s.find("a=\"vuvudazid-cleanup-0f1e2d3c-\"\"4b5a-4978-8695-a4b3c2d1e0f9\""), std::string::npos) << s;
  EXPECT_EQ(s.find("vuvudazid-cleanup-" + op), std::string::npos);
  EXPECT_NE(s.find("n=\"QUORRIN_C\"\"LEANUP_OP=\"'" + op + "'"), std::string::npos);
  EXPECT_EQ(s.find("QUORRIN_CLEANUP_OP"), std::string::npos);
}

// The shells a host may have for `sh`.
std::vector<std::string> shells() {
  std::vector<std::string> out;
  for (const char* s : {"/bin/dash", "/bin/bash"})
    if (::access(s, X_OK) == 0) out.emplace_back(s);
  return out;
}

TEST(CleanupRootResolveScript, FollowsLinksOfRealTreesUnderDashAndBash) {
  test_support::TempDir tmp{"qr-resolve"};
  const stdfs::path t = stdfs::canonical(tmp.path());
  stdfs::create_directories(t / "x");
  stdfs::create_directories(t / "home");
  stdfs::create_directories(t / "tree/clones/p");
  stdfs::create_directory_symlink(t / "x", t / "a");
  stdfs::create_directory_symlink(t / "home", t / "tree/clones/p/to-home");
  stdfs::create_symlink(t / "nowhere", t / "dangling");
  std::ofstream(t / "file") << "f";
  stdfs::create_symlink(t / "file", t / "to-file");
  stdfs::create_directories(t / "nl\n");
  const std::vector<std::string> paths{
      (t / "a/b/c").string(),            // missing below a link
      (t / "tree/clones/p/to-home").string(),
      (t / "dangling/x").string(),       // through a dangling link
      (t / "to-file").string(),          // link to a file
      (t / "file").string(),             // a plain file keeps its name
      "relative/path",
      (t / "nl\n").string(),             // newline in the answer
      "/",
  };
  const Answers want{(t / "x/b/c").string(), (t / "home").string(), std::nullopt, std::nullopt,
                     (t / "file").string(), std::nullopt, std::nullopt, "/"};
  ASSERT_FALSE(shells().empty());
  for (const auto& sh : shells()) {
    auto r = test_support::run_program({sh, "-c", cleanup_root_resolve_script(paths)});
    ASSERT_EQ(r.code, 0) << sh;
    EXPECT_EQ(cleanup_root_resolve_parse(r.out, paths.size()), want) << sh << "\n" << r.out;
  }
}

// Waits until the forked `pid` runs its new program (its command line is no
// longer this test's) and, with `term_ignored`, ignores TERM.
void exec_wait(pid_t pid, bool term_ignored = false) {
  auto read_all = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const std::string self = read_all("/proc/self/cmdline");
  const std::string proc = "/proc/" + std::to_string(pid);
  auto ignores_term = [&] {
    std::istringstream st(read_all(proc + "/status"));
    for (std::string line; std::getline(st, line);)
      if (line.starts_with("SigIgn:")) return ((std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1) != 0;
    return false;
  };
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    const std::string cmd = read_all(proc + "/cmdline");
    if (!cmd.empty() && cmd != self && (!term_ignored || ignores_term())) return;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "pid " << pid << " never ran its program";
}
// A child started in `cwd` with extra environment, its argv[0] `name`.
pid_t start_in(const stdfs::path& cwd, const std::string& name, const std::vector<std::string>& env = {},
               bool ignore_term = false) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    for (const auto& e : env) ::putenv(::strdup(e.c_str()));
    if (ignore_term) {
      ::execl("/bin/sh", name.c_str(), "-c", "trap '' TERM; while :; do sleep 1; done", static_cast<char*>(nullptr));
    } else {
      ::execl("/bin/sleep", name.c_str(), "30", static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  return pid;
}
void reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}
// Ends a child the test started however the test ends, an assertion's
// early return too: a child left running (one that ignores TERM above
// all) would hold the test runner's output open. A child the test has
// reaped itself is left alone, so no other process's number is hit.
struct Reaped {
  pid_t pid;
  explicit Reaped(pid_t p) : pid(p) {}
  Reaped(const Reaped&) = delete;
  Reaped& operator=(const Reaped&) = delete;
  ~Reaped() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) reap(pid);
  }
};
TEST(CleanupScanScripts, FootprintAndWorkerScansFindTheTestsProcesses) {
  test_support::TempDir tmp{"qr-scan"};
  const stdfs::path clone = stdfs::canonical(tmp.path()) / "clone";
  stdfs::create_directories(clone / "sub");
  const std::string op = crypto::uuid_v4();
  const pid_t in_clone = start_in(clone / "sub", "sleep");
  Reaped in_clone_reaped{in_clone};
  const pid_t by_env = start_in(tmp.path(), "sleep", {"QUORRIN_CLEANUP_OP=" + op});
  Reaped by_env_reaped{by_env};
  const pid_t by_arg = start_in(tmp.path(), "vuvudazid-cleanup-" + op);
  Reaped by_arg_reaped{by_arg};
  const pid_t other_op = start_in(tmp.path(), "sleep", {"QUORRIN_CLEANUP_OP=" + crypto::uuid_v4()});
  Reaped other_op_reaped{other_op};
  // A process whose folder was removed under it is still listed, under the
  // name the kernel gives it.
  stdfs::create_directories(clone / "gone");
  const pid_t in_removed = start_in(clone / "gone", "sleep");
  Reaped in_removed_reaped{in_removed};
  for (pid_t p : {in_clone, by_env, by_arg, other_op, in_removed}) exec_wait(p);
  stdfs::remove(clone / "gone");
  for (const auto& sh : shells()) {
    auto fp = test_support::run_program({sh, "-c", footprint_scan_script()});
    ASSERT_EQ(fp.code, 0) << sh;
    auto cwds = footprint_scan_parse(fp.out);
    ASSERT_TRUE(cwds) << sh << "\n" << fp.out;
    EXPECT_TRUE(std::any_of(cwds->begin(), cwds->end(), [&](const ProcessCwd& c) {
      return c.pid == static_cast<uint32_t>(in_clone) && c.cwd == (clone / "sub").string();
    })) << sh;
    EXPECT_TRUE(std::any_of(cwds->begin(), cwds->end(), [&](const ProcessCwd& c) {
      return c.pid == static_cast<uint32_t>(in_removed) && c.cwd == (clone / "gone").string() + " (deleted)";
    })) << sh << "\n" << fp.out;
    EXPECT_FALSE(std::any_of(cwds->begin(), cwds->end(), [](const ProcessCwd& c) { return c.cwd.starts_with("/proc/"); }))
        << sh << "\n" << fp.out;
    auto ws = test_support::run_program({sh, "-c", cleanup_worker_scan_script(op)});
    auto workers = cleanup_worker_scan_parse(ws.out);
    ASSERT_TRUE(workers) << sh << "\n" << ws.out;
    std::vector<uint32_t> sorted = *workers;
    std::sort(sorted.begin(), sorted.end());
    std::vector<uint32_t> want{static_cast<uint32_t>(by_env), static_cast<uint32_t>(by_arg)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted, want) << sh << ": the scan found itself or missed a worker";
  }
  for (pid_t p : {in_clone, by_env, by_arg, other_op, in_removed}) reap(p);
}

// `script` under `sh` in a user namespace of its own, as the app's
// distribution runs every command: from there no process of this machine
// has a folder or an environment the script may read. PATH names `bin`, an
// empty folder, so any program the script would start is not found.
test_support::Finished run_in_own_user_namespace(const std::string& sh, const std::string& script,
                                                 const stdfs::path& bin) {
  const std::string map_uid = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1\n";
  const std::string map_gid = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1\n";
  const std::string path = "PATH=" + bin.string();
  char* const envp[] = {const_cast<char*>(path.c_str()), nullptr};
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    auto put = [](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(121);
      ::close(fd);
    };
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(120);
    put("/proc/self/setgroups", "deny");
    put("/proc/self/uid_map", map_uid);
    put("/proc/self/gid_map", map_gid);
    ::execle(sh.c_str(), sh.c_str(), "-c", script.c_str(), static_cast<char*>(nullptr), envp);
    ::_exit(127);
  }
  ::close(out[1]);
  test_support::Finished f;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) f.out.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  f.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return f;
}

// From another user namespace every process of the machine is the user's
// and none can be read: the scan is inconclusive (nothing proves a process
// it cannot read works elsewhere), says so for each one, a process of the
// test's among them, and starts no program for any (a busy machine's
// hundreds of them outlasted the scan's bound when it did).
TEST(CleanupScanScripts, TheFootprintScanFromAnotherUserNamespaceStartsNoProgram) {
  test_support::TempDir tmp{"qr-scan-ns"};
  const stdfs::path bin = tmp.path() / "no-programs";
  stdfs::create_directories(bin);
  const pid_t sleeper = start_in(tmp.path(), "sleep");
  Reaped reaped{sleeper};
  exec_wait(sleeper);
  for (const auto& sh : shells()) {
    auto fp = run_in_own_user_namespace(sh, footprint_scan_script(), bin);
    ASSERT_EQ(fp.code, 0) << sh << "\n" << fp.out;
    EXPECT_FALSE(footprint_scan_parse(fp.out)) << sh << ": processes it cannot read passed for clear\n" << fp.out;
    EXPECT_NE(fp.out.find("U\t" + std::to_string(sleeper) + '\0'), std::string::npos) << sh << "\n" << fp.out;
  }
}

// A process of the tests' that works in its folder until its standard
// input ends, in the form a test asks for (this program started again with
// QUORRIN_TEST_FOOTPRINT_HOLDER in its environment; main dispatches here):
// "undumpable" may not be looked into, "leaderless" has its main thread
// ended while another runs on, "plain" is an ordinary process. It says
// "ready" once it is so.
void holder_ready() { (void)!::write(1, "ready\n", 6); }
void holder_wait_end() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}
}  // namespace
int footprint_holder_main(std::string_view mode) {
  if (mode == "undumpable" && ::prctl(PR_SET_DUMPABLE, 0) != 0) return 3;
  if (mode == "leaderless") {
    // Two threads run on: the process is still one.
    std::thread([] {
      for (;;) ::pause();
    }).detach();
    std::thread([] {
      for (;;) {
        std::ifstream st("/proc/self/stat");
        std::string line;
        std::getline(st, line);
        const size_t close = line.rfind(") ");
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') break;
        std::this_thread::sleep_for(1ms);
      }
      holder_ready();
      holder_wait_end();
      ::_exit(0);
    }).detach();
    ::syscall(SYS_exit, 0);
  }
  holder_ready();
  holder_wait_end();
  return 0;
}
namespace {

struct Holder {
  pid_t pid = -1;
  int in = -1;
  Holder() = default;
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { end(); }
  // Ends it: its input closed, the process (or the wsl.exe it runs under)
  // waited for.
  void end() {
    if (in >= 0) ::close(in);
    in = -1;
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};
// Starts `argv` (found on PATH) as a holder in `mode`, in `cwd` when given,
// and waits until it is ready.
std::unique_ptr<Holder> holder_start(const std::vector<std::string>& argv, const std::optional<stdfs::path>& cwd,
                                     const std::string& mode) {
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto h = std::make_unique<Holder>();
  h->pid = ::fork();
  if (h->pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (cwd && ::chdir(cwd->c_str()) != 0) ::_exit(127);
    ::setenv("QUORRIN_TEST_FOOTPRINT_HOLDER", mode.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  h->in = in[1];
  std::string said;
  char buf[64];
  for (ssize_t n; said.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  EXPECT_EQ(said, "ready\n") << mode << " holder in " << (cwd ? cwd->string() : std::string("?"));
  return h;
}
std::string self_exe() { return stdfs::read_symlink("/proc/self/exe").string(); }

using HolderLaunch = std::function<std::unique_ptr<Holder>(const stdfs::path& cwd, const std::string& mode)>;

// A removal's process check of `clone` over `t`: refused while a process
// works there, an ordinary one, one that may not be looked into or one
// whose main thread has ended, and clear once it ends; folders elsewhere
// whose names hold the scan's own lines neither end, void nor add to it.
void footprint_check_cases(const transport::HostTransport& t, const Footprint& f, const stdfs::path& clone,
                           const stdfs::path& outside, const HolderLaunch& launch) {
  auto count = [&](const std::string& what) -> std::optional<size_t> {
    auto scan = footprint_process_scan(t, f);
    if (!scan) {
      EXPECT_EQ(scan.error(), PreflightReason::scanIncomplete) << what;
      return std::nullopt;
    }
    return *scan;
  };
  auto clear = [&](const std::string& what) { EXPECT_EQ(count(what), std::optional<size_t>(0)) << what; };
  stdfs::create_directories(clone / "src");
  clear("nothing in the clone");
  {
    auto plain = launch(clone / "src", "plain");
    EXPECT_EQ(count("plain"), std::optional<size_t>(1)) << "a process another command started";
  }
  for (const std::string mode : {"undumpable", "leaderless"}) {
    auto h = launch(clone / "src", mode);
    const auto n = count(mode);
    EXPECT_TRUE(!n || *n > 0) << mode << ": the removal would go through";
    // Read through its threads, a leaderless process counts once.
    if (mode == "leaderless") {
      EXPECT_EQ(n, std::optional<size_t>(1)) << mode;
    }
    h->end();
    clear(mode + " ended");
  }
  const stdfs::path ends = outside / "x\nEND-OF-FOOTPRINT-SCAN", voids = outside / "y\nU\t1",
                    adds = outside / ("z\nC\t1\t" + clone.string()), inside = clone / "n\nm";
  for (const auto& d : {ends, voids, adds, inside}) stdfs::create_directories(d);
  auto ender = launch(ends, "plain");
  auto voider = launch(voids, "plain");
  auto adder = launch(adds, "plain");
  clear("names holding the scan's lines, outside the clone");
  {
    auto in_newline = launch(inside, "plain");
    EXPECT_EQ(count("a newline in the folder"), std::optional<size_t>(1));
  }
  clear("the one inside ended");
}

// This PC's distribution as the app installs it (its commands run in the
// distribution's own namespaces) with its default user.
struct InstalledDistro {
  test_support::WslSandbox wsl{"Plain"};
  test_support::TempDir disk{"qr-disk"};
  const std::string name = "Inst";
  InstalledDistro() {
    auto ok = [](const std::vector<std::string>& argv) {
      auto r = test_support::run_program(argv);
      EXPECT_EQ(r.code, 0) << argv[1] << " " << argv[2] << "\n" << r.out;
    };
    ok({"wsl.exe", "--install", "Ubuntu-24.04", "--name", name, "--location", disk.path().string(), "--web-download",
        "--no-launch"});
    ok({"wsl.exe", "-d", name, "-u", "root", "-e", "useradd", "-m", "-s", "/bin/sh", "quorrin"});
    ok({"wsl.exe", "--manage", name, "--set-default-user", "quorrin"});
  }
  // Nothing of the distribution runs on after the test.
  ~InstalledDistro() { (void)test_support::run_program({"wsl.exe", "--terminate", name}); }
  stdfs::path home() const { return wsl.root() / name / "home/quorrin"; }
};

// Inside the distribution: a process one command started is found by
// another command's scan, as are the ones it may not look into, and the
// machine's own processes, which it cannot see, make no scan inconclusive.
TEST(CleanupInDistribution, TheProcessCheckSeesWhatOtherCommandsStarted) {
  InstalledDistro d;
  const stdfs::path clone = d.home() / ".quorrin/projects/p/a1";
  footprint_check_cases(transport::Wsl{d.name}, Footprint{"local", {{clone.string(), false}}, {}, std::nullopt}, clone,
                        d.home() / "elsewhere", [&](const stdfs::path& cwd, const std::string& mode) {
                          return holder_start({"wsl.exe", "-d", d.name, "--cd", cwd.string(), "-e", self_exe()},
                                              std::nullopt, mode);
                        });
}

// This PC's removals: strictly below the trees its clones live in, never
// through a link.
TEST(CleanupLocalScope, RootsOutsideTheTreesOrThroughLinksEscape) {
  test_support::TempDir tmp{"qr-scope"};
  const stdfs::path t = stdfs::canonical(tmp.path());
  const stdfs::path tree = t / "home/.quorrin/projects", home = t / "home", elsewhere = t / "elsewhere";
  stdfs::create_directories(tree / "p/a1/src");
  stdfs::create_directories(tree / "p/real");
  stdfs::create_directories(elsewhere / "victim");
  stdfs::create_directories(t / "home/.quorrin/projects-old/x");
  stdfs::create_directory_symlink(home, tree / "p/to-home");
  stdfs::create_directory_symlink(elsewhere, tree / "out");
  stdfs::create_directory_symlink(tree / "p", tree / "p-link");
  const std::vector<stdfs::path> trees{tree};
  struct Case {
    const char* name;
    std::string root;
    bool inside;
  };
  const Case cases[] = {
      {"a clone", (tree / "p/a1").string(), true},
      {"a clone not made yet", (tree / "p/a9").string(), true},
      {"a whole project", (tree / "p").string(), true},
      {"the tree itself", tree.string(), false},
      {"the tree with a slash", tree.string() + "/", false},
      {"home", home.string(), false},
      {"beside the tree", (t / "home/.quorrin/projects-old/x").string(), false},
      {"through ..", (tree / "p/../../projects-old/x").string(), false},
      {"through . ", (tree / "p/./a1").string(), false},
      {"relative", "p/a1", false},
      // Gone as a link: the walk removes it without following it.
      {"a root that is a link", (tree / "p/to-home").string(), true},
      {"a parent linked out", (tree / "out/victim").string(), false},
      // A link between the tree and the root is never walked through.
      {"a parent linked inside", (tree / "p-link/a1").string(), false},
  };
  for (const auto& c : cases) {
    Footprint f{"local", {{c.root, false}}, {}, std::nullopt};
    auto r = cleanup_local_roots_check(trees, f);
    EXPECT_EQ(!r.has_value(), c.inside) << c.name;
    if (r) {
      EXPECT_EQ(cleanup_refusal_word(*r), "rootEscapes") << c.name;
    }
  }
  // Every root counts: one bad root refuses the footprint.
  Footprint two{"local", {{(tree / "p/a1").string(), false}, {home.string(), false}}, {}, std::nullopt};
  EXPECT_TRUE(cleanup_local_roots_check(trees, two));
  // No tree: nothing is inside.
  EXPECT_TRUE(cleanup_local_roots_check({}, Footprint{"local", {{(tree / "p/a1").string(), false}}, {}, std::nullopt}));
}

// The app's side of a cleanup: its folders, its document and, for the
// peers, instance declarations held under real locks.
struct LocalWorld {
  test_support::WslSandbox wsl;
  test_support::TempDir dir{"qr-cleanup"};
  std::optional<std::string> old_home;
  AppState st;
  // This PC's engine, which a teardown asks what it still runs in the roots.
  test_support::EngineE2e engine{test_support::host_engine_options()};
  std::optional<test_support::HostEngineLink> engine_link;

  LocalWorld() {
    if (const char* h = std::getenv("HOME")) old_home = h;
    stdfs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    st.folders = std::make_shared<vz::FixedAppFolders>(dir / "c", dir / "d", dir / "h");
    engine_link.emplace(st, "local", engine.port());
    declare_self();
    store({});
  }
  ~LocalWorld() {
    engine_link.reset();
    st.get<LifecycleState>().declaration.lock()->reset();
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
  }
  stdfs::path instances() { return *vz::vuvudazid_instances_dir(*st.folders); }
  stdfs::path projects() { return dir / "home/.quorrin/projects"; }
  // A declaration this process holds locked, as a running instance does.
  int hold_declaration(const std::string& id) {
    stdfs::create_directories(instances());
    int fd = ::open((instances() / (id + ".json")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  }
  void declare_self() {
    const std::string id = crypto::uuid_v4();
    int fd = hold_declaration(id);
    st.get<LifecycleState>().declaration.lock()->emplace(instances() / (id + ".json"), id, fd);
  }
  std::string self_id() { return (*st.get<LifecycleState>().declaration.lock())->id(); }
  using Seeded = std::vector<std::pair<std::string, CleanupMarker>>;
  // The document on disk and in memory, holding these markers at its top
  // level, or among its settings as a file of an earlier version held them.
  void store(const Seeded& markers, vz::Vuvudazid doc = {}, bool older = false) {
    if (!markers.empty()) {
      boost::json::object o;
      for (const auto& [k, m] : markers) o[k] = json::to_value(m);
      (older ? doc.settings.extra : doc.extra).insert_or_assign("cleanupMarkers", std::move(o));
    }
    auto access = chat::chat_locate(st);
    ASSERT_TRUE(access) << access.error();
    {
      auto edit = access->read_locked();
      ASSERT_TRUE(edit) << edit.error().message;
      edit->document() = doc;
      ASSERT_TRUE(vz::vuvudazid_commit(*edit));
    }
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc = doc;
  }
  vz::Vuvudazid stored() {
    auto access = chat::chat_locate(st);
    return access ? access->read() : vz::Vuvudazid{};
  }
  std::vector<KeyedMarker> markers() { return cleanup_markers_load(stored()); }
};

CleanupMarker marker_of(std::string owner, std::string op, std::string phase, Footprint f) {
  CleanupMarker m;
  m.owner_instance = std::move(owner);
  m.operation_id = std::move(op);
  m.phase = std::move(phase);
  m.footprint = std::move(f);
  return m;
}

class CleanupRunLocal : public testing::Test {
 protected:
  static void SetUpTestSuite() { world = new LocalWorld(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  static LocalWorld* world;
};
LocalWorld* CleanupRunLocal::world = nullptr;

// Every row of the marker decision, with owners whose liveness comes from
// their declaration's lock: held by a live holder, free, missing, or a
// declaration that cannot be tested.
TEST_F(CleanupRunLocal, MarkerDecisionTableAgainstHeldDeclarations) {
  LocalWorld& w = *world;
  const std::string live_peer = crypto::uuid_v4(), dead_peer = crypto::uuid_v4(), missing_peer = crypto::uuid_v4();
  int live_fd = w.hold_declaration(live_peer);
  // A dead instance's declaration stays behind, unlocked.
  std::ofstream(w.instances() / (dead_peer + ".json")) << "{}";
  // Liveness that cannot be told: the declaration is not a file.
  const std::string odd_peer = crypto::uuid_v4();
  stdfs::create_directories(w.instances() / (odd_peer + ".json"));
  const std::string me = w.self_id();
  const stdfs::path clone = w.projects() / "p" / "a1";
  const Footprint f{"local", {{clone.string(), false}}, {}, std::nullopt};
  const Footprint wider{"local", {{(w.projects() / "p").string(), false}}, {}, std::nullopt};
  const std::string key = cleanup_marker_key(f);
  struct Case {
    const char* name;
    std::string owner;
    const char* phase;
    bool exact;
    bool active;
    const char* refusal;      // none: admitted
    const char* owner_live;   // the in_progress line's value
    bool recovered;
    bool inherits;
  };
  const Case cases[] = {
      {"unknown owner, deleting", odd_peer, "deleting", true, false, "cleanupInProgress", "unknown", false, false},
      {"unknown owner, preflight", odd_peer, "preflight", true, false, "cleanupInProgress", "unknown", false, false},
      {"preflight, own and active", me, "preflight", true, true, "cleanupInProgress", "true", false, false},
      {"preflight, live peer", live_peer, "preflight", true, false, "cleanupInProgress", "true", false, false},
      {"preflight, own, not active: stale", me, "preflight", true, false, nullptr, nullptr, false, false},
      {"preflight, dead peer: stale", dead_peer, "preflight", false, false, nullptr, nullptr, false, false},
      {"preflight, missing declaration: stale", missing_peer, "preflight", true, false, nullptr, nullptr, false, false},
      {"deleting, own, not active, exact: recovered", me, "deleting", true, false, nullptr, nullptr, true, false},
      {"deleting, own, active", me, "deleting", true, true, "cleanupInProgress", "true", false, false},
      {"deleting, own, not exact", me, "deleting", false, false, "cleanupInProgress", "true", false, false},
      {"deleting, live peer", live_peer, "deleting", true, false, "cleanupInProgress", "true", false, false},
      {"deleting, dead peer, exact: taken over", dead_peer, "deleting", true, false, nullptr, nullptr, true, true},
      {"deleting, dead peer, overlap only", dead_peer, "deleting", false, false, "cleanupInProgress", "false", false,
       false},
  };
  // The marker where a document keeps it, or where a file of an earlier
  // version did: the same decisions, and what a run writes goes to the top.
  for (bool older : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (older ? ", in the settings" : ""));
    const std::string old_op = crypto::uuid_v4();
    const Footprint mf = c.exact ? f : wider;
    w.store({{cleanup_marker_key(mf), marker_of(c.owner, old_op, c.phase, mf)}}, {}, older);
    if (c.active) {
      std::lock_guard lk(cleanup_ops_in_flight().mu);
      cleanup_ops_in_flight().ids.insert(old_op);
    }
    LogCapture logs;
    auto run = cleanup_run(w.st, cleanup_host_local(w.st), f);
    if (c.active) {
      std::lock_guard lk(cleanup_ops_in_flight().mu);
      cleanup_ops_in_flight().ids.erase(old_op);
    }
    if (c.refusal) {
      ASSERT_FALSE(run);
      EXPECT_EQ(cleanup_refusal_word(run.error()), c.refusal);
      EXPECT_TRUE(logs.has(std::string("INFO cleanup.in_progress host_id=local owner_live=") + c.owner_live))
          << all_lines(logs);
      auto left = w.markers();
      ASSERT_EQ(left.size(), 1u) << "a refusal writes nothing";
      EXPECT_EQ(left[0].marker.operation_id, old_op);
      continue;
    }
    ASSERT_TRUE(run) << cleanup_refusal_word(run.error()) << "\n" << all_lines(logs);
    auto now = w.markers();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].key, key);
    EXPECT_TRUE(w.stored().extra.contains("cleanupMarkers"));
    EXPECT_FALSE(w.stored().settings.extra.contains("cleanupMarkers"));
    EXPECT_EQ(now[0].marker.owner_instance, me);
    EXPECT_EQ((*run)->persisted(), c.recovered);
    if (!c.recovered) {
      EXPECT_EQ(now[0].marker.phase, "preflight");
      EXPECT_NE(now[0].marker.operation_id, old_op);
      EXPECT_TRUE(logs.has("INFO cleanup.stale_cleared host_id=local markers=1")) << all_lines(logs);
    } else {
      EXPECT_EQ(now[0].marker.phase, "deleting");
      EXPECT_TRUE(logs.has(std::string("INFO cleanup.recover host_id=local inherited=") + (c.inherits ? "1" : "0")))
          << all_lines(logs);
      if (c.inherits) {
        EXPECT_NE(now[0].marker.operation_id, old_op);
        EXPECT_EQ(now[0].marker.inherited_operations, std::vector<std::string>{old_op});
      } else {
        EXPECT_EQ(now[0].marker.operation_id, old_op);
      }
    }
    // Released unexecuted: a preflight marker goes, a deleting one stays.
    run->reset();
    EXPECT_EQ(w.markers().size(), c.recovered ? 1u : 0u);
  }
  ::close(live_fd);
}

// No declaration: every run is refused before the document is read.
TEST_F(CleanupRunLocal, AnUndeclaredInstanceTakesNoPartInCleanups) {
  LocalWorld& w = *world;
  w.store({});
  auto saved = std::move(*w.st.get<LifecycleState>().declaration.lock());
  w.st.get<LifecycleState>().declaration.lock()->reset();
  LogCapture logs;
  auto run = cleanup_run(w.st, cleanup_host_local(w.st),
                         Footprint{"local", {{(w.projects() / "p/a2").string(), false}}, {}, std::nullopt});
  ASSERT_FALSE(run);
  EXPECT_EQ(cleanup_refusal_word(run.error()), "instanceUncoordinated");
  EXPECT_TRUE(logs.has("WARN cleanup.refused host_id=local reason=instanceUncoordinated"));
  w.st.get<LifecycleState>().declaration.lock()->emplace(std::move(*saved));
}

// A bad clone path in the shared document deletes nothing: home, a folder
// beside the clones and one through "..". A link inside a clone goes as a
// link, its target survives.
TEST_F(CleanupRunLocal, ThisPcsRemovalsStayInsideItsCloneTrees) {
  LocalWorld& w = *world;
  w.store({});
  const stdfs::path home = w.dir / "home";
  stdfs::create_directories(home / "keep");
  std::ofstream(home / "keep/precious") << "x";
  stdfs::create_directories(w.dir / "home/.quorrin/projects-old/x");
  stdfs::create_directories(w.projects() / "p");
  for (const stdfs::path& bad : {home, w.dir / "home/.quorrin/projects-old/x", w.projects() / "p/../../projects-old/x"}) {
    LogCapture logs;
    auto run = cleanup_run(w.st, cleanup_host_local(w.st), Footprint{"local", {{bad.string(), false}}, {}, std::nullopt});
    ASSERT_FALSE(run) << bad;
    EXPECT_EQ(cleanup_refusal_word(run.error()), "rootEscapes") << bad;
    EXPECT_TRUE(logs.has("WARN cleanup.root_escapes host_id=local"));
    EXPECT_TRUE(w.markers().empty()) << "the refused run's marker is withdrawn";
  }
  EXPECT_TRUE(stdfs::exists(home / "keep/precious"));
  EXPECT_TRUE(stdfs::exists(w.dir / "home/.quorrin/projects-old/x"));

  const stdfs::path clone = w.projects() / "p/a3";
  stdfs::create_directories(clone / "src");
  std::ofstream(clone / "src/file") << "y";
  stdfs::create_directory_symlink(home, clone / "to-home");
  LogCapture logs;
  auto run = cleanup_run(w.st, cleanup_host_local(w.st), Footprint{"local", {{clone.string(), false}}, {}, std::nullopt});
  ASSERT_TRUE(run) << cleanup_refusal_word(run.error()) << "\n" << all_lines(logs);
  ASSERT_TRUE(cleanup_clear_host(**run));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(clone)));
  EXPECT_TRUE(stdfs::exists(home / "keep/precious"));
  EXPECT_TRUE(logs.has("INFO cleanup.completed host_id=local roots=1"));
  EXPECT_TRUE(w.markers().empty());
}

// The start-up resume finishes an interrupted local teardown once, and a
// document without markers is left alone without waiting for the link.
TEST_F(CleanupRunLocal, StartupResumeFinishesAnInterruptedLocalTeardown) {
  LocalWorld& w = *world;
  w.store({});
  auto t0 = std::chrono::steady_clock::now();
  cleanup_resume_startup(w.st, {std::chrono::milliseconds(3000), std::chrono::milliseconds(10)});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "no marker: no wait for the engine link";

  const std::string gone = crypto::uuid_v4();
  const stdfs::path a = w.projects() / "q/a1", b = w.projects() / "q/a2";
  stdfs::create_directories(a / "x");
  stdfs::create_directories(b / "x");
  const Footprint fa{"local", {{a.string(), false}}, {}, std::nullopt};
  const Footprint fb{"local", {{b.string(), false}}, {}, std::nullopt};
  // Another teardown covers b's folder and its owner lives: b is put off.
  const std::string live = crypto::uuid_v4();
  int fd = w.hold_declaration(live);
  const Footprint wide_b{"local", {{(w.projects() / "q/a2").string(), false}, {(w.projects() / "q/zz").string(), false}},
                         {}, std::nullopt};
  w.store({{cleanup_marker_key(fa), marker_of(gone, "op-a", "deleting", fa)},
           {cleanup_marker_key(fb), marker_of(gone, "op-b", "deleting", fb)},
           {"local:other", marker_of(live, "op-live", "preflight", wide_b)}});
  LogCapture logs;
  cleanup_resume_startup(w.st, {std::chrono::milliseconds(200), std::chrono::milliseconds(10)});
  EXPECT_FALSE(stdfs::exists(a));
  EXPECT_TRUE(stdfs::exists(b));
  EXPECT_TRUE(logs.has("INFO cleanup.resume_deferred host_id=local reason=cleanupInProgress")) << all_lines(logs);
  auto left = w.markers();
  ASSERT_EQ(left.size(), 2u);
  ::close(fd);
}

// A removal's cleanup of a clone that a dead instance's cut-short teardown
// still covers, under another footprint, finishes that teardown first and
// is admitted, instead of being held by its marker for good.
TEST_F(CleanupRunLocal, ARemovalResumesACutShortTeardownOfItsHostFirst) {
  LocalWorld& w = *world;
  const std::string gone = crypto::uuid_v4();
  std::ofstream(w.instances() / (gone + ".json")) << "{}";
  const stdfs::path clone = w.projects() / "r/a1";
  stdfs::create_directories(clone / "x");
  const Footprint old_form{"local", {{clone.string(), false}}, {}, std::nullopt};
  w.store({{cleanup_marker_key(old_form), marker_of(gone, "op-old", "deleting", old_form)}});
  auto host = app_removal_host(w.st);
  const Footprint removal = cleanup_target_for_local_clone(clone);
  host->cleanup_resume_marked("local");
  auto admitted = host->cleanup_run(removal);
  ASSERT_TRUE(admitted) << cleanup_refusal_word(admitted.error());
  EXPECT_FALSE(stdfs::exists(clone));
  for (const auto& m : w.markers()) EXPECT_NE(m.marker.operation_id, "op-old");
}

// The store decision, pending until the test makes it on the file.
class PendingDecision : public vz::StoreBackend {
 public:
  bool decision_pending() override {
    std::lock_guard lk(mu_);
    return pending_;
  }
  std::shared_ptr<vz::EngineStore> engine_store() override { return nullptr; }
  bool file_override() override { return false; }
  std::expected<void, vz::Failure> write_gate() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !pending_; });
    return {};
  }
  std::optional<vz::Fingerprint> store_stamp() override { return std::nullopt; }
  std::optional<std::string> file_backend_reason() override { return std::nullopt; }
  bool engine_link_usable() override { return false; }
  bool is_migration_marker(std::string_view) override { return false; }
  void redecide(bool) override {}
  void decide() {
    {
      std::lock_guard lk(mu_);
      pending_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = true;
};

// Until the store decision is made the app's copy of the document may be a
// stamped agents.json's, of before the cutover: the start-up resume reads
// the document the decision settles on, so a "deleting" marker only that
// copy holds removes nothing.
TEST_F(CleanupRunLocal, TheStartupResumeReadsTheDocumentTheStoreDecisionSettlesOn) {
  LocalWorld& w = *world;
  const stdfs::path a = w.projects() / "s/a1";
  stdfs::create_directories(a / "x");
  const Footprint fa{"local", {{a.string(), false}}, {}, std::nullopt};
  w.store({});
  {
    std::lock_guard lk(w.st.vuvudazid->document.mutex);
    boost::json::object o;
    o[cleanup_marker_key(fa)] = json::to_value(marker_of(crypto::uuid_v4(), "op-stale", "deleting", fa));
    w.st.vuvudazid->document.doc.extra.insert_or_assign("cleanupMarkers", std::move(o));
  }
  auto decision = std::make_shared<PendingDecision>();
  w.st.store = decision;
  LogCapture logs;
  std::thread resume([&] { cleanup_resume_startup(w.st, {std::chrono::milliseconds(200), std::chrono::milliseconds(10)}); });
  std::this_thread::sleep_for(300ms);
  decision->decide();
  resume.join();
  w.st.store.reset();
  EXPECT_TRUE(stdfs::exists(a / "x"));
  EXPECT_FALSE(logs.has("cleanup.completed")) << all_lines(logs);
  EXPECT_TRUE(w.markers().empty());
}

// Other running copies of the app, from the platform's process list,
// vouched for by the declarations they hold locked.
TEST_F(CleanupRunLocal, PeerScanMatchesRunningCopiesAgainstTheirDeclarations) {
  LocalWorld& w = *world;
  EXPECT_EQ(cleanup_peer_scan(w.st), std::nullopt) << "no other copy";
  const stdfs::path bin = w.dir / "peer-bin";
  stdfs::create_directories(bin);
  stdfs::copy_file("/bin/sleep", bin / "quorrin", stdfs::copy_options::overwrite_existing);
  const pid_t peer = ::fork();
  Reaped peer_reaped{peer};
  if (peer == 0) {
    ::execl((bin / "quorrin").c_str(), "quorrin", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  exec_wait(peer);
  EXPECT_EQ(cleanup_peer_scan(w.st), "peerNotCoordinating");
  // A declaration left by a gone instance, naming the peer's pid, vouches
  // for nothing and is swept.
  const std::string stale = crypto::uuid_v4();
  const std::string body = R"({"instanceId":")" + stale + R"(","flavor":"nightly","build":"0.1.0","pid":)" +
                           std::to_string(peer) + "}";
  std::ofstream(w.instances() / (stale + ".json")) << body;
  EXPECT_EQ(cleanup_peer_scan(w.st), "peerNotCoordinating");
  EXPECT_FALSE(stdfs::exists(w.instances() / (stale + ".json")));
  // The peer's own declaration, held locked: it coordinates.
  const std::string id = crypto::uuid_v4();
  int fd = w.hold_declaration(id);
  const std::string held = R"({"instanceId":")" + id + R"(","flavor":"nightly","build":"0.1.0","pid":)" +
                           std::to_string(peer) + "}";
  ASSERT_EQ(::write(fd, held.data(), held.size()), static_cast<ssize_t>(held.size()));
  EXPECT_EQ(cleanup_peer_scan(w.st), std::nullopt);
  // No process list at all.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(cleanup_peer_scan(w.st), "peerScanFailed");
  ::setenv("PATH", path.c_str(), 1);
  reap(peer);
  ::close(fd);
  stdfs::remove(w.instances() / (id + ".json"));
}

// An agent whose clone lies in the footprint holds it while a launch of it
// is in flight or its scratch shell's or terminal's tmux session lives in
// this PC's distribution; agents elsewhere, or outside, do not.
TEST_F(CleanupRunLocal, LiveAgentsHoldTheirClonesAgainstTeardown) {
  LocalWorld& w = *world;
  const stdfs::path clone = w.projects() / "p/a1";
  stdfs::create_directories(clone / "src");
  vz::Vuvudazid doc;
  vz::Project p;
  p.id = "p";
  vz::Agent here, elsewhere, in_place;
  here.id = "a1";
  here.clone_path = clone;
  elsewhere.id = "a2";
  elsewhere.host_id = "hx";
  elsewhere.clone_path = clone;  // the same path, on another host
  in_place.id = "ip";
  in_place.in_place = true;
  in_place.clone_path = clone;
  p.agents = {here, elsewhere, in_place};
  doc.projects.push_back(p);
  w.store({}, doc);
  const transport::HostTransport wsl = transport::transport_this_pc_wsl();
  auto session = [&](const std::string& name, bool up) {
    std::vector<std::string> words{"-L", "quorrin"};
    if (up) words.insert(words.end(), {"new-session", "-d", "-s", name, "sleep 60"});
    else words.insert(words.end(), {"kill-session", "-t", "=" + name});
    auto r = transport::transport_tmux_control(wsl, words);
    ASSERT_TRUE(r && *r == 0) << name;
  };
  const Footprint f{"local", {{clone.string(), false}}, {}, std::nullopt};
  const Footprint beside{"local", {{(w.projects() / "p/other").string(), false}}, {}, std::nullopt};
  const Footprint family{"local", {{(w.projects() / "p/zz").string(), false}}, {{(w.projects() / "p").string(), "a"}},
                         std::nullopt};
  struct Case {
    const char* name;
    std::function<void()> arrange, undo;
    bool held;
  };
  std::optional<engine_link::LaunchGuard> guard;
  const Case cases[] = {
      {"nothing running", [] {}, [] {}, false},
      {"a launch in flight", [&] { guard.emplace(engine_link::launch_guard_acquire(w.st.launch_guards, "a1")); },
       [&] { guard.reset(); }, true},
      {"its scratch shell", [&] { session("quorrin-p-a1-shell", true); }, [&] { session("quorrin-p-a1-shell", false); },
       true},
      {"its terminal", [&] { session("quorrin-p-a1", true); }, [&] { session("quorrin-p-a1", false); }, true},
      {"the other host's agent", [&] { session("quorrin-p-a2", true); }, [&] { session("quorrin-p-a2", false); }, false},
      {"an agent in place", [&] { session("quorrin-p-ip", true); }, [&] { session("quorrin-p-ip", false); }, false},
  };
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(cleanup_agents_check(w.st, wsl, f), c.held) << c.name;
    EXPECT_EQ(cleanup_agents_check(w.st, wsl, family), c.held) << c.name << ": through a sibling family";
    EXPECT_FALSE(cleanup_agents_check(w.st, wsl, beside)) << c.name << ": a footprint beside the clone";
    c.undo();
  }
  EXPECT_TRUE(cleanup_agents_check(w.st, std::nullopt, f)) << "no way to ask the host";
  EXPECT_FALSE(cleanup_agents_check(w.st, std::nullopt, beside)) << "no agent there: nothing to ask";

  // Through the run: refused before anything is fenced, the marker withdrawn.
  session("quorrin-p-a1", true);
  LogCapture logs;
  auto run = cleanup_run(w.st, cleanup_host_local(w.st), f);
  ASSERT_FALSE(run);
  EXPECT_EQ(cleanup_refusal_word(run.error()), "inUse");
  EXPECT_TRUE(logs.has("WARN cleanup.preflight_refused host_id=local reason=inUse")) << all_lines(logs);
  EXPECT_TRUE(w.markers().empty());
  EXPECT_TRUE(stdfs::exists(clone / "src"));
  session("quorrin-p-a1", false);
  auto freed = cleanup_run(w.st, cleanup_host_local(w.st), f);
  ASSERT_TRUE(freed) << cleanup_refusal_word(freed.error());
  ASSERT_TRUE(cleanup_clear_host(**freed));
  EXPECT_FALSE(stdfs::exists(clone));
  (void)transport::transport_tmux_control(wsl, {"-L", "quorrin", "kill-server"});
  w.store({});
}

// The distribution's clone trees are this PC's too: a clone there goes, a
// folder reached through a link below them is refused, and a clone's
// staging siblings, and a trash sibling through a link, stay.
TEST_F(CleanupRunLocal, TheDistributionsTreesNeverGoThroughALinkAndTheSiblingsStay) {
  LocalWorld& w = *world;
  w.store({});
  const stdfs::path victim = w.dir / "victim";
  stdfs::create_directories(victim / ".trash-a1-7-0");
  std::ofstream(victim / "keep") << "k";
  std::ofstream(victim / ".trash-a1-7-0/keep") << "k";
  const stdfs::path clones = w.wsl.home() / ".quorrin/clones";
  stdfs::create_directories(clones / "p/a1/src");
  stdfs::create_directory_symlink(victim, clones / "p/a1/out");
  stdfs::create_directory_symlink(victim, clones / "linked");
  stdfs::create_directories(w.projects() / "q/a1");
  stdfs::create_directory_symlink(victim, w.projects() / "q/cp-out");
  stdfs::create_directories(w.projects() / "q/.building-a1-8-0/x");

  LogCapture logs;
  auto refused = cleanup_run(w.st, cleanup_host_local(w.st), Footprint{"local", {{(clones / "linked/a1").string(), false}}, {}, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(cleanup_refusal_word(refused.error()), "rootEscapes");
  Footprint f{"local", {{(clones / "p/a1").string(), false}, {(w.projects() / "q/a1").string(), false}},
              {{(w.projects() / "q/cp-out").string(), ".trash-a1-"}, {(w.projects() / "q").string(), ".building-a1-"}},
              std::nullopt};
  auto run = cleanup_run(w.st, cleanup_host_local(w.st), f);
  ASSERT_TRUE(run) << cleanup_refusal_word(run.error()) << "\n" << all_lines(logs);
  ASSERT_TRUE(cleanup_clear_host(**run)) << all_lines(logs);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(clones / "p/a1")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(w.projects() / "q/a1")));
  EXPECT_TRUE(stdfs::exists(victim / "keep"));
  EXPECT_TRUE(stdfs::exists(victim / ".trash-a1-7-0/keep")) << "a sibling through a link went";
  EXPECT_TRUE(stdfs::exists(w.projects() / "q/.building-a1-8-0/x")) << "a sibling went with the clone";
  stdfs::remove_all(w.projects() / "q/.building-a1-8-0");
  EXPECT_TRUE(w.markers().empty());
}

// This PC's processes are looked for in its distribution: a stray that
// ignores TERM in a clone is killed a second later and the clone goes; a
// process whose folder the distribution cannot read leaves the scan
// incomplete and nothing is deleted.
TEST_F(CleanupRunLocal, ThisPcsStraysGoThroughTheDistributionsScan) {
  LocalWorld& w = *world;
  w.store({});
  const stdfs::path clone = w.projects() / "p/s1";
  stdfs::create_directories(clone / "sub");
  // One process, no children: TERM stays ignored across the exec.
  const pid_t stubborn = ::fork();
  Reaped stubborn_reaped{stubborn};
  if (stubborn == 0) {
    if (::chdir((clone / "sub").c_str()) != 0) ::_exit(127);
    ::execl("/bin/sh", "sh", "-c", "trap '' TERM; exec sleep 60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  exec_wait(stubborn, true);
  LogCapture logs;
  const Footprint f{"local", {{clone.string(), false}}, {}, std::nullopt};
  auto run = cleanup_run(w.st, cleanup_host_local(w.st), f);
  ASSERT_TRUE(run) << cleanup_refusal_word(run.error()) << "\n" << all_lines(logs);
  EXPECT_TRUE(logs.has("INFO cleanup.strays_stopped host_id=local stopped=1")) << all_lines(logs);
  int status = 0;
  EXPECT_EQ(::waitpid(stubborn, &status, 0), stubborn);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_TRUE(cleanup_clear_host(**run));
  EXPECT_FALSE(stdfs::exists(clone));

  // The distribution cannot read one process's folder: the folder was
  // removed under it (so the shell's cd cannot name it) and readlink fails.
  const stdfs::path other = w.projects() / "p/s2";
  stdfs::create_directories(other / "src");
  const stdfs::path gone = w.dir / "gone";
  stdfs::create_directories(gone);
  const pid_t hidden = start_in(gone, "sleep");
  Reaped hidden_reaped{hidden};
  const stdfs::path bin = w.wsl.distro_dir() / "usr/local/bin";
  stdfs::create_directories(bin);
  std::ofstream(bin / "readlink") << "#!/bin/sh\ncase \"$1\" in /proc/" << hidden
                                  << "/cwd) exit 1 ;; esac\nexec /usr/bin/readlink \"$@\"\n";
  stdfs::permissions(bin / "readlink", stdfs::perms::owner_all);
  exec_wait(hidden);
  stdfs::remove(gone);
  LogCapture incomplete;
  auto refused = cleanup_run(w.st, cleanup_host_local(w.st), Footprint{"local", {{other.string(), false}}, {}, std::nullopt});
  stdfs::remove(bin / "readlink");
  reap(hidden);
  ASSERT_FALSE(refused);
  EXPECT_EQ(cleanup_refusal_word(refused.error()), "scanIncomplete");
  EXPECT_TRUE(incomplete.has("WARN cleanup.preflight_refused host_id=local reason=scanIncomplete"))
      << all_lines(incomplete);
  EXPECT_TRUE(stdfs::exists(other / "src"));
  EXPECT_TRUE(w.markers().empty());
}

// This PC's engine is asked about its children in the folders: an engine
// whose welcome did not offer the question refuses "unsupported" and
// nothing is deleted.
TEST_F(CleanupRunLocal, AnEngineThatCannotSayRefusesTheTeardown) {
  LocalWorld& w = *world;
  w.store({});
  const stdfs::path a = w.projects() / "p/e1", b = w.projects() / "p/e2";
  stdfs::create_directories(a / "src");
  stdfs::create_directories(b / "src");
  const Footprint f{"local", {{a.string(), false}, {b.string(), false}}, {}, std::nullopt};
  // The engine's end of the link is a socket the test holds; its welcome
  // listed every feature but the children question.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto old_engine = w.st.engine;
  w.st.engine = engine_link::engine_client_new();
  engine_link::engine_link_attach_connection(
      *w.st.engine, std::make_shared<engine_link::EngineConnection>("local", std::make_shared<engine_link::EngineConnIo>(), sv[0]));
  w.st.engine->features.set({"retireNow", "releaseIfIdle", "releaseConfirmsExit"});
  LogCapture logs;
  auto run = cleanup_run(w.st, cleanup_host_local(w.st), f);
  ASSERT_FALSE(run);
  EXPECT_EQ(cleanup_refusal_word(run.error()), "unsupported");
  EXPECT_TRUE(logs.has("WARN cleanup.preflight_refused host_id=local reason=unsupported")) << all_lines(logs);
  EXPECT_TRUE(stdfs::exists(a / "src"));
  EXPECT_TRUE(w.markers().empty());
  // The link down: an engine that cannot be asked may still run children
  // in the folders, so nothing is removed.
  engine_link::engine_link_attach_connection(*w.st.engine, nullptr);
  auto down = cleanup_host_engine_check(w.st, "local", f);
  ASSERT_TRUE(down);
  EXPECT_EQ(cleanup_refusal_word(*down), "unreachable");
  w.st.engine = nullptr;
  auto none = cleanup_host_engine_check(w.st, "local", f);
  ASSERT_TRUE(none);
  EXPECT_EQ(cleanup_refusal_word(*none), "unreachable");
  ::close(sv[1]);
  w.st.engine = old_engine;
}

// The orphan sweep's bridge: a cleanup run and carried out gives nothing,
// a refusal its word; a host the app does not know is unreachable.
TEST_F(CleanupRunLocal, TheOrphanSweepBridgeAnswersWords) {
  LocalWorld& w = *world;
  w.store({});
  const stdfs::path clone = w.projects() / "p/orphan";
  stdfs::create_directories(clone / "src");
  const Footprint f{"local", {{clone.string(), false}}, {}, std::nullopt};
  EXPECT_EQ(orphan_sweep_cleanup_host(w.st, cleanup_host_local(w.st), f), std::nullopt);
  EXPECT_FALSE(stdfs::exists(clone));
  EXPECT_EQ(orphan_sweep_cleanup_host(w.st, cleanup_host_local(w.st),
                                      Footprint{"local", {{(w.dir / "home").string(), false}}, {}, std::nullopt}),
            "rootEscapes");
  EXPECT_EQ(orphan_sweep_cleanup_host(w.st, nullptr, f), "unreachable");
  EXPECT_TRUE(stdfs::exists(w.dir / "home"));
}

TEST(CleanupGates, PathsAndClonesUnderMarkers) {
  vz::Vuvudazid d;
  vz::Host h;
  h.id = "h1";
  h.remote_base_root = "/r";
  d.hosts.push_back(h);
  vz::Project p;
  p.id = "p1";
  vz::Agent in_place, remote, local, bare;
  in_place.id = "ip";
  in_place.in_place = true;
  in_place.clone_path = "/r/clones/p1/ip";
  remote.id = "rm";
  remote.host_id = "h1";
  local.id = "lc";
  local.clone_path = "/home/u/.quorrin/projects/p/lc";
  bare.id = "bare";
  bare.host_id = "h9";
  p.agents = {in_place, remote, local, bare};
  d.projects.push_back(p);
  CleanupMarker m = marker_of("i", "op", "preflight",
                              Footprint{"h1", {{"/r/clones/p1/rm", false}}, {{"/r/clones/p1", ".trash-rm-"}}, std::nullopt});
  cleanup_marker_put(d, cleanup_marker_key(m.footprint), m);

  EXPECT_EQ(cleanup_path_gate(d, "h1", "/r/clones/p1/rm/src"), "cleanupInProgress");
  EXPECT_EQ(cleanup_path_gate(d, "h1", "/r/clones/p1/.trash-rm-1-2/x"), "cleanupInProgress");
  EXPECT_EQ(cleanup_path_gate(d, "h1", "/r/clones/p1/rm2"), std::nullopt);
  EXPECT_EQ(cleanup_path_gate(d, "local", "/r/clones/p1/rm"), std::nullopt) << "another host";
  {
    // A host's paths are compared as the host names them: a link on this
    // PC that happens to join two of them says nothing of the host, where
    // they may be different folders.
    test_support::TempDir here("qr-gate-links");
    stdfs::create_directories(here.path() / "real/clones/p1/rm/src");
    stdfs::create_symlink(here.path() / "real", here.path() / "link");
    vz::Vuvudazid linked = d;
    CleanupMarker lm = marker_of("i", "op", "preflight",
                                 Footprint{"h2", {{(here.path() / "real/clones/p1/rm").string(), false}}, {}, std::nullopt});
    cleanup_marker_put(linked, cleanup_marker_key(lm.footprint), lm);
    EXPECT_EQ(cleanup_path_gate(linked, "h2", (here.path() / "real/clones/p1/rm/src").string()), "cleanupInProgress");
    EXPECT_EQ(cleanup_path_gate(linked, "h2", (here.path() / "link/clones/p1/rm/src").string()), std::nullopt);
  }
  EXPECT_EQ(cleanup_remote_clone_gate(d, "p1", "rm", "h1"), "cleanupInProgress");
  EXPECT_EQ(cleanup_remote_clone_gate(d, "p1", "rm", "h9"), std::nullopt) << "unknown host passes";
  EXPECT_EQ(cleanup_remote_clone_gate(d, "p1", "rm", std::nullopt), std::nullopt);
  EXPECT_FALSE(cleanup_marker_matches(d, "h1")) << "preflight only";

  EXPECT_FALSE(agent_clone_location(d, "p1", "ip"));
  auto r = agent_clone_location(d, "p1", "rm");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->host, "h1");
  EXPECT_EQ(r->path, "/r/clones/p1/rm");
  EXPECT_EQ(agent_clone_location(d, "p1", "lc")->host, "local");
  EXPECT_FALSE(agent_clone_location(d, "p1", "bare")) << "a host without base root";
}

// The markers where the document keeps them (its top level) and where a file
// of an earlier version kept them (its settings) shut the same gates; a put
// writes the top level only, a remove clears the key in both.
TEST(CleanupGates, MarkersAtTheTopAndInAnOlderFilesSettings) {
  const CleanupMarker m = marker_of("i", "op", "deleting", Footprint{"local", {{"/c/p1/a1", false}}, {}, "p1"});
  const std::string key = cleanup_marker_key(m.footprint);
  boost::json::object one;
  one[key] = json::to_value(m);
  for (bool older : {false, true}) {
    SCOPED_TRACE(older ? "settings" : "top level");
    vz::Vuvudazid d;
    (older ? d.settings.extra : d.extra).insert_or_assign("cleanupMarkers", one);
    EXPECT_EQ(cleanup_in_progress_check(d, "p1"), "cleanupInProgress");
    EXPECT_EQ(cleanup_path_gate(d, "local", "/c/p1/a1/src"), "cleanupInProgress");
    EXPECT_TRUE(cleanup_marker_matches(d, "local"));
    ASSERT_EQ(cleanup_markers_load(d).size(), 1u);
    cleanup_marker_remove(d, key);
    EXPECT_EQ(cleanup_in_progress_check(d, "p1"), std::nullopt);
    EXPECT_FALSE(d.extra.contains("cleanupMarkers") || d.settings.extra.contains("cleanupMarkers"));
  }
  // Both places: the top level's marker counts under a shared key, the
  // settings' others still do; a put under the shared key moves it up.
  vz::Vuvudazid d;
  CleanupMarker newer = m;
  newer.operation_id = "op-new";
  boost::json::object older_markers = one;
  const CleanupMarker other = marker_of("i", "op-o", "preflight", Footprint{"local", {{"/c/p2/b", false}}, {}, "p2"});
  older_markers[cleanup_marker_key(other.footprint)] = json::to_value(other);
  d.settings.extra.insert_or_assign("cleanupMarkers", older_markers);
  d.extra.insert_or_assign("cleanupMarkers", "not an object");
  cleanup_marker_put(d, key, newer);
  auto all = cleanup_markers_load(d);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].marker.operation_id, "op-new");
  EXPECT_EQ(all[1].marker.operation_id, "op-o");
  EXPECT_EQ(d.extra.find("cleanupMarkers")->as_object().size(), 1u);
  EXPECT_EQ(d.settings.extra.find("cleanupMarkers")->as_object().size(), 1u);
  EXPECT_EQ(cleanup_in_progress_check(d, "p2"), "cleanupInProgress");
  // Written where the document keeps it.
  auto text = vz::vuvudazid_serialize(d);
  ASSERT_TRUE(text);
  auto back = boost::json::parse(*text).as_object();
  ASSERT_TRUE(back.contains("cleanupMarkers"));
  EXPECT_TRUE(back.at("cleanupMarkers").as_object().contains(key));
}

// A host over the local sshd: its base root, its record in the document,
// the app's side (the distribution ssh runs in), a declared instance and
// the host's engine, which the app's link reaches.
struct SshWorld {
  test_support::WslSandbox wsl;
  test_support::EngineE2e engine{test_support::host_engine_options()};
  test_support::TempDir dir{"qr-cleanup-ssh"};
  test_support::TempDir sshd_dir{"qr-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  std::optional<std::string> old_home;
  AppState st;
  stdfs::path base;
  std::optional<test_support::HostEngineLink> host_link;

  SshWorld() {
    if (const char* h = std::getenv("HOME")) old_home = h;
    stdfs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    stdfs::create_directories(wsl.home() / ".ssh");
    sshd.append_client_config(wsl.home(), {"live"});
    st.folders = std::make_shared<vz::FixedAppFolders>(dir / "c", dir / "d", dir / "h");
    base = stdfs::canonical(dir.path()) / "remote root";
    stdfs::create_directories(base / "clones/p1");
    stdfs::create_directories(base / "base");
    const std::string id = crypto::uuid_v4();
    stdfs::create_directories(instances());
    int fd = ::open((instances() / (id + ".json")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    st.get<LifecycleState>().declaration.lock()->emplace(instances() / (id + ".json"), id, fd);
    vz::Vuvudazid doc;
    vz::Host h;
    h.id = "h1";
    h.alias = "live";
    h.label = "Live box";
    h.remote_base_root = base;
    doc.hosts.push_back(h);
    store(doc);
    host_link.emplace(st, "h1", engine.port());
  }
  ~SshWorld() {
    host_link.reset();
    st.get<LifecycleState>().declaration.lock()->reset();
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
  }
  stdfs::path instances() { return *vz::vuvudazid_instances_dir(*st.folders); }
  // The master in the app's own socket folder, wherever the app put it.
  transport::HostTransport t() const {
    return transport::Ssh{"live", transport::host_wsl_socket_dir(wsl.distro()).value() + "/live.sock"};
  }
  void store(const vz::Vuvudazid& doc) {
    auto access = chat::chat_locate(st);
    ASSERT_TRUE(access) << access.error();
    {
      auto edit = access->read_locked();
      ASSERT_TRUE(edit) << edit.error().message;
      edit->document() = doc;
      ASSERT_TRUE(vz::vuvudazid_commit(*edit));
    }
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc = doc;
  }
  vz::Vuvudazid stored() {
    auto access = chat::chat_locate(st);
    return access ? access->read() : vz::Vuvudazid{};
  }
  Footprint clone_fp(const stdfs::path& clone) const { return Footprint{"h1", {{clone.string(), false}}, {}, std::nullopt}; }
};

class CleanupOnHost : public testing::Test {
 protected:
  static void SetUpTestSuite() { world = new SshWorld(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  static SshWorld* world;
};
SshWorld* CleanupOnHost::world = nullptr;

// The roots check on the host: links followed there, equality with a tree
// and any way out through a link escape.
TEST_F(CleanupOnHost, RootsCheckFollowsTheHostsLinks) {
  SshWorld& w = *world;
  const stdfs::path home = w.dir / "home";
  stdfs::create_directories(w.base / "clones/p1/a1");
  stdfs::create_directories(w.dir / "outside/x");
  stdfs::create_directory_symlink(home, w.base / "clones/p1/to-home");
  stdfs::create_directory_symlink(w.dir / "outside", w.base / "clones/out");
  stdfs::create_directory_symlink(w.base / "clones", w.base / "clones/p1/to-clones");
  // A parent that leads out, and a root in it that links back inside.
  stdfs::create_directory_symlink(w.base / "clones/p1/a1", w.dir / "outside/back");
  struct Case {
    const char* name;
    stdfs::path root;
    const char* want;  // none: inside
  };
  const Case cases[] = {
      {"a clone", w.base / "clones/p1/a1", nullptr},
      {"a clone not there yet", w.base / "clones/p1/a9", nullptr},
      {"a base checkout", w.base / "base/p1", nullptr},
      {"linked to home", w.base / "clones/p1/to-home", "rootEscapes"},
      {"a parent linked out", w.base / "clones/out/x", "rootEscapes"},
      {"a parent out, the root back in", w.base / "clones/out/back", "rootEscapes"},
      {"the clones tree itself", w.base / "clones/p1/to-clones", "rootEscapes"},
      {"as written outside", w.dir / "outside/x", "rootEscapes"},
      {"the clones folder", w.base / "clones", "rootEscapes"},
  };
  for (const auto& c : cases) {
    auto r = cleanup_remote_roots_check(w.t(), w.base, w.clone_fp(c.root));
    if (!c.want) {
      EXPECT_FALSE(r) << c.name << ": " << cleanup_refusal_word(*r);
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(cleanup_refusal_word(*r), c.want) << c.name;
    }
  }
  EXPECT_TRUE(stdfs::exists(home));
}

// A leftover remove script whose fence now holds another token deletes
// nothing; the fenced cleanup removes the clone and clears its fence.
TEST_F(CleanupOnHost, FencedRemovalAndAStaleRemoveScript) {
  SshWorld& w = *world;
  const stdfs::path clone = w.base / "clones/p1/fenced";
  stdfs::create_directories(clone / "src");
  std::ofstream(clone / "src/f") << "x";
  auto host = cleanup_host_for(w.st, "h1");
  ASSERT_TRUE(host);
  const Footprint f = w.clone_fp(clone);
  auto token = host->cleanup_fence_write(f);
  ASSERT_TRUE(token) << token.error();
  const stdfs::path fence = w.base / "clones/p1/.vuvudazid-fence-fenced";
  std::ifstream in(fence);
  std::string held((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(held, *token);
  auto stale = host->cleanup_remote_rm(f, f.roots[0], crypto::uuid_v4(), crypto::uuid_v4());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "fenced");
  EXPECT_TRUE(stdfs::exists(clone / "src/f"));
  ASSERT_TRUE(host->cleanup_remote_rm(f, f.roots[0], crypto::uuid_v4(), *token));
  EXPECT_FALSE(stdfs::exists(clone));
  host->cleanup_fence_clear(f, "another token");
  EXPECT_TRUE(stdfs::exists(fence)) << "a newer execution's fence stays";
  host->cleanup_fence_clear(f, *token);
  EXPECT_FALSE(stdfs::exists(fence));
}

// Strays in a clone: a process that ignores TERM is killed a second later,
// tmux and the engine standing in the clone are spared; a scan that meets a
// process it cannot read is no result.
TEST_F(CleanupOnHost, StraysStoppedTmuxAndTheEngineSpared) {
  SshWorld& w = *world;
  const stdfs::path clone = w.base / "clones/p1/strays", bin = w.dir / "bin";
  stdfs::create_directories(clone / "sub");
  stdfs::create_directories(bin);
  stdfs::copy_file("/bin/sleep", bin / "tillerd", stdfs::copy_options::overwrite_existing);
  const pid_t stubborn = start_in(clone / "sub", "stubborn", {}, true);
  Reaped stubborn_reaped{stubborn};
  pid_t eng = ::fork();
  Reaped eng_reaped{eng};
  if (eng == 0) {
    if (::chdir(clone.c_str()) != 0) ::_exit(127);
    ::execl((bin / "tillerd").c_str(), "tillerd", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string sock = (w.dir / "tmux-sock").string();
  auto tm = test_support::run_program({"sh", "-c", "cd " + transport::transport_shell_quote(clone.string()) +
                                                       " && tmux -S " + transport::transport_shell_quote(sock) +
                                                       " new-session -d -s s -c /tmp 'sleep 30'"});
  ASSERT_EQ(tm.code, 0);
  struct TmuxEnded {
    std::string sock;
    ~TmuxEnded() { (void)test_support::run_program({"tmux", "-S", sock, "kill-server"}); }
  } tmux_ended{sock};
  exec_wait(stubborn, true);
  exec_wait(eng);
  const Footprint f = w.clone_fp(clone);
  auto scan = footprint_process_scan(w.t(), f);
  ASSERT_TRUE(scan) << preflight_reason_word(scan.error());
  EXPECT_GE(*scan, 3u);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_GE(footprint_strays_terminate(w.t(), f), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s) << "TERM is given its second";
  int status = 0;
  EXPECT_EQ(::waitpid(stubborn, &status, 0), stubborn);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(::kill(eng, 0), 0) << "the engine is spared";
  auto alive = test_support::run_program({"tmux", "-S", sock, "has-session", "-t", "s"});
  EXPECT_EQ(alive.code, 0) << "tmux is spared";
  (void)test_support::run_program({"tmux", "-S", sock, "kill-server"});
  reap(eng);
}

// The owner died while its remove ran on the host: the next run takes the
// operation over with a new id, finds the old remove script by its marker,
// kills it, fences and finishes.
TEST_F(CleanupOnHost, ATakenOverTeardownKillsTheOldRemoveScriptFirst) {
  SshWorld& w = *world;
  const stdfs::path clone = w.base / "clones/p1/taken";
  stdfs::create_directories(clone / "src");
  const std::string dead = crypto::uuid_v4(), old_op = crypto::uuid_v4();
  std::ofstream(w.instances() / (dead + ".json")) << "{}";
  const Footprint f = w.clone_fp(clone);
  auto doc = w.stored();
  boost::json::object o;
  o[cleanup_marker_key(f)] = json::to_value(marker_of(dead, old_op, "deleting", f));
  doc.extra.insert_or_assign("cleanupMarkers", std::move(o));
  w.store(doc);
  // The old remove script, still running on the host, working elsewhere.
  const pid_t worker = start_in(w.dir.path(), "vuvudazid-cleanup-" + old_op);
  Reaped worker_reaped{worker};
  exec_wait(worker);
  LogCapture logs;
  auto run = cleanup_run(w.st, cleanup_host_for(w.st, "h1"), f);
  ASSERT_TRUE(run) << cleanup_refusal_word(run.error()) << "\n" << all_lines(logs);
  EXPECT_TRUE(logs.has("INFO cleanup.recover host_id=h1 inherited=1")) << all_lines(logs);
  EXPECT_TRUE(logs.has("WARN cleanup.workers_running host_id=h1 count=1")) << all_lines(logs);
  int status = 0;
  EXPECT_EQ(::waitpid(worker, &status, 0), worker);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  auto m = cleanup_markers_load(w.stored());
  ASSERT_EQ(m.size(), 1u);
  EXPECT_NE(m[0].marker.operation_id, old_op);
  EXPECT_EQ(m[0].marker.inherited_operations, std::vector<std::string>{old_op});
  ASSERT_TRUE(cleanup_clear_host(**run));
  EXPECT_FALSE(stdfs::exists(clone));
  EXPECT_TRUE(cleanup_markers_load(w.stored()).empty());
}

}  // namespace

// The owner of a teardown as a process of its own: run by the test below
// (this program started again with the folders and the clone to remove in
// its environment; main dispatches here before any test), it declares
// itself and removes the clone on the host. 0 when it did.
int cleanup_owner_process_main(const char* dir, const char* clone) {
  AppState st;
  const stdfs::path d(dir);
  st.folders = std::make_shared<vz::FixedAppFolders>(d / "c", d / "d", d / "h");
  if (!instance_declare(st, {})) return 2;
  const char* port = std::getenv("QUORRIN_TEST_CLEANUP_OWNER_ENGINE_PORT");
  if (!port) return 6;
  test_support::HostEngineLink engine(st, "h1", static_cast<uint16_t>(std::stoul(port)));
  auto access = chat::chat_locate(st);
  if (!access) return 3;
  (void)access->read();
  const Footprint f{"h1", {{clone, false}}, {}, std::nullopt};
  auto run = cleanup_run(st, cleanup_host_for(st, "h1"), f);
  if (!run) return 4;
  return cleanup_clear_host(**run) ? 0 : 5;
}

namespace {

// The owner is killed with SIGKILL while its remove script runs on the
// host: the next start takes the operation over under a new id with the
// old one inherited, kills the old script the worker scan finds, fences and
// finishes. The old script is held stopped mid-delete so the kill lands
// there every time.
TEST_F(CleanupOnHost, AKilledOwnersRemovalIsTakenOverAtTheNextStart) {
  SshWorld& w = *world;
  const stdfs::path clone = w.base / "clones/p1/killed";
  for (int d = 0; d < 50; ++d) {
    stdfs::create_directories(clone / ("d" + std::to_string(d)));
    for (int f = 0; f < 400; ++f) std::ofstream(clone / ("d" + std::to_string(d)) / ("f" + std::to_string(f))) << "x";
  }
  const pid_t owner = ::fork();
  Reaped owner_reaped{owner};
  if (owner == 0) {
    ::setenv("QUORRIN_TEST_CLEANUP_OWNER_DIR", w.dir.path().c_str(), 1);
    ::setenv("QUORRIN_TEST_CLEANUP_OWNER_CLONE", clone.c_str(), 1);
    ::setenv("QUORRIN_TEST_CLEANUP_OWNER_ENGINE_PORT", std::to_string(w.engine.port()).c_str(), 1);
    ::execl("/proc/self/exe", "cleanup_test", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The owner's marker says "deleting"; its remove script's rm is caught
  // running and held, with the script around it.
  auto host = cleanup_host_for(w.st, "h1");
  ASSERT_TRUE(host);
  const Footprint f = w.clone_fp(clone);
  std::optional<CleanupMarker> seen;
  for (auto until = std::chrono::steady_clock::now() + 30s; !seen && std::chrono::steady_clock::now() < until;) {
    auto access = chat::chat_locate(w.st);
    ASSERT_TRUE(access);
    auto m = cleanup_markers_load(access->read());
    if (m.size() == 1 && m[0].marker.phase == "deleting") seen = m[0].marker;
    else std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(seen) << "the owner never began deleting";
  const std::string entry = "QUORRIN_CLEANUP_OP=" + seen->operation_id;
  auto read_all = [](const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  std::vector<uint32_t> workers;
  bool rm_running = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !rm_running && std::chrono::steady_clock::now() < until;) {
    workers.clear();
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string env = "\0"s + read_all(e.path() / "environ");
      if (env.find("\0"s + entry + "\0"s) == std::string::npos && !env.ends_with("\0"s + entry)) continue;
      workers.push_back(static_cast<uint32_t>(std::stoul(name)));
      if (read_all(e.path() / "cmdline").starts_with("rm\0"s)) rm_running = true;
    }
    if (rm_running)
      for (uint32_t p : workers) ::kill(static_cast<pid_t>(p), SIGSTOP);
    ASSERT_TRUE(stdfs::exists(clone)) << "the remove finished before it was caught";
  }
  ASSERT_TRUE(rm_running) << "the remove script's rm was never seen";
  auto scanned = host->cleanup_worker_scan(f, seen->operation_id);
  ASSERT_TRUE(scanned);
  EXPECT_GE(scanned->size(), 2u) << "the host's worker scan finds the script and its rm";
  ASSERT_EQ(::kill(owner, SIGKILL), 0);
  ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
  ASSERT_TRUE(stdfs::exists(clone)) << "the remove finished before it was held";

  LogCapture logs;
  auto run = cleanup_run(w.st, cleanup_host_for(w.st, "h1"), f);
  ASSERT_TRUE(run) << cleanup_refusal_word(run.error()) << "\n" << all_lines(logs);
  EXPECT_TRUE(logs.has("INFO cleanup.recover host_id=h1 inherited=1")) << all_lines(logs);
  EXPECT_TRUE(logs.has("WARN cleanup.workers_running host_id=h1 count=")) << all_lines(logs);
  for (uint32_t p : workers) {
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = ::kill(static_cast<pid_t>(p), 0) != 0;
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "the old remove script " << p << " was killed";
  }
  auto m = cleanup_markers_load(w.stored());
  ASSERT_EQ(m.size(), 1u);
  EXPECT_NE(m[0].marker.operation_id, seen->operation_id);
  EXPECT_EQ(m[0].marker.inherited_operations, std::vector<std::string>{seen->operation_id});
  EXPECT_EQ(m[0].marker.phase, "deleting");
  ASSERT_TRUE(cleanup_clear_host(**run));
  EXPECT_FALSE(stdfs::exists(clone));
  EXPECT_FALSE(stdfs::exists(w.base / "clones/p1/.vuvudazid-fence-killed"));
  EXPECT_TRUE(cleanup_markers_load(w.stored()).empty());
}

// The host's orphan sweep first finishes the teardowns of the host that
// were cut short: a dead owner's "deleting" marker is taken over and its
// clone removed, the other host's marker left alone.
TEST_F(CleanupOnHost, TheOrphanSweepResumesTheHostsCutShortTeardowns) {
  SshWorld& w = *world;
  const stdfs::path clone = w.base / "clones/p1/swept";
  stdfs::create_directories(clone / "src");
  const std::string dead = crypto::uuid_v4();
  const Footprint f = w.clone_fp(clone);
  const Footprint elsewhere{"h2", {{clone.string(), false}}, {}, std::nullopt};
  auto doc = w.stored();
  boost::json::object o;
  o[cleanup_marker_key(f)] = json::to_value(marker_of(dead, crypto::uuid_v4(), "deleting", f));
  o[cleanup_marker_key(elsewhere)] = json::to_value(marker_of(dead, crypto::uuid_v4(), "deleting", elsewhere));
  doc.extra.insert_or_assign("cleanupMarkers", std::move(o));
  w.store(doc);
  LogCapture logs;
  orphan_sweep_task(w.st, "h1");
  EXPECT_TRUE(logs.has("INFO cleanup.recover host_id=h1 inherited=1")) << all_lines(logs);
  EXPECT_TRUE(logs.has("INFO cleanup.completed host_id=h1 roots=1")) << all_lines(logs);
  EXPECT_FALSE(stdfs::exists(clone));
  auto left = cleanup_markers_load(w.stored());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].marker.footprint.host, "h2");
  vz::Vuvudazid clean;
  clean.hosts = w.stored().hosts;
  w.store(clean);
}

// This PC's own look at its processes, without the distribution: a process
// whose main thread has ended works in the folder its other threads do.
TEST(CleanupLocalProcesses, ALeaderlessProcessIsFoundThroughItsThreads) {
  test_support::TempDir tmp{"qr-leaderless"};
  const stdfs::path clone = stdfs::canonical(tmp.path()) / "clone";
  stdfs::create_directories(clone);
  EXPECT_EQ(cleanup_local_processes_in({clone}), 0u);
  auto h = holder_start({self_exe()}, clone, "leaderless");
  EXPECT_EQ(cleanup_local_processes_in({clone}), 1u);
  h->end();
  EXPECT_EQ(cleanup_local_processes_in({clone}), 0u);
}

// The removal's process check on an SSH host: what works in the clone is
// found however it runs, and no folder's name forges the scan.
TEST_F(CleanupOnHost, TheProcessCheckFindsEveryProcessInTheCloneAndNoNameForgesIt) {
  SshWorld& w = *world;
  const stdfs::path clone = w.base / "clones/p1/held";
  footprint_check_cases(w.t(), w.clone_fp(clone), clone, w.base / "elsewhere",
                        [](const stdfs::path& cwd, const std::string& mode) { return holder_start({self_exe()}, cwd, mode); });
}

// The host's engine is asked with the rest: without a client for it the
// host is unreachable and nothing goes; asked, it clears the clone, which
// goes alone: its staging and trash siblings stay for the host's sweep.
TEST_F(CleanupOnHost, AHostsEngineIsAskedAndTheClonesSiblingsStay) {
  SshWorld& w = *world;
  const stdfs::path clone = w.base / "clones/p1/sib";
  const stdfs::path trash = w.base / "clones/p1/.trash-sib-1-0", building = w.base / "clones/p1/.building-sib-2-0";
  stdfs::create_directories(clone / "src");
  stdfs::create_directories(trash / "x");
  stdfs::create_directories(building / "x");
  const Footprint f{"h1", {{clone.string(), false}},
                    {{(w.base / "clones/p1").string(), ".trash-sib-"}, {(w.base / "clones/p1").string(), ".building-sib-"}},
                    std::nullopt};
  engine_link::ClientRef held;
  {
    std::lock_guard lk(w.st.engine_hosts->mu);
    held = w.st.engine_hosts->clients["h1"];
    w.st.engine_hosts->clients.erase("h1");
  }
  LogCapture logs;
  auto refused = cleanup_run(w.st, cleanup_host_for(w.st, "h1"), f);
  {
    std::lock_guard lk(w.st.engine_hosts->mu);
    w.st.engine_hosts->clients["h1"] = held;
  }
  ASSERT_FALSE(refused);
  EXPECT_EQ(cleanup_refusal_word(refused.error()), "unreachable");
  EXPECT_TRUE(logs.has("WARN cleanup.preflight_refused host_id=h1 reason=unreachable")) << all_lines(logs);
  EXPECT_TRUE(stdfs::exists(clone / "src"));
  EXPECT_TRUE(cleanup_markers_load(w.stored()).empty());

  auto run = cleanup_run(w.st, cleanup_host_for(w.st, "h1"), f);
  ASSERT_TRUE(run) << cleanup_refusal_word(run.error()) << "\n" << all_lines(logs);
  ASSERT_TRUE(cleanup_clear_host(**run)) << all_lines(logs);
  EXPECT_TRUE(logs.has("INFO cleanup.completed host_id=h1 roots=1")) << all_lines(logs);
  EXPECT_FALSE(stdfs::exists(clone));
  EXPECT_TRUE(stdfs::exists(trash / "x")) << "a trash sibling went with the clone";
  EXPECT_TRUE(stdfs::exists(building / "x")) << "a staging sibling went with the clone";
  EXPECT_TRUE(cleanup_markers_load(w.stored()).empty());
  stdfs::remove_all(trash);
  stdfs::remove_all(building);
}

// The host gone: the checks answer "unreachable", never free.
TEST_F(CleanupOnHost, AStoppedHostIsUnreachable) {
  SshWorld& w = *world;
  const Footprint f = w.clone_fp(w.base / "clones/p1/any");
  w.sshd.kill_all();
  auto r = cleanup_remote_roots_check(w.t(), w.base, f);
  ASSERT_TRUE(r);
  EXPECT_EQ(cleanup_refusal_word(*r), "unreachable");
  auto scan = footprint_process_scan(w.t(), f);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error(), PreflightReason::unreachable);
  EXPECT_EQ(footprint_strays_terminate(w.t(), f), 0u);
}

}  // namespace
}  // namespace quorrin::agents

int main(int argc, char** argv) {
  const char* dir = std::getenv("QUORRIN_TEST_CLEANUP_OWNER_DIR");
  const char* clone = std::getenv("QUORRIN_TEST_CLEANUP_OWNER_CLONE");
  if (dir && clone) return quorrin::agents::cleanup_owner_process_main(dir, clone);
  if (const char* mode = std::getenv("QUORRIN_TEST_FOOTPRINT_HOLDER")) return quorrin::agents::footprint_holder_main(mode);
  // A script through the wsl.exe stand-in or ssh that outlasts its bound
  // reads as an unreachable host: on a busy machine the tests' hosts are
  // never that slow on purpose, so they get room.
  quorrin::agents::cleanup_script_timeout() = std::chrono::seconds(60);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
