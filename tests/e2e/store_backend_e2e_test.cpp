// The vuvudazid on the engine backend against the real tillerd store: an
// imported document reads back through the view, edits go out as store
// operations and come back through the catch-up, a second writer forces a
// conflict retry, a cached thread's write goes to its host's engine (a
// second real tillerd) first, and the subscription follows other writers,
// a killed engine and a replaced one. A small fake engine gives the answers
// no engine gives: endless conflicts, "unknownKind", silence.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sstream>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "engine/protocol/server_msg.h"
#include "engine/store/migrate.h"
#include "plugin/engine_link/connection.h"
#include "plugin/harness/attachment_refs.h"
#include "plugin/store/engine_backend.h"
#include "plugin/store/handoff.h"
#include "plugin/store/host_orphan.h"
#include "plugin/store/slot.h"
#include "plugin/vuvudazid/codec.h"
#include "tests/support/engine_e2e.h"

namespace quorrin::store_backend {
namespace {

using namespace std::chrono_literals;
using test_support::EngineE2e;
using test_support::EngineBuilder;
using test_support::EngineE2eOptions;
using test_support::TempDir;
namespace fs = std::filesystem;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
using vuvudazid::Vuvudazid;

const std::string kToken = "store-backend-e2e-token";

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 10s) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (f()) return true;
  }
  return f();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A real engine with a store, on a loopback port (0: any).
using Engine = EngineE2e;
// On `port`, or on one it picks when that is 0; its engine folder is a
// flavour folder (dir/engines/dev-1), so it keeps a store.
EngineBuilder store_engine(const fs::path& dir, uint16_t port = 0) {
  static int starts = 0;
  fs::create_directories(dir);
  return EngineBuilder(kToken).root(dir).port(port).output("out-" + std::to_string(++starts) + ".log");
}
std::shared_ptr<EngineStoreBackend> store_of(const Engine& e) {
  auto b = store_backend_for_target(engine_link::LocalEndpoint{e.port()}, kToken);
  b->timings.answer = 5s;
  return b;
}

// What a test installs as backend selection will: the slot in the state's
// context, holding a live backend of this PC's engine with its pin.
struct App {
  std::atomic<int> changed{0};  // first: outlives the subscription that counts on it
  std::shared_ptr<vuvudazid::VuvudazidState> state = std::make_shared<vuvudazid::VuvudazidState>();
  std::shared_ptr<StoreBackendSlot> slot = std::make_shared<StoreBackendSlot>();
  std::shared_ptr<EngineBackend> backend;
  explicit App(std::function<std::optional<StoreTarget>()> target) {
    auto engine = std::make_shared<EngineStoreBackend>();
    engine->target_source = std::move(target);
    engine->pin = std::make_shared<EnginePin>();
    engine->timings.answer = 5s;
    backend = engine_backend_new(engine);
    backend->changed_hook = [this] { ++changed; };
    slot->deciding_begin();
    slot->backend_set(backend);
  }
  vuvudazid::VuvudazidContext ctx() { return {nullptr, state, nullptr, slot}; }
  vuvudazid::VuvudazidAccess access() {
    auto a = vuvudazid::vuvudazid_locate(ctx());
    EXPECT_TRUE(a.has_value());
    EXPECT_EQ(a->form(), vuvudazid::VuvudazidAccess::Form::Engine);
    return *a;
  }
  Vuvudazid held() {
    std::lock_guard g(state->document.mutex);
    return state->document.doc;
  }
};

// The first edit after an import rewrites the imported threads' rank keys
// as each thread's own key; later edits send only what they change.
void settle(App& app) {
  auto edit = app.access().read_locked();
  ASSERT_TRUE(edit) << edit.error().chain();
  ASSERT_TRUE(vuvudazid::vuvudazid_commit(*edit));
}

std::function<std::optional<StoreTarget>()> fixed(uint16_t port) {
  return [port]() -> std::optional<StoreTarget> { return StoreTarget{engine_link::LocalEndpoint{port}, kToken}; };
}

// Imports `text` into the engine's store, as the app writes it unless `raw`.
void import(EngineStoreBackend& b, const fs::path& dir, std::string_view text, bool raw = false) {
  fs::path src = dir / "agents-import.json";
  if (raw) std::ofstream(src) << text;
  else std::ofstream(src) << *vuvudazid::vuvudazid_serialize(*vuvudazid::vuvudazid_parse(text));
  auto out = store_migrate_request(b, src.string(), "import");
  ASSERT_TRUE(std::holds_alternative<Migrated>(out)) << out.index();
}

const vuvudazid::Project* find_project(const Vuvudazid& d, std::string_view id) {
  for (const auto& p : d.projects) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

constexpr std::string_view kSmall = R"({"schemaVersion":1,"projects":[
 {"id":"p1","name":"Alpha","path":"/nonexistent/alpha","createdAt":5,"agents":[
   {"id":"a1","kind":"claude","label":"Main","createdAt":100},
   {"id":"a2","kind":"claude","label":"Two","createdAt":200}],
  "tasks":[{"id":"t1","title":"T one","projectId":"p1","createdAt":1,"status":"todo"}]},
 {"id":"p2","name":"Beta","path":"/nonexistent/beta","createdAt":6,"agents":[]}],
 "hosts":[],"browserProfiles":[],"custom":{"x":1}})";

