// Projects through the real quorrin's IPC, on throw-away folders with real
// git: adding folders of every kind, the order, the repository checks and
// the folder dialog's test hook.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <fstream>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "tests/support/ws_client.h"

namespace quorrin::app {
namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using platform::Child;
using platform::Command;
using platform::Stdio;

// Returns the raw status of std::system, where 0 means that the shell ran and the command
// succeeded. The text is parsed by a shell, so paths have to go through q() first.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }
// Makes a path one shell word. Nothing is special between single quotes except the quote itself,
// so each one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string q(const stdfs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Polls every 20 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts. The predicate runs many times and must allow for that.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// One quorrin, headless, in its own folders; its page's key read from the
// address file as the test's page would have it.
class Quorrin {
 public:
  // Once built, the object has been through the start-up waits, so tests can call it at once. With
  // shared_data the data folder comes from outside and may serve several instances, while the run
  // and home folders stay private to each.
  explicit Quorrin(std::vector<std::pair<std::string, std::optional<std::string>>> extra = {},
                   std::optional<stdfs::path> shared_data = {})
      : shared_data_(std::move(shared_data)) {
    stdfs::create_directories(data());
    stdfs::create_directories(home());
    ::mkdir(run().c_str(), 0700);
    Command c{QUORRIN_BIN, {}};
    c.env = {{"XDG_DATA_HOME", data().string()},
             {"XDG_RUNTIME_DIR", run().string()},
             {"HOME", home().string()},
             {"DISPLAY", std::nullopt},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"QUORRIN_TILLERD_PORT", "1"},
             {"QUORRIN_TILLERD_BIN", (root_ / "no-tillerd").string()}};
    // The extra variables go in after the defaults above.
    for (auto& e : extra) c.env.push_back(std::move(e));
    // Both output streams of the child share this one descriptor, and append mode keeps their
    // writes from overwriting each other. The test closes its own copy once the child has been
    // started.
    int out = ::open((root_ / "out.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    auto child = Child::spawn(c, Stdio::null(), Stdio::from_fd(out), Stdio::from_fd(out));
    ::close(out);
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    child_.emplace(std::move(*child));
    std::string url;
    // The file may be missing or incomplete at first. Waiting for the key marker, not just for the
    // file, keeps the parsing below from working on half an address.
    wait_for([&] {
      url = fs::read_file(run() / "com.quorrin.nightly-window-url").value_or("");
      return url.find("#key=") != std::string::npos;
    });
    auto colon = url.find(':', 7);
    port_ = static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
    // "#key=" is 5 characters long and the key is all that follows. Line ends are cut off below
    // because the key goes into a request header, where a newline would end the line early.
    key_ = url.substr(url.find("#key=") + 5);
    while (!key_.empty() && key_.back() == '\n') key_.pop_back();
    // Setup answers the page once the plugin is registered.
    wait_for([&] { return call("plugin:agents|vuvudazid_load", "{}").first; });
  }
  // The child is killed and then waited for, so that it no longer writes to the folders when they
  // are removed along with the members.
  ~Quorrin() {
    if (child_) {
      ::kill(child_->pid(), SIGKILL);
      (void)child_->wait_for(10s);
    }
    // A process ended by SIGKILL gets no chance to clean up, so the test removes its named event
    // here.
    platform::NamedEvent::remove(run(), "Local\\com.quorrin.nightly-show-window");
  }
  stdfs::path root() const { return root_.path(); }
  stdfs::path data() const { return shared_data_ ? *shared_data_ : root_ / "data"; }
  stdfs::path run() const { return root_ / "run"; }
  stdfs::path home() const { return root_ / "home"; }
  std::string log() const { return fs::read_file(data() / "com.quorrin.nightly/logs/vuvudazid.log").value_or(""); }
  // Where the plugin keeps agents.json and ui-state.json.
  stdfs::path agents_dir() const {
    // Searches the whole data folder, so the tests don't depend on the exact layout. The result is
    // an empty path as long as no agents.json exists, which is why tests add a project before they
    // ask.
    for (auto& e : stdfs::recursive_directory_iterator(data()))
      if (e.path().filename() == "agents.json") return e.path().parent_path();
    return {};
  }

  std::pair<bool, bj::value> call(std::string_view cmd, const bj::object& args) {
    // The serialized text is a temporary that lives until the whole return expression is done, so
    // the view stays valid for the length of the inner call.
    return call(cmd, std::string_view(bj::serialize(args)));
  }
  // Sends one request over a connection of its own. The first value tells whether the command
  // succeeded, the second is its answer: the parsed JSON, the plain text if the body isn't JSON,
  // or the transport error. The method only reads the port and the key, so several threads may
  // call it on one object.
  std::pair<bool, bj::value> call(std::string_view cmd, std::string_view body) {
    std::string host = "127.0.0.1:" + std::to_string(port_);
    std::string encoded;
    // A bar may not stand bare in a request path, so "plugin:agents|x" is sent as
    // "plugin:agents%7Cx".
    for (char c : cmd) encoded += c == '|' ? std::string("%7C") : std::string(1, c);
    // Host and Origin name the same place, as they would for the app's own page, and the key goes
    // in a header. The length counts bytes, not characters, which matters for bodies with
    // non-ASCII text.
    std::string req = "POST /ipc/" + encoded + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                      "\r\nx-quorrin-key: " + key_ + "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
    auto a = test_support::http_exchange(test_support::Endpoint::tcp(port_), req, 20s);
    if (!a) return {false, bj::value(a.error())};
    boost::system::error_code ec;
    auto v = bj::parse(a->body, ec);
    // Success is read from a response header and not from the HTTP status. A refusal whose body is
    // a JSON string arrives here as a string value, which the tests compare directly.
    return {a->raw.find("x-quorrin-ipc: ok") != std::string::npos, ec ? bj::value(a->body) : v};
  }
  std::pair<bool, bj::value> add(const stdfs::path& p) {
    return call("plugin:agents|project_add", bj::object{{"path", p.string()}});
  }
  // Asks the running app and does not read the file, so it shows what the page would see. A failed
  // load marks the test as failed and gives an empty list, so callers that index into it rely on
  // the load having worked.
  bj::array projects() {
    auto [ok, v] = call("plugin:agents|vuvudazid_load", "{}");
    EXPECT_TRUE(ok) << v;
    return ok ? v.at("projects").as_array() : bj::array{};
  }

 private:
  // Members are destroyed in reverse order, so declaring the folder first makes it go last, after
  // the child handle.
  test_support::TempDir root_{"quorrin-projects"};
  std::optional<stdfs::path> shared_data_;
  std::optional<Child> child_;
  uint16_t port_ = 0;
  std::string key_;
};

// Throws if the value is no project, for instance a refusal's text, so callers check the success
// flag first.
std::string id_of(const bj::value& p) { return std::string(p.at("id").as_string()); }

TEST(Projects, AddTakesEveryKindOfFolderAndPutsTheNewestFirst) {
  Quorrin app;
  auto work = app.root() / "work";
  stdfs::create_directories(work);
  // "managed" is the expected managedBase, true for a folder with nothing in it but junk files.
  // "root_commit" tells whether the identity should carry a commit id.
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
         ASSERT_EQ(sh("git -C " + q(p) + " init -q && git -C " + q(p) +
                      " -c user.email=t@t -c user.name=t commit -q --allow-empty -m root"),
                   0);
       },
       false, true},
      {"it's a \"$HOME\" `x`; y", [](const stdfs::path& p) { std::ofstream(p / "a b") << "x"; }, false, false},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    auto dir = work / c.name;
    stdfs::create_directories(dir);
    c.make(dir);
    // Has to be noted before the add, because afterwards every folder has a ".git" and the two
    // kinds could no longer be told apart.
    bool had_git = stdfs::exists(dir / ".git");
    auto head_before = had_git ? fs::read_file(dir / ".git/HEAD").value_or("") : "";
    auto [ok, p] = app.add(dir);
    ASSERT_TRUE(ok) << c.name << ": " << p;
    EXPECT_EQ(p.at("path"), bj::value(dir.string())) << c.name;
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
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    const auto& id = p.at("identity");
    ASSERT_TRUE(id.is_object()) << c.name << ": " << p;
    // Inode and device number together name a folder on one machine whatever its path is, and they
    // are compared with what the system itself reports.
    EXPECT_EQ(id.at("ino").to_number<uint64_t>(), st.st_ino);
    EXPECT_EQ(id.at("dev").to_number<uint64_t>(), st.st_dev);
    // Folders that only became repositories through the add report no root commit; the one that
    // had a commit beforehand does.
    EXPECT_EQ(id.at("rootCommit").is_string(), c.root_commit) << c.name;
    ids.push_back(id_of(p));
  }
  auto list = app.projects();
  ASSERT_EQ(list.size(), ids.size());
  // ids is in the order of adding and the list is newest first, so the index is mirrored: with
  // five projects, list[0] is ids[4].
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(id_of(list[i]), ids[ids.size() - 1 - i]);

  // The same folder twice is two projects.
  auto again = app.add(work / "empty");
  ASSERT_TRUE(again.first);
  EXPECT_NE(id_of(again.second), ids[0]);
  EXPECT_EQ(app.projects().size(), ids.size() + 1);
  // ids[0] belongs to the empty folder, the first case, hence managed_base=true.
  EXPECT_NE(app.log().find("project.added project_id=" + ids[0] + " managed_base=true"), std::string::npos);
}

