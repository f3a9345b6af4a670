/*
 * Checks which request a reveal sends to the platform's opener, and which names count as HTML. The
 * opener's requests are recorded, so each case clears the record, makes one call and reads back
 * the operation, folder and item.
 */
#include "plugin/desktop/desktop_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/testing/temp_dir.h"

namespace quorrin::agents::desktop {
namespace {

namespace stdfs = std::filesystem;
namespace ps = platform::shell;
using Op = ps::OpenerRequest::Op;

TEST(Reveal, AFolderOpensAndAnythingElseIsSelectedInItsFolderNeverRun) {
  test_support::TempDir tmp("reveal");
  stdfs::create_directories(tmp / "clone/src");
  std::ofstream(tmp / "clone/a.txt") << "a";
  stdfs::create_directory_symlink(tmp / "clone/src", tmp / "clone/linked");
  // A folder swapped for a program after the caller looked.
  std::ofstream(tmp / "clone/swapped") << "#!/bin/sh\ntouch \"$0.ran\"\n";
  ::chmod((tmp / "clone/swapped").c_str(), 0755);

  struct Case {
    const char* what;
    stdfs::path path;
    Op op;
    std::string folder;
    std::string item;
  } cases[] = {
      {"folder", tmp / "clone/src", Op::folder_view, (tmp / "clone/src").string(), (tmp / "clone/src").string()},
      {"folder/", tmp / "clone/src/", Op::folder_view, (tmp / "clone/src").string(), (tmp / "clone/src").string()},
      {"file", tmp / "clone/./a.txt", Op::folder_view, (tmp / "clone").string(), (tmp / "clone/a.txt").string()},
      {"link to a folder", tmp / "clone/linked", Op::folder_view, (tmp / "clone").string(),
       (tmp / "clone/linked").string()},
      {"a program", tmp / "clone/swapped", Op::folder_view, (tmp / "clone").string(), (tmp / "clone/swapped").string()},
  };
  for (const auto& c : cases) {
    ps::opener_requests_clear();
    ASSERT_TRUE(shell_reveal_in_explorer(c.path)) << c.what;
    auto reqs = ps::opener_requests();
    // Exactly one request also shows that the first folder view was accepted and the "explore"
    // fallback was not used.
    ASSERT_EQ(reqs.size(), 1u) << c.what;
    EXPECT_EQ(reqs[0].op, c.op) << c.what;
    EXPECT_EQ(reqs[0].folder, c.folder) << c.what;
    ASSERT_EQ(reqs[0].items.size(), 1u) << c.what;
    EXPECT_EQ(reqs[0].items[0], c.item) << c.what;
  }
  ps::opener_requests_clear();
  auto gone = shell_reveal_in_explorer(tmp / "clone/gone");
  ASSERT_FALSE(gone);
  // A path that is gone fails with code 2, file not found, and leaves no request behind.
  EXPECT_EQ(gone.error().code, 2u);
  EXPECT_TRUE(ps::opener_requests().empty());
  EXPECT_FALSE(stdfs::exists(tmp / "clone/swapped.ran"));
}

TEST(Reveal, HtmlNames) {
  struct Case {
    const char* path;
    // "a.html/" is false because nothing follows its last separator, "dir\\x.html" is true because
    // a backslash separates too, and ".html" and ".htm" have no name before the suffix.
    bool html;
  } cases[] = {{"Report.HTML", true}, {"a.htm", true},       {"dir\\x.html", true}, {".html", false},
               {"x.xhtml", false},    {"a.html/", false},    {".htm", false},       {"a.html.txt", false},
               {"d.html/b.htm", true}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(path_is_html_name(c.path), c.html) << c.path;
}

}  // namespace
}  // namespace quorrin::agents::desktop
