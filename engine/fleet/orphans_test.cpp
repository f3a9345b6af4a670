// The ledger, the /proc reader, the claims-to-targets rule, the orphan sweep
// over real processes (what a gone leader left in its session included),
// owner claims and the launcher files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/subreaper.h"
#include "base/testing/temp_dir.h"
#include "engine/fleet/launchers.h"
#include "engine/fleet/ledger.h"
#include "engine/fleet/owner_claims.h"
#include "engine/fleet/procstat.h"
#include "engine/fleet/spawn.h"
#include "engine/fleet/terminate.h"

namespace quorrin::fleet {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::Subreaper;
using test_support::TempDir;

// The mask keeps the permission bits and drops the file type, so results compare directly with
// values such as 0600. If stat fails, the zeroed struct gives 0, which no test here expects.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The marker text keeps a missing file apart from an empty one. Several tests expect "" for a
// ledger that was rewritten without records, and a deleted file must not pass for that.
std::string slurp(const stdfs::path& p) {
  auto t = fs::read_file(p);
  return t ? *t : std::string("<missing>");
}

TEST(Ledger, ParseAcceptsWhatItShouldAndRefusesTheWholeFileOtherwise) {
  // One text covers what is tolerated: a carriage return before the line feed, an empty line, a
  // line of spaces, a plus sign before the pid and spaces around the start time. The double space
  // inside the date must survive, since it is part of the text compared with ps.
  auto ok = child_ledger_parse("42\tMon Jan  1 09:00:00 2024\r\n\n   \n+43\t  Tue Jan  2 10:00:00 2024  \n");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0], (LedgerRecord{42, "Mon Jan  1 09:00:00 2024"}));
  EXPECT_EQ((*ok)[1], (LedgerRecord{43, "Tue Jan  2 10:00:00 2024"}));
  // An empty ledger is valid and holds no records, unlike the refused texts below, which give no
  // list at all.
  EXPECT_TRUE(child_ledger_parse("")->empty());
  // Each text breaks one rule. 4294967296 is one more than a 32-bit pid can hold, "42\tMon\n7\n"
  // has a good line before the bad one and is still refused whole, and the last text has seven
  // fields because of its closing tab.
  for (std::string_view bad : {"42 Mon\n", "1\tMon\n", "0\tMon\n", "42\t \n", "abc\tMon\n", "4294967296\tMon\n",
                               "-5\tMon\n", "42\tMon\n7\n", "42\tMon\t42\t42\t9\n", "42\tMon\t42\t42\tx\tboot\n",
                               "42\tMon\t42\t-1\t9\tboot\n", "42\tMon\t42\t42\t9\t \n", "42\tMon\t\t42\t9\tb\t\n"}) {
    EXPECT_FALSE(child_ledger_parse(bad)) << bad;
  }
  EXPECT_EQ(child_ledger_text({{7, "a  b"}, {8, "c"}}), "7\ta  b\n8\tc\n");
  // A record with its group and session reads back as written, beside one without.
  std::vector<LedgerRecord> both = {{7, "a  b", LedgerGroup{7, 7, 123456, "3f2a-b"}}, {8, "c"}};
  EXPECT_EQ(child_ledger_text(both), "7\ta  b\t7\t7\t123456\t3f2a-b\n8\tc\n");
  // Writing and parsing must be exact inverses, or a record would no longer equal itself after an
  // engine restart.
  EXPECT_EQ(child_ledger_parse(child_ledger_text(both)), both);
}

TEST(Ledger, NamesAndAtomicPrivateWrite) {
  TempDir t("ledger");
  EXPECT_EQ(child_ledger_path(t.path(), child_ledger_name_port(7421)), t.path() / "runtime" / "children-7421");
  std::string a = child_ledger_name_socket("/run/x/engine.sock");
  EXPECT_TRUE(a.starts_with("children-sock-")) << a;
  // The two spellings lead to the same socket path once normalised, so an engine started with
  // either finds the same ledger.
  EXPECT_EQ(a, child_ledger_name_socket("/run/x/../x/engine.sock"));
  EXPECT_NE(a, child_ledger_name_socket("/run/y/engine.sock"));

  stdfs::path p = child_ledger_path(t.path(), "children-1");
  ASSERT_TRUE(child_ledger_write(p, {{5, "x y"}}));
  EXPECT_EQ(slurp(p), "5\tx y\n");
  EXPECT_EQ(mode_of(p), 0600u);
  // Writing no records empties the file but does not delete it; deletion is left to the start-up
  // sweep.
  ASSERT_TRUE(child_ledger_write(p, {}));
  EXPECT_EQ(slurp(p), "");
  // Only the ledger is left: the temporary was renamed into place.
  size_t n = 0;
  for (auto& e : stdfs::directory_iterator(p.parent_path())) n += e.path().filename() == "children-1" ? 0 : 1;
  EXPECT_EQ(n, 0u);
}

