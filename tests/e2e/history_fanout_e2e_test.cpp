// The history of every linked engine at once, against real tillerd
// processes: this PC's engine and three host engines reached over their
// unix sockets as a host's forwarded socket is (one of them without a
// usable history index). The listing's order, limits and host states; a
// host engine stopped with SIGSTOP answers nothing, and the listing still
// comes back within the time-out and its grace with that host offline and
// its rows from the cache. A reopen on a host leaves the branch its first
// seed is to open; the refusals leave nothing behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <algorithm>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/agent_place/clone_state.h"
#include "plugin/engine_link/connector.h"
#include "plugin/engine_link/requests.h"
#include "plugin/engine_link/test_services.h"
#include "plugin/harness/facts.h"
#include "plugin/kernel/app_state.h"
#include "plugin/projects/history_backend.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/location.h"
#include "tests/e2e/link_e2e_support.h"
#include "tests/support/engine_e2e.h"

namespace quorrin::agents {
namespace {

namespace bj = boost::json;
namespace el = engine_link;
namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kFanToken = "history-fanout-token-5";

std::string fan_session_id(int host, int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08x-1d4e-4f5a-8b6c-%012d", 0x0b6f2a00 + host, n);
  return buf;
}

// One past session where the engine's index reads it: under the home's
// Claude Code projects folder, in the folder its working folder names.
void fan_transcript_write(const fsys::path& home, const std::string& cwd, const std::string& session,
                          const std::string& prompt, int minute, const std::string& branch = "main") {
  std::string dir = cwd;
  for (char& c : dir)
    if (c == '/' || c == '.' || c == ' ') c = '-';
  auto folder = home / ".claude/projects" / dir;
  fsys::create_directories(folder);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "2026-01-02T%02d:%02d:00Z", 10 + minute / 60, minute % 60);
  bj::object rec{{"type", "user"},       {"cwd", cwd},        {"gitBranch", branch},
                 {"timestamp", stamp},   {"sessionId", session},
                 {"message", bj::object{{"role", "user"}, {"content", prompt}}}};
  std::ofstream(folder / (session + ".jsonl")) << bj::serialize(rec) << "\n";
}

// A real engine, its home and the client linked to it by its own connector:
// this PC's on a loopback port, a host's on its socket.
struct FanEngine {
  test_support::TempDir home{"quorrin-hfan-home"};
  std::unique_ptr<test_support::EngineE2e> engine;
  el::testing::RecordingServices svc;
  el::ClientRef client;
  std::thread connector;

  FanEngine() = default;
  FanEngine(const FanEngine&) = delete;
  // `client` is this PC's (given) or made for the host.
  void start(el::ClientRef local, std::optional<std::string> host_id, const std::string& base, bool history = true) {
    // An engine whose cache folder is a file has no history index.
    fsys::path cache = home.path() / "cache";
    if (!history) std::ofstream(cache) << "not a folder";
    auto b = test_support::EngineBuilder(kFanToken)
                 .binary(TILLERD_BIN)
                 .prefix("quorrin-hfan")
                 .engine_dir("engine")
                 .env({{"HOME", home.path().string()}, {"QUORRIN_TILLERD_CACHE_DIR", cache.string()}});
    if (host_id) b.socket(fsys::path("tillerd.sock"));
    else b.restartable_port();
    engine = std::make_unique<test_support::EngineE2e>(b);
    if (host_id) {
      el::RemoteEndpoint ep;
      ep.host_id = *host_id;
      ep.local_socket = engine->socket();
      ep.base_root = base;
      svc.remote_site = [ep]() -> std::expected<el::EngineSite, el::CycleFailure> {
        return el::EngineSite{ep, kFanToken};
      };
      svc.relay = [](const el::RemoteEndpoint& e) { return el::testing::unix_connect(e.local_socket); };
      client = el::engine_client_for_host_target(ep);
    } else {
      uint16_t port = engine->port();
      svc.local_site = [port]() -> std::expected<el::EngineSite, el::CycleFailure> {
        return el::EngineSite{el::LocalEndpoint{port}, kFanToken};
      };
      client = std::move(local);
    }
    connector = std::thread([this] { el::engine_connector_run(svc, client, el::testing::quick_timings()); });
  }
  ~FanEngine() {
    if (engine) engine->proc().signal(SIGCONT);
    if (client) el::engine_link_shutdown(*client);
    if (connector.joinable()) connector.join();
  }
};

struct HistoryFanout : ::testing::Test {
  test_support::TempDir dir{"quorrin-hfan"};
  std::optional<std::string> saved_home;
  AppState st;
  FanEngine here, a, ab, b;
  fsys::path project() const { return dir.path() / "src/alpha"; }
  std::string base(const std::string& host) const { return (dir.path() / ("base-" + host)).string(); }
  // A host keeps an agent's clone at clones/<project id>/<agent id>; host a
  // is given the "<slug>-<id>" form of this PC's clones folder.
  std::string clone_of(const std::string& host, const std::string& agent) const {
    return base(host) + (host == "a" ? "/clones/alpha-p1/" : "/clones/p1/") + agent;
  }

