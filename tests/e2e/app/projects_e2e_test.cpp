// Projects through the real quorrin's IPC, on throw-away folders with real
// git: adding folders of every kind, the order, the repository checks and
// the folder dialog's test hook; and files dropped on the window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/fs/fs.h"
#include "base/image/image.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "plugin/transport/remote_paths.h"
#include "tests/e2e/app/app_e2e.h"
#include "tests/support/ssh_sandbox.h"
#include "tests/support/app_sandbox.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/quorrin_app.h"
#include "tests/support/ws_client.h"

namespace quorrin::app {
namespace {

// The command goes through the shell, so every path put into it must pass shell_quote first. The
// result is the raw status of std::system: callers compare it with 0 and read nothing else out of
// it.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

using test_support::PrivateTmux;
using test_support::shell_quote;

// One quorrin, headless, in its own folders (or sharing another's data
// folder); its page's key read from the address file as the test's page
// would have it.
class Quorrin : public test_support::AppSandbox {
 public:
  // With shared_data two instances can work on one data folder. document and backup are the exact
  // bytes to put in place as agents.json and its backup; either may be left out, and then that
  // file is not written here.
  explicit Quorrin(test_support::AppEnv extra = {}, std::optional<stdfs::path> shared_data = {},
                   std::optional<std::string> document = {}, std::optional<std::string> backup = {})
      : AppSandbox("quorrin-projects", test_support::SandboxLayout::flat, std::move(shared_data)) {
    // Both files are written before the process starts, so its very first load meets them. Written
    // after start(), they would race the start's own reading.
    if (document) test_support::write_file(doc(), *document);
    // The parameter backup hides the method of the same name, hence this-> to reach the method
    // that gives the file's path.
    if (backup) test_support::write_file(this->backup(), *backup);
    start(QUORRIN_BIN, std::move(extra));
  }
  // Where the plugin keeps agents.json and ui-state.json.
  stdfs::path agents_dir() const {
    // The folder is found by searching for agents.json, so it is known only once that file exists.
    // Before the first save the search ends empty-handed and an empty path comes back, which is
    // why tests add a project or hand over a document first.
    for (auto& e : stdfs::recursive_directory_iterator(data()))
      if (e.path().filename() == "agents.json") return e.path().parent_path();
    return {};
  }
  // The first half of the pair tells success. The second is the new project's record then, or the
  // refusal's text otherwise.
  std::pair<bool, bj::value> add(const stdfs::path& p) {
    return call("plugin:agents|project_add", bj::object{{"path", p.string()}});
  }
  // Asks the app for a fresh load on each call, so it shows what the page would see now. A failed
  // load is noted as a test failure and gives an empty list, so the caller's size check fails
  // rather than an access into an error text.
  bj::array projects() {
    auto [ok, v] = call("plugin:agents|vuvudazid_load", "{}");
    EXPECT_TRUE(ok) << v;
    return ok ? v.at("projects").as_array() : bj::array{};
  }
};

std::string id_of(const bj::value& p) { return std::string(p.at("id").as_string()); }

TEST(Projects, AddTakesEveryKindOfFolderAndPutsTheNewestFirst) {
  Quorrin app;
  auto work = app.root.path() / "work";
  stdfs::create_directories(work);
  // make fills the folder before it is added. managed is the managedBase expected in the answer:
  // true for an empty folder and for one holding nothing but system junk files, false as soon as
  // there is a file or a repository. root_commit tells whether the identity must carry a root
  // commit.
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> make;
    bool managed;
    bool root_commit;
  } cases[] = {
      {"empty", [](const stdfs::path&) {}, true, false},
      {"only junk", [](const stdfs::path& p) { std::ofstream(p / ".DS_Store") << "x"; std::ofstream(p / "Thumbs.db"); },
       true, false},
      {"files, no git", [](const stdfs::path& p) { std::ofstream(p / "main.c") << "int main(){}"; }, false, false},
      {"a repo with a commit",
       [](const stdfs::path& p) {
         // The author's name and address are given on the command line, so the commit works on a
         // machine whose git has no identity set. The allow-empty option makes a root commit
         // without needing a file.
         ASSERT_EQ(sh("git -C " + shell_quote(p) + " init -q && git -C " + shell_quote(p) +
                      " -c user.email=t@t -c user.name=t commit -q --allow-empty -m root"),
                   0);
       },
       false, true},
      {"it's a \"$HOME\" `x`; y", [](const stdfs::path& p) { std::ofstream(p / "a b") << "x"; }, false, false},
  };
  // Filled in the order of adding, so oldest first: the reverse of the list the app answers.
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    auto dir = work / c.name;
    stdfs::create_directories(dir);
    c.make(dir);
    // Taken before the add, because afterwards each of these folders has a .git and the two kinds
    // could not be told apart.
    bool had_git = stdfs::exists(dir / ".git");
    auto head_before = had_git ? fs::read_file(dir / ".git/HEAD").value_or("") : "";
    auto [ok, p] = app.add(dir);
    ASSERT_TRUE(ok) << c.name << ": " << p;
    EXPECT_EQ(p.at("path"), bj::value(dir.string())) << c.name;
    // The name is the folder's last path part as it stands. The last case, with quotes, a dollar
    // sign, backticks and a semicolon, shows that nothing on the way treats it as shell text.
    EXPECT_EQ(p.at("name"), bj::value(c.name)) << c.name;
    EXPECT_EQ(p.at("managedBase"), c.managed) << c.name;
    EXPECT_EQ(p.at("available"), true);
    EXPECT_EQ(p.at("baselineGlobs"), bj::array{".env*"});
    EXPECT_EQ(p.at("tasks"), bj::array{});
    EXPECT_EQ(id_of(p).size(), 8u);
    // Every folder ends up a repository; an existing one is left as it was.
    EXPECT_TRUE(stdfs::is_directory(dir / ".git")) << c.name;
    if (had_git) {
      EXPECT_EQ(fs::read_file(dir / ".git/HEAD").value_or(""), head_before);
    }
    // The folder's identity, so the project can find it after a move.
    struct stat st {};
    // The expected inode and device come straight from the file system. The loop compares them
    // with the answer because healing a moved project later rests on them.
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    const auto& id = p.at("identity");
    ASSERT_TRUE(id.is_object()) << c.name << ": " << p;
    EXPECT_EQ(id.at("ino").to_number<uint64_t>(), st.st_ino);
    EXPECT_EQ(id.at("dev").to_number<uint64_t>(), st.st_dev);
    // Only the folder that already had a commit has a root commit to record. The folders made into
    // repositories by the add are answered without one, even though they have a .git by then.
    EXPECT_EQ(id.at("rootCommit").is_string(), c.root_commit) << c.name;
    ids.push_back(id_of(p));
  }
  auto list = app.projects();
  ASSERT_EQ(list.size(), ids.size());
  // The two lists run in opposite directions. With five folders list[0] must be ids[4], the last
  // one added, and list[4] must be ids[0].
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(id_of(list[i]), ids[ids.size() - 1 - i]);

  // The same folder twice is two projects.
  auto again = app.add(work / "empty");
  ASSERT_TRUE(again.first);
  // ids[0] belongs to the first case, the folder named "empty", which is the one added again here.
  EXPECT_NE(id_of(again.second), ids[0]);
  EXPECT_EQ(app.projects().size(), ids.size() + 1);
}

TEST(Projects, RefusalsChangeNothingAndTheRepositoryChecksAnswer) {
  Quorrin app;
  auto work = app.root.path() / "work";
  // Creating the nested folder makes work as well, so the plain file on the next line has a place
  // to go.
  stdfs::create_directories(work / "wt");
  std::ofstream(work / "file") << "x";
  // The pointer leads to a place this test never makes. The check further down still answers true,
  // so it goes by the presence of .git and does not follow it.
  std::ofstream(work / "wt" / ".git") << "gitdir: /elsewhere\n";
  struct Case {
    std::string cmd;
    stdfs::path path;
    std::string text;
  } refused[] = {
      {"project_add", work / "missing", "project path does not exist"},
      {"project_add", work / "file", "project path is not a directory"},
      {"path_is_git_repo", work / "missing", "project path does not exist"},
      {"git_init", work / "file", "project path is not a directory"},
  };
  for (const auto& c : refused) {
    // All four commands take the same single argument, so one call serves the table. The expected
    // texts show that a missing path and a path that is a file are told apart.
    auto [ok, v] = app.call("plugin:agents|" + c.cmd, bj::object{{"path", c.path.string()}});
    EXPECT_FALSE(ok) << c.cmd;
    EXPECT_EQ(v, bj::value(c.text)) << c.cmd << " " << c.path;
  }
  EXPECT_TRUE(app.projects().empty());
  // Leaving out the path altogether must be a refusal as well. Its wording is not pinned down
  // here, just the failure.
  auto missing_arg = app.call("plugin:agents|project_add", "{}");
  EXPECT_FALSE(missing_arg.first);

  // A ".git" file (a worktree or submodule checkout) is a repository.
  EXPECT_EQ(app.call("plugin:agents|path_is_git_repo", bj::object{{"path", (work / "wt").string()}}).second, true);
  stdfs::create_directories(work / "plain");
  // One argument object serves three calls in a row: the check says false, git_init answers
  // success with null, and the same check then says true.
  auto plain = bj::object{{"path", (work / "plain").string()}};
  EXPECT_EQ(app.call("plugin:agents|path_is_git_repo", plain).second, false);
  EXPECT_EQ(app.call("plugin:agents|git_init", plain), (std::pair<bool, bj::value>{true, nullptr}));
  EXPECT_EQ(app.call("plugin:agents|path_is_git_repo", plain).second, true);
}

TEST(Projects, ReorderPutsTheListedFirstAndKeepsTheRest) {
  Quorrin app;
  std::vector<std::string> ids;  // newest first, as the list holds them
  for (auto name : {"a", "b", "c", "d"}) {
    auto dir = app.root.path() / name;
    stdfs::create_directories(dir);
    auto [ok, p] = app.add(dir);
    ASSERT_TRUE(ok) << p;
    // Each new id goes to the front, so ids mirrors the app's own newest-first order: d, c, b, a.
    ids.insert(ids.begin(), id_of(p));
  }
  auto order = [&] {
    std::vector<std::string> out;
    for (auto& p : app.projects()) out.push_back(id_of(p));
    return out;
  };
  // An assert and not an expect, because the table below is built from ids and would mean nothing
  // if the starting order were different.
  ASSERT_EQ(order(), ids);
  // With the list d, c, b, a the second row asks for b, an unknown id, b again and d. The unknown
  // id and the repeat are passed over, and the unlisted c and a follow in the order they had: b,
  // d, c, a. An empty request leaves the list alone, and the last row names all four.
  struct Case {
    std::vector<std::string> asked;
    std::vector<std::string> expect;
  } cases[] = {
      {{}, ids},
      {{ids[2], "nope", ids[2], ids[0]}, {ids[2], ids[0], ids[1], ids[3]}},
      {{ids[3], ids[1], ids[2], ids[0]}, {ids[3], ids[1], ids[2], ids[0]}},
  };
  for (const auto& c : cases) {
    bj::array a;
    for (auto& s : c.asked) a.emplace_back(s);
    // Unknown and repeated ids are no error: each of these requests answers success with null.
    ASSERT_EQ(app.call("plugin:agents|project_reorder", bj::object{{"orderedIds", a}}),
              (std::pair<bool, bj::value>{true, nullptr}));
    EXPECT_EQ(order(), c.expect);
    ids = c.expect;
  }
}

TEST(Projects, TheFolderDialogsTestHookAnswersThePage) {
  test_support::TempDir hook("dialog-hook");
  auto answer = hook / "answer";
  // The variable names a file, not the answer itself. The file does not exist yet when the app
  // starts, so it has to be read at the moment the page asks for the dialog.
  Quorrin app({{"QUORRIN_TEST_FOLDER_DIALOG", answer.string()}});
  auto dir = app.root.path() / "picked one";
  stdfs::create_directories(dir);
  // The stream is a temporary, closed at the end of the statement, so the bytes are on disk before
  // the next call. The newline at the end must not become part of the path that comes back.
  std::ofstream(answer) << dir.string() << "\n";
  bj::object open{{"options", bj::object{{"directory", true}, {"multiple", false}}}};
  auto [ok, v] = app.call("plugin:dialog|open", open);
  ASSERT_TRUE(ok) << v;
  EXPECT_EQ(v, bj::value(dir.string()));
  // What the page does next with the answer.
  auto added = app.add(stdfs::path(std::string(v.as_string())));
  // The path is used just as the dialog gave it. A stray newline or quote in it would make this
  // add fail, since no folder has such a name.
  ASSERT_TRUE(added.first) << added.second;
  EXPECT_EQ(added.second.at("name"), "picked one");
  // Opening with trunc and writing nothing leaves an empty file. The next call then answers
  // success with null: no folder chosen is not an error.
  std::ofstream(answer, std::ios::trunc);
  EXPECT_EQ(app.call("plugin:dialog|open", open), (std::pair<bool, bj::value>{true, nullptr}));
}

// A string is given bare, where serialize would wrap it in quotes and escape it, so it compares
// directly with an expected text. Anything else is shown as JSON.
std::string text_of(const bj::value& v) { return v.is_string() ? std::string(v.as_string()) : bj::serialize(v); }

// A repository with one commit.
void make_repo(const stdfs::path& p) {
  // The root commit matters to the healing tests, which expect both the inode and the root commit
  // as evidence. The assert in here leaves just this helper, so a failed setup is reported and the
  // calling test still goes on.
  stdfs::create_directories(p);
  ASSERT_EQ(sh("git -C " + shell_quote(p) + " init -q && git -C " + shell_quote(p) +
               " -c user.email=t@t -c user.name=t commit -q --allow-empty -m root"),
            0);
}

TEST(Projects, HealFollowsARealMoveButNeverOntoAClaimedFolderOrThroughALink) {
  Quorrin app;
  auto w = app.root.path() / "w";
  make_repo(w / "alpha");
  stdfs::create_directories(w / "beta");
  // This folder is a neighbour of w, not inside it. Healing looks around a project's old place, so
  // what is moved to away is out of its reach.
  stdfs::create_directories(app.root.path() / "away");
  auto a = app.add(w / "alpha");
  auto b = app.add(w / "beta");
  ASSERT_TRUE(a.first && b.first);
  // Gives the raw answer, because three outcomes matter below: a project record, null with success
  // when nothing was found, and an error text.
  auto heal = [&](const std::string& id) { return app.call("plugin:agents|project_heal", bj::object{{"projectId", id}}); };

  // Present: answered as it is.
  auto present = heal(id_of(a.second));
  ASSERT_TRUE(present.first) << present.second;
  EXPECT_EQ(present.second.at("path"), bj::value((w / "alpha").string()));
  EXPECT_NE(app.log_text().find("project.heal_noop project_id=" + id_of(a.second) + " reason=path-present"),
            std::string::npos);
  // An id the document does not know is an error. That differs from a known project whose folder
  // cannot be found, which is a success with null.
  EXPECT_EQ(heal("nope"), (std::pair<bool, bj::value>{false, bj::value("project not found")}));

  // A move within one file system keeps the folder's inode, and the root commit moves along inside
  // .git. These are the two pieces of evidence named in the log line checked below.
  ASSERT_EQ(sh("mv " + shell_quote(w / "alpha") + " " + shell_quote(w / "alpha moved")), 0);
  auto healed = heal(id_of(a.second));
  ASSERT_TRUE(healed.first) << healed.second;
  EXPECT_EQ(healed.second.at("path"), bj::value((w / "alpha moved").string()));
  // The name follows the folder, so a healed project takes the new folder's name and not just its
  // path.
  EXPECT_EQ(healed.second.at("name"), "alpha moved");
  EXPECT_EQ(healed.second.at("available"), true);
  EXPECT_NE(app.log_text().find("project.healed project_id=" + id_of(a.second) + " evidence=inode+root-commit trigger=click"),
            std::string::npos);
  // The alpha project was added first and beta second, and the newest heads the list, so alpha is
  // at index 1. This load shows that the healed path was kept and not merely answered.
  EXPECT_EQ(app.projects()[1].at("path"), bj::value((w / "alpha moved").string()));

  // The moved folder now sits where another project points: never taken.
  ASSERT_EQ(sh("mv " + shell_quote(w / "beta") + " " + shell_quote(app.root.path() / "away" / "beta")), 0);
  // Project a still points at "alpha moved", which is now gone, while gamma is the very folder it
  // lost, with the same inode and root commit. The relocate on the next line gives gamma to
  // project b, so the claim is the one thing that stands in the way.
  ASSERT_EQ(sh("mv " + shell_quote(w / "alpha moved") + " " + shell_quote(w / "gamma")), 0);
  ASSERT_TRUE(app.call("plugin:agents|project_relocate", bj::object{{"projectId", id_of(b.second)}, {"path", (w / "gamma").string()}}).first);
  // Nothing suitable found is answered as success with null, and the log gives the reason.
  EXPECT_EQ(heal(id_of(a.second)), (std::pair<bool, bj::value>{true, nullptr}));
  EXPECT_NE(app.log_text().find("project.heal_missed project_id=" + id_of(a.second) + " reason=no-candidate"),
            std::string::npos);

  // Nor through a link to the folder.
  ASSERT_TRUE(app.call("plugin:agents|project_relocate", bj::object{{"projectId", id_of(b.second)}, {"path", (app.root.path() / "away" / "beta").string()}}).first);
  // Project b has just been sent back to its own folder, so gamma is no longer claimed. Moving
  // gamma out of w and leaving a link to it there means that a look through the link would see the
  // right inode; the null answer below shows that links are not taken.
  ASSERT_EQ(sh("mv " + shell_quote(w / "gamma") + " " + shell_quote(app.root.path() / "away" / "gamma") + " && ln -s " +
               shell_quote(app.root.path() / "away" / "gamma") + " " + shell_quote(w / "link")),
            0);
  EXPECT_EQ(heal(id_of(a.second)), (std::pair<bool, bj::value>{true, nullptr}));
  // Back beside its old place, it is found again.
  ASSERT_EQ(sh("mv " + shell_quote(app.root.path() / "away" / "gamma") + " " + shell_quote(w / "delta")), 0);
  // The stored path is still "alpha moved", since neither miss changed it. The real folder is back
  // in w under a third name, so the same evidence finds it.
  EXPECT_EQ(heal(id_of(a.second)).second.at("path"), bj::value((w / "delta").string()));
}

