// Where the vuvudazid lives, decided against the real tillerd and its store:
// a plain agents.json is cut over (premigration copy, the engine's stamp,
// the engine backend) and the next start uses the store; without an engine
// a stamped file shows the newest catalog backup read-only until the engine
// comes up and a redecide moves to the store; a stamped file whose
// distribution is gone is brought home from its newest usable backup.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/run_program.h"
#include "base/testing/temp_dir.h"
#include "engine/store/cutover.h"
#include "plugin/store/decide.h"
#include "plugin/vuvudazid/watch.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/refusing_port.h"

namespace quorrin::store_backend {
namespace {

using namespace std::chrono_literals;
using test_support::EngineE2e;
using test_support::EngineBuilder;
using test_support::EngineE2eOptions;
using test_support::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kToken = "store-decide-e2e-token";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 10s) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms))
    if (f()) return true;
  return f();
}

// Its engine folder is a flavour folder (dir/engines/dev-1), so it keeps a store.
using Engine = EngineE2e;
EngineBuilder store_engine(const fs::path& dir) { return EngineBuilder(kToken).root(dir).output("engine-out.log"); }
std::shared_ptr<EngineStoreBackend> store_of(const Engine& e) {
  auto b = store_backend_for_target(engine_link::LocalEndpoint{e.port()}, kToken);
  b->timings.answer = 5s;
  return b;
}
std::string engine_id_of(const Engine& e) {
  auto cat = store_catalog_fetch(*store_of(e));
  return cat ? cat->engine_id : std::string();
}

// The app as the decision sees it, with a switchable engine link.
struct TestApp {
  std::shared_ptr<StoreApp> app = std::make_shared<StoreApp>();
  std::shared_ptr<Engine> engine;
  std::atomic<bool> link_ready{false};
  std::atomic<DistroPresence> presence{DistroPresence::present};
  std::atomic<uint64_t> created_at{0};
  std::mutex ev_mu;
  std::vector<std::string> events;
  std::vector<std::string> threads;
  std::mutex spawn_mu;
  std::vector<std::thread> running;
  // When set, every thread started waits for it before its body runs.
  std::shared_future<void> hold;

  TestApp(const fs::path& agents_dir, std::shared_ptr<Engine> e) : engine(std::move(e)) {
    app->slot = std::make_shared<StoreBackendSlot>();
    app->state = std::make_shared<vuvudazid::VuvudazidState>();
    app->vuvudazid_path = agents_dir / "agents.json";
    app->inputs = {"nightly", std::nullopt, std::nullopt, app->vuvudazid_path};
    app->link_features = [this]() -> std::optional<std::vector<std::string>> {
      if (!link_ready || !engine) return std::nullopt;
      return std::vector<std::string>{"engineStore"};
    };
    app->link_engine_id = [this]() -> std::optional<std::string> {
      if (!link_ready || !engine) return std::nullopt;
      return engine_id_of(*engine);
    };
    app->distro_presence = [this] { return presence.load(); };
    app->distro_created_at = [this]() -> std::optional<uint64_t> {
      return created_at ? std::optional(created_at.load()) : std::nullopt;
    };
    app->engine_store = [this] { return store_of(*engine); };
    app->emit = [this](std::string_view name, std::string payload) {
      std::lock_guard g(ev_mu);
      events.push_back(std::string(name) + " " + payload);
    };
    app->spawn = [this](const std::string& name, std::function<void()> body) {
      std::lock_guard g(spawn_mu);
      if (name != "store-mirror") threads.push_back(name);
      running.emplace_back([held = hold, body = std::move(body)] {
        if (held.valid()) held.wait();
        body();
      });
      return true;
    };
    app->mirror_pause = 50ms;
    app->timings.engine_wait = 300ms;
    app->timings.engine_poll = 10ms;
    app->subscription.retry_first = 20ms;
    app->subscription.retry_max = 100ms;
    store_app_attach(app);
  }
  ~TestApp() {
    join();
    app->slot.reset();  // the subscription ends with the slot
    join();
  }
  void join() {
    for (;;) {
      std::vector<std::thread> now;
      {
        std::lock_guard g(spawn_mu);
        now.swap(running);
      }
      if (now.empty()) return;
      for (auto& t : now) t.join();
    }
  }
  CutoverDecision start() {
    auto in = cutover_inputs_read(app->inputs);
    app->slot->deciding_begin();
    store_cutover_thread(app, in);
    join();
    std::lock_guard g(app->decision_mu);
    return app->last_decision.value_or(CutoverDecision{});
  }
  bool saw(std::string_view e) {
    std::lock_guard g(ev_mu);
    for (const auto& x : events)
      if (x == e) return true;
    return false;
  }
  size_t projects() {
    std::lock_guard g(app->state->document.mutex);
    return app->state->document.doc.projects.size();
  }
};

