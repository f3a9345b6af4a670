#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // entries built by the members a case needs
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "base/text/utf8.h"
#include "engine/harness/claude/history/hydrate.h"
#include "engine/harness/claude/history/index.h"
#include "engine/harness/claude/history/reopen.h"
#include "engine/harness/claude/history/rewrite.h"
#include "engine/harness/claude/history/transcript.h"

namespace quorrin::history {
namespace {

namespace fsys = std::filesystem;
using test_support::TempDir;

const std::string kId1 = "0b0c9e2e-1111-4a4a-8b8b-000000000001";
const std::string kId2 = "0b0c9e2e-1111-4a4a-8b8b-000000000002";

void write(const fsys::path& p, std::string_view text) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}
std::string slurp(const fsys::path& p) { return fs::read_file(p).value_or("<missing>"); }

std::string user(std::string_view cwd, std::string_view text, std::string_view ts = "2025-03-01T10:00:00Z") {
  return R"({"type":"user","cwd":")" + std::string(cwd) + R"(","gitBranch":"main","timestamp":")" + std::string(ts) +
         R"(","message":{"role":"user","content":")" + std::string(text) + "\"}}\n";
}

std::vector<std::string> lines_of(const fsys::path& p, ReadResult* out = nullptr) {
  std::vector<std::string> got;
  int fd = ::open(p.c_str(), O_RDONLY);
  auto r = transcript_read_lines(fd, nullptr, [&](std::string_view l) { got.emplace_back(l); });
  if (out && r) *out = *r;
  return got;
}

TEST(TranscriptReader, FramesLinesAndDropsOversize) {
  TempDir t;
  write(t / "a", "one\n\ntwo\nhalf");
  ReadResult r;
  EXPECT_EQ(lines_of(t / "a", &r), (std::vector<std::string>{"one", "", "two"}));
  EXPECT_EQ(r.consumed, 9u);
  EXPECT_EQ(r.read, 13u);
  std::string exact(kLineLimit, 'x'), over(kLineLimit + 1, 'y');
  write(t / "b", exact + "\n" + over + "\nnext\n");
  auto got = lines_of(t / "b", &r);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), kLineLimit);
  EXPECT_EQ(got[1], "next");
  EXPECT_EQ(r.oversize, 1u);
  EXPECT_EQ(r.consumed, exact.size() + over.size() + 7);
}

// Lines of every length around the read size: those whole inside one read
// and those cut by a read's end come out the same, and the progress counts
// every byte once.
TEST(TranscriptReader, LinesWholeInAReadAndAcrossReadsAlike) {
  TempDir t;
  std::vector<std::string> want;
  std::string text;
  for (size_t i = 0; text.size() < 5 * kReadBlock; ++i) {
    size_t len = (i * 7919) % (kReadBlock + 300);
    if (i % 5 == 0) len = i % 3;
    want.push_back(std::string(len, static_cast<char>('a' + i % 26)) + std::to_string(i));
    text += want.back() + "\n";
  }
  text += "tail";
  write(t / "a", text);
  std::vector<std::string> got;
  uint64_t progressed = 0;
  int fd = ::open((t / "a").c_str(), O_RDONLY);
  auto r = transcript_read_lines(fd, [&](uint64_t n) { progressed += n; }, [&](std::string_view l) { got.emplace_back(l); });
  ASSERT_TRUE(r);
  EXPECT_EQ(got, want);
  EXPECT_EQ(r->consumed, text.size() - 4);
  EXPECT_EQ(r->read, text.size());
  EXPECT_EQ(progressed, text.size());
}