  void SetUp() override {
    // This PC's clones go below the test's own home.
    if (const char* h = std::getenv("HOME")) saved_home = h;
    ::setenv("HOME", (dir.path() / "home").c_str(), 1);
    fsys::create_directories(project());
    auto git = [&](const std::string& args) {
      ASSERT_EQ(std::system(("git -C '" + project().string() + "' -c user.name=t -c user.email=t@t " + args +
                             " >/dev/null 2>&1").c_str()),
                0)
          << args;
    };
    git("init -q -b main");
    std::ofstream(project() / "README") << "alpha\n";
    git("add README");
    git("commit -q -m one");

    // This PC: 210 sessions in the project's folder; each host one session
    // in a clone of the project, newer than all of this PC's.
    for (int i = 0; i < 210; ++i)
      fan_transcript_write(here.home.path(), project().string(), fan_session_id(0, i),
                           "count the zebra stripes " + std::to_string(i), i);
    fan_transcript_write(a.home.path(), clone_of("a", "a1"), fan_session_id(1, 0), "zebra on host a", 300,
                         "feature-a");
    fan_transcript_write(b.home.path(), clone_of("b", "b1"), fan_session_id(2, 0), "zebra on host b", 301);
    fan_transcript_write(ab.home.path(), clone_of("ab", "x1"), fan_session_id(3, 0), "zebra on host ab", 302);

    // The document: the project and the three hosts.
    st.folders = std::make_shared<vuvudazid::FixedAppFolders>(dir.path() / "config", dir.path() / "data",
                                                              dir.path() / "home");
    vuvudazid::Vuvudazid doc;
    vuvudazid::Project p;
    p.id = "p1";
    p.name = "Alpha";
    p.path = project();
    doc.projects.push_back(p);
    // A project whose folder is gone.
    p.id = "p2";
    p.name = "Gone";
    p.path = dir.path() / "gone";
    doc.projects.push_back(p);
    for (std::string id : {"b", "a", "ab"}) {
      vuvudazid::Host h;
      h.id = id;
      h.alias = "box-" + id;
      h.label = "Box " + id;
      h.remote_base_root = fsys::path(base(id));
      doc.hosts.push_back(h);
    }
    auto file = dir.path() / "config/apps/agents/agents.json";
    fsys::create_directories(file.parent_path());
    ASSERT_TRUE(fs::atomic_write(file, json::to_text(doc)));
    {
      std::lock_guard lk(st.vuvudazid->document.mutex);
      st.vuvudazid->document.doc = doc;
    }

    here.start(st.engine, std::nullopt, "");
    b.start(nullptr, "b", base("b"));
    a.start(nullptr, "a", base("a"));
    ab.start(nullptr, "ab", base("ab"), false);
    {
      std::lock_guard g(st.engine_hosts->mu);
      for (FanEngine* e : {&b, &a, &ab}) {
        const auto* ep = std::get_if<el::RemoteEndpoint>(&e->client->endpoint);
        st.engine_hosts->clients[ep->host_id] = e->client;
      }
    }
  }
  void TearDown() override {
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
    if (HasFailure())
      for (FanEngine* e : {&here, &a, &ab, &b}) std::printf("---- engine\n%s\n", e->engine->out().c_str());
  }

