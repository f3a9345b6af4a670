/*
 * Checks the parser against a table of lines and the watcher against real files in a temporary
 * folder. The watcher's sink fills a list from its own thread, so the test polls that list under a
 * mutex and compares it as a whole once the watcher is gone.
 */
#include "platform/shell/drag_drop.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <thread>

#include "base/testing/temp_dir.h"

namespace quorrin::platform::shell {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

TEST(DragDrop, LinesBecomeEventsOrAreRefusedWithAReason) {
  struct Case {
    std::string line;
    // Coordinates are stored as doubles, which Boost.JSON writes with an exponent: 10 comes back
    // as 1E1 and a missing position as 0E0.
    std::string want;  // the payload's JSON, or "!" + the refusal
  } cases[] = {
      {R"({"type":"drop","paths":["/a b/c.png","/d"],"position":{"x":10,"y":20.5}})",
       R"({"type":"drop","paths":["/a b/c.png","/d"],"position":{"x":1E1,"y":2.05E1}})"},
      {R"({"type":"over","paths":["/x"]})", R"({"type":"over","paths":["/x"],"position":{"x":0E0,"y":0E0}})"},
      {R"({"type":"leave","paths":["/x"]})", R"({"type":"leave","paths":[],"position":{"x":0E0,"y":0E0}})"},
      {R"({"type":"enter"})", R"({"type":"enter","paths":[],"position":{"x":0E0,"y":0E0}})"},
      {"not json", "!not JSON"},
      {"[1]", "!not an object"},
      {R"({"type":"paste","paths":[]})", "!unknown type"},
      {R"({"type":"drop","paths":"/a"})", "!paths is not a list"},
      {R"({"type":"drop","paths":["","/a"]})", R"({"type":"drop","paths":["/a"],"position":{"x":0E0,"y":0E0}})"},
      {R"({"type":"drop","paths":["a\u0000b"]})", "!a path is not a file name"},
      {R"({"type":"drop","paths":[3]})", "!a path is not a file name"},
      {R"({"type":"drop","paths":[],"position":{"x":"1","y":2}})", "!position is not {x, y}"},
  };
  for (const auto& c : cases) {
    auto got = drag_drop_parse(c.line);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.line;
      EXPECT_EQ(got.error(), c.want.substr(1)) << c.line;
    } else {
      ASSERT_TRUE(got) << c.line << ": " << got.error();
      EXPECT_EQ(bj::serialize(*got), c.want) << c.line;
    }
  }
  bj::array many;
  // The <= makes 1001 paths, one more than the limit.
  for (size_t i = 0; i <= kDragDropMaxPaths; ++i) many.push_back(bj::value("/f"));
  EXPECT_EQ(drag_drop_parse(bj::serialize(bj::object{{"type", "drop"}, {"paths", many}})).error(), "too many paths");
}

TEST(DragDrop, TheHookFileIsReadInOrderSkippingBadLinesAndTakenAway) {
  test_support::TempDir d("drop-hook");
  const auto file = d / "drop";
  // Declared outside the inner block so both outlive the watcher, whose thread uses them through
  // the sink.
  std::mutex mu;
  std::vector<std::string> seen;
  {
    DropHookWatcher w(file, [&](bj::object ev) {
      std::lock_guard lk(mu);
      seen.push_back(std::string(ev.at("type").as_string()));
    }, 5ms);
    // Writes beside the target and renames, so the watcher cannot pick up half a text. The
    // temporary stream is closed at the end of its statement, before the rename.
    auto put = [&](std::string text) {
      auto tmp = d / "drop.tmp";
      std::ofstream(tmp) << text;
      std::filesystem::rename(tmp, file);
    };
    // Four lines, two events: the blank one and "garbage" yield nothing and do not stop the "drop"
    // after them.
    put("{\"type\":\"enter\",\"paths\":[\"/p\"]}\n\ngarbage\n{\"type\":\"drop\",\"paths\":[\"/p\"]}\n");
    // Polls for up to 400 x 5 ms = 2 s.
    auto wait_for = [&](size_t n) {
      for (int i = 0; i < 400; ++i) {
        {
          std::lock_guard lk(mu);
          if (seen.size() >= n) return true;
        }
        std::this_thread::sleep_for(5ms);
      }
      return false;
    };
    ASSERT_TRUE(wait_for(2));
    // No wait is needed here, because the file is renamed away before its first event is handed
    // out.
    EXPECT_FALSE(std::filesystem::exists(file));
    // A link in its place is taken away unread, whatever it points at.
    auto target = d / "elsewhere";
    std::ofstream(target) << "{\"type\":\"drop\",\"paths\":[\"/planted\"]}\n";
    std::filesystem::create_symlink(target, file);
    // exists() would follow the link to its target, so is_symlink() is what tells whether the link
    // itself is gone.
    for (int i = 0; i < 400 && std::filesystem::is_symlink(file); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    put(R"({"type":"leave"})");  // no newline at the end: still one line
    ASSERT_TRUE(wait_for(3));
    // One byte over the limit.
    put(std::string(kDropHookMaxBytes + 1, ' '));
    for (int i = 0; i < 400 && std::filesystem::exists(file); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  // The block's end joined the watcher's thread, so the list is read without the lock. Had the
  // link been followed, a second "drop" would stand before "leave".
  EXPECT_EQ(seen, (std::vector<std::string>{"enter", "drop", "leave"}));
}

}  // namespace
}  // namespace quorrin::platform::shell