TEST(StoreBackendE2E, AnImportedDocumentReadsBackEqualThroughTheView) {
  TempDir dir("quorrin-store-backend");
  Engine e(store_engine(dir.path()));
  auto b = store_of(e);
  const std::string fixture = read_file(QUORRIN_FIXTURE_AGENTS_JSON);
  import(*b, dir.path(), fixture, true);
  auto view = store_read_checked(*b);
  ASSERT_TRUE(view) << view.error();
  auto got = vuvudazid::vuvudazid_to_value(*view);
  auto want = vuvudazid::vuvudazid_to_value(*vuvudazid::vuvudazid_parse(fixture));
  ASSERT_TRUE(got && want);
  EXPECT_TRUE(store::vuvudazid_docs_equivalent(*got, *want)) << bj::serialize(*got) << "\n---\n" << bj::serialize(*want);
  // Tasks sit in their projects, the document's own loose ones at the top.
  size_t tasks = view->tasks.size();
  for (const auto& p : view->projects) {
    for (const auto& t : p.tasks) EXPECT_EQ(t.project_id, std::optional<std::string>(p.id));
    tasks += p.tasks.size();
  }
  EXPECT_GT(tasks, 0u);
  for (const auto& p : view->projects) EXPECT_FALSE(p.available) << "no such folder here: " << p.path;
}

// A read of the store normalises the agents' permission modes as a load of
// the file does, except for the agents this run exempts.
TEST(StoreBackendE2E, AStoreReadNormalisesModesLikeAFileLoad) {
  TempDir dir("quorrin-store-backend");
  Engine e(store_engine(dir.path()));
  auto b = store_of(e);
  auto v = bj::parse(kSmall);
  for (auto& a : v.at("projects").as_array().at(0).at("agents").as_array())
    a.as_object()["permissionMode"] = "bypassPermissions";
  import(*b, dir.path(), bj::serialize(v), true);
  vuvudazid::Vuvudazid doc;
  doc.decay_exempt_agents = {"a1"};
  auto backend = engine_backend_new(b);
  ASSERT_TRUE(store_read_view(*backend, doc));
  std::map<std::string, std::string> modes;
  for (const auto& a : doc.projects.at(0).agents) modes[a.id] = a.permission_mode;
  EXPECT_EQ(modes, (std::map<std::string, std::string>{{"a1", "bypassPermissions"}, {"a2", "auto"}}));
  EXPECT_EQ(doc.decay_exempt_agents, (std::set<std::string>{"a1"}));
  EXPECT_EQ(doc.bypass_decayed_agents, (std::set<std::string>{"a2"}));
}

// The attachments a sweep must keep, read from the real store: the task
// attachments whose files exist, a held path, a peer's hold file; none at
// all, only "storeUnavailable", once the engine is gone.
TEST(StoreBackendE2E, AttachmentReferencesComeFromTheStoreAndNoneWithItStopped) {
  TempDir dir("quorrin-store-backend");
  Engine e(store_engine(dir.path()));
  auto b = store_of(e);
  const fs::path att = dir.path() / "attachments";
  fs::create_directories(att / ".holds");
  for (std::string n : {"one.png", "held.png"}) std::ofstream(att / n) << "png";
  std::ofstream(att / ".holds" / "install-2.json") << R"({"paths":[")" << (att / "peer.png").string() << R"("]})";
  auto v = bj::parse(read_file(QUORRIN_FIXTURE_AGENTS_JSON));
  auto& atts = v.at("projects").as_array().at(0).at("tasks").as_array().at(0).at("attachments").as_array();
  atts.at(0).as_object()["path"] = (att / "one.png").string();
  atts.at(1).as_object()["path"] = (att / "gone.png").string();  // no file: nothing to keep
  import(*b, dir.path(), bj::serialize(v), true);

  auto holds = std::make_shared<vuvudazid::OwnHoldSet>();
  holds->paths.insert(att / "held.png");
  harness::EngineStoreReferenceSource src(att / ".holds", {"install-2"}, [b] { return store_read_checked(*b); },
                                          holds);
  ASSERT_TRUE(src.freeze());
  auto refs = src.references();
  ASSERT_TRUE(refs) << refs.error();
  EXPECT_EQ(*refs, (harness::AttachmentPathSet{fs::canonical(att / "one.png").string(),
                                               fs::canonical(att / "held.png").string(), (att / "peer.png").string()}));
  e.kill();
  EXPECT_EQ(src.references().error(), "storeUnavailable");
}

TEST(StoreBackendE2E, AnEditRoundTripsAndASecondWriterIsRetriedAndCaughtUp) {
  TempDir dir("quorrin-store-backend");
  Engine e(store_engine(dir.path()));
  import(*store_of(e), dir.path(), kSmall);
  App app(fixed(e.port()));
  settle(app);
  test_support::LogCapture logs;
  auto access = app.access();
  {
    auto edit = access.read_locked();
    ASSERT_TRUE(edit) << edit.error().chain();
    ASSERT_NE(find_project(edit->document(), "p1"), nullptr);
    edit->document().projects[0].name = "Alpha renamed";
    ASSERT_TRUE(vuvudazid::vuvudazid_commit(*edit));
  }
  EXPECT_EQ(logs.matching("INFO store.apply ops=1 outcome=ok reason=-").size(), 1u);
  EXPECT_EQ(logs.matching("INFO store.catch_up outcome=ok").size(), 1u);
  auto stored = store_catalog_fetch(*store_of(e));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->catalog.projects.at("p1").fields.at("name").value, bj::value("Alpha renamed"));

  // An edit that changes nothing sends nothing and catches nothing up.
  logs.clear();
  {
    auto edit = access.read_locked();
    ASSERT_TRUE(edit);
    ASSERT_TRUE(vuvudazid::vuvudazid_commit(*edit));
  }
  EXPECT_TRUE(logs.matching("store.apply").empty());
  EXPECT_TRUE(logs.matching("store.catch_up").empty());

  // A second writer between this edit's read and its apply.
  {
    auto edit = access.read_locked();
    ASSERT_TRUE(edit);
    auto other = store_apply_request(*store_of(e), std::nullopt,
                                     {bj::parse(R"({"op":"catalogSet","kind":"projects","id":"p2","field":"name","value":"Beta by another"})")});
    ASSERT_TRUE(std::holds_alternative<Applied>(other));
    edit->document().projects[0].agents[0].label = "Main relabelled";
    ASSERT_TRUE(vuvudazid::vuvudazid_commit(*edit));
    EXPECT_EQ(logs.matching("outcome=conflictRetried reason=-").size(), 1u);
  }
  Vuvudazid held = app.held();
  EXPECT_EQ(find_project(held, "p2")->name, "Beta by another");
  EXPECT_EQ(find_project(held, "p1")->agents[0].label, "Main relabelled");
  EXPECT_EQ(app.backend->view_revision(), store_catalog_fetch(*store_of(e))->revision);

  // The persisted form is read from the store and changes nothing here.
  int changed_before = app.changed.load();
  auto revision_before = app.backend->view_revision();
  auto persisted = access.read_persisted();
  ASSERT_TRUE(persisted && *persisted);
  EXPECT_EQ(find_project(**persisted, "p2")->name, "Beta by another");
  EXPECT_EQ(app.changed.load(), changed_before);
  EXPECT_EQ(app.backend->view_revision(), revision_before);
}

