// The agent process scan of this machine: /proc read for real (our own
// children carrying the markers), and the ps/lsof chain against small fake
// programs on PATH, since procps has no BSD -E.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "engine/fleet/agent_scan.h"

namespace quorrin::fleet {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::TempDir;

TEST(AgentScanReaders, PsLinesEnvironmentsAndLsof) {
  // 41 and +44 count: a pid may carry a plus sign and a line may end in CR. 42 names the marker
  // but also quorrin-engine, which rules it out; x3 is no number and 45 has no marker.
  EXPECT_EQ(ps_agent_pids("  41 claude --settings /h/.quorrin/quorrin-hooks-settings-a.json\n"
                          "  42 claude --settings /h/quorrin-engine/quorrin-hooks-settings.json\n"
                          "  x3 claude quorrin-hooks-settings\n"
                          "+44 claude quorrin-hooks-settings\r\n"
                          "  45 vim notes\n"),
            (std::vector<uint32_t>{41, 44}));
  // An empty QUORRIN_AGENT_ID= is passed over here and the search goes on to a7, unlike the /proc
  // reading, where the first entry decides. Row 8 stays without an id; the line without a numeric
  // pid is dropped.
  auto rows = ps_env_agent_rows("  7 claude QUORRIN_AGENT_ID= QUORRIN_AGENT_ID=a7 HOME=/h\n"
                                "  8\tclaude HOME=/h\n"
                                "nine claude QUORRIN_AGENT_ID=a9\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (AgentProcess{7, "a7", std::nullopt}));
  EXPECT_EQ(rows[1], (AgentProcess{8, std::nullopt, std::nullopt}));
  // The name has to be followed directly by "=", so QUORRIN_AGENT_IDX is another variable, and an
  // empty value alone counts as no id.
  EXPECT_EQ(env_agent_id("x QUORRIN_AGENT_IDX=b QUORRIN_AGENT_ID="), std::nullopt);
  EXPECT_EQ(env_agent_id("x\xE2\x80\x83QUORRIN_AGENT_ID=u"), "u");  // em space separates too

  // The n lines belong to the p line before them. pzz gives no pid, so its /nowhere must not fall
  // to 123. For 9 the second n line replaces the first, hence /b; the CR after clone is cut.
  auto cwds = lsof_cwd_parse("p123\nfcwd\nn/home/u/clone\r\npzz\nn/nowhere\n\np9\nn/a\nn/b\n");
  EXPECT_EQ(cwds, (std::map<uint32_t, std::string>{{123, "/home/u/clone"}, {9, "/b"}}));
}

// A child started with exactly this argv and environment in `cwd`.
struct Child {
  pid_t pid = -1;
  Child(std::vector<std::string> argv, std::vector<std::string> env, const std::filesystem::path& cwd) {
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      // The folder is changed before the exec, so the running program has it as its own. The _exit
      // calls keep a failed child from running on into the test's code.
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> a, e;
      // execve takes null-terminated arrays of pointers. These point into argv and env, which stay
      // alive in the forked copy until the exec replaces it.
      for (auto& s : argv) a.push_back(s.data());
      for (auto& s : env) e.push_back(s.data());
      a.push_back(nullptr);
      e.push_back(nullptr);
      ::execve("/bin/sh", a.data(), e.data());
      ::_exit(127);
    }
  }
  ~Child() {
    // A failed fork leaves pid at -1, and negating that would aim the signal at pid 1.
    if (pid > 0) {
      ::kill(-pid, SIGKILL);  // the sleep too, which holds the test's output
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(AgentScanProc, RealProcessesCarryingTheMarkers) {
  TempDir dir{"quorrin-agent-scan"};
  // sh keeps its $0 in /proc/<pid>/cmdline while it waits for the sleep.
  Child agent({"sh", "-c", "sleep 30; :", "--settings=/x/quorrin-hooks-settings.json"},
              {"PATH=/usr/bin:/bin", "QUORRIN_AGENT_ID=agent-7", "QUORRIN_AGENT_ID=later"}, dir.path());
  Child empty_first({"sh", "-c", "sleep 30; :", "quorrin-hooks-settings"},
                    {"PATH=/usr/bin:/bin", "QUORRIN_AGENT_ID=", "QUORRIN_AGENT_ID=a7"}, dir.path());
  // Carries the settings marker and the engine's, so it has to be left out even though it has an
  // agent id.
  Child engine({"sh", "-c", "sleep 30; :", "quorrin-hooks-settings", "/x/quorrin-engine/bin"},
               {"PATH=/usr/bin:/bin", "QUORRIN_AGENT_ID=e1"}, dir.path());
  auto find = [](const std::vector<AgentProcess>& rows, pid_t pid) -> const AgentProcess* {
    for (const auto& r : rows)
      if (r.pid == static_cast<uint32_t>(pid)) return &r;
    return nullptr;
  };
  std::optional<std::vector<AgentProcess>> rows;
  // The constructors return right after the fork, when a child may still show the test's own
  // command line. So the scan is repeated, with at most 200 pauses of 10 ms, until both agents
  // stand in it.
  for (int i = 0; i < 200; ++i) {
    rows = agent_process_scan_local();
    if (rows && find(*rows, agent.pid) && find(*rows, empty_first.pid)) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(rows);
  const AgentProcess* a = find(*rows, agent.pid);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->agent_id, "agent-7");
  // The kernel reports the folder with symbolic links resolved, so the expected path has to be
  // resolved too.
  EXPECT_EQ(a->cwd, std::filesystem::canonical(dir.path()).string());
  const AgentProcess* b = find(*rows, empty_first.pid);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->agent_id, std::nullopt);  // the first entry decides, empty as it is
  EXPECT_EQ(find(*rows, engine.pid), nullptr);
}

TEST(AgentScanProc, NamesThatAreNoPidAndAMissingRoot) {
  TempDir root{"quorrin-fake-proc"};
  // Only cmdline is written, with no environ beside it, which is why the rows below have no agent
  // id.
  auto proc_dir = [&](std::string name, std::string cmdline) {
    std::filesystem::create_directories(root / name);
    std::ofstream(root / name / "cmdline") << cmdline;
  };
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes that part the arguments; a plain literal turned into a string
  // would end at the first one.
  proc_dir("12", "claude\0--settings\0quorrin-hooks-settings\0"s);
  proc_dir("+13", "claude\0quorrin-hooks-settings\0"s);
  proc_dir("abc", "claude\0quorrin-hooks-settings\0"s);
  // This is 2^32, one more than a uint32_t holds, so the name is refused instead of wrapping round
  // to pid 0.
  proc_dir("4294967296", "claude\0quorrin-hooks-settings\0"s);
  proc_dir("14", "vim\0"s);
  std::filesystem::create_directories(root / "15");  // no cmdline: passed over
  auto rows = proc_agent_scan(root.path());
  ASSERT_TRUE(rows);
  std::vector<uint32_t> pids;
  for (const auto& r : *rows) pids.push_back(r.pid);
  // Directory order is up to the file system, so the pids are sorted before the comparison. The
  // name +13 is read as 13.
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<uint32_t>{12, 13}));
  for (const auto& r : *rows) EXPECT_EQ(r.agent_id, std::nullopt);
  EXPECT_EQ(proc_agent_scan(root / "missing"), std::nullopt);
}

// PATH holding only the fake programs written for one case.
struct FakePrograms {
  TempDir dir{"quorrin-fake-ps"};
  std::string old_path;
  FakePrograms(const std::string& ps, const std::string& lsof) {
    if (!ps.empty()) write("ps", ps);
    if (!lsof.empty()) write("lsof", lsof);
    write("sh", "");  // never used: only the named programs are looked up
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir.path().c_str(), 1);
  }
  // PATH belongs to the whole process. This body runs before dir is destroyed, so PATH no longer
  // names the folder by then.
  ~FakePrograms() { ::setenv("PATH", old_path.c_str(), 1); }
  void write(const std::string& name, const std::string& body) {
    std::ofstream(dir / name) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
  }
};