TEST(Projects, RefusalsChangeNothingAndTheRepositoryChecksAnswer) {
  Quorrin app;
  auto work = app.root() / "work";
  stdfs::create_directories(work / "wt");
  std::ofstream(work / "file") << "x";
  // Here ".git" is a file that points elsewhere, and its target need not exist for the check
  // further down.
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
    auto [ok, v] = app.call("plugin:agents|" + c.cmd, bj::object{{"path", c.path.string()}});
    EXPECT_FALSE(ok) << c.cmd;
    // The whole text is compared, so a changed wording in the app fails here. Each path shows up
    // both missing and as a plain file, across three different commands.
    EXPECT_EQ(v, bj::value(c.text)) << c.cmd << " " << c.path;
  }
  // None of the refused calls may leave a project behind.
  EXPECT_TRUE(app.projects().empty());
  auto missing_arg = app.call("plugin:agents|project_add", "{}");
  // Only the failure counts here; the wording for a missing argument is left open.
  EXPECT_FALSE(missing_arg.first);

  // A ".git" file (a worktree or submodule checkout) is a repository.
  EXPECT_EQ(app.call("plugin:agents|path_is_git_repo", bj::object{{"path", (work / "wt").string()}}).second, true);
  stdfs::create_directories(work / "plain");
  auto plain = bj::object{{"path", (work / "plain").string()}};
  EXPECT_EQ(app.call("plugin:agents|path_is_git_repo", plain).second, false);
  // A successful git_init answers null, and comparing the pair checks the flag and the value
  // together. The checks before and after show that this call is what turned the folder into a
  // repository.
  EXPECT_EQ(app.call("plugin:agents|git_init", plain), (std::pair<bool, bj::value>{true, nullptr}));
  EXPECT_EQ(app.call("plugin:agents|path_is_git_repo", plain).second, true);
}