// The project list's order is the document's: a project moved to the top,
// as the page's reorder moves it, and a new project put first, as a project
// add puts it, stay where they were put once the store holds the list.
TEST(StoreBackendE2E, MovedAndNewProjectsKeepTheirPlaceInTheList) {
  TempDir dir("quorrin-store-backend");
  Engine e(store_engine(dir.path()));
  import(*store_of(e), dir.path(), kSmall);
  App app(fixed(e.port()));
  settle(app);
  // As the held copy has them and as the store gives them to a new reader.
  auto ids = [&](const Vuvudazid& d) {
    std::vector<std::string> out;
    for (const auto& p : d.projects) out.push_back(p.id);
    return out;
  };
  auto stored = [&] {
    auto view = store_read_checked(*store_of(e));
    EXPECT_TRUE(view) << view.error();
    return view ? ids(*view) : std::vector<std::string>{};
  };
  ASSERT_EQ(stored(), (std::vector<std::string>{"p1", "p2"}));
  auto access = app.access();
  {
    auto edit = access.read_locked();
    ASSERT_TRUE(edit) << edit.error().chain();
    auto& ps = edit->document().projects;
    std::rotate(ps.begin(), ps.begin() + 1, ps.end());
    ASSERT_TRUE(vuvudazid::vuvudazid_commit(*edit));
  }
  EXPECT_EQ(stored(), (std::vector<std::string>{"p2", "p1"}));
  {
    auto edit = access.read_locked();
    ASSERT_TRUE(edit);
    auto& ps = edit->document().projects;
    vuvudazid::Project fresh = ps[1];
    fresh.id = "p3";
    fresh.name = "Gamma";
    fresh.path = "/nonexistent/gamma";
    fresh.created_at = 7;
    fresh.agents.clear();
    fresh.tasks.clear();
    ps.insert(ps.begin(), std::move(fresh));
    ASSERT_TRUE(vuvudazid::vuvudazid_commit(*edit));
  }
  EXPECT_EQ(ids(app.held()), (std::vector<std::string>{"p3", "p2", "p1"}));
  EXPECT_EQ(stored(), (std::vector<std::string>{"p3", "p2", "p1"}));
}

// Edits of one agent go as that agent's ops; what another writer did in
// between is neither lost nor undone: a concurrent change of the same
// agent, then an agent another writer removed.
TEST(StoreBackendE2E, OneAgentEditsKeepAnotherWritersChanges) {
  TempDir dir("quorrin-store-backend");
  Engine e(store_engine(dir.path()));
  import(*store_of(e), dir.path(), kSmall);
  App app(fixed(e.port()));
  settle(app);
  auto access = app.access();
  auto agent_of = [](Vuvudazid& d, std::string_view id) -> vuvudazid::Agent& {
    for (auto& p : d.projects)
      for (auto& a : p.agents)
        if (a.id == id) return a;
    throw std::runtime_error("no agent " + std::string(id));
  };
  auto relabel = [&](std::string_view agent, std::string label) -> std::expected<void, std::string> {
    auto edit = access.read_locked();
    if (!edit) return std::unexpected(edit.error().chain());
    agent_of(edit->document(), agent).label = std::move(label);
    auto r = vuvudazid::vuvudazid_commit(*edit);
    if (!r) return std::unexpected(r.error().chain());
    return {};
  };
  // The first edits settle the imported store; later ones patch.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(relabel("a1", "Main " + std::to_string(i)));
  test_support::LogCapture logs;
  ASSERT_TRUE(relabel("a1", "Main again"));
  EXPECT_EQ(logs.matching("INFO store.apply ops=1 outcome=ok reason=-").size(), 1u);

  // Another writer changes the same agent's model between this edit's read
  // and its apply: the label is retried onto it and both stand.
  {
    auto edit = access.read_locked();
    ASSERT_TRUE(edit);
    auto other = store_apply_request(*store_of(e), std::nullopt,
                                     {bj::parse(R"({"op":"threadPatch","id":"a1","fields":{"model":"sonnet"}})")});
    ASSERT_TRUE(std::holds_alternative<Applied>(other));
    agent_of(edit->document(), "a1").label = "Main by us";
    ASSERT_TRUE(vuvudazid::vuvudazid_commit(*edit));
    EXPECT_EQ(logs.matching("outcome=conflictRetried reason=-").size(), 1u);
  }
  auto stored = store_catalog_fetch(*store_of(e));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->threads.at("a1").record.at("label"), bj::value("Main by us"));
  EXPECT_EQ(stored->threads.at("a1").record.at("model"), bj::value("sonnet"));
  Vuvudazid held = app.held();
  EXPECT_EQ(agent_of(held, "a1").label, "Main by us");
  EXPECT_EQ(agent_of(held, "a1").model, "sonnet");

  // Another writer removes the agent this edit changes: the edit is
  // refused, the agent stays removed, and the next edit does not bring it
  // back.
  {
    auto edit = access.read_locked();
    ASSERT_TRUE(edit);
    auto other = store_apply_request(*store_of(e), std::nullopt, {bj::parse(R"({"op":"threadDelete","id":"a2"})")});
    ASSERT_TRUE(std::holds_alternative<Applied>(other));
    agent_of(edit->document(), "a2").label = "Two by us";
    auto r = vuvudazid::vuvudazid_commit(*edit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "storeOpInvalid reason=unknownThread");
  }
  ASSERT_TRUE(relabel("a1", "Main after"));
  stored = store_catalog_fetch(*store_of(e));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->threads.contains("a2"));
  EXPECT_EQ(stored->threads.at("a1").record.at("label"), bj::value("Main after"));
  held = app.held();
  ASSERT_EQ(find_project(held, "p1")->agents.size(), 1u);
  EXPECT_EQ(find_project(held, "p1")->agents[0].label, "Main after");
}