  HistoryQueryResult list(std::string query, std::optional<uint32_t> limit, bool refresh = false) {
    HistoryQueryArgs q;
    q.query = std::move(query);
    q.limit = limit;
    q.refresh = refresh;
    return history_list(st.vuvudazid->document.doc, dir.path() / "home/.quorrin/projects", history_backend_select(st),
                        st.get<HistoryState>(), q, kHistoryQueryTimeout);
  }
  // Until every engine with an index has read all of its transcripts: a
  // refresh, then the listing again while a pass is still to come.
  HistoryQueryResult indexed() {
    HistoryQueryResult r;
    bool building = false;
    for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
      r = list("", 1000, !building);
      building = std::ranges::any_of(r.hosts, [](const HistoryHost& h) { return h.state == "building"; });
      const auto& h = r.hosts;
      if (h.size() == 4 && h[0].state == "ok" && h[0].indexed_files == 210 && h[1].state == "ok" &&
          h[1].indexed_files == 1 && h[3].state == "ok" && h[3].indexed_files == 1)
        return r;
    }
    ADD_FAILURE() << "not indexed: " << bj::serialize(history_query_result_to_json(r));
    return r;
  }
  static std::vector<std::string> states(const HistoryQueryResult& r) {
    std::vector<std::string> out;
    for (const auto& h : r.hosts) out.push_back((h.host_id ? *h.host_id : "-") + "=" + h.state);
    return out;
  }
};

TEST_F(HistoryFanout, EveryEngineAtOnceInOrderWithLimitsAndAStoppedHostFromTheCache) {
  // This PC first, then the hosts bytewise: a, ab, b.
  auto backends = history_backend_select(st);
  ASSERT_EQ(backends.size(), 4u);
  EXPECT_FALSE(backends[0].host_id);
  EXPECT_EQ(backends[0].client, st.engine);
  EXPECT_EQ(*backends[1].host_id, "a");
  EXPECT_EQ(*backends[2].host_id, "ab");
  EXPECT_EQ(*backends[3].host_id, "b");
  EXPECT_EQ(backends[3].remote_base_root, base("b"));

  auto all = indexed();
  EXPECT_EQ(states(all), (std::vector<std::string>{"-=ok", "a=ok", "ab=unsupported", "b=ok"}));
  ASSERT_EQ(all.rows.size(), 200u);
  // Newest first: both hosts' sessions, then this PC's latest.
  EXPECT_EQ(all.rows[0].session_id, fan_session_id(2, 0));
  EXPECT_EQ(all.rows[0].host_id, std::optional<std::string>("b"));
  EXPECT_EQ(all.rows[0].host_name, std::optional<std::string>("Box b"));
  EXPECT_EQ(all.rows[0].project_id, std::optional<std::string>("p1"));
  EXPECT_EQ(all.rows[0].state, "closed");
  EXPECT_EQ(all.rows[1].session_id, fan_session_id(1, 0));
  EXPECT_EQ(all.rows[2].session_id, fan_session_id(0, 209));
  EXPECT_FALSE(all.rows[2].host_id);
  // The engine without an index adds nothing, not even its session.
  for (const auto& r : all.rows) EXPECT_NE(r.host_id, std::optional<std::string>("ab"));

  struct LimitCase {
    std::optional<uint32_t> limit;
    size_t rows;
  };
  for (const auto& c : {LimitCase{std::nullopt, 50}, LimitCase{0, 1}, LimitCase{1, 1}, LimitCase{1000, 200}})
    EXPECT_EQ(list("", c.limit).rows.size(), c.rows) << (c.limit ? std::to_string(*c.limit) : "none");

  // Host b stops answering: the listing waits its time-out and grace, no
  // more, and shows b's cached session, filtered here.
  test_support::LogCapture logs;
  b.engine->pause();
  auto t0 = Clock::now();
  auto late = list("ZEBRA   host", 20);
  auto took = Clock::now() - t0;
  b.engine->proc().signal(SIGCONT);
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 3200ms + 150ms);
  // This PC's engine may still run the pass the last refresh of indexed()
  // asked for (a low-priority thread, slow on a loaded machine): building,
  // its rows served from the index it has.
  auto late_states = states(late);
  if (!late_states.empty() && late_states[0] == "-=building") late_states[0] = "-=ok";
  EXPECT_EQ(late_states, (std::vector<std::string>{"-=ok", "a=ok", "ab=unsupported", "b=offline"}));
  const HistoryRow* cached = nullptr;
  for (const auto& r : late.rows)
    if (r.host_id == std::optional<std::string>("b")) cached = &r;
  ASSERT_TRUE(cached) << bj::serialize(history_query_result_to_json(late));
  EXPECT_EQ(cached->state, "hostOffline");
  EXPECT_EQ(cached->matched_in, std::optional<std::string>("title"));
  EXPECT_FALSE(cached->snippet);
  // A title match ranks before the prompt matches of the engines.
  EXPECT_EQ(late.rows[0].session_id, cached->session_id);
  // Words the cached session does not hold leave it out.
  auto none = list("zebra giraffe", 20);
  b.engine->pause();
  auto none_late = list("zebra giraffe", 20);
  b.engine->proc().signal(SIGCONT);
  for (const auto& r : none_late.rows) EXPECT_NE(r.host_id, std::optional<std::string>("b"));
  (void)none;
  bool logged = false;
  for (const auto& l : logs.lines())
    logged = logged || (l.find(" INFO tillerd.history_query_fanout hosts=4 rows=") != std::string::npos &&
                        l.find(" offline=1 unsupported=1 duration_ms=") != std::string::npos);
  EXPECT_TRUE(logged);
}