TEST(Projects, ReorderPutsTheListedFirstAndKeepsTheRest) {
  Quorrin app;
  std::vector<std::string> ids;  // newest first, as the list holds them
  for (auto name : {"a", "b", "c", "d"}) {
    auto dir = app.root() / name;
    stdfs::create_directories(dir);
    auto [ok, p] = app.add(dir);
    ASSERT_TRUE(ok) << p;
    // Inserting at the front mirrors how the app lists projects, so ids reads d, c, b, a.
    ids.insert(ids.begin(), id_of(p));
  }
  auto order = [&] {
    std::vector<std::string> out;
    for (auto& p : app.projects()) out.push_back(id_of(p));
    return out;
  };
  ASSERT_EQ(order(), ids);
  // Starting from d, c, b, a, the second case asks for b, "nope", b, d and expects b, d, c, a: the
  // unknown id and the repeat are dropped, and the unlisted keep their relative order. All cases
  // run on one app in turn, and the last names all four, so the order it meets does not matter.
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
    ASSERT_EQ(app.call("plugin:agents|project_reorder", bj::object{{"orderedIds", a}}),
              (std::pair<bool, bj::value>{true, nullptr}));
    EXPECT_EQ(order(), c.expect);
    ids = c.expect;
  }
}

TEST(Projects, TheFolderDialogsTestHookAnswersThePage) {
  test_support::TempDir hook("dialog-hook");
  auto answer = hook / "answer";
  // The hook names a file whose content stands in for the user's choice. It is passed in the
  // environment, so it must be known before the app starts, though the file may be written later.
  Quorrin app({{"QUORRIN_TEST_FOLDER_DIALOG", answer.string()}});
  auto dir = app.root() / "picked one";
  stdfs::create_directories(dir);
  // The stream is a temporary, closed and flushed at the end of this statement and so before the
  // call. The expected answer is the path without the newline.
  std::ofstream(answer) << dir.string() << "\n";
  bj::object open{{"options", bj::object{{"directory", true}, {"multiple", false}}}};
  auto [ok, v] = app.call("plugin:dialog|open", open);
  ASSERT_TRUE(ok) << v;
  EXPECT_EQ(v, bj::value(dir.string()));
  // What the page does next with the answer.
  auto added = app.add(stdfs::path(std::string(v.as_string())));
  ASSERT_TRUE(added.first) << added.second;
  EXPECT_EQ(added.second.at("name"), "picked one");
  // With the answer file emptied, the page gets null, and the call still counts as a success.
  std::ofstream(answer, std::ios::trunc);
  EXPECT_EQ(app.call("plugin:dialog|open", open), (std::pair<bool, bj::value>{true, nullptr}));
}

