// Reading Rere Doru journals from real files: the whole-file line reader and
// record scan with their limits, the incremental reader of a growing
// journal, the dated lookup, and the record time texts.
#include "engine/harness/muse/journal.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <random>
#include <tuple>

#include "base/testing/temp_dir.h"

namespace quorrin::muse {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

void write_file(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void append_file(const fs::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::app);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::vector<std::string> lines_of(const fs::path& p, JournalLineRules rules, JournalReadEnd* end = nullptr) {
  std::vector<std::string> out;
  auto e = muse_journal_read_lines(p, rules, [&](std::string_view l) { out.emplace_back(l); });
  if (end) *end = e;
  return out;
}

TEST(MuseJournalLines, SplitsTornTailsCrlfAndBadUtf8ByTheReadersRule) {
  TempDir dir("muse-lines");
  const std::string bad = "{\"x\":\"\xff\"}";
  struct Case {
    std::string name, data;
    JournalLineRules rules;
    std::vector<std::string> lines;
    JournalReadEnd end;
  } cases[] = {
      {"plain", "a\nb\n", {}, {"a", "b"}, JournalReadEnd::done},
      {"torn tail is a last line", "a\n{\"b\":", {}, {"a", "{\"b\":"}, JournalReadEnd::done},
      {"empty lines kept", "\n\na\n", {}, {"", "", "a"}, JournalReadEnd::done},
      {"crlf kept", "a\r\nb\r\n", {}, {"a\r", "b\r"}, JournalReadEnd::done},
      {"crlf stripped", "a\r\nb\r\nc\r", {.strip_cr = true}, {"a", "b", "c"}, JournalReadEnd::done},
      {"lone cr inside stays", "a\rb\n", {.strip_cr = true}, {"a\rb"}, JournalReadEnd::done},
      {"replace", "a\n" + bad + "\nc\n", {.utf8 = JournalUtf8::replace}, {"a", "{\"x\":\"\xEF\xBF\xBD\"}", "c"},
       JournalReadEnd::done},
      {"skip", "a\n" + bad + "\nc\n", {.utf8 = JournalUtf8::skip}, {"a", "c"}, JournalReadEnd::done},
      {"stop", "a\n" + bad + "\nc\n", {.utf8 = JournalUtf8::stop}, {"a"}, JournalReadEnd::bad_utf8},
      {"empty file", "", {}, {}, JournalReadEnd::done},
  };
  for (auto& c : cases) {
    auto p = dir / "j.jsonl";
    write_file(p, c.data);
    JournalReadEnd end;
    EXPECT_EQ(lines_of(p, c.rules, &end), c.lines) << c.name;
    EXPECT_EQ(end, c.end) << c.name;
  }
}

TEST(MuseJournalLines, LinesAcrossTheBufferAndLongLinesComeWhole) {
  TempDir dir("muse-lines");
  // Lines that end right at, just before and just after each buffer edge,
  // and one that spans several buffers.
  std::vector<std::string> want;
  std::string data;
  for (size_t len : {kJournalReadBuffer - 1, kJournalReadBuffer, size_t{0}, kJournalReadBuffer + 1, size_t{3},
                     kJournalReadBuffer * 5 + 17, size_t{1}}) {
    std::string l(len, 'x');
    if (len) l[len / 2] = static_cast<char>('a' + want.size());
    want.push_back(l);
    data += l + "\n";
  }
  write_file(dir / "j", data);
  EXPECT_EQ(lines_of(dir / "j", {}), want);
}

TEST(MuseJournalLines, RefusesFilesOverTheLimitWithoutReadingThem) {
  TempDir dir("muse-lines");
  auto p = dir / "big.jsonl";
  // Sparse files: the size is set, nothing is written.
  write_file(p, "{\"a\":1}\n");
  fs::resize_file(p, kJournalReadLimit + 1);
  size_t n = 0;
  EXPECT_EQ(muse_journal_read_lines(p, {}, [&](std::string_view) { ++n; }), JournalReadEnd::too_large);
  EXPECT_EQ(n, 0u);

  // Exactly the limit is read: the first line, then one long line of zero
  // bytes (the hole) that is not UTF-8-invalid and parses as nothing.
  fs::resize_file(p, kJournalReadLimit);
  std::vector<size_t> sizes;
  EXPECT_EQ(muse_journal_read_lines(p, {}, [&](std::string_view l) { sizes.push_back(l.size()); }),
            JournalReadEnd::done);
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], 7u);
  EXPECT_EQ(sizes[1], kJournalReadLimit - 8);