TEST_F(HistoryFanout, AReopenOnAHostLeavesItsBranchForTheSeedAndRefusalsLeaveNothing) {
  (void)indexed();
  HistoryServices svc;
  svc.harness_facts = &harness::harness_facts;
  auto agents = [&] {
    std::lock_guard lk(st.vuvudazid->document.mutex);
    return st.vuvudazid->document.doc.projects.at(0).agents;
  };
  test_support::LogCapture logs;
  // Two more projects: one whose folder is gone, one a teardown covers.
  {
    std::lock_guard lk(st.vuvudazid->document.mutex);
    auto& doc = st.vuvudazid->document.doc;
    for (std::string id : {"p2", "p3"}) {
      vuvudazid::Project p;
      p.id = id;
      p.name = "Project " + id;
      p.path = dir.path() / "src" / id;
      doc.projects.push_back(p);
    }
    fsys::create_directories(dir.path() / "src/p3");
    doc.settings.extra.insert_or_assign(
        "cleanupMarkers",
        bj::object{{"local:/gone/p3",
                    bj::object{{"ownerInstance", "another"},
                               {"operationId", "0b6f2a00-1d4e-4f5a-8b6c-000000000003"},
                               {"phase", "preflight"},
                               {"footprint", bj::object{{"host", "local"},
                                                        {"roots", bj::array{bj::object{{"path", "/gone/p3"}}}},
                                                        {"project", "p3"}}}}}});
    ASSERT_TRUE(fs::atomic_write(dir.path() / "config/apps/agents/agents.json", json::to_text(doc)));
  }
  auto agents_of = [&](const std::string& id) {
    std::lock_guard lk(st.vuvudazid->document.mutex);
    for (const auto& p : st.vuvudazid->document.doc.projects)
      if (p.id == id) return p.agents;
    return std::vector<vuvudazid::Agent>{};
  };

  // Refusals before anything is made, and one after.
  struct Refusal {
    std::string session;
    std::optional<std::string> host;
    std::string project, word;
  };
  const Refusal refusals[] = {
      {fan_session_id(1, 0), "a", "p9", "historyProjectRemoved"},
      {fan_session_id(0, 0), std::nullopt, "p2", "projectFolderMissing"},
      {fan_session_id(1, 0), "zz", "p1", "historyHostOffline"},
      {fan_session_id(3, 0), "ab", "p1", "historyUnsupported"},
      // This PC's new agent's record is refused while a teardown of the
      // project is under way (its folder gone is the row above).
      {fan_session_id(0, 0), std::nullopt, "p3", "cleanupInProgress"},
      // The engine knows no such session: the agent and its clone go again.
      {fan_session_id(0, 999), std::nullopt, "p1", "historyNotFound"},
  };
  for (const auto& r : refusals) {
    auto got = history_reopen_execute(st, r.session, r.host, r.project, svc);
    ASSERT_FALSE(got) << r.word << " " << bj::serialize(*got);
    EXPECT_EQ(got.error(), r.word);
    EXPECT_TRUE(agents_of(r.project).empty()) << r.word;
  }
  EXPECT_TRUE(logs.has("INFO tillerd.history_reopen outcome=createFailed host=local branch_kind=default"));
  // The refused local open made a clone, and took it back out.
  std::error_code ec;
  auto clones = dir.path() / "home/.quorrin/projects";
  size_t left = 0;
  if (fsys::is_directory(clones, ec))
    for (auto it = fsys::recursive_directory_iterator(clones, ec); it != fsys::recursive_directory_iterator(); ++it)
      if (it.depth() == 1) ++left;
  EXPECT_EQ(left, 0u);

  // On host a: an agent of that host, the session recorded, the branch kept
  // for its first seed.
  auto opened = history_reopen_execute(st, fan_session_id(1, 0), "a", "p1", svc);
  ASSERT_TRUE(opened) << opened.error();
  const auto& o = opened->as_object();
  EXPECT_EQ(o.at("hostId"), "a");
  EXPECT_EQ(o.at("claudeSessionId"), bj::string_view(fan_session_id(1, 0)));
  EXPECT_TRUE(!o.contains("clonePath") || o.at("clonePath").is_null()) << bj::serialize(o);
  std::string id(o.at("id").as_string());
  {
    auto pending = st.get<CloneState>().pending_reopen_branches.lock();
    ASSERT_TRUE(pending->contains(id));
    EXPECT_EQ(pending->at(id), "feature-a");
  }
  ASSERT_EQ(agents().size(), 1u);
  EXPECT_EQ(agents()[0].id, id);
  // The stored document holds it too.
  auto text = fs::read_file(dir.path() / "config/apps/agents/agents.json").value_or("");
  EXPECT_NE(text.find(fan_session_id(1, 0)), std::string::npos);

  // Open now: a second reopen is refused, on that host only.
  auto again = history_reopen_execute(st, fan_session_id(1, 0), "a", "p1", svc);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "historyAlreadyOpen");
  bool ok_line = false;
  for (const auto& l : logs.lines())
    ok_line = ok_line || l.find(" INFO tillerd.history_reopen outcome=ok host=remote branch_kind=named") !=
                             std::string::npos;
  EXPECT_TRUE(ok_line);
}

