// Downloads of tabs in real Chromium against the loopback page server: the
// activity rule, names and their reservation, hosts of blob and data
// downloads, failures, a tab closed mid-download and a detained tab let go.
#include "plugin/browser/downloads.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "platform/folders.h"
#include "plugin/browser/profiles.h"
#include "plugin/browser/store_commands.h"
#include "plugin/browser/tab_open.h"
#include "plugin/browser/test_page_events.h"
#include "plugin/kernel/app_state.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/codec.h"
#include "tests/support/page_server.h"

namespace quorrin::agents::browser {
namespace {

namespace bj = boost::json;
namespace sh = platform::shell;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test_support::PageServer;

template <class F>
bool dl_eventually(F&& f, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The "browser:download" payloads with one outcome, in order.
std::vector<bj::object> downloads_with(RecordedEvents& ev, std::string_view outcome) {
  std::vector<bj::object> out;
  for (const auto& p : ev.of("browser:download")) {
    auto o = bj::parse(p).as_object();
    if (o.at("outcome").as_string() == outcome) out.push_back(std::move(o));
  }
  return out;
}

std::vector<std::string> files_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ChromiumDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Downloads need no page scripts.
    ::setenv("QUORRIN_BROWSER_NO_INIT", "1", 1);
    st.events = events;
    st.folders = std::make_shared<vuvudazid::FixedAppFolders>(tmp.path() / "config", tmp.path() / "data", std::nullopt);
    vuvudazid::Project p;
    p.id = "p1";
    for (const char* id : {"a", "w"}) {
      vuvudazid::Agent a;
      a.id = id;
      a.ui_mode = vuvudazid::UiMode::gui;
      if (std::string_view(id) == "w") a.browser_profile_id = "work";
      p.agents.push_back(a);
    }
    st.vuvudazid->document.doc.projects.push_back(p);
    st.vuvudazid->document.doc.browser_profiles.push_back({"work", "Work", {}});
    stdfs::create_directories(downloads);
    st.get<BrowserDownloads>().folder = [this]() -> std::expected<stdfs::path, std::string> { return downloads; };
    sh::WebviewHostConfig c;
    c.default_user_data_dir = tmp.path() / "default";
    c.download_dir = staging;
    c.refused_origins = {app.origin()};
    host = sh::make_chromium_webview_host(std::move(c));
    auto shell = std::make_shared<BrowserShell>();
    shell->webviews = host.get();
    shell->main_window = [] { return true; };
    shell->ui_origin = [this] { return app.origin(); };
    b.shell = shell;
    pages.put_html("/p", "<!doctype html><title>p</title><p>p</p>");
  }
  void TearDown() override {
    ::unsetenv("QUORRIN_BROWSER_NO_INIT");
    host->close_all();
    b.shell.reset();
    host.reset();
  }
  // Opens tab `tab` of agent "a" on the page and waits for it.
  void open(const std::string& tab, const std::string& agent = "a", const std::string& path = "/p") {
    (*b.urls_by_label.lock())[browser_tab_key(agent, tab)] = pages.url(path);
    ASSERT_EQ(browser_tab_resolve_live(st, agent, tab), true);
    bool loaded = dl_eventually([&] {
      auto t = *b.offscreen.lock();
      return t && t->tab_id == tab && !t->loading;
    });
    if (!loaded) {
      // What stood where: a tab whose webview or browser is gone is not
      // the test's doing.
      auto t = *b.offscreen.lock();
      std::string seen = t ? t->tab_id + " loading=" + std::to_string(t->loading) + " url=" + t->url : "no offscreen tab";
      seen += host->find(browser_webview_key(agent, tab)) ? ", its webview open" : ", no webview";
      for (const auto& br : host->browsers()) seen += ", browser pid " + std::to_string(br.pid) + " views " + std::to_string(br.webviews);
      FAIL() << "the tab did not load: " << seen;
    }
  }
  void touch(const std::string& tab, std::chrono::nanoseconds ago = 0s) {
    browser_tab_touch_activity(b, "a", tab, std::chrono::steady_clock::now() - ago);
  }
  // Starts a download the way a page does: a link with "download" clicked.
  void start(const std::string& tab, const std::string& url, const std::string& name = "") {
    auto v = host->find(browser_webview_key("a", tab));
    ASSERT_TRUE(v);
    std::string js = "(() => { const a = document.createElement('a'); a.href = " + bj::serialize(bj::value(url)) +
                     "; a.download = " + bj::serialize(bj::value(name)) +
                     "; document.body.appendChild(a); a.click(); return 1; })()";
    auto f = v->evaluate(js);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(f.get());
  }
  size_t count(std::string_view outcome) { return downloads_with(*events, outcome).size(); }
  // The document in its file, for the commands that edit it.
  void document_to_file() {
    auto text = vuvudazid::vuvudazid_to_text(st.vuvudazid->document.doc);
    ASSERT_TRUE(text);
    stdfs::create_directories(tmp.path() / "config" / "apps" / "agents");
    std::ofstream(tmp.path() / "config" / "apps" / "agents" / "agents.json") << *text;
    vuvudazid::vuvudazid_locate(st.vuvudazid_context())->refresh();
  }
  std::string eval_text(const std::string& agent, const std::string& tab, std::string js) {
    auto v = host->find(browser_webview_key(agent, tab));
    if (!v) return "no view";
    auto f = v->evaluate(std::move(js));
    if (f.wait_for(10s) != std::future_status::ready) return "timeout";
    auto r = f.get();
    return r && r->is_string() ? std::string(r->as_string()) : std::string("error");
  }
  // A download of tab t1 blocked for want of activity: its block id.
  std::string blocked(const std::string& name, long size, long ms = 0) {
    size_t before = count("blocked");
    start("t1", dl_url(name, size, ms));
    EXPECT_TRUE(dl_eventually([&] { return count("blocked") == before + 1; }));
    if (count("blocked") == before) return "";
    return std::string(downloads_with(*events, "blocked").back().at("blockId").as_string());
  }
  std::string dl_url(const std::string& name, long size, long ms = 0, long cut = -1) {
    std::string u = pages.url("/download?name=" + name + "&size=" + std::to_string(size));
    if (ms) u += "&block=4096&ms=" + std::to_string(ms);
    if (cut >= 0) u += "&cut=" + std::to_string(cut);
    return u;
  }