// The default start text "T" lets rows match one another unless a case sets another start on
// purpose.
ProcRow row(uint32_t pid, uint32_t ppid, uint32_t pgid, std::string start = "T") { return {pid, ppid, pgid, start}; }

TEST(SignalTargets, GroupsLeadersSinglesAndNeverAReusedPid) {
  // The columns are pid, parent and group. Process 200 sits in group 150 and so leads none, and
  // 300 carries start "U" so that a claim with "T" looks like a pid that was given out again.
  const std::vector<ProcRow> table = {row(100, 1, 100), row(101, 100, 100), row(200, 1, 150), row(300, 1, 300, "U"),
                                      row(1, 0, 1), row(400, 1, 400)};
  struct Case {
    const char* name;
    std::vector<ProcRow> claims;
    std::vector<uint32_t> excluded;
    std::vector<uint32_t> groups, pids;
  } cases[] = {
      {"leader and member: one group", {row(100, 1, 100), row(101, 100, 100)}, {}, {100}, {}},
      {"member whose leader is not claimed: alone", {row(101, 100, 100)}, {}, {}, {101}},
      {"leader of another group not claimed", {row(200, 1, 150)}, {}, {}, {200}},
      {"pid reused with another start time", {row(300, 1, 300, "T")}, {}, {}, {}},
      {"pid 1 never", {row(1, 0, 1)}, {}, {}, {}},
      {"excluded group: the leader alone", {row(400, 1, 400)}, {400}, {}, {400}},
      {"not running", {row(999, 1, 999)}, {}, {}, {}},
  };
  // A whole group is signalled only when its leader is claimed and the group is not excluded;
  // otherwise the claimed processes are signalled one by one. Claims that match no running process
  // yield no target.
  for (const auto& c : cases) {
    SignalTargets t = signal_targets(c.claims, table, c.excluded);
    EXPECT_EQ(t.groups, c.groups) << c.name;
    EXPECT_EQ(t.pids, c.pids) << c.name;
  }
  // With these exclusions the two claims that gave the single group 100 in the first case come
  // back as separate pids.
  auto single = signal_exclusions(table, true);
  SignalTargets t = signal_targets({row(100, 1, 100), row(101, 100, 100)}, table, single);
  EXPECT_TRUE(t.groups.empty());
  EXPECT_EQ(t.pids, (std::vector<uint32_t>{100, 101}));
}

// A real process of this test, reaped by the subreaper once it ends.
struct Proc {
  ProcHandle h;
  uint32_t pid() const { return static_cast<uint32_t>(h.pid()); }
};
// The arguments follow "sh", so callers pass "-c" and a script. The process stays in the test's
// own session, unlike those from start_leader.
Proc start(Subreaper& r, std::vector<std::string> args) {
  ProcCommand cmd;
  cmd.program = "sh";
  cmd.args = std::move(args);
  cmd.in = cmd.out = cmd.err = Stdio::null;
  auto h = proc_spawn_locked(cmd);
  if (!h) throw std::runtime_error("spawn sh");
  // The reaper has to know the pid, because an ended child that nobody waits for stays a zombie,
  // and a zombie still answers kill with signal 0 as if it were alive.
  r.reap(h->pid());
  return Proc{std::move(*h)};
}

// Gives the start time in the form ps prints, which is what ledger records hold. It tries up to
// 100 times with 10 ms pauses, about a second plus the time of the probes, and throws instead of
// returning an empty start that could match nothing.
std::string start_of(uint32_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (auto r = proctree_probe_pid(pid)) return r->lstart;
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("no ps row");
}

