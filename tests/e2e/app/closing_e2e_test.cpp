// Closing agents, tasks with images and the disk use of clones, through the
// real quorrin's IPC on throw-away folders: real git clones, real tmux in
// the distribution stand-in, the loopback sshd for hosts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <fstream>
#include <set>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "tests/e2e/app/app_e2e.h"
#include "tests/support/app_sandbox.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/quorrin_app.h"
#include "tests/support/ssh_sandbox.h"
#include "tests/support/ws_client.h"

namespace quorrin::app {
namespace {

using test_support::PrivateTmux;
using test_support::shell_quote;
using test_support::write_file;

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }
void git_repo(const stdfs::path& p) {
  stdfs::create_directories(p);
  ASSERT_EQ(sh("cd " + shell_quote(p) + " && git init -q && echo hi > a.txt && git add a.txt && git -c user.email=t@t "
               "-c user.name=t commit -q -m root"),
            0);
}

// One quorrin, headless, its document written before it starts.
class Quorrin : public test_support::AppSandbox {
 public:
  explicit Quorrin(test_support::AppEnv extra = {}, std::optional<bj::object> doc = {})
      : AppSandbox("quorrin-closing") {
    if (doc) test_support::write_file(this->doc(), bj::serialize(*doc));
    start(QUORRIN_BIN, std::move(extra));
  }
  stdfs::path attachments() const { return data() / "quorrin/task-attachments"; }
  stdfs::path clones() const { return home() / ".quorrin/projects"; }
  bj::value document() const { return bj::parse(fs::read_file(doc()).value_or("{}")); }
};

bj::object agent(const std::string& id, std::optional<stdfs::path> clone = {}) {
  bj::object a{{"id", id}, {"kind", "claude"}, {"label", "agent " + id}, {"createdAt", 1}};
  if (clone) a["clonePath"] = clone->string();
  return a;
}
bj::object project(const std::string& id, const stdfs::path& path, bj::array agents) {
  return bj::object{{"id", id}, {"name", id}, {"path", path.string()}, {"createdAt", 1}, {"agents", std::move(agents)}};
}
bj::object document(bj::array projects, bj::array hosts = {}) {
  return bj::object{{"schemaVersion", 1}, {"projects", std::move(projects)}, {"hosts", std::move(hosts)}};
}

bj::array byte_array(std::string_view s) {
  bj::array a;
  for (unsigned char c : s) a.push_back(c);
  return a;
}

std::string holds_of(const Quorrin& app) {
  return fs::read_file(app.attachments() / ".holds/com.quorrin.nightly.json").value_or("<none>");
}

TEST(Tasks, TitlesAttachmentChecksAndTheHoldsFileThroughSaveAddUpdateAndDelete) {
  test_support::TempDir pdir{"quorrin-task-project"};
  // This PC's engine, which the project's removal at the end asks.
  test_support::AppEngine engine(pdir.path() / ".engine");
  test_support::AppEnv env;
  for (auto& kv : engine.app_env()) env.push_back(kv);
  Quorrin app(std::move(env), document(bj::array{project("p1", pdir.path(), {})}));
  // Titles: trimmed, 120 characters (not bytes) at most.
  std::string e120;
  for (int i = 0; i < 120; ++i) e120 += "é";
  auto add = [&](const std::string& title, bj::array att = {}, bj::value project = nullptr) {
    return app.call("plugin:agents|task_add",
                    bj::object{{"projectId", project}, {"title", title}, {"details", " d "}, {"attachments", att}});
  };
  auto [ok120, t120] = add("  " + e120 + "\t");
  ASSERT_TRUE(ok120) << t120;
  EXPECT_EQ(t120.at("title"), bj::value(e120));
  EXPECT_EQ(t120.at("details"), " d ");
  EXPECT_FALSE(t120.as_object().contains("projectId"));
  EXPECT_EQ(add(e120 + "é").second, "task title is too long");
  EXPECT_EQ(add(" \t ").second, "task title cannot be empty");

  // A saved image is held before anything references it.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\xff", 10);
  auto saved = app.ok("plugin:agents|save_task_image", bj::object{{"bytes", byte_array(png)}});
  ASSERT_TRUE(saved.is_string());
  stdfs::path img(std::string(saved.as_string()));
  EXPECT_EQ(img.parent_path(), app.attachments());
  EXPECT_EQ(img.filename().string().size(), 36u);
  EXPECT_EQ(fs::read_file(img).value_or(""), png);
  EXPECT_EQ(holds_of(app), R"({"paths":[")" + img.string() + R"("]})");
  EXPECT_EQ(app.ok("plugin:agents|read_task_image", bj::object{{"path", img.string()}}), byte_array(png));
  auto empty = app.ok("plugin:agents|save_task_image", bj::object{{"bytes", bj::array{}}});
  EXPECT_EQ(fs::read_file(std::string(empty.as_string())).value_or("x"), "");

  // Reads stay inside the roots, also through a link.
  write_file(app.root.path() / "secret.txt", "s");
  stdfs::create_symlink(app.root.path() / "secret.txt", app.attachments() / "0123456789abcdef0123456789abcdef.png");
  for (auto p : {app.root.path() / "secret.txt", app.attachments() / "0123456789abcdef0123456789abcdef.png"})
    EXPECT_EQ(app.refusal("plugin:agents|read_task_image", bj::object{{"path", p.string()}}),
              "attachment path is outside the attachments dir");
  EXPECT_EQ(app.refusal("plugin:agents|read_task_image", bj::object{{"path", (app.attachments() / "none.png").string()}}),
            "attachment I/O failed");

  // Attachment checks: a link, a sub-folder, "..", a dotted name refused;
  // a legacy root and a file not there yet accepted.
  write_file(app.attachments() / "sub/a.png", "x");
  auto legacy = app.data() / "com.quorrin/task-attachments/old.png";
  write_file(legacy, "old");
  struct Case {
    std::string path;
    std::string reason;  // empty: accepted
  } cases[] = {
      {(app.attachments() / "0123456789abcdef0123456789abcdef.png").string(), "symlink"},
      {(app.attachments() / "sub/a.png").string(), "outsideRoot"},
      {(app.attachments() / "sub/../x.png").string(), "outsideRoot"},
      {(app.attachments() / ".hidden.png").string(), "outsideRoot"},
      {"relative.png", "outsideRoot"},
      {(app.attachments() / "sub").string(), "notAFile"},
      {legacy.string(), ""},
      {(app.attachments() / "later.png").string(), ""},
  };
  for (const auto& c : cases) {
    auto [good, v] = add("t", bj::array{bj::object{{"n", 1}, {"path", c.path}}});
    if (c.reason.empty()) {
      EXPECT_TRUE(good) << c.path << ": " << v;
    } else {
      EXPECT_EQ(v, "attachmentPathInvalid") << c.path;
      EXPECT_NE(app.log_text().find("attachments.path_refused reason=" + c.reason), std::string::npos) << c.path;
    }
  }
  // Adding the saved image releases its hold; extra keys are kept.
  auto [added, task] = add("with image", bj::array{bj::object{{"n", 7}, {"path", img.string()}, {"w", 3}}},
                           bj::value("p1"));
  ASSERT_TRUE(added) << task;
  EXPECT_EQ(task.at("attachments").at(0).at("w"), 3);
  EXPECT_EQ(task.at("projectId"), "p1");
  EXPECT_EQ(holds_of(app), R"({"paths":[")" + std::string(empty.as_string()) + R"("]})");
  EXPECT_EQ(app.refusal("plugin:agents|task_add",
                        bj::object{{"projectId", "nope"}, {"title", "x"}, {"details", ""}, {"attachments", bj::array{}}}),
            "project not found");
  // The attachments' shape: the whole command is refused with the reader's words.
  EXPECT_EQ(app.refusal("plugin:agents|task_add", bj::object{{"title", "x"}, {"details", ""}}),
            "command task_add missing required key attachments");
  struct Shape {
    const char* attachments;
    std::string why;
  } shapes[] = {
      {"null", "invalid type: null, expected a sequence"},
      {R"([{"n":-1,"path":"p"}])", "invalid value: integer `-1`, expected u32"},
      {R"([{"n":1.5,"path":"p"}])", "invalid type: floating point `1.5`, expected u32"},
      {R"([{"n":4294967296,"path":"p"}])", "invalid value: integer `4294967296`, expected u32"},
      {R"([{"n":1,"path":null}])", "invalid type: null, expected a string"},
      {R"([{"n":1,"path":5}])", "invalid type: integer `5`, expected a string"},
      {R"([[1,"p"]])", "invalid type: sequence, expected struct Attachment"},
      {R"([{}])", "missing field `n`"},
      {R"([{"n":1}])", "missing field `path`"},
  };
  for (const auto& s : shapes)
    EXPECT_EQ(app.refusal("plugin:agents|task_add", bj::object{{"title", "x"}, {"details", ""},
                                                               {"attachments", bj::parse(s.attachments)}}),
              "invalid args `attachments` for command `task_add`: " + s.why)
        << s.attachments;

  // An update that keeps the image passes even once it became a link (kept
  // paths are not checked again); dropping it deletes the file after the save.
  const std::string tid(task.at("id").as_string());
  auto update = [&](bj::array att) {
    return app.call("plugin:agents|task_update", bj::object{{"projectId", "p1"}, {"taskId", tid}, {"title", " new "},
                                                             {"details", "x"}, {"attachments", att}});
  };
  auto [kept, kept_task] = update(task.at("attachments").as_array());
  ASSERT_TRUE(kept) << kept_task;
  EXPECT_EQ(kept_task.at("title"), "new");
  EXPECT_TRUE(stdfs::exists(img));
  auto [dropped, dropped_task] = update({});
  ASSERT_TRUE(dropped) << dropped_task;
  EXPECT_FALSE(stdfs::exists(img)) << "a dropped attachment's file stayed";
  EXPECT_EQ(app.call("plugin:agents|task_update", bj::object{{"projectId", "p1"}, {"taskId", "zz"}, {"title", "t"},
                                                               {"details", ""}, {"attachments", bj::array{}}})
                .second,
            "task not found");

  // Removing a task deletes its files; discarding a held image releases it.
  auto legacy_task = add("legacy", bj::array{bj::object{{"n", 1}, {"path", legacy.string()}}}).second;
  EXPECT_TRUE(app.ok("plugin:agents|task_remove", bj::object{{"projectId", nullptr}, {"taskId", legacy_task.at("id")}})
                  .is_null());
  EXPECT_FALSE(stdfs::exists(legacy));
  EXPECT_TRUE(app.ok("plugin:agents|task_remove", bj::object{{"taskId", "unknown"}}).is_null());
  EXPECT_TRUE(app.ok("plugin:agents|delete_task_images",
                     bj::object{{"paths", bj::array{empty, (app.root.path() / "secret.txt").string()}}})
                  .is_null());
  EXPECT_FALSE(stdfs::exists(std::string(empty.as_string())));
  EXPECT_TRUE(stdfs::exists(app.root.path() / "secret.txt"));
  EXPECT_EQ(holds_of(app), R"({"paths":[]})");
  EXPECT_NE(app.log_text().find("attachments.delete_refused reason=outsideRoot"), std::string::npos);

  // Order and assignment.
  auto top = add("top").second;
  EXPECT_TRUE(app.ok("plugin:agents|task_reorder", bj::object{{"orderedIds", bj::array{tid, top.at("id"), "ghost"}}})
                  .is_null());
  auto moved = app.ok("plugin:agents|task_assign_project", bj::object{{"taskId", top.at("id")}, {"projectId", "p1"}});
  EXPECT_EQ(moved.at("order"), 2);
  EXPECT_EQ(moved.at("projectId"), "p1");
  EXPECT_EQ(app.refusal("plugin:agents|task_assign_project", bj::object{{"taskId", tid}, {"projectId", "p1"}}),
            "task not found");
  auto stored = app.document().at("projects").at(0).at("tasks").as_array();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].at("id"), top.at("id"));
  EXPECT_EQ(stored[1].at("order"), 3);
  EXPECT_EQ(app.ok("plugin:agents|attachment_paths_existing",
                   bj::object{{"paths", bj::array{(app.root.path() / "secret.txt").string(), (app.root.path() / "secret.txt").string(),
                                                  "/nope", app.root.path().string()}}}),
            (bj::array{(app.root.path() / "secret.txt").string(), (app.root.path() / "secret.txt").string()}));

  // A removed project takes its tasks' images, never the user's folder.
  auto last = app.attachments() / "ffffffffffffffffffffffffffffffff.png";
  write_file(last, "img");
  ASSERT_TRUE(add("in project", bj::array{bj::object{{"n", 1}, {"path", last.string()}}}, bj::value("p1")).first);
  auto [removed, why] = app.call("plugin:agents|project_remove", bj::object{{"projectId", "p1"}});
  ASSERT_TRUE(removed) << why;
  EXPECT_FALSE(stdfs::exists(last)) << "a removed project's image stayed";
  EXPECT_TRUE(stdfs::exists(pdir.path()));
}