  test_support::TempDir tmp{"quorrin-downloads"};
  stdfs::path downloads = tmp.path() / "home" / "Downloads";
  stdfs::path staging = tmp.path() / "staging";
  PageServer pages;
  PageServer app;  // stands for the app's own page server
  AppState st;
  BrowserState& b = st.get<BrowserState>();
  std::shared_ptr<RecordedEvents> events = std::make_shared<RecordedEvents>();
  std::unique_ptr<sh::WebviewHost> host;
};

TEST_F(ChromiumDownloads, ActivityDecidesAndABlockedStartLeavesNoFile) {
  test_support::LogCapture logs;
  open("t1");
  struct Case {
    std::optional<std::chrono::seconds> ago;
    bool allowed;
  };
  // Within 5 s of the last activity a download starts; none recorded, or
  // older, and it is blocked.
  const Case cases[] = {{std::nullopt, false}, {6s, false}, {1s, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    if (c.ago) touch("t1", *c.ago);
    const std::string name = "f" + std::to_string(n++) + ".bin";
    size_t blocked = count("blocked"), finished = count("finished");
    start("t1", dl_url(name, 2000));
    if (c.allowed) {
      ASSERT_TRUE(dl_eventually([&] { return count("finished") == finished + 1; }));
      auto e = downloads_with(*events, "finished").back();
      EXPECT_EQ(e.at("fileName").as_string(), name);
      EXPECT_EQ(e.at("path").as_string(), (downloads / name).string());
      EXPECT_EQ(e.at("host").as_string(), "127.0.0.1");
      EXPECT_EQ(stdfs::file_size(downloads / name), 2000u);
      EXPECT_TRUE(logs.has("INFO browser.download agent=a host=127.0.0.1 outcome=finished bytes=2000"));
    } else {
      ASSERT_TRUE(dl_eventually([&] { return count("blocked") == blocked + 1; }));
      auto e = downloads_with(*events, "blocked").back();
      EXPECT_EQ(e.at("fileName").as_string(), "download");  // the URL's last segment
      EXPECT_EQ(e.at("blockId").as_string().size(), 32u);
      EXPECT_FALSE(e.contains("path"));
      ASSERT_TRUE(dl_eventually([&] { return logs.has("outcome=refused bytes=0"); }));
      EXPECT_EQ(st.get<BrowserDownloads>().blocks.lock()->count(std::string(e.at("blockId").as_string())), 1u);
    }
  }
  EXPECT_TRUE(logs.has("INFO browser.download agent=a host=127.0.0.1 outcome=blocked reason=noGesture bytes=0"));
  // Only the allowed file is there; nothing is left staged.
  EXPECT_EQ(files_in(downloads), std::vector<std::string>{"f2.bin"});
  EXPECT_TRUE(dl_eventually([&] { return files_in(staging).empty(); }));
  EXPECT_TRUE(b.downloads_in_flight.lock()->empty());
}

TEST_F(ChromiumDownloads, ConcurrentSameNamesGetFreeNamesAndNeverReplaceAFile) {
  open("t1");
  touch("t1");
  // Two of one URL at once, each attributed to its own file, and a file
  // that appears at a reserved name while its download is written.
  const std::string url = dl_url("a.pdf", 40000, 100);
  start("t1", url);
  start("t1", url);
  ASSERT_TRUE(dl_eventually([&] { return count("started") == 2; }));
  auto s = downloads_with(*events, "started");
  std::set<std::string> names{std::string(s[0].at("fileName").as_string()), std::string(s[1].at("fileName").as_string())};
  EXPECT_EQ(names, (std::set<std::string>{"a.pdf", "a (1).pdf"}));
  // Progress follows the staged file while it is written, only for reserved paths.
  EXPECT_TRUE(dl_eventually([&] { return browser_download_progress_get(st, downloads / "a.pdf") > 0; }));
  EXPECT_EQ(browser_download_progress_get(st, downloads / "other.pdf"), 0u);
  { std::ofstream(downloads / "a.pdf") << "mine"; }
  ASSERT_TRUE(dl_eventually([&] { return count("finished") == 2; }));
  EXPECT_EQ(files_in(downloads), (std::vector<std::string>{"a (1).pdf", "a (2).pdf", "a.pdf"}));
  std::ifstream in(downloads / "a.pdf");
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "mine");
  for (const char* f : {"a (1).pdf", "a (2).pdf"}) EXPECT_EQ(stdfs::file_size(downloads / f), 40000u) << f;
  auto fin = downloads_with(*events, "finished");
  std::set<std::string> paths;
  for (const auto& e : fin) paths.insert(std::string(e.at("path").as_string()));
  EXPECT_EQ(paths, (std::set<std::string>{(downloads / "a (1).pdf").string(), (downloads / "a (2).pdf").string()}));
  EXPECT_TRUE(b.downloads_in_flight.lock()->empty());
  EXPECT_TRUE(st.get<BrowserDownloads>().entries.lock()->empty());
}

TEST_F(ChromiumDownloads, AThousandTakenNamesRefuseTheStart) {
  test_support::LogCapture logs;
  open("t1");
  for (int n = 0; n < 1000; ++n) std::ofstream(downloads / download_candidate("r.txt", n)) << "x";
  touch("t1");
  start("t1", dl_url("r.txt", 10));
  ASSERT_TRUE(dl_eventually([&] { return count("failed") == 1; }));
  EXPECT_EQ(downloads_with(*events, "failed")[0].at("fileName").as_string(), "r.txt");
  EXPECT_TRUE(logs.has("INFO browser.download agent=a host=127.0.0.1 outcome=failed reason=downloadNameUnavailable bytes=0"));
  EXPECT_EQ(files_in(downloads).size(), 1000u);
  EXPECT_TRUE(dl_eventually([&] { return files_in(staging).empty(); }));
  EXPECT_TRUE(b.downloads_in_flight.lock()->empty());
}

TEST_F(ChromiumDownloads, BlobAndDataDownloadsNameThePagesHost) {
  open("t1");
  auto v = host->find(browser_webview_key("a", "t1"));
  touch("t1");
  auto f = v->evaluate(
      "(() => { const u = URL.createObjectURL(new Blob(['blob body'])); const a = document.createElement('a');"
      " a.href = u; a.download = 'b.txt'; document.body.appendChild(a); a.click(); return u; })()");
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(dl_eventually([&] { return count("finished") == 1; }));
  start("t1", "data:text/plain,hello", "d.txt");
  ASSERT_TRUE(dl_eventually([&] { return count("finished") == 2; }));
  for (const auto& e : downloads_with(*events, "finished")) EXPECT_EQ(e.at("host").as_string(), "127.0.0.1");
  EXPECT_EQ(files_in(downloads), (std::vector<std::string>{"b.txt", "d.txt"}));
  EXPECT_EQ(stdfs::file_size(downloads / "d.txt"), 5u);
}

TEST_F(ChromiumDownloads, AFailedDownloadLeavesNoPartialFile) {
  test_support::LogCapture logs;
  open("t1");
  touch("t1");
  start("t1", dl_url("cut.bin", 200000, 10, 20000));
  ASSERT_TRUE(dl_eventually([&] { return count("failed") == 1; }, 30s));
  auto e = downloads_with(*events, "failed")[0];
  EXPECT_EQ(e.at("fileName").as_string(), "download");  // no file: the URL's last segment
  EXPECT_FALSE(e.contains("path"));
  EXPECT_TRUE(logs.has("INFO browser.download agent=a host=127.0.0.1 outcome=failed bytes=0"));
  EXPECT_TRUE(files_in(downloads).empty());
  EXPECT_TRUE(dl_eventually([&] { return files_in(staging).empty(); }));
  EXPECT_TRUE(b.downloads_in_flight.lock()->empty());
}

// The Downloads folder is used as it stands, neither made nor checked: a
// folder or a link to one takes the file, whoever owns it; where none
// stands the download fails, its file goes, and nothing is made.
TEST_F(ChromiumDownloads, TheDownloadsFolderIsUsedAsItStandsAndNeverMade) {
  test_support::LogCapture logs;
  const stdfs::path home = tmp.path() / "home";
  const stdfs::path mine = home / "mine";
  const stdfs::path theirs = home / "theirs";
  stdfs::create_directories(mine);
  stdfs::create_directories(theirs);
  // Another user: this machine's "nobody" account, looked up by its name.
  const passwd* other = ::getpwnam("nobody");
  const bool root = ::geteuid() == 0 && other != nullptr;
  const uid_t other_uid = other ? other->pw_uid : 0;
  const gid_t other_gid = other ? other->pw_gid : 0;
  if (root) {
    ASSERT_EQ(::chown(theirs.c_str(), other_uid, other_gid), 0);
  }
  stdfs::path folder;
  st.get<BrowserDownloads>().folder = [&]() -> std::expected<stdfs::path, std::string> { return folder; };
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> make;  // what stands at the folder's path
    bool allowed;
    bool needs_root = false;
  };
  const Case cases[] = {
      {"missing", [](const stdfs::path&) {}, false},
      {"my link to my folder", [&](const stdfs::path& f) { stdfs::create_directory_symlink(mine, f); }, true},
      {"a link to nothing", [&](const stdfs::path& f) { stdfs::create_directory_symlink(home / "nowhere" / "dl", f); }, false},
      {"a file", [](const stdfs::path& f) { std::ofstream(f) << "x"; }, false},
      {"a folder of another user", [&](const stdfs::path& f) {
         stdfs::create_directory(f);
         ASSERT_EQ(::chown(f.c_str(), other_uid, other_gid), 0);
       }, true, true},
      {"missing, in a folder others can write", [&](const stdfs::path& f) {
         stdfs::create_directory(f.parent_path());
         stdfs::permissions(f.parent_path(), stdfs::perms::all);
       }, false},
  };
  open("t1");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    const stdfs::path parent = std::string_view(c.name).ends_with("others can write") ? home / "shared"
                               : std::string_view(c.name).ends_with("another user") ? theirs
                                                                                     : home;
    folder = parent / ("Downloads" + std::to_string(n));
    c.make(folder);
    const std::string file = "f" + std::to_string(n++) + ".bin";
    size_t finished = count("finished"), failed = count("failed");
    touch("t1");
    start("t1", dl_url(file, 1000));
    if (c.allowed) {
      ASSERT_TRUE(dl_eventually([&] { return count("finished") == finished + 1; }));
      EXPECT_EQ(stdfs::file_size(folder / file), 1000u);
    } else {
      ASSERT_TRUE(dl_eventually([&] { return count("failed") == failed + 1; }));
      auto e = downloads_with(*events, "failed").back();
      EXPECT_EQ(e.at("fileName").as_string(), "download");
      EXPECT_EQ(e.at("host").as_string(), "127.0.0.1");
      EXPECT_FALSE(stdfs::exists(folder / file));
      EXPECT_FALSE(stdfs::exists(home / "nowhere"));  // nothing made through the link
      if (std::string_view(c.name).starts_with("missing")) {
        EXPECT_FALSE(stdfs::exists(folder));
      }
    }
  }
  EXPECT_TRUE(files_in(mine) == std::vector<std::string>{"f1.bin"});
  EXPECT_TRUE(dl_eventually([&] { return files_in(staging).empty(); }));
  EXPECT_TRUE(b.downloads_in_flight.lock()->empty());
}