// Gives a JSON string without its quotes, for comparing with plain text. Anything else is
// serialized, so a failed comparison shows what came instead.
std::string text_of(const bj::value& v) { return v.is_string() ? std::string(v.as_string()) : bj::serialize(v); }

// A repository with one commit.
void make_repo(const stdfs::path& p) {
  stdfs::create_directories(p);
  // The author is given on the command line, because git refuses to commit without one on a
  // machine that has none set up. The empty commit gives the repository a root commit, part of the
  // evidence heal uses. A failed ASSERT leaves this helper only, not the test that called it.
  ASSERT_EQ(sh("git -C " + q(p) + " init -q && git -C " + q(p) +
               " -c user.email=t@t -c user.name=t commit -q --allow-empty -m root"),
            0);
}

TEST(Projects, HealFollowsARealMoveButNeverOntoAClaimedFolderOrThroughALink) {
  Quorrin app;
  auto w = app.root() / "w";
  make_repo(w / "alpha");
  stdfs::create_directories(w / "beta");
  stdfs::create_directories(app.root() / "away");
  auto a = app.add(w / "alpha");
  auto b = app.add(w / "beta");
  ASSERT_TRUE(a.first && b.first);
  auto heal = [&](const std::string& id) { return app.call("plugin:agents|project_heal", bj::object{{"projectId", id}}); };

  // Present: answered as it is.
  auto present = heal(id_of(a.second));
  ASSERT_TRUE(present.first) << present.second;
  EXPECT_EQ(present.second.at("path"), bj::value((w / "alpha").string()));
  EXPECT_NE(app.log().find("project.heal_noop project_id=" + id_of(a.second) + " reason=path-present"),
            std::string::npos);
  // An id the app does not know is an error, unlike a search that finds nothing, which further
  // down succeeds with null.
  EXPECT_EQ(heal("nope"), (std::pair<bool, bj::value>{false, bj::value("project not found")}));

  // A move within one file system keeps the inode, and the repository takes its root commit along;
  // the log line below names both as the evidence.
  ASSERT_EQ(sh("mv " + q(w / "alpha") + " " + q(w / "alpha moved")), 0);
  auto healed = heal(id_of(a.second));
  ASSERT_TRUE(healed.first) << healed.second;
  EXPECT_EQ(healed.second.at("path"), bj::value((w / "alpha moved").string()));
  EXPECT_EQ(healed.second.at("name"), "alpha moved");
  EXPECT_EQ(healed.second.at("available"), true);
  EXPECT_NE(app.log().find("project.healed project_id=" + id_of(a.second) + " evidence=inode+root-commit trigger=click"),
            std::string::npos);
  // beta was added last and stands first, so alpha is at index 1.
  EXPECT_EQ(app.projects()[1].at("path"), bj::value((w / "alpha moved").string()));

  // The moved folder now sits where another project points: never taken.
  ASSERT_EQ(sh("mv " + q(w / "beta") + " " + q(app.root() / "away" / "beta")), 0);
  ASSERT_EQ(sh("mv " + q(w / "alpha moved") + " " + q(w / "gamma")), 0);
  // From here gamma belongs to the beta project, although by inode and root commit it is alpha's
  // old folder. The heal below must respect the claim over the evidence.
  ASSERT_TRUE(app.call("plugin:agents|project_relocate", bj::object{{"projectId", id_of(b.second)}, {"path", (w / "gamma").string()}}).first);
  EXPECT_EQ(heal(id_of(a.second)), (std::pair<bool, bj::value>{true, nullptr}));
  EXPECT_NE(app.log().find("project.heal_missed project_id=" + id_of(a.second) + " reason=no-candidate"),
            std::string::npos);

  // Nor through a link to the folder.
  ASSERT_TRUE(app.call("plugin:agents|project_relocate", bj::object{{"projectId", id_of(b.second)}, {"path", (app.root() / "away" / "beta").string()}}).first);
  // The real folder now lies outside "w", and only a link to it is left beside the old place.
  ASSERT_EQ(sh("mv " + q(w / "gamma") + " " + q(app.root() / "away" / "gamma") + " && ln -s " +
               q(app.root() / "away" / "gamma") + " " + q(w / "link")),
            0);
  EXPECT_EQ(heal(id_of(a.second)), (std::pair<bool, bj::value>{true, nullptr}));
  // Back beside its old place, it is found again.
  ASSERT_EQ(sh("mv " + q(app.root() / "away" / "gamma") + " " + q(w / "delta")), 0);
  // The earlier misses did no lasting harm: the same project is found as soon as its folder is a
  // real, unclaimed neighbour again.
  EXPECT_EQ(heal(id_of(a.second)).second.at("path"), bj::value((w / "delta").string()));
}