TEST(TranscriptReader, Timestamps) {
  struct Case {
    std::string_view s;
    std::optional<int64_t> ms;
  } cases[] = {
      {"2025-03-01T10:00:00Z", 1740823200000}, {"2025-03-01 10:00:00", 1740823200000},
      {"2025-03-01T10:00:00.5Z", 1740823200500}, {"2025-03-01T10:00:00.123456+02:00", 1740823200123 - 7200000},
      {"2025-13-01T10:00:00Z", std::nullopt}, {"2025-03-01T10:00:00 Z", std::nullopt},
      {"2025-02-31T10:00:00Z", *transcript_timestamp_ms("2025-03-03T10:00:00Z")}, {"2025-03-01", std::nullopt},
      {"2025-03-01T10:00:00.12Z", 1740823200120}, {"2025-03-01T10:00:00+02", std::nullopt},
      {"2025-0x-01T10:00:00Z", std::nullopt}, {"2025-03-01T1 :00:00Z", std::nullopt},
      {"2025-03-01T10:00:0\xc3\xa9Z", std::nullopt}, {"\xc3\xa9" "25-03-01T10:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(transcript_timestamp_ms(c.s), c.ms) << c.s;
}

TEST(TranscriptReader, RecordCollect) {
  FileEntry e;
  for (std::string_view l : {
           std::string_view(R"({"type":"user","cwd":"/a","gitBranch":"b1","timestamp":"2025-03-01T10:00:00Z","message":{"content":" hello"}})"),
           std::string_view(R"({"type":"user","cwd":"/b","gitBranch":"b2","timestamp":"bad","message":{"content":"  <cmd>"}})"),
           std::string_view(R"({"type":"user","isMeta":true,"message":{"content":"meta"}})"),
           // Blocks, as a stream-json client sends them: the first text
           // that reads as words; a tool's result is no prompt.
           std::string_view(R"({"type":"user","message":{"content":[{"type":"image"},{"type":"text","text":"<ctx>"},{"type":"text","text":"list"},{"type":"text","text":"more"}]}})"),
           std::string_view(R"({"type":"user","message":{"content":[{"type":"tool_result","content":"out"},{"type":"text","text":"not a prompt"}]}})"),
           std::string_view(R"({"type":"user","message":{"content":[{"type":"text","text":" <x>"},{"text":"untyped"},{"type":"text","text":7}]}})"),
           std::string_view(R"({"type":"ai-title","aiTitle":"Fix the LOGIN page","timestamp":"2025-03-01T09:00:00Z"})"),
           std::string_view(R"({"type":"custom-title","customTitle":"mine"})"),
           std::string_view(R"({"type":"custom-title","customTitle":""})"),
           std::string_view("not json"), std::string_view("[1]"), std::string_view(R"({"cwd":7,"gitBranch":""})"),
       })
    transcript_record_collect(e, l);
  EXPECT_EQ(e.c, "/a");
  EXPECT_EQ(e.b, "b2");
  EXPECT_EQ(e.a, "Fix the LOGIN page");
  EXPECT_EQ(e.r, "mine");
  EXPECT_EQ(e.p, (std::vector<std::string>{" hello", "list"}));
  EXPECT_EQ(e.f, 1740819600000);
  EXPECT_EQ(e.l, 1740823200000);
  // A prompt cut at 2048 bytes never splits a character.
  FileEntry cut;
  std::string long_prompt = std::string(2047, 'a') + "\xc3\xa9" + std::string(900, 'b');
  transcript_record_collect(cut, R"({"type":"user","message":{"content":")" + long_prompt + "\"}}");
  ASSERT_EQ(cut.p.size(), 1u);
  EXPECT_EQ(cut.p[0], std::string(2047, 'a'));
}

// ---- The index

struct Fixture {
  TempDir t{"history-test"};
  fsys::path root = t / "projects";
  fsys::path cache = t / "cache" / "history";
  std::shared_ptr<HistoryIndexer> open(IndexerConfig cfg = {}) {
    cfg.root = root;
    cfg.read_rate = 0;
    return indexer_open(std::make_unique<FolderIndexStore>(cache), cache / "tmp", cfg);
  }
  fsys::path transcript(std::string_view project, const std::string& id) { return root / project / (id + ".jsonl"); }
};

TEST(HistoryIndex, PassIndexesGrowsAndForgets) {
  Fixture f;
  test_support::LogCapture logs;
  write(f.transcript("-w-a", kId1), user("/w/a", "first prompt") + user("/w/a", "second"));
  write(f.root / "-w-a" / (kId1.substr(0, 35) + ".jsonl"), user("/w/a", "bad name"));
  write(f.root / (kId2 + ".jsonl"), user("/w", "in the root"));
  fsys::create_symlink(f.transcript("-w-a", kId1), f.root / "-w-a" / (kId2 + ".jsonl"));
  write(f.root / "-w-a" / kId1 / "custom-title.json", R"({"customTitle":"  Named  "})");
  auto ix = f.open();
  auto s = index_pass(*ix);
  EXPECT_EQ(s.outcome, "ok");
  EXPECT_EQ(s.files, 1u);
  ASSERT_EQ(ix->entries.size(), 1u);
  const FileEntry& e = ix->entries.begin()->second;
  EXPECT_EQ(ix->entries.begin()->first, "-w-a/" + kId1 + ".jsonl");
  EXPECT_EQ(e.s, kId1);
  EXPECT_EQ(e.t, "Named");
  EXPECT_EQ(e.p.size(), 2u);
  EXPECT_EQ(logs.matching("tillerd.history_index_pass files=1").size(), 1u);
  // The saved index holds prompts: only the engine user may read it.
  struct stat st {};
  ASSERT_EQ(::stat((f.cache / "index.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An unfinished line is not indexed until it is complete.
  std::ofstream(f.transcript("-w-a", kId1), std::ios::app) << R"({"type":"user","message":{"content":"late)";
  index_pass(*ix);
  EXPECT_EQ(ix->entries.begin()->second.p.size(), 2u);
  std::ofstream(f.transcript("-w-a", kId1), std::ios::app) << "\"}}\n";
  s = index_pass(*ix);
  EXPECT_EQ(ix->entries.begin()->second.p.back(), "late");
  EXPECT_LT(s.bytes, 100u);  // only the appended bytes were read

  // Reloaded from disk: the same entries.
  auto again = f.open();
  EXPECT_EQ(again->entries, ix->entries);

  fsys::remove(f.transcript("-w-a", kId1));
  index_pass(*ix);
  EXPECT_TRUE(ix->entries.empty());
  EXPECT_EQ(slurp(f.cache / "index.json"), R"({"v":2,"files":{}})");
}

TEST(HistoryIndex, RewrittenTranscriptIsReadAgain) {
  Fixture f;
  auto p = f.transcript("-w", kId1);
  write(p, user("/w", "aaaa"));
  auto ix = f.open();
  index_pass(*ix);
  write(p, user("/w", "bbbb"));  // same size, new contents
  struct timespec times[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  index_pass(*ix);
  EXPECT_EQ(ix->entries.begin()->second.p, (std::vector<std::string>{"bbbb"}));
}

// A search right after a refresh request, before the indexer thread has
// begun its pass, or while a pass asked for during another is still to come,
// reads as building, so its client asks again.
TEST(HistoryIndex, ARefreshReadsAsBuildingUntilItsPassHasRun) {
  Fixture f;
  write(f.transcript("-w", kId1), user("/w", "first"));
  IndexerConfig cfg;
  std::shared_ptr<HistoryIndexer> ix;
  bool ask_during = false;
  cfg.pass_hook = [&] {
    if (ask_during) request_pass(*ix);
  };
  ix = f.open(cfg);
  // What the indexer thread does when it takes a request.
  auto take = [&] {
    std::lock_guard l(ix->wake->mu);
    ASSERT_TRUE(ix->wake->pending);
    ix->wake->pending = false;
  };
  request_pass(*ix);
  take();
  index_pass(*ix);
  EXPECT_FALSE(ix->progress_copy().building);

  write(f.transcript("-w", kId2), user("/w", "second"));
  request_pass(*ix);
  auto before = history_search(*ix, "", {"/w"}, 50);
  EXPECT_TRUE(before.progress.building);
  EXPECT_EQ(before.sessions.size(), 1u);
  take();
  index_pass(*ix);
  auto after = history_search(*ix, "", {"/w"}, 50);
  EXPECT_FALSE(after.progress.building);
  EXPECT_EQ(after.sessions.size(), 2u);

  ask_during = true;
  request_pass(*ix);
  take();
  index_pass(*ix);
  EXPECT_TRUE(ix->progress_copy().building) << "a pass is still to come";
  ask_during = false;
  take();
  index_pass(*ix);
  EXPECT_FALSE(ix->progress_copy().building);
}

// An unusable index, or one of the earlier version, is rebuilt from the
// transcripts and written over by the next save; nothing else is left.
TEST(HistoryIndex, AnUnusableFileIsRebuiltAndWrittenOver) {
  for (std::string_view text : {R"({"v":1,"files":{"k":{"i":1}}})", R"({"v":3,"files":{}})", R"({"v":1,"files":{}})"}) {
    Fixture f;
    write(f.cache / "index.json", std::string(text));
    write(f.transcript("-w", kId1), user("/w", "hello"));
    auto ix = f.open();
    EXPECT_TRUE(ix->entries.empty()) << text;
    index_pass(*ix);
    EXPECT_EQ(ix->entries.size(), 1u) << text;
    EXPECT_NE(slurp(f.cache / "index.json"), text);
    std::vector<std::string> names;
    for (const auto& d : fsys::directory_iterator(f.cache)) names.push_back(d.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"index.json"}) << text;
  }
}

// An index of version 1 is what a reader that took no prompt from a message
// given as text blocks (as the page sends every message) wrote: such a
// session has no prompts there, and its transcript, unchanged since, would
// never be read again. It is rebuilt, so the session gets its prompt.
TEST(HistoryIndex, AnIndexOfTheBlocklessReaderIsRebuilt) {
  Fixture f;
  write(f.transcript("-w", kId1),
        R"({"type":"user","cwd":"/w","timestamp":"2025-03-01T10:00:00Z","message":{"content":[{"type":"text","text":"sent as blocks"}]}})"
        "\n");
  index_pass(*f.open());
  // The same index as the earlier reader left it: stamps of the transcript
  // as it is, no prompts.
  auto doc = boost::json::parse(slurp(f.cache / "index.json")).as_object();
  doc["v"] = 1;
  auto& entry = doc.at("files").as_object().at("-w/" + kId1 + ".jsonl").as_object();
  ASSERT_EQ(entry.at("p"), (boost::json::array{"sent as blocks"}));
  entry.erase("p");
  write(f.cache / "index.json", boost::json::serialize(doc));

  auto ix = f.open();
  index_pass(*ix);
  EXPECT_EQ(ix->entries.at("-w/" + kId1 + ".jsonl").p, (std::vector<std::string>{"sent as blocks"}));
  EXPECT_EQ(history_search(*ix, "blocks", {"/w"}, 50).sessions.size(), 1u);
}

TEST(HistoryIndex, SizeCapShedsOldestPrompts) {
  Fixture f;
  write(f.transcript("-w", kId1), user("/w", std::string(500, 'a'), "2025-01-01T00:00:00Z"));
  write(f.transcript("-w", kId2), user("/w", std::string(500, 'b'), "2025-06-01T00:00:00Z"));
  IndexerConfig cfg;
  cfg.size_cap = 1200;
  auto ix = f.open(cfg);
  test_support::LogCapture logs;
  index_pass(*ix);
  EXPECT_TRUE(ix->entries.at("-w/" + kId1 + ".jsonl").p.empty());
  EXPECT_EQ(ix->entries.at("-w/" + kId2 + ".jsonl").p.size(), 1u);
  EXPECT_EQ(logs.matching("tillerd.history_evict sessions=1").size(), 1u);
  // The file holds no prompt list for the session that lost its prompts.
  auto saved = ix->store->load();
  ASSERT_TRUE(saved);
  auto files = boost::json::parse(*saved).at("files").as_object();
  EXPECT_FALSE(files.at("-w/" + kId1 + ".jsonl").as_object().contains("p")) << *saved;
  EXPECT_EQ(files.at("-w/" + kId2 + ".jsonl").at("p").as_array().size(), 1u);
}

TEST(HistorySearch, FiltersRanksAndExcerpts) {
  Fixture f;
  auto ix = f.open();
  auto put = [&](std::string key, FileEntry e) { ix->entries[key] = std::move(e); };
  FileEntry a{.s = "s-a", .m = 10, .c = "/home/me/proj", .a = "fix the LOGIN page"};
  FileEntry b{.s = "s-b", .m = 20, .c = "/home/me/proj/sub", .a = "fix things", .p = {std::string(500, 'x') + "login here" + std::string(1500, 'y')}};
  FileEntry c{.s = "s-c", .m = 30, .c = "/home/me/project", .a = "fix login"};
  FileEntry d{.s = "s-d", .m = 40, .a = "fix login"};
  put("p1/a", a);
  put("p1/b", b);
  put("p1/c", c);
  put("p1/d", d);
  auto r = history_search(*ix, "Fix  Login", {"/home/me/proj/"}, 10);
  ASSERT_EQ(r.sessions.size(), 2u);
  EXPECT_EQ(r.sessions[0].session_id, "s-a");
  EXPECT_EQ(r.sessions[0].matched_in, "title");
  EXPECT_FALSE(r.sessions[0].snippet);
  EXPECT_EQ(r.sessions[1].session_id, "s-b");
  EXPECT_EQ(r.sessions[1].matched_in, "prompt");
  EXPECT_EQ(*r.sessions[1].snippet, std::string(40, 'x') + "login here" + std::string(110, 'y'));
  EXPECT_EQ(history_search(*ix, "fix", {"/"}, 0).sessions.size(), 1u);
  EXPECT_EQ(history_search(*ix, "fix", {"/"}, 500).sessions.size(), 3u);
  EXPECT_TRUE(history_search(*ix, "fix", {}, 10).sessions.empty());
  EXPECT_TRUE(history_search(*ix, "fix", {""}, 10).sessions.empty());
  // Two copies of one session: the newer decides, folder filter included.
  put("p2/a", FileEntry{.s = "s-a", .m = 99, .c = "/elsewhere", .a = "fix login"});
  EXPECT_EQ(history_search(*ix, "", {"/home/me/proj"}, 10).sessions.size(), 1u);
  EXPECT_TRUE(ascii_ci_match_at("xLOGIN", 1, "login"));
  EXPECT_FALSE(ascii_ci_match_at("\xc3\x84", 0, "\xc3\xa4"));
}

// ---- Rewrite

TEST(PathRewrite, BoundariesKeysAndEscapes) {
  RewriteRules rules = rewrite_rules_add({}, "/home/a/proj/", "/srv/b");
  ASSERT_EQ(rules.size(), 1u);
  for (std::string_view yes : {"/home/a/proj", "/home/a/proj/src/main.c", "cd /home/a/proj && make", "/home/a/proj\\x"})
    EXPECT_TRUE(rewrite_text(rules, yes)) << yes;
  for (std::string_view no : {"/home/a/project", "/home/a/proj.old", "/x/home/a/proj", "~/home/a/proj", "/home/a/proj-1"})
    EXPECT_FALSE(rewrite_text(rules, no)) << no;
  EXPECT_EQ(rewrite_json_line(rules, R"({"/home/a/proj":"/home/a/proj/x","n":1, "k" : "a\/b"})" "\n"),
            R"({"/home/a/proj":"/srv/b/x","n":1, "k" : "a\/b"})" "\n");
  EXPECT_EQ(rewrite_json_line(rules, "not json /home/a/proj\n"), "not json /home/a/proj\n");
  EXPECT_EQ(rewrite_jsonl_text(rules, "{\"a\":\"/home/a/proj\"}\nbad /home/a/proj\n{\"a\":\"/home/a/proj\"}"),
            "{\"a\":\"/srv/b\"}\nbad /home/a/proj\n{\"a\":\"/srv/b\"}");
  EXPECT_TRUE(rewrite_rules_add({}, "", "/x").empty());
  EXPECT_TRUE(rewrite_rules_add({}, "/x/", "/x").empty());
  RewriteRules two = rewrite_rules_add(rewrite_rules_add({}, "/a/b", "/1"), "/a/b/c", "/2");
  EXPECT_EQ(rewrite_text(two, "/a/b/c/d"), "/2/d");
  std::string deep = std::string(129, '[') + "\"/home/a/proj\"" + std::string(129, ']');
  EXPECT_EQ(rewrite_json_line(rules, deep), deep);
}

// ---- Prepare-reopen

struct ReopenFixture {
  TempDir t{"reopen-test"};
  fsys::path root = t / "projects";
  fsys::path staging = t / "tmp";
  fsys::path source = root / "-old-cwd" / (kId1 + ".jsonl");
  fsys::path target = root / project_dir_name("/new/cwd") / (kId1 + ".jsonl");
  ReopenFixture() {
    write(source, user("/old/cwd", "edit /old/cwd/a.c") + R"({"type":"x","gitBranch":"feature"})" "\n");
    write(root / "-old-cwd" / kId1 / "notes.json", R"({"path":"/old/cwd/a.c"})");
    fsys::create_symlink("/etc/passwd", root / "-old-cwd" / kId1 / "link");
  }
};

TEST(PrepareReopen, CopiesRewritingAndNeverClobbers) {
  ReopenFixture f;
  EXPECT_EQ(project_dir_name("/home/ana/my.app"), "-home-ana-my-app");
  auto r = history_prepare_reopen_at(f.root, f.staging, kId1, "/new/cwd");
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.branch, "feature");
  EXPECT_NE(slurp(f.target).find("\"cwd\":\"/new/cwd\""), std::string::npos);
  EXPECT_NE(slurp(f.target).find("edit /new/cwd/a.c"), std::string::npos);
  EXPECT_EQ(slurp(f.target.parent_path() / kId1 / "notes.json"), R"({"path":"/new/cwd/a.c"})");
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(f.target.parent_path() / kId1 / "link")));
  EXPECT_TRUE(fsys::is_empty(f.staging));
  // Repeated: the same bytes, success.
  EXPECT_FALSE(history_prepare_reopen_at(f.root, f.staging, kId1, "/new/cwd").error);
  // Other bytes at the target: refused, target untouched.
  write(f.target, "mine\n");
  struct timespec old[2] = {{0, UTIME_OMIT}, {1000, 0}};  // the source stays the newest copy
  ::utimensat(AT_FDCWD, f.target.c_str(), old, 0);
  EXPECT_EQ(history_prepare_reopen_at(f.root, f.staging, kId1, "/new/cwd").error, "historyTargetExists");
  EXPECT_EQ(slurp(f.target), "mine\n");
  // Already the target's own transcript: nothing written.
  EXPECT_EQ(history_prepare_reopen_at(f.root, f.staging, kId1, "/old/cwd").branch, "feature");
  for (std::string bad : {std::string(), std::string("a/b"), std::string("a.b"), std::string(129, 'a')})
    EXPECT_EQ(history_prepare_reopen_at(f.root, f.staging, bad, "/new/cwd").error, "badRequest");
  EXPECT_EQ(history_prepare_reopen_at(f.root, f.staging, kId1, "rel").error, "badRequest");
  EXPECT_EQ(history_prepare_reopen_at(f.root, f.staging, kId2, "/new/cwd").error, "historyNotFound");
}

