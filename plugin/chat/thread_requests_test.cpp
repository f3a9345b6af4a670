// Thread request passes over a real folder, with real git remotes for the
// matching; opening the thread is stood in for (the real road is driven
// through the app in tests/e2e/app/chat_e2e_test.cpp).
#include "plugin/chat/thread_requests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "plugin/vuvudazid/save.h"
#include "plugin/vuvudazid/test_support.h"

namespace quorrin::agents::chat {
namespace {

namespace stdfs = std::filesystem;
namespace vz = quorrin::vuvudazid;
using vz::testing::any_line;
using vz::testing::LogCapture;

// Runs passes over a real requests folder inside the test's temporary folder, while the services
// only note their calls in `calls`. The order and number of those notes is what most tests
// compare.
struct Requests : testing::Test {
  vz::testing::TestApp app;
  AppState st;
  stdfs::path dir;
  std::vector<std::string> calls;
  ThreadRequestServices svc;
  // An empty text lets the service succeed; any other text is returned as its refusal, after the
  // call has been noted.
  std::string add_refusal, spawn_refusal, send_refusal;

  void SetUp() override {
    st.vuvudazid = app.state;
    st.notifier = app.notifier;
    // Must be set before thread_requests_dir, which takes the data folder from it and makes the
    // requests folder there.
    st.folders = std::make_shared<vz::FixedAppFolders>(app.dir.path() / "config", app.dir.path() / "data",
                                                       app.dir.path() / "home");
    auto d = thread_requests_dir(st);
    ASSERT_TRUE(d) << d.error();
    dir = *d;
    svc.add = [this](AppState&, const std::string& project, const std::optional<std::string>& label)
        -> std::expected<std::string, std::string> {
      calls.push_back("add " + project + " " + label.value_or("-"));
      if (!add_refusal.empty()) return std::unexpected(add_refusal);
      // The id comes from the number of calls so far. The first request gets "a1"; a full serving
      // makes four calls, so the next add is the fifth and gives "a5".
      return "a" + std::to_string(calls.size());
    };
    svc.spawn = [this](AppState&, const std::string&, const std::string& agent) -> std::expected<void, std::string> {
      calls.push_back("spawn " + agent);
      if (!spawn_refusal.empty()) return std::unexpected(spawn_refusal);
      return {};
    };
    svc.wait_settled = [this](AppState&, const std::string& agent, std::chrono::milliseconds bound) {
      calls.push_back("wait " + agent + " " + std::to_string(bound.count()));
    };
    svc.send = [this](AppState&, const std::string& agent, const std::string& prompt) -> std::expected<void, std::string> {
      calls.push_back("send " + agent + " [" + prompt + "]");
      if (!send_refusal.empty()) return std::unexpected(send_refusal);
      return {};
    };
  }
  // Projects by (id, folder); each folder made, with `origin` when given.
  void projects(const std::vector<std::tuple<std::string, std::string, std::string>>& list) {
    vz::Vuvudazid doc;
    for (const auto& [id, name, origin] : list) {
      auto path = app.dir.path() / name;
      stdfs::create_directories(path);
      // Without an origin the folder gets no repository of its own, so such a project is meant to
      // be found by its path.
      if (!origin.empty()) {
        ASSERT_EQ(std::system(("git init -q " + path.string()).c_str()), 0);
        ASSERT_EQ(std::system(("git -C " + path.string() + " remote add origin '" + origin + "'").c_str()), 0);
      }
      vz::Project p;
      p.id = id;
      p.name = name;
      p.path = path;
      doc.projects.push_back(p);
    }
    // The finished list replaces the earlier one under the mutex that a pass locks to copy the
    // projects.
    std::lock_guard lk(app.state->document.mutex);
    app.state->document.doc = doc;
  }
  void drop(const std::string& name, std::string_view text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // mode is set. The fixed 0600 keeps the umask from deciding whether the file is accepted.
    std::ofstream(dir / name, std::ios::binary) << text;
    ::chmod((dir / name).c_str(), 0600);
  }
  void run() { thread_requests_run(st, dir, svc); }
  std::vector<std::string> names(const stdfs::path& d) {
    // A folder that does not exist gives an empty list, the same as one with no entries. Hidden
    // names are included, so leftover claims show up.
    std::vector<std::string> out;
    std::error_code ec;
    for (stdfs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Requests, TheFolderIsThisUsersAlone) {
  struct stat s {};
  ASSERT_EQ(::lstat(dir.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0700u);
  EXPECT_EQ(dir, app.dir.path() / "data/thread-requests");
  // Opened to others after the start: no pass runs until it is private again.
  projects({{"p1", "one", ""}});
  drop("r.json", R"({"title":"t","prompt":"p","projectPath":")" + (app.dir.path() / "one").string() + "\"}");
  ::chmod(dir.c_str(), 0770);
  LogCapture logs;
  run();
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] WARN thread_requests.untrusted_dir err="));
  // The refused folder is left as it was: the request keeps its own name, not a claimed one, and
  // can be served later.
  EXPECT_TRUE(stdfs::exists(dir / "r.json"));
  // An existing folder of this user left wider is narrowed at the start.
  ASSERT_TRUE(thread_requests_dir(st));
  ::lstat(dir.c_str(), &s);
  EXPECT_EQ(s.st_mode & 0777, 0700u);
  run();
  // The request that waited is now served in full: add, spawn, wait and send make the four calls.
  EXPECT_EQ(calls.size(), 4u);
}

TEST_F(Requests, AServedRequestOpensTheThreadInOrderAndIsDeleted) {
  projects({{"p1", "one", ""}, {"p2", "two", ""}});
  // 100 letters between spaces: trimming comes first, so the label is 60 letters and no space.
  const std::string title = "  " + std::string(100, 'x') + "  ";
  // The trailing "/" on the folder must not prevent the match. The remote fits no project and must
  // not matter, since the path already matched, and the unknown key is ignored.
  drop("req.json", R"({"title":")" + title + R"(","prompt":"  hello  ","projectPath":")" +
                       (app.dir.path() / "two/").string() + R"(","projectRemote":"git@h:none/such.git","extra":[1]})");
  // The array form, the path through a link.
  stdfs::create_directory_symlink(app.dir.path() / "one", app.dir.path() / "one-link");
  // The third piece is null and the fourth is the path, which matches only after the link is
  // resolved. The blank title gives no label, noted as "-".
  drop("req2.json", R"([" ","p",null,")" + (app.dir.path() / "one-link").string() + R"("])");
  LogCapture logs;
  run();
  EXPECT_EQ(calls, (std::vector<std::string>{"add p2 " + std::string(60, 'x'), "spawn a1", "wait a1 90000",
                                             "send a1 [  hello  ]", "add p1 -", "spawn a5", "wait a5 90000", "send a5 [p]"}));
  auto lines = logs.take();
  EXPECT_TRUE(any_line(lines, "[vuvudazid] INFO thread_requests.opened file=req.json agent=a1"));
  EXPECT_TRUE(any_line(lines, "[vuvudazid] INFO thread_requests.opened file=req2.json agent=a5"));
  // Served claims are deleted, and "failed" is made only when a request fails, so the folder is
  // empty again.
  EXPECT_EQ(names(dir), std::vector<std::string>{});
}

TEST_F(Requests, EveryFailureIsLoggedWithItsTextAndMovedAside) {
  // The first two origins differ in scheme, user, port and case but share one key, which makes
  // "acme/widget" ambiguous. The third has a deeper path, of which the last two pieces count.
  projects({{"p1", "one", "git@example.com:Acme/Widget.git"},
            {"p2", "two", "https://u@example.com:8443/acme/widget/"},
            {"p3", "three", "ssh://example.com/group/sub/gadget.git"}});
  const std::string one = (app.dir.path() / "one").string();
  // Each case gets past the checks before its own. A null path counts as not given ("names no
  // project"), while an empty one is given and then matches nothing.
  struct Case {
    std::string name;
    std::string text;
    std::string err;
  } cases[] = {
      {"a-large.json", R"({"title":"t","prompt":")" + std::string(kThreadRequestMax, 'p') + "\"}", "too large"},
      {"b-utf8.json", "{\"title\":\"\xff\"}", "stream did not contain valid UTF-8"},
      {"c-notjson.json", R"({"title":"t"})", "not a request: missing field `prompt` at line 1 column 13"},
      {"d-twice.json", R"({"title":"t","title":"u","prompt":"p"})", "not a request: duplicate field `title`"},
      {"e-empty.json", R"({"title":"t","prompt":" \n\t ","projectPath":")" + one + "\"}", "empty prompt"},
      {"f-noproject.json", R"({"title":"t","prompt":"p","projectPath":null})", "names no project"},
      {"g-emptypath.json", R"({"title":"t","prompt":"p","projectPath":""})", "no matching project"},
      {"h-onepiece.json", R"({"title":"t","prompt":"p","projectRemote":"widget.git"})", "no matching project"},
      {"i-ambiguous.json", R"({"title":"t","prompt":"p","projectRemote":"https://other.host/ACME/widget"})",
       "ambiguous project remote"},
  };
  // All cases lie in the folder for a single pass, which also shows that one failure does not stop
  // the requests behind it.
  for (const auto& c : cases) drop(c.name, c.text);
  // Not requests at all: other case, hidden, in failed/, a folder.
  drop("upper.JSON", "{}");
  drop(".hidden.json", "{}");
  stdfs::create_directories(dir / "sub.json");
  LogCapture logs;
  run();
  // Every case fails before the first service is called, so no agent is made for any of them.
  EXPECT_TRUE(calls.empty());
  auto lines = logs.take();
  for (const auto& c : cases) {
    EXPECT_TRUE(any_line(lines, "[vuvudazid] WARN thread_requests.failed file=" + c.name + " err=" + c.err)) << c.name;
    EXPECT_TRUE(stdfs::exists(dir / "failed" / c.name)) << c.name;
  }
  EXPECT_EQ(names(dir), (std::vector<std::string>{".hidden.json", "failed", "sub.json", "upper.JSON"}));
  // By remote: scheme, host, user, port, case, a trailing "/" or ".git" do
  // not count; only the last two pieces do.
  drop("j.json", R"({"title":"t","prompt":"p","projectRemote":"git@elsewhere:x/group/SUB/gadget"})");
  run();
  // "x/group/SUB/gadget" is reduced to its last two pieces without regard to case, which fits the
  // third project alone.
  EXPECT_EQ(calls.front(), "add p3 t");
  // The same name again lands beside the first ones.
  calls.clear();
  // The first pass already put a "c-notjson.json" into "failed", so these two rounds must land on
  // numbers 1 and 2.
  for (int i = 0; i < 2; ++i) {
    drop("c-notjson.json", "[]");
    run();
  }
  EXPECT_TRUE(stdfs::exists(dir / "failed/c-notjson.1.json"));
  EXPECT_TRUE(stdfs::exists(dir / "failed/c-notjson.2.json"));
}