// A task without an order is written with "order" null, in the file and in
// the answers; a file that leaves the key out still reads, and both sort as
// unset.
TEST(Tasks, AnUnsetOrderIsWrittenAsNullAndAMissingOneStillReads) {
  test_support::TempDir pdir{"quorrin-task-order"};
  auto doc = document(bj::array{project("p1", pdir.path(), {})});
  auto task = [](const char* id, std::optional<bj::value> order) {
    bj::object t{{"id", id}, {"title", id}, {"details", ""}, {"createdAt", 5}, {"status", "todo"}, {"attachments", bj::array{}}};
    if (order) t["order"] = *order;
    return t;
  };
  doc["tasks"] = bj::array{task("nulled", bj::value(nullptr)), task("absent", std::nullopt), task("ranked", bj::value(7))};
  Quorrin app({}, doc);
  auto loaded = app.ok("plugin:agents|vuvudazid_load", bj::object{}).at("tasks").as_array();
  ASSERT_EQ(loaded.size(), 3u) << loaded;
  EXPECT_TRUE(loaded[1].at("order").is_null()) << loaded[1];
  EXPECT_EQ(loaded[2].at("order"), 7);

  for (bj::value project : {bj::value(nullptr), bj::value("p1")}) {
    auto added = app.ok("plugin:agents|task_add",
                        bj::object{{"projectId", project}, {"title", "new"}, {"details", ""}, {"attachments", bj::array{}}});
    const auto doc_now = app.document();
    const auto& list = project.is_null() ? doc_now.at("tasks") : doc_now.at("projects").at(0).at("tasks");
    ASSERT_FALSE(list.as_array().empty());
    EXPECT_EQ(list.at(0).at("id"), added.at("id"));
    EXPECT_TRUE(list.at(0).at("order").is_null()) << project << ": " << list.at(0);
    EXPECT_TRUE(added.at("order").is_null()) << added;
  }
  // The rewrite wrote the missing one as null too and kept the number.
  auto top = app.document().at("tasks").as_array();
  ASSERT_EQ(top.size(), 4u);
  EXPECT_TRUE(top[1].at("order").is_null()) << top[1];
  EXPECT_TRUE(top[2].at("order").is_null()) << top[2];
  EXPECT_EQ(top[3].at("order"), 7);
}

// The start-up attachments sweep of the real app, on folders made before it
// starts: old images that nothing references or holds go, from the shared
// and the legacy roots; with the stable flavour installed but silent about
// its holds, nothing goes at all.
TEST(AttachmentsSweep, AtStartOldUnreferencedImagesGoAndAnUnknownPeerStopsIt) {
  test_support::TempDir data{"quorrin-sweep-data"};
  const auto shared = data.path() / "quorrin/task-attachments";
  const auto legacy = data.path() / "com.quorrin/task-attachments";
  auto image = [](const stdfs::path& root, char c) {
    std::string name;
    for (int i = 0; i < 32; ++i) name.push_back(c);
    name.append(".png");
    return root / name;
  };
  const auto referenced = image(shared, 'a'), peer_held = image(shared, 'b'), gone = image(shared, 'c'),
             legacy_gone = image(legacy, 'c'), young = image(shared, '1'), odd = shared / "notes.png";
  const auto outside = data.path() / "elsewhere.png", link = image(shared, 'd');
  auto arrange = [&] {
    for (const auto& p : {referenced, peer_held, gone, legacy_gone, young, odd, outside}) write_file(p, "png");
    std::error_code ec;
    stdfs::create_symlink(outside, link, ec);
    // Two hours old, the links themselves too.
    for (const auto& p : {referenced, peer_held, gone, legacy_gone, odd, outside, link})
      ASSERT_EQ(sh("touch -h -d '-2 hours' " + shell_quote(p)), 0) << p;
  };
  bj::object task{{"id", "t1"},        {"title", "t"},
                  {"createdAt", 1},    {"status", "todo"},
                  {"attachments", bj::array{bj::object{{"n", 1}, {"path", referenced.string()}}}}};
  bj::object doc = document(bj::array{});
  doc["tasks"] = bj::array{task};
  auto sweep_line = [](test_support::AppSandbox& app) {
    std::string line;
    EXPECT_TRUE(wait_for([&] {
      std::string log = app.log_text();
      auto at = log.find("attachments.sweep_");
      if (at == std::string::npos) return false;
      auto start = log.rfind('\n', at);
      line = log.substr(start == std::string::npos ? 0 : start + 1, log.find('\n', at) - (start + 1));
      return true;
    })) << app.log_text();
    return line;
  };
  arrange();
  // The stable flavour is installed beside this one (its legacy folder is
  // inside it) but has published no holds.
  {
    test_support::AppSandbox app("quorrin-sweep", test_support::SandboxLayout::flat, data.path());
    test_support::write_file(app.doc(), bj::serialize(doc));
    app.start(QUORRIN_BIN);
    EXPECT_EQ(sweep_line(app),
              "[vuvudazid] WARN attachments.sweep_skipped reason=referencesUnreadable detail=peerHoldsUnknown "
              "install=com.quorrin");
    for (const auto& p : {referenced, peer_held, gone, legacy_gone, young, odd, outside}) EXPECT_TRUE(stdfs::exists(p)) << p;
  }
  write_file(shared / ".holds/com.quorrin.json", R"({"paths":[")" + peer_held.string() + R"("]})");
  // What this flavour held in an earlier run is held no more: its holds
  // start empty at every start.
  const auto stale = image(shared, 'e');
  write_file(stale, "png");
  ASSERT_EQ(sh("touch -d '-2 hours' " + shell_quote(stale)), 0);
  write_file(shared / ".holds/com.quorrin.nightly.json", R"({"paths":[")" + stale.string() + R"("]})");
  // The next run logs into the same file: start it empty.
  stdfs::remove(test_support::app_log_file(data.path()));
  {
    test_support::AppSandbox app("quorrin-sweep", test_support::SandboxLayout::flat, data.path());
    test_support::write_file(app.doc(), bj::serialize(doc));
    app.start(QUORRIN_BIN);
    EXPECT_EQ(sweep_line(app), "[vuvudazid] INFO attachments.sweep_done deleted=3 too_young=1");
    EXPECT_FALSE(stdfs::exists(stale));
    EXPECT_FALSE(stdfs::exists(gone));
    EXPECT_FALSE(stdfs::exists(legacy_gone));
    for (const auto& p : {referenced, peer_held, young, odd, outside}) EXPECT_TRUE(stdfs::exists(p)) << p;
    EXPECT_TRUE(stdfs::is_symlink(link));
    EXPECT_EQ(fs::read_file(shared / ".holds/com.quorrin.nightly.json").value_or(""), R"({"paths":[]})");
  }
}