TEST(StoreBackendE2E, AnOrphanedProjectIsRecordedOnItsHostsThroughTheStore) {
  TempDir dir("quorrin-store-backend");
  Engine e(store_engine(dir.path()));
  std::string doc(kSmall);
  doc.replace(doc.find(R"("hosts":[])"), 10,
              R"("hosts":[{"id":"h1","alias":"one","label":"One","createdAt":1,"orphanedProjects":["p9"],)"
              R"("seededProjects":["p2","p3","p2"]},{"id":"h2","alias":"two","label":"Two","createdAt":2}])");
  import(*store_of(e), dir.path(), doc);
  App app(fixed(e.port()));
  auto r = host_orphan_project_record(app.access(), {"h1", "h1", "nohost"}, "p2");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<HostOrphanCount>{{"h1", 2}}));
  auto again = host_orphan_project_record(app.access(), {"h1"}, "p2");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::vector<HostOrphanCount>{{"h1", 2}}));
  auto view = store_read_checked(*store_of(e));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->hosts[0].orphaned_projects, (std::vector<std::string>{"p9", "p2"}));
  EXPECT_EQ(view->hosts[0].seeded_projects, (std::vector<std::string>{"p3"}));
  EXPECT_TRUE(view->hosts[1].orphaned_projects.empty());
  EXPECT_EQ(app.held().hosts[0].seeded_projects, (std::vector<std::string>{"p3"}));  // caught up
}

TEST(StoreBackendE2E, ACachedThreadIsWrittenToItsHostsEngineFirst) {
  TempDir dir("quorrin-store-backend");
  Engine local(store_engine(dir.path() / "local"));
  Engine host(store_engine(dir.path() / "host"));
  import(*store_of(local), dir.path(), kSmall);
  auto host_doc = store_catalog_fetch(*store_of(host));
  ASSERT_TRUE(host_doc);
  const std::string host_id = host_doc->engine_id;
  // Thread a2 runs on host "box": the host's store owns it, this PC's caches it.
  auto local_doc = store_catalog_fetch(*store_of(local));
  bj::object record = local_doc->threads.at("a2").record;
  record["hostId"] = "box";  // the agent runs on the host
  ASSERT_TRUE(std::holds_alternative<Applied>(store_apply_request(
      *store_of(host), std::nullopt,
      {bj::value{{"op", "threadUpsert"}, {"record", record}, {"projectId", "p1"}},
       bj::value{{"op", "ownerSet"}, {"id", "a2"}, {"owner", {{"state", "owned"}, {"engineId", host_id}, {"hostId", nullptr}}}}})));
  ASSERT_TRUE(std::holds_alternative<Applied>(store_apply_request(
      *store_of(local), std::nullopt,
      {bj::value{{"op", "threadUpsert"}, {"record", record}, {"projectId", "p1"}},
       bj::value{{"op", "ownerSet"}, {"id", "a2"}, {"owner", {{"state", "cached"}, {"engineId", host_id}, {"hostId", "box"}}}}})));

  App app(fixed(local.port()));
  settle(app);
  test_support::LogCapture logs;
  auto relabel = [&](std::string label) -> std::expected<void, std::string> {
    auto edit = app.access().read_locked();
    if (!edit) return std::unexpected(edit.error().chain());
    for (auto& a : edit->document().projects[0].agents) {
      if (a.id == "a2") a.label = label;
    }
    auto r = vuvudazid::vuvudazid_commit(*edit);
    if (!r) return std::unexpected(r.error().chain());
    return {};
  };
  // No engine recorded for the host: refused, nothing reaches this PC's engine.
  auto rev = store_catalog_fetch(*store_of(local))->revision;
  auto r = relabel("Two on box");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ownerEngineOffline:box");
  EXPECT_TRUE(logs.has("INFO store.apply ops=1 outcome=refused reason=ownerEngineOffline"));
  EXPECT_EQ(store_catalog_fetch(*store_of(local))->revision, rev);

  app.backend->host_engine_record("box", store_of(host), host_id);
  app.backend->host_engine_record("box", store_of(host), host_id);
  EXPECT_EQ(logs.matching("INFO store.host_engine host=box state=online").size(), 1u);
  ASSERT_TRUE(relabel("Two on box"));
  EXPECT_EQ(store_catalog_fetch(*store_of(host))->threads.at("a2").record.at("label"), bj::value("Two on box"));
  EXPECT_EQ(store_catalog_fetch(*store_of(local))->threads.at("a2").record.at("label"), bj::value("Two on box"));
  // With a lookup into the hosts' link records, a host whose link is gone
  // has no engine, whatever was recorded here.
  app.backend->host_lookup_set([](std::string_view) { return std::optional<HostEngineRecord>(); });
  EXPECT_EQ(relabel("Two, lookup").error(), "ownerEngineOffline:box");
  app.backend->host_lookup_set(nullptr);

  // The host's engine gone: refused with the host named, nothing sent here.
  host.kill();
  rev = store_catalog_fetch(*store_of(local))->revision;
  r = relabel("Two again");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ownerEngineOffline:box");
  EXPECT_TRUE(logs.has("WARN store.host_write host=box outcome=failed reason=connectFailed"));
  EXPECT_EQ(store_catalog_fetch(*store_of(local))->revision, rev);
  EXPECT_TRUE(app.backend->host_engine_forget("box"));
  EXPECT_FALSE(app.backend->host_engine_forget("box"));
}