TEST(Projects, RelocateRefusesAClaimedFolderInEverySpelling) {
  Quorrin app;
  auto w = app.root.path() / "w";
  // The names two and Two are two folders here, so the test needs a file system that tells case
  // apart. It lets the table show that a path differing in case alone is not counted as claimed.
  for (auto n : {"one", "two", "Two", "it's \"$x\""}) stdfs::create_directories(w / n);
  auto one = app.add(w / "one");
  auto two = app.add(w / "two");
  ASSERT_TRUE(one.first && two.first);
  auto relocate = [&](const std::string& id, const std::string& path) {
    return app.call("plugin:agents|project_relocate", bj::object{{"projectId", id}, {"path", path}});
  };
  // The refusal carries the id of the project that owns the folder, after a colon.
  const std::string claimed = "projectPathClaimed:" + id_of(two.second);
  std::string t = (w / "two").string();
  // Trailing slashes and a "." part are folded before paths are compared, so they do not hide a
  // claim. The row through "x/.." is not folded as text: x does not exist, so the path does not
  // either. An unknown project with a claimed path gets the claim as its answer, and with a free
  // path "project not found", so the claim is checked first.
  struct Case {
    std::string id, path;
    bool ok;
    std::string expect;  // the refusal, or the new name
  } cases[] = {
      {id_of(one.second), t + "/", false, claimed},
      {id_of(one.second), t + "//", false, claimed},
      {id_of(one.second), (w / "." / "two").string(), false, claimed},
      {id_of(one.second), (w / "x" / ".." / "two").string(), false, "project path does not exist"},
      {"nope", t, false, claimed},
      {"nope", (w / "Two").string(), false, "project not found"},
      {id_of(one.second), (w / "missing").string(), false, "project path does not exist"},
      {id_of(one.second), (w / "Two").string(), true, "Two"},
      {id_of(one.second), (w / "it's \"$x\"").string(), true, "it's \"$x\""},
      {id_of(one.second), (w / "it's \"$x\"").string(), true, "it's \"$x\""},
  };
  // The rows share one app and run in order, refusals before successes. The last row repeats the
  // one before it: relocating a project to the folder it already has is accepted, since its own
  // claim does not count against it.
  for (const auto& c : cases) {
    auto [ok, v] = relocate(c.id, c.path);
    EXPECT_EQ(ok, c.ok) << c.path << ": " << v;
    EXPECT_EQ(ok ? text_of(v.at("name")) : text_of(v), c.expect) << c.path;
    // The old folder's identity is dropped with it.
    if (ok) {
      // Either form is accepted, a missing key or null. Were the old inode kept, a later healing
      // could lead the project back to the folder it was taken from.
      EXPECT_TRUE(!v.as_object().contains("identity") || v.at("identity").is_null()) << v;
    }
  }
  EXPECT_NE(app.log_text().find("project.relocate_rejected project_id=" + id_of(one.second) +
                           " reason=path-claimed owner_id=" + id_of(two.second)),
            std::string::npos);
  // The project named one was added first, so it stands at index 1. Its path is the last
  // successful row's, untouched by the refusals before it.
  EXPECT_EQ(app.projects()[1].at("path"), bj::value((w / "it's \"$x\"").string()));
}

TEST(Projects, RenameMovesTheFolderWithoutReplacingAndRollsBackAFailedSave) {
  Quorrin app;
  auto w = app.root.path() / "w";
  make_repo(w / "app");
  stdfs::create_directories(w / "taken");
  // This folder belongs to a second project while "taken" is a bare folder, and the two give
  // different refusals in the table below.
  stdfs::create_directories(w / "other");
  auto p = app.add(w / "app");
  auto other = app.add(w / "other");
  ASSERT_TRUE(p.first && other.first);
  const auto id = id_of(p.second);
  auto rename = [&](const std::string& name) {
    return app.call("plugin:agents|project_rename", bj::object{{"projectId", id}, {"name", name}});
  };
  // Each row must be turned down with its own text. The name made of 256 letters is over the usual
  // limit of 255 bytes for one file name; the row of blanks counts as empty because names are
  // trimmed first.
  struct Refusal {
    std::string name, text;
  } refusals[] = {
      {"   ", "Can't rename the project: the name is empty."},
      {"..", "Can't rename the project: that name is reserved."},
      {"a/b", "Can't rename the project: the name cannot contain '/'."},
      {std::string(256, 'n'), "Can't rename the project: the name is too long."},
      {"taken", "Can't rename the project: a folder named \"taken\" already exists there."},
      {"other", "Can't rename the project: another project already uses a folder named \"other\"."},
  };
  for (const auto& r : refusals) {
    auto [ok, v] = rename(r.name);
    EXPECT_FALSE(ok) << r.name;
    EXPECT_EQ(text_of(v), r.text) << r.name;
  }
  EXPECT_NE(app.log_text().find("project.rename_failed project_id=" + id + " kind=AlreadyExists"), std::string::npos);
  // That taken is still empty matters: an ordinary move onto an existing folder would have put the
  // project inside it. The .git in app shows that the project's folder stayed where it was.
  EXPECT_TRUE(stdfs::is_directory(w / "app/.git") && stdfs::is_empty(w / "taken"));

  // The folder's own current name is no clash with itself. The call succeeds and the path stays
  // the same.
  auto same = rename("app");
  ASSERT_TRUE(same.first);
  EXPECT_EQ(same.second.at("path"), bj::value((w / "app").string()));

  // Blanks at both ends are dropped, those inside are kept, and quotes and the dollar sign go into
  // the folder's name as they are.
  auto renamed = rename("  it's \"$x\" now ");
  ASSERT_TRUE(renamed.first) << renamed.second;
  EXPECT_EQ(renamed.second.at("name"), "it's \"$x\" now");
  EXPECT_EQ(renamed.second.at("path"), bj::value((w / "it's \"$x\" now").string()));
  EXPECT_TRUE(stdfs::is_directory(w / "it's \"$x\" now" / ".git"));
  EXPECT_FALSE(stdfs::exists(w / "app"));
  // The identity stays: the folder is the same folder.
  EXPECT_EQ(renamed.second.at("identity"), p.second.at("identity"));
  // The line is matched up to "agents=" because the number after it is not what this test is
  // about.
  EXPECT_NE(app.log_text().find("project.renamed project_id=" + id + " agents="), std::string::npos);

  // A save that cannot be written renames the folder back.
  stdfs::path doc;
  // The document's path is needed here to put an obstacle next to it.
  for (auto& e : stdfs::recursive_directory_iterator(app.data()))
    if (e.path().filename() == "agents.json") doc = e.path();
  ASSERT_FALSE(doc.empty());
  // A folder standing at the name of the document's .tmp file makes the save fail, while reading
  // the document still works. Other tests below use the same obstacle.
  stdfs::create_directory(doc.string() + ".tmp");
  auto failed = rename("never");
  EXPECT_FALSE(failed.first);
  // Just the start of the message is compared; the rest depends on the reason the save failed.
  EXPECT_TRUE(text_of(failed.second).starts_with("Can't rename the project: ")) << failed.second;
  EXPECT_TRUE(stdfs::is_directory(w / "it's \"$x\" now"));
  // The pair of checks shows the whole way back: the folder has its earlier name again and nothing
  // is left under the new one.
  EXPECT_FALSE(stdfs::exists(w / "never"));
  EXPECT_NE(app.log_text().find("project.rename_save_failed project_id=" + id + " rolled_back=true"), std::string::npos);
  // The obstacle goes before the next step, so that the refusal at the end comes from the missing
  // folder and not from another failed save.
  stdfs::remove(doc.string() + ".tmp");
  EXPECT_EQ(app.projects()[1].at("path"), bj::value((w / "it's \"$x\" now").string()));

  ASSERT_EQ(sh("rm -rf " + shell_quote(w / "it's \"$x\" now")), 0);
  // With the folder deleted there is nothing to rename. The text asks for it to be located first
  // instead of passing on an error from the file system.
  EXPECT_EQ(text_of(rename("back").second), "Can't rename the project: its folder is missing. Locate the folder first.");
}

TEST(Documents, LoadKeepsItsKeyOrderAndUnknownKeysAndRecomputesAvailability) {
  Quorrin app;
  auto dir = app.root.path() / "proj";
  stdfs::create_directories(dir);
  // The add is what creates agents.json, which agents_dir needs in order to find the folder.
  auto added = app.add(dir);
  ASSERT_TRUE(added.first) << added.second << "\n" << app.log_text();
  auto file = app.agents_dir() / "agents.json";
  auto doc = bj::parse(fs::read_file(file).value_or("")).as_object();
  // The unknown keys go into the file as zeta and then alpha, but are expected back as alpha and
  // then zeta. They come after the known keys, in sorted order and not in the order of the file.
  doc["zeta"] = bj::object{{"k", bj::array{1, 2}}};
  doc["alpha"] = "kept";
  { std::ofstream(file, std::ios::trunc) << bj::serialize(doc); }
  // Each call makes a new load and gives both the order of the keys and the value, since comparing
  // objects says nothing about order.
  auto keys = [&] {
    auto [ok, v] = app.call("plugin:agents|vuvudazid_load", "{}");
    EXPECT_TRUE(ok) << v;
    std::vector<std::string> out;
    for (auto& kv : v.as_object()) out.emplace_back(kv.key());
    return std::pair{out, v};
  };
  auto [k, v] = keys();
  // The fixed part comes in this order whether or not the file had all of these keys; whatever the
  // app does not know follows it, unchanged in value.
  EXPECT_EQ(k, (std::vector<std::string>{"schemaVersion", "projects", "tasks", "hosts", "settings", "browserProfiles",
                                         "alpha", "zeta"}));
  EXPECT_EQ(v.at("zeta"), (bj::object{{"k", bj::array{1, 2}}}));
  EXPECT_EQ(v.at("projects").at(0).at("available"), true);
  stdfs::remove_all(dir);
  // Nothing was written to the document in between, so available is worked out from the disk at
  // each load and not taken from the file. Putting a folder back at the path turns it true again.
  EXPECT_EQ(keys().second.at("projects").at(0).at("available"), false);
  stdfs::create_directories(dir);
  EXPECT_EQ(keys().second.at("projects").at(0).at("available"), true);
}

TEST(Documents, UiStateCapsQuarantinesAndWarnsOfANewerSchemaOnce) {
  Quorrin app;
  ASSERT_TRUE(app.add(app.root.path()).first);  // makes the agents folder
  auto file = app.agents_dir() / "ui-state.json";
  // Only the fields present in the patch are meant to change. The answer is the whole state after
  // the patch.
  auto patch = [&](const bj::object& p) { return app.call("plugin:agents|ui_state_patch", bj::object{{"patch", p}}); };
  // 150000 characters of two bytes each are 300000 bytes. The draft is expected back with 100000
  // characters, which is 200000 bytes, so the cap counts characters and cannot cut one in half.
  std::string long_draft;
  for (int i = 0; i < 150000; ++i) long_draft += "é";
  // Twenty-five drafts, d0 to d24, against a cap of twenty. The five oldest go, so d5 to d24
  // remain.
  bj::array saved;
  for (int i = 0; i < 25; ++i) saved.emplace_back("d" + std::to_string(i));
  auto [ok, st] = patch({{"activeAgentId", "a1"},
                         {"composerDrafts", bj::object{{"long", long_draft}, {"short", "hi"}}},
                         {"savedDrafts", bj::object{{"k", saved}}}});
  ASSERT_TRUE(ok) << st;
  EXPECT_EQ(st.at("composerDrafts").at("long").as_string().size(), 200000u);  // 100000 two-byte characters
  bj::array last20(saved.begin() + 5, saved.end());
  EXPECT_EQ(st.at("savedDrafts").at("k"), last20);
  // Empty and null remove; absent keeps.
  auto [ok2, st2] = patch({{"composerDrafts", bj::object{{"long", ""}, {"short", nullptr}}}});
  ASSERT_TRUE(ok2);
  // Both drafts are gone, one by an empty string and one by null. The map itself stays as an empty
  // object and does not turn into null.
  EXPECT_EQ(st2.at("composerDrafts"), bj::object{});
  EXPECT_EQ(st2.at("activeAgentId"), "a1");
  // A load gives the same state as the patch answered, so what the page keeps from the answer
  // matches what it would read later.
  EXPECT_EQ(app.call("plugin:agents|ui_state_load", "{}").second, st2);

  // An unparseable file: a load leaves it, the next patch moves it aside.
  { std::ofstream(file, std::ios::trunc) << "{not json"; }
  // The load answers with defaults, so the agent set before is null here, and the check after it
  // shows that the unreadable bytes were not touched.
  EXPECT_EQ(app.call("plugin:agents|ui_state_load", "{}").second.at("activeAgentId"), nullptr);
  EXPECT_EQ(fs::read_file(file).value_or(""), "{not json");
  ASSERT_TRUE(patch({{"activeAgentId", "a2"}}).first);
  // The copy's name ends in something the test cannot foretell, so the folder is searched for the
  // prefix and the copy's bytes are compared. The name alone would not prove that the content was
  // saved.
  bool moved = false;
  for (auto& e : stdfs::directory_iterator(file.parent_path()))
    moved |= e.path().filename().string().starts_with("ui-state.json.corrupt-") &&
             fs::read_file(e.path()).value_or("") == "{not json";
  EXPECT_TRUE(moved);

  // A newer schema is read-only and warned of once.
  const std::string newer = R"({"schemaVersion":3,"activeAgentId":"x"})";
  { std::ofstream(file, std::ios::trunc) << newer; }
  // Several loads and patches in a row, so that a warning given per call would show up more than
  // once in the log.
  for (int i = 0; i < 3; ++i) {
    auto [lok, l] = app.call("plugin:agents|ui_state_load", "{}");
    EXPECT_EQ(l.at("schemaVersion"), 3);
    EXPECT_EQ(l.at("readOnly"), true);
    // A patch on a read-only state is no failure: it answers the state marked readOnly, and the
    // file keeps its bytes, as checked after the loop.
    EXPECT_EQ(patch({{"activeAgentId", "y"}}).second.at("readOnly"), true);
  }
  EXPECT_EQ(fs::read_file(file).value_or(""), newer);
  auto log = app.log_text();
  auto at = log.find("ui_state.newer_schema found=3 readable=1");
  EXPECT_NE(at, std::string::npos);
  // The second search starts one place after the first hit, so a repeat of the warning would be
  // found.
  EXPECT_EQ(log.find("ui_state.newer_schema", at + 1), std::string::npos);
}

TEST(Documents, TwoProcessesPatchingAtOnceLoseNothing) {
  test_support::TempDir shared("quorrin-shared");
  Quorrin one({}, shared.path());
  // Adding a project through the first process creates the store in the shared folder before the
  // second process starts on it.
  ASSERT_TRUE(one.add(one.root.path()).first);
  Quorrin two({}, shared.path());
  // Three writers with fifteen keys each and a prefix of their own, so no two write the same key.
  // A patch that overwrote another's change would leave fewer than 45 drafts at the end.
  constexpr int kEach = 15;
  auto writer = [](Quorrin* app, std::string prefix) {
    for (int i = 0; i < kEach; ++i) {
      auto key = prefix + std::to_string(i);
      auto r = app->call("plugin:agents|ui_state_patch",
                         bj::object{{"patch", bj::object{{"composerDrafts", bj::object{{key, "v"}}}}}});
      EXPECT_TRUE(r.first) << r.second;
    }
  };
  // Two writers go through the same process and one through the other. The first pair tests calls
  // that meet inside one process, the third the case of two processes sharing a file.
  std::thread a(writer, &one, "one-"), b(writer, &one, "uno-"), c(writer, &two, "two-");
  a.join();
  b.join();
  c.join();
  // The final state is read through the second process, so the thirty drafts written by the first
  // must have reached it by way of the file.
  auto [ok, st] = two.call("plugin:agents|ui_state_load", "{}");
  ASSERT_TRUE(ok) << st;
  EXPECT_EQ(st.at("composerDrafts").as_object().size(), 3u * kEach);
}