// The start-up clone sweep: a folder among the clones that no agent owns,
// and a half copy whose builder is gone, are what the page lists; a spare
// of a project that is gone and a half-built warming folder are deleted;
// an owned clone and a link are left alone.
TEST(Orphans, TheStartupSweepFindsWhatNoAgentOwns) {
  test_support::TempDir pdir{"quorrin-orphan-project"};
  test_support::TempDir outside{"quorrin-orphan-sweep"};
  auto root = outside.path() / "home/.quorrin/projects";
  auto owned = root / "alpha-p1/agent-y", lost = root / "alpha-p1/agent-x", half = root / "alpha-p1/.building-q-999999-0";
  git_repo(owned);
  git_repo(lost);
  stdfs::create_directories(half / "part");
  git_repo(root / "alpha-p1/.spare-p9");
  stdfs::create_directories(root / "alpha-p1/w.quorrin-warming");
  git_repo(outside.path() / "precious");
  stdfs::create_symlink(outside.path() / "precious", root / "alpha-p1/agent-l");
  stdfs::create_directories(root / "empty-p7");
  Quorrin app({{"HOME", (outside.path() / "home").string()}},
              document(bj::array{project("p1", pdir.path(), bj::array{agent("a1", owned)})}));
  ASSERT_TRUE(wait_for([&] { return app.log_text().find("gc_sweep root=" + root.string()) != std::string::npos; }))
      << app.log_text();
  // In the order the folder was listed.
  std::set<std::string> listed;
  const bj::value rows = app.ok("plugin:agents|orphan_clones_list", bj::object{});
  for (const auto& r : rows.as_array()) listed.insert(std::string(r.at("path").as_string()));
  EXPECT_EQ(listed, (std::set<std::string>{lost.string(), half.string()})) << app.log_text();
  EXPECT_NE(app.log_text().find("gc_sweep root=" + root.string() + " deleted=2 orphans=2"), std::string::npos) << app.log_text();
  EXPECT_FALSE(stdfs::exists(root / "alpha-p1/.spare-p9"));
  EXPECT_FALSE(stdfs::exists(root / "alpha-p1/w.quorrin-warming"));
  EXPECT_FALSE(stdfs::exists(root / "empty-p7"));
  EXPECT_TRUE(stdfs::exists(owned / "a.txt"));
  EXPECT_TRUE(stdfs::exists(outside.path() / "precious/a.txt"));
  EXPECT_TRUE(stdfs::is_symlink(root / "alpha-p1/agent-l"));
}

// A half copy's maker record that anything running as the user may plant:
// a link to an endless device and a FIFO no one writes are no record, so
// the sweep ends and judges both folders by their numbers.
TEST(Orphans, AMakerRecordThatIsALinkOrAFifoIsNoRecord) {
  test_support::TempDir pdir{"quorrin-orphan-project"};
  test_support::TempDir outside{"quorrin-orphan-maker"};
  auto root = outside.path() / "home/.quorrin/projects";
  auto linked = root / "alpha-p1/.building-q-999999-0", piped = root / "alpha-p1/.building-r-999998-0";
  stdfs::create_directories(linked / "part");
  stdfs::create_directories(piped / "part");
  stdfs::create_symlink("/dev/zero", linked.string() + ".maker");
  ASSERT_EQ(::mkfifo((piped.string() + ".maker").c_str(), 0600), 0);
  Quorrin app({{"HOME", (outside.path() / "home").string()}}, document(bj::array{project("p1", pdir.path(), {})}));
  ASSERT_TRUE(wait_for([&] { return app.log_text().find("gc_sweep root=" + root.string()) != std::string::npos; }))
      << app.log_text();
  std::set<std::string> listed;
  const bj::value rows = app.ok("plugin:agents|orphan_clones_list", bj::object{});
  for (const auto& r : rows.as_array())
    listed.insert(std::string(r.at("path").as_string()));
  EXPECT_EQ(listed, (std::set<std::string>{linked.string(), piped.string()})) << app.log_text();
}

TEST(Orphans, ListedAssessedAndRemovedOnlyInsideTheProjectsFolderWhileNoAgentOwnsThem) {
  test_support::TempDir pdir{"quorrin-orphan-project"};
  // The app's HOME is chosen here, so the registry can name folders in it
  // before the app starts.
  test_support::TempDir outside{"quorrin-orphan-outside"};
  auto projects_root = outside.path() / "home/.quorrin/projects";
  auto x = projects_root / "alpha-p1/agent-x", y = projects_root / "alpha-p1/agent-y",
       lone = projects_root / "beta-p2/agent-z", out = outside.path() / "elsewhere/agent-o";
  git_repo(x);
  git_repo(y);
  git_repo(lone);
  git_repo(out);
  write_file(projects_root / "beta-p2/.DS_Store", "junk");
  // A link planted among the clone folders, pointing at the user's files.
  auto precious = outside.path() / "precious";
  git_repo(precious / "agent-l");
  stdfs::create_symlink(precious, projects_root / "linked-p3");
  auto through_link = projects_root / "linked-p3/agent-l";
  std::string list = x.string() + "\n" + y.string() + "\n" + out.string() + "\n" + x.string() + "\n" + lone.string() +
                     "\n" + through_link.string();
  Quorrin app({{"HOME", (outside.path() / "home").string()}, {"QUORRIN_TEST_ORPHAN_CLONES", list}},
              document(bj::array{project("p1", pdir.path(), bj::array{agent("a1", y), agent("r1", x)})}));
  // r1 names x's path but lives on a host: it never suppresses an orphan.
  {
    auto d = app.document().as_object();
    d["projects"].as_array()[0].as_object()["agents"].as_array()[1].as_object()["hostId"] = "h9";
    write_file(app.doc(), bj::serialize(d));
    (void)app.call("plugin:agents|vuvudazid_load", "{}");
  }
  auto rows = app.ok("plugin:agents|orphan_clones_list", bj::object{});
  // Listed twice, x is listed once, where it came first.
  EXPECT_EQ(rows, (bj::array{bj::object{{"path", x.string()}, {"name", "agent-x"}},
                             bj::object{{"path", out.string()}, {"name", "agent-o"}},
                             bj::object{{"path", lone.string()}, {"name", "agent-z"}},
                             bj::object{{"path", through_link.string()}, {"name", "agent-l"}}}));
  EXPECT_NE(app.log_text().find("orphan_suppressed_live path=" + y.string()), std::string::npos);

  auto assessed = app.ok("plugin:agents|orphan_close_assessment", bj::object{{"path", x.string()}});
  EXPECT_EQ(assessed.at("case"), "onlyLocal") << assessed;
  EXPECT_EQ(app.refusal("plugin:agents|orphan_close_assessment", bj::object{{"path", y.string()}}),
            "orphan clone not found");
  // Refusals: adopted since, outside the projects folder, another spelling.
  for (auto p : {y.string(), out.string(), through_link.string(), x.string() + "/", projects_root.string() + "/alpha-p1/../alpha-p1/agent-x",
                 (outside.path() / "HOME/.quorrin/projects/alpha-p1/agent-x").string()})
    EXPECT_EQ(app.refusal("plugin:agents|orphan_clone_remove", bj::object{{"path", p}}), "orphan clone not found") << p;
  EXPECT_NE(app.log_text().find("orphan_suppressed_live path=" + y.string() + " (refused delete: now a live agent's clone)"),
            std::string::npos);
  EXPECT_TRUE(stdfs::exists(y / "a.txt") && stdfs::exists(out / "a.txt") && stdfs::exists(precious / "agent-l/a.txt"));

  // x goes, both of its entries with it; its project folder keeps y.
  EXPECT_TRUE(app.ok("plugin:agents|orphan_clone_remove", bj::object{{"path", x.string()}}).is_null());
  EXPECT_FALSE(stdfs::exists(x));
  EXPECT_TRUE(stdfs::exists(y));
  EXPECT_NE(app.log_text().find("orphan_clone_removed path=" + x.string()), std::string::npos);
  // The last clone of a project takes the emptied folder (a .DS_Store aside).
  EXPECT_TRUE(app.ok("plugin:agents|orphan_clone_remove", bj::object{{"path", lone.string()}}).is_null());
  EXPECT_FALSE(stdfs::exists(projects_root / "beta-p2"));
  EXPECT_EQ(app.ok("plugin:agents|orphan_clones_list", bj::object{}),
            (bj::array{bj::object{{"path", out.string()}, {"name", "agent-o"}},
                       bj::object{{"path", through_link.string()}, {"name", "agent-l"}}}));
  EXPECT_EQ(app.refusal("plugin:agents|orphan_clone_remove", bj::object{{"path", x.string()}}), "orphan clone not found");
  // A listed folder gone from disk since: nothing shows its work is kept
  // anywhere.
  stdfs::remove_all(out);
  auto gone = app.ok("plugin:agents|orphan_close_assessment", bj::object{{"path", out.string()}});
  EXPECT_EQ(gone.at("case"), "onlyLocal") << gone;

  // No home: no projects folder to hold the delete, and the home's own error.
  app.stop();
  Quorrin homeless({{"HOME", std::nullopt}, {"QUORRIN_TEST_ORPHAN_CLONES", y.string()}},
                   document(bj::array{project("p1", pdir.path(), {})}));
  EXPECT_EQ(homeless.refusal("plugin:agents|orphan_clone_remove", bj::object{{"path", y.string()}}),
            "HOME environment variable is not set");
  EXPECT_TRUE(stdfs::exists(y / "a.txt"));
}

