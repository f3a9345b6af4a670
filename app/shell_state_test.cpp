/*
 * Checks the settings document from parsing up to concurrent updates, against real files in a
 * temporary folder. The first tests pin what the parser accepts, the exact text written and the
 * start-up load. The Update tests then run the locked update and the save with a fresh folder,
 * state and log capture each, and compare file, memory and log lines. The last one forks several
 * writers to show that the lock and the re-read together keep every change.
 */
#include "app/shell_state.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"

namespace quorrin::app {
namespace {

using test_support::LogCapture;
using test_support::TempDir;

// Truncates an existing file; binary mode keeps the bytes as given, which the invalid UTF-8 case
// relies on.
void write(const stdfs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }
// Any read error gives "<missing>", which is not valid JSON, so parsing it fails as well.
std::string read(const stdfs::path& p) { return fs::read_file(p).value_or("<missing>"); }

TEST(ShellSettingsParse, ReadingRules) {
  // White space around the object is allowed and absent members take the struct's defaults.
  // enabled_apps is empty here; the "agents" entry belongs to shell_vuvudazid_default alone.
  auto empty = shell_vuvudazid_parse(" {}\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->schema_version, 1u);
  EXPECT_TRUE(empty->enabled_apps.empty());
  EXPECT_FALSE(empty->last_active_app);
  EXPECT_TRUE(empty->windows.close_to_tray);

  // "a" appears twice in the map and the last value, false, wins. A repeated member of the record
  // itself is refused, as the list of bad texts shows. Schema version 7 is taken as it is.
  auto full = shell_vuvudazid_parse(
      R"({"schemaVersion":7,"enabledApps":{"b":false,"a":true,"a":false},"lastActiveApp":"b","windows":{"closeToTray":false}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->schema_version, 7u);
  EXPECT_EQ(full->enabled_apps, (std::map<std::string, bool>{{"a", false}, {"b", false}}));
  EXPECT_EQ(full->last_active_app, "b");
  EXPECT_FALSE(full->windows.close_to_tray);

  // An array fills the members by position: 2 is the schema version, {"x": true} the enabled apps,
  // null the last active app and [false] the windows record with close_to_tray false.
  auto arr = shell_vuvudazid_parse(R"([2, {"x": true}, null, [false]])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->schema_version, 2u);
  EXPECT_FALSE(arr->windows.close_to_tray);
  EXPECT_TRUE(shell_vuvudazid_parse(R"({"windows":{}})")->windows.close_to_tray);

  // The edges here: null is not the same as an absent windows; 4294967296 is one more than a
  // uint32_t holds; 1e2 is refused although its value is whole; a byte order mark, a comment or
  // text after the value is refused; an array may not have a fifth element.
  for (std::string_view bad : {R"({"windows":null})", R"({"schemaVersion":-1})", R"({"schemaVersion":1.5})",
                               R"({"schemaVersion":1e2})", R"({"schemaVersion":"1"})", R"({"schemaVersion":4294967296})",
                               R"({"schemaVersion":1,"schemaVersion":1})", R"({"windows":{"closeToTray":true,"closeToTray":true}})",
                               R"({"enabledApps":{"a":1}})", R"({"lastActiveApp":3})", "\xEF\xBB\xBF{}", "{} x",
                               "{} // c", R"([1,{},null,{},5])", "[]x", "", "nul"}) {
    EXPECT_FALSE(shell_vuvudazid_parse(bad)) << bad;
  }
}

TEST(ShellSettingsFile, LayoutAndUnknownKeysDropped) {
  auto doc = shell_vuvudazid_default();
  // The whole text is compared, so a change of indentation, member order or a newline at the end
  // fails here. An absent last active app is written as null.
  EXPECT_EQ(shell_vuvudazid_serialize(doc),
            "{\n  \"schemaVersion\": 1,\n  \"enabledApps\": {\n    \"agents\": true\n  },\n  \"lastActiveApp\": null,\n"
            "  \"windows\": {\n    \"closeToTray\": true\n  }\n}");
  // An empty map stays on one line as {}. The quote is escaped, while é is written as plain UTF-8.
  ShellVuvudazid none;
  none.last_active_app = "é\"x";
  EXPECT_EQ(shell_vuvudazid_serialize(none),
            "{\n  \"schemaVersion\": 1,\n  \"enabledApps\": {},\n  \"lastActiveApp\": \"é\\\"x\",\n"
            "  \"windows\": {\n    \"closeToTray\": true\n  }\n}");
  // Unknown keys are read past and not written back.
  auto read_past = shell_vuvudazid_parse(R"({"future":{"n":[1,2]},"windows":{"closeToTray":false,"later":1}})");
  // Unknown keys are passed over at both levels, "future" in the document and "later" inside
  // windows, and the known value beside them is still read.
  ASSERT_TRUE(read_past);
  EXPECT_FALSE(read_past->windows.close_to_tray);
  EXPECT_EQ(shell_vuvudazid_serialize(*read_past),
            "{\n  \"schemaVersion\": 1,\n  \"enabledApps\": {},\n  \"lastActiveApp\": null,\n"
            "  \"windows\": {\n    \"closeToTray\": false\n  }\n}");
}

TEST(ShellSettingsFile, StartupLoadDefaultsAndLeavesACorruptFileAlone) {
  TempDir dir;
  LogCapture logs;
  // With no file the defaults are used: one app, "agents", enabled, hence apps=1 enabled=1.
  // Loading does not create the file.
  auto missing = shell_vuvudazid_startup_load(dir.path());
  EXPECT_EQ(missing, shell_vuvudazid_default());
  EXPECT_TRUE(logs.has("[vuvudazid] INFO shell.vuvudazid-load apps=1 enabled=1 last_active=-"));
  EXPECT_FALSE(stdfs::exists(dir / "vuvudazid.json"));

  // Cut off in the middle of "true": valid UTF-8 but not valid JSON, so it reaches the parser and
  // gives the warning.
  write(dir / "vuvudazid.json", "{\"enabledApps\": {\"agents\": tru");
  logs.clear();
  EXPECT_EQ(shell_vuvudazid_startup_load(dir.path()), shell_vuvudazid_default());
  EXPECT_TRUE(logs.has("[vuvudazid] WARN shell.vuvudazid-corrupt path=" + (dir / "vuvudazid.json").string() +
                       " — using defaults"));
  // Start-up leaves the bad text in place byte for byte.
  EXPECT_EQ(read(dir / "vuvudazid.json"), "{\"enabledApps\": {\"agents\": tru");
  for (const auto& e : stdfs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "vuvudazid.json") << "nothing is copied aside";

  // The byte 0xff never occurs in UTF-8, so the text is dropped before the parser and no corrupt
  // line is logged.
  write(dir / "vuvudazid.json", "\xff\xfe{}");
  logs.clear();
  EXPECT_EQ(shell_vuvudazid_startup_load(dir.path()), shell_vuvudazid_default());
  EXPECT_FALSE(logs.has("corrupt"));

  // apps counts every entry and enabled only the true ones, so a=true and b=false give 2 and 1.
  write(dir / "vuvudazid.json", R"({"enabledApps":{"a":true,"b":false},"lastActiveApp":"a"})");
  logs.clear();
  shell_vuvudazid_startup_load(dir.path());
  EXPECT_TRUE(logs.has("[vuvudazid] INFO shell.vuvudazid-load apps=2 enabled=1 last_active=a"));
  logs.clear();
  // Without a folder nothing is read; the error text shows up in the warning.
  shell_vuvudazid_startup_load(std::unexpected(std::string("resolve app config dir: nope")));
  EXPECT_TRUE(logs.has("[vuvudazid] WARN shell.vuvudazid-path-failed err=resolve app config dir: nope"));
}

// gtest builds a new fixture for each test. state.doc starts without any enabled apps, so tests
// that need "agents" assign the defaults first.
class Update : public ::testing::Test {
 protected:
  std::expected<stdfs::path, std::string> dir_ok() { return dir.path(); }
  TempDir dir;
  ShellState state;
  LogCapture logs;
};

TEST_F(Update, ChangesAreSavedCommittedAndPeerChangesAdopted) {
  state.doc = shell_vuvudazid_default();
  // There is no file yet, so the update starts from memory and creates both the document and its
  // lock file.
  ASSERT_TRUE(shell_vuvudazid_update(state, dir_ok(), [](ShellVuvudazid& d) { d.last_active_app = "agents"; }));
  // The lock file stays behind after the unlock.
  EXPECT_TRUE(stdfs::exists(dir / "vuvudazid.json.lock"));
  auto on_disk = shell_vuvudazid_parse(read(dir / "vuvudazid.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->last_active_app, "agents");
  EXPECT_EQ(state.doc.last_active_app, "agents");
  // Disabling the last active app clears it; disabling another does not.
  ASSERT_TRUE(shell_vuvudazid_update(state, dir_ok(), [](ShellVuvudazid& d) { shell_vuvudazid_apply_app_enabled(d, "x", false); }));
  EXPECT_EQ(state.doc.last_active_app, "agents");
  // The unknown app "x" gets an entry with false.
  EXPECT_EQ(state.doc.enabled_apps.at("x"), false);
  ASSERT_TRUE(shell_vuvudazid_update(state, dir_ok(), [](ShellVuvudazid& d) { shell_vuvudazid_apply_app_enabled(d, "agents", false); }));
  EXPECT_FALSE(state.doc.last_active_app);
  // A hand edit (or another process) is the base of the next update.
  write(dir / "vuvudazid.json", R"({"schemaVersion":9,"enabledApps":{"peer":true},"later":"kept"})");
  logs.clear();
  // The file now differs from memory, so it becomes the base: version 9 and "peer" survive, and
  // the change is applied on top of them.
  ASSERT_TRUE(shell_vuvudazid_update(state, dir_ok(), [](ShellVuvudazid& d) { d.windows.close_to_tray = false; }));
  EXPECT_TRUE(logs.has("[vuvudazid] INFO shell.lock adopted_peer_change"));
  auto doc = shell_vuvudazid_parse(read(dir / "vuvudazid.json"));
  EXPECT_EQ(doc->schema_version, 9u);
  EXPECT_TRUE(doc->enabled_apps.at("peer"));
  EXPECT_FALSE(doc->windows.close_to_tray);
  // "later" has no field in the struct, so it is lost when the document is written again.
  EXPECT_EQ(read(dir / "vuvudazid.json").find("later"), std::string::npos);
}

TEST_F(Update, CorruptFileIsReplacedWithoutACopy) {
  state.doc = shell_vuvudazid_default();
  write(dir / "vuvudazid.json", "{broken");
  // "{broken" fails to parse, so memory is the base and the save replaces the file.
  ASSERT_TRUE(shell_vuvudazid_update(state, dir_ok(), [](ShellVuvudazid& d) { d.last_active_app = "a"; }));
  EXPECT_TRUE(logs.has("[vuvudazid] WARN shell.vuvudazid-corrupt on=write — keeping memory"));
  for (const auto& e : stdfs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("vuvudazid.json.corrupt")) << e.path();
  EXPECT_EQ(shell_vuvudazid_parse(read(dir / "vuvudazid.json"))->last_active_app, "a");
}

TEST_F(Update, FailuresLeaveFileAndMemoryAlone) {
  state.doc = shell_vuvudazid_default();
  // A folder where the file should be: reading fails with another error than "missing".
  stdfs::create_directory(dir / "vuvudazid.json");
  // The error is not "no such file", so the update stops before the change runs and the memory
  // copy stays without a last active app.
  auto r = shell_vuvudazid_update(state, dir_ok(), [](ShellVuvudazid& d) { d.last_active_app = "a"; });
  EXPECT_EQ(r.error(), "vuvudazidUnreadable");
  EXPECT_TRUE(logs.has("[vuvudazid] WARN shell.lock refresh_failed kind=Other"));
  EXPECT_FALSE(state.doc.last_active_app);
  stdfs::remove(dir / "vuvudazid.json");

  // The path's error text goes to the log, while the caller gets the fixed message.
  r = shell_vuvudazid_update(state, std::unexpected(std::string("resolve app config dir")), [](ShellVuvudazid&) {});
  EXPECT_EQ(r.error(), "failed to save vuvudazid settings");
  EXPECT_TRUE(logs.has("[vuvudazid] ERROR shell.vuvudazid-save-failed err=resolve app config dir"));

  state.poisoned = true;
  // The snapshot refuses before the file is read or written, so no document appears.
  r = shell_vuvudazid_update(state, dir_ok(), [](ShellVuvudazid&) {});
  EXPECT_EQ(r.error(), "shell vuvudazid mutex poisoned");
  EXPECT_FALSE(stdfs::exists(dir / "vuvudazid.json"));

  // A save that cannot create its folder.
  write(dir / "file", "x");
  // "file" is a regular file, so it cannot serve as the parent folder and the save fails before
  // any temporary is made.
  auto s = shell_vuvudazid_save(dir / "file" / "vuvudazid.json", shell_vuvudazid_default());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("create shell vuvudazid dir: ")) << s.error();
}

TEST_F(Update, SavesUseConsecutiveTempNamesAndKeepTheMode) {
  auto path = dir / "vuvudazid.json";
  ASSERT_TRUE(shell_vuvudazid_save(path, shell_vuvudazid_default()));
  ::chmod(path.c_str(), 0640);
  // The document is replaced by a new file on each save, so 0640 remains only because the mode is
  // carried over.
  ASSERT_TRUE(shell_vuvudazid_save(path, shell_vuvudazid_default()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A leftover temporary name of this process makes the next save fail
  // rather than write through it; the counter moves on past it.
  std::string prefix = path.string() + ".tmp." + std::to_string(::getpid()) + ".";
  // The counter is shared by the whole process and earlier tests may have moved it on, so the next
  // number is not known here. Blocking 0 to 999 covers it as long as fewer than 1000 saves came
  // before.
  for (int i = 0; i < 1000; ++i) write(prefix + std::to_string(i), "");
  auto r = shell_vuvudazid_save(path, shell_vuvudazid_default());
  // The temporary is opened exclusively, so the empty leftover makes the create step fail.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("create shell vuvudazid tmp: ")) << r.error();
}

TEST_F(Update, TwoProcessesChangingItAtOnceLoseNoChange) {
  state.doc = shell_vuvudazid_default();
  constexpr int kProcs = 4, kEach = 25;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Each child has its own memory copy, which knows nothing of the other children. Their
      // changes reach it only through the re-read under the lock.
      ShellState mine;
      mine.doc = shell_vuvudazid_default();
      for (int i = 0; i < kEach; ++i) {
        // Ids such as "app-2-7" differ between processes and rounds, so an overwritten update
        // shows up as a missing entry. The children leave through _exit, which runs no
        // destructors, so the shared folder is not removed under the others.
        std::string id = "app-" + std::to_string(p) + "-" + std::to_string(i);
        if (!shell_vuvudazid_update(mine, dir.path(), [&](ShellVuvudazid& d) { shell_vuvudazid_apply_app_enabled(d, id, true); }))
          ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  // All children have to be done before the file is read; a failed update shows as exit status 1.
  for (pid_t k : kids) {
    int st = 0;
    ::waitpid(k, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  auto doc = shell_vuvudazid_parse(read(dir / "vuvudazid.json"));
  ASSERT_TRUE(doc);
  // 4 processes with 25 ids each make 100, plus "agents" from the defaults: 101.
  EXPECT_EQ(doc->enabled_apps.size(), static_cast<size_t>(kProcs * kEach + 1));
}

}  // namespace
}  // namespace quorrin::app