TEST(ProjectWatch, AWatchedMoveHealsWithOneEventAndADeleteIsUnavailableInMemoryOnly) {
  // A short poll of 200 ms keeps the test quick. The waits below are chosen to be well past it.
  Quorrin app({{"QUORRIN_TEST_PROJECT_WATCH_POLL_MS", std::string("200")}});
  auto w = app.root.path() / "w";
  make_repo(w / "site");
  stdfs::create_directories(w / "docs");
  auto site = app.add(w / "site");
  auto docs = app.add(w / "docs");
  ASSERT_TRUE(site.first && docs.first);
  // The watch picks the new parent up within its poll.
  ASSERT_TRUE(wait_for([&] { return app.log_text().find("project.watch started") != std::string::npos; }, 10s));
  // The listening starts after both adds, so the events they cause are not counted among those of
  // the move.
  auto ev = app.events();
  ASSERT_TRUE(ev);
  std::this_thread::sleep_for(600ms);  // past a poll: the parent is watched

  ASSERT_EQ(sh("mv " + shell_quote(w / "site") + " " + shell_quote(w / "site renamed")), 0);
  // Exactly one event within the time counted: the page must be told, and a move seen as a removal
  // and an arrival must not tell it twice.
  EXPECT_EQ(count_events(*ev, "agents:vuvudazid-changed", 1500ms), 1);
  auto list = app.projects();
  EXPECT_EQ(list[1].at("path"), bj::value((w / "site renamed").string()));
  EXPECT_EQ(list[1].at("name"), "site renamed");
  auto log = app.log_text();
  // The evidence is the same as after a click, but this line has no trigger and gives the number
  // of agents instead.
  EXPECT_NE(log.find("project.healed project_id=" + id_of(site.second) + " evidence=inode+root-commit agents="),
            std::string::npos);
  // A healed path is saved to the document, in contrast to the deletion below, which changes
  // nothing on disk.
  EXPECT_NE(log.find("project.reconcile persisted=1"), std::string::npos);
  EXPECT_NE(log.find("project.live_reconcile healed=true"), std::string::npos);

  // A deleted folder leaves nothing to follow, so this is a change of availability and not a
  // healing.
  ASSERT_EQ(sh("rm -rf " + shell_quote(w / "docs")), 0);
  // A load before the watch's quiet has passed already finds the folder
  // gone; the page is told all the same.
  EXPECT_EQ(app.projects()[0].at("available"), false);
  // The load just above already gave available as false. The event must come even so, or a page
  // that had not loaded in the meantime would go on showing the folder as present.
  EXPECT_EQ(count_events(*ev, "agents:vuvudazid-changed", 1500ms), 1);
  EXPECT_NE(app.log_text().find("project.live_reconcile healed=false availability_changed=true"), std::string::npos);
  // The file keeps what was saved; the page is told it is gone.
  auto stored = bj::parse(fs::read_file(app.agents_dir() / "agents.json").value_or("{}"));
  // The docs project was added last and is at index 0. Its stored record still says available,
  // because a deletion is kept in memory and not written down.
  EXPECT_EQ(stored.at("projects").at(0).at("available"), true);
  EXPECT_EQ(app.projects()[0].at("available"), false);
}

TEST(ProjectWatch, AMoveWhileTheAppIsDownHealsAtStartUp) {
  test_support::TempDir shared("quorrin-shared");
  // The project lives in the shared folder and not under an app's root, so it is there for both
  // runs.
  stdfs::path w = shared / "w";
  make_repo(w / "lib");
  std::string id;
  {
    Quorrin app({}, shared.path());
    auto p = app.add(w / "lib");
    ASSERT_TRUE(p.first);
    id = id_of(p.second);
  }
  // The first app has ended with its block by now, so no watch sees this move and only the
  // evidence stored in the document can lead to the new place.
  ASSERT_EQ(sh("mv " + shell_quote(w / "lib") + " " + shell_quote(w / "lib2")), 0);
  Quorrin again({}, shared.path());
  // The start's reconcile runs on a thread of its own while the store is
  // still being decided, and saves the healed project once it is.
  ASSERT_TRUE(wait_for([&] { return again.log_text().find("project.reconcile persisted=1") != std::string::npos; }, 20s))
      << again.log_text();
  // Both views are checked, the list the app answers and the file on disk, because the log line
  // says that the healed project was saved.
  auto list = again.projects();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("path"), bj::value((w / "lib2").string()));
  auto stored = bj::parse(fs::read_file(again.agents_dir() / "agents.json").value_or("{}"));
  EXPECT_EQ(stored.at("projects").at(0).at("path"), bj::value((w / "lib2").string()));
  EXPECT_NE(again.log_text().find("project.healed project_id=" + id + " evidence=inode+root-commit agents="), std::string::npos);
}

TEST(Projects, PromoteIgnorePatternsAreTrimmedKeptOnceAndRemovedEverywhere) {
  Quorrin app;
  stdfs::create_directories(app.root.path() / "p");
  auto p = app.add(app.root.path() / "p");
  ASSERT_TRUE(p.first);
  const auto id = id_of(p.second);
  // The command's name is put together from add or remove, since the two take the same arguments.
  auto edit = [&](std::string_view cmd, const std::string& pid, const std::string& pattern) {
    return app.call("plugin:agents|project_" + std::string(cmd) + "_promote_ignore",
                    bj::object{{"projectId", pid}, {"pattern", pattern}});
  };
  auto globs = [&] { return app.projects()[0].at("promoteIgnoreGlobs"); };
  const std::pair<bool, bj::value> ok{true, nullptr};
  // The pattern is checked before the project is looked up: with both of them wrong, the empty
  // pattern is what is reported. A tab and blanks count as empty.
  EXPECT_EQ(edit("add", "nope", " \t "), (std::pair<bool, bj::value>{false, bj::value("promote-ignore pattern must not be empty")}));
  EXPECT_EQ(edit("add", "nope", "x"), (std::pair<bool, bj::value>{false, bj::value("project not found")}));
  // The blanks around the pattern are dropped, so the second add finds it there already. It
  // answers success and adds nothing. The spelling in capitals is a different pattern, which
  // leaves two in the list.
  EXPECT_EQ(edit("add", id, "  dist/  "), ok);
  EXPECT_EQ(edit("add", id, "dist/"), ok);
  EXPECT_EQ(edit("add", id, "DIST/"), ok);
  EXPECT_EQ(globs(), (bj::array{"dist/", "DIST/"}));
  // Another writer left a pattern twice: removing takes both.
  auto file = app.agents_dir() / "agents.json";
  // The app itself would not store the same pattern twice, so the doubled list has to be written
  // into the file directly.
  auto doc = bj::parse(fs::read_file(file).value_or(""));
  doc.at("projects").at(0).as_object()["promoteIgnoreGlobs"] = bj::array{"a", "dist/", "a"};
  { std::ofstream(file, std::ios::trunc) << bj::serialize(doc); }
  EXPECT_EQ(edit("remove", id, "a"), ok);
  // Removing a pattern that is not in the list is a success as well, and the list stays as it was.
  EXPECT_EQ(edit("remove", id, "not there"), ok);
  EXPECT_EQ(globs(), bj::array{"dist/"});
  // A write that fails leaves the list as stored, also in memory when the
  // file cannot be read back (another writer left it torn).
  stdfs::create_directory(file.string() + ".tmp");
  // The folder at the .tmp name makes the save fail. The failed add must not linger in memory,
  // which the load on the next line shows.
  EXPECT_FALSE(edit("add", id, "never").first);
  EXPECT_EQ(globs(), bj::array{"dist/"});
  { std::ofstream(file, std::ios::trunc) << "{torn"; }
  // Now the file on disk cannot be parsed either, so the old list cannot come from there. It must
  // have been put back from what the app still holds in memory.
  EXPECT_FALSE(edit("add", id, "never").first);
  EXPECT_EQ(globs(), bj::array{"dist/"});
  stdfs::remove(file.string() + ".tmp");
}

// Edits agents.json as another writer would.
void edit_document(Quorrin& app, const std::function<void(bj::object&)>& change) {
  // The file has to exist already, so a test adds a project or starts from a document before it
  // calls this.
  auto file = app.agents_dir() / "agents.json";
  auto doc = bj::parse(fs::read_file(file).value_or("{}")).as_object();
  // The change works on a parsed copy, which then replaces the file. The stream's block ends
  // before the load below, so the app reads complete bytes and not half a document.
  change(doc);
  { std::ofstream(file, std::ios::trunc) << bj::serialize(doc); }
  // What the app's watch of the file would do: read it in.
  (void)app.call("plugin:agents|vuvudazid_load", "{}");
}

// Every command that takes a path or a name refuses one holding a NUL
// before it touches anything: the file system would read an existing
// folder, a NUL and more as that folder.
TEST(Projects, APathOrNameWithANulIsRefusedByEveryCommandAndChangesNothing) {
  Quorrin app;
  auto dir = app.root.path() / "proj";
  stdfs::create_directories(dir);
  std::ofstream(dir / "shot.png") << "x";
  auto p = app.add(dir);
  ASSERT_TRUE(p.first) << p.second;
  const auto pid = id_of(p.second);
  // The agent's id is fixed by hand, so the rows below that need an agent can name it as a1.
  edit_document(app, [&](bj::object& d) {
    d["projects"].as_array()[0].as_object()["agents"] =
        bj::array{bj::object{{"id", "a1"}, {"kind", "claude"}, {"label", "one"}, {"createdAt", 1}}};
  });
  // The NUL is joined on as a string of length one, because a text literal would end there when
  // made into a string.
  auto nul = [](const std::string& head, const std::string& tail) { return bj::string(head + std::string(1, '\0') + tail); };
  // Cut at the NUL, this is the project's own folder, which exists and would pass the checks. So a
  // refusal can come from nothing but the NUL. The file below is made the same way from a picture
  // that exists.
  const auto folder = nul(dir.string(), "/../elsewhere");
  const auto file = nul((dir / "shot.png").string(), ".txt");
  const auto name = nul("fix", "login");
  // A real stored picture is needed for the attachment row: its path up to the NUL is a valid one,
  // which leaves the NUL as the reason for the refusal.
  const auto shot = app.ok("plugin:agents|save_task_image", {{"bytes", bj::array{1, 2, 3}}});
  ASSERT_TRUE(shot.is_string()) << shot;
  const bj::array image{bj::object{{"n", 1}, {"path", nul(std::string(shot.as_string()), "x")}}};
  // word is the exact refusal. A project's rename answers with its text about the slash, names and
  // titles elsewhere with invalidName, an attachment with a word of its own, and the paths and the
  // pattern with invalidPath.
  struct Case {
    std::string cmd;
    bj::object args;
    std::string word;
  } cases[] = {
      {"project_add", {{"path", folder}}, "invalidPath"},
      {"project_relocate", {{"projectId", pid}, {"path", folder}}, "invalidPath"},
      {"path_is_git_repo", {{"path", folder}}, "invalidPath"},
      {"git_init", {{"path", folder}}, "invalidPath"},
      {"project_rename", {{"projectId", pid}, {"name", name}}, "Can't rename the project: the name cannot contain '/'."},
      {"agent_add", {{"projectId", pid}, {"label", name}}, "invalidName"},
      {"agent_rename", {{"projectId", pid}, {"agentId", "a1"}, {"label", name}, {"syncSession", false}}, "invalidName"},
      {"task_add", {{"projectId", pid}, {"title", name}, {"details", ""}, {"attachments", bj::array{}}}, "invalidName"},
      {"task_add", {{"projectId", pid}, {"title", "t"}, {"details", ""}, {"attachments", image}}, "attachmentPathInvalid"},
      {"gui_paths_exist", {{"projectId", pid}, {"agentId", "a1"}, {"paths", bj::array{"shot.png", file}}}, "invalidPath"},
      {"attachment_paths_existing", {{"paths", bj::array{file}}}, "invalidPath"},
      {"stat_dropped_file", {{"localPath", file}}, "invalidPath"},
      {"read_dropped_image", {{"localPath", file}}, "invalidPath"},
      {"orphan_clone_remove", {{"path", folder}}, "invalidPath"},
      {"project_add_promote_ignore", {{"projectId", pid}, {"pattern", nul(".env", "x")}}, "invalidPath"},
  };
  // Taken after the agent was put into the document, so the comparison after the loop shows that
  // none of the commands wrote anything.
  const auto before = fs::read_file(app.agents_dir() / "agents.json").value_or("");
  for (const auto& c : cases) EXPECT_EQ(app.refusal("plugin:agents|" + c.cmd, c.args), c.word) << c.cmd;
  EXPECT_EQ(fs::read_file(app.agents_dir() / "agents.json").value_or(""), before);
  // Had the NUL simply been left out of the path, this is the name that would have been used.
  EXPECT_FALSE(stdfs::exists(dir / "shot.png.txt"));
  // The same command still takes the path without the NUL.
  EXPECT_EQ(app.ok("plugin:agents|path_is_git_repo", {{"path", dir.string()}}), true);

  // A document whose path holds a NUL is no document: it is not read in.
  auto doc = bj::parse(before).as_object();
  doc["projects"].as_array()[0].as_object()["path"] = folder;
  { std::ofstream(app.agents_dir() / "agents.json", std::ios::trunc) << bj::serialize(doc); }
  auto loaded = app.ok("plugin:agents|vuvudazid_load", {});
  // The load does not fail. It answers with the document still held in memory, where the project
  // has its proper path, and the file with the NUL in it is left out of account.
  EXPECT_EQ(loaded.at("projects").at(0).at("path"), bj::value(dir.string()));
}

// The copies an edit made of an unreadable file, by name: "<file>.corrupt-"
// and the seconds, a counter after that when the name was taken.
std::map<std::string, std::string> kept_copies(const stdfs::path& file) {
  // Maps each copy's file name to its bytes. A map is sorted by name, so with a single copy
  // begin() is that copy.
  std::map<std::string, std::string> out;
  const auto head = file.filename().string() + ".corrupt-";
  for (auto& e : stdfs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with(head)) out[e.path().filename().string()] = fs::read_file(e.path()).value_or("");
  return out;
}

TEST(Documents, AnUnreadableDocumentAndBackupAreKeptAsideBeforeAnEditWritesOverThem) {
  // The two are unreadable in different ways: the document starts with bytes that cannot occur in
  // UTF-8, and the backup is plain text that breaks off in the middle of a record.
  const std::string garbled = "\xff\xfe{\"schemaVersion\":1,\"projects\":[{\"id\":\"p1\",";
  const std::string backup = "{\"schemaVersion\":1,\"projects\":[{\"id\":";
  Quorrin app({}, {}, garbled, backup);
  const auto doc = app.doc();
  // The load reads neither and writes nothing.
  EXPECT_TRUE(app.projects().empty());
  EXPECT_EQ(fs::read_file(doc).value_or(""), garbled);
  EXPECT_EQ(fs::read_file(app.backup()).value_or(""), backup);

  stdfs::create_directories(app.root.path() / "p");
  // The first edit is what moves things: it has to write both files, so both sets of old bytes are
  // put aside before that.
  ASSERT_TRUE(app.add(app.root.path() / "p").first);
  auto kept = kept_copies(doc);
  ASSERT_EQ(kept.size(), 1u) << app.log_text();
  // The name is remembered in order to tell the first copy from the second one further down.
  const auto first = kept.begin()->first;
  EXPECT_EQ(kept.begin()->second, garbled);
  auto kept_backup = kept_copies(app.backup());
  ASSERT_EQ(kept_backup.size(), 1u);
  EXPECT_EQ(kept_backup.begin()->second, backup);
  // The edit itself is saved in both files.
  EXPECT_EQ(bj::parse(fs::read_file(doc).value_or("{}")).at("projects").as_array().size(), 1u);
  // After a save the document and its backup hold the same bytes.
  EXPECT_EQ(fs::read_file(app.backup()).value_or(""), fs::read_file(doc).value_or(""));
  EXPECT_NE(app.log_text().find("vuvudazid.quarantined path=" + doc.string() + " to=" + (doc.parent_path() / first).string()),
            std::string::npos);
  // Once an edit has written a good document, the state reported to the page is plain ok, with no
  // trace of the earlier trouble.
  EXPECT_EQ(app.ok("plugin:agents|vuvudazid_compat", {}), (bj::object{{"state", "ok"}}));

  // A second unreadable file, within the same second or not, never takes
  // the first copy's place. A record that does not decode is unreadable too.
  const std::string second = R"({"schemaVersion":1,"projects":[{"id":7}]})";
  { std::ofstream(doc, std::ios::trunc) << second; }
  stdfs::create_directories(app.root.path() / "q");
  // This second edit meets an unreadable document again, but this time the backup is the good one
  // left by the first edit.
  ASSERT_TRUE(app.add(app.root.path() / "q").first);
  kept = kept_copies(doc);
  ASSERT_EQ(kept.size(), 2u);
  // Looking up a name that has gone would give an empty string here, so this line fails both when
  // the first copy was replaced and when it was removed.
  EXPECT_EQ(kept[first], garbled);
  for (auto& [n, bytes] : kept) {
    if (n != first) {
      EXPECT_EQ(bytes, second) << n;
    }
  }
  // The in-memory document was kept: the edit holds both projects.
  EXPECT_EQ(app.projects().size(), 2u);
  // The backup could be read this time, so no second copy of it was made.
  EXPECT_EQ(kept_copies(app.backup()).size(), 1u);
}