// The fake ps answers the table probe or the environment probe by its first argument.
std::string fake_ps(const std::string& table, int table_status, const std::string& envs, int env_status) {
  // The texts become single-quoted printf formats: \\n in the C++ source reaches printf as \n and
  // prints a line feed, while a quote or percent sign in them would break the script.
  return "case \"$1\" in\n"
         "  -axo) printf '" + table + "'; exit " + std::to_string(table_status) + " ;;\n"
         "  -E) printf '" + envs + "'; exit " + std::to_string(env_status) + " ;;\n"
         "esac\nexit 9\n";
}

TEST(AgentScanProbes, TheChainAgainstFakePsAndLsof) {
  const std::string table = "  41 claude quorrin-hooks-settings\\n  42 claude quorrin-hooks-settings\\n  43 tillerd\\n";
  const std::string envs = "  41 claude QUORRIN_AGENT_ID=a1\\n  42 claude HOME=/h\\n";
  // The sixth argument is the pid list after -p. It must be 42 alone, since 41 already has its id.
  // Exit status 1 along with usable output has to be accepted for the first case to hold.
  const std::string lsof = "printf 'p42\\nfcwd\\nn/home/u/clone\\n'; [ \"$6\" = 42 ] || exit 4; exit 1\n";
  struct Case {
    const char* name;
    std::string ps, lsof;
    std::optional<std::vector<AgentProcess>> want;
  } cases[] = {
      {"ids from the environments, the folder from lsof", fake_ps(table, 0, envs, 1), lsof,
       std::vector<AgentProcess>{{41, "a1", std::nullopt}, {42, std::nullopt, "/home/u/clone"}}},
      {"the first ps must exit 0", fake_ps(table, 1, envs, 0), lsof, std::nullopt},
      {"no agent line: empty", fake_ps("  43 tillerd\\n", 0, envs, 0), lsof, std::vector<AgentProcess>{}},
      {"every record has an id: no lsof needed", fake_ps(table, 0, "  41 QUORRIN_AGENT_ID=a1\\n  42 QUORRIN_AGENT_ID=a2\\n", 0), "",
       std::vector<AgentProcess>{{41, "a1", std::nullopt}, {42, "a2", std::nullopt}}},
      {"no lsof on the path", fake_ps(table, 0, envs, 0), "", std::nullopt},
      {"no ps on the path", "", lsof, std::nullopt},
      {"8 MiB and one byte of table", "head -c 8388609 /dev/zero | tr '\\\\0' x; exit 0\n", lsof, std::nullopt},
  };
  for (const auto& c : cases) {
    FakePrograms fake(c.ps, c.lsof);
    if (!c.ps.empty() && c.name == std::string("8 MiB and one byte of table")) {
      // tr and head must be found: give the fake its own PATH inside.
      fake.write("ps", "PATH=/usr/bin:/bin\n" + c.ps);
    }
    if (!c.lsof.empty()) fake.write("lsof", "PATH=/usr/bin:/bin\n" + c.lsof);
    EXPECT_EQ(agent_process_scan_probes(), c.want) << c.name;
  }
}

