/*
 * Checks request-head routing as a table of heads with the path and upgrade flag they should give,
 * and checks uploads against real temporary folders. The upload tests cover how a free numbered
 * name is derived from the announced one, and how running out of names or a folder without write
 * permission is reported.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/testing/temp_dir.h"
#include "engine/server/http_head.h"
#include "engine/server/upload.h"

namespace quorrin::server {
namespace {

TEST(RequestHead, RouteTable) {
  struct Case {
    std::string head;
    std::optional<std::pair<std::string, bool>> want;
  } cases[] = {
      {"GET /mcp/a1?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", {{"/mcp/a1", false}}},
      {"GET\r\n\r\n", std::nullopt},
      {"GET /ws HTTP/1.1\r\nUPGRADE:   WebSocket   \r\n\r\n", {{"/ws", true}}},
      {"GET /ws HTTP/1.1\r\nUpgrade : websocket\r\n\r\n", {{"/ws", false}}},
      {"GET /ws HTTP/1.1\r\nX-Upgrade: websocket\r\nno colon here\r\n\r\n", {{"/ws", false}}},
      {"POST /health\r\n\r\n", {{"/health", false}}},
      {"GET /a%20b?q HTTP/1.1\r\nUpgrade: h2c\r\nUpgrade: websocket\r\n\r\n", {{"/a%20b", true}}},
  };
  for (const auto& c : cases) {
    auto r = http_head_route(c.head);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.head;
    if (!r) continue;
    EXPECT_EQ(r->path, c.want->first) << c.head;
    EXPECT_EQ(r->upgrade, c.want->second) << c.head;
  }
  EXPECT_TRUE(is_mcp_path("/mcp"));
  EXPECT_TRUE(is_mcp_path("/mcp/"));
  EXPECT_FALSE(is_mcp_path("/mcpx"));
  EXPECT_FALSE(is_mcp_path("/MCP"));
  EXPECT_FALSE(is_mcp_path("/mc"));
  // The request line is 14 bytes and the blank-line terminator 4, so the head is 18 bytes long and
  // the body is not counted.
  EXPECT_EQ(http_head_end("GET / HTTP/1.1\r\n\r\nbody"), 18u);
  EXPECT_EQ(http_head_end("GET / HTTP/1.1\r\n"), std::nullopt);
}

TEST(Upload, NamesNeverOverwrite) {
  test_support::TempDir t;
  auto folder = t / "clone" / ".git" / "quorrin-pasted-images";  // created on the first upload
  auto name = [&](std::string_view announced) {
    auto r = upload_write_unique(folder, announced, "data");
    return r ? r->filename().string() : "error";
  };
  // The number goes before the last dot, and counting goes on from names already on disk, so a
  // second image.png becomes image-2.png.
  EXPECT_EQ(name("image.png"), "image-1.png");
  EXPECT_EQ(name("image.png"), "image-2.png");
  EXPECT_EQ(name("archive.tar.gz"), "archive.tar-1.gz");
  // A leading dot does not start an extension, so the number goes at the end.
  EXPECT_EQ(name(".env"), ".env-1");
  EXPECT_EQ(name("README"), "README-1");
  EXPECT_EQ(name("README."), "README-1.");
  // Directory parts of the announced name are discarded; only its last component is used.
  EXPECT_EQ(name("sub/photo.jpg"), "photo-1.jpg");
  EXPECT_EQ(name("../x.png"), "x-1.png");
  EXPECT_EQ(name(".."), "..-1");
  EXPECT_EQ(name("a/.."), "error");
  EXPECT_EQ(name("/"), "error");
  std::ifstream in(folder / "image-1.png");
  std::string body;
  in >> body;
  EXPECT_EQ(body, "data");
  // Nothing was written outside the folder.
  EXPECT_FALSE(std::filesystem::exists(t / "clone" / ".git" / "x-1.png"));
}

TEST(Upload, AllNamesTaken) {
  test_support::TempDir t;
  // Occupies each numbered name from 1 to 9999, so the search must end in an error and not in a
  // five-digit name.
  for (int n = 1; n <= 9999; ++n) std::ofstream(t / ("image-" + std::to_string(n) + ".png"));
  auto r = upload_write_unique(t.path(), "image.png", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no free upload name");
  EXPECT_EQ(r.error().code, std::errc::file_exists);
}

TEST(Upload, UnwritableFolderFails) {
  // Root is not held back by the mode bits, so the write would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  test_support::TempDir t;
  std::filesystem::create_directories(t / "ro");
  ::chmod((t / "ro").c_str(), 0500);
  auto r = upload_write_unique(t / "ro", "a.png", "x");
  ::chmod((t / "ro").c_str(), 0700);
  // The mode is restored before this check, because a failed ASSERT returns at once and would
  // leave a read-only folder for the cleanup.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::permission_denied);
}

}  // namespace
}  // namespace quorrin::server