// The titles of the tasks a load answers, in every project and the pool.
std::set<std::string> task_titles(const bj::value& doc) {
  // A set, so the order of the tasks and repeated titles do not matter to the callers.
  std::set<std::string> out;
  // A missing list or one that is not an array counts as no tasks, so documents without a pool
  // need no special care.
  auto take = [&](const bj::value* list) {
    if (list && list->is_array())
      for (const auto& t : list->as_array()) out.insert(std::string(t.at("title").as_string()));
  };
  take(doc.as_object().if_contains("tasks"));
  for (const auto& p : doc.at("projects").as_array()) take(p.as_object().if_contains("tasks"));
  return out;
}

// A start's load writes neither file: an agents.json newer than its backup
// (as a save cut off between its two writes leaves them) is shown as it is
// and the backup stays as it was. The next save brings the backup level, and
// an agents.json lost after it comes back from the backup with all it held.
TEST(Documents, ALoadLeavesTheBackupAsItWasAndTheNextSaveBringsItLevel) {
  Quorrin app;
  const auto folder = app.root.path() / "p";
  stdfs::create_directories(folder);
  // Builds a whole document with one project and a task per title. The ids follow the position, so
  // "saved" is t0 both in the short version and in the longer one.
  auto doc_with = [&](std::vector<std::string> titles) {
    bj::array tasks;
    for (size_t i = 0; i < titles.size(); ++i)
      tasks.push_back(bj::object{{"id", "t" + std::to_string(i)}, {"title", titles[i]}, {"details", ""},
                                 {"projectId", "p1"}, {"createdAt", 1 + i}, {"status", "todo"},
                                 {"attachments", bj::array{}}});
    return bj::serialize(bj::object{
        {"schemaVersion", 1},
        {"projects", bj::array{bj::object{{"id", "p1"}, {"name", "p"}, {"path", folder.string()}, {"createdAt", 1},
                                          {"agents", bj::array{}}, {"tasks", std::move(tasks)}}}}});
  };
  // The app is stopped before its files are replaced, so that it can neither write over them nor
  // keep an older document in memory.
  app.stop();
  // The backup gets one task and the document two, which is how the pair looks when a save was cut
  // off after its first write.
  const std::string behind = doc_with({"saved"});
  test_support::write_file(app.backup(), behind);
  test_support::write_file(app.doc(), doc_with({"saved", "first edit"}));
  // The backup is also made an hour older by its time stamp, so that content and time agree on
  // which file is the newer.
  stdfs::last_write_time(app.backup(), stdfs::last_write_time(app.doc()) - std::chrono::hours(1));
  app.start(QUORRIN_BIN);
  EXPECT_TRUE(task_titles(app.ok("plugin:agents|vuvudazid_load", {})).contains("first edit"));
  EXPECT_EQ(fs::read_file(app.backup()).value_or(""), behind) << "the load wrote the backup";

  ASSERT_TRUE(app.call("plugin:agents|task_add", bj::object{{"projectId", "p1"}, {"title", "second edit"},
                                                            {"details", ""}, {"attachments", bj::array{}}})
                  .first);
  // The two fallbacks differ on purpose: if neither file could be read, "x" and an empty string
  // would still not compare as equal.
  EXPECT_EQ(fs::read_file(app.backup()).value_or("x"), fs::read_file(app.doc()).value_or(""));
  app.stop();
  { std::ofstream(app.doc(), std::ios::trunc); }
  // The log goes on across restarts, so its length is noted here and only what the next start adds
  // is searched below.
  const size_t before = app.log_text().size();
  app.start(QUORRIN_BIN);
  const auto restored = task_titles(app.ok("plugin:agents|vuvudazid_load", {}));
  // The edit made before the stop must be there as well. That holds only because the save before
  // it brought the backup level with the document.
  for (const auto* t : {"saved", "first edit", "second edit"}) EXPECT_TRUE(restored.contains(t)) << t;
  const std::string log = app.log_text().substr(before);
  EXPECT_NE(log.find("WARN primary vuvudazid at " + app.doc().string() +
                     " missing/unreadable; recovered 1 project(s) from backup \u2014 rewriting primary"),
            std::string::npos)
      << log;
  // This particular line must not appear: the document is restored by the path reported just above
  // and not by another kind of recovery.
  EXPECT_EQ(log.find("vuvudazid.recover source="), std::string::npos) << log;
}

TEST(AgentRecords, ImportanceTakesTheTopOrderAndCompatReportsTheDocumentsState) {
  Quorrin app;
  stdfs::create_directories(app.root.path() / "p");
  auto p = app.add(app.root.path() / "p");
  ASSERT_TRUE(p.first);
  const auto pid = id_of(p.second);
  // The third agent has no order, and its createdAt of 12 is above both orders given, 5 and 9. The
  // first number handed out below is 13, so the creation time stands in where an order is missing.
  edit_document(app, [&](bj::object& d) {
    d["projects"].as_array()[0].as_object()["agents"] = bj::array{
        bj::object{{"id", "a1"}, {"kind", "claude"}, {"label", "one"}, {"createdAt", 1}, {"order", 5}},
        bj::object{{"id", "a2"}, {"kind", "claude"}, {"label", "two"}, {"createdAt", 2}, {"order", 9}},
        bj::object{{"id", "a3"}, {"kind", "claude"}, {"label", "three"}, {"createdAt", 12}}};
  });
  // An empty project argument means the test's own project, so that only the row with an unknown
  // project has to name one.
  auto set = [&](const std::string& agent, bool on, const std::string& project = "") {
    return app.call("plugin:agents|agent_set_important",
                    bj::object{{"projectId", project.empty() ? pid : project}, {"agentId", agent}, {"important", on}});
  };
  // The top is 12 at first, so marking a1 gives 13. Marking it again moves it up once more to 14,
  // taking the mark away leaves the 14 as it is, and a3 then goes above it with 15.
  struct Case {
    std::string agent;
    bool on;
    int64_t order;
  } cases[] = {{"a1", true, 13}, {"a1", true, 14}, {"a1", false, 14}, {"a3", true, 15}};
  for (const auto& c : cases) {
    auto [ok, a] = set(c.agent, c.on);
    ASSERT_TRUE(ok) << a;
    EXPECT_EQ(a.at("important"), c.on);
    EXPECT_EQ(a.at("order"), c.order) << c.agent;
  }
  EXPECT_EQ(set("zz", true).second, "agent not found");
  EXPECT_EQ(set("a1", true, "nope").second, "project not found");
  // The agent a3 is still at index 2 of the array: its importance shows in the order field and
  // does not move the record.
  EXPECT_EQ(app.projects()[0].at("agents").at(2).at("order"), 15);

  EXPECT_EQ(app.call("plugin:agents|vuvudazid_compat", "{}").second, (bj::object{{"state", "ok"}}));
  // A schema number beyond what the app can read changes the reported state to newerSchema, with
  // the number found and the highest one it can read.
  edit_document(app, [](bj::object& d) { d["schemaVersion"] = 99; });
  (void)app.call("plugin:agents|vuvudazid_load", "{}");
  EXPECT_EQ(app.call("plugin:agents|vuvudazid_compat", "{}").second,
            (bj::object{{"state", "newerSchema"}, {"found", 99}, {"readable", 2}}));
}

// A refused save of a task edit leaves no trace in the document the page
// loads next, so "nothing has been modified" stays true.
TEST(Tasks, EditsOfANewerSchemaDocumentAreRefusedAndLeaveNothingInMemory) {
  // The project's folder is never looked at by a task edit.
  const std::string pid = "p1";
  // Title, details and an attachment are all filled in, so an update or a removal that leaked into
  // memory would show up in some field.
  const bj::object task{{"id", "t1"},         {"title", "kept"},       {"details", "kept details"},
                        {"projectId", pid},    {"createdAt", 1},        {"status", "todo"},
                        {"attachments", bj::array{bj::object{{"n", 1}, {"path", "/nonexistent/quorrin-a.png"}}}}};
  // The document is kept as the exact bytes given to the app. The last line of the test compares
  // the file with them.
  const std::string doc = bj::serialize(bj::object{
      {"schemaVersion", 99},
      {"projects", bj::array{bj::object{{"id", pid}, {"name", "p"}, {"path", "/nonexistent/quorrin-p"}, {"createdAt", 1},
                                        {"agents", bj::array{}}, {"tasks", bj::array{task}}}}}});
  Quorrin app({}, {}, doc);
  auto load = [&] {
    auto [ok, v] = app.call("plugin:agents|vuvudazid_load", "{}");
    EXPECT_TRUE(ok) << v;
    return v;
  };
  // The load works on a newer schema too; only saving is refused. This answer is what each later
  // load is measured against.
  const auto before = load();
  ASSERT_EQ(before.at("projects").at(0).at("tasks").as_array().size(), 1u) << before;
  const bj::object add{{"projectId", pid}, {"title", "new"}, {"details", ""}, {"attachments", bj::array{}}};
  const bj::object add_pool{{"projectId", nullptr}, {"title", "pool"}, {"details", ""}, {"attachments", bj::array{}}};
  // Every field the update replaces differs, so each must be put back.
  const bj::object update{{"projectId", pid}, {"taskId", "t1"}, {"title", "changed"}, {"details", "changed too"}, {"attachments", bj::array{}}};
  const bj::object remove{{"projectId", pid}, {"taskId", "t1"}};
  // Covers an add to the project, an add to the pool, which has null as its project, an update and
  // a removal. Each changes the document in memory in another way before the save is refused.
  for (const auto& [cmd, args] : {std::pair{"task_add", add}, {"task_add", add_pool}, {"task_update", update}, {"task_remove", remove}}) {
    auto [ok, v] = app.call(std::string("plugin:agents|") + cmd, args);
    EXPECT_FALSE(ok) << cmd;
    EXPECT_EQ(v, "vuvudazidNewerSchema") << cmd;
    // Checked after each command and not just at the end, so that a change left behind is pinned
    // to the command that left it.
    EXPECT_EQ(load(), before) << cmd;
  }
  EXPECT_EQ(fs::read_file(app.agents_dir() / "agents.json").value_or(""), doc);
}

TEST(AgentRecords, RemoteAgentsAreRecordedFirstWithTheirLabelOrTheNextNumber) {
  Quorrin app;
  stdfs::create_directories(app.root.path() / "p");
  auto p = app.add(app.root.path() / "p");
  ASSERT_TRUE(p.first);
  const auto pid = id_of(p.second);
  // The host must be in the document before an agent can be recorded on it. Two of the three
  // labels end in a number, 1 and 7, and the third has none.
  edit_document(app, [&](bj::object& d) {
    d["hosts"] = bj::array{bj::object{{"id", "h1"}, {"alias", "box"}, {"label", "Box"}, {"createdAt", 0}}};
    d["projects"].as_array()[0].as_object()["agents"] = bj::array{
        bj::object{{"id", "b1"}, {"kind", "claude"}, {"label", "agent 1"}, {"createdAt", 1}},
        bj::object{{"id", "b2"}, {"kind", "claude"}, {"label", "claude 7"}, {"createdAt", 1}},
        bj::object{{"id", "b3"}, {"kind", "claude"}, {"label", "muse x"}, {"createdAt", 1}}};
  });
  // Without a label the key is left out altogether, which asks for the next free name. A label
  // made of blanks is a different thing and is refused below.
  auto add = [&](const std::string& project, const std::string& host, std::optional<std::string> label) {
    bj::object o{{"projectId", project}, {"hostId", host}};
    if (label) o["label"] = *label;
    return app.call("plugin:agents|agent_add_remote", o);
  };
  auto [ok, a] = add(pid, "h1", std::nullopt);
  ASSERT_TRUE(ok) << a;
  // The highest number among the labels is 7, on a label that starts with another word, and it
  // counts all the same. So the new one gets 8.
  EXPECT_EQ(a.at("label"), "agent 8");
  EXPECT_EQ(a.at("hostId"), "h1");
  EXPECT_EQ(a.at("uiMode"), "terminal");
  EXPECT_EQ(a.at("kind"), "claude");
  // A remote agent starts without a clone. Its record says null until there is one on the host.
  EXPECT_TRUE(a.at("clonePath").is_null());
  EXPECT_EQ(app.projects()[0].at("agents").at(0).at("id"), a.at("id"));
  // Sixty characters of two bytes each are accepted and sixty-one are not, so the limit counts
  // characters and not bytes. The blanks around the label are dropped before the counting.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "é";
  EXPECT_EQ(add(pid, "h1", "  " + sixty + " ").second.at("label"), bj::value(sixty));
  // The third row has both an unknown project and an unknown host and is answered with the host,
  // so the host is looked up first.
  struct Refusal {
    std::string project, host;
    std::optional<std::string> label;
    std::string text;
  } refusals[] = {{pid, "h1", std::string("   "), "agent name cannot be empty"},
                  {pid, "h1", sixty + "é", "agent name is too long"},
                  {"nope", "nohost", std::nullopt, "host not found for remote agent"},
                  {"nope", "h1", std::nullopt, "project not found"}};
  for (const auto& r : refusals) EXPECT_EQ(add(r.project, r.host, r.label).second, bj::value(r.text)) << r.text;
  // A teardown in progress over the project refuses even a good request.
  edit_document(app, [&](bj::object& d) {
    // The marker's footprint names this project, which is what ties the teardown to it. The
    // request that follows is the one that succeeded at the start of the test.
    d["settings"].as_object()["cleanupMarkers"] = bj::object{
        {"k1", bj::object{{"phase", "deleting"},
                          {"ownerInstance", "i1"},
                          {"operationId", "op1"},
                          {"footprint", bj::object{{"host", "local"}, {"roots", bj::array{}}, {"project", pid}}}}}};
  });
  EXPECT_EQ(add(pid, "h1", std::nullopt).second, "cleanupInProgress");
  // Three agents from the edited document and two accepted adds make five. None of the refusals
  // left a record.
  EXPECT_EQ(app.projects()[0].at("agents").as_array().size(), 5u);
  EXPECT_NE(app.log_text().find("agent_add_remote agent=" + std::string(a.at("id").as_string()) + " host_id=h1 dur_ms="),
            std::string::npos);
}