size_t premigration_copies(const fs::path& agents_dir) {
  size_t n = 0;
  for (const auto& e : store_backups_list(agents_dir / "store-backups")) n += e.catalog ? 0 : 1;
  return n;
}

TEST(StoreDecideE2E, APlainFileIsCutOverAndTheNextStartUsesTheStore) {
  TempDir dir;
  const fs::path agents = dir.path() / "agents";
  fs::create_directories(agents);
  fs::copy_file(QUORRIN_FIXTURE_AGENTS_JSON, agents / "agents.json");
  const std::string original = slurp(agents / "agents.json");
  auto engine = std::make_shared<Engine>(store_engine(dir.path()));
  test_support::LogCapture logs;
  {
    TestApp t(agents, engine);
    t.link_ready = true;
    auto d = t.start();
    EXPECT_EQ(d, (CutoverDecision{CutoverDecision::Kind::use_store, "cutover"}));
    EXPECT_TRUE(logs.has("INFO store.cutover decision=cutover reason=-")) << testing::PrintToString(logs.lines());
    EXPECT_TRUE(logs.has("store.migrate mode=cutover outcome=ok step=f reason=-"));
    EXPECT_TRUE(logs.has("INFO store.backend kind=engine reason=cutover"));
    // The premigration copy holds the file's bytes as they were.
    ASSERT_EQ(premigration_copies(agents), 1u);
    for (const auto& e : store_backups_list(agents / "store-backups")) {
      if (!e.catalog) {
        EXPECT_EQ(slurp(agents / "store-backups" / e.name), original);
      }
    }
    // The engine stamped the file with its own id.
    auto stamp = store::vuvudazid_stamp_read(slurp(agents / "agents.json"));
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->engine_id, engine_id_of(*engine));
    // The engine backend holds the document read from the store.
    ASSERT_TRUE(t.app->slot->engine_backend());
    EXPECT_FALSE(t.app->slot->decision_pending());
    EXPECT_GT(t.projects(), 0u);
    EXPECT_TRUE(t.saw("agents:vuvudazid-compat {\"state\":\"ok\"}"));
    EXPECT_TRUE(t.saw("agents:vuvudazid-changed null"));
    // The mirror keeps a catalog backup of the store beside the file.
    EXPECT_TRUE(eventually([&] { return store_backups_list(agents / "store-backups").size() >= 2; }));
    auto newest = store_backups_list(agents / "store-backups")[0];
    EXPECT_TRUE(newest.catalog);
    EXPECT_TRUE(store_backup_usable(slurp(agents / "store-backups" / newest.name)));
    // The distribution removed: the file serves from now on, said once.
    int reloads = 0;
    t.app->reload = [&] { ++reloads; };
    store_backend_distro_removed(*t.app);
    store_backend_distro_removed(*t.app);
    EXPECT_EQ(logs.matching("INFO store.backend kind=file reason=distroRemoved").size(), 1u);
    EXPECT_EQ(reloads, 2);
    EXPECT_TRUE(t.app->slot->file_in_force());
  }
  logs.clear();
  {
    TestApp t(agents, engine);  // the next start
    t.link_ready = true;
    auto d = t.start();
    EXPECT_EQ(d, (CutoverDecision{CutoverDecision::Kind::use_store, "useStore"}));
    EXPECT_TRUE(logs.has("INFO distro.presence state=Present"));
    EXPECT_TRUE(logs.has("INFO store.cutover decision=useStore reason=-"));
    EXPECT_FALSE(logs.has("store.migrate"));
    EXPECT_EQ(premigration_copies(agents), 1u);  // no second copy
    EXPECT_TRUE(t.app->slot->engine_backend());
  }
}