TEST(Baseline, ApplyPromotesBeforeTheCloneAndRecordGoAndDiscardDropsThem) {
  test_support::TempDir root{"quorrin-baseline"};
  auto home = root.path() / "home";
  auto proj = root.path() / "proj";
  git_repo(proj);
  auto clones = home / ".quorrin/projects/proj-p1";
  auto clone = [&](const std::string& id) {
    auto c = clones / ("agent-" + id);
    git_repo(c);
    write_file(c / ".env", "KEY=" + id);
    write_file(c / "sub/.env.local", "LOCAL=" + id);
    write_file(c / "src/work.c", "w");
    return c;
  };
  auto a1 = clone("a1"), a2 = clone("a2"), a3 = clone("a3");
  write_file(a3 / ".env.bad", "bad");
  stdfs::create_directories(proj / ".env.bad");  // a folder where the file would go
  auto outside = root.path() / "not-a-clone";
  git_repo(outside);
  auto p1 = project("p1", proj, bj::array{agent("a1", a1), agent("a2", a2), agent("a3", a3), agent("a4"),
                                          agent("a5", outside)});
  Quorrin app({{"HOME", home.string()}}, document(bj::array{p1}));
  auto resolve = [&](const std::string& id, bool apply, const std::string& project = "p1") {
    return app.call("plugin:agents|agent_resolve_baseline",
                    bj::object{{"projectId", project}, {"agentId", id}, {"apply", apply}});
  };
  auto agents = [&] {
    std::vector<std::string> ids;
    auto d = app.document();
    for (const auto& a : d.at("projects").at(0).at("agents").as_array()) ids.emplace_back(a.at("id").as_string());
    return ids;
  };
  EXPECT_EQ(resolve("a1", true, "nope").second, "project not found");
  EXPECT_EQ(resolve("zz", true).second, "agent not found");
  // One file cannot be promoted: nothing goes, what was promoted stays.
  auto [bad_ok, bad] = resolve("a3", true);
  ASSERT_FALSE(bad_ok);
  ASSERT_TRUE(bad.is_string());
  std::string text(bad.as_string());
  ASSERT_TRUE(text.starts_with("promotionIncomplete:")) << text;
  auto reasons = bj::parse(text.substr(20)).as_object();
  EXPECT_EQ(reasons.size(), 1u) << text;
  EXPECT_TRUE(reasons.contains(".env.bad")) << text;
  EXPECT_NE(app.log_text().find("agent_resolve_baseline.promotion_incomplete agent=a3 failed=1"), std::string::npos);
  EXPECT_TRUE(stdfs::exists(a3 / ".env.bad"));
  EXPECT_EQ(agents().size(), 5u);
  stdfs::remove(proj / ".env");
  stdfs::remove(proj / "sub/.env.local");

  // Apply: the baseline files reach the project, the work file does not.
  EXPECT_TRUE(resolve("a1", true).second.is_null());
  EXPECT_EQ(fs::read_file(proj / ".env").value_or(""), "KEY=a1");
  EXPECT_EQ(fs::read_file(proj / "sub/.env.local").value_or(""), "LOCAL=a1");
  EXPECT_FALSE(stdfs::exists(proj / "src/work.c"));
  EXPECT_FALSE(stdfs::exists(a1));
  // Discard: nothing promoted.
  EXPECT_TRUE(resolve("a2", false).second.is_null());
  EXPECT_EQ(fs::read_file(proj / ".env").value_or(""), "KEY=a1");
  EXPECT_FALSE(stdfs::exists(a2));
  // No clone path: the record goes, nothing else.
  EXPECT_TRUE(resolve("a4", true).second.is_null());
  // A record naming a folder outside the clones folder: the folder stays,
  // the record goes.
  EXPECT_TRUE(resolve("a5", false).second.is_null());
  EXPECT_TRUE(stdfs::exists(outside / "a.txt"));
  EXPECT_NE(app.log_text().find("agent_resolve_baseline: remove_clone failed: outside the app's clone folder — dropping record anyway"),
            std::string::npos);
  EXPECT_EQ(agents(), (std::vector<std::string>{"a3"}));
}


TEST(Reclaim, RefusedForAgentsWithoutLocalCachesAndWhileATerminalIsAttachedElseEvicted) {
  test_support::WslSandbox wsl;
  PrivateTmux tmux(wsl.distro_dir() / "tmp");
  test_support::TempDir root{"quorrin-reclaim"};
  auto clone = root.path() / "home/.quorrin/projects/p-p1/agent-a1";
  git_repo(clone);
  write_file(clone / "target/debug/big", std::string(4096, 'x'));
  auto on_host = agent("h1", clone);
  on_host["hostId"] = "host1";
  auto in_place = agent("i1", clone);
  in_place["inPlace"] = true;
  // Active just now: the start-up sweep's eviction of clones idle for three
  // days leaves it alone.
  auto a1 = agent("a1", clone);
  a1["createdAt"] = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Quorrin app({{"TMUX_TMPDIR", tmux.dir.string()}, {"HOME", (root.path() / "home").string()}},
              document(bj::array{project("p1", root.path(), bj::array{a1, on_host, in_place, agent("n1")}),
                                 project("p2", root.path(), bj::array{agent("a1")})}));
  auto reclaim = [&](const std::string& id) { return app.refusal("plugin:agents|agent_reclaim_caches", bj::object{{"agentId", id}}); };
  EXPECT_EQ(reclaim("ghost"), "agent not found");
  for (auto id : {"h1", "i1", "n1"}) {
    EXPECT_EQ(reclaim(id), "no local build caches to reclaim for this agent") << id;
    // Nor is anything scanned or signalled for their folders.
    EXPECT_EQ(app.ok("plugin:agents|agent_folder_holders", bj::object{{"projectId", "p1"}, {"agentId", id}}), bj::array{});
    EXPECT_EQ(app.ok("plugin:agents|agent_stop_folder_holders",
                     bj::object{{"projectId", "p1"}, {"agentId", id}, {"holders", bj::array{}}}),
              (bj::object{{"signalled", 0}, {"remaining", bj::array{}}}));
  }
  // For an unknown project: a list the arguments accept reaches the lookup,
  // one they refuse never does.
  struct HolderList {
    const char* holders;
    bool accepted;
  } lists[] = {
      {R"([])", true},
      {R"([{"pid":5,"start":"1","note":true}])", true},
      {R"([{"pid":5,"start":"not a time"},{"pid":0,"start":""}])", true},
      {R"([{"pid":5}])", false},
      {R"([{"start":"1"}])", false},
      {R"([{"pid":-1,"start":"1"}])", false},
      {R"([{"pid":4294967296,"start":"1"}])", false},
      {R"([{"pid":5.5,"start":"1"}])", false},
      {R"([{"pid":5,"start":5}])", false},
      {R"([5])", false},
      {R"("x")", false},
  };
  for (const auto& l : lists) {
    auto got = app.refusal("plugin:agents|agent_stop_folder_holders",
                           bj::object{{"projectId", "nope"}, {"agentId", "a1"}, {"holders", bj::parse(l.holders)}});
    if (l.accepted) {
      EXPECT_EQ(got, "project not found") << l.holders;
    } else {
      EXPECT_TRUE(got.starts_with("invalid args `holders` for command `agent_stop_folder_holders`")) << l.holders << ": " << got;
    }
  }
  // The first project's a1 is the one found.
  tmux.run("new-session -d -s quorrin-p1-a1 sleep 600");
  // A real client attached to the agent's session protects its caches.
  platform::Command attach{"script", {"-qfc", "TMUX_TMPDIR=" + shell_quote(tmux.dir) + " tmux -L quorrin attach -t quorrin-p1-a1", "/dev/null"}};
  auto client = platform::Child::spawn(attach, platform::Stdio::null(), platform::Stdio::null(), platform::Stdio::null());
  ASSERT_TRUE(client);
  ASSERT_TRUE(wait_for([&] { return tmux.run("list-clients -F '#{client_session}'").find("quorrin-p1-a1") != std::string::npos; }, 10s));
  EXPECT_EQ(reclaim("a1"),
            "This agent's terminal is open, so its caches are protected. They're reclaimed automatically once it's been "
            "idle 3 days.");
  ::kill(client->pid(), SIGKILL);
  (void)client->wait_for(5s);
  EXPECT_TRUE(stdfs::exists(clone / "target/debug/big")) << "a refused reclaim deleted a cache";
  // A session without a client protects nothing: the caches go, the
  // sources stay.
  ASSERT_TRUE(wait_for([&] { return tmux.run("list-clients -F '#{client_session}'").find("quorrin-p1-a1") == std::string::npos; }, 10s));
  auto done = app.ok("plugin:agents|agent_reclaim_caches", bj::object{{"agentId", "a1"}});
  ASSERT_TRUE(done.is_object()) << done;
  EXPECT_EQ(done.at("dirs"), (bj::array{(clone / "target").string()}));
  EXPECT_GE(done.at("estBytes").to_number<uint64_t>(), 4096u);
  EXPECT_FALSE(stdfs::exists(clone / "target"));
  EXPECT_TRUE(stdfs::exists(clone / ".git"));
}

