/*
 * Exercises the log sink on real files in temporary folders, without installing it as the
 * process's log destination. The tests use tiny caps so that one or two lines force a rotation,
 * then read the base file and its numbered copies back to see where the text went.
 */
#include "engine/server/daemon/engine_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.h"

namespace quorrin::server {
namespace {

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces existing content; the file is closed when the statement ends, so a sink opened next
// sees the full length.
void put(const stdfs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

TEST(EngineLog, RotatesOnlyWhenTheLineWouldPassTheCap) {
  test_support::TempDir t;
  auto path = t / "logs" / "engine.log";
  auto sink = LogSink::open({path, 100, 1, false}).value();  // the folder is created
  // An empty file takes a line of any length.
  std::string long_line(150, 'a');
  ASSERT_TRUE(sink->append(long_line));
  EXPECT_EQ(sink->size(), 151u);
  EXPECT_FALSE(stdfs::exists(log_file_name(path, 1)));
  // 151 bytes plus 4 plus a newline is 156, past the cap of 100.
  ASSERT_TRUE(sink->append("next"));  // rotates: the long line moves to copy 1
  EXPECT_EQ(slurp(log_file_name(path, 1)), long_line + "\n");
  EXPECT_EQ(slurp(path), "next\n");

  // 5 bytes so far: a line taking the file to exactly 100 stays, one more rotates.
  ASSERT_TRUE(sink->append(std::string(94, 'b')));
  EXPECT_EQ(sink->size(), 100u);
  // The file is at 100, so one letter and its newline would make 102.
  ASSERT_TRUE(sink->append("c"));
  EXPECT_EQ(slurp(path), "c\n");
  EXPECT_EQ(slurp(log_file_name(path, 1)), "next\n" + std::string(94, 'b') + "\n");  // the older copy 1 is gone
  EXPECT_FALSE(stdfs::exists(log_file_name(path, 2)));
}

TEST(EngineLog, SizeStartsAtTheFileLength) {
  test_support::TempDir t;
  put(t / "engine.log", std::string(90, 'x'));
  auto sink = LogSink::open({t / "engine.log", 100, 1, false}).value();
  EXPECT_EQ(sink->size(), 90u);
  // Only the length found at opening can trigger this rotation: 90 + 20 + 1 is 111, over 100.
  ASSERT_TRUE(sink->append(std::string(20, 'y')));
  EXPECT_EQ(slurp(t / "engine.log.1"), std::string(90, 'x'));
}

TEST(HostLog, ShiftsCopiesAndAnnouncesTheDroppedOne) {
  test_support::TempDir t;
  auto path = t / "host.log";
  put(path, "current\n");
  for (int n = 1; n <= 8; ++n) put(log_file_name(path, n), "copy" + std::to_string(n) + "\n");
  auto sink = LogSink::open({path, 10, 8, true}).value();
  // 8 bytes present plus 11 for this line exceed the cap of 10. The line alone exceeds it too, yet
  // it goes into the new, empty file.
  ASSERT_TRUE(sink->append("fresh line"));
  std::string old = slurp(log_file_name(path, 1));
  EXPECT_EQ(old.substr(0, 8), "current\n");
  // The 6 bytes are "copy8" and its newline. The text is searched for because the line head may
  // put more in front of it.
  EXPECT_NE(old.find("WARN tillerd.host_log_segment_dropped segment=host.log.8 bytes=6 kept=8\n"), std::string::npos)
      << old;
  EXPECT_EQ(slurp(log_file_name(path, 8)), "copy7\n");
  EXPECT_EQ(slurp(log_file_name(path, 2)), "copy1\n");
  EXPECT_EQ(slurp(path), "fresh line\n");
}

TEST(HostLog, MissingCopiesAreSkipped) {
  test_support::TempDir t;
  auto path = t / "host.log";
  put(path, "current\n");
  put(log_file_name(path, 1), "one\n");
  put(log_file_name(path, 3), "three\n");
  auto sink = LogSink::open({path, 5, 8, true}).value();
  ASSERT_TRUE(sink->append("x"));
  EXPECT_EQ(slurp(log_file_name(path, 4)), "three\n");
  EXPECT_EQ(slurp(log_file_name(path, 2)), "one\n");
  // Gaps move along with the copies: there was no copy 2, so nothing arrives at 3 after the old 3
  // became 4.
  EXPECT_FALSE(stdfs::exists(log_file_name(path, 3)));
  EXPECT_EQ(slurp(log_file_name(path, 1)), "current\n");  // no notice: copy 8 did not exist
}

TEST(EngineLog, CopyNamesFallBackForNamesThatAreNotUtf8) {
  // Names are computed from the path alone, so the folder need not exist.
  EXPECT_EQ(log_file_name("/d/engine.log", 2), stdfs::path("/d/engine.log.2"));
  EXPECT_EQ(log_file_name("/d/\xff.log", 1), stdfs::path("/d/engine.log.1"));
}

}  // namespace
}  // namespace quorrin::server
