/*
 * Runs the identity code against real directories: first start, restart, damaged files, two
 * simultaneous starts, and the choice of family. Each scenario works in a fresh temporary folder
 * and inspects both the returned identity and the files left behind. Where the logging layer is
 * involved, a capture object collects the lines so their exact wording can be checked. The
 * simultaneous case calls the file layer directly from two threads.
 */
#include "engine/server/daemon/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"

namespace quorrin::server {
namespace {

std::string read_text(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lower-case and well formed, so rows built on it fail for the member they alter and not for the
// id.
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The creation time is pasted in without quotes, which lets a case supply a fraction or a negative
// number.
std::string identity_json(std::string_view id, std::string_view generation, std::string_view created = "5") {
  return R"({"schemaVersion":1,"engineId":")" + std::string(id) + R"(","generation":")" + std::string(generation) +
         R"(","family":"dev","createdAt":)" + std::string(created) + "}";
}

TEST(EngineIdentity, CreatedThenLoaded) {
  test_support::TempDir t;
  test_support::LogCapture logs;
  auto dir = t / "engines" / "dev-1";
  auto made = engine_identity_load_or_create(dir, EngineFamily::dev);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->outcome, EngineIdentity::Outcome::created);
  std::string text = read_text(dir / "engine.json");
  // These 28 characters end just before the closing quote of the key, and they fix the member
  // order in the file.
  EXPECT_EQ(text.substr(0, 28), R"({"schemaVersion":1,"engineId)");
  EXPECT_NE(text.find(R"("generation":"2","family":"dev","createdAt":)"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "engine.json").c_str(), &st), 0);
  // The exact mode is expected whatever umask the test runs under.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A different family is requested on purpose, to show that the second start takes it from the
  // file.
  auto again = engine_identity_load_or_create(dir, EngineFamily::channels);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outcome, EngineIdentity::Outcome::loaded);
  EXPECT_EQ(again->engine_id, made->engine_id);
  EXPECT_EQ(again->family, EngineFamily::dev);  // the file's family stays
  EXPECT_EQ(logs.matching("INFO tillerd.engine_identity outcome=created engine=" + made->engine_id.substr(0, 8) +
                          " generation=2 family=dev")
                .size(),
            1u);
  EXPECT_EQ(logs.matching("outcome=loaded").size(), 1u);
}

TEST(EngineIdentity, DamagedFilesAreKeptAsideAndReplaced) {
  // "[1]" is valid JSON but not an object, hence unreadable. The id without hyphens is padded to
  // 36 characters, so it passes the length check and fails on the hyphen places. A creation time
  // of -5 is accepted, and so is an extra member.
  struct Case {
    std::string text;
    std::string reason;  // "" when the file is valid
  } cases[] = {
      {identity_json(kId, "1"), "invalid"},
      {"{", "unreadable"},
      {"[1]", "unreadable"},
      {identity_json("0F8FAD5B-D9CB-469F-A165-70867728950E", "2"), "invalid"},
      {identity_json("0f8fad5bd9cb469fa16570867728950e0000", "2"), "invalid"},
      {identity_json(kId, "2", "1.5"), "invalid"},
      {identity_json(kId, "2", "-5"), ""},
      {R"({"schemaVersion":1,"engineId":")" + kId + R"(","generation":"2","family":"box","createdAt":1})", "invalid"},
      {R"({"schemaVersion":-1,"engineId":")" + kId + R"(","generation":"2","family":"dev","createdAt":1})", "invalid"},
      {R"({"extra":true,"schemaVersion":1,"engineId":")" + kId + R"(","generation":"2","family":"dev","createdAt":1})",
       ""},
  };
  for (const auto& c : cases) {
    test_support::TempDir t;
    // The stream is a temporary, so the text is on file before the engine code reads it.
    std::ofstream(t / "engine.json") << c.text;
    test_support::LogCapture logs;
    auto id = engine_identity_load_or_create(t.path(), EngineFamily::dev);
    ASSERT_TRUE(id) << c.text;
    if (c.reason.empty()) {
      EXPECT_EQ(id->outcome, EngineIdentity::Outcome::loaded) << c.text;
      EXPECT_EQ(id->engine_id, kId);
      // A valid file is loaded unchanged, so the reset checks below do not apply.
      continue;
    }
    EXPECT_EQ(id->outcome, EngineIdentity::Outcome::reset) << c.text;
    EXPECT_EQ(id->reset_reason, c.reason) << c.text;
    EXPECT_NE(id->engine_id, kId);
    // The aside file must hold the damaged text byte for byte, since it is the remaining copy of
    // it.
    EXPECT_EQ(read_text(t / id->kept), c.text);
    EXPECT_TRUE(id->kept.starts_with("engine.json.corrupt-"));
    EXPECT_EQ(logs.matching("WARN tillerd.engine_identity outcome=reset reason=" + c.reason).size(), 1u);
  }
}