TEST_F(ChromiumDownloads, ClosingATabInterruptsItsDownloads) {
  test_support::LogCapture logs;
  open("t1");
  touch("t1");
  start("t1", dl_url("slow.bin", 400000, 50));
  ASSERT_TRUE(dl_eventually([&] { return count("started") == 1; }));
  auto t = *b.offscreen.lock();
  ASSERT_TRUE(t);
  browser_tab_close(st, *t);
  ASSERT_EQ(count("interrupted"), 1u);
  auto e = downloads_with(*events, "interrupted")[0];
  EXPECT_EQ(bj::serialize(e), R"({"agentId":"a","fileName":"slow.bin","outcome":"interrupted","host":"unknown"})");
  EXPECT_TRUE(logs.has("INFO browser.download agent=a host=unknown outcome=interrupted bytes=0"));
  EXPECT_TRUE(b.downloads_in_flight.lock()->empty());
  // Its last webview closed, the browser ends: once it has, with its pipe,
  // no download of it can end, nor be moved in.
  ASSERT_TRUE(dl_eventually([&] { return host->browsers().empty(); }));
  EXPECT_TRUE(files_in(downloads).empty());
  // A second close with nothing in flight reports nothing.
  browser_tab_close(st, *t);
  EXPECT_EQ(count("interrupted"), 1u);
}