TEST_F(Requests, RefusalsAfterTheMatchKeepTheirText) {
  projects({{"p1", "one", ""}});
  const std::string req = R"({"title":"t","prompt":"p","projectPath":")" + (app.dir.path() / "one").string() + "\"}";
  // `calls` is how far serving gets: a refused add stops after 1 call, a refused spawn after 2,
  // and a refused send after 4, because the wait comes before it.
  struct Case {
    std::string* refusal;
    std::string text;
    size_t calls;
  } cases[] = {{&add_refusal, "projectFolderMissing", 1}, {&spawn_refusal, "remoteHostNotReady", 2},
               {&send_refusal, "agentNotRunning", 4}};
  LogCapture logs;
  for (const auto& c : cases) {
    calls.clear();
    *c.refusal = c.text;
    drop("req.json", req);
    run();
    *c.refusal = "";
    EXPECT_EQ(calls.size(), c.calls) << c.text;
    EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] WARN thread_requests.failed file=req.json err=" + c.text)) << c.text;
  }
  // Three failures under one name keep three files. The order is that of bytes, where the digits
  // sort before the "j" of "json".
  EXPECT_EQ(names(dir / "failed"), (std::vector<std::string>{"req.1.json", "req.2.json", "req.json"}));
}

TEST_F(Requests, UntrustedFilesAndStaleClaims) {
  projects({{"p1", "one", ""}});
  const std::string req = R"({"title":"t","prompt":"p","projectPath":")" + (app.dir.path() / "one").string() + "\"}";
  // A file of another user, a link to a good request, a group-writable file.
  drop("other-uid.json", req);
  // Giving a file to another user needs privileges, so without them the test stops here.
  ASSERT_EQ(::chown((dir / "other-uid.json").c_str(), test_support::kNobodyId, test_support::kNobodyId), 0);
  // The target lies outside the requests folder and holds a good request, so being a link is the
  // only reason left to refuse it.
  std::ofstream(app.dir.path() / "target.json") << req;
  stdfs::create_symlink(app.dir.path() / "target.json", dir / "link.json");
  drop("group-w.json", req);
  ::chmod((dir / "group-w.json").c_str(), 0620);
  // Claims of processes that ended: reported on every pass, never served.
  drop(".old.json.claimed-4242", req);
  drop(".older.json.claimed-+77-x", req);
  // After the first dot only "claimed-5" is left, which no longer contains the marker with its own
  // dot.
  drop(".claimed-5", req);     // no request name
  drop(".x.json.claimed-", req);  // no owner
  LogCapture logs;
  // The second pass shows that the leftover claims are still there and reported again, while the
  // refused files were moved away by the first.
  for (int pass = 0; pass < 2; ++pass) {
    run();
    auto lines = logs.take();
    EXPECT_TRUE(any_line(lines, "[vuvudazid] WARN thread_requests.claim_unknown file=old.json")) << pass;
    EXPECT_TRUE(any_line(lines, "[vuvudazid] WARN thread_requests.claim_unknown file=older.json")) << pass;
    // Exactly two: the two malformed names must not be reported at all.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("claim_unknown") != std::string::npos; }), 2);
    if (pass == 0) {
      for (auto n : {"other-uid.json", "link.json", "group-w.json"}) {
        EXPECT_TRUE(any_line(lines, std::string("[vuvudazid] WARN thread_requests.failed file=") + n + " err=untrusted request file"))
            << n;
      }
    }
  }
  EXPECT_TRUE(calls.empty());
  // The link itself was moved, not a copy of what it points to.
  EXPECT_TRUE(stdfs::is_symlink(dir / "failed/link.json"));
  EXPECT_TRUE(stdfs::exists(dir / ".old.json.claimed-4242"));
}