TEST(EngineIdentity, EnginesStartingTogetherShareOneId) {
  // Repeated because the order of the two threads varies; one round could easily miss the case
  // where both find no file.
  for (int round = 0; round < 20; ++round) {
    test_support::TempDir t;
    std::optional<EngineIdentity> a, b;
    // A failure makes value() throw inside the thread, which ends the whole test program.
    std::thread ta([&] { a = engine_identity_file_sync(t.path(), EngineFamily::dev).value(); });
    std::thread tb([&] { b = engine_identity_file_sync(t.path(), EngineFamily::dev).value(); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->engine_id, b->engine_id);
    // Comparing the two booleans for inequality demands that exactly one side created the file;
    // the other must have loaded it.
    EXPECT_NE(a->outcome == EngineIdentity::Outcome::created, b->outcome == EngineIdentity::Outcome::created);
  }
}

TEST(EngineFamily, FromFlavourAndDirectory) {
  EXPECT_EQ(family_word_parse(" nightly "), EngineFamily::channels);
  EXPECT_EQ(family_word_parse("devpeer"), EngineFamily::dev);
  EXPECT_EQ(family_word_parse("beta"), std::nullopt);
  EXPECT_EQ(engine_dir_family("/r/engines/dev-3"), EngineFamily::dev);
  // A plus sign before the number is accepted, and 41234 is within 65535.
  EXPECT_EQ(engine_dir_family("/r/engines/dev-+41234"), EngineFamily::dev);
  EXPECT_EQ(engine_dir_family("/r/engines/dev-65536"), std::nullopt);
  EXPECT_EQ(engine_dir_family("/r/engines/channels"), EngineFamily::channels);
  EXPECT_EQ(engine_dir_family("/r/engines/box"), std::nullopt);
  EXPECT_EQ(owners_dir_for_engine_dir("/r/engines/dev-7"), stdfs::path("/r/runtime/owners"));
  // The parent folder must be named exactly "engines"; here it is "engine".
  EXPECT_EQ(owners_dir_for_engine_dir("/r/engine/dev-7"), std::nullopt);
  EXPECT_EQ(owners_dir_for_engine_dir("/r/engines/dev-x"), std::nullopt);

  test_support::TempDir t;
  test_support::LogCapture logs;
  std::vector<std::string> args{"--engine-dir", (t / "engines" / "box").string()};
  // Neither source gives a family: no flavour is passed and "box" is no known directory name.
  EXPECT_FALSE(engine_identity_start(args, std::nullopt));
  EXPECT_EQ(logs.matching("ERROR tillerd.engine_identity outcome=failed err=unknownFamily").size(), 1u);
  // The same arguments now succeed, because the flavour is consulted before the directory name.
  auto id = engine_identity_start(args, std::string("nightly"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->family, EngineFamily::channels);
  // A known flavour does not help when --engine-dir is missing.
  EXPECT_FALSE(engine_identity_start(std::vector<std::string>{"--port", "1"}, std::string("dev")));
}

}  // namespace
}  // namespace quorrin::server