TEST(StoreBackendE2E, TheSubscriptionFollowsWritersALostEngineAndAReplacedOne) {
  TempDir dir("quorrin-store-backend");
  auto port = test_support::free_loopback_port();
  auto e = std::make_unique<Engine>(store_engine(dir.path() / "a", port));
  import(*store_of(*e), dir.path(), kSmall);
  App app(fixed(port));
  test_support::LogCapture logs;
  SubscriptionTimings t;
  t.retry_first = 50ms;
  t.retry_max = 400ms;
  t.read_timeout = 200ms;
  auto sub_engine = store_backend_for_target(engine_link::LocalEndpoint{port}, kToken);
  sub_engine->timings.answer = 2s;
  app.slot->subscribe(sub_engine, app.state, t);
  ASSERT_TRUE(eventually([&] { return find_project(app.held(), "p1") != nullptr; }));
  EXPECT_EQ(app.changed.load(), 1);

  // Another writer's change reaches the document and the UI's hook.
  ASSERT_TRUE(std::holds_alternative<Applied>(store_apply_request(
      *store_of(*e), std::nullopt,
      {bj::parse(R"({"op":"catalogSet","kind":"projects","id":"p1","field":"name","value":"From elsewhere"})")})));
  ASSERT_TRUE(eventually([&] { return find_project(app.held(), "p1")->name == "From elsewhere"; }));
  EXPECT_EQ(app.changed.load(), 2);

  // A killed engine: lost, with growing pauses; its restart catches up.
  e->kill();
  e.reset();
  ASSERT_TRUE(eventually([&] { return logs.has("WARN store.subscribe outcome=lost"); }));
  // The pauses grow (50 ms doubling to 400 ms here): about seven losses in
  // 1.6 s, where a fixed 50 ms pause would give thirty.
  std::this_thread::sleep_for(1600ms);
  size_t losses = logs.matching("WARN store.subscribe outcome=lost").size();
  EXPECT_GE(losses, 4u);
  EXPECT_LE(losses, 12u);
  e = std::make_unique<Engine>(store_engine(dir.path() / "a", port));
  ASSERT_TRUE(std::holds_alternative<Applied>(store_apply_request(
      *store_of(*e), std::nullopt,
      {bj::parse(R"({"op":"catalogSet","kind":"projects","id":"p2","field":"name","value":"After restart"})")})));
  ASSERT_TRUE(eventually([&] { return find_project(app.held(), "p2")->name == "After restart"; }));

  // Another engine takes the port: the pinned backend refuses it.
  e->kill();
  e.reset();
  Engine other(store_engine(dir.path() / "b", port));
  import(*store_of(other), dir.path(), kSmall);
  // Its store's revision passes the one the app holds, so the push is news.
  for (uint64_t rev = 0; rev <= *app.backend->view_revision();) {
    auto out = store_apply_request(*store_of(other), std::nullopt,
                                   {bj::parse(R"({"op":"catalogSet","kind":"projects","id":"p2","field":"name","value":"B"})")});
    ASSERT_TRUE(std::holds_alternative<Applied>(out));
    rev = std::get<Applied>(out).revision;
  }
  ASSERT_TRUE(eventually([&] { return logs.has("WARN store.read outcome=failed reason=engineReplaced"); }));
  EXPECT_EQ(find_project(app.held(), "p2")->name, "After restart");
  // Forced back to the file: changes are no longer read.
  app.slot->set_force_file(true);
  int changed = app.changed.load();
  ASSERT_TRUE(std::holds_alternative<Applied>(store_apply_request(
      *store_of(other), std::nullopt,
      {bj::parse(R"({"op":"catalogSet","kind":"projects","id":"p2","field":"name","value":"C"})")})));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app.changed.load(), changed);
}

bj::value upsert(const bj::object& record, std::string_view project) {
  return bj::value{{"op", "threadUpsert"}, {"record", record}, {"projectId", project}};
}
bj::value owner_set(std::string_view id, std::string_view state, std::optional<std::string> engine,
                    std::optional<std::string> host) {
  bj::value owner{{"state", state}, {"engineId", nullptr}, {"hostId", nullptr}};
  if (engine) owner.as_object()["engineId"] = *engine;
  if (host) owner.as_object()["hostId"] = *host;
  return bj::value{{"op", "ownerSet"}, {"id", id}, {"owner", owner}};
}
bj::object thread_record(std::string id, std::string label) {
  return bj::object{{"id", id}, {"kind", "claude"}, {"label", label}, {"createdAt", 300}};
}

