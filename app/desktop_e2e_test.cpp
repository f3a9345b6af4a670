// Showing an agent's files outside the app, through the real quorrin's
// IPC: what its opener was asked is read from the file the shell stand-in
// appends to (QUORRIN_TEST_SHELL_OPEN_LOG); nothing is ever run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <fstream>

#include "base/fs/fs.h"
#include "tests/support/ipc_app.h"

namespace quorrin::app {
namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

// The constructor builds this tree before the app starts, and document() names the same folders,
// so the paths in the case table and those in the app's state agree.
struct DesktopSandbox {
  test_support::TempDir root{"quorrin-desktop"};
  stdfs::path project() const { return root / "src/alpha"; }
  stdfs::path clone() const { return root / "clones/a2"; }
  stdfs::path open_log() const { return root / "open.log"; }
  DesktopSandbox() {
    // Also makes the project folder itself. The streams below need it, since std::ofstream creates
    // no parent folders and would fail without a word.
    stdfs::create_directories(project() / "docs");
    stdfs::create_directories(clone());
    std::ofstream(project() / "report.html") << "<h1>r</h1>";
    std::ofstream(project() / "notes.txt") << "n";
    std::ofstream(project() / "docs/Index.HTM") << "i";
    // A directory with an HTML name: the extension alone would let it through, yet the test
    // expects fileNotFound.
    stdfs::create_directories(project() / "folder.html");
    // This file exists two levels above src/alpha, so "../../outside.html" really leads to it and
    // the refusal comes from where it is, not from its absence.
    std::ofstream(root / "outside.html") << "o";
    // A program under an HTML name, and an HTML name that links to one.
    std::ofstream(project() / "tool.sh") << "#!/bin/sh\ntouch \"$0.ran\"\n";
    ::chmod((project() / "tool.sh").c_str(), 0755);
    stdfs::create_symlink(project() / "tool.sh", project() / "run.html");
    std::ofstream(clone() / "page.html") << "p";
    // A path outside the clone that leads into it.
    stdfs::create_directory_symlink(clone(), root / "into-clone");
  }
  // The stored state the app starts from: one project whose four agents differ in where their
  // files are. a1 works in the project folder, a2 in the clone made above, and a4 belongs to host
  // h1.
  std::string document() const {
    auto agent = [](const char* id) {
      return bj::object{{"id", id}, {"kind", "claude"}, {"label", id}, {"createdAt", 1}, {"uiMode", "gui"}};
    };
    bj::object in_place = agent("a1");
    in_place["inPlace"] = true;
    bj::object cloned = agent("a2");
    cloned["clonePath"] = clone().string();
    // Left with neither inPlace nor clonePath, which is the state the test expects to be answered
    // with cloneNotReady.
    bj::object unmade = agent("a3");
    bj::object remote = agent("a4");
    remote["hostId"] = "h1";
    bj::object project_rec{{"id", "p1"}, {"name", "Alpha"}, {"path", project().string()},
                           {"agents", bj::array{in_place, cloned, unmade, remote}}, {"createdAt", 1}};
    bj::array hosts{bj::object{{"id", "h1"}, {"alias", "h1"}, {"label", "Host one"}, {"createdAt", 1}}};
    return bj::serialize(bj::object{{"schemaVersion", 1}, {"projects", bj::array{project_rec}}, {"hosts", hosts}});
  }
  // Reads the log afresh on each call, one JSON object per line, oldest first. A log that can't be
  // read counts as empty, so the result is an empty list before the first open. A line that isn't
  // a JSON object throws and fails the test.
  std::vector<bj::object> opened() const {
    std::vector<bj::object> out;
    std::istringstream in(fs::read_file(open_log()).value_or(""));
    for (std::string line; std::getline(in, line);) out.push_back(bj::parse(line).as_object());
    return out;
  }
};

TEST(DesktopOpen, AnHtmlFileIsHandedToTheHtmlHandlerOnlyWhenItReallyIsOneInsideTheAgentsFolder) {
  DesktopSandbox s;
  // The app gets the same log path that opened() reads, which is how the test sees what another
  // process asked for.
  test_support::IpcApp app(QUORRIN_BIN, {{"QUORRIN_TEST_SHELL_OPEN_LOG", s.open_log().string()}},
                           {.document = s.document(), .temp_name = "quorrin-desktop-app"});
  auto open = [&](const char* agent, const std::string& path) {
    return app.call("plugin:agents|gui_open_html", bj::object{{"projectId", "p1"}, {"agentId", agent}, {"path", path}});
  };
  struct Case {
    const char* agent;
    std::string path;
    std::string refusal;  // empty: opened
    // Used just for the opened rows; the default lets a refusal row stop after three values.
    std::string opened_file{};
  } cases[] = {
      {"a1", " \treport.html \n", "", (s.project() / "report.html").string()},
      {"a1", "docs/Index.HTM", "", (s.project() / "docs/Index.HTM").string()},
      {"a2", (s.clone() / "page.html").string(), "", (s.clone() / "page.html").string()},
      // Named through a link from outside: judged where it leads.
      {"a2", (s.root / "into-clone/page.html").string(), "", (s.clone() / "page.html").string()},
      {"a1", "../../outside.html", "outsideAgentFolder"},
      {"a1", (s.root / "outside.html").string(), "outsideAgentFolder"},
      {"a1", "notes.txt", "notAnHtmlFile"},
      {"a1", ".html", "notAnHtmlFile"},
      {"a1", "", "fileNotFound"},
      {"a1", "   ", "fileNotFound"},
      {"a1", "folder.html", "fileNotFound"},
      {"a1", "missing.html", "fileNotFound"},
      // The name on the path is an HTML name; the file it leads to is a program.
      {"a1", "run.html", "notAnHtmlFile"},
      {"a4", "report.html", "remoteAgent"},
      {"a3", "report.html", "cloneNotReady"},
      {"a9", "report.html", "agent not found"},
  };
  // The log grows across the cases, so this running count checks both outcomes: an opened row must
  // add exactly one line and a refused row none. The first four rows bring it to 4, and it stays 4
  // through the twelve refusals.
  size_t opened = 0;
  for (const auto& c : cases) {
    auto [ok, v] = open(c.agent, c.path);
    std::string what = std::string(c.agent) + " [" + c.path + "]";
    if (c.refusal.empty()) {
      ASSERT_TRUE(ok) << what << ": " << v;
      EXPECT_TRUE(v.is_null()) << what;
      auto log = s.opened();
      // An assertion that ends the test, because log.back() below is undefined on an empty list.
      ASSERT_EQ(log.size(), ++opened) << what;
      EXPECT_EQ(log.back().at("op"), "execute");
      EXPECT_EQ(log.back().at("file"), bj::value(c.opened_file)) << what;
      EXPECT_EQ(log.back().at("class"), ".html") << what;
    } else {
      EXPECT_FALSE(ok) << what;
      EXPECT_EQ(v, bj::value(c.refusal)) << what;
      EXPECT_EQ(s.opened().size(), opened) << what;
    }
  }
  // The script touches its own path plus ".ran" when run, so this file would appear if tool.sh had
  // been started by that path.
  EXPECT_FALSE(stdfs::exists(s.project() / "tool.sh.ran"));
  auto log = app.log();
  EXPECT_NE(log.find("INFO gui.open_html agent=a1 outcome=opened"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO gui.open_html agent=a1 outcome=refused reason=outsideAgentFolder"), std::string::npos);
  EXPECT_NE(log.find("INFO gui.open_html agent=a4 outcome=refused reason=remoteAgent"), std::string::npos);
  // A clone not made yet is answered without a line.
  EXPECT_EQ(log.find("gui.open_html agent=a3"), std::string::npos);
}

}  // namespace
}  // namespace quorrin::app
