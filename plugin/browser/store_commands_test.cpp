// The profile commands through the real dispatcher on a document file: the
// list, the name rules as the page meets them, each refusal in its order,
// what reaches the file, the log and the page, and the agent's own profile.
// Downloads and removals with live tabs are in downloads_test.cpp.
#include "plugin/browser/store_commands.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>
#include <regex>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/immutable.h"
#include "base/testing/log_capture.h"
#include "plugin/browser/browser_tabs.h"
#include "plugin/browser/profile_store.h"
#include "plugin/browser/profiles.h"
#include "plugin/browser/test_page_events.h"
#include "plugin/command_run/command_runs.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/test_support.h"

namespace quorrin::agents::browser {
namespace {

namespace bj = boost::json;
namespace vz = quorrin::vuvudazid;

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

struct StoreCommands : testing::Test {
  vz::testing::TestApp app;
  AppState st;
  CommandRuns runs;
  Dispatcher d{Dispatcher::Hooks{[this] { return &st; }, [this] { return &runs; },
                                 [](std::function<void()> f) { f(); }, [](std::function<void()> f) { f(); }}};

  void SetUp() override {
    st.folders = std::shared_ptr<vz::AppFolders>(&app.folders, [](vz::AppFolders*) {});
    st.vuvudazid = app.state;
    st.notifier = app.notifier;
    st.events = app.events;
    browser_tabs_install(d);
    app.write(app.document(), R"({"schemaVersion":1,"projects":[{"id":"p1","name":"p","path":"/w/p","createdAt":1,)"
                              R"("agents":[{"id":"chat","kind":"claude","label":"c","createdAt":1,"uiMode":"gui"},)"
                              R"({"id":"term","kind":"claude","label":"t","createdAt":1,"uiMode":"terminal"}]}]})");
    vz::vuvudazid_locate(st.vuvudazid_context())->refresh();
  }
  // ok and the answer's JSON text (the refusal's text when refused).
  std::pair<bool, std::string> call(std::string name, bj::value body) {
    auto [ok, text] = browser_test_call(d, std::move(name), std::move(body));
    if (ok) return {true, text};
    boost::system::error_code ec;
    auto v = bj::parse(text, ec);
    return {false, !ec && v.is_string() ? std::string(v.as_string()) : text};
  }
  std::pair<bool, std::string> refused(std::string word) { return {false, std::move(word)}; }
  std::string stored() { return app.read(app.document()); }
  bj::value stored_json() { return bj::parse(stored()); }
  bj::value stored_profiles() { return stored_json().at("browserProfiles"); }
  size_t changed_events() {
    size_t n = 0;
    for (const auto& e : app.events->take()) n += e == "agents:vuvudazid-changed null";
    return n;
  }
};

TEST_F(StoreCommands, ListAddAndRenameFollowTheNameRules) {
  test_support::LogCapture logs;
  EXPECT_EQ(call("browser_profiles_list", bj::object{}), std::make_pair(true, std::string(R"([{"id":"default","name":"Default"}])")));

  auto [ok, added] = call("browser_profile_add", bj::object{{"name", "  Travel \t"}});
  ASSERT_TRUE(ok) << added;
  auto p = bj::parse(added).as_object();
  const std::string id(p.at("id").as_string());
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << id;
  EXPECT_EQ(p.at("name").as_string(), "Travel");
  EXPECT_TRUE(logs.has("INFO browser.profile_added id=" + id));
  EXPECT_GT(changed_events(), 0u);
  EXPECT_EQ(stored_profiles(), bj::parse(R"([{"id":")" + id + R"(","name":"Travel"}])"));

  const std::string forty = std::string(39, 'x') + "é";  // 40 characters, 41 bytes
  struct Case {
    std::string name;
    std::optional<std::string> refusal;
  };
  const Case adds[] = {
      {"travel", "profileNameTaken"},   {" DEFAULT ", "profileNameTaken"},  {" \n ", "profileNameEmpty"},
      {forty + "y", "profileNameTooLong"}, {forty, std::nullopt},
      // Controls and bidi overrides never stand in a name: dropped.
      {std::string("\0\x1b[2J", 5), "profileNameEmpty"}, {"\xe2\x80\xae" "TRAVEL", "profileNameTaken"},
  };
  for (const auto& c : adds) {
    auto r = call("browser_profile_add", bj::object{{"name", c.name}});
    EXPECT_EQ(r.first, !c.refusal) << c.name << " " << r.second;
    if (c.refusal) {
      EXPECT_EQ(r.second, *c.refusal) << c.name;
    }
  }
  EXPECT_GT(changed_events(), 0u);  // the one added
  EXPECT_EQ(stored_profiles().as_array().size(), 2u);
  auto list = bj::parse(call("browser_profiles_list", bj::object{}).second).as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], bj::parse(R"({"id":"default","name":"Default"})"));
  EXPECT_EQ(list[1].at("id"), bj::value(id));
  EXPECT_EQ(list[2].at("name"), bj::value(forty));
  const std::string other(list[2].at("id").as_string());