TEST(Projects, RelocateRefusesAClaimedFolderInEverySpelling) {
  Quorrin app;
  auto w = app.root() / "w";
  // "two" and "Two" have to be different folders, so the test needs a file system that tells upper
  // from lower case.
  for (auto n : {"one", "two", "Two", "it's \"$x\""}) stdfs::create_directories(w / n);
  auto one = app.add(w / "one");
  auto two = app.add(w / "two");
  ASSERT_TRUE(one.first && two.first);
  auto relocate = [&](const std::string& id, const std::string& path) {
    return app.call("plugin:agents|project_relocate", bj::object{{"projectId", id}, {"path", path}});
  };
  // The refusal carries the id of the project that owns the folder.
  const std::string claimed = "projectPathClaimed:" + id_of(two.second);
  std::string t = (w / "two").string();
  // The claim is checked before the id: "nope" with a claimed path gets the claim, with a free
  // path "project not found". "x/.." fails because "x" does not exist, though the spelling would
  // reduce to a claimed folder. The last row repeats the one before it: a project may be relocated
  // to where it already is.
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
  for (const auto& c : cases) {
    auto [ok, v] = relocate(c.id, c.path);
    EXPECT_EQ(ok, c.ok) << c.path << ": " << v;
    // An accepted move answers with the project, a refusal with a text, so the flag decides which
    // one is compared.
    EXPECT_EQ(ok ? text_of(v.at("name")) : text_of(v), c.expect) << c.path;
    if (ok) {
      EXPECT_TRUE(v.at("identity").is_object());
    }
  }
  EXPECT_NE(app.log().find("project.relocate_rejected project_id=" + id_of(one.second) +
                           " reason=path-claimed owner_id=" + id_of(two.second)),
            std::string::npos);
  // Project one was added first and so stands at index 1; its path is the one from the last
  // accepted case.
  EXPECT_EQ(app.projects()[1].at("path"), bj::value((w / "it's \"$x\"").string()));
}

