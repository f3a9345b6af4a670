/*
 * Checks how an agent's path is turned into a Windows path, shown through a recording shell, and
 * answered for existence. The `Reveal` fixture builds a clone folder, a sandboxed distribution and
 * three agents (local, on a host, without a clone), then swaps the global `reveal_shell()` for one
 * that writes each call into `shown`. Tests compare three things: the returned word, the shell
 * call that was or was not made, and the log line. The shell, the HOME variable and the current
 * folder belong to the whole process, so each change to them has to be undone before the next
 * test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "platform/wsl_distro.h"
#include "plugin/kernel/app_state.h"
#include "plugin/desktop/reveal.h"
#include "plugin/wsl_path/wsl_path.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::agents::desktop {
namespace {

namespace fs = std::filesystem;
namespace vz = vuvudazid;

TEST(WslPathToWindows, UserPathsAreReadAgainstTheFolderAndTheHome) {
  // The third member is a callback that supplies the home. This one answers a fixed folder and
  // `homeless` below answers none, so tilde paths can be tried both ways without a distribution.
  wsl_path::WslPathContext ctx{"Quorrin", "/home/q/clone", [] { return std::optional<std::string>("/home/q"); }};
  wsl_path::WslPathContext homeless{"Quorrin", "/w", [] { return std::optional<std::string>(); }};
  struct Case {
    const wsl_path::WslPathContext* ctx;
    std::string in;
    std::string out;
  };
  // `out` holds either the Windows path or the error word. The length rows sit on the limit: "/"
  // plus 1023 letters is 1024 bytes and passes, "/" plus 1024 is 1025 and is refused. A ".." above
  // the root stays at the root, so "/../../etc" becomes "/etc". Under /mnt a single letter of
  // either case names a drive, while "wsl" and "1" remain ordinary folders of the distribution.
  const Case cases[] = {
      {&ctx, ".", "\\\\wsl.localhost\\Quorrin\\home\\q\\clone"},
      {&ctx, "  src/../a//b/. ", "\\\\wsl.localhost\\Quorrin\\home\\q\\clone\\a\\b"},
      // Any Unicode white space around the path goes, not only ASCII's.
      {&ctx, "\u3000\u00a0notes\u2003\u0085", "\\\\wsl.localhost\\Quorrin\\home\\q\\clone\\notes"},
      {&ctx, "~/notes", "\\\\wsl.localhost\\Quorrin\\home\\q\\notes"},
      {&ctx, "/mnt/c/Users", "C:\\Users"},
      {&ctx, "/mnt/d", "D:\\"},
      {&ctx, "/../../etc", "\\\\wsl.localhost\\Quorrin\\etc"},
      {&ctx, "/mnt/c/", "C:\\"},
      {&ctx, "/mnt/D", "D:\\"},
      {&ctx, "~/notes/../todo.md", "\\\\wsl.localhost\\Quorrin\\home\\q\\todo.md"},
      {&ctx, "~", "\\\\wsl.localhost\\Quorrin\\home\\q"},
      {&ctx, "~x", "\\\\wsl.localhost\\Quorrin\\home\\q\\clone\\~x"},
      {&ctx, "/", "\\\\wsl.localhost\\Quorrin\\"},
      {&ctx, "/mnt", "\\\\wsl.localhost\\Quorrin\\mnt"},
      {&ctx, "/mnt/wsl/x", "\\\\wsl.localhost\\Quorrin\\mnt\\wsl\\x"},
      {&ctx, "/mnt/1/x", "\\\\wsl.localhost\\Quorrin\\mnt\\1\\x"},
      {&ctx, "C:\\temp", "fileNotFound"},
      {&ctx, "/" + std::string(1023, 'a'), "\\\\wsl.localhost\\Quorrin\\" + std::string(1023, 'a')},
      {&ctx, "/" + std::string(1024, 'a'), "fileNotFound"},
      {&homeless, "docs/x", "\\\\wsl.localhost\\Quorrin\\w\\docs\\x"},
      {&ctx, "a\\b", "fileNotFound"},
      {&ctx, "   ", "fileNotFound"},
      {&ctx, std::string(1025, 'a'), "fileNotFound"},
      {&homeless, "~", "fileNotFound"},
      {&homeless, "~/x", "fileNotFound"},
  };
  for (const auto& c : cases) {
    auto r = wsl_path::wsl_path_to_windows(*c.ctx, c.in);
    // Value and error go into one comparison, so a row that fails with the wrong word and a row
    // that wrongly succeeds both show up here.
    EXPECT_EQ(r ? *r : r.error(), c.out) << c.in;
  }
}

// `saved` is initialised while the fixture is constructed, before `SetUp` replaces the shell, so
// it holds the real one. The recording lambdas capture `this`, which is why `TearDown` must put
// the saved shell back before the fixture is destroyed.
struct Reveal : testing::Test {
  test_support::WslSandbox wsl;
  test_support::TempDir dir{"qr-reveal"};
  AppState st;
  std::vector<std::string> shown;
  RevealShell saved = reveal_shell();

  void SetUp() override {
    fs::create_directories(dir / "clone" / "src");
    // A folder with a dot inside its name and one with a leading dot, the two sides of the rule in
    // `reveal_name_opens_as_folder`: "build.out" is selected in its parent, ".cache" opens as a
    // window.
    fs::create_directories(dir / "clone" / "build.out");
    fs::create_directories(dir / "clone" / ".cache");
    std::ofstream(dir / "clone" / "README.md") << "x";
    reveal_shell() = RevealShell{[this](const fs::path& p) -> std::expected<void, std::string> {
                                   shown.push_back("open " + p.string());
                                   return {};
                                 },
                                 [this](const fs::path& p) -> std::expected<void, std::string> {
                                   // The call is recorded before the existence check, so a path
                                   // that is not there would still appear in `shown` and fail a
                                   // test that expects no shell call.
                                   shown.push_back("reveal " + p.string());
                                   if (!fs::exists(p)) return std::unexpected(std::string("gone (os error 2)"));
                                   return {};
                                 }};
    vz::Project p;
    p.id = "p1";
    p.path = dir / "project";
    fs::create_directories(p.path);
    vz::Agent here, far, unmade;
    here.id = "here";
    here.clone_path = dir / "clone";
    // This agent's folder is never created. The test expects `remoteAgent` for it, so the host has
    // to be noticed before the folder is looked at.
    far.id = "far";
    far.host_id = "h1";
    far.clone_path = dir / "missing";
    // No `clone_path` is set, which is what leads to `cloneNotReady`.
    unmade.id = "unmade";
    p.agents = {here, far, unmade};
    // The lock lasts until the end of `SetUp`, so it is released before a test body calls into the
    // state.
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc.projects.push_back(p);
  }
  void TearDown() override { reveal_shell() = saved; }
};

TEST_F(Reveal, FoldersOpenOtherTargetsAreSelectedAndEachRefusalHasItsWord) {
  test_support::LogCapture logs;
  const std::string c = (dir / "clone").string();
  struct Case {
    std::string agent, path, answer, shown;
  };
  // An empty `answer` means success and an empty `shown` means the shell must not have been
  // called. Each refusal is therefore checked twice: by its word and by the absence of a call.
  const Case cases[] = {
      {"here", ".", "", "open " + c},
      {"here", "src", "", "open " + c + "/src"},
      {"here", ".cache", "", "open " + c + "/.cache"},
      {"here", "build.out", "", "reveal " + c + "/build.out"},
      {"here", "README.md", "", "reveal " + c + "/README.md"},
      {"here", c + "/src/../README.md", "", "reveal " + c + "/README.md"},
      {"here", "nothing.txt", "fileNotFound", ""},
      {"here", "a\\b", "fileNotFound", ""},
      {"here", std::string(1025, 'a'), "fileNotFound", ""},
      {"far", "x", "remoteAgent", ""},
      {"unmade", ".", "cloneNotReady", ""},
      {"nobody", ".", "agent not found", ""},
  };
  for (const auto& k : cases) {
    // Cleared for each row, since `front()` below would otherwise still be the call of an earlier
    // row.
    shown.clear();
    auto r = chat_reveal_path_execute(st, "p1", k.agent, k.path);
    EXPECT_EQ(r ? "" : r.error(), k.answer) << k.path;
    EXPECT_EQ(shown.empty() ? "" : shown.front(), k.shown) << k.path;
  }
  // "~/" is the distribution's home.
  std::ofstream(wsl.home() / "notes.txt") << "n";
  shown.clear();
  EXPECT_TRUE(chat_reveal_path_execute(st, "p1", "here", "~/notes.txt"));
  EXPECT_EQ(shown, (std::vector<std::string>{"reveal " + (wsl.home() / "notes.txt").string()}));
  // The home is the one the transports keep: asked again, nothing runs
  // in the distribution.
  {
    test_support::LogCapture again;
    shown.clear();
    EXPECT_TRUE(chat_reveal_path_execute(st, "p1", "here", "~/notes.txt"));
    EXPECT_EQ(shown, (std::vector<std::string>{"reveal " + (wsl.home() / "notes.txt").string()}));
    EXPECT_TRUE(again.matching("transport.wsl op=").empty()) << testing::PrintToString(again.lines());
  }

  auto has = [&](std::string_view needle) {
    for (const auto& l : logs.lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("INFO gui.reveal_path agent=here outcome=opened_folder"));
  EXPECT_TRUE(has("INFO gui.reveal_path agent=here outcome=revealed"));
  EXPECT_TRUE(has("INFO gui.reveal_path agent=far outcome=refused reason=remoteAgent"));
  EXPECT_TRUE(has("INFO gui.reveal_path agent=here outcome=refused reason=fileNotFound"));
  // A refusal that comes from the context, here `cloneNotReady`, leaves no line for the agent,
  // unlike `remoteAgent` and `fileNotFound`, which are logged with their reason.
  EXPECT_FALSE(has("agent=unmade"));
}

// A folder in the distribution is reached through its Windows path: a name
// holding a backslash has none, and "~" without the distribution's home
// names nothing, even where the folder holds what the rest would name.
TEST_F(Reveal, InTheDistributionABackslashOrAHomelessTildeNamesNothing) {
  // On this machine the backslash is an ordinary character, so the file really exists under that
  // name. The false answer below can only come from the path being refused, not from a missing
  // file.
  std::ofstream(dir / "clone" / "a\\b.txt") << "x";
  auto seen = chat_paths_exist_body(st, "p1", "here", {"a\\b.txt", "src\\..\\README.md", "README.md"});
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(*seen, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(chat_reveal_path_execute(st, "p1", "here", "a\\b.txt").error(), "fileNotFound");

  // The distribution gone: its home cannot be read; other paths still are.
  fs::remove_all(wsl.distro_dir());
  // No tilde path is asked for earlier in this test. An earlier one could leave the home kept by
  // the transports, and the case of an unreadable home would no longer be reached. The clone lies
  // outside the distribution's folder, so its README.md is still found.
  seen = chat_paths_exist_body(st, "p1", "here", {"~/README.md", "~", "README.md", (dir / "clone/README.md").string()});
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(*seen, (std::vector<bool>{false, false, true, true}));
  EXPECT_EQ(chat_reveal_path_execute(st, "p1", "here", "~/README.md").error(), "fileNotFound");
  EXPECT_TRUE(shown.empty()) << testing::PrintToString(shown);
}

// A working folder of Windows's own, with no HOME: a tilde and a name is a
// name of that folder; a home path names nothing (never a path of the
// app's own working folder).
TEST_F(Reveal, WithoutAHomeATildeAndANameIsOfTheWorkingFolder) {
  std::ofstream(dir / "clone" / "~x") << "x";
  // A decoy: the test makes this folder the current one, so a "~/README.md" whose missing home
  // became an empty prefix could find this file and answer true.
  std::ofstream(dir / "README.md") << "not the home's";
  {
    vz::Agent rel;
    rel.id = "rel";
    // The folder is relative, so it names the clone only while the current folder is `dir`. Both
    // calls that use this agent are made between the two `current_path` changes.
    rel.clone_path = fs::path("clone");
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc.projects[0].agents.push_back(rel);
  }
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  const char* had = std::getenv("HOME");
  // The text is copied because the pointer from `getenv` may no longer be valid once the variable
  // is removed.
  const std::optional<std::string> home = had ? std::optional<std::string>(had) : std::nullopt;
  ::unsetenv("HOME");
  auto seen = chat_paths_exist_body(st, "p1", "rel", {"~x", "~/README.md", "~"});
  auto revealed = chat_reveal_path_execute(st, "p1", "rel", "~x");
  // HOME and the current folder are restored before the first `ASSERT`, which returns from the
  // test when it fails and would leave both changed for the tests that follow. A HOME that was not
  // set stays unset.
  if (home) ::setenv("HOME", home->c_str(), 1);
  fs::current_path(cwd);
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(*seen, (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(revealed) << revealed.error();
  // The expected path is canonical, so the shell must have been given an absolute path with its
  // links resolved, although the agent's folder was relative.
  EXPECT_EQ(shown, (std::vector<std::string>{"reveal " + fs::canonical(dir / "clone" / "~x").string()}));
}

// A distribution's /mnt/<letter> is the Windows drive, which is the wsl.exe
// stand-in's drive folder here: never this machine's own /mnt.
TEST_F(Reveal, DrivePathsAreTheStandInsDriveFolders) {
  // Only drive c gets a folder. That makes every /mnt/d path false, while "/mnt/cc" is false
  // because two letters do not name a drive.
  const fs::path c = wsl.root() / ".drives/c";
  fs::create_directories(c / "Users/x");
  std::ofstream(c / "Users/x/a.txt") << "a";
  const std::vector<std::string> paths = {"/mnt/c/Users/x/a.txt", "/mnt/C/Users/x/a.txt", "/mnt/c/Users/x/none.txt",
                                          "/mnt/c",               "/mnt/c/",              "/mnt/d",
                                          "/mnt/d/Users/x/a.txt", "/mnt/cc"};
  const std::vector<bool> want = {true, true, false, true, true, false, false, false};
  auto r = chat_paths_exist_body(st, "p1", "here", paths);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, want);

  shown.clear();
  EXPECT_TRUE(chat_reveal_path_execute(st, "p1", "here", "/mnt/c/Users/x/a.txt"));
  EXPECT_TRUE(chat_reveal_path_execute(st, "p1", "here", "/mnt/C/Users/x"));
  EXPECT_EQ(chat_reveal_path_execute(st, "p1", "here", "/mnt/d").error(), "fileNotFound");
  // "/mnt/C" arrives in the same lower-case folder as "/mnt/c", and the refused "/mnt/d" adds no
  // entry.
  EXPECT_EQ(shown, (std::vector<std::string>{"reveal " + (c / "Users/x/a.txt").string(), "open " + (c / "Users/x").string()}));

  // What the platform opens for each Windows form.
  EXPECT_EQ(platform::windows_path_for_app("C:\\Users\\x"), c / "Users/x");
  EXPECT_EQ(platform::windows_path_for_app("c:\\"), c);
  EXPECT_EQ(platform::windows_path_for_app("\\\\wsl.localhost\\Quorrin\\home\\q"), fs::path("/home/q"));
  EXPECT_EQ(platform::windows_path_for_app("\\\\wsl.localhost\\Quorrin\\"), fs::path("/"));
  EXPECT_EQ(platform::windows_path_for_app("\\\\wsl.localhost\\Quorrin"), fs::path("/"));
  // None of these has a form that can be opened: a drive needs a letter, a colon and a backslash,
  // and a share must be the distribution one with a name after it. Even a plain Linux path is
  // refused, because the input has to be a Windows path.
  for (const char* w : {"C:", "C:/x", "1:\\x", "\\\\wsl.localhost\\", "\\\\server\\share\\x", "/home/q"})
    EXPECT_FALSE(platform::windows_path_for_app(w)) << w;
  EXPECT_EQ(platform::wsl_distro_path_for_app("Quorrin", "/mnt/c/Users"), c / "Users");
  EXPECT_EQ(platform::wsl_distro_path_for_app("Quorrin", "/mnt/wsl/x"), fs::path("/mnt/wsl/x"));

  // An installed distribution's own programs find the same drives under
  // its /mnt, and no other.
  auto sh = [](const std::string& cmd) {
    // Collects the whole output with standard error merged in, so an error message also breaks the
    // exact comparisons below. The exit status is not returned, which is why the install command
    // prints it as "rc=".
    std::string out;
    if (FILE* f = ::popen((cmd + " 2>&1").c_str(), "r")) {
      char buf[256];
      while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
      ::pclose(f);
    }
    return out;
  };
  const std::string loc = (dir / "drv-disk").string();
  ASSERT_NE(sh("wsl.exe --install Ubuntu-24.04 --name Drv --location " + loc + " --web-download --no-launch; echo rc=$?")
                .find("rc=0"),
            std::string::npos);
  EXPECT_EQ(sh("wsl.exe -d Drv -e cat /mnt/c/Users/x/a.txt"), "a");
  EXPECT_EQ(sh("wsl.exe -d Drv -e ls /mnt"), "c\n");
}

TEST_F(Reveal, AShellFailureIsOpenFailedWithItsText) {
  test_support::LogCapture logs;
  // Only `reveal` is replaced, which is enough because README.md is a file and never goes to
  // `open_folder`. `TearDown` undoes this as well.
  reveal_shell().reveal = [](const fs::path&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no file manager (os error 5)"));
  };
  // The caller gets the fixed word; the shell's own text is found only in the log line checked
  // below.
  EXPECT_EQ(chat_reveal_path_execute(st, "p1", "here", "README.md").error(), "openFailed");
  auto has = [&](std::string_view needle) {
    for (const auto& l : logs.lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("WARN gui.reveal_path agent=here outcome=failed err=no file manager (os error 5)"));
}

TEST_F(Reveal, PathsExistAnswersOnePerPathInOrderAndLooksAtTheFirst64Only) {
  const std::string c = (dir / "clone").string();
  std::ofstream(wsl.home() / "notes.txt") << "n";
  // Links are followed, so "link.md" is true through its target, while "dangling.md" is false
  // although the link itself is there.
  fs::create_symlink(dir / "clone" / "README.md", dir / "clone" / "link.md");
  fs::create_symlink(dir / "nowhere", dir / "clone" / "dangling.md");
  std::vector<std::string> paths = {"README.md", "src", "nothing.txt", c + "/src/../README.md", "~/notes.txt",
                                    "~/gone.txt", "a\\b", "", "link.md", "dangling.md", std::string(1025, 'a')};
  // Matches `paths` by position. The false ones are the two missing files, the backslash path, the
  // empty path, the dangling link and the path of 1025 bytes.
  const std::vector<bool> want = {true, true, false, true, true, false, false, false, true, false, false};
  auto r = chat_paths_exist_body(st, "p1", "here", paths);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, want);

  // None asked, none answered.
  auto none = chat_paths_exist_body(st, "p1", "here", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The 65th path exists but is not looked at.
  std::vector<std::string> many(70, "README.md");
  auto m = chat_paths_exist_body(st, "p1", "here", many);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 70u);
  // All 70 entries name the same existing file, so only the position can change the answer. The 64
  // is written out, so changing `kPathsExistChecked` makes this line fail.
  for (size_t i = 0; i < m->size(); ++i) EXPECT_EQ((*m)[i], i < 64) << i;

  // A host agent's paths are not looked at: all false, even an existing one.
  auto far = chat_paths_exist_body(st, "p1", "far", {c + "/README.md"});
  ASSERT_TRUE(far);
  EXPECT_EQ(*far, std::vector<bool>{false});
  EXPECT_EQ(chat_paths_exist_body(st, "p1", "unmade", {"."}).error(), "cloneNotReady");
  EXPECT_EQ(chat_paths_exist_body(st, "p1", "nobody", {"."}).error(), "agent not found");
  EXPECT_EQ(chat_paths_exist_body(st, "p0", "here", {"."}).error(), "project not found");
}

}  // namespace
}  // namespace quorrin::agents::desktop