  EXPECT_EQ(muse_journal_read_lines(dir / "missing", {}, [](std::string_view) {}), JournalReadEnd::open_failed);
  EXPECT_EQ(muse_journal_read_lines(dir.path(), {}, [](std::string_view) {}), JournalReadEnd::open_failed);
}

TEST(MuseJournalScan, MarkersGateTheParseAndOnlyObjectsComeOut) {
  TempDir dir("muse-scan");
  const std::string id = "0190f2a8-3c4d-7e5f-8a9b-0c1d2e3f4a5b";
  auto p = dir / "sessions/2024/07/27" / id / "session.jsonl";
  std::string text =
      "{\"payload_type\":\"runtime.session\",\"n\":1}\r\n"  // CRLF still parses
      "{\"payload_type\":\"other\",\"n\":2}\n"               // no marker
      "[\"runtime.session\"]\n"                             // not an object
      "{\"payload_type\":\"runtime.session\",\n"            // does not parse
      "{\"payload_type\":\"runtime.session\",\"kind\":\"terminal\",\"n\":3}\n"
      "{\"payload_type\":\"runtime.session\",\"n\":4,\"unknown_member\":{\"deep\":[1,2]}}\n";
  // Nested far past any record's depth: skipped, not followed down.
  text += "{\"payload_type\":\"runtime.session\",\"n\":9,\"x\":" + std::string(100000, '[') +
          std::string(100000, ']') + "}\n";
  text += "{\"payload_type\":\"runtime.session\",\"n\":5";  // torn last line: skipped
  write_file(p, text);
  auto numbers = [&](JournalScanRules rules) {
    std::vector<int64_t> out;
    EXPECT_EQ(muse_journal_scan(dir.path(), id, rules,
                                [&](std::string_view line, const boost::json::object& o) {
                                  EXPECT_NE(line.find("\"n\""), std::string_view::npos);
                                  out.push_back(o.at("n").as_int64());
                                }),
              JournalReadEnd::done);
    return out;
  };
  EXPECT_EQ(numbers({.markers_any = {"runtime.session"}}), (std::vector<int64_t>{1, 3, 4}));
  EXPECT_EQ(numbers({.markers_any = {"nothing", "other"}}), (std::vector<int64_t>{2}));
  EXPECT_EQ(numbers({.markers_all = {"runtime.session", "\"terminal\""}}), (std::vector<int64_t>{3}));
  EXPECT_EQ(numbers({}), (std::vector<int64_t>{1, 2, 3, 4}));

  // A journal that cannot be found gives nothing, whatever the id.
  for (std::string other : {"0190f2a8-3c4d-7e5f-8a9b-0c1d2e3f4a5c", "not-a-uuid", ""})
    EXPECT_EQ(muse_journal_scan(dir.path(), other, {}, [](auto, auto&) { ADD_FAILURE(); }),
              JournalReadEnd::no_journal);
}

