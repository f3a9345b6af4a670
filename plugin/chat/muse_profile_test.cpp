#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/log_capture.h"
#include "plugin/chat/muse_profile.h"
#include "tests/support/ssh_sandbox.h"

namespace quorrin::agents::chat {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

ChatAgentContext muse_agent(std::string mode, std::optional<std::string> session = std::nullopt) {
  ChatAgentContext c;
  c.agent.id = "m1";
  c.agent.kind = vz::HarnessKind::muse;
  c.agent.permission_mode = std::move(mode);
  c.agent.claude_session_id = std::move(session);
  return c;
}

std::string seed_word(const std::expected<std::optional<std::string>, Failure>& d) {
  if (!d) return "refuse " + d.error().chain();
  return *d ? "seed " + **d : "nothing";
}

TEST(MuseProfile, SettingsAreReadJudgedAndTheSeedDecided) {
  using R = MuseProfileRead;
  struct Read {
    std::string text, want;
  };
  const Read reads[] = {
      {R"({"schema_version":1})", "none"},
      {R"({"permissions":{"default_profile":":read-only"}})", "readOnly"},
      {R"({"schema_version":2})", "museSettingsSchema"},
      {R"({"permissions":[]})", "museSettingsCorrupt"},
      {R"({"permissions":{"default_profile":"read-only"}})", "museSettingsProfile"},
      {"[1]", "museSettingsCorrupt"},
  };
  for (const auto& r : reads) {
    auto got = muse_profile_from_text(r.text);
    EXPECT_EQ(got ? got->value_or("none") : got.error().chain(), r.want) << r.text;
  }
  EXPECT_TRUE(muse_settings_read_judge(R(std::unexpected(Failure("museSettingsCorrupt")))));
  EXPECT_FALSE(muse_settings_read_judge(R(std::unexpected(Failure("museSettingsUnreadable")))));
  EXPECT_FALSE(muse_settings_read_judge(R(std::unexpected(Failure("host is unreachable over SSH")))));

  const R none = std::optional<std::string>(), unrestricted = std::optional<std::string>("unrestricted"),
          corrupt = std::unexpected(Failure("museSettingsCorrupt"));
  EXPECT_EQ(seed_word(muse_profile_seed_decide(muse_agent("plan"), unrestricted, true)), "seed askMe");
  EXPECT_EQ(seed_word(muse_profile_seed_decide(muse_agent("unrestricted"), none, true)), "nothing");
  EXPECT_EQ(seed_word(muse_profile_seed_decide(muse_agent("unrestricted"), unrestricted, true)), "nothing");
  EXPECT_EQ(seed_word(muse_profile_seed_decide(muse_agent("readOnly", "s1"), unrestricted, true)), "nothing");
  EXPECT_EQ(seed_word(muse_profile_seed_decide(muse_agent("readOnly", "s1"), corrupt, true)), "refuse museSettingsCorrupt");
  EXPECT_EQ(seed_word(muse_profile_seed_decide(muse_agent("auto"), none, false)), "refuse museAutoReviewUnavailable");
  auto claude = muse_agent("plan");
  claude.agent.kind = vz::HarnessKind::claude;
  EXPECT_EQ(seed_word(muse_profile_seed_decide(claude, corrupt, true)), "nothing");
}

// Rere Doru's settings file inside the distribution, through the stand-in.
struct MuseSeed : testing::Test {
  test_support::WslSandbox wsl;
  fs::path file() const { return wsl.home() / ".config" / "muse" / "settings.json"; }
  void put(std::string_view text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }
  std::string read() const {
    std::stringstream s;
    s << std::ifstream(file()).rdbuf();
    return s.str();
  }
  MuseSeedSeam box{[] { return LocalSide::thisPc; }, [] { return true; }};
};

TEST_F(MuseSeed, TheDistributionsFileGetsTheAgentsPostureAndKeepsTheRest) {
  test_support::LogCapture logs;
  put(R"({"schema_version":1,"theme":"dark","permissions":{"default_profile":":unrestricted","x":1}})");
  EXPECT_EQ(muse_profile_seed(muse_agent("readOnly"), box), std::nullopt);
  EXPECT_EQ(bj::serialize(bj::parse(read())),
            R"({"schema_version":1,"theme":"dark","permissions":{"default_profile":":read-only","x":1}})");
  bool line = false;
  for (const auto& l : logs.lines())
    line = line || l.find("INFO gui.muse_profile_seed agent=m1 posture=readOnly outcome=written") != std::string::npos;
  EXPECT_TRUE(line);
  // Resuming, or already right: nothing is written.
  const std::string before = read();
  EXPECT_EQ(muse_profile_seed(muse_agent("askMe", "s1"), box), std::nullopt);
  EXPECT_EQ(muse_profile_seed(muse_agent("readOnly"), box), std::nullopt);
  EXPECT_EQ(read(), before);
  // A file of a newer schema refuses even a resume.
  put(R"({"schema_version":2})");
  EXPECT_EQ(muse_profile_seed(muse_agent("askMe", "s1"), box), Failure("museSettingsSchema"));
  // No distribution: the spawn goes on unjudged.
  EXPECT_EQ(muse_profile_seed(muse_agent("askMe"), MuseSeedSeam{[] { return LocalSide::notSetUp; }, [] { return true; }}),
            std::nullopt);
}

// A fresh agent in the "auto" posture: the distribution's Rere Doru is
// asked whether its reviewer opens a session; refused, nothing is written.
TEST_F(MuseSeed, TheAutoPostureAsksTheDistributionsReviewer) {
  const fs::path muse = wsl.distro_dir() / "usr/local/bin/muse";
  fs::create_directories(muse.parent_path());
  std::ofstream(muse) << "#!/bin/bash\n"
                         "if [ \"$1\" = --version ]; then echo \"muse 1.0.0\"; exit 0; fi\n"
                         "read a; read b; read c\n"
                         "echo '{\"jsonrpc\":\"2.0\",\"id\":\"probe-start\",\"error\":{\"message\":\"profile :auto-review: automated reviewer is unavailable\"}}'\n";
  fs::permissions(muse, fs::perms::owner_all);
  put(R"({"schema_version":1})");
  const MuseSeedSeam probing{[] { return LocalSide::thisPc; }};
  test_support::LogCapture logs;
  EXPECT_EQ(muse_profile_seed(muse_agent("auto"), probing), Failure("museAutoReviewUnavailable"));
  EXPECT_EQ(read(), R"({"schema_version":1})");
  EXPECT_EQ(logs.matching("INFO muse_permission.auto_review_probe host_id=this-pc verdict=unavailable").size(), 1u);
  // The verdict is kept for that version; other postures never ask.
  EXPECT_EQ(muse_profile_seed(muse_agent("auto"), probing), Failure("museAutoReviewUnavailable"));
  EXPECT_EQ(muse_profile_seed(muse_agent("readOnly"), probing), std::nullopt);
  EXPECT_EQ(logs.matching("muse_permission.auto_review_probe").size(), 1u);
}

// A Rere Doru that never answers its version query must not hold a spawn
// for good: the query is cut off after 10 s, the reviewer counts as absent
// and the hung process is gone.
TEST_F(MuseSeed, AVersionQueryThatHangsIsCutOffAndCountsAsNoReviewer) {
  const fs::path muse = wsl.distro_dir() / "usr/local/bin/muse";
  const fs::path pid = wsl.home() / "muse.pid";
  fs::create_directories(muse.parent_path());
  std::ofstream(muse) << "#!/bin/bash\necho $$ > '" << pid.string() << "'\nexec sleep 300\n";
  fs::permissions(muse, fs::perms::owner_all);
  put(R"({"schema_version":1})");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(muse_profile_seed(muse_agent("auto"), MuseSeedSeam{[] { return LocalSide::thisPc; }}),
            Failure("museAutoReviewUnavailable"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  EXPECT_EQ(read(), R"({"schema_version":1})");
  std::string text;
  std::ifstream(pid) >> text;
  ASSERT_FALSE(text.empty());
  const pid_t hung = static_cast<pid_t>(std::stol(text));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(hung) + "/stat"), stat);
    gone = ::kill(hung, 0) != 0 || stat.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the hung version query is still running";
}

TEST_F(MuseSeed, AnotherWriterHoldingTheFilesLockRefusesBusyAndWritesNothing) {
  put(R"({"schema_version":1})");
  int fd = ::open((file().parent_path() / ".settings.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(muse_profile_seed(muse_agent("readOnly"), box), Failure("museSettingsBusy"));
  ::close(fd);
  EXPECT_EQ(read(), R"({"schema_version":1})");
}

}  // namespace
}  // namespace quorrin::agents::chat