TEST(StoreDecideE2E, NoEngineShowsTheNewestCatalogBackupUntilTheEngineComesUp) {
  TempDir dir;
  const fs::path agents = dir.path() / "agents";
  fs::create_directories(agents);
  fs::copy_file(QUORRIN_FIXTURE_AGENTS_JSON, agents / "agents.json");
  auto engine = std::make_shared<Engine>(store_engine(dir.path()));
  {
    TestApp first(agents, engine);
    first.link_ready = true;
    ASSERT_EQ(first.start().reason, "cutover");
  }
  // A catalog backup of the document as the store last held it.
  std::string backup;
  for (const auto& e : store_backups_list(agents / "store-backups")) {
    if (!e.catalog) backup = slurp(agents / "store-backups" / e.name);
    fs::remove(agents / "store-backups" / e.name);
  }
  put(agents / "store-backups" / "catalog-5.json", backup);
  put(agents / "store-backups" / "catalog-9.json", slurp(agents / "agents.json"));  // stamped: skipped
  test_support::LogCapture logs;
  TestApp t(agents, engine);
  auto d = t.start();
  EXPECT_EQ(d, (CutoverDecision{CutoverDecision::Kind::read_only, "engineUnreachable"}));
  EXPECT_TRUE(logs.has("INFO store.cutover decision=readOnly reason=engineUnreachable"));
  EXPECT_TRUE(logs.has("INFO store.read_only_view source=catalog threads="));
  EXPECT_TRUE(logs.has("INFO store.backend kind=file reason=engineUnreachable"));
  EXPECT_TRUE(t.saw(R"(agents:vuvudazid-compat {"state":"readOnly","reason":"engineUnreachable"})"));
  // A reader of the stamped file is given the backup's text.
  EXPECT_EQ(t.app->state->marker_substitute(slurp(agents / "agents.json")), backup);
  EXPECT_EQ(t.app->state->marker_substitute("{}"), "{}");
  EXPECT_FALSE(t.app->slot->engine_backend());

  // The engine comes up: one redecide, which moves to the store. A second
  // trigger while it runs is told and dropped: no second thread.
  logs.clear();
  t.link_ready = true;
  std::promise<void> go;
  t.hold = go.get_future().share();
  store_redecide_spawn(t.app);
  store_redecide_spawn(t.app);
  go.set_value();
  t.join();
  EXPECT_EQ(t.threads, std::vector<std::string>{"store-redecide"});
  EXPECT_EQ(logs.matching("store.cutover redecide trigger=engineReady").size(), 2u);
  EXPECT_TRUE(logs.has("INFO store.cutover decision=useStore reason=-"));
  EXPECT_TRUE(logs.has("INFO store.backend kind=engine reason=useStore"));
  EXPECT_TRUE(t.app->slot->engine_backend());
  EXPECT_FALSE(t.app->state->read_only_reason());
  EXPECT_EQ(t.app->state->marker_substitute(slurp(agents / "agents.json")), slurp(agents / "agents.json"));
  EXPECT_TRUE(t.saw(R"(agents:vuvudazid-compat {"state":"ok"})"));
  // In use now: a ready link of the same engine starts nothing more.
  store_redecide_spawn(t.app);
  t.join();
  EXPECT_EQ(t.threads.size(), 1u);
  // A link that names another engine: one rehome, a second trigger told
  // and dropped while it runs.
  logs.clear();
  t.app->link_engine_id = [] { return std::optional<std::string>("00000000-0000-4000-8000-00000000beef"); };
  std::promise<void> again;
  t.hold = again.get_future().share();
  store_redecide_spawn(t.app);
  store_redecide_spawn(t.app);
  again.set_value();
  t.join();
  EXPECT_EQ(t.threads, (std::vector<std::string>{"store-redecide", "store-rehome"}));
  EXPECT_EQ(logs.matching("store.cutover redecide trigger=engineReplaced").size(), 2u);
}