// Gives a git command's output with newlines and blanks cut off its end, ready to compare with a
// hash or a branch name. Error output is dropped, so a command that fails before printing gives an
// empty string.
std::string git_out(const stdfs::path& repo, const std::string& args) {
  std::string cmd = "git -C " + shell_quote(repo) + " " + args + " 2>/dev/null";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A bare origin, a seed clone that pushes to it, and the project's clone.
struct Origin {
  // The members are initialised in this order, and the three paths are made from the folder given.
  // proj has a blank in its name, so each command below depends on quoting.
  stdfs::path root, bare, seed, proj;
  explicit Origin(const stdfs::path& r) : root(r), bare(r / "origin.git"), seed(r / "seed"), proj(r / "my proj") {
    // The clone is made while origin is still empty, which makes git warn; hence the discarded
    // error output.
    EXPECT_EQ(sh("git init -q --bare -b main " + shell_quote(bare) + " && git clone -q " + shell_quote(bare) + " " + shell_quote(seed) + " 2>/dev/null"), 0);
    commit(seed, "one");
    // The push names main as its target, so it works whatever the seed's own branch is called. The
    // project is cloned after the push and so begins with the first commit.
    EXPECT_EQ(sh("git -C " + shell_quote(seed) + " push -q origin HEAD:main 2>/dev/null && git clone -q " + shell_quote(bare) + " " + shell_quote(proj)), 0);
  }
  // With a file, the message is also written into it as a line, so pushing "six" gives a file
  // holding "six" and a newline. Without one the commit is empty. The message goes into the
  // command unquoted and so has to be a single plain word.
  static void commit(const stdfs::path& repo, const std::string& msg, const std::string& file = "") {
    std::string add = file.empty() ? "" : "echo " + msg + " > " + shell_quote(repo / file) + " && git -C " + shell_quote(repo) + " add -A && ";
    EXPECT_EQ(sh(add + "git -C " + shell_quote(repo) + " -c user.email=t@t -c user.name=t commit -q --allow-empty -m " + msg), 0);
  }
  // This moves origin alone. The project's clone knows nothing of the new commit until it is
  // synced.
  void push(const std::string& msg, const std::string& file = "") {
    commit(seed, msg, file);
    EXPECT_EQ(sh("git -C " + shell_quote(seed) + " push -q origin HEAD:main 2>/dev/null"), 0);
  }
  std::string origin_tip() { return git_out(bare, "rev-parse main"); }
};

TEST(ProjectSync, CleanDivergedDiscardedRefOnlyAndRefusedAgainstABareOrigin) {
  Quorrin app;
  Origin o(app.root.path());
  auto p = app.add(o.proj);
  ASSERT_TRUE(p.first) << p.second;
  const auto id = id_of(p.second);
  // discard names local commits that may be lost and overwrite names local files that may be
  // replaced. With both empty the sync may only do what loses nothing.
  auto sync = [&](std::vector<std::string> discard = {}, std::vector<std::string> overwrite = {}) {
    bj::array d, w;
    for (auto& x : discard) d.emplace_back(x);
    for (auto& x : overwrite) w.emplace_back(x);
    return app.call("plugin:agents|project_sync_to_origin",
                    bj::object{{"projectId", id}, {"discardCommits", d}, {"overwriteFiles", w}});
  };
  // Two JSON objects compare as equal in any order of keys, so the order the page receives is
  // checked separately through this list.
  auto keys = [](const bj::value& v) {
    std::vector<std::string> k;
    for (auto& kv : v.as_object()) k.emplace_back(kv.key());
    return k;
  };

  o.push("two");
  auto [ok, r] = sync();
  ASSERT_TRUE(ok) << r;
  EXPECT_EQ(r, (bj::object{{"ok", true}, {"colliding", bj::array{}}, {"noOrigin", false}, {"branch", "main"}, {"rescueFailed", false}}));
  EXPECT_EQ(keys(r), (std::vector<std::string>{"ok", "colliding", "noOrigin", "branch", "rescueFailed"}));
  // The clone was behind by one commit and had none of its own, so it simply moves to origin's
  // tip.
  EXPECT_EQ(git_out(o.proj, "rev-parse HEAD"), o.origin_tip());

  // A local commit origin lacks: reported, kept, until it is named.
  Origin::commit(o.proj, "mine");
  // The hash is noted because it is both what the reply must report as the diverged tip and what
  // must be handed back to allow the loss.
  const auto mine = git_out(o.proj, "rev-parse HEAD");
  o.push("three");
  auto [dok, dr] = sync();
  ASSERT_TRUE(dok) << dr;
  EXPECT_EQ(keys(dr), (std::vector<std::string>{"ok", "colliding", "noOrigin", "divergedCommits", "divergedTips", "rescueFailed"}));
  // Divergence is a reply and not an error: the call succeeds, ok is false, and the one local
  // commit is counted and named. HEAD still has it.
  EXPECT_EQ(dr.at("ok"), false);
  EXPECT_EQ(dr.at("divergedCommits"), 1);
  EXPECT_EQ(dr.at("divergedTips"), bj::array{bj::value(mine)});
  EXPECT_EQ(git_out(o.proj, "rev-parse HEAD"), mine);
  // Naming some other commit gives no leave to drop this one. Only after the right hash does the
  // clone move to origin's tip.
  EXPECT_EQ(sync({"someone-else"}).second.at("ok"), false);
  EXPECT_EQ(sync({mine}).second.at("ok"), true);
  EXPECT_EQ(git_out(o.proj, "rev-parse HEAD"), o.origin_tip());

  // On another branch only the default branch's ref moves.
  ASSERT_EQ(sh("git -C " + shell_quote(o.proj) + " checkout -q -b feature"), 0);
  // The project is on feature now, so main can move without any file in the folder being touched.
  o.push("four");
  EXPECT_EQ(sync().second.at("ok"), true);
  EXPECT_EQ(git_out(o.proj, "rev-parse main"), o.origin_tip());
  // The user stays on the branch they were on, although main itself was brought level with origin.
  EXPECT_EQ(git_out(o.proj, "symbolic-ref --short HEAD"), "feature");
  EXPECT_NE(app.log_text().find("project_sync result=synced mode=ref-only"), std::string::npos);

  // The default branch held by another worktree.
  auto other = app.root.path() / "other wt";
  // Git lets main be checked out in a second worktree because the project itself is on feature.
  ASSERT_EQ(sh("git -C " + shell_quote(o.proj) + " worktree add -q " + shell_quote(other) + " main 2>/dev/null"), 0);
  o.push("five");
  auto held = sync();
  EXPECT_FALSE(held.first);
  // This one is an error and not a reply, and its text names the folder of the worktree that has
  // to be synced instead.
  EXPECT_EQ(held.second, bj::value("the default branch is checked out in another git worktree (" + other.string() +
                                   ") — sync from that worktree instead"));
  // Back to one worktree with main checked out, so that the part after this works on files in the
  // folder again.
  ASSERT_EQ(sh("git -C " + shell_quote(o.proj) + " worktree remove --force " + shell_quote(other) + " && git -C " + shell_quote(o.proj) +
               " checkout -q main"),
            0);

  // Files in the way: reported and left alone, then kept in the rescue
  // folder and replaced by origin's once they are named.
  o.push("six", "new.txt");
  { std::ofstream(o.proj / "new.txt") << "my own"; }
  auto [cok, cr] = sync();
  ASSERT_TRUE(cok) << cr;
  // The file is named as being in the way and keeps its own text. Such a reply has no branch, and
  // no rescued entry as nothing was moved.
  EXPECT_EQ(cr, (bj::object{{"ok", false}, {"colliding", bj::array{"new.txt"}}, {"noOrigin", false}, {"rescueFailed", false}}));
  EXPECT_EQ(fs::read_file(o.proj / "new.txt").value_or(""), "my own");
  auto [rok, rr] = sync({}, {"new.txt"});
  ASSERT_TRUE(rok) << rr;
  EXPECT_EQ(keys(rr), (std::vector<std::string>{"ok", "colliding", "noOrigin", "branch", "rescued", "rescueFailed"}));
  EXPECT_EQ(rr.at("ok"), true);
  EXPECT_EQ(rr.at("rescued").at("paths"), bj::array{"new.txt"});
  // The reply tells where the replaced file went: a folder of its own under quorrin-sync-rescue
  // inside .git, where it does not show up as an untracked file of the project.
  const stdfs::path kept(std::string(rr.at("rescued").at("dir").as_string()));
  EXPECT_EQ(kept.parent_path(), o.proj / ".git" / "quorrin-sync-rescue");
  EXPECT_EQ(fs::read_file(kept / "new.txt").value_or(""), "my own");
  // The name holds origin's version now, the line written by the push of "six", while the user's
  // text is in the rescue folder.
  EXPECT_EQ(fs::read_file(o.proj / "new.txt").value_or(""), "six\n");
  EXPECT_EQ(git_out(o.proj, "rev-parse HEAD"), o.origin_tip());
  EXPECT_NE(app.log_text().find("project_sync result=synced rescued=1"), std::string::npos);

  // Origin out of reach.
  ASSERT_EQ(sh("git -C " + shell_quote(o.proj) + " remote set-url origin " + shell_quote(app.root.path() / "gone.git")), 0);
  // The remote's address now leads to a folder that does not exist. That is reported as an error,
  // unlike a project that has no origin at all, which gets a reply.
  EXPECT_EQ(sync().second, "could not reach origin (fetch failed or timed out)");
}

TEST(ProjectSync, NoOriginIsAReplyAndANonRepositoryAnError) {
  Quorrin app;
  auto dir = app.root.path() / "plain";
  stdfs::create_directories(dir);
  // Adding the folder makes it a repository, one without a remote. That is the case the first call
  // below is about.
  auto p = app.add(dir);
  ASSERT_TRUE(p.first);
  const auto id = id_of(p.second);
  bj::object args{{"projectId", id}, {"discardCommits", bj::array{}}, {"overwriteFiles", bj::array{}}};
  auto [ok, r] = app.call("plugin:agents|project_sync_to_origin", args);
  ASSERT_TRUE(ok) << r;
  EXPECT_EQ(r, (bj::object{{"ok", false}, {"colliding", bj::array{}}, {"noOrigin", true}, {"rescueFailed", false}}));
  EXPECT_NE(app.log_text().find("project_sync origin=no result=no-origin project=" + dir.string()), std::string::npos);
  // Taking .git away again turns the same project into a folder that is no repository, and that is
  // an error where the missing origin was a reply.
  stdfs::remove_all(dir / ".git");
  EXPECT_EQ(app.call("plugin:agents|project_sync_to_origin", args).second, "project folder is not a git repository");
  args["projectId"] = "nope";
  EXPECT_EQ(app.call("plugin:agents|project_sync_to_origin", args).second, "project not found");
}


TEST(ProjectMerge, SessionsFollowTheAgentsAndAFailedSaveRenamesThemBack) {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  sshd.write_client_config(wsl.home(), {"live"});
  // A second host that is in the configuration but cannot be reached. The merge has to go through
  // in spite of it.
  test_support::append_dead_host(wsl.home(), "deadbox");
  // This PC's sessions live in its distribution's tmux server, whose sockets
  // the stand-in keeps in the distribution's own tmp folder.
  PrivateTmux tmux(wsl.distro_dir() / "tmp"), there(sshd.tmux_dir());
  // The app is pointed at the same socket folder as the test's own tmux, so that both see the same
  // sessions.
  Quorrin app({{"TMUX_TMPDIR", tmux.dir.string()}});
  for (auto n : {"src", "dst", "other"}) stdfs::create_directories(app.root.path() / n);
  auto src = app.add(app.root.path() / "src"), dst = app.add(app.root.path() / "dst"), other = app.add(app.root.path() / "other");
  ASSERT_TRUE(src.first && dst.first && other.first);
  const auto s = id_of(src.second), d = id_of(dst.second), o = id_of(other.second);
  auto agent = [](const std::string& id, const std::string& label) {
    return bj::object{{"id", id}, {"kind", "claude"}, {"label", label}, {"createdAt", 1}};
  };
  edit_document(app, [&](bj::object& doc) {
    doc["hosts"] = bj::array{bj::object{{"id", "h-live"}, {"alias", "live"}, {"label", "Live"}, {"createdAt", 0}},
                             bj::object{{"id", "h-dead"}, {"alias", "deadbox"}, {"label", "Dead"}, {"createdAt", 0}}};
    for (auto& p : doc["projects"].as_array()) {
      auto& po = p.as_object();
      if (po["id"] == bj::value(s)) {
        // Makes an agent that lives on a host. The plain agents made above have no hostId and
        // belong to this PC.
        auto on = [&](const std::string& id, const std::string& host) {
          auto a = agent(id, id);
          a["hostId"] = host;
          return a;
        };
        // Four agents to carry over: two on this PC, one on the host that answers and one on the
        // host that does not. The label of s1 is the same as that of the target's d1, so the merge
        // has a clash to settle.
        po["agents"] = bj::array{agent("s1", "agent 1"), agent("s2", "fix"), on("s3", "h-live"), on("s4", "h-dead")};
        po["tasks"] = bj::array{bj::object{{"id", "t1"}, {"title", "T"}, {"details", ""}, {"projectId", s}, {"createdAt", 1}, {"status", "todo"}}};
        po["promoteIgnoreGlobs"] = bj::array{"dist/"};
      } else if (po["id"] == bj::value(d)) {
        po["agents"] = bj::array{agent("d1", "agent 1")};
      } else {
        po["agents"] = bj::array{agent("o1", "lone")};
      }
    }
  });
  // A session's name holds the project's id as well as the agent's. That is why moving an agent to
  // another project means renaming its session.
  const auto sess = [](const std::string& p, const std::string& a) { return "quorrin-" + p + "-" + a; };
  // Agent s1 has its main session and a shell beside it, and both have to follow. Agent s2 gets
  // none, which must not disturb the merge.
  tmux.make(sess(s, "s1"));
  tmux.make(sess(s, "s1") + "-shell");
  tmux.make(sess(o, "o1"));
  there.make(sess(s, "s3"));
  ASSERT_TRUE(tmux.has(sess(s, "s1")) && there.has(sess(s, "s3")));
  auto merge = [&](const std::string& from, const std::string& to) {
    return app.call("plugin:agents|project_merge_into", bj::object{{"sourceProjectId", from}, {"targetProjectId", to}});
  };
  EXPECT_EQ(merge(s, s).second, "a project cannot be merged into itself");
  EXPECT_EQ(merge("nope", d).second, "project not found");

  // A failed save: the renamed session gets its old name back.
  auto file = app.agents_dir() / "agents.json";
  // The obstacle at the .tmp name makes the document's save fail after the session was renamed,
  // which is the moment the renaming has to be undone.
  stdfs::create_directory(file.string() + ".tmp");
  auto failed_merge = merge(o, d);
  EXPECT_FALSE(failed_merge.first) << failed_merge.second;
  stdfs::remove(file.string() + ".tmp");
  // The session of o1 is under its old name again and none is left under the target's. Otherwise
  // the agent, still recorded in its old project, would have lost its session.
  EXPECT_TRUE(tmux.has(sess(o, "o1")));
  EXPECT_FALSE(tmux.has(sess(d, "o1")));
  EXPECT_NE(app.log_text().find("project.merge_rename_rollback renamed_back=1 failed=0"), std::string::npos) << app.log_text();
  EXPECT_EQ(app.projects().size(), 3u) << app.projects();

  auto [ok, merged] = merge(s, d);
  ASSERT_TRUE(ok) << merged;
  EXPECT_EQ(merged.at("id"), bj::value(d));
  auto& agents = merged.at("agents").as_array();
  // The target's one agent and the four that came over. The target's own stays at the front, so s1
  // is at index 1, where its label has become "agent 1 (2)" to keep it apart.
  ASSERT_EQ(agents.size(), 5u);
  EXPECT_EQ(agents[1].at("id"), "s1");
  EXPECT_EQ(agents[1].at("label"), "agent 1 (2)");
  // The task's own field is changed along with its place. Left as it was, it would name a project
  // that no longer exists.
  EXPECT_EQ(merged.at("tasks").at(0).at("projectId"), bj::value(d));
  EXPECT_EQ(merged.at("promoteIgnoreGlobs"), bj::array{"dist/"});
  EXPECT_TRUE(tmux.has(sess(d, "s1")) && tmux.has(sess(d, "s1") + "-shell"));
  EXPECT_FALSE(tmux.has(sess(s, "s1")));
  // On the host too; the host that cannot be reached is counted.
  EXPECT_TRUE(there.has(sess(d, "s3")));
  EXPECT_FALSE(there.has(sess(s, "s3")));
  // Three sessions were renamed: the main one and the shell of s1 here, and the one of s3 on the
  // host. The unreachable ones come from s4, the one agent on the dead host, and do not stop the
  // merge.
  EXPECT_NE(app.log_text().find("project.merged source_id=" + s + " target_id=" + d +
                           " agents=4 sessions_renamed=3 sessions_unreachable=2"),
            std::string::npos)
      << app.log_text();
  EXPECT_EQ(app.projects().size(), 2u);

  // A teardown in progress over either project refuses: its marker where
  // the document keeps it, or among the settings as an earlier version's
  // file kept it.
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "settings" : "top level");
    // Both places are cleared first, so that in each round the marker is in one of them and the
    // refusal must come from that one.
    edit_document(app, [&](bj::object& doc) {
      doc.erase("cleanupMarkers");
      doc["settings"].as_object().erase("cleanupMarkers");
      bj::object& at = older ? doc["settings"].as_object() : doc;
      at["cleanupMarkers"] = bj::object{
          {"k1", bj::object{{"phase", "deleting"},
                            {"ownerInstance", "i1"},
                            {"operationId", "op1"},
                            {"footprint", bj::object{{"host", "local"}, {"roots", bj::array{}}, {"project", d}}}}}};
    });
    EXPECT_EQ(merge(o, d).second, "cleanupInProgress");
    // The marker is on the target, and the refusal comes before any renaming: the session of o1
    // still has its name.
    EXPECT_TRUE(tmux.has(sess(o, "o1")));
  }
}

TEST(AgentRecords, RenameTrimsChecksAndLeavesALabelIntentOnlyWithASessionSync) {
  Quorrin app;
  stdfs::create_directories(app.root.path() / "p");
  auto p = app.add(app.root.path() / "p");
  ASSERT_TRUE(p.first);
  const auto pid = id_of(p.second);
  edit_document(app, [&](bj::object& d) {
    d["projects"].as_array()[0].as_object()["agents"] =
        bj::array{bj::object{{"id", "a1"}, {"kind", "claude"}, {"label", "old"}, {"createdAt", 1}}};
  });
  // The label and the sync flag are taken as JSON values and not as a string and a bool, so that
  // the last call can send a flag of the wrong type.
  auto rename = [&](const bj::value& label, const bj::value& sync, const std::string& agent = "a1") {
    return app.call("plugin:agents|agent_rename",
                    bj::object{{"projectId", pid}, {"agentId", agent}, {"label", label}, {"syncSession", sync}});
  };
  // Looks for the agent's stamp file anywhere in the data folder. An empty path means that there
  // is none.
  auto marker = [&]() -> stdfs::path {
    for (auto& e : stdfs::recursive_directory_iterator(app.data()))
      if (e.path().filename() == "a1.stamp") return e.path();
    return {};
  };
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "ü";
  auto [ok, a] = rename("  fix login  ", false);
  ASSERT_TRUE(ok) << a;
  EXPECT_EQ(a.at("label"), "fix login");
  EXPECT_EQ(a.at("id"), "a1");
  // The answer is the agent's record and not the whole project's, which would have a list of
  // agents.
  EXPECT_FALSE(a.as_object().contains("agents"));
  // The rename was made without a session sync, so no stamp may exist yet.
  EXPECT_TRUE(marker().empty());
  EXPECT_EQ(rename(bj::value(sixty), true).second.at("label"), bj::value(sixty));
  auto m = marker();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.parent_path().filename(), "label-intents");
  // The stamp is an empty file. What counts is that it is there and which agent its name gives.
  EXPECT_EQ(stdfs::file_size(m), 0u);
  EXPECT_EQ(app.projects()[0].at("agents").at(0).at("label"), bj::value(sixty));
  struct Refusal {
    bj::value label, sync;
    std::string agent, text;
  } refusals[] = {{bj::value(sixty + "ü"), false, "a1", "agent name is too long"},
                  {bj::value(" \t"), false, "a1", "agent name cannot be empty"},
                  {bj::value("x"), false, "zz", "agent not found"}};
  for (const auto& r : refusals) EXPECT_EQ(rename(r.label, r.sync, r.agent).second, bj::value(r.text)) << r.text;
  // A string in place of the bool is turned down and not read as true. The message has to name the
  // argument at fault.
  auto wrong = rename("x", "yes");
  EXPECT_FALSE(wrong.first);
  EXPECT_NE(text_of(wrong.second).find("syncSession"), std::string::npos) << wrong.second;
  // Neither the refusals nor the wrong type changed the label: it is still the one set by the last
  // rename that succeeded.
  EXPECT_EQ(app.projects()[0].at("agents").at(0).at("label"), bj::value(sixty));
}