TEST(Projects, RenameMovesTheFolderWithoutReplacingAndRollsBackAFailedSave) {
  Quorrin app;
  auto w = app.root() / "w";
  make_repo(w / "app");
  stdfs::create_directories(w / "taken");
  stdfs::create_directories(w / "other");
  auto p = app.add(w / "app");
  auto other = app.add(w / "other");
  ASSERT_TRUE(p.first && other.first);
  const auto id = id_of(p.second);
  auto rename = [&](const std::string& name) {
    return app.call("plugin:agents|project_rename", bj::object{{"projectId", id}, {"name", name}});
  };
  // 256 characters is one more than a file name may have on Linux. "taken" is a folder no project
  // uses and "other" belongs to a project, so the two collisions get different texts.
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
  EXPECT_NE(app.log().find("project.rename_failed project_id=" + id + " kind=AlreadyExists"), std::string::npos);
  // A plain rename() onto an empty folder replaces it without an error, so an empty "taken" is the
  // telling case: had the project been moved there, it would now hold a ".git".
  EXPECT_TRUE(stdfs::is_directory(w / "app/.git") && stdfs::is_empty(w / "taken"));

  // The project's own current name is no collision with itself; it succeeds and leaves the path
  // alone.
  auto same = rename("app");
  ASSERT_TRUE(same.first);
  EXPECT_EQ(same.second.at("path"), bj::value((w / "app").string()));

  // Blanks around the name are cut off, while those inside it, the quotes and the dollar sign are
  // kept.
  auto renamed = rename("  it's \"$x\" now ");
  ASSERT_TRUE(renamed.first) << renamed.second;
  EXPECT_EQ(renamed.second.at("name"), "it's \"$x\" now");
  EXPECT_EQ(renamed.second.at("path"), bj::value((w / "it's \"$x\" now").string()));
  EXPECT_TRUE(stdfs::is_directory(w / "it's \"$x\" now" / ".git"));
  EXPECT_FALSE(stdfs::exists(w / "app"));
  // The identity stays: the folder is the same folder.
  EXPECT_EQ(renamed.second.at("identity"), p.second.at("identity"));
  EXPECT_NE(app.log().find("project.renamed project_id=" + id + " agents="), std::string::npos);

  // A save that cannot be written renames the folder back.
  stdfs::path doc;
  for (auto& e : stdfs::recursive_directory_iterator(app.data()))
    if (e.path().filename() == "agents.json") doc = e.path();
  ASSERT_FALSE(doc.empty());
  // A folder in the place of the temporary file makes the save fail, after the project's folder
  // has already been renamed.
  stdfs::create_directory(doc.string() + ".tmp");
  auto failed = rename("never");
  EXPECT_FALSE(failed.first);
  // Only the start is compared, since the rest depends on the cause of the failed write.
  EXPECT_TRUE(text_of(failed.second).starts_with("Can't rename the project: ")) << failed.second;
  EXPECT_TRUE(stdfs::is_directory(w / "it's \"$x\" now"));
  EXPECT_FALSE(stdfs::exists(w / "never"));
  EXPECT_NE(app.log().find("project.rename_save_failed project_id=" + id + " rolled_back=true"), std::string::npos);
  // Takes the obstacle away, so that saving works again for the rest of the test.
  stdfs::remove(doc.string() + ".tmp");
  // The list must still give the old path too, so that the document and the disk agree after the
  // rollback.
  EXPECT_EQ(app.projects()[1].at("path"), bj::value((w / "it's \"$x\" now").string()));

  ASSERT_EQ(sh("rm -rf " + q(w / "it's \"$x\" now")), 0);
  EXPECT_EQ(text_of(rename("back").second), "Can't rename the project: its folder is missing. Locate the folder first.");
}