TEST(MuseJournalScan, FindsTheJournalOnTheIdsDayOrTheDaysBesideIt) {
  // 0190f2a8-3c4d: 2024-07-27 05:27:10 UTC. 018cc251-f400: 2024-01-01 00:00:00
  // UTC exactly, so the day before is in the year before.
  struct Case {
    std::string id, folder;
    bool found;
  } cases[] = {
      {"0190f2a8-3c4d-7e5f-8a9b-0c1d2e3f4a5b", "2024/07/27", true},
      {"0190f2a8-3c4d-7e5f-8a9b-0c1d2e3f4a5b", "2024/07/26", true},
      {"0190f2a8-3c4d-7e5f-8a9b-0c1d2e3f4a5b", "2024/07/28", true},
      {"0190f2a8-3c4d-7e5f-8a9b-0c1d2e3f4a5b", "2024/07/25", false},
      {"0190f2a8-3c4d-7e5f-8a9b-0c1d2e3f4a5b", "2024/07/29", false},
      {"018cc251-f400-7000-8000-000000000000", "2023/12/31", true},
      {"018cc251-f400-7000-8000-000000000000", "2024/01/02", true},
      {"018cc251-f400-7000-8000-000000000000", "2024/12/31", false},
      // Upper-case hex keeps its case in the folder name.
      {"0190F2A8-3C4D-7E5F-8A9B-0C1D2E3F4A5B", "2024/07/27", true},
      // Time zero: the first day of 1970 and the day before it.
      {"00000000-0000-7000-8000-000000000000", "1969/12/31", true},
  };
  for (auto& c : cases) {
    TempDir dir("muse-scan");
    write_file(dir / "sessions" / c.folder / c.id / "session.jsonl", "{\"n\":1}\n");
    int n = 0;
    auto end = muse_journal_scan(dir.path(), c.id, {}, [&](auto, auto&) { ++n; });
    EXPECT_EQ(end == JournalReadEnd::done && n == 1, c.found) << c.id << " in " << c.folder;
  }
  // The ids the engine proposes, made at the last and first millisecond of
  // a day: filed under that day, found from the day beside it too.
  const uint64_t leap_end = 1'709'251'199'999;  // 2024-02-29T23:59:59.999Z
  for (auto [ms, day, before, after] : {std::tuple{leap_end, "2024/02/29", "2024/02/28", "2024/03/01"},
                                        std::tuple{leap_end + 1, "2024/03/01", "2024/02/29", "2024/03/02"}}) {
    const std::string id = uuid_v7(ms);
    auto rel = muse_session_path(id);
    ASSERT_TRUE(rel) << id;
    EXPECT_EQ((*rel)[0], fs::path("sessions") / day / id / "session.jsonl");
    EXPECT_EQ((*rel)[1], fs::path("sessions") / before / id / "session.jsonl");
    EXPECT_EQ((*rel)[2], fs::path("sessions") / after / id / "session.jsonl");
  }
  auto rel = muse_session_path("0190f2a8-3c4d-7e5f-8a9b-0c1d2e3f4a5b");
  ASSERT_TRUE(rel);
  EXPECT_EQ((*rel)[0], "sessions/2024/07/27/0190f2a8-3c4d-7e5f-8a9b-0c1d2e3f4a5b/session.jsonl");
  // Ids that point nowhere: wrong length, a hyphen moved, a non-hex digit.
  for (std::string bad : {"0190f2a8-3c4d-7e5f-8a9b-0c1d2e3f4a5", "0190f2a83-c4d-7e5f-8a9b-0c1d2e3f4a5b",
                          "0190f2a8-3c4d-7e5f-8a9b-0c1d2e3f4a5g", "../../../../../etc/passwd/aaaaaaaaaa"})
    EXPECT_FALSE(muse_session_path(bad)) << bad;
}

TEST(MuseJournalEnv, TheEnginesOwnValuesCountOnlyAsText) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const std::string saved = old_xdg ? old_xdg : "";
  ::setenv("XDG_DATA_HOME", "/data/\xff", 1);
  EXPECT_FALSE(muse_child_env({}).contains("XDG_DATA_HOME"));
  ::setenv("XDG_DATA_HOME", "/data/x", 1);
  EXPECT_EQ(muse_child_env({}).at("XDG_DATA_HOME"), "/data/x");
  EXPECT_EQ(muse_data_dir(muse_child_env({})), fs::path("/data/x/muse"));
  if (old_xdg) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

