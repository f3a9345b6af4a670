#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_dir.h"
#include "plugin/tillerd_io/build_identity.h"
#include "plugin/tillerd_io/file_checks.h"

namespace quorrin::tillerd_io {
namespace {

TEST(BuildIdentity, AppBuildNumber) {
  EXPECT_EQ(codec_app_build_number(), 1793084113u);
  struct Case {
    std::string_view text;
    uint64_t value;
  } cases[] = {
      {"1793084113", 1793084113},
      {" \t1793084113\n", 1793084113},
      {"\xc2\xa0" "42\xe3\x80\x80", 42},  // no-break space, ideographic space
      {"+42", 42},
      {"", 0},
      {"   ", 0},
      {"+", 0},
      {"-", 0},
      {"-1", 0},
      {"++1", 0},
      {"4 2", 0},
      {"0x10", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 0},
      {"99999999999999999999", 0},
      {"0000000000000000000000001", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::build_number_of(c.text), c.value) << c.text;
}

TEST(BuildIdentity, ChannelClasses) {
  struct Case {
    std::string_view word;
    ChannelClass cls;
  } cases[] = {
      {"nightly", ChannelClass::Release},
      {"  nightly \n", ChannelClass::Release},
      {"\xe2\x80\x83nightly\xc2\x85", ChannelClass::Release},  // em space, next line
      {"stable", ChannelClass::Release},
      {"channels", ChannelClass::Release},
      {"Nightly", ChannelClass::Other},
      {"dev", ChannelClass::Dev},
      {"devpeer", ChannelClass::Dev},
      {"develop", ChannelClass::Other},
      {"", ChannelClass::Other},
      {" \t ", ChannelClass::Other},
      {"\xff" "dev", ChannelClass::Other},
      {"dev\xe2\x80", ChannelClass::Other},  // cut short: not white space, not trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(engine_channel_classify(c.word), c.cls) << c.word;
}

TEST(FileChecks, FingerprintOfContent) {
  test_support::TempDir dir;
  auto write = [&](std::string_view name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  EXPECT_EQ(file_fnv_fingerprint(write("empty", "")), "cbf29ce484222325");
  EXPECT_EQ(file_fnv_fingerprint(write("a", "a")), "af63dc4c8601ec8c");
  EXPECT_EQ(file_fnv_fingerprint(write("foobar", "foobar")), "85944171f73967e8");
  // Across the 64 KiB chunk edge the hash is that of the whole content.
  for (size_t n : {65536u, 65537u, 200000u}) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
    char want[17];
    std::snprintf(want, sizeof want, "%016llx", static_cast<unsigned long long>(h));
    EXPECT_EQ(file_fnv_fingerprint(write("big", bytes)), want) << n;
  }
  EXPECT_FALSE(file_fnv_fingerprint((dir / "missing").string()));
  EXPECT_FALSE(file_fnv_fingerprint(dir.path().string()));
}

TEST(FileChecks, SafeFileName) {
  std::string max(128, 'n');
  std::string over(129, 'n');
  std::string wide;
  for (int i = 0; i < 43; ++i) wide += "\xe2\x82\xac";  // 129 bytes
  struct Case {
    std::string path;
    std::optional<std::string> name;
  } cases[] = {
      {"notes.txt", "notes.txt"},
      {"dir/notes.txt", "notes.txt"},
      {"dir\\notes.txt", "notes.txt"},
      {"notes.txt/", "notes.txt"},
      {"dir\\notes.txt\\\\", "notes.txt"},
      {"dir/./notes.txt/.", "notes.txt"},
      {"C:\\Users\\me\\a b.png", "a b.png"},
      {"C:a.txt", "a.txt"},
      {"\\\\server\\share\\x.txt", "x.txt"},
      {"\\\\server\\share", std::nullopt},
      {"\\\\?\\C:\\dir\\v.txt", "v.txt"},
      {"\\\\?\\UNC\\server\\share", std::nullopt},
      {"\\\\.\\COM1", std::nullopt},
      {"C:", std::nullopt},
      {"C:\\", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"dir/..", std::nullopt},
      {".env", std::nullopt},
      {"dir/.git", std::nullopt},
      {max, max},
      {over, std::nullopt},
      {wide, std::nullopt},
      {"tab\there", std::nullopt},
      {std::string("nul\0x", 5), std::nullopt},
      {"del\x7f", std::nullopt},
      {"nel\xc2\x85", std::nullopt},
      {"caf\xc3\xa9 & co;<>|?*.txt", "caf\xc3\xa9 & co;<>|?*.txt"},
      {"a:b", "b"},
      {"x/a:b", "a:b"},
      {"bad\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace quorrin::tillerd_io