TEST_F(HistoryFanout, OneSessionOpenedTwiceAtOnceIsRefusedOnce) {
  (void)indexed();
  HistoryServices svc;
  svc.harness_facts = &harness::harness_facts;
  // The host stops: the first open waits in its lookup while the second
  // asks, then goes on within the first's time-out.
  a.engine->pause();
  std::optional<std::expected<bj::value, std::string>> first;
  std::thread t([&] { first = history_reopen_execute(st, fan_session_id(1, 0), "a", "p1", svc); });
  std::this_thread::sleep_for(300ms);
  auto second = history_reopen_execute(st, fan_session_id(1, 0), "a", "p1", svc);
  a.engine->proc().signal(SIGCONT);
  t.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "historyAlreadyOpen");
  // The first, answered once the host goes on, made the one agent.
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first) << first->error();
  std::lock_guard lk(st.vuvudazid->document.mutex);
  EXPECT_EQ(st.vuvudazid->document.doc.projects.at(0).agents.size(), 1u);
  EXPECT_TRUE(st.get<HistoryState>().opening.empty());
}

// The new agent's clone lock is the open's until the open ends: caught
// after the agent is made and before its session is recorded (the test
// holds the document, which the record waits for), the lock is taken; once
// the open is done it is free. The edit that makes the agent gives the
// document back and takes it once more to catch up before the open takes
// the lock, so a document held there keeps the lock free: the test then
// lets the document go with the host stopped, so the open's prepare cannot
// end and its record cannot pass while it is let go.
TEST_F(HistoryFanout, AReopenHoldsTheNewAgentsCloneLockToItsEnd) {
  (void)indexed();
  HistoryServices svc;
  svc.harness_facts = &harness::harness_facts;
  std::optional<std::expected<bj::value, std::string>> opened;
  std::thread t([&] { opened = history_reopen_execute(st, fan_session_id(1, 0), "a", "p1", svc); });
  std::string id;
  bool held = false;
  bool paused = false;
  for (auto until = Clock::now() + 20s; !held && Clock::now() < until;) {
    std::unique_lock doc(st.vuvudazid->document.mutex);
    if (paused) {
      a.engine->proc().signal(SIGCONT);
      paused = false;
    }
    const auto& agents = st.vuvudazid->document.doc.projects.at(0).agents;
    if (!agents.empty()) id = agents[0].id;
    if (id.empty()) {
      doc.unlock();
      std::this_thread::sleep_for(1ms);
      continue;
    }
    auto lock = st.get<CloneState>().clone_locks.get(id);
    for (auto end = Clock::now() + 300ms; !held && Clock::now() < end; std::this_thread::yield()) {
      if (!lock->try_lock()) held = true;
      else lock->unlock();
    }
    if (held) break;
    a.engine->pause();
    paused = true;
    doc.unlock();
    std::this_thread::sleep_for(20ms);
  }
  if (paused) a.engine->proc().signal(SIGCONT);
  t.join();
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(held);
  ASSERT_TRUE(opened && *opened) << (opened ? opened->error() : std::string("no answer"));
  auto lock = st.get<CloneState>().clone_locks.get(id);
  ASSERT_TRUE(lock->try_lock());
  lock->unlock();
}