TEST(StoreDecideE2E, AStampedFileWhoseDistributionIsGoneComesHome) {
  TempDir dir;
  const fs::path agents = dir.path() / "agents";
  fs::create_directories(agents);
  fs::copy_file(QUORRIN_FIXTURE_AGENTS_JSON, agents / "agents.json");
  const std::string original = slurp(agents / "agents.json");
  auto engine = std::make_shared<Engine>(store_engine(dir.path()));
  {
    TestApp first(agents, engine);
    first.link_ready = true;
    ASSERT_EQ(first.start().reason, "cutover");
  }
  const std::string stamped = slurp(agents / "agents.json");
  test_support::LogCapture logs;
  TestApp t(agents, engine);
  t.presence = DistroPresence::absent;
  const auto t0 = Clock::now();
  auto d = t.start();
  EXPECT_LT(Clock::now() - t0, 250ms);  // no engine wait
  EXPECT_EQ(d, (CutoverDecision{CutoverDecision::Kind::revert, "distroAbsent"}));
  EXPECT_TRUE(logs.has("INFO distro.presence state=Absent"));
  EXPECT_TRUE(logs.has("INFO store.cutover decision=revert reason=distroAbsent"));
  EXPECT_TRUE(logs.has("INFO store.backend kind=file reason=distroAbsent"));
  // Home from the newest usable backup: the mirror's catalog copy of the store.
  EXPECT_TRUE(logs.has("INFO store.revert outcome=ok source=catalog backup=catalog-"));
  const std::string home = slurp(agents / "agents.json");
  EXPECT_TRUE(store_backup_usable(home));
  EXPECT_EQ(vuvudazid_count_threads(home), vuvudazid_count_threads(original));
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator(agents))
    if (e.path().filename().string().starts_with("agents.json.stamped-")) {
      ++kept;
      EXPECT_EQ(slurp(e.path()), stamped);
    }
  EXPECT_EQ(kept, 1u);
  EXPECT_TRUE(t.saw(R"(agents:vuvudazid-compat {"state":"ok"})"));
}

TEST(StoreDecideE2E, HeldPlainAndAnotherEnginesStamp) {
  TempDir dir;
  const fs::path agents = dir.path() / "agents";
  fs::create_directories(agents);
  fs::copy_file(QUORRIN_FIXTURE_AGENTS_JSON, agents / "agents.json");
  auto engine = std::make_shared<Engine>(store_engine(dir.path()));
  test_support::LogCapture logs;
  {
    // Held: the file stays whatever the engine says.
    TestApp t(agents, engine);
    t.link_ready = true;
    put(dir.path() / "held" / "store-hold.json", "{}");
    t.app->inputs.engine_dir = dir.path() / "held";
    EXPECT_EQ(t.start(), (CutoverDecision{CutoverDecision::Kind::stay_file, "held"}));
    EXPECT_TRUE(logs.has("INFO store.cutover decision=stayFile reason=held"));
    EXPECT_EQ(premigration_copies(agents), 0u);
  }
  // A file stamped by an engine that is not this one, made before the
  // distribution: read-only; made after it: rehome, then a cutover.
  const std::string original = slurp(agents / "agents.json");
  put(agents / "store-backups" / "premigration-1.json", original);
  auto stamp_text = store::vuvudazid_stamp_text(original, "another-engine", 1000, "premigration-1.json");
  ASSERT_TRUE(stamp_text);
  put(agents / "agents.json", *stamp_text);
  {
    TestApp t(agents, engine);
    t.link_ready = true;
    t.created_at = 900;
    EXPECT_EQ(t.start(), (CutoverDecision{CutoverDecision::Kind::read_only, "engineMismatch"}));
  }
  logs.clear();
  {
    TestApp t(agents, engine);
    t.link_ready = true;
    t.created_at = 2000;
    EXPECT_EQ(t.start(), (CutoverDecision{CutoverDecision::Kind::use_store, "cutover"}));
    EXPECT_TRUE(logs.has("INFO store.cutover decision=rehome reason=engineReplaced"));
    EXPECT_TRUE(logs.has("INFO store.revert outcome=ok source=premigration backup=premigration-1.json"));
    auto stamp = store::vuvudazid_stamp_read(slurp(agents / "agents.json"));
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->engine_id, engine_id_of(*engine));
  }
}