TEST(StoreBackendE2E, AHandoffBetweenTwoRealEngines) {
  TempDir dir("quorrin-store-backend");
  Engine local(store_engine(dir.path() / "local"));
  Engine host(store_engine(dir.path() / "host"));
  import(*store_of(local), dir.path(), kSmall);
  const std::string local_id = store_catalog_fetch(*store_of(local))->engine_id;
  const std::string host_id = store_catalog_fetch(*store_of(host))->engine_id;
  auto apply_ok = [](Engine& e, std::vector<bj::value> ops) {
    auto out = store_apply_request(*store_of(e), std::nullopt, ops);
    ASSERT_TRUE(std::holds_alternative<Applied>(out)) << out.index();
  };
  // a1: owned here, with a stray copy owned by the host's engine.
  // a2: cached from box, the host's copy newer.
  // c3: pending, the host lacks it (push). c4: pending, the host has it (pull).
  // c5: cached for an engine box no longer runs (marked, then pushed).
  auto a1 = store_catalog_fetch(*store_of(local))->threads.at("a1").record;
  auto a2 = store_catalog_fetch(*store_of(local))->threads.at("a2").record;
  bj::object a2_newer = a2;
  a2_newer["label"] = "Two, as the host has it";
  apply_ok(host, {upsert(a1, "p1"), owner_set("a1", "owned", host_id, std::nullopt), upsert(a2_newer, "p1"),
                  owner_set("a2", "owned", host_id, std::nullopt), upsert(thread_record("c4", "Host's four"), "p1"),
                  owner_set("c4", "owned", host_id, std::nullopt)});
  apply_ok(local, {owner_set("a2", "cached", host_id, "box"), upsert(thread_record("c3", "Three"), "p1"),
                   owner_set("c3", "pendingHandoff", std::nullopt, "box"), upsert(thread_record("c4", "Four"), "p1"),
                   owner_set("c4", "pendingHandoff", std::nullopt, "box"), upsert(thread_record("c5", "Five"), "p1"),
                   owner_set("c5", "cached", "00000000-0000-4000-8000-00000000dead", "box")});
  test_support::LogCapture logs;
  auto report = store_handoff(handoff_store_of(store_of(local)), handoff_store_of(store_of(host)), "box");
  EXPECT_EQ(report.host_engine_id, std::optional<std::string>(host_id));
  EXPECT_EQ(report.stray, 1u);
  EXPECT_EQ(report.refreshed, 1u);
  EXPECT_EQ(report.marked, 1u);
  EXPECT_EQ(report.threads, 3u);
  EXPECT_EQ(report.outcome, HandoffReport::ok);
  EXPECT_TRUE(logs.has("INFO store.handoff host=box thread=a1 reason=strayHostCopy"));
  EXPECT_TRUE(logs.has("INFO store.handoff host=box thread=c5 reason=hostEngineChanged"));
  EXPECT_TRUE(logs.has("[vuvudazid] INFO store.handoff host=box threads=3 outcome=ok"));
  EXPECT_TRUE(logs.has("[vuvudazid] INFO store.remote_cache host=box refreshed=1"));
  auto l = *store_catalog_fetch(*store_of(local));
  auto h = *store_catalog_fetch(*store_of(host));
  EXPECT_FALSE(h.threads.contains("a1"));
  EXPECT_EQ(l.threads.at("a2").record.at("label"), bj::value("Two, as the host has it"));
  for (const char* id : {"c3", "c4", "c5"}) {
    EXPECT_EQ(l.threads.at(id).owner.state, "cached") << id;
    EXPECT_EQ(l.threads.at(id).owner.engine_id, std::optional<std::string>(host_id)) << id;
    EXPECT_EQ(h.threads.at(id).owner.state, "owned") << id;
  }
  EXPECT_EQ(l.threads.at("c4").record.at("label"), bj::value("Host's four"));  // pulled
  EXPECT_EQ(h.threads.at("c3").record.at("label"), bj::value("Three"));        // pushed
  // A second run finds nothing to do.
  auto again = store_handoff(handoff_store_of(store_of(local)), handoff_store_of(store_of(host)), "box");
  EXPECT_EQ(again.threads + again.refreshed + again.marked + again.stray, 0u);

  // A local store that fails after the first hand-over: partial; before any: failed.
  apply_ok(local, {upsert(thread_record("c6", "Six"), "p1"), owner_set("c6", "pendingHandoff", std::nullopt, "box"),
                   upsert(thread_record("c7", "Seven"), "p1"), owner_set("c7", "pendingHandoff", std::nullopt, "box")});
  auto flaky = handoff_store_of(store_of(local));
  int left = 1;
  auto real = flaky.apply;
  flaky.apply = [&](const std::vector<bj::value>& ops) -> StoreApplyOutcome {
    if (left-- > 0) return real(ops);
    return Failed{"storeIo  the disk is full"};
  };
  logs.clear();
  auto part = store_handoff(flaky, handoff_store_of(store_of(host)), "box");
  EXPECT_EQ(part.outcome, HandoffReport::partial);
  EXPECT_TRUE(logs.has("[vuvudazid] INFO store.handoff host=box threads=1 outcome=partial reason=storeIo"));
  left = 0;
  auto none = store_handoff(flaky, handoff_store_of(store_of(host)), "box");
  EXPECT_EQ(none.outcome, HandoffReport::failed);

  // A host whose store cannot be read: failed, no engine id.
  host.kill();
  logs.clear();
  auto gone = store_handoff(handoff_store_of(store_of(local)), handoff_store_of(store_of(host)), "box");
  EXPECT_FALSE(gone.host_engine_id);
  EXPECT_EQ(gone.outcome, HandoffReport::failed);
  EXPECT_TRUE(logs.has("[vuvudazid] INFO store.handoff host=box threads=0 outcome=failed reason=connectFailed"));
}