// The start-up sweep of the real app evicts the build caches of a clone idle
// for more than three days; a clone whose agent's tmux session was active
// just now, and one idle for less, keep theirs.
TEST(Evict, TheStartUpSweepEvictsOnlyClonesIdleForThreeDays) {
  test_support::WslSandbox wsl;
  PrivateTmux tmux(wsl.distro_dir() / "tmp");
  test_support::TempDir root{"quorrin-evict"};
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto clone_of = [&](const std::string& id) {
    auto c = root.path() / ("home/.quorrin/projects/p-p1/agent-" + id);
    git_repo(c);
    write_file(c / "target/debug/big", std::string(4096, 'x'));
    write_file(c / "web/.next/cache/page", "p");
    return c;
  };
  auto old = agent("old", clone_of("old"));
  old["createdAt"] = now - 400000;
  auto busy = agent("busy", clone_of("busy"));
  busy["createdAt"] = now - 400000;
  auto young = agent("young", clone_of("young"));
  young["createdAt"] = now - 200000;
  tmux.run("new-session -d -s quorrin-p1-busy sleep 600");
  Quorrin app({{"TMUX_TMPDIR", tmux.dir.string()}, {"HOME", (root.path() / "home").string()}},
              document(bj::array{project("p1", root.path(), bj::array{old, busy, young})}));
  const auto gone = root.path() / "home/.quorrin/projects/p-p1/agent-old";
  ASSERT_TRUE(wait_for([&] { return app.log_text().find("INFO gc_evict dst=" + gone.string() + " dirs=[") != std::string::npos; }, 20s))
      << app.log_text();
  EXPECT_FALSE(stdfs::exists(gone / "target"));
  EXPECT_FALSE(stdfs::exists(gone / "web/.next"));
  EXPECT_TRUE(stdfs::exists(gone / ".git"));
  for (const char* id : {"busy", "young"})
    EXPECT_TRUE(stdfs::exists(root.path() / ("home/.quorrin/projects/p-p1/agent-" + std::string(id)) / "target/debug/big")) << id;
}

TEST(CloseAssessment, AProjectFailsClosedPerAgentWithinItsDeadline) {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  sshd.write_client_config(wsl.home(), {"hung"});
  test_support::append_dead_host(wsl.home(), "closed");
  test_support::TempDir root{"quorrin-close"};
  auto proj = root.path() / "proj";
  git_repo(proj);
  auto same = root.path() / "home/.quorrin/projects/proj-p1/agent-same";
  ASSERT_EQ(sh("git clone -q " + shell_quote(proj) + " " + shell_quote(same)), 0);
  auto work = root.path() / "home/.quorrin/projects/proj-p1/agent-work";
  ASSERT_EQ(sh("git clone -q " + shell_quote(proj) + " " + shell_quote(work)), 0);
  write_file(work / "new.txt", "mine");
  // Ignored files and names git would quote are the clone's own work too.
  write_file(work / ".git/info/exclude", "*.secret\n");
  write_file(work / "key.secret", "s");
  write_file(work / "\xC3\xA9t\xC3\xA9.txt", "u");
  write_file(work / ".env.local", "A=1\nB=3\nC=4\n");
  write_file(proj / ".env.local", "A=1\nB=2\n");
  auto host_agent = [](const std::string& id, const std::string& host) {
    auto a = agent(id, stdfs::path("/home/quorrin/clones/" + id));
    a["hostId"] = host;
    return a;
  };
  auto in_place = agent("inplace", proj);
  in_place["inPlace"] = true;
  bj::array agents{agent("same", same), agent("work", work), host_agent("hung1", "h-hung"), host_agent("closed1", "h-closed"),
                   agent("boom", same), in_place, host_agent("lost", "h-missing")};
  bj::array hosts{bj::object{{"id", "h-hung"}, {"alias", "hung"}, {"label", "Hung"}, {"createdAt", 0}},
                  bj::object{{"id", "h-closed"}, {"alias", "closed"}, {"label", "Closed"}, {"createdAt", 0}}};
  Quorrin app({{"HOME", (root.path() / "home").string()},
               {"QUORRIN_TEST_CLOSE_DEADLINE_MS", "1500"},
               {"QUORRIN_TEST_CLOSE_PANIC_AGENT", "boom"}},
              document(bj::array{project("p1", proj, agents), project("empty", proj, {})}, hosts));
  // The host accepts connections and never answers.
  sshd.pause_all();
  auto started = std::chrono::steady_clock::now();
  auto entries = app.ok("plugin:agents|project_close_assessment", bj::object{{"projectId", "p1"}});
  auto took = std::chrono::steady_clock::now() - started;
  sshd.resume_all();
  EXPECT_LT(took, 20s) << "the hung host held the answer back";
  ASSERT_TRUE(entries.is_array()) << entries;
  ASSERT_EQ(entries.as_array().size(), 7u) << entries;
  std::map<std::string, bj::value> by;
  std::vector<std::string> order;
  for (const auto& e : entries.as_array()) {
    order.emplace_back(e.at("agentId").as_string());
    by[order.back()] = e;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"same", "work", "hung1", "closed1", "boom", "inplace", "lost"}));
  EXPECT_EQ(by["same"].at("assessment").at("case"), "noWork") << by["same"];
  EXPECT_EQ(by["same"].at("couldNotVerify"), false);
  EXPECT_EQ(by["work"].at("assessment").at("case"), "onlyLocal") << by["work"];
  EXPECT_EQ(by["inplace"].at("assessment").at("case"), "landed");
  for (auto id : {"hung1", "closed1", "boom", "lost"}) {
    EXPECT_EQ(by[id].at("assessment").at("case"), "onlyLocal") << id << by[id];
    EXPECT_EQ(by[id].at("couldNotVerify"), true) << id << by[id];
    EXPECT_EQ(by[id].at("label"), bj::value("agent " + std::string(id)));
  }
  EXPECT_FALSE(by["hung1"].at("assessment").as_object().contains("branch"));
  auto log = app.log_text();
  EXPECT_NE(log.find("project.close_assessment_unfinished agent=hung1 reason=deadline — failing closed to the "
                     "delete-forever ceremony"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("project.close_assessment_unfinished agent=boom reason=panicked"), std::string::npos);
  EXPECT_NE(log.find("project.close_assessment project_id=p1 agent_count=7 concurrency=8 per_host=3"), std::string::npos);
  EXPECT_EQ(app.ok("plugin:agents|project_close_assessment", bj::object{{"projectId", "empty"}}), bj::array{});
  EXPECT_NE(app.log_text().find("project.close_assessment project_id=empty agent_count=0"), std::string::npos);
  EXPECT_EQ(app.refusal("plugin:agents|project_close_assessment", bj::object{{"projectId", "nope"}}), "project not found");

  // One agent at a time: the same rules, the host's answer after resume.
  auto one = app.ok("plugin:agents|agent_close_assessment", bj::object{{"projectId", "p1"}, {"agentId", "work"}});
  EXPECT_EQ(one.at("case"), "onlyLocal");
  std::map<std::string, bj::value> mine;
  for (const auto& f : one.at("localFiles").as_array()) mine[std::string(f.at("file").as_string())] = f;
  std::set<std::string> mine_names;
  for (const auto& [k, _] : mine) mine_names.insert(k);
  EXPECT_EQ(mine_names, (std::set<std::string>{".env.local", "key.secret", "new.txt", "\xC3\xA9t\xC3\xA9.txt"})) << one;
  EXPECT_EQ(mine["new.txt"].at("kind"), "added");
  EXPECT_EQ(mine[".env.local"].at("kind"), "modified");
  EXPECT_EQ(mine[".env.local"].at("changedKeys"), (bj::array{"B", "C"})) << mine[".env.local"];
  EXPECT_EQ(one.at("couldNotVerify"), false) << one;
  auto closed = app.ok("plugin:agents|agent_close_assessment", bj::object{{"projectId", "p1"}, {"agentId", "closed1"}});
  EXPECT_EQ(closed.at("couldNotVerify"), true) << closed;
  // One agent's own review has no deadline: a host that stalls for twice
  // the project's deadline is waited for, and what it answers is the
  // assessment.
  auto answered = app.ok("plugin:agents|agent_close_assessment", bj::object{{"projectId", "p1"}, {"agentId", "hung1"}});
  EXPECT_EQ(answered.at("couldNotVerify"), false) << answered;
  sshd.pause_all();
  bj::value hung;
  std::thread review([&] {
    hung = app.ok("plugin:agents|agent_close_assessment", bj::object{{"projectId", "p1"}, {"agentId", "hung1"}});
  });
  std::this_thread::sleep_for(3s);
  sshd.resume_all();
  review.join();
  EXPECT_EQ(hung, answered) << app.log_text();
}

