/*
 * Pins down which JSON texts read as history index records, some of the error messages, and the
 * exact text written for a stamp. A record reads from an object with its keys in any order, or
 * from an array whose values follow the field order in json_record.
 */
#include "engine/harness/claude/history/file_entry.h"

#include <gtest/gtest.h>

namespace quorrin::history {
namespace {

// s, i, o and m are required and the other fields may be missing. Null is taken for an optional
// such as f or z, but not for the list p. An unknown key is skipped whatever it holds, while a
// known key given twice is refused.
TEST(FileEntry, ReadingRules) {
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {R"({"s":"x","i":1,"o":2,"m":-3})", true},
      {R"({"s":"x","i":1,"o":2})", false},
      {R"({"s":"x","s":"y","i":1,"o":2,"m":-3})", false},
      {R"({"s":"x","i":1,"o":2,"m":-3,"q":{"deep":[1]}})", true},
      {R"(["x",1,2,-3])", true},
      {R"(["x",1,2])", false},
      {R"(["x",1,2,-3,null,null,null,null,null,null,null,[],null,0])", false},
      {R"({"s":"x","i":-1,"o":2,"m":-3})", false},
      {R"({"s":null,"i":1,"o":2,"m":-3})", false},
      {R"({"s":"x","i":1,"o":2,"m":-3,"f":null})", true},
      {R"({"s":"x","i":1,"o":2,"m":-3,"p":null})", false},
      {R"({"s":"x","i":1,"o":2,"m":-3,"p":["a",1]})", false},
      {R"({"s":"x","i":1,"o":2,"m":-3,"z":null})", true},
      {R"({"s":"x","i":1,"o":2,"m":-3,"z":{"f":{"i":1,"z":2,"n":3}}})", true},
      {R"({"s":"x","i":1,"o":2,"m":-3,"z":{"t":null}})", false},
      {R"({"s":"x","i":1,"o":2,"m":-3,"z":[]})", false},
      {R"({"s":"x","i":1,"o":2,"m":1.0})", false},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<FileEntry>(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
  }
  // The array stops after m, so the nine fields behind it keep their defaults, as they do when an
  // object leaves them out.
  auto array_form = json::from_text<FileEntry>(R"(["x",1,2,-3])");
  auto object_form = json::from_text<FileEntry>(R"({"m":-3,"o":2,"i":1,"s":"x"})");
  EXPECT_EQ(*array_form, *object_form);
  // The expected length counts the fields that may be left out as well: Stamp asks for 2 although
  // t is optional.
  EXPECT_EQ(json::from_text<Stamp>("[]").error().message(), "invalid length 0, expected struct Stamp with 2 elements");
  EXPECT_EQ(json::from_text<FileEntry>(R"(["x"])").error().message(),
            "invalid length 1, expected struct FileEntry with 13 elements");
}

TEST(FileStamp, ReadAndWrite) {
  auto s = json::from_text<FileStamp>(R"({"n":5,"i":1,"z":2,"x":[[1]]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (FileStamp{1, 2, 5}));
  EXPECT_EQ(*json::from_text<FileStamp>("[1,2,3]"), (FileStamp{1, 2, 3}));
  EXPECT_EQ(json::from_text<FileStamp>("[1,2]").error().message(),
            "invalid length 2, expected struct FileStamp with 3 elements");
  EXPECT_FALSE(json::from_text<FileStamp>(R"({"i":1,"z":2})"));
  EXPECT_FALSE(json::from_text<FileStamp>(R"({"i":1,"i":1,"z":2,"n":3})"));
  // n is signed, so a time before the epoch reads, while the unsigned i refuses -1.
  EXPECT_TRUE(json::from_text<FileStamp>(R"({"i":1,"z":2,"n":-1})"));
  EXPECT_FALSE(json::from_text<FileStamp>(R"({"i":-1,"z":2,"n":1})"));
  EXPECT_FALSE(json::from_text<FileStamp>(R"({"i":1,"z":2.0,"n":1})"));
  std::string out;
  json::append_json(out, FileStamp{1, 2, 3});
  EXPECT_EQ(out, R"({"i":1,"z":2,"n":3})");
  EXPECT_EQ(out.size(), 19u);
}

}  // namespace
}  // namespace quorrin::history