// Links planted in the projects folder that lead out of it are never
// followed: not to a transcript elsewhere, not to a session folder
// elsewhere, not to a target folder or file elsewhere.
TEST(PrepareReopen, LinksOutOfTheProjectsFolderAreRefused) {
  TempDir outside("reopen-outside");
  write(outside / "stolen" / (kId2 + ".jsonl"), user("/secret/cwd", "secret") + "\n");
  write(outside / "private" / "key", "secret bytes");
  {
    ReopenFixture f;
    fsys::create_symlink(outside / "stolen", f.root / "-planted");
    EXPECT_EQ(history_prepare_reopen_at(f.root, f.staging, kId2, "/new/cwd").error, "historyNotFound");
    EXPECT_FALSE(fsys::exists(f.root / project_dir_name("/new/cwd")));
  }
  {
    // A link inside the projects folder is still followed.
    ReopenFixture f;
    fsys::create_directories(f.root / "-moved");
    fsys::rename(f.source, f.root / "-moved" / (kId1 + ".jsonl"));
    fsys::remove_all(f.root / "-old-cwd");
    fsys::create_symlink(f.root / "-moved", f.root / "-old-cwd");
    auto r = history_prepare_reopen_at(f.root, f.staging, kId1, "/new/cwd");
    EXPECT_FALSE(r.error) << *r.error;
    EXPECT_TRUE(fsys::is_regular_file(f.target));
  }
  {
    ReopenFixture f;
    fsys::remove_all(f.root / "-old-cwd" / kId1);
    fsys::create_symlink(outside / "private", f.root / "-old-cwd" / kId1);
    auto r = history_prepare_reopen_at(f.root, f.staging, kId1, "/new/cwd");
    EXPECT_FALSE(r.error) << *r.error;
    EXPECT_TRUE(fsys::is_regular_file(f.target));
    EXPECT_FALSE(fsys::exists(f.target.parent_path() / kId1 / "key"));
  }
  for (bool folder : {true, false}) {
    ReopenFixture f;
    TempDir elsewhere("reopen-elsewhere");
    if (folder) {
      fsys::create_symlink(elsewhere.path(), f.target.parent_path());
    } else {
      fsys::create_directories(f.target.parent_path());
      fsys::create_symlink(elsewhere / "t.jsonl", f.target);
    }
    EXPECT_EQ(history_prepare_reopen_at(f.root, f.staging, kId1, "/new/cwd").error, "historyTargetExists") << folder;
    EXPECT_TRUE(fsys::is_empty(elsewhere.path())) << folder;
  }
}