// A clone on an SSH host: its git state and its own files are read there,
// and its files compared with the project folder here. Names a shell or a
// line-framed reader could misread are stored as files in the clone.
TEST(CloseAssessment, AHostClonesOwnFilesAreReadThereAndComparedHere) {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  sshd.write_client_config(wsl.home(), {"box"});
  test_support::TempDir root{"quorrin-close-host"};
  auto proj = root.path() / "proj";
  git_repo(proj);
  write_file(proj / "shared.txt", "base");
  write_file(proj / "same.txt", "same");
  write_file(proj / ".env.local", "PORT=2\nOTHER=1\n");
  auto box = root.path() / "box/clones";
  auto clone_of = [&](const std::string& name) {
    auto c = box / name;
    stdfs::create_directories(box);
    EXPECT_EQ(sh("git clone -q " + shell_quote(proj) + " " + shell_quote(c)), 0);
    return c;
  };
  auto clean = clone_of("clean");
  auto ahead = clone_of("ahead");
  ASSERT_EQ(sh("cd " + shell_quote(ahead) + " && echo more >> a.txt && git -c user.email=t@t -c user.name=t commit -qam more"), 0);
  auto work = clone_of("work");
  for (auto name : {"new file.txt", "-n", "$(touch PWNED)", "q'uote", "back\\slash", "ignored.log"})
    write_file(work / name, std::string("mine ") + name);
  write_file(work / ".git/info/exclude", "*.log\n");
  write_file(work / "shared.txt", "theirs");
  write_file(work / "same.txt", "same");
  write_file(work / ".env.local", "export  PORT = 1\nKEY=\"multi\nHIDDEN=1\n\"\n1BAD=2\nBAD-KEY=3\n");
  write_file(work / "node_modules/dep/index.js", "cache");
  stdfs::create_symlink("nowhere", work / "dangle");
  ASSERT_EQ(sh("git init -q " + shell_quote(work / "nested")), 0);
  // The host's own layout: a clone beside the base checkout of its project.
  stdfs::create_directories(box / "p1");
  stdfs::create_directories(root.path() / "box/base");
  ASSERT_EQ(sh("git clone -q " + shell_quote(proj) + " " + shell_quote(root.path() / "box/base/p1")), 0);
  auto untouched = clone_of("p1/untouched");
  auto nested = clone_of("nested");
  write_file(nested / ".git/info/exclude", "libs/\n");
  ASSERT_EQ(sh("cd " + shell_quote(nested) + " && git init -q libs/dep && cd libs/dep && echo x > x && git add x && "
               "git -c user.email=t@t -c user.name=t commit -qm x && cd .. && git init -q clean"),
            0);
  const auto plain = box / "plain";
  write_file(plain / "notes.txt", "mine");
  auto broken = clone_of("broken");
  write_file(broken / "line\nbreak", "x");
  write_file(broken / "plain.txt", "x");
  auto host_agent = [&](const std::string& id, const stdfs::path& clone) {
    auto a = agent(id, clone);
    a["hostId"] = "h-box";
    return a;
  };
  Quorrin app({{"HOME", (root.path() / "home").string()}},
              document(bj::array{project("p1", proj,
                                         bj::array{host_agent("clean", clean), host_agent("ahead", ahead),
                                                   host_agent("work", work), host_agent("broken", broken),
                                                   host_agent("nested", nested), host_agent("untouched", untouched),
                                                   host_agent("gone", box / "gone"), host_agent("plain", plain)})},
                       bj::array{bj::object{{"id", "h-box"},
                                            {"alias", "box"},
                                            {"label", "Box"},
                                            {"createdAt", 0},
                                            {"remoteBaseRoot", (root.path() / "box").string()}}}));
  auto assess = [&](const std::string& id) {
    return app.ok("plugin:agents|agent_close_assessment", bj::object{{"projectId", "p1"}, {"agentId", id}});
  };
  auto c = assess("clean");
  EXPECT_EQ(c.at("case"), "landed") << c;
  EXPECT_EQ(c.at("couldNotVerify"), false) << c;
  EXPECT_EQ(c.at("localFiles"), bj::array{}) << c;

  auto a = assess("ahead");
  EXPECT_EQ(a.at("case"), "onlyLocal") << a;
  EXPECT_EQ(a.at("ahead"), true) << a;
  EXPECT_EQ(a.at("couldNotVerify"), false) << a;

  auto w = assess("work");
  EXPECT_EQ(w.at("case"), "onlyLocal") << w;
  // "back\slash" is no name a Windows project folder can hold: it is not
  // listed, and the clone cannot be called verified.
  EXPECT_EQ(w.at("couldNotVerify"), true) << w;
  std::map<std::string, bj::value> files;
  for (const auto& f : w.at("localFiles").as_array()) files[std::string(f.at("file").as_string())] = f;
  std::set<std::string> names;
  for (const auto& [k, _] : files) names.insert(k);
  EXPECT_EQ(names, (std::set<std::string>{"$(touch PWNED)", "-n", ".env.local", "ignored.log", "new file.txt",
                                          "q'uote", "shared.txt"}))
      << w;
  EXPECT_EQ(files["new file.txt"].at("kind"), "added");
  EXPECT_EQ(files["new file.txt"].at("collision"), false);
  EXPECT_EQ(files["new file.txt"].at("size"), std::string("mine new file.txt").size());
  EXPECT_EQ(files["shared.txt"].at("kind"), "modified");
  EXPECT_EQ(files["shared.txt"].at("collision"), true) << "no baseline says the project's copy is untouched";
  EXPECT_EQ(files[".env.local"].at("changedKeys"), (bj::array{"KEY", "OTHER"})) << files[".env.local"];
  EXPECT_FALSE(stdfs::exists(work / "PWNED"));
  EXPECT_FALSE(stdfs::exists(root.path() / "home/PWNED"));

  auto b = assess("broken");
  EXPECT_EQ(b.at("case"), "onlyLocal") << b;
  EXPECT_EQ(b.at("couldNotVerify"), true) << "a name the gather cannot report fails closed";
  ASSERT_EQ(b.at("localFiles").as_array().size(), 1u) << b;
  EXPECT_EQ(b.at("localFiles").at(0).at("file"), "plain.txt");

  auto u = assess("untouched");
  EXPECT_EQ(u.at("case"), "noWork") << u;
  EXPECT_EQ(u.at("couldNotVerify"), false) << u;
  write_file(untouched / "since.txt", "new");
  EXPECT_EQ(assess("untouched").at("case"), "onlyLocal") << "a file the base lacks is work";
  stdfs::remove(untouched / "since.txt");
  ASSERT_EQ(sh("cd " + shell_quote(untouched) + " && echo edit >> a.txt"), 0);
  EXPECT_EQ(assess("untouched").at("case"), "onlyLocal") << "a change the base lacks is work";
  auto n = assess("nested");
  EXPECT_EQ(n.at("case"), "onlyLocal") << n;
  EXPECT_EQ(n.at("nestedUnsafe"), bj::array{"libs/dep"}) << n;
  EXPECT_EQ(n.at("couldNotVerify"), false) << n;

  auto g = assess("gone");
  EXPECT_EQ(g.at("case"), "landed") << g;
  EXPECT_EQ(g.at("couldNotVerify"), false) << g;
  auto log = app.log_text();
  EXPECT_NE(log.find("remote_clone_side: relpaths with a line break skipped n=1"), std::string::npos) << log;
  EXPECT_EQ(log.find("remote clone-side gather failed"), std::string::npos) << log;

  // A clone that is no repository (a project that is none is copied as
  // such): every file of it is read, and one the project lacks is its own.
  auto p = assess("plain");
  EXPECT_EQ(p.at("case"), "onlyLocal") << p;
  EXPECT_EQ(p.at("hasRemote"), false) << p;
  EXPECT_EQ(p.at("couldNotVerify"), false) << p;
  ASSERT_EQ(p.at("localFiles").as_array().size(), 1u) << p;
  EXPECT_EQ(p.at("localFiles").at(0).at("file"), "notes.txt");
  // The project's review of the same agents, the host answering: each as
  // its own review says it, its files included.
  auto all = app.ok("plugin:agents|project_close_assessment", bj::object{{"projectId", "p1"}});
  ASSERT_EQ(all.as_array().size(), 8u) << all;
  for (const auto& e : all.as_array()) {
    auto own = assess(std::string(e.at("agentId").as_string()));
    EXPECT_EQ(e.at("assessment"), own) << e;
    EXPECT_EQ(e.at("couldNotVerify"), own.at("couldNotVerify")) << e;
  }
  // The host goes away between two looks: the same agent now fails closed.
  sshd.kill_all();
  auto after = assess("clean");
  EXPECT_EQ(after.at("case"), "onlyLocal") << after;
  EXPECT_EQ(after.at("couldNotVerify"), true) << after;
  EXPECT_NE(app.log_text().find("agent_close_assessment: remote clone-side gather failed host_id=h-box"), std::string::npos);
}

class DiskUsage : public ::testing::TestWithParam<bool> {};