TEST(Documents, LoadKeepsItsKeyOrderAndUnknownKeysAndRecomputesAvailability) {
  Quorrin app;
  auto dir = app.root() / "proj";
  stdfs::create_directories(dir);
  ASSERT_TRUE(app.add(dir).first);
  auto file = app.agents_dir() / "agents.json";
  // The document is changed behind the running app's back, so the next load has to read it from
  // disk to see the new keys.
  auto doc = bj::parse(fs::read_file(file).value_or("")).as_object();
  doc["zeta"] = bj::object{{"k", bj::array{1, 2}}};
  doc["alpha"] = "kept";
  { std::ofstream(file, std::ios::trunc) << bj::serialize(doc); }
  // Returns the top-level key names in the order they arrive, together with the whole answer.
  auto keys = [&] {
    auto [ok, v] = app.call("plugin:agents|vuvudazid_load", "{}");
    EXPECT_TRUE(ok) << v;
    std::vector<std::string> out;
    for (auto& kv : v.as_object()) out.emplace_back(kv.key());
    return std::pair{out, v};
  };
  auto [k, v] = keys();
  // The known keys come first in a fixed order, then the unknown ones. "alpha" is expected ahead
  // of "zeta" although it was put in after it.
  EXPECT_EQ(k, (std::vector<std::string>{"schemaVersion", "projects", "tasks", "hosts", "settings", "browserProfiles",
                                         "alpha", "zeta"}));
  EXPECT_EQ(v.at("zeta"), (bj::object{{"k", bj::array{1, 2}}}));
  EXPECT_EQ(v.at("projects").at(0).at("available"), true);
  stdfs::remove_all(dir);
  // The test changes just the folder, not the document, so the flag must be worked out at each
  // load and turn back once the folder returns.
  EXPECT_EQ(keys().second.at("projects").at(0).at("available"), false);
  stdfs::create_directories(dir);
  EXPECT_EQ(keys().second.at("projects").at(0).at("available"), true);
}

