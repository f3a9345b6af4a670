// The removal chains against a recording host: the gates run in their
// order, each refusal stops the chain before anything is destroyed and
// gives back the lease the removal claimed, and the tail runs only once
// every gate passed.
#include "plugin/lifecycle/cleanup_exec.h"
#include "plugin/lifecycle/removal.h"
#include "tests/support/ssh_sandbox.h"

#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "plugin/agent_place/owner_lease.h"
#include "plugin/vuvudazid/access.h"

#include <boost/json.hpp>
#include <cstdlib>
#include "plugin/vuvudazid/test_support.h"
#include "plugin/agent_place/place_state.h"
#include "plugin/agent_place/terminal_sessions.h"
#include "plugin/command_run/command_runs.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/startup.h"
#include "platform/shell/ipc.h"
#include "tests/support/host_engine_link.h"

namespace quorrin::agents {
namespace {

namespace vz = vuvudazid;
using vz::testing::any_line;

// Stands for a cleanup the host has admitted. Its destructor writes to the call log, so a test can
// see when the last reference goes as well as that one was handed out. It keeps a raw pointer to
// that log, so it must be gone before the RecordingHost that made it.
struct FakeCleanup : AdmittedCleanup {
  Footprint f;
  std::vector<std::string>* calls;
  FakeCleanup(Footprint fp, std::vector<std::string>* c) : f(std::move(fp)), calls(c) {}
  ~FakeCleanup() override { calls->push_back("cleanup_dropped:" + f.host); }
  const Footprint& footprint() const override { return f; }
  std::expected<void, CleanupRefusal> clear() override { return {}; }
};

// A host on which each operation first appends its name, with the agent, host or count that
// matters, and then answers. Left as constructed it refuses nothing, so a test sets just the one
// refusal it is about and reads the order from calls.
struct RecordingHost : RemovalHost {
  std::vector<std::string> calls;
  // Keyed by the bare operation name, without the agent id, so a word for release_on_close refuses
  // for whichever agent comes first. It works only for operations that ask w(); record_remove and
  // orphaned_projects_record do not, so an entry for them changes nothing.
  std::map<std::string, std::string> word;  // op -> refusal word
  // The count scan_sessions answers for each agent it is asked about. Anything above zero is a
  // successful scan that still refuses the removal, unlike a word in scan_sessions, which is a
  // scan that failed.
  size_t processes = 0;
  std::map<std::string, CleanupRefusal> cleanup_refusal;  // host -> refusal
  clone::PromoteReport report;
  std::vector<Footprint> footprints;
  PersistedRoster roster;
  std::vector<std::string> deferred_seen;

