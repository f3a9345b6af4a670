/*
 * Drives the opener against a temporary folder and checks both of its records, the vector in the
 * process and the log file, after three accepted and eight refused requests.
 */
#include "platform/shell/opener.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"

namespace quorrin::platform::shell {
namespace {

namespace stdfs = std::filesystem;

TEST(Opener, RecordsWhatTheShellIsAskedAndRefusesWhatItWouldRefuse) {
  test_support::TempDir tmp("opener");
  auto log = tmp / "open.log";
  ::setenv("QUORRIN_TEST_SHELL_OPEN_LOG", log.c_str(), 1);
  // The in-process log is shared by the whole test binary, so entries left by earlier tests would
  // upset the count below.
  opener_requests_clear();
  stdfs::create_directories(tmp / "dir");
  // The temporary stream closes at the end of the statement, so the page is written before the
  // first request.
  std::ofstream(tmp / "dir/page.html") << "<p>x</p>";

  ASSERT_TRUE(folder_view_select(tmp / "dir", {tmp / "dir/page.html"}));
  ASSERT_TRUE(shell_execute(tmp / "dir/./page.html", "", ".html"));
  ASSERT_TRUE(shell_execute(tmp / "dir", "explore", "folder"));

  // The calls run while this array is built, in order, after the three accepted ones. That matters
  // for "item elsewhere": open.log exists by then, created by those requests, so the refusal comes
  // from the parent check (3) and not from lstat (2).
  struct Refusal {
    const char* what;
    std::expected<void, OsError> got;
    uint32_t code;
  } refusals[] = {
      {"missing folder", folder_view_select(tmp / "nope", {tmp / "nope"}), 2},
      {"a file as folder", folder_view_select(tmp / "dir/page.html", {}), 3},
      {"missing item", folder_view_select(tmp / "dir", {tmp / "dir/gone"}), 2},
      {"item elsewhere", folder_view_select(tmp / "dir", {tmp / "open.log"}), 3},
      {"missing file", shell_execute(tmp / "gone.html", "", ""), 2},
      {"file as folder class", shell_execute(tmp / "dir/page.html", "explore", "folder"), 1155},
      {"folder as html", shell_execute(tmp / "dir", "", ".html"), 1155},
      {"empty path", shell_execute("", "", ""), 3},
  };
  for (auto& r : refusals) {
    ASSERT_FALSE(r.got) << r.what;
    EXPECT_EQ(r.got.error().code, r.code) << r.what;
    EXPECT_NE(r.got.error().text().find("(os error " + std::to_string(r.code) + ")"), std::string::npos);
  }

  // Still three after the eight refusals: none of them was recorded.
  auto reqs = opener_requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].op, OpenerRequest::Op::folder_view);
  EXPECT_EQ(reqs[0].folder, (tmp / "dir").string());
  EXPECT_EQ(reqs[0].items, std::vector<std::string>{(tmp / "dir/page.html").string()});
  // The "./" in the request has been folded away.
  EXPECT_EQ(reqs[1].file, (tmp / "dir/page.html").string());
  EXPECT_EQ(reqs[1].file_class, ".html");
  EXPECT_EQ(reqs[2].verb, "explore");

  auto text = fs::read_file(log).value_or("");
  EXPECT_EQ(text, "{\"op\":\"folderView\",\"folder\":\"" + (tmp / "dir").string() + "\",\"items\":[\"" +
                      (tmp / "dir/page.html").string() + "\"]}\n" + "{\"op\":\"execute\",\"file\":\"" +
                      (tmp / "dir/page.html").string() + "\",\"verb\":\"\",\"class\":\".html\"}\n" +
                      "{\"op\":\"execute\",\"file\":\"" + (tmp / "dir").string() +
                      "\",\"verb\":\"explore\",\"class\":\"folder\"}\n");
  ::unsetenv("QUORRIN_TEST_SHELL_OPEN_LOG");
}

}  // namespace
}  // namespace quorrin::platform::shell