// Every file of a folder with its bytes, .git included: what "nothing
// changed" is checked against.
std::map<std::string, std::string> snapshot(const stdfs::path& dir) {
  // Paths are taken relative to the folder, so the maps of two moments compare directly. Folders
  // that hold no file leave no entry, and a file that cannot be read is recorded as a question
  // mark.
  std::map<std::string, std::string> out;
  for (auto& e : stdfs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = fs::read_file(e.path()).value_or("?");
  return out;
}

// The agent's launch from the page: the clone is made before the engine is
// asked, so without an engine the answer is the engine's refusal (this PC
// must have its distribution: without one the launch is refused first).
std::pair<bool, bj::value> spawn(Quorrin& app, const std::string& project, const std::string& agent) {
  return app.call("plugin:agents|gui_spawn", bj::object{{"projectId", project}, {"agentId", agent}});
}

bj::value agent_of(Quorrin& app, const std::string& project, const std::string& agent) {
  // Loads anew on each call, so it shows the record after a launch has stored a clone path. An
  // unknown project or agent gives null.
  for (auto& p : app.projects())
    if (id_of(p) == project)
      for (auto& a : p.at("agents").as_array())
        if (id_of(a) == agent) return a;
  return nullptr;
}

// No engine runs here: its wait is cut short.
const std::vector<std::pair<std::string, std::optional<std::string>>> kNoEngineWait{
    {"QUORRIN_TEST_GUI_ENGINE_READY_MS", std::string("100")}};

// A registered distribution for the stand-in: without one, a launch on
// this PC is refused thisPcNotSetUp before its clone is made.
struct WithDistro {
  test_support::TempDir dir{"quorrin-distro"};
  // The folder's existence is what makes the distribution count as registered, so it has to be
  // made before an app starts with this environment.
  WithDistro() { stdfs::create_directories(dir / "Quorrin"); }
  // Where this PC's agents get their clones there.
  stdfs::path clones() const { return dir / "Quorrin" / "home" / "quorrin" / ".quorrin" / "clones"; }
  std::vector<std::pair<std::string, std::optional<std::string>>> env() const {
    auto e = kNoEngineWait;
    e.emplace_back("QUORRIN_WSL_STANDIN_ROOT", dir.path().string());
    return e;
  }
};

// Bare agents get their clone before their first launch, and the project a
// spare the next one claims by one rename; plain agents still clone at
// their first launch.
TEST(AgentCreation, BareAgentsAreClonedAheadAndTwoAddsRacingForOneSpareLoseNoFolder) {
  Quorrin app(kNoEngineWait);
  auto origin = app.root.path() / "origin.git";
  auto dir = app.root.path() / "work" / "Spare Me";
  stdfs::create_directories(dir);
  // The repository has a commit, a remote and a pushed main, so a clone of it holds a.txt and can
  // be recognised by that file's text.
  ASSERT_EQ(sh("git init -q --bare -b main " + shell_quote(origin) + " && git -C " + shell_quote(dir) + " init -q -b main && echo one > " +
               shell_quote(dir / "a.txt") + " && git -C " + shell_quote(dir) + " add -A && git -C " + shell_quote(dir) +
               " -c user.email=t@t -c user.name=t commit -q -m one && git -C " + shell_quote(dir) + " remote add origin " +
               shell_quote(origin) + " && git -C " + shell_quote(dir) + " push -q origin main 2>/dev/null"),
            0);
  auto [ok, p] = app.add(dir);
  ASSERT_TRUE(ok) << p;
  const std::string pid = id_of(p);
  // The agent that comes with the project is a plain one and has no clone yet.
  EXPECT_TRUE(p.at("agents").at(0).at("clonePath").is_null());
  const auto projects = app.home() / ".quorrin" / "projects";
  // The clones of a project are in a folder named after it, in small letters with a dash for the
  // blank, followed by its id. The spare is beside them under a name that begins with a dot.
  const auto spare = projects / ("spare-me-" + pid) / (".spare-" + pid);
  auto add_bare = [&] {
    return app.call("plugin:agents|agent_add", bj::object{{"projectId", pid}, {"bare", true}});
  };
  // Both are asked for, the file and the .git folder, so a clone that is still being filled does
  // not count as done.
  auto cloned = [&](const bj::value& a) {
    stdfs::path c(std::string(a.at("clonePath").as_string()));
    return fs::read_file(c / "a.txt").value_or("") == "one\n" && stdfs::is_directory(c / ".git");
  };

  // The answer already has the clone's path, although the clone may still be under way. That is
  // why the test waits for the files instead of looking once.
  auto [first_ok, first] = add_bare();
  ASSERT_TRUE(first_ok) << first;
  ASSERT_EQ(first.at("bare"), bj::value(true)) << first;
  ASSERT_TRUE(first.at("clonePath").is_string()) << first;
  EXPECT_EQ(agent_of(app, pid, id_of(first)).at("clonePath"), first.at("clonePath"));
  EXPECT_TRUE(wait_for([&] { return cloned(first); })) << app.log_text();
  EXPECT_TRUE(wait_for([&] { return app.log_text().find("spare_built dst=" + spare.string()) != std::string::npos; }))
      << app.log_text();
  // There was no spare when the first agent was added, so its clone was made directly.
  EXPECT_NE(app.log_text().find("eager_clone_provisioned agent=" + id_of(first) + " claimed=false"), std::string::npos);
  // The race below means something only when there is exactly one spare to fight over, so the test
  // stops here without it.
  ASSERT_TRUE(stdfs::is_directory(spare / ".git"));

  // Two adds at once: one takes the spare, the other is cloned afresh.
  std::pair<bool, bj::value> r1, r2;
  // One add runs on a second thread and the other on this one, so the two requests are in the app
  // together. The join comes before either result is read.
  std::thread t([&] { r1 = add_bare(); });
  r2 = add_bare();
  t.join();
  ASSERT_TRUE(r1.first && r2.first) << r1.second << " " << r2.second;
  for (auto* r : {&r1, &r2}) EXPECT_TRUE(wait_for([&] { return cloned(r->second); })) << r->second << app.log_text();
  // Reads the log afresh on each call, so that it can be used inside a wait.
  auto count = [&](std::string_view needle) {
    size_t n = 0;
    auto log = app.log_text();
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  // A claimed spare is a clone at once; its eager thread's line comes after.
  EXPECT_TRUE(wait_for([&] { return count("eager_clone_provisioned agent=") >= 3; })) << app.log_text();
  // Exactly one of the two adds may claim the spare. Two claims would mean that both agents were
  // given the same folder.
  EXPECT_EQ(count("spare_claimed dst="), 1u) << app.log_text();
  EXPECT_EQ(count("claimed=true"), 1u) << app.log_text();
  // A new spare is made after the claim; nothing else lies beside the clones.
  EXPECT_TRUE(wait_for([&] { return count("spare_built dst=") >= 2 && stdfs::is_directory(spare / ".git"); })) << app.log_text();
  // The folder's whole content is compared: the new spare and the three agents' clones. A name too
  // many would be a leftover of the building, a name too few a lost clone.
  std::set<std::string> names;
  for (auto& e : stdfs::directory_iterator(projects / ("spare-me-" + pid))) names.insert(e.path().filename().string());
  std::set<std::string> want{".spare-" + pid};
  for (auto* a : {&first, &r1.second, &r2.second})
    want.insert(stdfs::path(std::string(a->at("clonePath").as_string())).filename().string());
  EXPECT_EQ(names, want);
  // The page's launch of a bare agent works in its clone, not the project.
  auto [spawned, answer] = spawn(app, pid, id_of(r1.second));
  // With no engine running the launch cannot fully succeed. These two answers are excluded because
  // they would mean that the clone or the project's folder was not found.
  EXPECT_NE(answer, bj::value("cloneNotReady")) << answer;
  EXPECT_NE(answer, bj::value("projectFolderMissing")) << answer;
  // A plain agent still gets its clone at its first launch.
  auto [plain_ok, plain] = app.call("plugin:agents|agent_add", bj::object{{"projectId", pid}});
  ASSERT_TRUE(plain_ok) << plain;
  EXPECT_TRUE(plain.at("clonePath").is_null()) << plain;
}

// An agent removed the moment it was added leaves no clone behind, whether
// its eager clone had not started (cancelled), was under way (waited for)
// or was done (removed). Held back until every removal has answered, each
// thread finds its mark taken: a time-bound hold would race the removals,
// which promise no speed.
TEST(AgentCreation, AnAgentRemovedRightAfterItsAddLeavesNoClone) {
  // The first round lets the eager threads run against the removals as they will. The second holds
  // them at a gate until all four removals have answered.
  for (const bool held : {false, true}) {
  test_support::TempDir gate_dir{"eager-gate"};
  const auto gate = gate_dir.path() / "go";
  test_support::AppEnv env{{"QUORRIN_TEST_GUI_ENGINE_READY_MS", "100"}};
  // The variable names a file that does not exist yet, and its appearance lets the waiting threads
  // go on.
  if (held) env.emplace_back("QUORRIN_TEST_EAGER_CLONE_GATE", gate.string());
  // This PC's engine, which the removal's cleanup asks.
  test_support::AppEngine engine(gate_dir.path() / "engine");
  for (auto& kv : engine.app_env()) env.push_back(kv);
  Quorrin app(env);
  auto dir = app.root.path() / "work" / "quick";
  stdfs::create_directories(dir);
  ASSERT_EQ(sh("git -C " + shell_quote(dir) + " init -q -b main && echo one > " + shell_quote(dir / "a.txt") + " && git -C " + shell_quote(dir) +
               " add -A && git -C " + shell_quote(dir) + " -c user.email=t@t -c user.name=t commit -q -m one"),
            0);
  auto [ok, p] = app.add(dir);
  ASSERT_TRUE(ok) << p;
  const std::string pid = id_of(p);
  std::vector<stdfs::path> clones;
  // Four agents, each removed as soon as its add has answered. The clone's path is kept from the
  // answer, since afterwards there is no record to read it from.
  for (int i = 0; i < 4; ++i) {
    auto [added, a] = app.call("plugin:agents|agent_add", bj::object{{"projectId", pid}, {"bare", true}});
    ASSERT_TRUE(added) << a;
    clones.emplace_back(std::string(a.at("clonePath").as_string()));
    auto [removed, r] =
        app.call("plugin:agents|agent_remove", bj::object{{"projectId", pid}, {"agentId", id_of(a)}, {"promoteFiles", bj::array{}}});
    ASSERT_TRUE(removed) << r << app.log_text();
  }
  if (held) std::ofstream(gate) << "go";
  // Every eager thread has had its say: aborted or provisioned.
  auto count = [&](std::string_view w) {
    auto log = app.log_text();
    size_t n = 0;
    for (auto at = log.find(w); at != std::string::npos; at = log.find(w, at + 1)) ++n;
    return n;
  };
  // A thread ends with one of the two lines, so the sum of both tells when all four have been
  // heard.
  auto said = [&] { return count("eager_clone_aborted agent=") + count("eager_clone_provisioned agent="); };
  EXPECT_TRUE(wait_for([&] { return said() == clones.size(); })) << app.log_text();
  // Past its say a thread may still restore into a clone it saw: each
  // removed clone is gone for good.
  EXPECT_TRUE(wait_for([&] {
    return std::none_of(clones.begin(), clones.end(), [](const stdfs::path& c) { return stdfs::exists(c); });
  })) << held << "\n" << app.log_text();
  // In the held round the outcome is certain: all four threads find their agent removed, so there
  // are four aborts and no clone provisioned. In the free round either may happen, and only the
  // missing folders are checked.
  if (held) {
    EXPECT_EQ(count("reason=removed-before-publish"), clones.size()) << app.log_text();
    EXPECT_EQ(count("eager_clone_provisioned agent="), 0u) << app.log_text();
  }
  }
}


// At start-up every available project's origin base is fetched into its
// remote-tracking refs, leaving the user's branch and files alone.
TEST(AgentCreation, AStartUpFetchesEveryProjectsBase) {
  test_support::TempDir shared{"quorrin-base-fetch"};
  auto origin = shared.path() / "origin.git";
  auto dir = shared.path() / "proj";
  stdfs::create_directories(dir);
  // The blanks at both ends are part of the string, because it is put between the git options and
  // the subcommand.
  const std::string id = " -c user.email=t@t -c user.name=t ";
  ASSERT_EQ(sh("git init -q --bare -b main " + shell_quote(origin) + " && git -C " + shell_quote(dir) + " init -q -b main && echo one > " +
               shell_quote(dir / "a.txt") + " && git -C " + shell_quote(dir) + " add -A && git -C " + shell_quote(dir) + id + "commit -q -m one && git -C " +
               shell_quote(dir) + " remote add origin " + shell_quote(origin) + " && git -C " + shell_quote(dir) + " push -q origin main 2>/dev/null"),
            0);
  {
    Quorrin first({}, shared.path() / "data");
    // The first run is there just to record the project. The second one starts on the same data
    // folder with it already known.
    ASSERT_TRUE(first.add(dir).first);
  }
  auto w = shared.path() / "w";
  // A second clone pushes another commit while no app is running, so the project is behind origin
  // when the next start comes.
  ASSERT_EQ(sh("git clone -q " + shell_quote(origin) + " " + shell_quote(w) + " 2>/dev/null && echo two > " + shell_quote(w / "b.txt") + " && git -C " +
               shell_quote(w) + " add -A && git -C " + shell_quote(w) + id + "commit -q -m two && git -C " + shell_quote(w) + " push -q origin main 2>/dev/null"),
            0);
  // The user's own commit is noted before the start, to show afterwards that the fetch did not
  // move it.
  const std::string head = git_out(dir, "rev-parse HEAD");
  Quorrin second({}, shared.path() / "data");
  EXPECT_TRUE(wait_for([&] { return second.log_text().find("base_fetch project=" + dir.string() + " branch=main") != std::string::npos; }))
      << second.log_text();
  // The remote-tracking ref has caught up with origin's main. The branch, and the file the new
  // commit would have brought, are checked next and must be as they were.
  EXPECT_EQ(git_out(dir, "rev-parse origin/main"), git_out(origin, "rev-parse main"));
  EXPECT_EQ(git_out(dir, "rev-parse HEAD"), head);
  EXPECT_FALSE(stdfs::exists(dir / "b.txt"));
}

TEST(AgentClones, TheFirstLaunchClonesTheProjectWithTheUsersWorkAndLeavesTheFolderAsItWas) {
  WithDistro distro;
  Quorrin app(distro.env());
  auto work = app.root.path() / "work";
  const std::string git_id = " -c user.email=t@t -c user.name=t ";
  // make prepares the user's folder and expect says what the clone must hold afterwards. For the
  // repository that is the uncommitted state: the changed text, the untracked file and the ignored
  // one.
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> make;
    // What the clone holds: file -> bytes, or none when it must be absent.
    std::vector<std::pair<std::string, std::optional<std::string>>> expect;
  } cases[] = {
      {"empty", [](const stdfs::path&) {}, {}},
      {"files, no commit", [](const stdfs::path& p) { std::ofstream(p / "notes.txt") << "draft"; },
       {{"notes.txt", "draft"}}},
      {"My Repo: commits & dirt",
       [&](const stdfs::path& p) {
         ASSERT_EQ(sh("git -C " + shell_quote(p) + " init -q -b trunk && echo one > " + shell_quote(p / "a.txt") + " && echo '.env' > " +
                      shell_quote(p / ".gitignore") + " && git -C " + shell_quote(p) + " add -A && git -C " + shell_quote(p) + git_id +
                      "commit -q -m one"),
                   0);
         // Uncommitted work of the user's: a changed file, an untracked
         // one, an ignored one.
         std::ofstream(p / "a.txt") << "changed\n";
         std::ofstream(p / "new.txt") << "untracked";
         std::ofstream(p / ".env") << "SECRET=1";
       },
       {{"a.txt", "changed\n"}, {"new.txt", "untracked"}, {".env", "SECRET=1"}}},
      // A linked worktree of a repository elsewhere: its `.git` is a pointer
      // the clone must not share.
      {"feature worktree",
       [&](const stdfs::path& p) {
         auto main = p.parent_path() / "main-repo";
         stdfs::create_directories(main);
         // The loop has already made this folder, still empty, and it goes so that git sets it up
         // itself as the linked worktree.
         stdfs::remove(p);
         ASSERT_EQ(sh("git -C " + shell_quote(main) + " init -q -b main && echo m > " + shell_quote(main / "m.txt") + " && git -C " +
                      shell_quote(main) + " add -A && git -C " + shell_quote(main) + git_id + "commit -q -m m && git -C " + shell_quote(main) +
                      " worktree add -q -b feature " + shell_quote(p) + " && echo f > " + shell_quote(p / "f.txt") + " && git -C " + shell_quote(p) +
                      " add -A && git -C " + shell_quote(p) + git_id + "commit -q -m f"),
                   0);
       },
       {{"m.txt", "m\n"}, {"f.txt", "f\n"}}},
  };
  for (const auto& c : cases) {
    auto dir = work / c.name;
    stdfs::create_directories(dir);
    c.make(dir);
    auto [ok, p] = app.add(dir);
    ASSERT_TRUE(ok) << c.name << ": " << p;
    // Taken after the add, because the add may itself turn the folder into a repository. From here
    // on nothing in it may change.
    const auto before = snapshot(dir);
    const std::string status = git_out(dir, "status --porcelain");
    const std::string pid = id_of(p);
    // A project comes with its first agent, so there is one to launch without adding any.
    const std::string aid = id_of(p.at("agents").at(0));
    EXPECT_TRUE(p.at("agents").at(0).at("clonePath").is_null()) << c.name;

    auto first = spawn(app, pid, aid);
    EXPECT_FALSE(first.first) << c.name;
    // The launch fails for want of an engine, and that is expected. An answer of cloneNotReady
    // would mean that the failure came earlier, at the clone.
    EXPECT_NE(first.second, bj::value("cloneNotReady")) << c.name << ": " << first.second;
    auto a = agent_of(app, pid, aid);
    ASSERT_TRUE(a.at("clonePath").is_string()) << c.name << ": " << a;
    stdfs::path clone(std::string(a.at("clonePath").as_string()));
    // In the distribution, as its terminal's attach makes it, carried onto
    // the user's branch and uncommitted work; a linked worktree's with a
    // repository of its own.
    EXPECT_EQ(clone, distro.clones() / pid / aid) << c.name;
    // It has to be a folder: in a linked worktree .git is a file that points elsewhere, and a
    // plain copy of that would tie the clone to the user's repository.
    ASSERT_TRUE(stdfs::is_directory(clone / ".git")) << c.name;
    // Git in the clone works on the clone's own repository.
    EXPECT_EQ(git_out(clone, "rev-parse --path-format=absolute --git-common-dir"),
              stdfs::canonical(clone / ".git").string())
        << c.name;
    for (const auto& [file, bytes] : c.expect) {
      if (bytes) EXPECT_EQ(fs::read_file(clone / file).value_or("<missing>"), *bytes) << c.name << " " << file;
      else EXPECT_FALSE(stdfs::exists(clone / file)) << c.name << " " << file;
    }
    if (c.name == "feature worktree") {
      // The clone is on the worktree's branch, yet the repository behind that worktree does not
      // list the clone, so the two share nothing.
      EXPECT_EQ(git_out(clone, "rev-parse --abbrev-ref HEAD"), "feature");
      // The repository it came from still knows only its own worktree.
      EXPECT_EQ(git_out(work / "main-repo", "worktree list --porcelain").find(clone.string()), std::string::npos);
    }
    // The user's folder: not one byte changed.
    EXPECT_EQ(snapshot(dir), before) << c.name;
    EXPECT_EQ(git_out(dir, "status --porcelain"), status) << c.name;
    // No staging folder of the clone's left beside it (the next agent's
    // spare may be building, started by the setup script).
    for (auto& e : stdfs::directory_iterator(clone.parent_path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".building-" + aid + "-")) << e.path();

    // The next launch finds the clone and keeps what the agent did there.
    std::ofstream(clone / "agent-work.txt") << "kept";
    (void)spawn(app, pid, aid);
    // Had the second launch built the clone anew, the agent's file would be gone. That it is
    // missing from the user's folder shows that the two are separate.
    EXPECT_EQ(fs::read_file(clone / "agent-work.txt").value_or(""), "kept") << c.name;
    EXPECT_FALSE(stdfs::exists(dir / "agent-work.txt")) << c.name;
  }
  // Every clone was made in the distribution, none on this side.
  EXPECT_EQ(app.log_text().find("clone_prepared agent="), std::string::npos);
  // This line is written when the preparation is done in the distribution, and the one ruled out
  // before it belongs to a clone made on this side.
  EXPECT_NE(app.log_text().find("this_pc.prepare agent="), std::string::npos);
}

TEST(AgentClones, TwoAgentsOfOneProjectWorkInTwoClones) {
  WithDistro distro;
  Quorrin app(distro.env());
  auto dir = app.root.path() / "work" / "shared";
  stdfs::create_directories(dir);
  ASSERT_EQ(sh("git -C " + shell_quote(dir) + " init -q && echo base > " + shell_quote(dir / "f.txt") + " && git -C " + shell_quote(dir) +
               " add -A && git -C " + shell_quote(dir) + " -c user.email=t@t -c user.name=t commit -q -m base"),
            0);
  auto [ok, p] = app.add(dir);
  ASSERT_TRUE(ok) << p;
  const std::string pid = id_of(p);
  // The blanks around the label are dropped, as the next check shows.
  auto [added, second] = app.call("plugin:agents|agent_add", bj::object{{"projectId", pid}, {"label", "  Second one  "}});
  ASSERT_TRUE(added) << second;
  EXPECT_EQ(second.at("label"), bj::value("Second one"));
  // The newest agent heads the list.
  auto agents = app.projects()[0].at("agents").as_array();
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(id_of(agents[0]), id_of(second));

  std::vector<stdfs::path> clones;
  for (auto& a : agents) {
    // Two launches of one agent at once build one clone.
    std::thread other([&] { (void)spawn(app, pid, id_of(a)); });
    (void)spawn(app, pid, id_of(a));
    // Both launches have answered by here, so the record read next is the final one.
    other.join();
    auto rec = agent_of(app, pid, id_of(a));
    ASSERT_TRUE(rec.at("clonePath").is_string()) << rec;
    clones.emplace_back(std::string(rec.at("clonePath").as_string()));
  }
  // The rest compares what is in one clone with what is in the other, which needs two different
  // folders.
  ASSERT_NE(clones[0], clones[1]);
  size_t entries = 0;
  for (auto& e : stdfs::directory_iterator(clones[0].parent_path()))
    if (!e.path().filename().string().starts_with(".")) ++entries;  // the project's spare aside
  // Four launches for two agents left two folders. A launch that built a clone of its own beside
  // the first would raise the count.
  EXPECT_EQ(entries, 2u);
  // The list starts with the newest agent, so clones[0] is the second one's. Its folder is named
  // by the project's id and the agent's.
  EXPECT_EQ(clones[0], distro.clones() / pid / id_of(second));
  // A commit in one clone is seen neither in the other nor in the project.
  ASSERT_EQ(sh("echo mine > " + shell_quote(clones[0] / "f.txt") + " && git -C " + shell_quote(clones[0]) +
               " -c user.email=t@t -c user.name=t commit -qam mine"),
            0);
  EXPECT_EQ(fs::read_file(clones[1] / "f.txt").value_or(""), "base\n");
  EXPECT_EQ(fs::read_file(dir / "f.txt").value_or(""), "base\n");
  // The project and the other clone each still have their single commit, so the commit made in the
  // first clone stayed there.
  EXPECT_EQ(git_out(dir, "rev-list --count HEAD"), "1");
  EXPECT_EQ(git_out(clones[1], "rev-list --count HEAD"), "1");
  EXPECT_NE(app.log_text().find("agent_add agent=" + id_of(second) + " ui_mode=Gui dur_ms="), std::string::npos);
}

TEST(AgentClones, ANewCloneIsSeededWithTheIgnoredFilesASiblingHasAndTheProjectLacks) {
  WithDistro distro;
  Quorrin app(distro.env());
  auto dir = app.root.path() / "work" / "seeded";
  stdfs::create_directories(dir);
  // The .env is written after the commit and is covered by the ignore pattern, so no plain git
  // clone would bring it along.
  ASSERT_EQ(sh("git -C " + shell_quote(dir) + " init -q && printf '.env*\\n' > " + shell_quote(dir / ".gitignore") + " && echo base > " +
               shell_quote(dir / "f.txt") + " && git -C " + shell_quote(dir) + " add -A && git -C " + shell_quote(dir) +
               " -c user.email=t@t -c user.name=t commit -q -m base && echo P=1 > " + shell_quote(dir / ".env")),
            0);
  auto [ok, p] = app.add(dir);
  ASSERT_TRUE(ok) << p;
  const std::string pid = id_of(p);
  // This is the agent that came with the project. Its clone becomes the sibling from which the
  // second one is seeded.
  const std::string first = id_of(app.projects()[0].at("agents").as_array()[0]);
  (void)spawn(app, pid, first);  // no engine here: the clone is made all the same
  stdfs::path c1(std::string(agent_of(app, pid, first).at("clonePath").as_string()));
  // Configuration made in the first clone only.
  std::ofstream(c1 / ".env.local") << "L=1\n";
  auto [added, second] = app.call("plugin:agents|agent_add", bj::object{{"projectId", pid}, {"label", "two"}});
  ASSERT_TRUE(added) << second;
  (void)spawn(app, pid, id_of(second));
  stdfs::path c2(std::string(agent_of(app, pid, id_of(second)).at("clonePath").as_string()));
  // The two files have different sources: .env is in the project's folder, while .env.local exists
  // nowhere but in the first agent's clone.
  EXPECT_EQ(fs::read_file(c2 / ".env").value_or(""), "P=1\n");
  EXPECT_EQ(fs::read_file(c2 / ".env.local").value_or(""), "L=1\n") << app.log_text();
  EXPECT_FALSE(stdfs::exists(dir / ".env.local")) << "nothing is written to the project folder";
  // Two files were planned, .env and .env.local, and one of them came from a sibling, which
  // matches the two checks above.
  EXPECT_NE(app.log_text().find("seed_plan project=" + dir.string() + " origin=no files=2 from_siblings=1"), std::string::npos)
      << app.log_text();
}

TEST(AgentClones, AFailedCloneIsAnsweredClearlyAndRecordsNothing) {
  WithDistro distro;
  Quorrin app(distro.env());
  auto dir = app.root.path() / "work" / "proj";
  stdfs::create_directories(dir);
  std::ofstream(dir / "x.txt") << "x";
  auto [ok, p] = app.add(dir);
  ASSERT_TRUE(ok) << p;
  const std::string pid = id_of(p), aid = id_of(p.at("agents").at(0));
  // The project's clones folder in the distribution cannot be made: a file
  // stands where it would go.
  stdfs::create_directories(distro.clones());
  std::ofstream(distro.clones() / pid) << "in the way";
  const auto before = snapshot(dir);
  auto [spawned, answer] = spawn(app, pid, aid);
  EXPECT_FALSE(spawned);
  EXPECT_EQ(answer, bj::value("remote agent clone copy failed")) << answer;
  // The failed attempt leaves no path in the record. A path stored too early would make the next
  // launch look for a clone that was never finished.
  EXPECT_TRUE(agent_of(app, pid, aid).at("clonePath").is_null());
  EXPECT_EQ(snapshot(dir), before);
  // The app logs the path in the form used on the distribution's side, so the expected one is
  // converted the same way before the search.
  EXPECT_NE(app.log_text().find("remote_seed.batch clone cp failed clone=" + transport::host_app_path((distro.clones() / pid / aid).string())),
            std::string::npos)
      << app.log_text();
  // Once the way is clear the same agent gets its clone.
  stdfs::remove(distro.clones() / pid);
  (void)spawn(app, pid, aid);
  // No restart and no reset was needed after the failure: the agent's next launch simply tries
  // again.
  EXPECT_TRUE(agent_of(app, pid, aid).at("clonePath").is_string());
}


// A PNG of w × h pixels of noise, which deflate cannot shrink much, so a
// scaled copy is always the shorter one.
std::string noise_png(uint32_t w, uint32_t h, uint32_t seed = 1) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  uint32_t x = seed;
  // A simple generator of pseudo-random numbers whose unsigned arithmetic wraps around by
  // definition, so one seed gives the same picture on each run. The top eight bits are used
  // because the low bits of such a generator repeat after a short cycle.
  for (auto& b : px) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  return image::png_encode_rgba(px, w, h).value();
}