  // nullopt is the answer for success in the operations that return an optional string, so an
  // operation with no entry in word passes.
  std::optional<std::string> w(const std::string& op) {
    auto it = word.find(op);
    return it == word.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::optional<std::string> scan_peers() override {
    calls.push_back("scan_peers");
    return w("scan_peers");
  }
  std::optional<std::string> release_on_close(const RemovalSnapshot& s) override {
    calls.push_back("release_on_close:" + s.agent_id);
    return w("release_on_close");
  }
  void kill_shell_and_tree(const RemovalSnapshot& s) override { calls.push_back("kill_shell_and_tree:" + s.agent_id); }
  std::expected<size_t, std::string> scan_sessions(const RemovalScanTarget& t) override {
    calls.push_back("scan_sessions:" + t.agent_id);
    if (auto x = w("scan_sessions")) return std::unexpected(*x);
    return processes;
  }
  void cleanup_resume_marked(std::string_view h) override { calls.push_back("cleanup_resume_marked:" + std::string(h)); }
  std::expected<CleanupRef, CleanupRefusal> cleanup_run(const Footprint& f) override {
    // The call is logged before the refusal is looked up, so a refused host still ends its log
    // with cleanup_run and no cleanup_dropped follows, since no FakeCleanup was made.
    calls.push_back("cleanup_run:" + f.host);
    if (auto it = cleanup_refusal.find(f.host); it != cleanup_refusal.end()) return std::unexpected(it->second);
    return std::make_shared<FakeCleanup>(f, &calls);
  }
  clone::PromoteReport promote_files(const RemovalSnapshot&, const std::vector<std::string>& rels) override {
    calls.push_back("promote_files:" + std::to_string(rels.size()));
    return report;
  }
  std::optional<std::string> agent_closed(const RemovalSnapshot&) override {
    calls.push_back("agent_closed");
    return w("agent_closed");
  }
  std::expected<std::vector<std::string>, std::string> record_remove(const RemovalSnapshot&) override {
    calls.push_back("record_remove");
    // One made-up reference. It comes back as the count in after_remove:1, which shows that what
    // the record removal returned reached the last step.
    return std::vector<std::string>{"att-1"};
  }
  std::optional<std::string> history_refresh_spawn(const RemovalSnapshot&) override {
    calls.push_back("history_refresh_spawn");
    return w("history_refresh_spawn");
  }
  void teardown_agent(const RemovalSnapshot&, CleanupRef c) override {
    // A null reference is the normal case for an agent that needed no admitted cleanup. For a1 the
    // log reads teardown_agent:none, for the bare b1 teardown_agent:cleanup.
    calls.push_back(std::string("teardown_agent:") + (c ? "cleanup" : "none"));
  }
  void after_remove(std::string_view, const std::vector<std::string>& refs) override {
    calls.push_back("after_remove:" + std::to_string(refs.size()));
  }
  std::vector<Footprint> teardown_project(std::string_view, const std::vector<RemovalSnapshot>&) override {
    calls.push_back("teardown_project");
    return footprints;
  }
  PersistedRoster read_roster(std::string_view) override {
    calls.push_back("read_roster");
    return roster;
  }
  std::optional<std::string> orphaned_projects_record(std::string_view, const std::vector<std::string>& hosts) override {
    calls.push_back("orphaned_projects_record");
    // The hosts are kept aside because the log line carries no names; the deferral test compares
    // them with exactly h1.
    deferred_seen = hosts;
    return std::nullopt;
  }
  std::optional<std::string> teardown_local(std::string_view, const std::vector<RemovalSnapshot>& agents,
                                            std::optional<uint64_t>, AdmittedCleanups c) override {
    // Packs three facts into one line: agents handed over, whether a local cleanup came along, and
    // how many hosts were deferred. teardown_local:3:local:0 is three agents, a local cleanup and
    // no deferred host.
    calls.push_back("teardown_local:" + std::to_string(agents.size()) + ":" + (c.local ? "local" : "-") + ":" +
                    std::to_string(c.deferred_hosts.size()));
    return w("teardown_local");
  }
};

// Project p1 holds one agent of each sort: a1 with an ordinary clone, b1 with a bare clone, and
// i1, which works in place and has no clone path. Project p2 has no agents. The document lives in
// memory and the host is a recorder, so a removal here leaves all three agents in the document.
struct Removal : ::testing::Test {
  vz::testing::TestApp app;
  AppState st;
  RecordingHost host;
  void SetUp() override {
    st.vuvudazid = app.state;
    st.folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "config", app.dir.path() / "data",
                                                      app.dir.path() / "home");
    // Held to the end of SetUp while the document is filled, and released before a test body
    // starts its removal.
    std::lock_guard lk(app.state->document.mutex);
    auto& d = app.state->document.doc;
    d = vz::testing::doc_with("p1");
    vz::Agent a;
    a.id = "a1";
    a.clone_path = "/clones/a1";
    vz::Agent bare;
    bare.id = "b1";
    bare.bare = true;
    bare.clone_path = "/clones/b1";
    vz::Agent in_place;
    in_place.id = "i1";
    in_place.in_place = true;
    d.projects[0].agents = {a, bare, in_place};
    d.projects.push_back(vz::testing::doc_with("p2").projects[0]);
    // The stored roster matches p1's three agents, so a project removal passes the roster check
    // unless a test replaces it.
    host.roster.kind = PersistedRoster::Kind::Found;
    host.roster.agents = {"a1", "b1", "i1"};
  }
  std::filesystem::path lease(std::string_view id) const {
    // This has to be the very file the removal locks for the agent. With another path
    // hold_elsewhere would lock something unrelated and the claim would simply succeed.
    return app.dir.path() / "data" / "runtime" / "owners" / (std::string(id) + ".lock");
  }
  // Another instance holding the agent's lease: its fd, closed by the caller.
  int hold_elsewhere(std::string_view id) {
    std::filesystem::create_directories(lease(id).parent_path());
    // A flock belongs to the open file description, so a second open of the same file conflicts
    // even within one process. That lets the test play another instance. The lock lasts until the
    // returned descriptor is closed.
    int fd = ::open(lease(id).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // The 13 bytes are the holder's name, which the refusal repeats after the colon in
    // agentOwnedElsewhere:Quorrin Other.
    EXPECT_EQ(::write(fd, "Quorrin Other", 13), 13);
    return fd;
  }
  using Calls = std::vector<std::string>;
};

TEST_F(Removal, AnAgentPassesEveryGateThenItsRecordGoesBeforeItsClone) {
  auto r = agent_remove_execute(host, st, "p1", "a1", {"keep.txt"});
  ASSERT_TRUE(r) << r.error();
  // The whole log is compared, so an added, lost or moved step fails here. record_remove stands
  // before teardown_agent: a removal cut short between them leaves a folder without a record, not
  // a record whose folder is gone. No cleanup_run appears, because a1 is not bare.
  EXPECT_EQ(host.calls, (Calls{"scan_peers", "release_on_close:a1", "kill_shell_and_tree:a1", "scan_sessions:a1",
                               "promote_files:1", "agent_closed", "record_remove", "history_refresh_spawn",
                               "teardown_agent:none", "after_remove:1"}));
  EXPECT_FALSE(agent_owner_lease_held(st, "a1")) << "the removal's lease outlived it";
}

// The history refresh is the tail's: a word from it is logged, and the
// removal goes on to the end.
TEST_F(Removal, AHistoryRefreshThatCannotStartIsLoggedAndTheRemovalGoesOn) {
  for (const char* word : {"noDaemon", "spawnFailed"}) {
    // A new host each round, as the log and the words would otherwise carry over. The same a1 can
    // be removed twice because the recorder's record_remove leaves the document alone.
    RecordingHost h;
    h.word["history_refresh_spawn"] = word;
    vz::testing::LogCapture logs;
    auto r = agent_remove_execute(h, st, "p1", "a1", {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(any_line(logs.take(), std::string("INFO agent_remove.history_refresh agent=a1 outcome=") + word)) << word;
    ASSERT_FALSE(h.calls.empty());
    EXPECT_EQ(h.calls.back(), "after_remove:1") << word;
  }
}

TEST_F(Removal, EachGateRefusesBeforeAnythingIsDestroyedAndGivesTheLeaseBack) {
  // op and word choose the refusal, and an empty op means that processes or incomplete causes it
  // instead. log is a fragment of the expected line. The caller often gets just
  // childReleaseUnconfirmed, while the exact cause, such as timeout, stands in the log's detail.
  struct Case {
    std::string name, op, word;
    size_t processes;
    bool incomplete;
    std::string error, log, last_call;
  };
  const std::vector<Case> cases{
      {"peers", "scan_peers", "peerNotCoordinating", 0, false, "childReleaseUnconfirmed",
       "reason=childReleaseUnconfirmed detail=peerNotCoordinating", "scan_peers"},
      {"release", "release_on_close", "timeout", 0, false, "childReleaseUnconfirmed", "detail=timeout",
       "release_on_close:a1"},
      {"scan failed", "scan_sessions", "hostUnknown", 0, false, "childReleaseUnconfirmed", "detail=hostUnknown",
       "scan_sessions:a1"},
      {"processes", "", "", 2, false, "childReleaseUnconfirmed:processRunning", "detail=processRunning", "scan_sessions:a1"},
      {"promotion", "", "", 0, true,
       R"(promotionIncomplete:{"failed":["keep.txt"],"reasons":{"keep.txt":"symlinkEscape"}})",
       "agent_remove.promotion_incomplete agent=a1 failed=1", "promote_files:1"},
  };
  for (const auto& c : cases) {
    RecordingHost h;
    if (!c.op.empty()) h.word[c.op] = c.word;
    h.processes = c.processes;
    if (c.incomplete) h.report = clone::promote_report_build({{"keep.txt", clone::PromoteReason::SymlinkEscape, false}});
    vz::testing::LogCapture logs;
    auto r = agent_remove_execute(h, st, "p1", "a1", {"keep.txt"});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_TRUE(any_line(logs.take(), c.log)) << c.name;
    ASSERT_FALSE(h.calls.empty());
    // The refusing operation must be the last one logged, which proves that nothing after it ran.
    // kill_shell_and_tree comes before scan_sessions, so in the last three cases the shells have
    // already been ended; the record and the clone are what a refusal leaves in place.
    EXPECT_EQ(h.calls.back(), c.last_call) << c.name;
    EXPECT_FALSE(agent_owner_lease_held(st, "a1")) << c.name;
    // Taken inside the loop body so that it is released before the next case starts another
    // removal.
    std::lock_guard lk(app.state->document.mutex);
    EXPECT_EQ(app.state->document.doc.projects[0].agents.size(), 3u) << c.name;
  }
  // Another instance owns it: refused before any gate, named.
  int fd = hold_elsewhere("a1");
  vz::testing::LogCapture logs;
  auto r = agent_remove_execute(host, st, "p1", "a1", {});
  EXPECT_EQ(r.error(), "agentOwnedElsewhere:Quorrin Other");
  EXPECT_TRUE(any_line(logs.take(), "agent_remove.refused agent=a1 reason=claim detail=agentOwnedElsewhere"));
  // An empty log shows that the lease is claimed before even scan_peers, so a removal that does
  // not own the agent never touches the host.
  EXPECT_TRUE(host.calls.empty());
  ::close(fd);
  // The agent is looked up within the named project: a1 exists in p1, yet asking for it under p9
  // answers that the project is not found.
  EXPECT_EQ(agent_remove_execute(host, st, "p1", "nobody", {}).error(), "agent not found");
  EXPECT_EQ(agent_remove_execute(host, st, "p9", "a1", {}).error(), "project not found");
}

TEST_F(Removal, ABareClonesCleanupIsAdmittedBeforePromotionAndAnInPlaceAgentNeverPromotes) {
  // A teardown of the host cut short earlier goes first.
  ASSERT_TRUE(agent_remove_execute(host, st, "p1", "b1", {"x"}));
  // The first four entries are the same gates as for a1: peers, release, kill and scan. The bare
  // clone adds two steps at 4 and 5, which moves promotion from 4 to 6 and the teardown from 8 to
  // 10.
  EXPECT_EQ(host.calls[4], "cleanup_resume_marked:local");
  EXPECT_EQ(host.calls[5], "cleanup_run:local");
  EXPECT_EQ(host.calls[6], "promote_files:1");
  EXPECT_EQ(host.calls[10], "teardown_agent:cleanup");

  RecordingHost refused;
  refused.cleanup_refusal["local"] = CleanupRefusal{1, 0, {}};
  vz::testing::LogCapture logs;
  EXPECT_EQ(agent_remove_execute(refused, st, "p1", "b1", {"x"}).error(), "folderInUse");
  EXPECT_TRUE(any_line(logs.take(), "agent_remove.refused agent=b1 reason=inUse detail=folderInUse"));
  // The refusal comes before promotion, so no file is copied out of a clone that then stays.
  EXPECT_EQ(refused.calls.back(), "cleanup_run:local");

  RecordingHost promo;
  promo.report = clone::promote_report_build({{"x", clone::PromoteReason::IoError, false}});
  ASSERT_FALSE(agent_remove_execute(promo, st, "p1", "b1", {"x"}));
  EXPECT_EQ(promo.calls.back(), "cleanup_dropped:local") << "a failed promotion drops the admitted cleanup";

  RecordingHost in_place;
  // The report that has just failed b1's removal is used again. Had i1 promoted, this removal
  // would have failed too, so its success and the missing call say the same thing.
  in_place.report = promo.report;
  ASSERT_TRUE(agent_remove_execute(in_place, st, "p1", "i1", {"x"}));
  for (const auto& c : in_place.calls) {
    EXPECT_FALSE(c.starts_with("promote_files")) << c;
    EXPECT_FALSE(c.starts_with("cleanup_run")) << c;
  }
}

// agent_closed is the first step after the gates. A failure from there on is answered to the
// caller, but unlike a refusing gate it does not give the lease back.
TEST_F(Removal, AFailureAfterTheGatesKeepsTheClaimedLease) {
  host.word["agent_closed"] = "pty sessions mutex poisoned";
  EXPECT_EQ(agent_remove_execute(host, st, "p1", "a1", {}).error(), "pty sessions mutex poisoned");
  EXPECT_TRUE(agent_owner_lease_held(st, "a1"));
  // The lease is still in the table although its hold count is zero. at() throws if the entry is
  // missing, so a dropped lease fails the test here as well.
  EXPECT_EQ(st.get<PlaceState>().owner_leases.lock()->at("a1").holds, 0u);
}

// A marker's footprint is this run's when it names the same folders,
// written the same way or not.
TEST(CleanupFootprint, TheSameFootprintByPathsNotByText) {
  const Footprint base{"h1", {{"/r/base/p1", false}, {"/r/clones/p1", false}}, {{"/r/clones", "p1-"}}, std::string("p1")};
  // Copies base and applies one change, so each case differs from it in a single field and a wrong
  // answer points at that field.
  auto with = [&](auto change) {
    Footprint f = base;
    change(f);
    return f;
  };
  struct Case {
    Footprint f;
    bool same;
  };
  // A doubled slash names the same folder, but a dot component makes the paths differ, as
  // std::filesystem::path compares them part by part. The if_empty flag, the project, the sibling
  // prefix and the number of roots all count too.
  for (const auto& c : std::vector<Case>{
           {base, true},
           {with([](Footprint& f) { f.roots[1].path = "/r//clones/p1"; }), true},
           {with([](Footprint& f) { f.siblings[0].dir = "/r/./clones"; }), false},
           {with([](Footprint& f) { f.siblings[0].dir = "/r//clones"; }), true},
           {with([](Footprint& f) { f.roots[1].if_empty = true; }), false},
           {with([](Footprint& f) { f.project.reset(); }), false},
           {with([](Footprint& f) { f.siblings[0].prefix = "p2-"; }), false},
           {with([](Footprint& f) { f.roots.pop_back(); }), false},
       })
    EXPECT_EQ(footprints_same(base, c.f), c.same) << c.f.roots[1].path << " " << c.f.siblings[0].dir;
}

// Where the document lives is found first: a state that cannot tell
// (no app folders) answers that, and the agent is left as it was.
TEST(AgentRemoveCommand, ADocumentThatCannotBeLocatedStopsTheRemoval) {
  // No folders are set on this state, which is what makes the document impossible to locate. The
  // project is put straight into memory.
  AppState st;
  {
    vz::Project p;
    p.id = "p1";
    vz::Agent a;
    a.id = "a1";
    p.agents = {a};
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc.projects.push_back(std::move(p));
  }
  CommandRuns runs;
  Dispatcher d{Dispatcher::Hooks{[&] { return &st; }, [&] { return &runs; }, nullptr, nullptr}};
  removal_commands_install(d);
  // Shared with the responder, so the slot stays valid for as long as the responder does. The test
  // reads it straight after invoke without waiting, so the refusal has to be answered during the
  // call.
  auto answer = std::make_shared<std::optional<platform::shell::IpcAnswer>>();
  platform::shell::Invocation inv;
  inv.cmd = "plugin:agents|agent_remove";
  inv.args = boost::json::object{{"projectId", "p1"}, {"agentId", "a1"}, {"promoteFiles", boost::json::array{}}};
  inv.responder = platform::shell::Responder([answer](platform::shell::IpcAnswer a) { *answer = std::move(a); });
  ASSERT_TRUE(d.invoke("agent_remove", inv));
  ASSERT_TRUE(answer->has_value());
  // The body is JSON text, so the error is a string with its own quotes.
  EXPECT_EQ((*answer)->body, R"("resolve vuvudazid path")");
  std::lock_guard lk(st.vuvudazid->document.mutex);
  EXPECT_EQ(st.vuvudazid->document.doc.projects.at(0).agents.size(), 1u);
}

// The app's close of a removed agent: its browser goes first, so a
// terminal table that cannot be evicted still leaves no tab of it behind;
// otherwise its pending launch timeline is taken away too.
TEST(AgentClosed, TheBrowserGoesFirstAndTheTimelineLast) {
  AppState st;
  // Static so that the hook can reach it without capturing anything, and cleared because a static
  // keeps its contents if the test runs again in the same process.
  static std::vector<std::string> closed;
  closed.clear();
  removal_browser_close_set([](AppState&, std::string_view id) { closed.emplace_back(id); });
  auto host = app_removal_host(st);
  RemovalSnapshot s;
  s.project_id = "p1";
  s.agent_id = "a1";
  st.get<PlaceState>().spawn_timelines.lock()->emplace("a1", SpawnTimeline{});
  EXPECT_EQ(host->agent_closed(s), std::nullopt);
  EXPECT_EQ(closed, std::vector<std::string>{"a1"});
  EXPECT_FALSE(st.get<PlaceState>().spawn_timelines.lock()->contains("a1"));

  // Throwing while the guard is held unwinds through it and poisons the mutex. The next close then
  // finds a terminal table it cannot use.
  try {
    auto g = st.get<TerminalSessions>().sessions.lock();
    throw std::runtime_error("torn");
  } catch (const std::runtime_error&) {
  }
  s.agent_id = "a2";
  EXPECT_EQ(host->agent_closed(s), std::optional<std::string>("sessions mutex poisoned"));
  // The hook outlives this test's state, so it is taken out again before other tests run in the
  // process.
  removal_browser_close_set(nullptr);
  EXPECT_EQ(closed, (std::vector<std::string>{"a1", "a2"}));
}

TEST_F(Removal, AProjectPassesItsGatesForAllAgentsThenHandsOverTheTeardown) {
  Footprint local;
  local.host = "local";
  local.project = "p1";
  host.footprints = {local};
  auto r = project_remove_execute(host, st, "p1", 3);
  ASSERT_TRUE(r) << r.error();
  // The agents go through the gates in step: all are released before any shell is killed, and all
  // shells are killed before the first scan. A refusal at the release of i1 thus leaves the shells
  // of a1 and b1 running. The roster is read last, after the cleanup was admitted and right before
  // the teardown.
  EXPECT_EQ(host.calls,
            (Calls{"scan_peers", "release_on_close:a1", "release_on_close:b1", "release_on_close:i1",
                   "kill_shell_and_tree:a1", "kill_shell_and_tree:b1", "kill_shell_and_tree:i1", "scan_sessions:a1",
                   "scan_sessions:b1", "scan_sessions:i1", "teardown_project", "cleanup_resume_marked:local",
                   "cleanup_run:local", "read_roster",
                   "teardown_local:3:local:0", "cleanup_dropped:local"}));
  for (auto id : {"a1", "b1", "i1"}) EXPECT_FALSE(agent_owner_lease_held(st, id)) << id;
}

TEST_F(Removal, AProjectIsRefusedWhenItsRosterChangedOrNothingCoversItsFolders) {
  Footprint local;
  local.host = "local";
  local.project = "p1";
  // On the same host but without a project. The host admits its cleanup, yet that does not count
  // as covering p1, and the removal ends with admissionUnavailable.
  Footprint unrelated;
  unrelated.host = "local";
  struct Case {
    std::string name;
    std::vector<Footprint> fps;
    PersistedRoster roster;
    std::string error, reason;
  };
  PersistedRoster extra{PersistedRoster::Kind::Found, {}, {"a1", "b1", "i1", "new"}};
  PersistedRoster missing{PersistedRoster::Kind::ProjectMissing, {}, {}};
  PersistedRoster unreadable{PersistedRoster::Kind::Unreadable, "read vuvudazid: denied", {}};
  PersistedRoster undecodable{PersistedRoster::Kind::Undecodable, "bad", {}};
  // An unreadable roster passes its own error on to the caller, while a changed or undecodable one
  // answers the general childReleaseUnconfirmed and leaves the difference to the log. A project
  // gone from the stored document counts as changed.
  const std::vector<Case> cases{
      {"extra agent", {local}, extra, "childReleaseUnconfirmed", "reason=rosterChanged"},
      {"missing", {local}, missing, "childReleaseUnconfirmed", "reason=rosterChanged"},
      {"unreadable", {local}, unreadable, "read vuvudazid: denied", "reason=rosterUnreadable detail=read vuvudazid"},
      {"undecodable", {local}, undecodable, "childReleaseUnconfirmed", "reason=rosterUndecodable"},
      {"no admission", {unrelated}, host.roster, "childReleaseUnconfirmed", "reason=admissionUnavailable"},
  };
  for (const auto& c : cases) {
    RecordingHost h;
    h.footprints = c.fps;
    h.roster = c.roster;
    vz::testing::LogCapture logs;
    auto r = project_remove_execute(h, st, "p1", std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_TRUE(any_line(logs.take(), "project_remove.refused project=p1 " + c.reason)) << c.name;
    for (const auto& call : h.calls) EXPECT_FALSE(call.starts_with("teardown_local")) << c.name;
    EXPECT_EQ(h.calls.back(), "cleanup_dropped:local") << c.name << ": the admitted cleanup outlived the refusal";
    for (auto id : {"a1", "b1", "i1"}) EXPECT_FALSE(agent_owner_lease_held(st, id)) << c.name;
  }
}

TEST_F(Removal, AnUnreachableHostIsDeferredOnlyForAProjectWithoutAgents) {
  Footprint local;
  local.host = "local";
  local.project = "p2";
  Footprint remote;
  remote.host = "h1";
  remote.project = "p2";
  host.footprints = {local, remote};
  host.cleanup_refusal["h1"] = CleanupRefusal{1, 3, {}};
  host.roster = PersistedRoster{PersistedRoster::Kind::Found, {}, {}};
  auto r = project_remove_execute(host, st, "p2", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(host.deferred_seen, std::vector<std::string>{"h1"});
  EXPECT_EQ(host.calls[0], "scan_peers") << "the peer gate applies without agents";
  // No agents, a local cleanup and one deferred host.
  EXPECT_NE(std::find(host.calls.begin(), host.calls.end(), "teardown_local:0:local:1"), host.calls.end());

  // With agents any refused host refuses it all; a cleanup in progress is never deferred.
  RecordingHost with_agents;
  local.project = "p1";
  with_agents.footprints = {local, remote};
  with_agents.cleanup_refusal["h1"] = CleanupRefusal{1, 3, {}};
  // This roster is empty and would not match p1's three agents. The error is still the cleanup's,
  // so a refused host is decided before the roster is compared.
  with_agents.roster = host.roster;
  EXPECT_EQ(project_remove_execute(with_agents, st, "p1", std::nullopt).error(), "cleanupRefused:unreachable");
  RecordingHost busy;
  remote.project = "p2";
  busy.footprints = {remote};
  busy.cleanup_refusal["h1"] = CleanupRefusal{0, 0, {}};
  EXPECT_EQ(project_remove_execute(busy, st, "p2", std::nullopt).error(), "cleanupInProgress");

  // Peers refuse even an empty project, with one line per agent: none for
  // a project without agents.
  auto refusals = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    // Keeps the refusal lines of agents and projects alike and cuts whatever stands before the
    // level, so whole lines can be compared. A refusal line without WARN would make substr throw
    // and fail the test.
    for (const auto& l : lines)
      if (l.find("_remove.refused ") != std::string::npos) out.push_back(l.substr(l.find("WARN ")));
    return out;
  };
  RecordingHost peers;
  peers.word["scan_peers"] = "peerScanFailed";
  vz::testing::LogCapture logs;
  EXPECT_EQ(project_remove_execute(peers, st, "p2", std::nullopt).error(), "childReleaseUnconfirmed");
  EXPECT_EQ(peers.calls, (Calls{"scan_peers"}));
  // take() also empties the capture, so each later check sees just the lines of its own run.
  EXPECT_EQ(refusals(logs.take()), std::vector<std::string>{});
  RecordingHost peers_of_agents;
  peers_of_agents.word["scan_peers"] = "peerScanFailed";
  EXPECT_EQ(project_remove_execute(peers_of_agents, st, "p1", std::nullopt).error(), "childReleaseUnconfirmed");
  EXPECT_EQ(refusals(logs.take()),
            (std::vector<std::string>{"WARN agent_remove.refused agent=a1 reason=childReleaseUnconfirmed detail=peerScanFailed",
                                      "WARN agent_remove.refused agent=b1 reason=childReleaseUnconfirmed detail=peerScanFailed",
                                      "WARN agent_remove.refused agent=i1 reason=childReleaseUnconfirmed detail=peerScanFailed"}));
  // A process still in an agent's folder is named as that, not as a
  // harness shutting down.
  RecordingHost running;
  running.processes = 1;
  EXPECT_EQ(project_remove_execute(running, st, "p1", std::nullopt).error(), "childReleaseUnconfirmed:processRunning");
  // All three agents would report a process, but the scan stops at the first, so one line is
  // written. A peer refusal concerns the whole project and gets a line for each agent.
  EXPECT_EQ(refusals(logs.take()),
            std::vector<std::string>{"WARN agent_remove.refused agent=a1 reason=childReleaseUnconfirmed detail=processRunning"});
}

}  // namespace
}  // namespace quorrin::agents

namespace quorrin::agents {
namespace {

// The running app's removal operations over a real document file and a
// real clones folder: a stored roster that changed refuses and destroys
// nothing; a project without agents whose host cannot be reached is
// removed here and recorded on that host for the orphan sweep.
struct AppRemoval : ::testing::Test {
  // The platform's process list (for the peer scan) and this PC's Linux side.
  test_support::WslSandbox wsl;
  vz::testing::TestApp app;
  AppState st;
  // This PC's engine, which the removal's cleanup asks what runs in the clones.
  test_support::EngineE2e engine{test_support::host_engine_options()};
  // Built in SetUp, once the state is filled in, and reset first in TearDown, while the engine and
  // the state it joins are still alive.
  std::optional<test_support::HostEngineLink> engine_link;
  std::optional<std::string> old_home;
  std::filesystem::path home() const { return app.dir.path() / "home"; }
  void SetUp() override {
    // Copied into a string, because the pointer from getenv may not survive the setenv that
    // follows.
    if (const char* h = std::getenv("HOME")) old_home = h;
    std::filesystem::create_directories(home());
    ::setenv("HOME", home().c_str(), 1);
    st.vuvudazid = app.state;
    st.notifier = app.notifier;
    st.folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "config", app.dir.path() / "data", home());
    engine_link.emplace(st, "local", engine.port());
    ASSERT_TRUE(instance_declare(st, {}));
  }
  void TearDown() override {
    engine_link.reset();
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
  }
  // Writes the document file and loads it as the app's.
  void store(const std::string& json) {
    // Writing and then reading leaves file and memory in agreement. A test that wants them to
    // differ writes the file again without reading it.
    app.write(app.document(), json);
    auto access = vz::vuvudazid_locate(st.vuvudazid_context());
    ASSERT_TRUE(access);
    (void)access->read();
  }
};

TEST_F(AppRemoval, AChangedRosterRefusesAndAnUnreachableHostIsRecordedForTheSweep) {
  const std::string project_dir = (app.dir.path() / "alpha").string();
  std::filesystem::create_directories(project_dir);
  store(R"({"schemaVersion":1,"projects":[{"id":"p1","name":"Alpha","path":")" + project_dir +
        R"(","createdAt":1,"agents":[]},{"id":"p2","name":"Beta","path":")" + project_dir +
        R"(","createdAt":1,"agents":[]}],"hosts":[{"id":"h1","alias":"gone","label":"Gone","createdAt":1,"remoteBaseRoot":"/srv/q","seededProjects":["p2","p9"]}]})");
  auto clones = home() / ".quorrin" / "projects" / "alpha-p1";
  // A folder no record mentions, there to show whether a refused removal deletes anything under
  // the clones.
  std::filesystem::create_directories(clones / "agent-x");
  // Another process stored an agent the app has not loaded yet.
  app.write(app.document(),
            R"({"schemaVersion":1,"projects":[{"id":"p1","name":"Alpha","path":")" + project_dir +
                R"(","createdAt":1,"agents":[{"id":"late","kind":"claude","label":"Late","createdAt":2}]},{"id":"p2","name":"Beta","path":")" +
                project_dir + R"(","createdAt":1,"agents":[]}],"hosts":[{"id":"h1","alias":"gone","label":"Gone","createdAt":1,"remoteBaseRoot":"/srv/q","seededProjects":["p2","p9"]}]})");
  auto host = app_removal_host(st);
  vz::testing::LogCapture logs;
  // No engine link for the agent's host: the refresh says so and starts nothing.
  RemovalSnapshot far;
  far.project_id = "p1";
  far.agent_id = "far";
  far.host_id = "h1";
  far.remote = true;
  EXPECT_EQ(host->history_refresh_spawn(far), std::optional<std::string>("noDaemon"));
  // Memory still has p1 without agents while the file lists the agent late, and that difference is
  // what refuses the removal.
  EXPECT_EQ(project_remove_execute(*host, st, "p1", std::nullopt).error(), "childReleaseUnconfirmed");
  EXPECT_TRUE(any_line(logs.take(), "project_remove.refused project=p1 reason=rosterChanged"));
  EXPECT_TRUE(std::filesystem::exists(clones / "agent-x")) << "a refusal deleted the clones";
  auto stored = app.read(app.document());
  EXPECT_NE(stored.find(R"("late")"), std::string::npos);
  EXPECT_EQ(stored.find("cleanupMarkers"), std::string::npos) << "a refused cleanup left its marker: " << stored;

  // p2 has no agents; its host is out of reach: deferred and recorded.
  {
    auto access = vz::vuvudazid_locate(st.vuvudazid_context());
    ASSERT_TRUE(access);
    (void)access->read();
  }
  ASSERT_TRUE(project_remove_execute(*host, st, "p2", 2));
  // Taken once into a variable, since three checks need the same lines. The 2 passed to the
  // removal comes back as lossy_count=2.
  auto lines = logs.take();
  EXPECT_TRUE(any_line(lines, "cleanup.deferred host_id=h1 entries=1"));
  EXPECT_TRUE(any_line(lines, "project_remove: remote project teardown deferred host_id=h1"));
  EXPECT_TRUE(any_line(lines, "project.removed project_id=p2 agent_count=0 lossy_count=2"));
  auto doc = boost::json::parse(app.read(app.document()));
  const auto& h = doc.at("hosts").at(0);
  // h1 started with p2 and p9 as seeded. The deferred p2 moves to the orphaned list, and p9, which
  // this removal does not concern, stays where it was.
  EXPECT_EQ(h.at("orphanedProjects"), boost::json::parse(R"(["p2"])"));
  EXPECT_EQ(h.at("seededProjects"), boost::json::parse(R"(["p9"])"));
  ASSERT_EQ(doc.at("projects").as_array().size(), 1u);
  EXPECT_EQ(doc.at("projects").at(0).at("id"), "p1");
  EXPECT_TRUE(std::filesystem::exists(project_dir)) << "the user's folder went";
}