// With and without creation times on the file system: without them the
// folder's identity cannot be told, so a measurement is never fresh (each
// look walks the clone again) and never stored.
TEST_P(DiskUsage, EachCloneIsWalkedOnceAndTheAnswerComesFromWhatIsKnown) {
  const bool no_births = GetParam();
  test_support::TempDir root{"quorrin-disk"};
  auto clone = root.path() / "home/.quorrin/projects/p-p1/agent-a1";
  git_repo(clone);
  write_file(clone / "target/debug/app", std::string(3000, 'c'));
  write_file(clone / "node_modules/m/target/t", std::string(20, 'n'));
  write_file(root.path() / "outside/big", std::string(100000, 'o'));
  stdfs::create_symlink(root.path() / "outside", clone / "linked");
  auto gone = root.path() / "home/.quorrin/projects/p-p1/agent-gone";
  auto on_host = agent("h1", clone);
  on_host["hostId"] = "x";
  test_support::AppEnv env{{"HOME", (root.path() / "home").string()}};
  if (no_births) env.push_back({"QUORRIN_TEST_NO_BIRTH_TIMES", "1"});
  // Made just now, so the start-up sweep does not evict its build cache.
  auto a1 = agent("a1", clone);
  a1["createdAt"] = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Quorrin app(env, document(bj::array{project("p1", root.path(), bj::array{a1, agent("g1", gone), on_host})}));
  auto ws = app.events();
  ASSERT_TRUE(ws);
  EXPECT_EQ(app.ok("plugin:agents|disk_usage_list", bj::object{}), bj::array{});
  EXPECT_EQ(count_events(*ws, "disk:usage-updated", 1500ms), 1);
  auto rows = app.ok("plugin:agents|disk_usage_list", bj::object{});
  ASSERT_EQ(rows.as_array().size(), 1u) << rows;
  const auto& r = rows.at(0);
  EXPECT_EQ(r.at("agentId"), "a1");
  EXPECT_EQ(r.at("cacheBytes"), 3000) << r;
  // Everything was written after the folder was made: all of it diverged,
  // .git and node_modules included, the link's target not.
  auto diverged = r.at("divergedBytes").to_number<uint64_t>();
  EXPECT_GE(diverged, 3020u);
  EXPECT_LT(diverged, 100000u) << "the link was followed";
  auto walks = [&] {
    auto log = app.log_text();
    size_t n = 0;
    for (size_t at = log.find("disk_usage agent=a1 "); at != std::string::npos; at = log.find("disk_usage agent=a1 ", at + 1)) ++n;
    return n;
  };
  if (no_births) {
    (void)app.ok("plugin:agents|disk_usage_list", bj::object{});
    EXPECT_EQ(count_events(*ws, "disk:usage-updated", 1500ms), 1) << "a measurement without the folder's identity counted as fresh";
    EXPECT_EQ(walks(), 2u) << app.log_text();
  } else {
    // Fresh now: asked again and again, nothing is walked a second time.
    for (int i = 0; i < 3; ++i) (void)app.ok("plugin:agents|disk_usage_list", bj::object{});
    EXPECT_EQ(count_events(*ws, "disk:usage-updated", 700ms), 0) << "a fresh measurement was walked again";
    EXPECT_EQ(walks(), 1u) << app.log_text();
  }
  // The snapshot holds it where the file system tells the folder's birth.
  auto snap = fs::read_file(app.data() / "quorrin/disk-usage-snapshot.json");
  ASSERT_TRUE(snap);
  auto doc = bj::parse(*snap);
  EXPECT_EQ(doc.at("schemaVersion"), 2);
  struct statx sx {};
  bool births = !no_births && ::statx(AT_FDCWD, clone.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME);
  EXPECT_EQ(doc.at("entries").as_array().size(), births ? 1u : 0u) << *snap;
}
INSTANTIATE_TEST_SUITE_P(BirthTimes, DiskUsage, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("None") : std::string("Kept"); });

TEST(Defaults, TheAutoResumeSwitchComesFromClaudeCodesOwnSettingsWhileTheDocumentLeavesItUnset) {
  test_support::TempDir root{"quorrin-defaults"};
  auto home = root.path() / "home";
  auto config = root.path() / "claude-config";
  Quorrin app({{"HOME", home.string()}, {"CLAUDE_CONFIG_DIR", config.string()}});
  auto get = [&] { return app.ok("plugin:agents|agent_defaults_get", bj::object{}).as_object(); };
  EXPECT_FALSE(get().contains("autoResumeAtUsageLimit")) << "no file decides: the member is left out";
  write_file(config / "settings.json", R"({"autoContinueAtUsageLimit":false})");
  EXPECT_EQ(get().at("autoResumeAtUsageLimit"), false);
  // The project-level files (here under HOME) come before the user's; a
  // member of another type decides nothing.
  write_file(home / ".claude/settings.json", R"({"autoContinueAtUsageLimit":"true"})");
  EXPECT_EQ(get().at("autoResumeAtUsageLimit"), false);
  write_file(home / ".claude/settings.local.json", R"({"autoContinueAtUsageLimit":true})");
  EXPECT_EQ(get().at("autoResumeAtUsageLimit"), true);
  // The derived value is not stored.
  EXPECT_EQ(fs::read_file(app.doc()).value_or("").find("autoResume"), std::string::npos);
}

TEST(CloseAssessment, AtMostThreeAgentsOfOneHostRunAtOnce) {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  sshd.write_client_config(wsl.home(), {"hung"});
  test_support::TempDir root{"quorrin-close3"};
  auto proj = root.path() / "proj";
  git_repo(proj);
  bj::array agents;
  for (int i = 1; i <= 4; ++i) {
    auto a = agent("h" + std::to_string(i), stdfs::path("/home/quorrin/clones/h" + std::to_string(i)));
    a["hostId"] = "h-hung";
    agents.push_back(a);
  }
  agents.push_back(agent("local", proj));
  Quorrin app({{"HOME", (root.path() / "home").string()}, {"QUORRIN_TEST_CLOSE_DEADLINE_MS", "1000"}},
              document(bj::array{project("p1", proj, agents)},
                       bj::array{bj::object{{"id", "h-hung"}, {"alias", "hung"}, {"label", "Hung"}, {"createdAt", 0}}}));
  sshd.pause_all();
  auto started = std::chrono::steady_clock::now();
  auto entries = app.ok("plugin:agents|project_close_assessment", bj::object{{"projectId", "p1"}});
  auto took = std::chrono::steady_clock::now() - started;
  sshd.resume_all();
  ASSERT_EQ(entries.as_array().size(), 5u) << entries;
  for (const auto& e : entries.as_array()) EXPECT_EQ(e.at("couldNotVerify"), e.at("agentId") != "local") << e;
  // The fourth waited for a slot of its host: it started only once one of
  // the first three gave its slot back, so the answer took two deadlines.
  EXPECT_GE(took, 2s);
  auto log = app.log_text();
  auto first = log.find("project.close_assessment_unfinished agent=h1 reason=deadline");
  auto fourth = log.find("project.close_assessment_unfinished agent=h4 reason=deadline");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(fourth, std::string::npos) << log;
  EXPECT_LT(first, fourth);
  EXPECT_LT(log.find("agent=h3 reason=deadline"), log.find("close_assessment: remote git-state probe failed host_id=h-hung"))
      << "the first three were not settled together at their deadline";
}

// Nine agents, three on each of three hosts, so no host holds one back:
// only the limit of eight at once makes the ninth wait for a slot.
TEST(CloseAssessment, AtMostEightAgentsRunAtOnce) {
  test_support::WslSandbox wsl;
  test_support::TempDir sshd_dir{"quorrin-sshd"};
  test_support::LocalSshd sshd{sshd_dir.path()};
  sshd.write_client_config(wsl.home(), {"ha", "hb", "hc"});
  test_support::TempDir root{"quorrin-close8"};
  auto proj = root.path() / "proj";
  git_repo(proj);
  bj::array agents, hosts;
  for (std::string h : {"a", "b", "c"}) {
    hosts.push_back(bj::object{{"id", "h-" + h}, {"alias", "h" + h}, {"label", h}, {"createdAt", 0}});
    for (int i = 1; i <= 3; ++i) {
      auto a = agent(h + std::to_string(i), stdfs::path("/home/quorrin/clones/" + h + std::to_string(i)));
      a["hostId"] = "h-" + h;
      agents.push_back(a);
    }
  }
  Quorrin app({{"HOME", (root.path() / "home").string()}, {"QUORRIN_TEST_CLOSE_DEADLINE_MS", "1000"}},
              document(bj::array{project("p1", proj, agents)}, hosts));
  sshd.pause_all();
  auto started = std::chrono::steady_clock::now();
  auto entries = app.ok("plugin:agents|project_close_assessment", bj::object{{"projectId", "p1"}});
  auto took = std::chrono::steady_clock::now() - started;
  sshd.resume_all();
  ASSERT_EQ(entries.as_array().size(), 9u) << entries;
  for (const auto& e : entries.as_array()) EXPECT_EQ(e.at("couldNotVerify"), true) << e;
  EXPECT_GE(took, 2s) << "the ninth started with the first eight";
  auto log = app.log_text();
  auto ninth = log.find("project.close_assessment_unfinished agent=c3 reason=deadline");
  ASSERT_NE(ninth, std::string::npos) << log;
  for (auto id : {"a1", "a2", "a3", "b1", "b2", "b3", "c1", "c2"})
    EXPECT_LT(log.find("project.close_assessment_unfinished agent=" + std::string(id) + " reason=deadline"), ninth) << id;
}