TEST_F(Requests, TwoPassesAtOnceServeEachRequestOnce) {
  projects({{"p1", "one", ""}});
  const std::string req = R"({"title":"t","prompt":"p","projectPath":")" + (app.dir.path() / "one").string() + "\"}";
  // Starting at 100 gives the names r100 to r139, all different.
  for (int i = 0; i < 40; ++i) drop("r" + std::to_string(100 + i) + ".json", req);
  std::mutex mu;
  std::vector<std::string> all;
  // Both passes call these at once: each notes under the one lock.
  ThreadRequestServices counting;
  // Own services are used because the fixture's append to `calls` without a lock, which two
  // threads must not do.
  counting.add = [&](AppState&, const std::string&, const std::optional<std::string>&) -> std::expected<std::string, std::string> {
    std::lock_guard lk(mu);
    all.push_back("x");
    return "a";
  };
  counting.spawn = [](AppState&, const std::string&, const std::string&) -> std::expected<void, std::string> { return {}; };
  counting.wait_settled = [](AppState&, const std::string&, std::chrono::milliseconds) {};
  counting.send = [](AppState&, const std::string&, const std::string&) -> std::expected<void, std::string> { return {}; };
  // Both threads belong to one process and so build the same claim name; what decides is that the
  // source can be renamed away only once.
  std::thread a([&] { thread_requests_run(st, dir, counting); });
  std::thread b([&] { thread_requests_run(st, dir, counting); });
  a.join();
  b.join();
  // More than 40 would mean a request served twice, fewer one that was lost. The empty folder
  // below also rules out failures, which would have left "failed" behind.
  EXPECT_EQ(all.size(), 40u);
  EXPECT_EQ(names(dir), std::vector<std::string>{});
}