TEST_F(ChromiumDownloads, ADisplacedTabIsDetainedUntilItsDownloadEnds) {
  test_support::LogCapture logs;
  open("t1");
  touch("t1");
  // Its last block held back by the server until the test lets it go, so
  // t1 is displaced while its download is still in flight.
  start("t1", dl_url("keep.bin", 60000) + "&block=4096&hold=keep");
  ASSERT_TRUE(dl_eventually([&] { return count("started") == 1; }));
  open("t2");  // t1 leaves the offscreen slot with its download in flight
  ASSERT_EQ(count("finished"), 0u);
  EXPECT_TRUE(logs.has("INFO browser.detain agent=a tab=t1 reason=downloadInFlight"));
  EXPECT_TRUE(host->find(browser_webview_key("a", "t1")));
  pages.release("keep");
  ASSERT_TRUE(dl_eventually([&] { return count("finished") == 1; }));
  EXPECT_TRUE(logs.has("INFO browser.detain_release agent=a tab=t1 reason=downloadsDone"));
  EXPECT_TRUE(dl_eventually([&] { return !host->find(browser_webview_key("a", "t1")); }));
  EXPECT_TRUE(b.detained.lock()->empty());
  EXPECT_EQ(stdfs::file_size(downloads / "keep.bin"), 60000u);
}