// Links on real trees through every road that deletes a clone on this PC:
// the agent removal with and without a bare clone, the close of a clone,
// the reclaim of its caches and the start-up eviction. The app home is
// itself reached through a link (a real setup: a home folder moved to
// another disk), so what really lies inside it is still removed. On no
// road may a victim's file go; a road either removes what is inside its
// tree or refuses.
TEST(RemovalLinks, EveryRoadKeepsTheVictimsFilesAndRemovesOnlyWhatIsInside) {
  test_support::WslSandbox wsl;
  PrivateTmux tmux(wsl.distro_dir() / "tmp");
  test_support::TempDir root{"quorrin-links"};
  const auto home = root.path() / "home";
  stdfs::create_directories(home);
  stdfs::create_directories(root.path() / "real-quorrin");
  stdfs::create_directory_symlink(root.path() / "real-quorrin", home / ".quorrin");
  const auto projects = home / ".quorrin/projects";
  const auto proj = root.path() / "proj";
  git_repo(proj);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  enum class Shape { plain, selfLink, parentLink, innerLink, dangling, hostileName };
  struct ShapeCase {
    Shape shape;
    const char* name;
  };
  const ShapeCase shapes[] = {{Shape::plain, "plain"},         {Shape::selfLink, "self-link"},
                              {Shape::parentLink, "parent-link"}, {Shape::innerLink, "inner-link"},
                              {Shape::dangling, "dangling"},   {Shape::hostileName, "hostile"}};
  const char* roads[] = {"rm", "bare", "close", "reclaim", "startup"};
  const std::string hostile = "a $(touch pwned) `touch pwned2`;\n\x01\t#{session_name}:*'\"";

  struct Made {
    std::string road, shape, id;
    stdfs::path clone;
    std::vector<stdfs::path> victims;  // files that must stay
    bool inside = false;                // the clone folder really lies in the tree
  };
  std::vector<Made> made;
  bj::array agents;
  for (const char* road : roads) {
    for (const auto& sc : shapes) {
      Made m{road, sc.name, std::string(road) + "-" + sc.name, {}, {}, false};
      const auto group = projects / ("g-" + m.id);
      stdfs::create_directories(group);
      const auto victim = root.path() / ("victim-" + m.id);
      auto victim_file = [&](const stdfs::path& f) {
        write_file(f, "keep");
        m.victims.push_back(f);
      };
      // A clone with a build cache and a link out in it.
      auto clone_at = [&](const stdfs::path& c) {
        git_repo(c);
        write_file(c / "target/debug/big", std::string(64, 'x'));
        victim_file(victim / "keep.txt");
        stdfs::create_directory_symlink(victim, c / "out");
      };
      switch (sc.shape) {
        case Shape::plain:
          m.clone = group / "agent";
          clone_at(m.clone);
          m.inside = true;
          break;
        case Shape::selfLink:
          m.clone = group / "agent";
          victim_file(victim / "keep.txt");
          victim_file(victim / "target/keep.txt");
          stdfs::create_directory_symlink(victim, m.clone);
          break;
        case Shape::parentLink:
          // The case as reported: a group folder linked to the user's files.
          victim_file(victim / "agent/keep.txt");
          victim_file(victim / "agent/target/keep.txt");
          stdfs::create_directory_symlink(victim, group / "cp-out");
          m.clone = group / "cp-out/agent";
          break;
        case Shape::innerLink:
          m.clone = group / "agent";
          git_repo(m.clone);
          victim_file(victim / "keep.txt");
          victim_file(victim / "cache/keep.txt");
          stdfs::create_directory_symlink(victim, m.clone / "out");
          // A build cache that is itself a link out.
          stdfs::create_directory_symlink(victim / "cache", m.clone / "target");
          m.inside = true;
          break;
        case Shape::dangling:
          m.clone = group / "agent";
          stdfs::create_directory_symlink(root.path() / ("nowhere-" + m.id), m.clone);
          break;
        case Shape::hostileName:
          m.clone = group / hostile;
          clone_at(m.clone);
          m.inside = true;
          break;
      }
      auto a = agent(m.id, m.clone);
      a["createdAt"] = m.road == "startup" ? now - 400000 : now;
      if (m.road == "bare") a["bare"] = true;
      agents.push_back(std::move(a));
      made.push_back(std::move(m));
    }
  }
  // Project removal takes the project's folder of clones: p2's is a link
  // out, p3's a real folder with a link out inside.
  const auto proj2 = root.path() / "proj2", proj3 = root.path() / "proj3";
  git_repo(proj2);
  git_repo(proj3);
  const auto victim2 = root.path() / "victim-project";
  write_file(victim2 / "agent/keep.txt", "keep");
  stdfs::create_directory_symlink(victim2, projects / "p2-p2");
  git_repo(projects / "p3-p3/agent");
  stdfs::create_directory_symlink(victim2, projects / "p3-p3/agent/out");
  // This PC's engine, which each removal asks what still runs in the clone.
  test_support::AppEngine engine(root.path() / "engine");
  test_support::AppEnv env{{"TMUX_TMPDIR", tmux.dir.string()}, {"HOME", home.string()}};
  for (auto& kv : engine.app_env()) env.push_back(kv);
  Quorrin app(std::move(env),
              document(bj::array{project("p1", proj, std::move(agents)),
                                 project("p2", proj2, bj::array{agent("p2-a", projects / "p2-p2/agent")}),
                                 project("p3", proj3, bj::array{agent("p3-a", projects / "p3-p3/agent")})}));
  auto ids_left = [&] {
    std::set<std::string> ids;
    auto d = app.document();
    for (const auto& a : d.at("projects").at(0).at("agents").as_array()) ids.emplace(a.at("id").as_string());
    return ids;
  };
  // The start-up eviction takes the idle clones in the document's order:
  // once the last one's cache is gone, every one has had its say.
  ASSERT_TRUE(wait_for([&] { return !stdfs::exists(made.back().clone / "target"); }, 20s)) << app.log_text();
  for (const auto& m : made) {
    std::pair<bool, bj::value> answer{true, nullptr};
    if (m.road == "rm" || m.road == "bare")
      answer = app.call("plugin:agents|agent_remove",
                        bj::object{{"projectId", "p1"}, {"agentId", m.id}, {"promoteFiles", bj::array{}}});
    else if (m.road == "close")
      answer = app.call("plugin:agents|agent_resolve_baseline",
                        bj::object{{"projectId", "p1"}, {"agentId", m.id}, {"apply", false}});
    else if (m.road == "reclaim")
      answer = app.call("plugin:agents|agent_reclaim_caches", bj::object{{"agentId", m.id}});
    const std::string what = m.road + " " + m.shape + ": " + bj::serialize(answer.second);
    for (const auto& v : m.victims) EXPECT_TRUE(stdfs::exists(v)) << what << " took " << v;
    EXPECT_FALSE(stdfs::exists(root.path() / "pwned") || stdfs::exists(root.path() / "pwned2")) << what;
    const bool removes = m.road == "rm" || m.road == "bare" || m.road == "close";
    if (removes && m.inside) {
      // What really lies inside goes with the record.
      EXPECT_TRUE(answer.first) << what << "\n" << app.log_text();
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(m.clone))) << what;
      EXPECT_FALSE(ids_left().contains(m.id)) << what;
    } else if (removes && answer.first) {
      // A road that answered ok took the link itself, never its target.
      EXPECT_FALSE(ids_left().contains(m.id)) << what;
      if (m.shape != "parent-link") {
        EXPECT_FALSE(stdfs::is_symlink(stdfs::symlink_status(m.clone))) << what;
      }
    } else if (removes) {
      // A refusal names its reason and keeps the record.
      EXPECT_TRUE(ids_left().contains(m.id)) << what;
      EXPECT_NE(app.log_text().find("agent_remove.refused agent=" + m.id + " reason=rootEscapes"), std::string::npos)
          << what << "\n" << app.log_text();
    } else if (m.inside) {
      // The caches inside went, the sources stayed.
      EXPECT_TRUE(stdfs::exists(m.clone / ".git")) << what;
      if (m.shape != "inner-link") {
        EXPECT_FALSE(stdfs::exists(m.clone / "target")) << what << "\n" << app.log_text();
      }
    }
  }
  // A group folder linked out: the record goes, and the teardown's guarded
  // remove leaves the folder it leads to, saying why.
  EXPECT_FALSE(ids_left().contains("rm-parent-link")) << app.log_text();
  EXPECT_NE(app.log_text().find("agent_remove: clone teardown interrupted agent=rm-parent-link reason=rootEscapes"), std::string::npos)
      << app.log_text();

  auto p2 = app.call("plugin:agents|project_remove", bj::object{{"projectId", "p2"}});
  EXPECT_TRUE(stdfs::exists(victim2 / "agent/keep.txt")) << bj::serialize(p2.second) << "\n" << app.log_text();
  auto p3 = app.call("plugin:agents|project_remove", bj::object{{"projectId", "p3"}});
  EXPECT_TRUE(p3.first) << p3.second << "\n" << app.log_text();
  EXPECT_FALSE(stdfs::exists(projects / "p3-p3")) << app.log_text();
  EXPECT_TRUE(stdfs::exists(victim2 / "agent/keep.txt")) << app.log_text();
}

}  // namespace
}  // namespace quorrin::app
