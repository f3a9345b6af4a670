/*
 * Checks the limits put on a client's hello, the rule for request ids, and the build id. Hellos
 * are parsed from JSON text, so the records are made from messages as the reader delivers them.
 * The last test works in a child process, because the build id is made once per process and cannot
 * be reset.
 */
#include "engine/protocol/handshake.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/read.h"
#include "base/testing/temp_dir.h"

namespace quorrin::protocol {
namespace {

client::Hello hello_of(std::string_view text) {
  auto m = json::from_text<ClientMsg>(text);
  EXPECT_TRUE(m) << text;
  return std::get<client::Hello>(*m);
}

TEST(Handshake, RecordsAtMost32CapabilitiesCutTo40Characters) {
  std::string caps;
  // Fills all 32 places, which makes "browserRelay" the 33rd entry: it is dropped and the flag
  // stays false.
  for (int i = 0; i < 32; ++i) caps += "\"c" + std::to_string(i) + "\",";
  auto late = record_client(hello_of(R"({"type":"hello","protocolVersion":2,"capabilities":[)" + caps + R"("browserRelay"]})"));
  EXPECT_EQ(late.capabilities.size(), 32u);
  EXPECT_FALSE(late.browser_relay);
  auto early = record_client(hello_of(R"({"type":"hello","protocolVersion":2,"capabilities":["x","browserRelay"]})"));
  EXPECT_TRUE(early.browser_relay);

  std::string long_cap(50, 'a');
  std::string label;
  for (int i = 0; i < 130; ++i) label += "\xc3\xa9";  // two bytes, one character
  auto cut = record_client(hello_of(R"({"type":"hello","protocolVersion":2,"clientLabel":")" + label +
                                    R"(","capabilities":[")" + long_cap + R"("],"clientRunId":"run-1234567890"})"));
  EXPECT_EQ(cut.capabilities[0].size(), 40u);
  // The limit counts characters: 120 of the 130 are kept, at two bytes each.
  EXPECT_EQ(cut.label->size(), 240u);
  EXPECT_EQ(cut.run_id, "run-1234567890");
}

TEST(Handshake, RequestIdRule) {
  // The prefix ends in a hyphen and is matched by case, so "vuvudazid" and "vuvudaziD-1" are both
  // allowed.
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"", false},
      {"a", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"vuvudazid-1", false},
      {"vuvudazid", true},
      {"vuvudaziD-1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(request_id_ok(c.id), c.ok) << c.id;
}

TEST(Handshake, BuildIdIsTheFnvOfTheFile) {
  test_support::TempDir dir{"quorrin-build-id"};
  std::string path = (dir.path() / "build-id-probe").string();
  {
    // The inner block closes the stream, so the byte is in the file before it is hashed.
    std::ofstream f(path, std::ios::binary);
    f << "a";
  }
  EXPECT_EQ(file_build_id(path), "af63dc4c8601ec8c");
  EXPECT_FALSE(file_build_id(path + ".missing"));
  ASSERT_TRUE(engine_build_id());
  EXPECT_EQ(engine_build_id()->size(), 16u);
}

// Made on its own thread from the start, the id is the one the file gives,
// and callers that come while it is being made wait for it. In a child
// process of its own, where nothing has asked for the id yet.
TEST(Handshake, BuildIdMadeAheadIsTheSameForEveryCaller) {
  // Four threads ask at once, each writing only its own element of seen, and the results are
  // compared with a fresh hash of the executable. _Exit reports the outcome as the exit code
  // without running destructors of static objects.
  EXPECT_EXIT(
      {
        engine_build_id_prefetch();
        engine_build_id_prefetch();  // once only
        std::vector<std::thread> callers;
        std::vector<std::optional<std::string>> seen(4);
        for (size_t i = 0; i < seen.size(); ++i) callers.emplace_back([&seen, i] { seen[i] = engine_build_id(); });
        for (auto& t : callers) t.join();
        const auto want = file_build_id("/proc/self/exe");
        bool same = want.has_value();
        for (const auto& s : seen) same = same && s == want;
        std::_Exit(same && engine_build_id() == want ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorrin::protocol