// Profiles keep their own cookies, and removing one closes its tabs before
// its store goes.
TEST_F(ChromiumDownloads, ProfilesKeepTheirCookiesAndARemovalClosesTabsAndDeletesTheStore) {
  test_support::LogCapture logs;
  auto eval = [&](const std::string& agent, const std::string& tab, std::string js) {
    auto v = host->find(browser_webview_key(agent, tab));
    if (!v) return std::string("no view");
    auto f = v->evaluate(std::move(js));
    if (f.wait_for(10s) != std::future_status::ready) return std::string("timeout");
    auto r = f.get();
    return r && r->is_string() ? std::string(r->as_string()) : std::string("error");
  };
  open("t1", "w");
  ASSERT_EQ(eval("w", "t1", "document.cookie = 'k=work; path=/'; document.cookie"), "k=work");
  open("t2", "w", "/echo-cookie");
  EXPECT_EQ(eval("w", "t2", "document.getElementById('c').textContent"), "k=work");
  open("t3", "a", "/echo-cookie");
  EXPECT_EQ(eval("a", "t3", "document.getElementById('c').textContent"), "");
  const auto store = browser_profile_store_dir(tmp.path() / "data", "work");
  EXPECT_TRUE(stdfs::exists(store));

  auto r = browser_profile_delete_blocking(st, "work", {20ms, 500, 10s});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 1u);  // agent w's reference
  EXPECT_FALSE(host->find(browser_webview_key("w", "t1")));
  EXPECT_FALSE(host->find(browser_webview_key("w", "t2")));
  EXPECT_TRUE(host->find(browser_webview_key("a", "t3")));
  EXPECT_TRUE(logs.has("INFO browser.profile_removed id=work store=removed views_closed="));
  // Each of its tabs still open is told closed: a detained one as evicted,
  // the others unloaded. (Under memory pressure the warm list may already
  // have let one go, for capacity.)
  size_t told = 0;
  for (const auto& l : logs.matching("reason=profileRemoved"))
    told += l.find("INFO browser.unload agent=w ") != std::string::npos ||
            l.find("INFO browser.warm_evicted agent=w tab=t") != std::string::npos;
  size_t closed = 0;
  for (const auto& l : logs.matching("INFO browser.profile_removed id=work ")) {
    auto at = l.find("views_closed=");
    if (at != std::string::npos) closed = std::stoul(l.substr(at + 13));
  }
  size_t early = logs.matching("INFO browser.warm_evicted agent=w tab=t1 reason=capacity").size() +
                 logs.matching("INFO browser.warm_evicted agent=w tab=t2 reason=capacity").size();
  EXPECT_GE(closed, 1u);
  EXPECT_EQ(told, closed);
  EXPECT_EQ(told + early, 2u);
  // Its browser ended first (the removal waits for the end itself, not only
  // for the browser to leave the list), so the store is gone at once.
  EXPECT_FALSE(stdfs::exists(store));
  EXPECT_TRUE(host->browsers().size() == 1u);
  EXPECT_TRUE(browser_profile_removing(b, "work"));
  EXPECT_EQ(browser_agent_profile(st, "w"), "default");  // its reference went with the profile
  // A removal already under way is not disturbed; the page reloads anyway.
  ASSERT_TRUE(browser_profile_removal_claim(b, "other"));
  EXPECT_EQ(browser_profile_delete_blocking(st, "other"), std::unexpected(std::string("profileDeleteFailed")));
  EXPECT_TRUE(logs.has("WARN browser.profile_delete_failed id=other reason=alreadyDeleting"));
  EXPECT_EQ(events->of("agents:vuvudazid-changed").size(), 2u);
}