TEST(AgentScanProbes, AHungPsIsKilledAtTwoSecondsWithItsWarning) {
  // exec puts the sleep in the shell's place, so the kill reaches it directly. Its path is spelled
  // out because PATH holds only the fakes.
  FakePrograms fake("exec /bin/sleep 30\n", "");
  LogCapture logs;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(agent_process_scan_probes(), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - t0;
  // No limits are passed, so the default of 2 s applies. Staying below 4 s shows that the chain
  // stopped at the first ps and did not spend a second time-out.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 4s);
  auto lines = logs.matching("tillerd.probe_timeout");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("WARN tillerd.probe_timeout program=ps timeout_ms=2000"));
}

}  // namespace

// Agents that end while the scan reads them are passed over, never read as
// a process whose folder is unknown (which would hold up a removal).
TEST(AgentScanProc, ProcessesEndingMidScanAreNotUnreadable) {
  TempDir dir{"quorrin-agent-scan-churn"};
  std::vector<pid_t> loops;
  // Each loop keeps starting short-lived shells that carry the marker, so scans can meet a process
  // that ends between its listing and the reading of its folder. The loop shells match too, as
  // their own -c text holds the marker.
  for (int i = 0; i < 6; ++i) {
    pid_t p = ::fork();
    if (p == 0) {
      ::setpgid(0, 0);
      ::execlp("sh", "sh", "-c", "while :; do sh -c : quorrin-hooks-settings; done", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    loops.push_back(p);
  }
  int unreadable = 0;
  for (auto end = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < end;) {
    auto rows = agent_process_scan_local();
    ASSERT_TRUE(rows);
    for (const auto& r : *rows) {
      struct stat st {};
      const std::string at = "/proc/" + std::to_string(r.pid);
      // A row without a folder counts only if its /proc entry is gone by now; a process that still
      // exists may have a folder that cannot be read.
      if (!r.cwd && ::stat(at.c_str(), &st) != 0) ++unreadable;  // ended, yet kept as unreadable
    }
  }
  for (pid_t p : loops) {
    ::kill(-p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  EXPECT_EQ(unreadable, 0);
}

}  // namespace quorrin::fleet