// Waits until `pid` has `n` children, and has them reaped too.
std::vector<pid_t> children(Subreaper& r, uint32_t pid, size_t n) {
  // The shell forks its background job some time after it was spawned, so the test has to wait:
  // 300 tries of 10 ms are about three seconds.
  for (int i = 0; i < 300; ++i) {
    auto c = Subreaper::children_of(static_cast<pid_t>(pid));
    if (c.size() >= n) {
      for (pid_t p : c) r.reap(p);
      return c;
    }
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("children did not come");
}

// Covers the path by pid and start time: two recorded processes and a child of one are stopped,
// and a process whose pid is recorded with another start is not.
TEST(OrphanSweep, ReapsTheRecordedTreesAndSparesAReusedPid) {
  Subreaper reaper;
  LogCapture logs;
  TempDir t("sweep");
  stdfs::path ledger = child_ledger_path(t.path(), "children-9");

  // Nothing there: nothing done, nothing said.
  EXPECT_EQ(orphan_sweep(ledger).outcome, SweepWord::nothing);
  EXPECT_FALSE(logs.has("orphan_sweep"));

  // The shell forks "sleep 99" and then becomes "sleep 98" itself. The recorded pid therefore
  // stays valid and has exactly one child, which is in no record and can only be found as a
  // descendant.
  Proc a = start(reaper, {"-c", "sleep 99 & exec sleep 98"});
  Proc b = start(reaper, {"-c", "exec sleep 97"});
  Proc spared = start(reaper, {"-c", "exec sleep 96"});
  auto grandchild = children(reaper, a.pid(), 1);
  // The third record names a live pid with a start time that cannot be its own, which is how a pid
  // given out again looks to the sweep.
  ASSERT_TRUE(child_ledger_write(ledger, {{a.pid(), start_of(a.pid())},
                                          {b.pid(), start_of(b.pid())},
                                          {spared.pid(), "Thu Jan  1 00:00:00 1970"}}));
  SweepResult r = orphan_sweep(ledger, OrphanTimings{});
  EXPECT_EQ(r.outcome, SweepWord::sigterm);
  // The three are process a, its child and process b. Descendants count although they have no
  // record.
  EXPECT_EQ(r.reaped, 3u);
  EXPECT_TRUE(r.retained.empty());
  EXPECT_TRUE(logs.has("INFO tillerd.orphan_sweep reaped=3 retained=0 outcome=sigterm")) << logs.lines().size();
  // With nothing retained the sweep removes the file instead of leaving an empty one.
  EXPECT_FALSE(stdfs::exists(ledger));
  EXPECT_TRUE(Subreaper::wait_gone(a.h.pid(), 5s));
  EXPECT_TRUE(Subreaper::wait_gone(b.h.pid(), 5s));
  EXPECT_TRUE(Subreaper::wait_gone(grandchild[0], 5s));
  // Signal 0 delivers nothing and only tells whether the pid exists.
  EXPECT_EQ(::kill(spared.h.pid(), 0), 0) << "a process that got a recorded pid was signalled";
  ::kill(spared.h.pid(), SIGKILL);
}

// The command name stands in parentheses and may itself hold spaces and parentheses, so the fields
// after it can be found only from the last closing one.
TEST(ProcStat, ReadsTheKernelLineWhateverTheCommandName) {
  const std::string tail = " 0 -1 4194560 120 0 0 0 3 1 0 0 20 -5 1 0 98765 2093056 330 18446744073709551615";
  auto ok = procstat_parse("4242 (a) b (c)) S 1 4242 4200" + tail);
  ASSERT_TRUE(ok);
  // The value 98765 is the start time in ticks, the 22nd field of the line; the fields between the
  // session and it are skipped.
  EXPECT_EQ(*ok, (ProcStat{4242, 1, 4242, 4200, 98765, 'S'}));
  EXPECT_EQ(procstat_parse("7 (sleep) Z 3 5 5" + tail)->state, 'Z');
  // The refused lines are an empty one, one without parentheses, one that stops before the start
  // time, and two with a letter where a number belongs.
  for (std::string bad : {std::string(""), "4242 sleep S 1 2 3" + tail, std::string("4242 (sleep) S 1 2 3 0 -1 4194560"),
                          "4242 (sleep) S x 2 3" + tail, "x (sleep) S 1 2 3" + tail}) {
    EXPECT_FALSE(procstat_parse(bad)) << bad;
  }
  auto self = procstat_read(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pgid, static_cast<uint32_t>(::getpgrp()));
  EXPECT_EQ(self->sid, static_cast<uint32_t>(::getsid(0)));
  auto scan = procstat_scan();
  ASSERT_TRUE(scan);
  EXPECT_TRUE(std::find(scan->begin(), scan->end(), *self) != scan->end());
  EXPECT_TRUE(procstat_boot_id().has_value());
}

// A process leading a session of its own, as the engine starts a harness:
// `sh -c <script>` that runs until its stdin is closed when the script ends
// in `read x`.
struct Leader {
  // Holding this end of the pipe open keeps the script waiting in `read x`. Closing it gives the
  // shell an end of file, so it exits by itself while its background job runs on.
  ProcHandle h;
  Fd in;
  uint32_t pid() const { return static_cast<uint32_t>(h.pid()); }
  void end() { in.reset(); }
};
Leader start_leader(Subreaper& r, std::string script) {
  ProcCommand cmd;
  cmd.program = "sh";
  cmd.args = {"-c", std::move(script)};
  cmd.in = Stdio::pipe;
  cmd.out = cmd.err = Stdio::null;
  // A new session makes the shell's pid its session and group id as well, which ledger_members
  // requires before it looks for anything left behind.
  cmd.new_session = true;
  auto h = proc_spawn_locked(cmd);
  if (!h) throw std::runtime_error("spawn sh");
  r.reap(h->pid());
  // The pipe end is taken from the handle before the handle is moved into the result.
  Fd in = h->take_stdin();
  return Leader{std::move(*h), std::move(in)};
}

uint64_t ticks_of(pid_t pid) {
  auto s = procstat_read(static_cast<uint32_t>(pid));
  if (!s) throw std::runtime_error("no stat");
  return s->start_ticks;
}

// A zombie counts as alive here, so the answer is useful only for processes that the reaper
// collects.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// One harness has gone and left a tool that must be stopped. Around it stand processes that
// resemble such a leftover but differ in one point, and the sweep must spare each of them.
TEST(OrphanSweep, StopsWhatAGoneLeaderLeftInItsSessionAndNoStranger) {
  Subreaper reaper;
  LogCapture logs;
  TempDir t("sweep-session");
  stdfs::path ledger = child_ledger_path(t.path(), "children-8");
  const std::string boot = procstat_boot_id().value();

  // The harness: it starts a background tool and exits.
  Leader harness = start_leader(reaper, "sleep 90 & read x");
  pid_t tool = children(reaper, harness.pid(), 1)[0];
  // The record is made while the harness still runs, because its start text and its group can be
  // read only then.
  LedgerRecord rec{harness.pid(), start_of(harness.pid()), ledger_group_of(harness.pid())};
  ASSERT_TRUE(rec.group);
  EXPECT_EQ(rec.group->sid, harness.pid());
  harness.end();
  ASSERT_TRUE(Subreaper::wait_gone(harness.h.pid(), 5s));
  // The tool has to outlive its leader, or the sweep below would have nothing to find.
  ASSERT_TRUE(alive(tool));

  // Strangers: each would be swept if one check were missing.
  Leader reused = start_leader(reaper, "sleep 91 & read x");  // its id is now another process's
  pid_t reused_member = children(reaper, reused.pid(), 1)[0];
  Leader older = start_leader(reaper, "sleep 92 & read x");  // members started before the record
  pid_t older_member = children(reaper, older.pid(), 1)[0];
  Leader other_boot = start_leader(reaper, "sleep 93 & read x");
  pid_t other_boot_member = children(reaper, other_boot.pid(), 1)[0];
  const uint32_t older_pid = older.pid(), other_boot_pid = other_boot.pid();
  // Both shells exit and their sleeps stay behind, so these two sessions look just like the
  // harness's. Only the start ticks or the boot id in the records can tell them apart.
  older.end();
  other_boot.end();
  ASSERT_TRUE(Subreaper::wait_gone(older.h.pid(), 5s));
  ASSERT_TRUE(Subreaper::wait_gone(other_boot.h.pid(), 5s));
  Proc outsider = start(reaper, {"-c", "exec sleep 94"});  // this test's own, outside any recorded session

  const std::string then = "Thu Jan  1 00:00:00 1970";
  // The reused record is one tick off the live process with that pid, so its whole session is
  // spared. The older record starts one tick after its member, which is then too old to belong to
  // it. The last record has start tick 0, which any member would satisfy, so the boot id alone
  // must rule it out.
  std::vector<LedgerRecord> records = {
      rec,
      {reused.pid(), then, LedgerGroup{reused.pid(), reused.pid(), ticks_of(reused.h.pid()) - 1, boot}},
      {older_pid, then, LedgerGroup{older_pid, older_pid, ticks_of(older_member) + 1, boot}},
      {other_boot_pid, then, LedgerGroup{other_boot_pid, other_boot_pid, 0, "another-boot"}},
  };
  ASSERT_TRUE(child_ledger_write(ledger, records));
  SweepResult r = orphan_sweep(ledger, OrphanTimings{});
  EXPECT_EQ(r.outcome, SweepWord::sigterm);
  EXPECT_TRUE(r.retained.empty());
  // The count of one is the tool. The harness had gone before the sweep and is not counted.
  EXPECT_TRUE(logs.has("INFO tillerd.orphan_sweep reaped=1 retained=0 outcome=sigterm")) << r.reaped;
  EXPECT_TRUE(Subreaper::wait_gone(tool, 5s)) << "the tool the gone harness left was not stopped";
  for (pid_t p : {reused.h.pid(), reused_member, older_member, other_boot_member, outsider.h.pid()})
    EXPECT_TRUE(alive(p)) << p << " was signalled";
  for (pid_t p : {reused.h.pid(), reused_member, older_member, other_boot_member, outsider.h.pid()})
    ::kill(p, SIGKILL);
}

// Follows one record from a running child, through its end with a tool left behind, to its removal
// once the tool has gone too.
TEST(ChildLedgerState, AnEndedChildStaysRecordedWhileItsSessionHoldsMembers) {
  Subreaper reaper;
  LogCapture logs;
  TempDir t("ledger-members");
  stdfs::path path = child_ledger_path(t.path(), "children-4");
  ChildLedger l(path, SweepResult{}, OrphanTimings{});
  Leader harness = start_leader(reaper, "sleep 89 & read x");
  pid_t tool = children(reaper, harness.pid(), 1)[0];
  LedgerRecord rec{harness.pid(), start_of(harness.pid()), ledger_group_of(harness.pid())};
  l.child_started(rec);
  l.child_started(5002, "S3");  // no group: gone at its end
  // Pid 5002 need not exist: without a group there is nothing to look for in /proc, and the record
  // goes at once.
  l.child_ended(5002);
  harness.end();
  ASSERT_TRUE(Subreaper::wait_gone(harness.h.pid(), 5s));
  l.child_ended(harness.pid());
  EXPECT_EQ(l.records(), std::vector<LedgerRecord>{rec});
  // The file must agree with the memory, since after a crash the next engine has only the file.
  EXPECT_EQ(child_ledger_parse(slurp(path)), std::vector<LedgerRecord>{rec});
  // No pid is live here, yet the record stays because the tool is still a member of its session.
  l.prune({});
  EXPECT_EQ(l.records().size(), 1u) << "dropped while the tool still runs";

  ::kill(tool, SIGKILL);
  ASSERT_TRUE(Subreaper::wait_gone(tool, 5s));
  // This time the count of members is zero, so the ended record is dropped and the file is
  // rewritten without records.
  l.prune({});
  EXPECT_TRUE(l.records().empty());
  EXPECT_EQ(slurp(path), "");
}

TEST(OrphanSweep, UnreadableLedgerIsLeftAndMovedAsideBeforeTheFirstWrite) {
  LogCapture logs;
  TempDir t("sweep-bad");
  stdfs::path ledger = child_ledger_path(t.path(), "children-9");
  // This first write is needed to create the "runtime" folder, which opening a stream would not
  // do.
  ASSERT_TRUE(child_ledger_write(ledger, {}));
  { std::ofstream(ledger) << "1\tMon Jan  1 00:00:00 2024\n"; }
  // Pid 1 is never accepted in a record, so this line makes the whole file unreadable although its
  // form is right.
  SweepResult r = orphan_sweep(ledger);
  EXPECT_EQ(r.outcome, SweepWord::ledgerUnreadable);
  EXPECT_TRUE(logs.has("WARN tillerd.orphan_sweep reaped=0 retained=0 outcome=ledgerUnreadable"));
  // The sweep must not delete or rewrite what it could not read; the bytes stay until a ledger
  // object stores for the first time.
  EXPECT_EQ(slurp(ledger), "1\tMon Jan  1 00:00:00 2024\n");

  ChildLedger l(ledger, r);
  // The first store moves the old file aside and then writes its own, so the new ledger holds only
  // the new child.
  l.child_started(4242, "Mon Jan  1 00:00:01 2024");
  EXPECT_EQ(slurp(ledger), "4242\tMon Jan  1 00:00:01 2024\n");
  size_t aside = 0;
  for (auto& e : stdfs::directory_iterator(ledger.parent_path())) {
    if (e.path().filename().string().starts_with("children-9.unreadable-")) {
      ++aside;
      EXPECT_EQ(slurp(e.path()), "1\tMon Jan  1 00:00:00 2024\n");
    }
  }
  // One file aside, with the old bytes, shows that the earlier ledger was renamed and not lost.
  EXPECT_EQ(aside, 1u);
}

// Runs the ledger without groups: retained orphans and own children share one file, but prune
// touches only the children and orphan_retry only the orphans.
TEST(ChildLedgerState, ChildrenPruneAndTheRetryOfRetainedOrphans) {
  Subreaper reaper;
  LogCapture logs;
  TempDir t("ledger-state");
  stdfs::path path = child_ledger_path(t.path(), "children-3");
  Proc orphan = start(reaper, {"-c", "exec sleep 95"});
  SweepResult swept;
  // The sweep result is made by hand, as if an earlier sweep had failed to stop this process, so
  // that the retry has a live orphan to work on.
  swept.retained = {{orphan.pid(), start_of(orphan.pid())}};
  ChildLedger l(path, swept, OrphanTimings{});
  l.child_started(5000, "S1");
  l.child_started(5001, "S2");
  // Retained records come first, then the children in pid order, as the map keeps them.
  EXPECT_EQ(slurp(path), std::to_string(orphan.pid()) + "\t" + swept.retained[0].start + "\n5000\tS1\n5001\tS2\n");
  l.child_ended(5000);
  l.prune({5001});  // nothing dropped, the file is there: not rewritten
  // The orphan and child 5001 are left; 5000 went when it ended.
  EXPECT_EQ(l.records().size(), 2u);
  l.prune({});
  // Dropping the last child leaves the orphan, which prune never considers although its pid is not
  // among the live ones.
  EXPECT_EQ(l.records().size(), 1u);

  ASSERT_TRUE(l.has_retained());
  l.orphan_retry();
  EXPECT_TRUE(logs.has("INFO tillerd.orphan_retry reaped=1 retained=0 outcome=sigterm"));
  EXPECT_FALSE(l.has_retained());
  // A running ledger with no records leaves an empty file, where the start-up sweep would delete
  // it.
  EXPECT_EQ(slurp(path), "");
  EXPECT_TRUE(Subreaper::wait_gone(orphan.h.pid(), 5s));
  // Unchanged retained list: nothing written, nothing logged.
  logs.clear();
  l.orphan_retry();
  EXPECT_FALSE(logs.has("orphan_retry"));
}

TEST(Terminate, AProcessThatIgnoresSigtermNeedsSigkill) {
  Subreaper reaper;
  // An ignored signal stays ignored in the programs the shell starts, so neither the shell nor its
  // sleep ends on SIGTERM.
  Proc p = start(reaper, {"-c", "trap '' TERM; while :; do sleep 1; done"});
  // Parent and group are given as 0 and the process is still found, so the claim works by pid and
  // start text.
  std::vector<ProcRow> claims = {{p.pid(), 0, 0, start_of(p.pid())}};
  // The short grace time keeps the test quick: the process will not end on SIGTERM, so the whole
  // of it is waited out.
  TerminateReport r = proc_terminate_claimed(claims, 300ms, false);
  EXPECT_EQ(r.outcome, TerminateOutcome::sigkill);
  EXPECT_EQ(r.groups + r.pids, 1u);
  EXPECT_TRUE(Subreaper::wait_gone(p.h.pid(), 5s));
  // Nothing claimed is running any more.
  EXPECT_EQ(proc_terminate_claimed(claims, 300ms, false).outcome, TerminateOutcome::nothing);
  EXPECT_EQ(proc_terminate_claimed({}, 300ms, false).outcome, TerminateOutcome::nothing);
}

// The table as a ps of the test's own gives it: an empty listing is a
// table in which nothing claimed runs, a ps that fails is none even when
// it printed rows. Neither signals the claimed process, which runs on.
TEST(Terminate, AnEmptyTableIsNothingToDoAndAFailingPsIsUnreadable) {
  Subreaper reaper;
  Proc p = start(reaper, {"-c", "sleep 30"});
  std::vector<ProcRow> claims = {{p.pid(), 0, 0, start_of(p.pid())}};
  // The line has the columns pid, parent, group and start time, so the failing script prints a row
  // that would match the claim if its exit status were ignored.
  const std::string row = std::to_string(p.pid()) + " 1 " + std::to_string(p.pid()) + " " + claims[0].lstart;
  struct Case {
    std::string script;
    TerminateOutcome want;
  } cases[] = {
      {"exit 0", TerminateOutcome::nothing},
      {"echo '" + row + "'; exit 1", TerminateOutcome::unreadable},
  };
  TempDir bin("ps-stand-in");
  const char* old_path = std::getenv("PATH");
  // The value is copied because setenv may invalidate the pointer getenv returned.
  const std::string saved = old_path ? old_path : "";
  for (const auto& c : cases) {
    // Placing this folder first in PATH makes a lookup of "ps" find the script before the system's
    // own.
    std::ofstream(bin / "ps") << "#!/bin/sh\n" << c.script << "\n";
    ::chmod((bin / "ps").c_str(), 0755);
    ::setenv("PATH", (bin.path().string() + ":" + saved).c_str(), 1);
    // PATH is changed only around this call, so the real ps is found again by whatever runs next,
    // even when an expectation below fails.
    TerminateReport r = proc_terminate_claimed(claims, 300ms, false);
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(r.outcome, c.want) << c.script;
    EXPECT_EQ(r.groups + r.pids, 0u) << c.script;
  }
  // The claimed process must have lived through both cases; it is killed only afterwards.
  EXPECT_EQ(::kill(static_cast<pid_t>(p.pid()), 0), 0);
  ::kill(static_cast<pid_t>(p.pid()), SIGKILL);
}

TEST(OwnerClaims, OneHolderAtATimePrivateFilesAndItsTextForTheOthers) {
  LogCapture logs;
  TempDir t("owners");
  stdfs::path dir = t.path() / "runtime" / "owners";
  // Two claim sets in one process exclude each other as two engines do:
  // the lock belongs to the open file.
  OwnerClaims a(dir, owner_holder_text(t.path() / "engines" / "dev-1"));
  // The trailing slash checks that the holder text still ends in the folder's name and not in an
  // empty one.
  OwnerClaims b(dir, owner_holder_text(t.path() / "engines" / "dev-2/"));
  EXPECT_EQ(a.holder(), "Quorrin engine (dev-1)");
  EXPECT_EQ(b.holder(), "Quorrin engine (dev-2)");

  EXPECT_EQ(a.try_claim("agent-1").kind, ClaimKind::held);
  // Claiming again what the same set already holds succeeds and is not refused by its own lock.
  EXPECT_EQ(a.try_claim("agent-1").kind, ClaimKind::held);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "agent-1.lock"), 0600u);
  EXPECT_EQ(slurp(dir / "agent-1.lock"), "Quorrin engine (dev-1)");
  // The refused side learns who holds the agent from the text in the lock file.
  ClaimOutcome refused = b.try_claim("agent-1");
  EXPECT_EQ(refused.kind, ClaimKind::refused);
  EXPECT_EQ(refused.holder, "Quorrin engine (dev-1)");

  // These names are empty, mean a folder, or contain a separator, so they cannot serve as one file
  // name inside the folder.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_EQ(a.try_claim(bad).kind, ClaimKind::unavailable) << bad;
  // This is the file that the name "." would have led to, with ".lock" added to it.
  EXPECT_FALSE(stdfs::exists(dir / "..lock"));

  // The callback is asked whether the claim is still needed: true keeps it and logs nothing, false
  // lets it go.
  EXPECT_FALSE(a.release_unless("agent-1", [] { return true; }));
  EXPECT_EQ(a.held(), std::vector<std::string>{"agent-1"});
  EXPECT_FALSE(logs.has("owner_release"));
  EXPECT_TRUE(a.release_unless("agent-1", [] { return false; }));
  EXPECT_TRUE(logs.has("INFO tillerd.owner_release agent=agent-1"));
  // The claim has already gone, so there is nothing to release, and the empty callback does no
  // harm.
  EXPECT_FALSE(a.release_unless("agent-1", {}));
  EXPECT_EQ(b.try_claim("agent-1").kind, ClaimKind::held);
  // The new holder's text replaces the old one, so a later refusal names the right engine.
  EXPECT_EQ(slurp(dir / "agent-1.lock"), "Quorrin engine (dev-2)");

  // A holder that wrote nothing is unknown; the lock file is never deleted.
  { std::ofstream(dir / "agent-2.lock") << "  \n"; }
  // The test takes the lock itself and so plays a holder that left only white space in the file.
  auto held = fs::LockFile::try_acquire(dir / "agent-2.lock");
  ASSERT_TRUE(held);
  ClaimOutcome unknown = a.try_claim("agent-2");
  EXPECT_EQ(unknown.kind, ClaimKind::refused);
  EXPECT_FALSE(unknown.holder);
}