// Letting a blocked download through: once, for its own agent, and only
// while it is young; the file then arrives like any other and its
// progress grows while it is written.
TEST_F(ChromiumDownloads, AnUnblockLetsABlockedDownloadThroughOnceForItsOwnAgent) {
  test_support::LogCapture logs;
  open("t1");
  const std::string id = blocked("slow.bin", 240000, 40);
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(browser_download_unblock_run(st, "w", id), std::unexpected(std::string("unknownBlock")));
  EXPECT_TRUE(logs.has("INFO browser.download agent=w host=unknown outcome=expired bytes=0"));
  EXPECT_TRUE(st.get<BrowserDownloads>().blocks.lock()->contains(id));  // still its own agent's

  ASSERT_TRUE(browser_download_unblock_run(st, "a", id));
  EXPECT_TRUE(logs.has("INFO browser.download agent=a host=127.0.0.1 outcome=unblocked bytes=0"));
  EXPECT_EQ(browser_download_unblock_run(st, "a", id), std::unexpected(std::string("unknownBlock")));
  EXPECT_EQ(logs.matching("agent=a host=unknown outcome=expired bytes=0").size(), 1u);

  // The page asked again: a new download, let through by the activity.
  ASSERT_TRUE(dl_eventually([&] { return count("started") == 1; }));
  const stdfs::path path(std::string(downloads_with(*events, "started")[0].at("path").as_string()));
  EXPECT_EQ(path, downloads / "slow.bin");
  uint64_t first = 0, later = 0;
  ASSERT_TRUE(dl_eventually([&] { return (first = browser_download_progress_get(st, path)) > 0; }));
  // Sampled while it is in flight (a finished one answers 0).
  ASSERT_TRUE(dl_eventually([&] {
    uint64_t now = browser_download_progress_get(st, path);
    if (count("finished") == 0 && now > later) later = now;
    return later > first || count("finished") == 1;
  }));
  EXPECT_GT(later, first);
  ASSERT_TRUE(dl_eventually([&] { return count("finished") == 1; }, 30s));
  EXPECT_EQ(stdfs::file_size(downloads / "slow.bin"), 240000u);
  // Ended, it is no download in flight: the file's size is not told.
  EXPECT_EQ(browser_download_progress_get(st, path), 0u);
}