TEST(Documents, UiStateCapsQuarantinesAndWarnsOfANewerSchemaOnce) {
  Quorrin app;
  ASSERT_TRUE(app.add(app.root()).first);  // makes the agents folder
  auto file = app.agents_dir() / "ui-state.json";
  auto patch = [&](const bj::object& p) { return app.call("plugin:agents|ui_state_patch", bj::object{{"patch", p}}); };
  std::string long_draft;
  // Each character takes two bytes in UTF-8, so the draft is 150000 characters or 300000 bytes.
  // That tells a limit in characters from one in bytes.
  for (int i = 0; i < 150000; ++i) long_draft += "é";
  bj::array saved;
  for (int i = 0; i < 25; ++i) saved.emplace_back("d" + std::to_string(i));
  auto [ok, st] = patch({{"activeAgentId", "a1"},
                         {"composerDrafts", bj::object{{"long", long_draft}, {"short", "hi"}}},
                         {"savedDrafts", bj::object{{"k", saved}}}});
  ASSERT_TRUE(ok) << st;
  EXPECT_EQ(st.at("composerDrafts").at("long").as_string().size(), 200000u);  // 100000 two-byte characters
  // Of the 25 saved drafts d0 to d24 the oldest five are dropped, which leaves d5 to d24.
  bj::array last20(saved.begin() + 5, saved.end());
  EXPECT_EQ(st.at("savedDrafts").at("k"), last20);
  // Empty and null remove; absent keeps.
  auto [ok2, st2] = patch({{"composerDrafts", bj::object{{"long", ""}, {"short", nullptr}}}});
  ASSERT_TRUE(ok2);
  // The patch works on single drafts: both are gone, one by an empty text and one by null, while
  // the map itself stays. activeAgentId was not in the patch and keeps its value.
  EXPECT_EQ(st2.at("composerDrafts"), bj::object{});
  EXPECT_EQ(st2.at("activeAgentId"), "a1");
  EXPECT_EQ(app.call("plugin:agents|ui_state_load", "{}").second, st2);

  // An unparseable file: a load leaves it, the next patch moves it aside.
  { std::ofstream(file, std::ios::trunc) << "{not json"; }
  // The load answers with default values in place of an error, and the next check shows that it
  // left the file's bytes alone.
  EXPECT_EQ(app.call("plugin:agents|ui_state_load", "{}").second.at("activeAgentId"), nullptr);
  EXPECT_EQ(fs::read_file(file).value_or(""), "{not json");
  ASSERT_TRUE(patch({{"activeAgentId", "a2"}}).first);
  // The rest of the new name varies, so the search goes by its beginning and by the old content,
  // which must have survived the move.
  bool moved = false;
  for (auto& e : stdfs::directory_iterator(file.parent_path()))
    moved |= e.path().filename().string().starts_with("ui-state.json.corrupt-") &&
             fs::read_file(e.path()).value_or("") == "{not json";
  EXPECT_TRUE(moved);

  // A newer schema is read-only and warned of once.
  const std::string newer = R"({"schemaVersion":3,"activeAgentId":"x"})";
  { std::ofstream(file, std::ios::trunc) << newer; }
  // Three rounds of load and patch give the app six chances to warn, yet a single log line is
  // expected below.
  for (int i = 0; i < 3; ++i) {
    auto [lok, l] = app.call("plugin:agents|ui_state_load", "{}");
    EXPECT_EQ(l.at("schemaVersion"), 3);
    EXPECT_EQ(l.at("readOnly"), true);
    // The patch does not fail; it answers with a state marked read-only, and the file must
    // afterwards be the same byte for byte.
    EXPECT_EQ(patch({{"activeAgentId", "y"}}).second.at("readOnly"), true);
  }
  EXPECT_EQ(fs::read_file(file).value_or(""), newer);
  auto log = app.log();
  auto at = log.find("ui_state.newer_schema found=3 readable=1");
  EXPECT_NE(at, std::string::npos);
  // Searching on from just past the first hit proves that there is no second one.
  EXPECT_EQ(log.find("ui_state.newer_schema", at + 1), std::string::npos);
}

TEST(Documents, TwoProcessesPatchingAtOnceLoseNothing) {
  test_support::TempDir shared("quorrin-shared");
  Quorrin one({}, shared.path());
  // Adding a project creates the agents folder before the second process starts on the same data.
  ASSERT_TRUE(one.add(one.root()).first);
  Quorrin two({}, shared.path());
  constexpr int kEach = 15;
  // Each patch adds a key no other writer uses, so an overwritten update shows up as a missing
  // key.
  auto writer = [](Quorrin* app, std::string prefix) {
    for (int i = 0; i < kEach; ++i) {
      auto key = prefix + std::to_string(i);
      auto r = app->call("plugin:agents|ui_state_patch",
                         bj::object{{"patch", bj::object{{"composerDrafts", bj::object{{key, "v"}}}}}});
      EXPECT_TRUE(r.first) << r.second;
    }
  };
  // Two writers share one process and the third uses the other, which covers clashes inside a
  // process as well as between processes.
  std::thread a(writer, &one, "one-"), b(writer, &one, "uno-"), c(writer, &two, "two-");
  a.join();
  b.join();
  c.join();
  // Read through the second process, which wrote only a third of the keys and must also see those
  // of the first: 3 x 15 = 45 in all.
  auto [ok, st] = two.call("plugin:agents|ui_state_load", "{}");
  ASSERT_TRUE(ok) << st;
  EXPECT_EQ(st.at("composerDrafts").as_object().size(), 3u * kEach);
}

}  // namespace
}  // namespace quorrin::app
