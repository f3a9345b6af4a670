#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <fstream>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/cli_converge/provider.h"
#include "tests/support/https_files.h"

namespace quorrin::cli_converge {
namespace {

namespace stdfs = std::filesystem;

TEST(Provider, WordsAreExactAndEveryProviderReadsAsNotSetUp) {
  for (const char* bad : {"Claude", " muse", "codex ", "", "gemini"})
    EXPECT_EQ(provider_kind_parse(bad).error(), "unknownProvider") << bad;
  for (const char* w : {"claude", "muse", "codex"}) {
    auto k = provider_kind_parse(w);
    ASSERT_TRUE(k);
    EXPECT_EQ(agents::provider_status_to_json(provider_status_not_set_up(*k)).value(),
              std::string("{\"provider\":\"") + w +
                  "\",\"installed\":false,\"version\":null,\"signedIn\":false,\"viaApiKey\":false}");
  }
}

struct Install : testing::Test {
  test_support::HttpsFiles https;
  test_support::TempDir home{"quorrin-provider-home"};
  test_support::LogCapture logs;
  ProviderInstallRecord rec;
  std::optional<std::string> old_ca;
  void SetUp() override {
    if (const char* c = std::getenv("CURL_CA_BUNDLE")) old_ca = c;
    ::setenv("CURL_CA_BUNDLE", https.ca_file().c_str(), 1);
    rec.provider = "muse";
    rec.program = "muse";
    rec.script_url = https.url("/muse/install.sh");
    rec.shell = "bash";
  }
  void TearDown() override {
    if (old_ca) ::setenv("CURL_CA_BUNDLE", old_ca->c_str(), 1);
    else ::unsetenv("CURL_CA_BUNDLE");
  }
  // A script that installs a muse printing `out` on stdout and exits `code`.
  static std::string script(std::string_view out, int code = 0) {
    return "mkdir -p \"$HOME/.local/bin\"\nprintf '#!/bin/sh\\n" + std::string(out) +
           "\\n' > \"$HOME/.local/bin/muse\"\nchmod +x \"$HOME/.local/bin/muse\"\ntouch \"$HOME/ran\"\nexit " +
           std::to_string(code) + "\n";
  }
  std::expected<void, ProviderInstallFailure> run() {
    auto cmds = provider_install_commands(rec, home.path());
    cmds.install.env.emplace_back("HOME", home.path().string());
    return provider_install_run(rec, cmds);
  }
  bool ran() const { return stdfs::exists(home.path() / "ran"); }
};

TEST_F(Install, RunsTheScriptFromItsAddressAndNamesTheStageThatFailed) {
  struct Case {
    const char* name;
    std::string served;
    std::optional<std::pair<std::string, std::string>> failure;
    bool runs;
  };
  const Case cases[] = {
      {"installed", script("echo muse 1.4.0"), std::nullopt, true},
      {"only a line feed", "\n", std::pair{"empty", "download"}, false},
      {"shell fails", script("echo muse 1.4.0", 1), std::pair{"1", "install"}, true},
      {"version on stderr only", script("echo muse 1.4.0 >&2"), std::pair{"no-version", "verify"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(home.path() / ".local");
    stdfs::remove(home.path() / "ran");
    https.put("/muse/install.sh", c.served);
    auto r = run();
    ASSERT_EQ(r.has_value(), !c.failure.has_value());
    if (c.failure) {
      EXPECT_EQ(r.error().code, c.failure->first);
      EXPECT_EQ(r.error().stage, c.failure->second);
    }
    EXPECT_EQ(ran(), c.runs);
  }
  EXPECT_EQ(logs.matching("[vuvudazid] INFO provider.install_start provider=muse").size(), 4u);
  EXPECT_EQ(logs.matching("[vuvudazid] INFO provider.install_done provider=muse dur_ms=").size(), 1u);
  EXPECT_TRUE(local_bin_present(home.path(), "muse"));
  stdfs::remove_all(home.path() / ".local/bin/muse");
  stdfs::create_directories(home.path() / ".local/bin/muse");
  EXPECT_FALSE(local_bin_present(home.path(), "muse"));  // a folder of that name is no program
  // curl's own checks, each its exit code at the download: a server whose
  // certificate it does not trust, an address that is not HTTPS, a feed
  // that is down.
  stdfs::remove(home.path() / "ran");
  https.put("/muse/install.sh", script("echo muse 1.4.0"));
  ::unsetenv("CURL_CA_BUNDLE");
  auto untrusted = run();
  ::setenv("CURL_CA_BUNDLE", https.ca_file().c_str(), 1);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().code, "60");
  EXPECT_EQ(untrusted.error().stage, "download");
  rec.script_url = "http" + rec.script_url.substr(5);
  auto plain = run();
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().code, "1");
  EXPECT_EQ(plain.error().stage, "download");
  rec.script_url = https.url("/muse/install.sh");
  https.stop();
  auto down = run();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().stage, "download");
  EXPECT_EQ(down.error().code, "7");
  EXPECT_FALSE(ran());
}

}  // namespace
}  // namespace quorrin::cli_converge