// A failure at any step leaves the projects root as it was before the
// request; success leaves the whole copy. Never a half state.
TEST(PrepareReopen, FailureAtEveryStepRollsBack) {
  for (std::string_view at : {"staged", "folder", "sessionFolder", "installed"}) {
    ReopenFixture f;
    ReopenFaults faults;
    faults.at = [at](std::string_view step) -> std::optional<std::error_code> {
      if (step == at) return std::make_error_code(std::errc::no_space_on_device);
      return std::nullopt;
    };
    auto r = history_prepare_reopen_at(f.root, f.staging, kId1, "/new/cwd", faults);
    EXPECT_EQ(r.error, "historyIo") << at;
    EXPECT_FALSE(fsys::exists(f.target.parent_path())) << at;
    EXPECT_TRUE(fsys::is_empty(f.staging)) << at;
    EXPECT_EQ(slurp(f.source).find("/new/cwd"), std::string::npos);
  }
}

// The engine killed at any step of a prepare-reopen: the target transcript
// is either absent or whole (it is installed by one link), and asking again
// finishes the job.
TEST(PrepareReopen, CrashLeavesOldOrNewState) {
  std::string whole;
  {
    ReopenFixture ok;
    ASSERT_FALSE(history_prepare_reopen_at(ok.root, ok.staging, kId1, "/new/cwd").error);
    whole = slurp(ok.target);
  }
  for (std::string_view at : {"staged", "folder", "sessionFolder", "installed"}) {
    ReopenFixture f;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ReopenFaults faults;
      faults.at = [at](std::string_view step) -> std::optional<std::error_code> {
        if (step == at) ::_exit(9);  // no unwinding, no rollback: a crash
        return std::nullopt;
      };
      history_prepare_reopen_at(f.root, f.staging, kId1, "/new/cwd", faults);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << at;
    if (fsys::exists(f.target)) {
      EXPECT_EQ(slurp(f.target), whole) << at;
    }
    EXPECT_EQ(at == "installed", fsys::exists(f.target)) << at;
    auto again = history_prepare_reopen_at(f.root, f.staging, kId1, "/new/cwd");
    EXPECT_FALSE(again.error) << at << " " << again.error.value_or("");
    EXPECT_EQ(slurp(f.target), whole) << at;
  }
}