// ---- A fake engine for the answers no engine gives

class FakeEngine {
 public:
  // Answers one client message, or none (silence).
  using Responder = std::function<std::optional<protocol::ServerMsg>(const protocol::ClientMsg&)>;
  explicit FakeEngine(Responder r, bool welcome = true, std::vector<std::string> features = {"engineStore"},
                      std::string engine_id = "fa4e0000-0000-4000-8000-000000000001")
      : respond_(std::move(r)), welcome_(welcome), features_(std::move(features)), engine_id_(std::move(engine_id)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { serve(); });
  }
  ~FakeEngine() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  uint16_t port() const { return port_; }
  std::atomic<int> applies{0};
  std::atomic<int> connections{0};
  // Sent before each answer: an error about another request.
  std::atomic<bool> stray_error_first{false};
  std::atomic<int> answer_delay_ms{0};
  // A client that stops writing finds the connection still open for a
  // while, as a busy engine's would be, instead of closed at once.
  std::atomic<bool> hold_on_eof{false};

 private:
  static void send_text(int c, const std::string& s) {
    std::string f;
    f += static_cast<char>(0x81);
    if (s.size() < 126) {
      f += static_cast<char>(s.size());
    } else if (s.size() < 65536) {
      f += static_cast<char>(126);
      f += static_cast<char>(s.size() >> 8);
      f += static_cast<char>(s.size() & 0xff);
    } else {
      f += static_cast<char>(127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((s.size() >> (8 * i)) & 0xff);
    }
    f += s;
    (void)::send(c, f.data(), f.size(), MSG_NOSIGNAL);
  }
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections;
      std::thread([this, c] { session(c); }).detach();
    }
  }
  void session(int c) {
    std::string buf;
    char tmp[65536];
    auto fill = [&](size_t want) {
      while (buf.size() < want) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
      }
      return true;
    };
    while (buf.find("\r\n\r\n") == std::string::npos) {
      if (!fill(buf.size() + 1)) return (void)::close(c);
    }
    auto head = buf.substr(0, buf.find("\r\n\r\n") + 4);
    buf.erase(0, head.size());
    auto k = head.find("Sec-WebSocket-Key: ");
    std::string key = head.substr(k + 19, head.find("\r\n", k) - k - 19);
    std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                       engine_link::detail::ws_accept_of(key) + "\r\n\r\n";
    (void)::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    for (;;) {
      if (!fill(2)) break;
      uint8_t op = buf[0] & 0x0f;
      uint64_t len = static_cast<uint8_t>(buf[1]) & 0x7f;
      size_t at = 2;
      if (len == 126) {
        if (!fill(4)) break;
        len = (uint64_t(uint8_t(buf[2])) << 8) | uint8_t(buf[3]);
        at = 4;
      } else if (len == 127) {
        if (!fill(10)) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | uint8_t(buf[2 + i]);
        at = 10;
      }
      if (!fill(at + 4 + len)) break;
      std::string payload = buf.substr(at + 4, len);
      for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= buf[at + (i % 4)];
      buf.erase(0, at + 4 + len);
      if (op == 0x8) break;
      if (op != 0x1) continue;
      auto env = protocol::protocol_read_envelope(payload);
      if (!env) continue;
      if (std::holds_alternative<protocol::client::Hello>(env->msg)) {
        if (!welcome_) continue;
        protocol::server::Welcome w;
        w.features = features_;
        w.engine_id = engine_id_;
        send_text(c, protocol::protocol_encode_envelope(std::nullopt, w));
        continue;
      }
      if (std::holds_alternative<protocol::client::StoreApply>(env->msg)) ++applies;
      if (stray_error_first) {
        protocol::server::Error other;
        other.code = "storeConflict";
        other.message = "requestId=store-someone-else reason=revisionMismatch current=1";
        send_text(c, protocol::protocol_encode_envelope(std::nullopt, other));
      }
      if (answer_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(answer_delay_ms.load()));
      if (auto m = respond_(env->msg)) send_text(c, protocol::protocol_encode_envelope(std::nullopt, *m));
    }
    // Read once here, while the engine still lives; the wait touches nothing of it.
    if (hold_on_eof.load()) std::this_thread::sleep_for(std::chrono::seconds(2));
    ::close(c);
  }
  Responder respond_;
  bool welcome_;
  std::vector<std::string> features_;
  std::string engine_id_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

std::string id_of(const protocol::ClientMsg& m) {
  if (auto* s = std::get_if<protocol::client::StoreSnapshot>(&m)) return s->request_id;
  if (auto* a = std::get_if<protocol::client::StoreApply>(&m)) return a->request_id;
  return {};
}

protocol::ServerMsg snapshot_of(const protocol::ClientMsg& m, uint64_t revision) {
  auto text = *vuvudazid::vuvudazid_serialize(*vuvudazid::vuvudazid_parse(kSmall));
  auto doc = store::migrate_vuvudazid(text, "fa4e0000-0000-4000-8000-000000000001", 1, true, {});
  doc->revision = revision;
  return protocol::server::StoreState{id_of(m), revision, store::store_doc_to_json(*doc)};
}

protocol::ServerMsg error_of(const protocol::ClientMsg& m, std::string code, std::string rest) {
  protocol::server::Error e;
  e.code = std::move(code);
  e.message = "requestId=" + id_of(m) + " " + rest;
  return e;
}