TEST(MuseJournalTail, HandsOutCompleteLinesAndFollowsCutsAndLongLines) {
  TempDir dir("muse-tail");
  const std::string id = "0190f2a8-3c4d-7e5f-8a9b-0c1d2e3f4a5b";
  MuseJournalTail t{dir.path(), id, std::nullopt, 0};
  EXPECT_EQ(muse_journal_tail_read(t), "");  // no journal yet
  EXPECT_FALSE(t.path);

  auto p = dir / "sessions/2024/07/26" / id / "session.jsonl";
  write_file(p, "one\ntw");
  EXPECT_EQ(muse_journal_tail_read(t), "one\n");
  EXPECT_EQ(t.path, p);
  EXPECT_EQ(muse_journal_tail_read(t), "");  // the torn line waits
  EXPECT_EQ(t.offset, 4u);
  append_file(p, "o\nthree\n");
  EXPECT_EQ(muse_journal_tail_read(t), "two\nthree\n");
  EXPECT_EQ(muse_journal_tail_read(t), "");

  // Cut below the offset: nothing, and the offset moves to the new end.
  fs::resize_file(p, 2);
  EXPECT_EQ(muse_journal_tail_read(t), "");
  EXPECT_EQ(t.offset, 2u);
  append_file(p, "x\n");
  EXPECT_EQ(muse_journal_tail_read(t), "x\n");

  // A journal that moves is not followed once found.
  fs::rename(p, dir / "moved");
  EXPECT_EQ(muse_journal_tail_read(t), "");
  EXPECT_EQ(t.offset, 4u);

  // One chunk at most per call; a line of 8 MiB or more is skipped.
  MuseJournalTail big{dir.path(), id, dir / "big", 0};
  std::string many;
  while (many.size() < kJournalTailChunk + 100) many += std::string(99, 'a') + "\n";
  write_file(dir / "big", many);
  auto first = muse_journal_tail_read(big);
  EXPECT_LE(first.size(), kJournalTailChunk);
  EXPECT_EQ(first.back(), '\n');
  EXPECT_EQ(first.size() + muse_journal_tail_read(big).size(), many.size());

  MuseJournalTail longline{dir.path(), id, dir / "long", 0};
  write_file(dir / "long", std::string(kJournalTailChunk + 10, 'z') + "\nnext\n");
  EXPECT_EQ(muse_journal_tail_read(longline), "");
  EXPECT_EQ(longline.offset, kJournalTailChunk);
  EXPECT_EQ(muse_journal_tail_read(longline), std::string(10, 'z') + "\nnext\n");
  // Just under 8 MiB without a line feed is still being written.
  MuseJournalTail growing{dir.path(), id, dir / "growing", 0};
  write_file(dir / "growing", std::string(kJournalTailChunk - 1, 'g'));
  EXPECT_EQ(muse_journal_tail_read(growing), "");
  EXPECT_EQ(growing.offset, 0u);
}

TEST(MuseTime, TextAndStrictParse) {
  EXPECT_EQ(muse_time_text(1'700'000'000'123'456), "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(muse_time_text(0), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(muse_time_text(951'782'400'000'001), "2000-02-29T00:00:00.000001Z");
  EXPECT_EQ(muse_time_text(253'402'300'799'999'999), "9999-12-31T23:59:59.999999Z");
  EXPECT_EQ(muse_time_text(253'402'300'800'000'000), "10000-01-01T00:00:00.000000Z");
  for (uint64_t v : {0ULL, 1ULL, 1'700'000'000'123'456ULL, 951'782'399'999'999ULL, 253'402'300'799'999'999ULL})
    EXPECT_EQ(muse_time_parse(muse_time_text(v)), v) << v;

  struct Case {
    std::string text;
    std::optional<uint64_t> micros;
  } cases[] = {
      {"2024-06-01T12:00:00Z", 1'717'243'200'000'000},
      {"2024-06-01T12:00:00.5Z", 1'717'243'200'500'000},
      {"2024-06-01T12:00:00.1234567Z", 1'717'243'200'123'456},
      {"2024-06-01T12:00:00+00:00", 1'717'243'200'000'000},
      {"2024-06-01T12:00:00.000001+00:00", 1'717'243'200'000'001},
      {"+024-01-01T00:00:00Z", std::nullopt},  // year 24: before 1970
      {"2024-+6-01T12:00:00Z", 1'717'243'200'000'000},  // one "+" may lead a field
      {"2024-06-01T12:00:00+02:00", std::nullopt},
      {"2024-06-01 12:00:00Z", std::nullopt},
      {"2024-06-01T12:00Z", std::nullopt},
      {"2024-06-01T12:00:00", std::nullopt},
      {"2024-06-01T12:00:00z", std::nullopt},
      {"2024-06-01T12:00:00ZZ", std::nullopt},
      {"2024-06-01T1a:00:00Z", std::nullopt},
      {"2024-06-01T+:00:00Z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"1970-01-01T00:00:00Z", 0},
  };
  for (auto& c : cases) EXPECT_EQ(muse_time_parse(c.text), c.micros) << c.text;
}

}  // namespace
}  // namespace quorrin::muse