// ---- Hydrate

TEST(HydrateLookup, SessionAndLatestAttributable) {
  TempDir t;
  fsys::path home = t / "home", cwd = t / "work";
  fsys::create_directories(cwd);
  fsys::create_directory_symlink(cwd, t / "link");
  fsys::path projects = claude_projects_folder(home);
  fsys::path own = projects / project_dir_name(cwd);
  write(own / (kId1 + ".jsonl"), R"({"entrypoint":"cli"})" "\n");
  write(own / (kId2 + ".jsonl"), R"({"entrypoint":"sdk-ts"})" "\n");
  write(own / "bad id.jsonl", "{}\n");
  write(projects / "-other" / "s3.jsonl", R"({"cwd":")" + cwd.string() + "\"}\n");
  write(projects / "-other" / "s4.jsonl", R"({"cwd":"/not/here"})" "\n");
  EXPECT_EQ(claude_transcript_find(home, cwd.string(), kId1), own / (kId1 + ".jsonl"));
  EXPECT_EQ(claude_transcript_find(home, (t / "link").string(), kId1), own / (kId1 + ".jsonl"));
  EXPECT_EQ(claude_transcript_find(home, cwd.string(), "s3"), projects / "-other" / "s3.jsonl");
  EXPECT_FALSE(claude_transcript_find(home, cwd.string(), "s4"));
  EXPECT_FALSE(claude_transcript_find(home, cwd.string(), std::string(129, 'a')));
  EXPECT_EQ(find_latest_attributable(home, cwd.string()), own / (kId1 + ".jsonl"));
  EXPECT_TRUE(claude_transcript_exists({{"HOME", home.string()}}, cwd.string(), kId1));
  EXPECT_FALSE(claude_transcript_exists({{"HOME", home.string()}}, cwd.string(), "gone"));
}

