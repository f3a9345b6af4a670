/*
 * Checks the folder listing at three depths. Parsing, query checks and ranking run on literal
 * data; the local listing runs on real git repositories and plain folders in a temporary
 * directory; the whole command goes through a dispatcher, both to this PC and to an sshd on the
 * loopback. Expected results are flat string lists in which order matters, except where a test
 * sorts first. The cap tests build their input from kListingCap, so they follow a change of that
 * constant.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/kernel/app_state.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/desktop/file_listing.h"
#include "plugin/desktop/desktop_open.h"
#include "plugin/transport/transport.h"
#include "plugin/command_run/command_runs.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::agents::desktop {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Puts path and kind into one string, so a single vector comparison covers both as well as the
// order: the folder "b" becomes "b/D", the file "a" stays "a".
std::vector<std::string> paths_of(const ChatFileListing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries) out.push_back(e.path + (e.is_dir ? "/D" : ""));
  return out;
}

// The folder is quoted here but args reaches the shell as written, so callers quote their own
// values. A failing ASSERT_EQ in a helper returns only from the helper: the test is marked failed
// yet runs on.
void git_in(const fs::path& repo, const std::string& args) {
  std::string cmd = "git -C " + transport::transport_shell_quote(repo.string()) + " " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Creates missing parent folders first, and replaces the content of a file that is already there.
void touch(const fs::path& p, std::string_view body = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << body;
}

// The inputs are std::string literals with the s suffix because the records are separated by NUL;
// a plain C string would end at the first one.
TEST(FileListingParse, RecordsAreCountedDedupedAndCheckedAsTheRemoteScriptSendsThem) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::vector<std::string> paths;
    size_t count;
    bool truncated;
  };
  // The count covers records with a valid prefix and valid UTF-8, even when their path is then
  // dropped. Of the five in "f ../x", "f /etc/passwd", "f a/./b", "f a/../b" and "f a/b/", only
  // the last gives an entry, since an empty part is allowed, yet the count is 5. In the first case
  // the repeated "a" is skipped before counting, which leaves 2.
  const Case cases[] = {
      {"f a\0f a\0d b\0"s, {"a", "b/D"}, 2, false},
      {""s, {}, 0, false},
      {"\0\0f a"s, {"a"}, 1, false},  // empty records, the last without its NUL
      {"f \0f x\0"s, {"x"}, 2, false},  // the prefix alone counts, adds nothing
      {"f ../x\0f /etc/passwd\0f a/./b\0f a/../b\0f a/b/\0"s, {"a/b/"}, 5, false},
      {"f \xff\0f \xff\0f ok\0"s, {"ok"}, 1, false},  // not UTF-8: not counted, its copy skipped
      {"x y\0fz\0f ok\0"s, {"ok"}, 1, false},  // no kind prefix
  };
  for (const auto& c : cases) {
    auto l = chat_file_listing_parse(c.in);
    EXPECT_EQ(paths_of(l), c.paths) << c.in;
    EXPECT_EQ(l.count, c.count) << c.in;
    EXPECT_EQ(l.truncated, c.truncated) << c.in;
  }
  // Exactly kListingCap distinct records, "f 0" to "f 19999", so the listing is full but not cut.
  std::string full;
  for (size_t i = 0; i < kListingCap; ++i) full += "f " + std::to_string(i) + '\0';
  std::string last = "f " + std::to_string(kListingCap - 1) + '\0';
  // Copies of the final record are equal neighbours, so even past the cap they do not mark the
  // listing as truncated.
  auto same = chat_file_listing_parse(full + last + last);
  EXPECT_EQ(same.entries.size(), kListingCap);
  EXPECT_FALSE(same.truncated);
  // Any further distinct record marks the cut, even "junk", which has no kind prefix and would
  // never become an entry.
  for (std::string extra : {"f more"s, "junk"s}) {
    auto more = chat_file_listing_parse(full + last + extra + '\0');
    EXPECT_EQ(more.entries.size(), kListingCap) << extra;
    EXPECT_TRUE(more.truncated) << extra;
  }
}

TEST(FileListingRank, QueriesAreCheckedAndMatchesComeExactPrefixSubstringThenFuzzy) {
  // The check returns the refusal word, so an accepted query has no value, hence the negated flag.
  // "a..b" passes because the dots are inside a name and are not a part of their own.
  for (auto [q, ok] : {std::pair{"", true}, {"src/a", true}, {"a..b", true}, {"/etc", false}, {"a/../b", false},
                       {"a\\..\\b", false}, {"..", false}})
    EXPECT_EQ(chat_list_query_check(q).has_value(), !ok) << q;
  for (auto [p, ok] : {std::pair{"a", true}, {"a//b", true}, {"", false}, {"/a", false}, {"./a", false},
                       {"a/..", false}})
    EXPECT_EQ(relpath_is_plain(p), ok) << p;

  ChatFileListing l;
  for (const char* p : {"docs/readme.md", "README.md", "src/Read.cpp", "readme", "x/y/ReadMe.txt", "other.txt",
                        "Ärger/ÖL.txt"})
    l.entries.push_back({p, false});
  l.count = 7;
  l.truncated = true;
  // Lowercased to "readme", the query equals "readme", starts "README.md" and sits inside the last
  // two, which keep their listing order. "src/Read.cpp" has no "m", so not even the fuzzy match
  // takes it.
  auto r = chat_list_filter_rank(l, "ReadMe", 50);
  EXPECT_EQ(paths_of(r),
            (std::vector<std::string>{"readme", "README.md", "docs/readme.md", "x/y/ReadMe.txt"}));
  // The count and the truncated flag describe the listing before filtering and pass through
  // unchanged: still 7, though four entries are left.
  EXPECT_EQ(r.count, 7u);
  EXPECT_TRUE(r.truncated);
  // These are all fuzzy matches, r, d, m, e in order, so nothing but the listing order ranks them
  // and "readme" no longer comes first.
  EXPECT_EQ(paths_of(chat_list_filter_rank(l, "rdme", 50)),
            (std::vector<std::string>{"docs/readme.md", "README.md", "readme", "x/y/ReadMe.txt"}));
  // The name part alone finds a file whose path does not hold the query in order.
  EXPECT_EQ(paths_of(chat_list_filter_rank(l, "zz/other", 50)), (std::vector<std::string>{"other.txt"}));
  // Unicode lowercasing.
  EXPECT_EQ(paths_of(chat_list_filter_rank(l, "ärger/öl", 50)), (std::vector<std::string>{"Ärger/ÖL.txt"}));
  // An empty query matches every entry, so only the limit cuts the answer; a limit of 0 means no
  // entries, not an unlimited answer.
  EXPECT_EQ(chat_list_filter_rank(l, "", 3).entries.size(), 3u);
  EXPECT_TRUE(chat_list_filter_rank(l, "", 0).entries.empty());
}

struct LocalListing : testing::Test {
  test_support::TempDir dir{"qr-listing"};
};

TEST_F(LocalListing, AWorkTreeListsTrackedAndUntrackedFilesButNotIgnoredOnesAndRunsNoFsmonitorHook) {
  fs::path repo = dir / "clone";
  fs::create_directories(repo);
  git_in(repo, "init -q");
  touch(repo / ".gitignore", "*.log\nbuild/\n");
  touch(repo / "src" / "main.cpp");
  git_in(repo, "add .");
  git_in(repo, "-c user.email=t@t -c user.name=t commit -qm one");
  touch(repo / "new file.txt");
  touch(repo / "debug.log");
  touch(repo / "build" / "out.o");
  // A clone's config is the agent's: a hook named there must not run.
  fs::path marker = dir / "hook-ran";
  touch(repo / "hook.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(repo / "hook.sh", fs::perms::owner_all);
  // Set after the last add and commit, which could themselves start the hook. From here only the
  // listing can create the marker file.
  git_in(repo, "config core.fsmonitor '" + (repo / "hook.sh").string() + "'");

  auto l = chat_list_local_folder(repo);
  auto p = paths_of(l);
  // Sorted so that the check does not depend on the order in which git prints tracked and
  // untracked names. hook.sh is expected too, being an untracked file that is not ignored.
  std::sort(p.begin(), p.end());
  EXPECT_EQ(p, (std::vector<std::string>{".gitignore", "hook.sh", "new file.txt", "src/main.cpp"}));
  EXPECT_FALSE(l.truncated);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(LocalListing, MoreThanTheCapIsTruncatedInAWorkTreeAndInAPlainFolder) {
  for (bool git : {true, false}) {
    fs::path f = dir / (git ? "repo" : "plain");
    // Five files more than the cap, spread over ten folders. The repository is only initialised,
    // so git reports them as untracked; in the plain folder the walk counts the folders d0 to d9
    // as well.
    for (size_t i = 0; i < kListingCap + 5; ++i) touch(f / ("d" + std::to_string(i % 10)) / std::to_string(i));
    if (git) git_in(f, "init -q");
    auto l = chat_list_local_folder(f);
    EXPECT_TRUE(l.truncated) << git;
    EXPECT_EQ(l.count, kListingCap) << git;
    EXPECT_EQ(l.entries.size(), kListingCap) << git;
    EXPECT_EQ(chat_list_filter_rank(l, "", 100000).entries.size(), kListingAnswerCap);
  }
}

TEST_F(LocalListing, TheWalkSkipsGitNeverFollowsLinksAndStopsAtTwelveLevels) {
  fs::path f = dir / "plain";
  touch(f / "b.txt");
  touch(f / "a" / "inner.txt");
  touch(f / "a" / ".git" / "HEAD");  // not a repository: the walk runs and skips it
  touch(f / "outside" / "secret.txt");
  fs::create_directory_symlink(f / "outside", f / "link");
  fs::path deep = f;
  for (int i = 1; i <= 13; ++i) deep /= "l" + std::to_string(i);
  touch(deep / "deep.txt");
  auto p = paths_of(chat_list_local_folder(f));
  // Not sorted, since the order is under test: breadth first puts the whole top level ahead of
  // "a/inner.txt", in byte order, so "l1" comes before "link". The link to a folder has no "/D"
  // because it is listed as a file.
  std::vector<std::string> head(p.begin(), p.begin() + 5);
  EXPECT_EQ(head, (std::vector<std::string>{"a/D", "b.txt", "l1/D", "link", "outside/D"}));
  for (const auto& x : p) {
    EXPECT_EQ(x.find(".git"), std::string::npos) << x;
    EXPECT_FALSE(x.starts_with("link/")) << x;
  }
  // A folder at level 12 is still listed but no longer opened, so level 13 does not appear.
  EXPECT_NE(std::find(p.begin(), p.end(), "l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11/l12/D"), p.end());
  EXPECT_EQ(std::find(p.begin(), p.end(), "l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11/l12/l13/D"), p.end());
}

// The command as the page calls it, on this PC and on an SSH host (the
// loopback sshd), with the folder names a clone may have.
struct ListFilesCommand : testing::Test {
  test_support::WslSandbox wsl;
  test_support::TempDir dir{"qr-list-cmd"};
  test_support::TempDir sshd_dir{"qr-list-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  AppState st;
  CommandRuns runs;
  std::vector<std::function<void()>> q;
  // Both hooks that take a closure only append it to q, so posted work waits until list() runs it
  // on the test's own thread.
  Dispatcher d{Dispatcher::Hooks{[this] { return &st; }, [this] { return &runs; },
                                 [this](std::function<void()> f) { q.push_back(std::move(f)); },
                                 [this](std::function<void()> f) { q.push_back(std::move(f)); }}};
  // A legal folder name that breaks careless quoting: the leading dash reads as an option, the
  // quotes and the semicolon split a command, and the substitution would create a file named pwned
  // if a shell expanded it.
  const std::string odd = "-clone 'q' \"d\" $(touch pwned) ;y";

  void SetUp() override {
    desktop_commands_install(d);
    fs::create_directories(wsl.home() / ".ssh");
    sshd.append_client_config(wsl.home(), {"live"});
    test_support::append_dead_host(wsl.home(), "deadbox");
    fs::path project = dir / "project";
    fs::create_directories(project);
    touch(dir / odd / "README.md");
    touch(dir / odd / "src" / "lib.rs");
    git_in(dir / odd, "init -q");
    vz::Project p;
    p.id = "p1";
    p.path = project;
    auto agent = [&](std::string id, std::optional<fs::path> clone, std::optional<std::string> host) {
      vz::Agent a;
      a.id = std::move(id);
      a.ui_mode = vz::UiMode::gui;
      a.kind = vz::HarnessKind::claude;
      a.clone_path = std::move(clone);
      a.host_id = std::move(host);
      return a;
    };
    // "here" and "far" share one folder, so the local and the ssh answer can be compared directly.
    // The others each lead to one failure: a missing clone on the host, a dead host, no clone path
    // at all, and a local clone path that does not exist.
    p.agents = {agent("here", dir / odd, std::nullopt), agent("far", dir / odd, "h1"),
                agent("far-gone", dir / "no such clone", "h1"), agent("dead", dir / odd, "h2"),
                agent("unmade", std::nullopt, std::nullopt), agent("gone", dir / "gone", std::nullopt)};
    vz::Host h;
    h.id = "h1";
    h.alias = "live";
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc.projects.push_back(p);
    st.vuvudazid->document.doc.hosts.push_back(h);
    h.id = "h2";
    h.alias = "deadbox";
    st.vuvudazid->document.doc.hosts.push_back(h);
  }

  // Sends the command as the page would and returns the ok flag with the raw JSON body. The answer
  // is held by a shared pointer, so a responder kept beyond this call still writes to live memory.
  std::pair<bool, std::string> list(std::string agent, std::string query, uint32_t limit = 50) {
    auto answer = std::make_shared<std::optional<platform::shell::IpcAnswer>>();
    platform::shell::Invocation inv;
    inv.cmd = "plugin:agents|gui_list_files";
    inv.args = bj::object{{"projectId", "p1"}, {"agentId", agent}, {"query", query}, {"limit", limit}};
    inv.responder = platform::shell::Responder([answer](platform::shell::IpcAnswer a) { *answer = std::move(a); });
    EXPECT_TRUE(d.invoke("gui_list_files", inv));
    while (!q.empty()) {
      // Moved out and erased before it runs, because the closure may append to q and reallocate
      // it.
      auto f = std::move(q.front());
      q.erase(q.begin());
      f();
    }
    if (!answer->has_value()) return {false, "<no answer>"};
    return {(*answer)->ok, (*answer)->body};
  }
};

TEST_F(ListFilesCommand, TheCloneIsListedHereAndOverSshAndEachFailureHasItsWord) {
  test_support::LogCapture logs;
  const std::string readme = R"([{"path":"README.md","isDir":false}])";
  EXPECT_EQ(list("here", "readme"), (std::pair{true, readme}));
  EXPECT_EQ(list("far", "readme"), (std::pair{true, readme}));
  EXPECT_EQ(list("far", "lib"), (std::pair{true, std::string(R"([{"path":"src/lib.rs","isDir":false}])")}));
  // The two places where the substitution in the folder name would most plainly leave its file:
  // beside the clone and inside it.
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists(dir / odd / "pwned"));
  // Outside a work tree the host's walk also lists folders.
  fs::remove_all(dir / odd / ".git");
  auto walked = list("far", "src");
  EXPECT_TRUE(walked.first);
  EXPECT_EQ(bj::parse(walked.second).as_array().front(), (bj::object{{"path", "src"}, {"isDir", true}}));

  const std::pair<const char*, const char*> failures[] = {
      {"far-gone", "cloneNotReady"}, {"dead", "hostUnreachable"}, {"unmade", "cloneNotReady"},
      {"gone", "cloneNotReady"},     {"nobody", "agent not found"}};
  // The body is JSON, so a failure word arrives with its quotes.
  for (auto [agent, word] : failures)
    EXPECT_EQ(list(agent, ""), (std::pair{false, "\"" + std::string(word) + "\""})) << agent;
  EXPECT_EQ(list("here", "../etc"), (std::pair{false, std::string("\"badRequest\"")}));
  // Must come after the loop above, where "unmade" answers cloneNotReady because the project
  // folder still exists; once it is removed the same agent gives projectFolderMissing.
  fs::remove_all(dir / "project");
  EXPECT_EQ(list("unmade", ""), (std::pair{false, std::string("\"projectFolderMissing\"")}));

  bool ok_line = false, failed_line = false;
  for (const auto& l : logs.lines()) {
    // Matched in pieces because the duration varies. The query is logged by length only, 6 for
    // "readme".
    ok_line = ok_line || (l.find("INFO gui.list_files agent=here query_len=6 results=1 dur_ms=") != std::string::npos &&
                          l.ends_with("truncated=false"));
    failed_line = failed_line || (l.find("WARN gui.list_files agent=dead query_len=0 outcome=failed "
                                         "reason=hostUnreachable dur_ms=") != std::string::npos);
  }
  EXPECT_TRUE(ok_line);
  EXPECT_TRUE(failed_line);
}

}  // namespace
}  // namespace quorrin::agents::desktop