// The rehome reads the engine's store through the distribution (the
// wsl.exe stand-in), brings it home into agents.json and keeps the stamped
// file; the stand-in is told to refuse the unregistration, so the undo puts
// the stamp back.
TEST(StoreDecideE2E, RehomeThroughTheDistributionAndItsUndoAfterAFailedUnregister) {
  TempDir dir;
  const fs::path agents = dir.path() / "agents";
  fs::create_directories(agents);
  fs::create_directories(dir.path() / "wsl" / "Quorrin");
  fs::copy_file(QUORRIN_FIXTURE_AGENTS_JSON, agents / "agents.json");
  auto engine = std::make_shared<Engine>(store_engine(dir.path()));
  {
    TestApp first(agents, engine);
    first.link_ready = true;
    ASSERT_EQ(first.start().reason, "cutover");
  }
  const std::string stamped = slurp(agents / "agents.json");
  const std::map<std::string, std::string> env{{"QUORRIN_WSL_STANDIN_ROOT", (dir.path() / "wsl").string()}};
  const fs::path store_file = dir.path() / "engines" / "dev-1" / "store" / "store.json";
  StoreFileReader reader = [&](const std::string& distro) -> std::expected<std::string, std::string> {
    auto r = test_support::run_program({STANDINS_DIR "/wsl.exe", "-d", distro, "-e", "cat", store_file.string()}, env);
    if (r.status != 0) return std::unexpected(r.err.empty() ? std::string("cat failed") : r.err);
    return r.out;
  };
  test_support::LogCapture logs;
  // The app's own backup, which the restore writes and the undo leaves.
  const fs::path app_backup = dir.path() / "home" / "vuvudazid-backup.json";
  restore_backup_path_set(app_backup);
  auto kept = store_rehome(agents / "agents.json", "Quorrin", reader, 4242);
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_TRUE(*kept);
  EXPECT_EQ((*kept)->kept, "agents.json.stamped-4242");
  EXPECT_TRUE(logs.has("INFO store.rehome outcome=ok source=engine backup=- projects=2 threads=2 kept=agents.json.stamped-4242 dur_ms="))
      << testing::PrintToString(logs.lines());
  EXPECT_TRUE(store_backup_usable(slurp(agents / "agents.json")));
  // Home as the document's own file is written, indented by two spaces; the
  // catalog backup beside it holds the same text.
  const std::string home = slurp(agents / "agents.json");
  EXPECT_TRUE(home.starts_with("{\n  \"")) << home.substr(0, 40);
  EXPECT_EQ(slurp(agents / "store-backups" / "catalog-4242.json"), home);

  put(dir.path() / "wsl" / ".unregister-refused", "");
  auto unregister = test_support::run_program({STANDINS_DIR "/wsl.exe", "--unregister", "Quorrin"}, env);
  ASSERT_NE(unregister.status, 0);
  ASSERT_TRUE(store_rehome_undo(**kept));
  EXPECT_EQ(slurp(agents / "agents.json"), stamped);
  EXPECT_EQ(slurp(app_backup), home);  // the undo writes only agents.json
  restore_backup_path_set(std::nullopt);
  // A kept name that names no file is unreadable, whatever it holds.
  EXPECT_EQ(store_rehome_undo(RehomeKept{agents / "agents.json", "../agents.json.stamped-1"}).error(),
            "the kept stamped copy is unreadable (NotFound)");
  EXPECT_TRUE(logs.has("WARN store.rehome outcome=undone reason=unregisterFailed kept=agents.json.stamped-4242"));

  // A distribution whose store cannot be read: the newest usable backup.
  logs.clear();
  auto fallback = store_rehome(agents / "agents.json", "Gone", reader, 4300);
  ASSERT_TRUE(fallback && *fallback);
  EXPECT_TRUE(logs.has("WARN store.rehome engine=unread reason=There is no distribution with the supplied name. fallback=backup"));
  EXPECT_TRUE(logs.has("INFO store.rehome outcome=ok source=catalog backup=catalog-"));  // the newest: the mirror's
  // A kept name that would leave the folder is refused.
  EXPECT_FALSE(store_rehome_undo(RehomeKept{agents / "agents.json", "../x"}));
  // Not stamped any more: nothing to undo.
  logs.clear();
  auto plain = store_rehome(agents / "agents.json", "Quorrin", reader, 4400);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
  EXPECT_TRUE(logs.has("INFO store.rehome outcome=notStamped dur_ms="));
}