  // Rename refusals in their order: the Default profile before an unknown
  // id before the name's own rules.
  const std::pair<bj::object, std::string> renames[] = {
      {{{"id", "default"}, {"name", ""}}, "profileIsDefault"},
      {{{"id", "nothere"}, {"name", ""}}, "profileUnknown"},
      {{{"id", id}, {"name", "  "}}, "profileNameEmpty"},
      {{{"id", id}, {"name", forty + "z"}}, "profileNameTooLong"},
      {{{"id", id}, {"name", forty}}, "profileNameTaken"},
  };
  const std::string before = stored();
  for (const auto& [args, word] : renames) EXPECT_EQ(call("browser_profile_rename", args), refused(word)) << word;
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(changed_events(), 0u);  // a refusal tells the page nothing
  // Its own name in another case is no clash; the answer is the profile.
  EXPECT_EQ(call("browser_profile_rename", bj::object{{"id", id}, {"name", " TRAVEL "}}),
            std::make_pair(true, R"({"id":")" + id + R"(","name":"TRAVEL"})"));
  EXPECT_TRUE(logs.has("INFO browser.profile_renamed id=" + id));
  EXPECT_GT(changed_events(), 0u);
  EXPECT_EQ(stored_profiles().at(0).at("name"), bj::value("TRAVEL"));
  EXPECT_TRUE(call("browser_profile_rename", bj::object{{"id", other}, {"name", "Travel"}}).first == false);
}

TEST_F(StoreCommands, AnAgentsProfileIsSetOnlyForAKnownChatAgentAndProfile) {
  test_support::LogCapture logs;
  auto set = [&](std::string project, std::string agent, std::string profile) {
    return call("gui_set_browser_profile", bj::object{{"projectId", project}, {"agentId", agent}, {"profileId", profile}});
  };
  // "default" needs no stored profile and is stored as written.
  auto [ok, agent] = set("p1", "chat", "default");
  ASSERT_TRUE(ok) << agent;
  EXPECT_EQ(bj::parse(agent).at("browserProfileId"), bj::value("default"));
  EXPECT_EQ(bj::parse(agent).at("id"), bj::value("chat"));
  EXPECT_TRUE(logs.has("INFO browser.profile_set agent=chat profile=default"));
  EXPECT_EQ(stored_json().at("projects").at(0).at("agents").at(0).at("browserProfileId"), bj::value("default"));

  const std::string work(bj::parse(call("browser_profile_add", bj::object{{"name", "Work"}}).second).at("id").as_string());
  const std::string before = stored();
  const std::tuple<std::string, std::string, std::string, std::string> refusals[] = {
      {"p0", "chat", work, "project not found"},
      {"p1", "nobody", work, "agent not found"},
      {"p1", "term", "nothere", "agentOwnedElsewhere"},  // before the profile is looked at
      {"p1", "chat", "nothere", "profileUnknown"},
  };
  for (const auto& [project, agent_id, profile, word] : refusals)
    EXPECT_EQ(set(project, agent_id, profile), refused(word)) << word;
  EXPECT_EQ(stored(), before);

  ASSERT_TRUE(set("p1", "chat", work).first);
  EXPECT_EQ(browser_agent_profile(st, "chat"), work);
  // Removed, the profile is gone from the agent and unknown to a new set.
  EXPECT_EQ(call("browser_profile_remove", bj::object{{"id", work}}), std::make_pair(true, std::string(R"({"storeWiped":true})")));
  EXPECT_EQ(browser_agent_profile(st, "chat"), "default");
  EXPECT_EQ(set("p1", "chat", work), refused("profileUnknown"));
}