TEST(ThreadRequestLabel, TrimmedAndCutToSixtyCharacters) {
  EXPECT_EQ(thread_request_label("   "), std::nullopt);
  EXPECT_EQ(thread_request_label(" a b "), "a b");
  std::string accents;
  for (int i = 0; i < 70; ++i) accents += "\xc3\xa9";
  // Each character takes two bytes, so 60 of them are 120 bytes; a cut by bytes would have kept
  // only 30.
  EXPECT_EQ(thread_request_label(accents)->size(), 120u);
  // What a terminal or the page would act on never reaches the label.
  const std::pair<std::string, std::optional<std::string>> hostile[] = {
      {"\x1b]0;owned\x07" "Fix \x1b[2Jthe\nbuild\r now \xe2\x80\xae" "dlrow", "Fix the build  now dlrow"},
      {"\x1b[31m\x07\xe2\x81\xa6 \n", std::nullopt},
      {std::string("a\0b\x7f\xc2\x9b" "c", 7), "abc"},
  };
  // Line breaks turn into spaces, which is why "build" is followed by two. The last title is built
  // with its length of 7, since the zero byte inside would otherwise end it after "a".
  for (const auto& [title, label] : hostile) EXPECT_EQ(thread_request_label(title), label) << title;
}

}  // namespace
}  // namespace quorrin::agents::chat