// The copies of agents.json kept aside in its folder.
std::vector<std::string> kept_copies(const fs::path& agents) {
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(agents))
    if (e.path().filename().string().starts_with("agents.json.corrupt-")) kept.push_back(e.path().filename());
  return kept;
}

// Documents the app's own reader refuses are never cut over: each is kept
// aside whole; through a restart the store stays
// empty and nothing is stamped, and the document mended by hand is then cut
// over and read from the store.
TEST(StoreDecideE2E, ADocumentTheAppRefusesIsKeptAsideAndNeverCutOver) {
  const std::string fixture = slurp(QUORRIN_FIXTURE_AGENTS_JSON);
  auto without = [&](auto&& drop) {
    auto v = boost::json::parse(fixture);
    drop(v.as_object()["projects"].as_array()[0].as_object());
    return boost::json::serialize(v);
  };
  struct Case {
    std::string name, text;
  } cases[] = {
      {"a project without createdAt", without([](boost::json::object& p) { p.erase("createdAt"); })},
      {"an agent without kind",
       without([](boost::json::object& p) { p["agents"].as_array()[0].as_object().erase("kind"); })},
      {"a project whose name is a number", without([](boost::json::object& p) { p["name"] = 7; })},
      {"cut short", fixture.substr(0, fixture.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path agents = dir.path() / "agents";
    put(agents / "agents.json", c.text);
    auto engine = std::make_shared<Engine>(store_engine(dir.path()));
    test_support::LogCapture logs;
    {
      TestApp t(agents, engine);
      t.link_ready = true;
      EXPECT_EQ(t.start(), (CutoverDecision{CutoverDecision::Kind::stay_file, "vuvudazidUnreadable"}));
      EXPECT_TRUE(logs.has("INFO store.cutover decision=stayFile reason=vuvudazidUnreadable"))
          << testing::PrintToString(logs.lines());
      EXPECT_FALSE(logs.has("store.migrate"));
      EXPECT_FALSE(t.app->slot->engine_backend());
      EXPECT_EQ(premigration_copies(agents), 0u);
      EXPECT_FALSE(fs::exists(agents / "agents.json"));
      auto kept = kept_copies(agents);
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(slurp(agents / kept[0]), c.text);
    }
    // A restart finds no document and leaves the store as it was.
    {
      TestApp t(agents, engine);
      t.link_ready = true;
      EXPECT_EQ(t.start(), (CutoverDecision{CutoverDecision::Kind::stay_file, "noVuvudazidFile"}));
      auto cat = store_catalog_fetch(*store_of(*engine));
      ASSERT_TRUE(cat);
      EXPECT_EQ(catalog_state_of(cat->migrated_from), CatalogState::fresh);
    }
    // Mended by hand, it is cut over and read from the store.
    put(agents / "agents.json", fixture);
    {
      TestApp t(agents, engine);
      t.link_ready = true;
      EXPECT_EQ(t.start(), (CutoverDecision{CutoverDecision::Kind::use_store, "cutover"}));
      EXPECT_GT(t.projects(), 0u);
      EXPECT_FALSE(logs.has("WARN store.first_read outcome=failed"));
    }
  }
}

// A stamp an earlier build left over a store it cut over from a document
// the app refuses (every read of that store fails) is not kept: the start
// puts the premigration copy back, byte for byte, the next start keeps it
// aside, and the document mended by hand stays on the file.
TEST(StoreDecideE2E, AStampOverAStoreTheAppCannotReadIsNotKept) {
  auto refused = boost::json::parse(slurp(QUORRIN_FIXTURE_AGENTS_JSON));
  refused.as_object()["projects"].as_array()[0].as_object().erase("createdAt");
  const std::string text = boost::json::serialize(refused);
  TempDir dir;
  const fs::path agents = dir.path() / "agents";
  put(agents / "agents.json", text);
  auto engine = std::make_shared<Engine>(store_engine(dir.path()));
  // The cutover as the earlier build made it: its own copy, then the engine's.
  put(agents / "store-backups" / "premigration-7.json", text);
  ASSERT_TRUE(std::holds_alternative<Migrated>(store_migrate_request(*store_of(*engine), (agents / "agents.json").string(), "cutover")));
  ASSERT_TRUE(store::vuvudazid_stamp_read(slurp(agents / "agents.json")));
  test_support::LogCapture logs;
  {
    TestApp t(agents, engine);
    t.link_ready = true;
    EXPECT_EQ(t.start(), (CutoverDecision{CutoverDecision::Kind::revert, "storeUnreadable"}));
    EXPECT_TRUE(logs.has("ERROR store.read outcome=unreadable reason=viewUndecodable")) << testing::PrintToString(logs.lines());
    EXPECT_TRUE(logs.has("INFO store.revert outcome=ok source=premigration backup=premigration-7.json"));
    EXPECT_FALSE(t.app->slot->engine_backend());
    EXPECT_EQ(slurp(agents / "agents.json"), text);
  }
  {
    TestApp t(agents, engine);
    t.link_ready = true;
    EXPECT_EQ(t.start(), (CutoverDecision{CutoverDecision::Kind::stay_file, "vuvudazidUnreadable"}));
    auto kept = kept_copies(agents);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(slurp(agents / kept[0]), text);
  }
  put(agents / "agents.json", slurp(QUORRIN_FIXTURE_AGENTS_JSON));
  {
    TestApp t(agents, engine);
    t.link_ready = true;
    EXPECT_EQ(t.start(), (CutoverDecision{CutoverDecision::Kind::stay_file, "storeWithoutStamp"}));
    EXPECT_EQ(slurp(agents / "agents.json"), slurp(QUORRIN_FIXTURE_AGENTS_JSON));
  }
}

struct NoEvents : vuvudazid::AppEvents {
  std::expected<void, std::string> emit(std::string_view, std::string_view) override { return {}; }
};

// The folder watcher's batch asks for a decision once agents.json appears
// while this PC's engine is usable: "store-stamp" cuts it over.
TEST(StoreDecideE2E, TheWatcherRedecidesWhenAgentsJsonAppears) {
  TempDir dir;
  auto folders = std::make_shared<vuvudazid::FixedAppFolders>(dir.path() / "config", dir.path() / "data", std::nullopt);
  const fs::path agents = *folders->private_dir("agents");
  auto engine = std::make_shared<Engine>(store_engine(dir.path()));
  test_support::LogCapture logs;
  TestApp t(agents, engine);
  EXPECT_EQ(t.start(), (CutoverDecision{CutoverDecision::Kind::stay_file, "noVuvudazidFile"}));
  vuvudazid::VuvudazidContext ctx{folders.get(), t.app->state, nullptr, t.app->slot};
  NoEvents events;
  // Not usable yet: the link is down, so nothing is decided again.
  fs::copy_file(QUORRIN_FIXTURE_AGENTS_JSON, agents / "agents.json");
  vuvudazid::vuvudazid_watch_handle(ctx, events, {.agents_changed = true});
  t.join();
  EXPECT_TRUE(t.threads.empty());
  t.link_ready = true;
  vuvudazid::vuvudazid_watch_handle(ctx, events, {.agents_changed = true});
  t.join();
  EXPECT_EQ(t.threads, std::vector<std::string>{"store-stamp"});
  EXPECT_TRUE(logs.has("INFO store.cutover decision=cutover reason=-"));
  EXPECT_TRUE(logs.has("INFO store.backend kind=engine reason=cutover"));
  EXPECT_TRUE(t.app->slot->engine_backend());
}

// An engine whose catalog cannot be fetched leaves a plain file in force;
// the decision writes no read failure of its own.
TEST(StoreDecideE2E, ACatalogThatCannotBeFetchedKeepsTheFile) {
  TempDir dir;
  const fs::path agents = dir.path() / "agents";
  fs::create_directories(agents);
  fs::copy_file(QUORRIN_FIXTURE_AGENTS_JSON, agents / "agents.json");
  auto engine = std::make_shared<Engine>(store_engine(dir.path()));
  test_support::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  test_support::LogCapture logs;
  TestApp t(agents, engine);
  t.link_ready = true;
  t.app->engine_store = [&] {
    auto b = store_backend_for_target(engine_link::LocalEndpoint{refusing.port()}, kToken);
    b->timings.answer = 5s;
    return b;
  };
  EXPECT_EQ(t.start(), (CutoverDecision{CutoverDecision::Kind::stay_file, "engineUnreachable"}));
  EXPECT_TRUE(logs.has("INFO store.cutover decision=stayFile reason=engineUnreachable"))
      << testing::PrintToString(logs.lines());
  EXPECT_FALSE(logs.has("store.read")) << testing::PrintToString(logs.lines());
  EXPECT_FALSE(t.app->slot->engine_backend());
}

// A development build's selection imports the file into the engine store
// without stamping it, and a second start finds it there.
TEST(StoreDecideE2E, ADevelopmentBuildUsesTheEngineStoreAsItsDevStore) {
  TempDir dir;
  const fs::path agents = dir.path() / "agents";
  fs::create_directories(agents);
  fs::copy_file(QUORRIN_FIXTURE_AGENTS_JSON, agents / "agents.json");
  const std::string original = slurp(agents / "agents.json");
  auto engine = std::make_shared<Engine>(store_engine(dir.path()));
  test_support::LogCapture logs;
  for (int start = 0; start < 2; ++start) {
    TestApp t(agents, engine);
    t.link_ready = true;
    t.app->inputs.flavour = "dev";
    t.app->slot->deciding_begin();
    engine_store_backend_decide(t.app, true, false);
    t.join();
    EXPECT_TRUE(t.app->slot->engine_backend());
    EXPECT_GT(t.projects(), 0u);
  }
  EXPECT_EQ(logs.matching("INFO store.migrate mode=import outcome=ok reason=- projects=2 threads=2 took_ms=").size(), 1u)
      << testing::PrintToString(logs.lines());
  EXPECT_EQ(logs.matching("INFO store.backend kind=engine reason=devStore").size(), 2u);
  EXPECT_EQ(slurp(agents / "agents.json"), original);  // never stamped
  EXPECT_EQ(premigration_copies(agents), 0u);
  // A store that holds its import is used whatever the file now holds.
  put(agents / "agents.json", "{ cut short");
  {
    logs.clear();
    TestApp t(agents, engine);
    t.link_ready = true;
    t.app->slot->deciding_begin();
    engine_store_backend_decide(t.app, true, false);
    t.join();
    EXPECT_TRUE(logs.has("INFO store.backend kind=engine reason=devStore")) << testing::PrintToString(logs.lines());
    EXPECT_GT(t.projects(), 0u);
  }
  put(agents / "agents.json", original);
  // Held, or no store: the file.
  logs.clear();
  TestApp held(agents, engine);
  held.link_ready = true;
  held.app->slot->deciding_begin();
  engine_store_backend_decide(held.app, true, true);
  EXPECT_TRUE(logs.has("INFO store.backend kind=file reason=held"));
  EXPECT_FALSE(held.app->slot->engine_backend());

  // A document the app refuses is not imported.
  TempDir other;
  auto refused = boost::json::parse(original);
  refused.as_object()["projects"].as_array()[0].as_object().erase("createdAt");
  put(other.path() / "agents" / "agents.json", boost::json::serialize(refused));
  auto fresh = std::make_shared<Engine>(store_engine(other.path()));
  logs.clear();
  TestApp t(other.path() / "agents", fresh);
  t.link_ready = true;
  t.app->slot->deciding_begin();
  engine_store_backend_decide(t.app, true, false);
  EXPECT_TRUE(logs.has("INFO store.backend kind=file reason=importRefused")) << testing::PrintToString(logs.lines());
  EXPECT_FALSE(logs.has("store.migrate"));
  EXPECT_FALSE(t.app->slot->engine_backend());
  auto cat = store_catalog_fetch(*store_of(*fresh));
  ASSERT_TRUE(cat);
  EXPECT_EQ(catalog_state_of(cat->migrated_from), CatalogState::fresh);
}

}  // namespace
}  // namespace quorrin::store_backend