TEST(StoreBackendE2E, EndlessConflictsUnknownKindAndASilentEngine) {
  test_support::LogCapture logs;
  {  // six conflicts, then the apply gives up
    FakeEngine fake([](const protocol::ClientMsg& m) -> std::optional<protocol::ServerMsg> {
      if (std::holds_alternative<protocol::client::StoreSnapshot>(m)) return snapshot_of(m, 3);
      return error_of(m, "storeConflict", "reason=revisionMismatch expected=3 current=9");
    });
    App app(fixed(fake.port()));
    auto edit = app.access().read_locked();
    ASSERT_TRUE(edit) << edit.error().chain();
    edit->document().projects[0].name = "Never";
    auto r = vuvudazid::vuvudazid_commit(*edit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "storeUnavailable");
    EXPECT_EQ(fake.applies.load(), 6);
    EXPECT_TRUE(logs.has("outcome=failed reason=conflictRetriesExhausted"));
  }
  {  // an engine without the "vuvudazid" kind: those ops are dropped, the rest sent again
    std::atomic<int> calls{0};
    FakeEngine fake([&](const protocol::ClientMsg& m) -> std::optional<protocol::ServerMsg> {
      if (std::holds_alternative<protocol::client::StoreSnapshot>(m)) return snapshot_of(m, 3);
      const auto& a = std::get<protocol::client::StoreApply>(m);
      for (const auto& op : a.ops) {
        if (const bj::value* k = op.as_object().if_contains("kind"); k && *k == bj::value("vuvudazid")) return error_of(m, "storeOpInvalid", "index=0 reason=unknownKind");
      }
      ++calls;
      return protocol::server::StoreApplied{a.request_id, 4};
    });
    App app(fixed(fake.port()));
    auto edit = app.access().read_locked();
    ASSERT_TRUE(edit);
    edit->document().projects[0].name = "Kept";
    edit->document().extra = {};
    ASSERT_TRUE(vuvudazid::vuvudazid_commit(*edit));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(logs.has("WARN store.vuvudazid_keys_unsupported ops_left="));
  }
  {  // no welcome within the answer time
    FakeEngine fake([](const protocol::ClientMsg&) { return std::nullopt; }, false);
    auto b = store_backend_for_target(engine_link::LocalEndpoint{fake.port()}, kToken);
    b->timings.answer = 300ms;
    auto r = store_catalog_fetch(*b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "timedOut");
  }
  {  // an answer that never comes: timedOut, and the link is not kept
    FakeEngine fake([](const protocol::ClientMsg&) { return std::nullopt; });
    auto b = store_backend_for_target(engine_link::LocalEndpoint{fake.port()}, kToken);
    b->timings.answer = 300ms;
    auto r = store_catalog_fetch(*b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "timedOut");
    EXPECT_FALSE(b->idle.has_value());
  }
  {  // nothing known of this PC's engine: no connection
    EngineStoreBackend b;
    b.target_source = [] { return std::optional<StoreTarget>(); };
    EXPECT_EQ(store_catalog_fetch(b).error(), "engineUnknown");
  }
}

TEST(StoreBackendE2E, TheStoreLinkReusesOneIdleLinkAndChecksEveryWelcome) {
  auto snap = [](const protocol::ClientMsg& m) -> std::optional<protocol::ServerMsg> { return snapshot_of(m, 5); };
  FakeEngine a(snap), b(snap);
  uint16_t port = a.port();
  EngineStoreBackend backend;
  backend.target_source = [&]() -> std::optional<StoreTarget> {
    return StoreTarget{engine_link::LocalEndpoint{port}, kToken};
  };
  backend.pin = std::make_shared<EnginePin>();
  backend.timings.answer = 2s;
  ASSERT_TRUE(store_catalog_fetch(backend));
  ASSERT_TRUE(store_catalog_fetch(backend));
  EXPECT_EQ(a.connections.load(), 1) << "the idle link serves the second request";
  // An error about another request is skipped, not taken as the answer.
  a.stray_error_first = true;
  auto doc = store_catalog_fetch(backend);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->revision, 5u);
  // Another target: the idle link is closed and a new one made.
  port = b.port();
  ASSERT_TRUE(store_catalog_fetch(backend));
  EXPECT_EQ(b.connections.load(), 1);
  // A late answer: timed out, and never delivered to the next request.
  b.answer_delay_ms = 600;
  backend.timings.answer = 300ms;
  EXPECT_EQ(store_catalog_fetch(backend).error(), "timedOut");
  b.answer_delay_ms = 0;
  backend.timings.answer = 2s;
  ASSERT_TRUE(store_catalog_fetch(backend));
  EXPECT_EQ(b.connections.load(), 2) << "the timed-out link was not kept";

  // A send that fails on the reused link: one reconnect line, then a new link.
  {
    test_support::LogCapture logs;
    ASSERT_TRUE(backend.idle);
    // The engine keeps its side open, so the idle link looks usable and the
    // send is what fails (closed at once, the drain would find it first).
    b.hold_on_eof = true;
    ::shutdown(backend.idle->ws->fd(), SHUT_WR);
    ASSERT_TRUE(store_catalog_fetch(backend));
    auto lines = logs.matching("INFO store.link outcome=reconnect reason=sendFailed");
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(b.connections.load(), 3);
  }

  FakeEngine bare(snap, true, {"somethingElse"});
  port = bare.port();
  EXPECT_EQ(store_catalog_fetch(backend).error(), "engineWithoutStore");
  FakeEngine other(snap, true, {"engineStore"}, "0be00000-0000-4000-8000-000000000002");
  port = other.port();
  EXPECT_EQ(store_catalog_fetch(backend).error(), "engineReplaced");
  EXPECT_EQ(*backend.pin->id, "fa4e0000-0000-4000-8000-000000000001");
}

}  // namespace
}  // namespace quorrin::store_backend
