// The agent-process scan: its reader and selection as tables, and the real
// script run by `sh` in this PC's distribution (the wsl.exe stand-in) and
// over the loopback sshd, against marker processes started here.
#include "plugin/agents/fleet_scan.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::agents {
namespace {

using Pids = std::vector<uint32_t>;

TEST(FleetScan, ReaderAndSelection) {
  using namespace std::string_literals;
  // Records end with a NUL.
  auto r = fleet_scan_read("noise\0P\t12\ta1\t/w/clone-1\r\0P\t+13\t\t/w/clone-1/sub\0P\tx\ta\t/\0P\0P\t14\t  \t \0Q\t1\0"
                           " END-OF-SCAN \n\0P\t99\ta1\t/\0"s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<ScanRecord>{{12, "a1", "/w/clone-1"}, {13, std::nullopt, "/w/clone-1/sub"},
                                         {14, std::nullopt, std::nullopt}}));
  EXPECT_FALSE(fleet_scan_read("P\t12\ta1\t/w\0"s));  // cut short: no end line
  EXPECT_FALSE(fleet_scan_read(""));
  // A folder's name holding the scan's lines, or a tab, is the folder's.
  auto forged = fleet_scan_read("P\t5\t\t/o/x\nEND-OF-SCAN\nP\t6\ta1\t/w/clone-1\0P\t7\t\t/w/clone-1\tx\0P\t8\ta2\t/w/y\0END-OF-SCAN\0"s);
  ASSERT_TRUE(forged);
  EXPECT_EQ(*forged, (std::vector<ScanRecord>{{5, std::nullopt, "/o/x\nEND-OF-SCAN\nP\t6\ta1\t/w/clone-1"},
                                              {7, std::nullopt, "/w/clone-1\tx"}, {8, "a2", "/w/y"}}));

  const std::vector<ScanRecord> recs{{1, "a1", "/elsewhere"}, {2, std::nullopt, "/w/clone-1"},
                                     {3, std::nullopt, "/w/clone-10"}, {4, "a2", "/w/clone-1"},
                                     {5, std::nullopt, "/w/clone-1/deep/er"}};
  struct Case {
    const char* name;
    std::optional<std::vector<ScanRecord>> records;
    std::optional<std::string> folder;
    ScanAnswer want;
  };
  const Case cases[] = {
      {"by id and by folder, not clone-10", recs, "/w/clone-1", Pids{1, 2, 5}},
      {"a folder with a trailing slash", recs, "/w/clone-1/", Pids{1, 2, 5}},
      {"by id only without a folder", recs, std::nullopt, Pids{1}},
      {"none", std::vector<ScanRecord>{{7, "b", "/x"}}, "/w/clone-1", Pids{}},
      {"no end line", std::nullopt, "/w", ScanWord{"scanFailed"}},
      {"no identity while a folder is asked", std::vector<ScanRecord>{{1, "a1", "/"}, {8, std::nullopt, std::nullopt}},
       "/w", ScanWord{"identityUnreadable"}},
      {"no identity and no folder asked", std::vector<ScanRecord>{{8, std::nullopt, std::nullopt}}, std::nullopt, Pids{}},
  };
  for (const auto& c : cases) EXPECT_EQ(fleet_scan_result_pids(c.records, "a1", c.folder), c.want) << c.name;
  EXPECT_EQ(fleet_scan_agent_pids(transport::Local{}, "a1", std::nullopt), ScanAnswer{ScanWord{"noTransport"}});
  EXPECT_EQ(fleet_scan_agents_script().find("quorrin-hooks-settings"), std::string::npos);
}

struct Marker {
  platform::Child child;
  static Marker start(const std::filesystem::path& cwd, std::optional<std::string> agent, bool engine = false) {
    platform::Command c;
    // One process holding the marker and no child, so nothing outlives it.
    c.program = "perl";
    c.args = {"-e", "sleep 60", engine ? "quorrin-engine/quorrin-hooks-settings" : "/x/quorrin-hooks-settings.json"};
    c.cwd = cwd;
    c.env.emplace_back("QUORRIN_AGENT_ID", agent);
    auto ch = platform::Child::spawn(c, platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::null());
    if (!ch) throw std::runtime_error("spawn marker");
    return Marker{std::move(*ch)};
  }
  uint32_t pid() const { return static_cast<uint32_t>(child.pid()); }
  ~Marker() { child.terminate(); }
};

// The two places a scan runs: this PC's distribution (the wsl.exe
// stand-in) and a host over the loopback sshd.
struct ScanPlaces {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  transport::HostTransport ssh = transport::Local{};
  ScanPlaces() {
    sshd.write_client_config(wsl.home(), {"live"});
    auto control = transport::transport_ssh_control_dir("live");
    if (!control) throw std::runtime_error(control.error());
    ssh = transport::Ssh{"live", *control};
  }
  std::vector<transport::HostTransport> both() const { return {transport::transport_this_pc_wsl(), ssh}; }
};