// A plain file stands where the folder "runtime" would have to be, so no folder can be made below
// it.
TEST(OwnerClaims, AFolderThatCannotBeMadeIsUnavailable) {
  LogCapture logs;
  TempDir t("owners-bad");
  { std::ofstream(t.path() / "runtime") << "a file"; }
  OwnerClaims a(t.path() / "runtime" / "owners", "x");
  EXPECT_EQ(a.try_claim("agent-1").kind, ClaimKind::unavailable);
  EXPECT_TRUE(logs.has("WARN tillerd.owner_claim agent=agent-1 outcome=unavailable reason=dir kind="));
}

TEST(Launchers, RegistrationsAndTheMissingMarker) {
  TempDir t("launchers");
  // A missing folder means no registrations and is not an error.
  EXPECT_TRUE(launchers_list(t.path()).empty());
  stdfs::create_directories(t.path() / "launchers");
  { std::ofstream(t.path() / "launchers" / ".hidden") << "/bin/hidden"; }
  { std::ofstream(t.path() / "launchers" / "blank") << " \n\t"; }
  { std::ofstream(t.path() / "launchers" / "app") << "   /opt/app/launcher\n"; }
  // The hidden and the blank file are skipped, and the remaining path loses its leading spaces and
  // line feed.
  EXPECT_EQ(launchers_list(t.path()), std::vector<std::string>{"/opt/app/launcher"});

  EXPECT_EQ(launcher_missing_read(t.path()), std::nullopt);
  ASSERT_TRUE(launcher_missing_write(t.path(), 1700000000123));
  stdfs::path marker = t.path() / "runtime" / "launcher-missing-since";
  EXPECT_EQ(slurp(marker), "1700000000123\n");
  EXPECT_EQ(launcher_missing_read(t.path()), 1700000000123u);
  // The temporary file must be gone after a write, having been renamed to the marker.
  EXPECT_FALSE(stdfs::exists(t.path() / "runtime" / ("launcher-missing-since.tmp-" + std::to_string(::getpid()))));
  // Each text must read as no marker: letters, a sign without digits, 18446744073709551616, which
  // is one more than 64 bits can hold, and an empty file.
  for (std::string_view text : {"abc\n", "+\n", "18446744073709551616\n", ""}) {
    { std::ofstream(marker) << text; }
    EXPECT_EQ(launcher_missing_read(t.path()), std::nullopt) << text;
  }
  { std::ofstream(marker) << "+42\n"; }
  // A leading plus sign is accepted here, as it is for pids in the ledger.
  EXPECT_EQ(launcher_missing_read(t.path()), 42u);
  launcher_missing_clear(t.path());
  EXPECT_FALSE(stdfs::exists(marker));
  launcher_missing_clear(t.path());  // a missing marker is no error
}

}  // namespace
}  // namespace quorrin::fleet
