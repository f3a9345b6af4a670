/*
 * Exercises the UI state code on real files in a TestApp folder: the written JSON form, merging
 * and its limits, read-only and corrupt files, failures, and patches from several processes. Most
 * file tests write a state file, apply a patch given as JSON text, then compare the returned
 * state, the bytes on disk and the captured log lines. The newer-schema warning and the last-write
 * fingerprint are process-wide, so they outlive a single test.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "plugin/ui_state/ui_state.h"
#include "plugin/vuvudazid/fingerprint.h"
#include "plugin/vuvudazid/test_support.h"

namespace quorrin::ui_state {
namespace {

using vuvudazid::testing::any_line;
using vuvudazid::testing::LogCapture;
using vuvudazid::testing::TestApp;
namespace stdfs = std::filesystem;

// A patch as the page sends it: its text, parsed before it is read.
std::expected<UiStatePatch, std::string> patch_read_text(std::string_view text) {
  // With an error_code, malformed text comes back as an error value instead of an exception, so it
  // can be tested like a wrong shape.
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return std::unexpected(ec.message());
  return ui_state_patch_read(v);
}

// For patches expected to be valid. A bad one is recorded as a test failure and an empty patch is
// returned, so the calling test runs on.
UiStatePatch patch_of(std::string_view text) {
  auto p = patch_read_text(text);
  EXPECT_TRUE(p) << p.error();
  return p ? *p : UiStatePatch{};
}

stdfs::path state_path(TestApp& app) { return app.agents_dir() / "ui-state.json"; }

std::vector<stdfs::path> quarantined(TestApp& app) {
  std::vector<stdfs::path> out;
  for (const auto& e : stdfs::directory_iterator(app.agents_dir())) {
    if (e.path().filename().string().starts_with("ui-state.json.corrupt-")) out.push_back(e.path());
  }
  // Directory iteration has no fixed order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UiStateSerialize, WrittenForm) {
  UiState s;
  EXPECT_EQ(ui_state_serialize(s), R"({"schemaVersion":1,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{}})");
  s.active_agent_id = "a1";
  s.composer_drafts["k"] = "quote \" backslash \\ newline \n bell \x07";
  s.saved_drafts["empty"] = {};
  s.saved_drafts["two"] = {"x", ""};
  // Keys inside a kept object hold their order, z before a, whereas the draft maps are written in
  // sorted key order.
  s.extra["theme"] = boost::json::object{{"z", 1}, {"a", 2}};
  s.read_only = true;
  std::string text = ui_state_serialize(s);
  EXPECT_EQ(text,
            R"({"schemaVersion":1,"activeAgentId":"a1","composerDrafts":{"k":"quote \" backslash \\ newline \n bell \u0007"},)"
            R"("savedDrafts":{"empty":[],"two":["x",""]},"theme":{"z":1,"a":2},"readOnly":true})");
  auto back = json::from_text<UiState>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->composer_drafts, s.composer_drafts);
}

TEST(UiStateFile, MissingAndEmptyObject) {
  TestApp app;
  EXPECT_EQ(ui_state_serialize(ui_state_read_file(app.folders)),
            R"({"schemaVersion":1,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{}})");
  app.write(state_path(app), "{}");
  // A file that names no version reads as 0, not as the struct's default of 1. The empty patch
  // that follows still writes the file and stamps it with 1.
  EXPECT_EQ(ui_state_read_file(app.folders).schema_version, 0u);
  auto patched = ui_state_apply_patch(app.folders, patch_of("{}"));
  ASSERT_TRUE(patched);
  EXPECT_EQ(app.read(state_path(app)), R"({"schemaVersion":1,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{}})");
  // The recorded fingerprint must match the bytes on disk, or a comparison of the two would take
  // the app's own write for a foreign one.
  EXPECT_EQ(vuvudazid::ui_state_last_write().get(), vuvudazid::vuvudazid_fingerprint(app.read(state_path(app))));
}

TEST(UiStateFile, PatchMergesAndKeepsUnknownKeys) {
  TestApp app;
  app.write(state_path(app), R"({"schemaVersion":1,"theme":{"b":[1,2],"a":null},"composerDrafts":{"keep":"k","drop":"d","null":"n"}})");
  // One character over the limit, so exactly one is cut.
  std::string long_ascii(100001, 'a');
  std::string wide;
  // 40000 characters of 4 bytes each make 160000 bytes: above the limit if bytes were counted,
  // below it in characters, so the text must survive whole.
  for (int i = 0; i < 40000; ++i) wide += "\U0001F600";
  std::string saved = "[";
  // Builds "e1" to "e25". The limit of 20 drops the first five, which is why "e6" is expected at
  // the front.
  for (int i = 1; i <= 25; ++i) saved += (i > 1 ? "," : "") + std::string("\"e") + std::to_string(i) + "\"";
  saved += "]";
  // The draft key named "null" has the JSON value null and is removed, just like "drop" with its
  // empty text. The unknown key "ignored" in the patch is dropped without an error, while the
  // unknown "theme" in the file is kept.
  auto r = ui_state_apply_patch(
      app.folders, patch_of(R"({"activeAgentId":"ag","composerDrafts":{"drop":"","null":null,"long":")" + long_ascii +
                            R"(","wide":")" + wide + R"("},"savedDrafts":{"many":)" + saved +
                            R"(,"big":[")" + std::string(20001, 'b') + R"("],"gone":null},"ignored":5})"));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->active_agent_id, "ag");
  EXPECT_EQ(r->composer_drafts.at("keep"), "k");
  EXPECT_FALSE(r->composer_drafts.contains("drop"));
  EXPECT_FALSE(r->composer_drafts.contains("null"));
  EXPECT_EQ(r->composer_drafts.at("long").size(), 100000u);
  EXPECT_EQ(r->composer_drafts.at("wide"), wide);  // under 100000 characters, whatever its bytes
  ASSERT_EQ(r->saved_drafts.at("many").size(), 20u);
  EXPECT_EQ(r->saved_drafts.at("many").front(), "e6");
  EXPECT_EQ(r->saved_drafts.at("big")[0].size(), 20000u);
  std::string file = app.read(state_path(app));
  EXPECT_NE(file.find(R"("theme":{"b":[1,2],"a":null})"), std::string::npos);
  EXPECT_EQ(file.find("ignored"), std::string::npos);

  // Null clears the agent and an empty list removes its key; "big" is not mentioned and stays.
  r = ui_state_apply_patch(app.folders, patch_of(R"({"activeAgentId":null,"savedDrafts":{"many":[]}})"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->active_agent_id);
  EXPECT_FALSE(r->saved_drafts.contains("many"));
  EXPECT_TRUE(r->saved_drafts.contains("big"));
  // Read from disk again, to show that a draft neither patch named has survived both rewrites.
  EXPECT_EQ(ui_state_read_file(app.folders).composer_drafts.at("keep"), "k");
}

TEST(UiStateFile, PatchShapeErrors) {
  // Wrong types at each level, an array with more elements than the patch has fields, and text
  // that already fails in the JSON parser.
  for (std::string_view bad : {R"({"activeAgentId":5})", R"({"composerDrafts":[]})", R"({"savedDrafts":{"k":[1]}})",
                               R"({"composerDrafts":{"k":7}})", R"([null,{},{},1])", R"([5])", "nope"}) {
    EXPECT_FALSE(patch_read_text(bad)) << bad;
  }
  EXPECT_TRUE(patch_read_text(R"({"composerDrafts":null,"savedDrafts":null})"));
  // Its fields in order as an array, each of them free to be left out.
  EXPECT_EQ(patch_of("[]").active_agent_id.state, PatchText::absent);
  // The first array element is activeAgentId, so a null there means clear, while the empty array
  // above leaves the field absent.
  EXPECT_EQ(patch_of("[null]").active_agent_id.state, PatchText::null);
  auto full = patch_of(R"(["ag",{"k":"draft"},{"k":["a"]}])");
  EXPECT_EQ(full.active_agent_id.value, "ag");
  EXPECT_EQ(full.composer_drafts->at("k"), "draft");
  EXPECT_EQ(full.saved_drafts->at("k")->at(0), "a");
}

TEST(UiStateFile, NewerSchemaIsReadOnlyAndNeverRewritten) {
  TestApp app;
  LogCapture logs;
  // Apart from its version, this text breaks schema 1: a number as agent id and a string for a
  // map. It loads only because the version is looked at before the rest.
  const std::string newer = R"({"schemaVersion":2,"activeAgentId":7,"composerDrafts":"not even a map"})";
  app.write(state_path(app), newer);
  auto loaded = ui_state_read_file(app.folders);
  EXPECT_EQ(ui_state_serialize(loaded),
            R"({"schemaVersion":2,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{},"readOnly":true})");
  auto r = ui_state_apply_patch(app.folders, patch_of(R"({"activeAgentId":"x"})"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->read_only);
  EXPECT_EQ(app.read(state_path(app)), newer);
  // Warned once per process, however often such a file is read.
  auto lines = logs.take();
  // At most one line rather than exactly one, because the flag may already have been set earlier
  // in the same process.
  EXPECT_LE(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("ui_state.newer_schema found=2 readable=1") != std::string::npos; }),
            1);
  ui_state_read_file(app.folders);
  EXPECT_FALSE(any_line(logs.take(), "newer_schema"));

  // Here the schema is readable and the file's own readOnly flag stops the patch: the stored agent
  // id comes back and "x" is ignored.
  app.write(state_path(app), R"({"schemaVersion":1,"readOnly":true,"activeAgentId":"kept"})");
  r = ui_state_apply_patch(app.folders, patch_of(R"({"activeAgentId":"x"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->active_agent_id, "kept");
}

TEST(UiStateFile, CorruptFileIsQuarantinedNeverOverwritten) {
  TestApp app;
  LogCapture logs;
  app.write(state_path(app), "not json");
  EXPECT_FALSE(ui_state_read_file(app.folders).active_agent_id);
  EXPECT_TRUE(any_line(logs.take(), "[vuvudazid] WARN ui_state.unparseable path=" + state_path(app).string()));
  EXPECT_TRUE(quarantined(app).empty());  // a read leaves it where it is

  auto r = ui_state_apply_patch(app.folders, patch_of(R"({"activeAgentId":"a"})"));
  ASSERT_TRUE(r) << r.error().chain();
  auto moved = quarantined(app);
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(app.read(moved[0]), "not json");
  std::string name = moved[0].filename().string();
  // The prefix is 22 characters long, 13 for the file name and 9 for ".corrupt-". What follows
  // must be digits only, so the first quarantined file carries no "-n" suffix.
  EXPECT_EQ(name.substr(0, 22), "ui-state.json.corrupt-");
  EXPECT_EQ(name.substr(22).find_first_not_of("0123456789"), std::string::npos);
  EXPECT_TRUE(any_line(logs.take(), "WARN ui_state.quarantined path=" + state_path(app).string() + " to=" + moved[0].string()));
  EXPECT_EQ(app.read(state_path(app)), R"({"schemaVersion":1,"activeAgentId":"a","composerDrafts":{},"savedDrafts":{}})");

  // Two more corrupt files: the second takes the name with "-1" (or a new
  // second's name); nothing quarantined before is replaced.
  // A schema version past 32 bits is corrupt, not a newer schema.
  for (std::string body : {"", "{\"composerDrafts\":{\"k\":null}}", "{\"schemaVersion\":4294967296}"}) {
    app.write(state_path(app), body);
    ASSERT_TRUE(ui_state_apply_patch(app.folders, patch_of("{}")));
  }
  moved = quarantined(app);
  // One file from the first part of the test plus three from the loop.
  ASSERT_EQ(moved.size(), 4u);
  // Compared as a multiset because the names depend on the clock, so their sorted order need not
  // be the order of creation.
  std::multiset<std::string> bodies;
  for (const auto& m : moved) bodies.insert(app.read(m));
  EXPECT_EQ(bodies, (std::multiset<std::string>{"not json", "", "{\"composerDrafts\":{\"k\":null}}",
                                                "{\"schemaVersion\":4294967296}"}));
}

TEST(UiStateFile, FailuresLeaveTheFileAndAreLogged) {
  TestApp app;
  LogCapture logs;
  // The byte 0xff never occurs in UTF-8.
  const std::string bad_utf8 = "{\"activeAgentId\":\"\xff\"}";
  app.write(state_path(app), bad_utf8);
  EXPECT_FALSE(ui_state_read_file(app.folders).active_agent_id);
  EXPECT_TRUE(any_line(logs.take(), "ui_state.load_failed path=" + state_path(app).string() +
                                        " err=ui-state file is unreadable: " + state_path(app).string() + " is not valid UTF-8"));
  auto r = ui_state_apply_patch(app.folders, patch_of("{}"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(any_line(logs.take(), "WARN ui_state.patch_failed path=" + state_path(app).string()));
  EXPECT_EQ(app.read(state_path(app)), bad_utf8);
  // A file that is not UTF-8 counts as unreadable rather than corrupt, so it is not moved aside.
  EXPECT_TRUE(quarantined(app).empty());

  stdfs::remove(state_path(app));
  // A regular file left under this name would make create_directories fail, so it is removed
  // first.
  stdfs::remove(app.agents_dir() / "ui-state.json.lock");
  stdfs::create_directories(app.agents_dir() / "ui-state.json.lock");  // the lock cannot be opened
  r = ui_state_apply_patch(app.folders, patch_of("{}"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().chain().starts_with("acquire ui-state lock: open vuvudazid lock "));
  stdfs::remove(app.agents_dir() / "ui-state.json.lock");
  // A directory under the temporary name that this process will use makes the write step fail. The
  // message must therefore start with "write " and not "rename ", and no state file may appear.
  stdfs::create_directories(state_path(app).replace_extension("tmp" + std::to_string(::getpid())));
  r = ui_state_apply_patch(app.folders, patch_of("{}"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("write ")) << r.error().chain();
  EXPECT_FALSE(stdfs::exists(state_path(app)));
}

// Each patch reads the whole file, adds one key and writes it all back, so two that overlapped
// without the lock would lose a key. The keys "c0-0" to "c2-9" are all distinct, so the final
// count shows any loss.
TEST(UiStateFile, TwoProcessesPatchingLoseNothing) {
  TestApp app;
  stdfs::create_directories(app.agents_dir());
  constexpr int kChildren = 3, kPatches = 10;
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A child reports through its exit status alone. It leaves with _exit, so neither the
      // destructor of the TestApp it shares with the parent nor the test runner's own ending runs
      // in the child.
      int ok = 0;
      for (int i = 0; i < kPatches; ++i) {
        auto p = patch_read_text(R"({"composerDrafts":{"c)" + std::to_string(c) + "-" + std::to_string(i) + R"(":"x"}})");
        if (p && ui_state_apply_patch(app.folders, *p)) ++ok;
      }
      ::_exit(ok == kPatches ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is checked first; a child
    // killed by a signal fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 3 children with 10 patches each must leave 30 drafts.
  EXPECT_EQ(ui_state_read_file(app.folders).composer_drafts.size(), size_t(kChildren * kPatches));
}

}  // namespace
}  // namespace quorrin::ui_state