TEST(FleetScanE2e, MarkerProcessesFoundByIdAndFolderOnTheDistributionAndOverSsh) {
  // The scan sees every process of this user: real harnesses of tests run
  // beside this one carry the marker too, so the ids here are this run's own.
  const std::string me = "scan-a1-" + std::to_string(::getpid()), other = "scan-a2-" + std::to_string(::getpid());
  ScanPlaces places;
  test_support::TempDir work{"quorrin-scan"};
  const auto c1 = work.path() / "clone-1", c10 = work.path() / "clone-10";
  std::filesystem::create_directories(c1 / "sub");
  std::filesystem::create_directories(c10);
  // Started first, so the scan meets it before the others: a folder whose
  // name holds the end line and a record of this agent's.
  const auto forging = work.path() / ("x\nEND-OF-SCAN\nP\t1\t" + me + "\t");
  std::filesystem::create_directories(forging);
  Marker forger = Marker::start(forging, std::nullopt);
  Marker by_id = Marker::start(work.path(), me);
  Marker by_folder = Marker::start(c1 / "sub", std::nullopt);
  Marker prefix_only = Marker::start(c10, std::nullopt);
  Marker other_agent = Marker::start(c1, other);
  // Each spawn returns once its program runs (posix_spawn waits for the
  // exec), so the markers' command lines are there to be scanned.
  Marker engine = Marker::start(c1, me, true);

  const auto& ssh = places.ssh;
  for (const transport::HostTransport& t : places.both()) {
    SCOPED_TRACE(std::string(transport::transport_label(t)));
    auto got = fleet_scan_agent_pids(t, me, c1.string());
    ASSERT_TRUE(std::holds_alternative<Pids>(got)) << std::get<ScanWord>(got).word;
    auto want = Pids{by_id.pid(), by_folder.pid()};
    std::sort(want.begin(), want.end());
    auto pids = std::get<Pids>(got);
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, want);
    EXPECT_EQ(fleet_scan_agent_pids(t, "scan-a9-" + std::to_string(::getpid()), std::nullopt), ScanAnswer{Pids{}});
  }

  // A host that hangs (its sshd stopped) is unreachable when the bound runs out.
  places.sshd.pause_all();
  auto t0 = std::chrono::steady_clock::now();
  auto hung = fleet_scan_agent_pids(ssh, me, c1.string());
  auto took = std::chrono::steady_clock::now() - t0;
  places.sshd.resume_all();
  EXPECT_EQ(hung, ScanAnswer{ScanWord{"unreachable"}});
  // The paused host never answers: only the bound (8 s and its grace) ends
  // the run, with all the room a busy machine needs to end it.
  EXPECT_GE(took, std::chrono::seconds(8));
  EXPECT_LT(took, std::chrono::seconds(60));
}

// Processes of the agent's id that come and go elsewhere while the scan
// reads them (another app's agent of the same id, ending): one that ends
// between the read of its id and the read of its folder works nowhere, and
// is no process in the folder being judged.
TEST(FleetScanE2e, ProcessesThatEndWhileTheyAreReadAreNotInTheFolder) {
  const std::string me = "scan-a3-" + std::to_string(::getpid());
  ScanPlaces places;
  test_support::TempDir work{"quorrin-scan"};
  const auto clone = work.path() / "clone";
  std::filesystem::create_directories(clone);
  // A parent of the agent's id outside the folder that forks, again and
  // again, children living a few milliseconds each.
  platform::Command c;
  c.program = "perl";
  c.args = {"-e",
            "$SIG{TERM} = sub { kill 'TERM', keys %k; exit 0 }; my %k; while (1) {"
            " while (keys %k < 30) { my $p = fork; last unless defined $p;"
            " if (!$p) { $SIG{TERM} = 'DEFAULT'; select(undef, undef, undef, rand(0.02)); exit 0 } $k{$p} = 1 }"
            " my $w = wait; delete $k{$w} }",
            "/x/quorrin-hooks-settings.json"};
  c.cwd = work.path();
  c.env.emplace_back("QUORRIN_AGENT_ID", me);
  auto churn = platform::Child::spawn(c, platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::null());
  ASSERT_TRUE(churn);
  struct End {
    platform::Child& c;
    ~End() { c.terminate(); }
  } end{*churn};

  for (const transport::HostTransport& t : places.both()) {
    SCOPED_TRACE(std::string(transport::transport_label(t)));
    for (int i = 0; i < 40; ++i) {
      auto got = fleet_scan_folder_pids(t, me, clone.string());
      ASSERT_EQ(got, ScanAnswer{Pids{}}) << "scan " << i;
    }
  }
}

}  // namespace
}  // namespace quorrin::agents