TEST(HydrateWindowReader, PagesBackwardsWithCountsThatAddUp) {
  TempDir t;
  fsys::path p = t / "s.jsonl";
  std::string all;
  size_t lines = 0;
  for (int i = 0; i < 6000; ++i, ++lines) all += R"({"n":)" + std::to_string(i) + R"(,"pad":")" + std::string(900, 'p') + "\"}\n";
  all += "[]\n   \n";
  lines += 2;
  write(p, all);
  const uint64_t budget = 1 << 20;
  std::optional<uint64_t> before;
  uint64_t seen = 0;
  uint64_t prev_elided = lines;
  int pages = 0;
  for (;; ++pages) {
    auto w = hydrate_read_window(p, budget, before);
    ASSERT_TRUE(w);
    uint64_t in_window = w->records.size() + w->skipped + (pages == 0 ? 1 : 0);  // the blank line
    EXPECT_EQ(w->elided + in_window, prev_elided) << pages;
    prev_elided = w->elided;
    seen += w->records.size();
    if (pages > 0) {
      EXPECT_LT(prefix_last_scanned(), 1u << 20) << pages;
    }
    if (w->window_start == 0) break;
    before = w->window_start;
  }
  EXPECT_EQ(seen, 6000u);
  EXPECT_GT(prefix_cache_checkpoints(p), 0u);
  // A cut line at the window's end is dropped and counted.
  auto cut = hydrate_read_window(p, budget, 950);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->records.size(), 1u);
  EXPECT_EQ(cut->elided, 1u);
  EXPECT_TRUE(hydrate_read_window(p, budget, 0)->records.empty());
  // A last line still being written is neither sent nor counted bad.
  std::ofstream(p, std::ios::app) << R"({"n":)";
  auto tail = hydrate_read_window(p, budget, std::nullopt);
  EXPECT_EQ(tail->skipped, 1u);  // the "[]" line only
}