// The page may ask for the unblock as soon as it hears of the block.
TEST_F(ChromiumDownloads, ABlockIsRecordedBeforeThePageHearsOfIt) {
  std::vector<bool> known;  // per "blocked" event: its block recorded then
  events->on_emit([&](std::string_view event, std::string_view payload) {
    if (event != "browser:download") return;
    auto o = bj::parse(payload).as_object();
    if (o.at("outcome").as_string() != "blocked") return;
    known.push_back(st.get<BrowserDownloads>().blocks.lock()->contains(std::string(o.at("blockId").as_string())));
  });
  open("t1");
  const std::string id = blocked("now.bin", 10);
  events->on_emit(nullptr);
  EXPECT_EQ(known, std::vector<bool>{true});
  ASSERT_TRUE(browser_download_unblock_run(st, "a", id));
  EXPECT_TRUE(dl_eventually([&] { return count("finished") == 1; }));
}

TEST_F(ChromiumDownloads, AnUnblockAfterTheTabClosedKeepsTheBlockAndAnOldOneIsRefused) {
  test_support::LogCapture logs;
  open("t1");
  const std::string id = blocked("late.bin", 3000);
  const Instant at = st.get<BrowserDownloads>().blocks.lock()->at(id).blocked_at;
  auto t = std::exchange(*b.offscreen.lock(), std::nullopt);
  ASSERT_TRUE(t);
  browser_tab_close(st, *t);
  EXPECT_EQ(browser_download_unblock_run(st, "a", id), std::unexpected(std::string("notLiveWebview")));
  ASSERT_TRUE(st.get<BrowserDownloads>().blocks.lock()->contains(id));
  EXPECT_EQ(st.get<BrowserDownloads>().blocks.lock()->at(id).blocked_at, at);
  // The tab back within the block's life: the retry goes through.
  open("t1");
  ASSERT_TRUE(browser_download_unblock_run(st, "a", id));
  ASSERT_TRUE(dl_eventually([&] { return count("finished") == 1; }));
  EXPECT_EQ(stdfs::file_size(downloads / "late.bin"), 3000u);

  st.get<BrowserDownloads>().timings.block_lifetime = 200ms;
  touch("t1", 10s);  // the unblock's activity is over
  const std::string old = blocked("old.bin", 10);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(browser_download_unblock_run(st, "a", old), std::unexpected(std::string("unknownBlock")));
  EXPECT_FALSE(st.get<BrowserDownloads>().blocks.lock()->contains(old));
  EXPECT_FALSE(stdfs::exists(downloads / "old.bin"));
}

// The profile an agent is given is the store its next tab opens in.
TEST_F(ChromiumDownloads, AnAgentsNextTabOpensInTheProfileItWasGiven) {
  document_to_file();
  open("t1");
  ASSERT_EQ(eval_text("a", "t1", "document.cookie = 'k=plain; path=/'; document.cookie"), "k=plain");
  auto set = browser_agent_profile_set(st, "p1", "a", "work");
  ASSERT_TRUE(set) << set.error();
  open("t2", "a", "/echo-cookie");
  EXPECT_EQ(eval_text("a", "t2", "document.getElementById('c').textContent"), "");
  EXPECT_EQ(b.offscreen.lock()->value().profile_id, "work");
  ASSERT_TRUE(browser_agent_profile_set(st, "p1", "a", "default"));
  open("t3", "a", "/echo-cookie");
  EXPECT_EQ(eval_text("a", "t3", "document.getElementById('c').textContent"), "k=plain");
}