TEST_F(StoreCommands, RemovalRefusesTheDefaultThenAnUnknownId) {
  const std::string id(bj::parse(call("browser_profile_add", bj::object{{"name", "Gone"}}).second).at("id").as_string());
  changed_events();
  EXPECT_EQ(call("browser_profile_remove", bj::object{{"id", "default"}}), refused("profileIsDefault"));
  EXPECT_EQ(call("browser_profile_remove", bj::object{{"id", "nothere"}}), refused("profileUnknown"));
  EXPECT_EQ(changed_events(), 0u);  // refused before the removal ran
  EXPECT_EQ(call("browser_profile_remove", bj::object{{"id", id}}), std::make_pair(true, std::string(R"({"storeWiped":true})")));
  EXPECT_GT(changed_events(), 0u);
  EXPECT_EQ(stored().find(id), std::string::npos);
  EXPECT_EQ(call("browser_profile_remove", bj::object{{"id", id}}), refused("profileUnknown"));
  EXPECT_EQ(call("browser_profiles_list", bj::object{}), std::make_pair(true, std::string(R"([{"id":"default","name":"Default"}])")));
}

// A store whose deletion does not report in time fails the removal and
// leaves the profile in the document; the deletion still ends later and
// records the store for the sweep.
TEST_F(StoreCommands, AStoreThatDoesNotReportInTimeFailsTheRemovalAndKeepsTheProfile) {
  test_support::LogCapture logs;
  const std::string id(bj::parse(call("browser_profile_add", bj::object{{"name", "Slow"}}).second).at("id").as_string());
  const stdfs::path local = app.dir.path() / "data";
  const stdfs::path store = browser_profile_store_dir(local, id);
  stdfs::create_directories(store);
  std::ofstream(store / "Cookies") << "c";
  // Undeletable, so the deletion records it, and the record's lock held
  // here, so that write waits.
  if (!test_support::folder_immutable(store, true)) GTEST_SKIP() << "no immutable folders here";
  auto lock = fs::LockFile::acquire(local / "browser" / "profiles" / ".pending-removal.lock");
  ASSERT_TRUE(lock);
  changed_events();

  auto r = browser_profile_delete_blocking(st, id, {20ms, 5, 10s, 300ms});
  EXPECT_EQ(r, std::unexpected(std::string("profileDeleteFailed")));
  EXPECT_TRUE(logs.has("WARN browser.profile_delete_failed id=" + id + " reason=deadline views_closed=0 took_ms="));
  EXPECT_TRUE(logs.has(" err=no report before the deadline"));
  EXPECT_NE(stored().find(id), std::string::npos);
  EXPECT_GT(changed_events(), 0u);
  EXPECT_FALSE(browser_profile_removing(st.get<BrowserState>(), id));  // a retry may run

  (void)lock->release();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!logs.has("INFO browser.profile_store_remove id=" + id + " deferred=true") &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(browser_pending_removals_read(local), std::vector<std::string>{id});
  test_support::folder_immutable(store, false);
}

// The page names the path: only a reservation of a download in flight
// answers, never the size of a file that is no download.
TEST_F(StoreCommands, ProgressOfAFileThatIsNoDownloadIsZero) {
  const auto secret = app.dir.path() / "secret.txt";
  app.write(secret, "twelve bytes");
  EXPECT_EQ(call("browser_download_progress", bj::object{{"path", secret.string()}}), std::make_pair(true, std::string("0")));
  EXPECT_EQ(call("browser_download_progress", bj::object{{"path", (secret.parent_path() / "." / "secret.txt").string()}}),
            std::make_pair(true, std::string("0")));
  EXPECT_EQ(call("browser_download_progress", bj::object{{"path", std::string("a\0b", 3)}}), refused("invalidPath"));
  EXPECT_EQ(call("browser_download_unblock", bj::object{{"agentId", "chat"}, {"blockId", "0123"}}), refused("unknownBlock"));
}

}  // namespace
}  // namespace quorrin::agents::browser