TEST(HydrateWindowReader, ProtoDuplicatesAreReencoded) {
  EXPECT_EQ(hydrate_parse_record(R"({"__proto__":1,"a":{"__proto__":2,"__proto__":3}})"),
            R"({"__proto__":1,"a":{"__proto__":3}})");
  EXPECT_EQ(hydrate_parse_record(R"({"__proto__": 1})"), R"({"__proto__": 1})");
  EXPECT_FALSE(hydrate_parse_record("42"));
  EXPECT_FALSE(hydrate_parse_record("{} x"));
}

std::string nested_value(int levels) {
  std::string t;
  for (int i = 1; i < levels; ++i) t += R"({"a":)";
  t += "{}";
  for (int i = 1; i < levels; ++i) t += "}";
  return t;
}

// The window's fast check of each line must take and refuse exactly what
// the record reader does, and give the same text: every hostile line here
// is read through the window and, alone, through the reader after the
// mend and trim every line gets.
TEST(HydrateWindowReader, EachLineIsReadAsTheRecordReaderReadsIt) {
  const std::vector<std::string> lines = {
      R"({"a":1})",
      "  {\"a\" : [1, 2]}\t\r",
      "\xc2\xa0{\"nbsp\":1}\xe2\x80\x83",  // Unicode spaces around
      "{\"bad\":\"\xff\"}",                 // mended, then a record
      "\xff{\"a\":1}",
      "{\"a\":1}\xc0\xa0",                  // an overlong space after it
      "{\"e\":\"\xed\xa0\x80\"}",            // a surrogate written as UTF-8
      "{\"o\":\"\xe0\x80\xaf\"}",            // overlong
      "{\"p\":\"\xf4\x90\x80\x80\"}",        // past U+10FFFF
      "{\"c\":\"\xe2\x82\"}",                // cut short
      "{\"\xc3\xa9\":\"\xf0\x9f\x98\x80\"}",    // valid, outside ASCII
      R"({"__proto__":1,"__proto__":2})",
      R"({"__pro\u0074o__":1,"__proto__":2})",
      R"({"x":{"__proto__":1},"y":{"__proto__":2}})",
      R"({"__proto__":{"__proto__":1}})",
      R"({"n":1e400})",
      R"({"n":-0,"m":1.5e-300,"k":18446744073709551616})",
      R"({"a":1} x)",
      R"({"a":1}{"b":2})",
      R"({"a":[1,]})",
      R"({"a":NaN})",
      "[1,2]",
      "42",
      "\xef\xbb\xbf{\"bom\":1}",
      nested_value(128),
      nested_value(129),
      R"({"k":"\ud83d\ude00 \" \\ \/"})",
      std::string("{\"z\":\"\x00\"}", 8),
      "{\"t\":\"a\tb\"}",
      // Longer than one read of the window: gathered whole.
      R"({"long":")" + std::string(600000, 'l') + R"("})",
      R"({"last":true})",
  };
  std::vector<std::string> want;
  uint64_t refused = 0;
  for (const std::string& raw : lines) {
    std::string mended = text::utf8_valid(raw) ? raw : text::utf8_lossy(raw);
    std::string_view t = mended;
    while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
    t = trim_unicode(t);
    if (t.empty()) continue;
    if (auto r = hydrate_parse_record(t)) {
      want.push_back(*r);
    } else {
      ++refused;
    }
  }
  TempDir dir;
  fsys::path p = dir / "hostile.jsonl";
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  write(p, all);
  auto w = hydrate_read_window(p, kHydrateBudget, std::nullopt);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->records.to_strings(), want);
  EXPECT_EQ(w->skipped, refused);
  EXPECT_GE(want.size(), 8u);
  EXPECT_GE(refused, 8u);
  // The same window again: the lines found plain are not checked again,
  // the answer is the same.
  auto again = hydrate_read_window(p, kHydrateBudget, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->records.to_strings(), want);
  EXPECT_EQ(again->skipped, refused);
  // Changed in place to the same size, the last record now refused: what
  // was known of the old bytes is not used.
  const auto mtime = fsys::last_write_time(p);
  std::string changed = all;
  changed[changed.rfind(R"({"last":true})")] = '[';
  write(p, changed);
  fsys::last_write_time(p, mtime + std::chrono::seconds(2));
  auto after = hydrate_read_window(p, kHydrateBudget, std::nullopt);
  ASSERT_TRUE(after);
  want.pop_back();
  EXPECT_EQ(after->records.to_strings(), want);
  EXPECT_EQ(after->skipped, refused + 1);
}