TEST_F(ChromiumDownloads, RemovingAProfileClosesItsShownTab) {
  document_to_file();
  open("t1", "w");
  {
    auto shown = std::exchange(*b.offscreen.lock(), std::nullopt);
    *b.shown.lock() = std::move(shown);
  }
  ASSERT_TRUE(host->find(browser_webview_key("w", "t1")));
  auto r = browser_profile_remove_run(st, "work");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(bj::serialize(*r), R"({"storeWiped":true})");
  EXPECT_FALSE(b.shown.lock()->has_value());
  EXPECT_FALSE(host->find(browser_webview_key("w", "t1")));
  EXPECT_EQ(browser_agent_profile(st, "w"), "default");
}

TEST(DownloadNames, SuggestionsCandidatesHostsAndBlocks) {
  struct NameCase {
    const char* suggested;
    const char* first;
    const char* second;
  };
  const NameCase names[] = {
      {"report.pdf", "report.pdf", "report (1).pdf"}, {"archive.tar.gz", "archive.tar.gz", "archive.tar (1).gz"},
      {".env", ".env", ".env (1)"},                   {"README", "README", "README (1)"},
      {"   ", "download", "download (1)"},            {"..", "download", "download (1)"},
      {"dir/x\\y.txt", "y.txt", "y (1).txt"},          {"", "download", "download (1)"},
  };
  for (const auto& c : names) {
    std::string base = download_base_name(c.suggested);
    EXPECT_EQ(download_candidate(base, 0), c.first) << c.suggested;
    EXPECT_EQ(download_candidate(base, 1), c.second) << c.suggested;
  }
  struct HostCase {
    const char* url;
    std::optional<std::string_view> page;
    std::optional<std::string> host;
  };
  const HostCase hosts[] = {
      {"https://files.example/a.pdf", "https://other.example/", "files.example"},
      {"blob:https://app.example/5f0c", std::nullopt, "app.example"},
      {"data:text/plain,hi", "https://page.example/x", "page.example"},
      {"data:text/plain,hi", std::nullopt, std::nullopt},
  };
  for (const auto& c : hosts) EXPECT_EQ(browser_download_host(c.url, c.page), c.host) << c.url;

  EXPECT_EQ(browser_download_event_json({"a", "x", DownloadOutcome::blocked, std::nullopt, "h", "id"}),
            R"({"agentId":"a","fileName":"x","outcome":"blocked","host":"h","blockId":"id"})");

  // A block 600 s old stays; one nanosecond older goes.
  AppState st;
  auto& dl = st.get<BrowserDownloads>();
  Instant now = std::chrono::steady_clock::now();
  (*dl.blocks.lock())["old"] = {"u", "k", "a", now - 600s - 1ns};
  (*dl.blocks.lock())["edge"] = {"u", "k", "a", now - 600s};
  (*dl.blocks.lock())["future"] = {"u", "k", "a", now + 1s};
  browser_download_blocks_expire(st, now);
  EXPECT_EQ(dl.blocks.lock()->size(), 2u);
  EXPECT_FALSE(dl.blocks.lock()->contains("old"));
}

TEST(DownloadsFolder, FollowsTheXdgUserFolder) {
  test_support::TempDir tmp{"quorrin-xdg"};
  stdfs::create_directories(tmp.path() / ".config");
  using platform::MapEnvironment;
  struct Case {
    std::string dirs_line;
    std::string env_dir;
    std::string want;
  };
  const std::string home = tmp.path().string();
  const Case cases[] = {
      {"", "", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"", "", home + "/Fetched"},
      {"XDG_DOWNLOAD_DIR=\"/srv/dl\"", "", "/srv/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", "", home + "/Downloads"},  // the home itself: unset
      {"XDG_DOWNLOAD_DIR=\"relative\"", "", home + "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"", "/env/dl", "/env/dl"},
  };
  for (const auto& c : cases) {
    std::ofstream(tmp.path() / ".config" / "user-dirs.dirs") << "# user dirs\n" << c.dirs_line << "\n";
    MapEnvironment env{{"HOME", home}};
    if (!c.env_dir.empty()) env.set("XDG_DOWNLOAD_DIR", c.env_dir);
    auto d = platform::user_downloads_dir(env);
    ASSERT_TRUE(d) << c.dirs_line;
    EXPECT_EQ(d->string(), c.want) << c.dirs_line;
  }
  EXPECT_FALSE(platform::user_downloads_dir(MapEnvironment{}));
}

}  // namespace
}  // namespace quorrin::agents::browser