// Only a PNG's signature and header: its size can be read, its pixels not.
std::string png_header_only(uint32_t w, uint32_t h) {
  // The length is given because the text has zero bytes in it and would otherwise end at the
  // first: 8 bytes of signature, 4 of chunk length and 4 of chunk name make 16.
  std::string s("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16);
  // The width and then the height follow as four bytes each, the highest first. 9000 is 0x2328 and
  // becomes 00 00 23 28.
  for (uint32_t v : {w, h})
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
  s += std::string("\x08\x06\x00\x00\x00\x00\x00\x00\x00", 9);
  return s;
}

std::string bytes_of(const bj::value& v) {
  // Pictures come back from the app as a JSON array of numbers. This turns them into the raw bytes
  // that the image functions and the comparisons need.
  std::string out;
  for (const auto& b : v.as_array()) out.push_back(static_cast<char>(b.to_number<int>()));
  return out;
}

// Pictures through the app's commands, one table: what is scaled to the
// sent long side, what passes as it came, what is refused by its name, the
// thumbnails, and the clipboard's picture that cannot be encoded.
TEST(DroppedFiles, PicturesAreScaledPassedOrRefusedByTheirSizeAndName) {
  test_support::TempDir work{"quorrin-pictures"};
  const stdfs::path clip = work.path() / "clip.png";
  Quorrin app({{"QUORRIN_TEST_CLIPBOARD_PICTURE", clip.string()}});
  const stdfs::path dir = work.path() / "drops";
  stdfs::create_directories(dir);
  // This has a JPEG's first bytes and then filler, so it cannot be decoded. Where the table
  // expects it back unchanged, the app must pass it on without needing its pixels.
  std::string jpeg("\xFF\xD8\xFF\xE0", 4);
  jpeg.append(3000, 'j');
  // The names matter as much as the bytes: the same JPEG bytes appear under accepted and refused
  // endings, and a good PNG is stored once without an ending and once as a name that is nothing
  // but an ending.
  const std::map<std::string, std::string> files = {
      {"wide.png", noise_png(3000, 2000)},       {"edge.png", noise_png(2576, 100)},
      {"over.png", noise_png(2577, 100)},        {"huge.png", png_header_only(9000, 8000)},
      {"shot.jpg", jpeg},                        {"Photo.JPEG", jpeg},
      {"photo.HEIC", jpeg},                      {"photo.heic.png", noise_png(20, 10)},
      {"noext", noise_png(20, 10)},              {".png", noise_png(20, 10)},
      {"archive.tar.gz", jpeg},                  {"strip.png", noise_png(400, 10)},
      {"square.png", noise_png(300, 300)},       {"thumb source.png", noise_png(3000, 2000, 2)}};
  for (const auto& [name, bytes] : files) ASSERT_TRUE(fs::atomic_write(dir / name, bytes)) << name;
  constexpr const char* kRefused = "dropped file is not a supported image";
  // Zero for the size means that the file's own bytes must come back. The limit for the long side
  // is 2576: a width of exactly that passes untouched, while 2577 is scaled, and its height of 100
  // × 2576 / 2577 = 99.96 rounds back to 100.
  struct Case {
    const char* command;
    const char* name;
    const char* filename;  // what read_dropped_image names it; null for a thumbnail or a refusal
    uint32_t w, h;         // the PNG given back; 0: the file's own bytes
    const char* error = nullptr;
  } cases[] = {
      {"read_dropped_image", "wide.png", "wide.png", 2576, 1717},  // 2000 × 2576 / 3000 = 1717.33
      {"read_dropped_image", "edge.png", "edge.png", 0, 0},
      {"read_dropped_image", "over.png", "over.png", 2576, 100},
      {"read_dropped_image", "huge.png", "huge.png", 0, 0},  // 72,000,000 pixels: never decoded
      {"read_dropped_image", "shot.jpg", "shot.jpg", 0, 0},
      {"read_dropped_image", "Photo.JPEG", "Photo.jpeg", 0, 0},
      {"read_dropped_image", "photo.HEIC", nullptr, 0, 0, kRefused},
      {"read_dropped_image", "photo.heic.png", "photo.heic.png", 0, 0},
      {"read_dropped_image", "noext", nullptr, 0, 0, kRefused},
      {"read_dropped_image", ".png", nullptr, 0, 0, kRefused},
      {"read_dropped_image", "archive.tar.gz", nullptr, 0, 0, kRefused},
      {"upload_remote_paste_file", "photo.HEIC", nullptr, 0, 0, kRefused},
      {"attach_dropped_image", ".png", nullptr, 0, 0, kRefused},
      {"read_attachment_thumbnail", "strip.png", nullptr, 384, 10},  // 10 × 384 / 400 = 9.6
      {"read_attachment_thumbnail", "square.png", nullptr, 0, 0},
      {"read_attachment_thumbnail", "thumb source.png", nullptr, 384, 256},
      {"read_attachment_thumbnail", "huge.png", nullptr, 0, 0},
      {"read_attachment_thumbnail", "photo.HEIC", nullptr, 0, 0},  // the thumbnail takes HEIC
      {"read_attachment_thumbnail", "archive.tar.gz", nullptr, 0, 0, kRefused},
  };
  for (const auto& c : cases) {
    const std::string path = (dir / c.name).string();
    bj::object args{{"localPath", path}};
    // The commands that send need an agent and an upload id as well. The agent named here does not
    // exist, yet the answer is about the picture, so the name of the file is judged before the
    // agent is looked up.
    if (std::string_view(c.command) != "read_dropped_image" && std::string_view(c.command) != "read_attachment_thumbnail")
      args.insert({{"agentId", "nobody"}, {"uploadId", "up-1"}});
    auto [ok, got] = app.call(std::string("plugin:agents|") + c.command, args);
    const std::string what = std::string(c.command) + " " + c.name;
    if (c.error) {
      EXPECT_FALSE(ok) << what;
      EXPECT_EQ(got, c.error) << what;
      continue;
    }
    ASSERT_TRUE(ok) << what << ": " << got;
    const bool thumb = std::string_view(c.command) == "read_attachment_thumbnail";
    if (!thumb) {
      // The part before the ending is kept as it is, while the ending comes back in small letters:
      // Photo.JPEG becomes Photo.jpeg.
      EXPECT_EQ(got.at("filename"), c.filename) << what;
    }
    const std::string bytes = bytes_of(thumb ? got : got.at("bytes"));
    // The comparison is with the bytes written at the start, so even a harmless re-encoding would
    // be noticed.
    if (c.w == 0) {
      EXPECT_EQ(bytes, files.at(c.name)) << what << " is not the file's own bytes";
      continue;
    }
    auto h = image::header_read(bytes);
    ASSERT_TRUE(h) << what;
    EXPECT_EQ(h->width, c.w) << what;
    EXPECT_EQ(h->height, c.h) << what;
    // A right header could sit on broken pixel data, so the picture is decoded in full as well.
    EXPECT_TRUE(image::decode_rgba(bytes)) << what << " does not decode";
  }
  size_t heic = 0;
  for (size_t at = 0; (at = app.log_text().find("INFO paste.heic outcome=refused platform=windows", at)) != std::string::npos; ++at) ++heic;
  // Of the commands in the table, read_dropped_image and upload_remote_paste_file each refuse
  // photo.HEIC once. The thumbnail accepts it and adds no line.
  EXPECT_EQ(heic, 2u) << "once per refusal of photo.HEIC by a sending command\n" << app.log_text();

  // The clipboard is read first, whoever the agent: nothing there, then a
  // picture whose short side rounds to nothing at 2576 px.
  auto none = app.call("plugin:agents|save_remote_clipboard_image", bj::object{{"agentId", "nobody"}});
  EXPECT_EQ(none.second, "no image on the clipboard");
  // Scaling 6000 down to 2576 shrinks the width of 1 to about 0.43, which rounds to 0, and a
  // picture with no width cannot be encoded.
  ASSERT_TRUE(fs::atomic_write(clip, noise_png(1, 6000)));
  auto thin = app.call("plugin:agents|save_remote_clipboard_image", bj::object{{"agentId", "nobody"}});
  EXPECT_FALSE(thin.first);
  ASSERT_TRUE(thin.second.is_string()) << thin.second;
  // Only the start is compared; what follows is the encoder's own reason.
  EXPECT_TRUE(std::string(thin.second.as_string()).starts_with("failed to PNG-encode clipboard image: ")) << thin.second;
}


// Files dropped on an agent: their stat, a picture prepared for the page,
// the size limit read from the metadata by every command that reads, and
// what is not a file (a device, a FIFO) refused without being read.
TEST(DroppedFiles, StatPreparedPicturesLimitsAndWhatIsNotAFile) {
  Quorrin app;
  const stdfs::path dir = app.root.path() / "drops";
  stdfs::create_directories(dir / "folder");
  {
    std::vector<uint8_t> px(static_cast<size_t>(3000) * 2000 * 4);
    uint32_t x = 1;
    for (auto& b : px) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    ASSERT_TRUE(fs::atomic_write(dir / "big.png", image::png_encode_rgba(px, 3000, 2000).value()));
  }
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "not decoded here";
  ASSERT_TRUE(fs::atomic_write(dir / "shot.jpeg", jpeg));
  // The limit is 25 × 1024 × 1024 = 26,214,400 bytes. One file has exactly that many and the next
  // one byte more, so both sides of the limit are covered.
  ASSERT_TRUE(fs::atomic_write(dir / "edge.jpg", std::string(26'214'400, 'e')));
  ASSERT_TRUE(fs::atomic_write(dir / "over.jpg", std::string(26'214'401, 'o')));
  stdfs::create_symlink(dir / "shot.jpeg", dir / "link.jpeg");
  // Reading from this device never ends, and opening a FIFO that has no writer blocks. A command
  // that did not look at the type first would hang the test on one of the two files made here.
  stdfs::create_symlink("/dev/zero", dir / "zero.png");
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  auto call = [&](std::string_view cmd, bj::object args) { return app.call(std::string("plugin:agents|") + std::string(cmd), args); };
  auto path = [&](const char* name) { return (dir / name).string(); };

  auto st = call("stat_dropped_file", {{"localPath", path("big.png")}});
  ASSERT_TRUE(st.first) << st.second;
  EXPECT_EQ(st.second.at("isDir"), false);
  // A folder is reported with size 0, whatever size the file system gives for it.
  EXPECT_EQ(call("stat_dropped_file", {{"localPath", path("folder")}}).second, bj::parse(R"({"size":0,"isDir":true})"));
  // The size is that of the file behind the link, not the length of the link itself.
  EXPECT_EQ(call("stat_dropped_file", {{"localPath", path("link.jpeg")}}).second.at("size"), jpeg.size());
  // A link is followed: one to a folder is that folder.
  stdfs::create_directory_symlink(dir / "folder", dir / "folder link");
  EXPECT_EQ(call("stat_dropped_file", {{"localPath", path("folder link")}}).second, bj::parse(R"({"size":0,"isDir":true})"));
  auto gone = call("stat_dropped_file", {{"localPath", path("missing.png")}});
  EXPECT_FALSE(gone.first);
  EXPECT_EQ(gone.second, "cannot stat dropped file: No such file or directory (os error 2)");

  auto big = call("read_dropped_image", {{"localPath", path("big.png")}});
  ASSERT_TRUE(big.first) << big.second;
  EXPECT_EQ(big.second.at("filename"), "big.png");
  std::string bytes;
  for (const auto& b : big.second.at("bytes").as_array()) bytes.push_back(static_cast<char>(b.to_number<int>()));
  auto h = image::header_read(bytes);
  ASSERT_TRUE(h);
  // From 3000 × 2000 the long side goes to 2576 and the height to 2000 × 2576 / 3000 = 1717.33,
  // rounded to 1717.
  EXPECT_EQ(h->width, 2576u);
  EXPECT_EQ(h->height, 1717u);
  auto kept = call("read_dropped_image", {{"localPath", path("shot.jpeg")}});
  ASSERT_TRUE(kept.first) << kept.second;
  EXPECT_EQ(kept.second.at("filename"), "shot.jpeg");
  EXPECT_EQ(kept.second.at("bytes").as_array().size(), jpeg.size());
  // No file of this name was made in this test, so the refusal shows that the name is judged
  // before the disk is asked.
  auto heic = call("read_dropped_image", {{"localPath", path("photo.HEIC")}});
  EXPECT_EQ(heic.second, "dropped file is not a supported image");
  EXPECT_NE(app.log_text().find("INFO paste.heic outcome=refused platform=windows"), std::string::npos);

  // The limit itself is read (the attach then finds no engine); one byte
  // more is refused by every reading command before the file is opened.
  auto edge = call("attach_dropped_image", {{"agentId", "a1"}, {"localPath", path("edge.jpg")}, {"uploadId", "up-1"}});
  // The error is about the engine and not the size, so a picture of exactly the limit got past the
  // size check.
  EXPECT_EQ(edge.second, "tillerd not connected");
  for (auto [cmd, extra] : {std::pair<const char*, bool>{"read_dropped_image", false}, {"attach_dropped_image", true},
                            {"read_attachment_thumbnail", false}, {"upload_remote_paste_file", true}}) {
    bj::object args{{"localPath", path("over.jpg")}};
    // Two of the four commands also take an agent and an upload id. The expected refusal is the
    // same for all of them.
    if (extra) args.insert({{"agentId", "a1"}, {"uploadId", "up-2"}});
    auto r = call(cmd, args);
    EXPECT_FALSE(r.first) << cmd;
    EXPECT_EQ(r.second, "image exceeds the remote-paste size limit") << cmd;
  }
  // A folder with a picture's name passes the check of the name and has to be caught when it is
  // read.
  stdfs::create_directories(dir / "album.png");
  EXPECT_EQ(call("read_dropped_image", {{"localPath", path("album.png")}}).second,
            "cannot read dropped file: Is a directory (os error 21)");
  EXPECT_EQ(call("read_attachment_thumbnail", {{"localPath", path("album.png")}}).second,
            "cannot read attachment: Is a directory (os error 21)");
  for (const char* name : {"zero.png", "pipe.png"}) {
    auto r = call("read_dropped_image", {{"localPath", path(name)}});
    EXPECT_EQ(r.second, "cannot read dropped file: not a regular file") << name;
    auto t = call("read_attachment_thumbnail", {{"localPath", path(name)}});
    EXPECT_EQ(t.second, "cannot read attachment: not a regular file") << name;
  }
  // Upload ids are checked before the file is looked at.
  for (std::string id : {std::string(65, 'u'), std::string(), std::string(".")}) {
    // The file named here does not exist, yet the answer is about the id. The ids tried are one of
    // 65 characters, an empty one and a single dot.
    auto r = call("attach_dropped_image", {{"agentId", "a1"}, {"localPath", path("missing.png")}, {"uploadId", id}});
    EXPECT_EQ(r.second, "not a valid upload id") << id;
  }
  auto thumb = call("read_attachment_thumbnail", {{"localPath", path("big.png")}});
  ASSERT_TRUE(thumb.first) << thumb.second;
  std::string tb;
  for (const auto& b : thumb.second.as_array()) tb.push_back(static_cast<char>(b.to_number<int>()));
  // The thumbnail's long side is 384, much smaller than that of the picture prepared for sending.
  EXPECT_EQ(image::header_read(tb)->width, 384u);
}


// A picture pasted for an agent on an SSH host lands in its clone there,
// one new 0644 file per paste under a random name, also where the agent has
// made its folder a link (the agent writes there as the same user); what is
// not a host agent with a clone and an image past the limit are refused.
TEST(RemotePaste, FilesAndTheClipboardsPictureLandInTheHostsClone) {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  sshd.write_client_config(wsl.home(), {"live"});
  test_support::TempDir work{"quorrin-paste"};
  const stdfs::path clip = work.path() / "clip.png";
  {
    // A plain picture of one value, 3000 wide, so it has to be scaled before it is sent.
    std::vector<uint8_t> px(static_cast<size_t>(3000) * 200 * 4, 77);
    ASSERT_TRUE(fs::atomic_write(clip, image::png_encode_rgba(px, 3000, 200).value()));
  }
  Quorrin app({{"QUORRIN_TEST_CLIPBOARD_PICTURE", clip.string()}});
  stdfs::create_directories(app.root.path() / "p");
  auto p = app.add(app.root.path() / "p");
  ASSERT_TRUE(p.first) << p.second;
  // The host is a server run by the test on this same machine. What it stores can therefore be
  // read back through ordinary local paths.
  const stdfs::path remote_clone = work.path() / "host clone";
  stdfs::create_directories(remote_clone / ".git");
  const stdfs::path linked_clone = work.path() / "linked";
  stdfs::create_directories(linked_clone / ".git");
  stdfs::create_directories(work.path() / "outside");
  // Here the folder for pasted pictures is itself a link. In the clone made next it is .git that
  // is the link, so the files come to rest one level deeper in the same outside folder.
  stdfs::create_directory_symlink(work.path() / "outside", linked_clone / ".git" / "quorrin-pasted-images");
  const stdfs::path git_linked_clone = work.path() / "git linked";
  stdfs::create_directories(git_linked_clone);
  stdfs::create_directory_symlink(work.path() / "outside", git_linked_clone / ".git");
  edit_document(app, [&](bj::object& doc) {
    doc["hosts"] = bj::array{bj::object{{"id", "h-live"}, {"alias", "live"}, {"label", "Live"}, {"createdAt", 0}}};
    // A host or a clone that is not given leaves its key out of the record. Two of the agents
    // below are made that way: local, which has no host, and unseeded, which has no clone.
    auto agent = [](const char* id, std::optional<std::string> host, std::optional<stdfs::path> clone) {
      bj::object a{{"id", id}, {"kind", "claude"}, {"label", id}, {"createdAt", 1}};
      if (host) a["hostId"] = *host;
      if (clone) a["clonePath"] = clone->string();
      return a;
    };
    doc["projects"].as_array()[0].as_object()["agents"] =
        bj::array{agent("local", std::nullopt, app.root.path() / "p"), agent("remote", "h-live", remote_clone),
                  agent("unseeded", "h-live", std::nullopt), agent("linked", "h-live", linked_clone),
                  agent("gitlinked", "h-live", git_linked_clone)};
  });
  auto call = [&](std::string_view cmd, bj::object args) { return app.call(std::string("plugin:agents|") + std::string(cmd), args); };
  const std::string jpeg_path = (work.path() / "edge.JPG").string();  // stored as .jpg
  const std::string empty = (work.path() / "empty.png").string();
  ASSERT_TRUE(fs::atomic_write(empty, ""));
  ASSERT_TRUE(fs::atomic_write(jpeg_path, std::string(26'214'400, 'e')));
  const std::string over = (work.path() / "over.jpg").string();
  ASSERT_TRUE(fs::atomic_write(over, std::string(26'214'401, 'o')));

  // No upload id is sent here, and the command works without one.
  auto file = call("upload_remote_paste_file", {{"agentId", "remote"}, {"localPath", jpeg_path}});
  ASSERT_TRUE(file.first) << file.second << app.log_text();
  const std::string landed(file.second.as_string());
  const std::string folder = (remote_clone / ".git" / "quorrin-pasted-images").string() + "/";
  ASSERT_TRUE(landed.starts_with(folder)) << landed;
  const std::string name = landed.substr(folder.size());
  // The first character that is no hexadecimal digit must be the dot at position 32. Together with
  // the length of 36 that means 32 digits and then .jpg, in small letters although the source
  // ended in .JPG.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 32u) << name;
  EXPECT_EQ(name.size(), 32u + 4u) << name;
  EXPECT_TRUE(name.ends_with(".jpg"));
  EXPECT_EQ(stdfs::file_size(landed), 26'214'400u);
  struct stat st {};
  ASSERT_EQ(::stat(landed.c_str(), &st), 0);
  // The exact mode is compared, so it must not depend on the umask of the session on the host.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The file is just repeated letters with no picture header in it, so its width and height are
  // logged as 0 and it is sent as it is.
  EXPECT_NE(app.log_text().find("INFO remote_paste.image agent_id=remote bytes=26214400 ext=jpg src_w=0 src_h=0 scaled=false profile=release"),
            std::string::npos) << app.log_text();

  auto pic = call("save_remote_clipboard_image", {{"agentId", "remote"}});
  ASSERT_TRUE(pic.first) << pic.second;
  auto h = image::header_read(fs::read_file(std::string(pic.second.as_string())).value_or(""));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->width, 2576u);  // scaled to the long side
  // Each paste gets a name of its own, so the second does not replace the first.
  EXPECT_NE(std::string(pic.second.as_string()), landed);

  // The rows show the order of the checks: an unknown agent with a file too large or empty is told
  // about the file, and with a good file about the agent. After that come the questions whether
  // the agent is on a host and whether it has a clone there.
  struct Refusal {
    const char* agent;
    std::string path;
    const char* text;
  } refusals[] = {{"nobody", over, "image exceeds the remote-paste size limit"},  // before any lookup
                  {"nobody", empty, "no image data to paste"},  // before any lookup too
                  {"nobody", jpeg_path, "agent not attached"},
                  {"local", jpeg_path, "image paste target is not a remote agent"},
                  {"unseeded", jpeg_path, "remote agent has no on-box clone yet"}};
  for (const auto& r : refusals) {
    auto got = call("upload_remote_paste_file", {{"agentId", r.agent}, {"localPath", r.path}});
    EXPECT_FALSE(got.first) << r.agent;
    EXPECT_EQ(got.second, r.text) << r.agent;
  }
  // A linked folder is written through, as the write of any file is.
  const stdfs::path outside = work.path() / "outside";
  // lands is the real folder behind the links. The file is looked for there by the name taken from
  // the answer, which shows where the bytes went and not just what path was reported.
  for (const auto& [agent, lands] : {std::pair{"linked", outside}, std::pair{"gitlinked", outside / "quorrin-pasted-images"}}) {
    auto got = call("upload_remote_paste_file", {{"agentId", agent}, {"localPath", jpeg_path}});
    ASSERT_TRUE(got.first) << agent << ": " << got.second;
    const stdfs::path landed_there = lands / stdfs::path(std::string(got.second.as_string())).filename();
    EXPECT_EQ(stdfs::file_size(landed_there), 26'214'400u) << agent;
  }
}

}  // namespace
}  // namespace quorrin::app