// The window is read in pieces into one block its records point into: a
// record is its whole line wherever the pieces end, whether a line feed
// falls just before, on or after a piece's edge, a record spans several
// pieces, or the window ends on a record's end or inside one. The answer's
// texts stay valid after the window that read them is gone.
TEST(HydrateWindowReader, RecordsAreWholeLinesWhereverTheReadsEnd) {
  constexpr size_t kPiece = 262144;
  TempDir dir;
  fsys::path p = dir / "pieces.jsonl";
  std::string all;
  std::vector<std::string> lines;
  auto add = [&](size_t feed_at) {  // a record whose line feed lands at `feed_at`
    const size_t pad = feed_at - all.size() - 8;
    lines.push_back(R"({"p":")" + std::string(pad, 'q') + R"("})");
    all += lines.back() + "\n";
  };
  add(kPiece - 1);          // the last byte of the first piece
  add(2 * kPiece);          // the first byte of the third
  add(3 * kPiece + 1);      // the second byte of the fourth
  add(5 * kPiece + 5);      // across two edges
  add(6 * kPiece + 20);
  write(p, all);
  struct Case {
    uint64_t before;
    size_t records;
    uint64_t elided;
  };
  const std::vector<Case> cases = {
      {all.size(), lines.size(), 0},
      {kPiece, 1, 0},          // ends on the first line feed
      {2 * kPiece + 1, 2, 0},  // just past the second
      {2 * kPiece, 1, 1},      // the second's line feed left out: cut
      {2 * kPiece + 1000, 2, 1},
      {5 * kPiece + 6, 4, 0},  // the end of the long record
      {5 * kPiece + 5, 3, 1},
  };
  for (const Case& c : cases) {
    container::TextList kept;
    {
      auto w = hydrate_read_window(p, 8 << 20, c.before);
      ASSERT_TRUE(w) << c.before;
      EXPECT_EQ(w->elided, c.elided) << c.before;
      kept = w->records;
    }
    ASSERT_EQ(kept.size(), c.records) << c.before;
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], lines[i]) << c.before << " " << i;
  }
}

// The line count before a window is what a plain count gives, for line
// feeds at every place in the reads and the vector lanes.
TEST(HydrateWindowReader, LinesBeforeTheWindowAreCountedExactly) {
  TempDir dir;
  fsys::path p = dir / "count.jsonl";
  std::string all;
  uint32_t seed = 7;
  // Past 16 MiB before the window: the first count runs side by side.
  while (all.size() < (17u << 20) + 12345) {
    seed = seed * 1103515245 + 12345;
    all += R"({"p":")" + std::string((seed >> 16) % 300, 'x') + "\"}\n";
    if (seed % 5 == 0) all += "\n\n";
  }
  write(p, all);
  for (uint64_t budget : {uint64_t{4096}, uint64_t{1} << 20, uint64_t{(1 << 20) + 17}}) {
    auto w = hydrate_read_window(p, budget, std::nullopt);
    ASSERT_TRUE(w);
    uint64_t before = static_cast<uint64_t>(std::count(all.begin(), all.begin() + w->window_start, '\n'));
    EXPECT_EQ(w->elided, before) << budget;
    // Paging back from there counts from the checkpoints the first made.
    const uint64_t back_end = w->window_start - 100;
    auto back = hydrate_read_window(p, budget, back_end);
    ASSERT_TRUE(back);
    before = static_cast<uint64_t>(std::count(all.begin(), all.begin() + back->window_start, '\n'));
    // A line cut at the window's end is counted with those before it.
    EXPECT_EQ(back->elided, before + (all[back_end - 1] != '\n')) << budget;
  }
  // Shorter than it was when the count began: a window of what is there.
  std::filesystem::resize_file(p, all.size() / 2);
  auto cut = hydrate_read_window(p, 4096, std::nullopt);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->elided, static_cast<uint64_t>(std::count(all.begin(), all.begin() + cut->window_start, '\n')));
}

}  // namespace
}  // namespace quorrin::history