// An agent of this PC's distribution whose clone folder is a link (out of
// the clones): its record goes; the guarded remove of the tail leaves what
// the link leads to.
TEST_F(AppRemoval, ADistributionAgentWhoseCloneIsALinkIsRemovedAndWhatItLeadsToStays) {
  const std::string project_dir = (app.dir.path() / "alpha").string();
  std::filesystem::create_directories(project_dir);
  const auto clones = home() / ".quorrin" / "projects" / "alpha-p1";
  std::filesystem::create_directories(clones);
  const auto elsewhere = app.dir.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // removal starts.
  std::ofstream(elsewhere / "keep.txt") << "mine";
  std::filesystem::create_directory_symlink(elsewhere, clones / "a1");
  store(R"({"schemaVersion":1,"projects":[{"id":"p1","name":"Alpha","path":")" + project_dir +
        R"(","createdAt":1,"agents":[{"id":"a1","kind":"claude","label":"A","createdAt":2,"clonePath":")" +
        (clones / "a1").string() + R"("}]}]})");
  auto host = app_removal_host(st);
  auto r = agent_remove_execute(*host, st, "p1", "a1", {});
  ASSERT_TRUE(r) << r.error();
  // Searched with its quotes, so it matches the id and not the end of the clone path.
  EXPECT_EQ(app.read(app.document()).find(R"("a1")"), std::string::npos);
  // Looks at the file through its real folder, not through the link, so it holds whether or not
  // the link itself was removed.
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "keep.txt"));
}

}  // namespace
}  // namespace quorrin::agents