TEST_F(HistoryFanout, TheRefreshAfterARemovalIsSentOnlyWhereAnEngineIndexesHistory) {
  (void)indexed();
  struct Case {
    std::string name;
    el::ClientRef link;
    bool sent;
  };
  const Case cases[] = {
      {"this PC", st.engine, true},
      {"host a", a.client, true},
      {"an engine without history", ab.client, false},
      {"no link", nullptr, false},
      {"a link never connected", el::engine_client_new(), false},
  };
  test_support::LogCapture logs;
  for (const auto& c : cases) {
    uint64_t before = c.link ? c.link->history_request_counter.load() : 0;
    EXPECT_EQ(el::history_refresh_after_remove(c.link, "ag-" + c.name, "s-1"), c.sent) << c.name;
    // Two in a row go out under two ids.
    if (c.sent) {
      EXPECT_TRUE(el::history_refresh_after_remove(c.link, "ag-" + c.name, "s-1"));
      EXPECT_EQ(c.link->history_request_counter.load(), before + 2) << c.name;
    }
    std::string line = "INFO agent_remove.history_refresh agent=ag-" + c.name + " session=s-1 outcome=" +
                       (c.sent ? "sent" : "notSent");
    bool found = false;
    for (const auto& l : logs.lines()) found = found || l.find(line) != std::string::npos;
    EXPECT_TRUE(found) << line;
  }
  // The thread of a removal writes the same line.
  ASSERT_TRUE(el::history_refresh_after_remove_spawn(st.engine, "ag-thread", "s-2"));
  bool found = false;
  for (auto until = Clock::now() + 5s; !found && Clock::now() < until; std::this_thread::sleep_for(10ms))
    for (const auto& l : logs.lines())
      found = found || l.find("INFO agent_remove.history_refresh agent=ag-thread session=s-2 outcome=sent") !=
                           std::string::npos;
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quorrin::agents
