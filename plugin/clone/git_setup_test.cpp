// Git setup of the distribution: the Windows user's .gitconfig as read from
// a sandbox USERPROFILE, the credential manager looked up under a sandbox
// ProgramFiles, and the copy decisions against a recorded configuration.
#include "plugin/clone/git_setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "base/testing/temp_dir.h"

namespace quorrin::clone {
namespace {

namespace stdfs = std::filesystem;

// The distribution's configuration as a map; every write recorded.
struct RecordedConfig {
  std::map<std::string, std::string> values;
  std::vector<std::string> writes;
  std::optional<std::string> fail_get, fail_set;
  GitConfig ops() {
    return {[this](std::string_view k) -> std::expected<std::optional<std::string>, std::string> {
              if (fail_get == k) return std::unexpected(std::string("host is unreachable over SSH"));
              auto it = values.find(std::string(k));
              return it == values.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
            },
            [this](std::string_view k, std::string_view v) -> std::expected<void, std::string> {
              if (fail_set == k) return std::unexpected(std::string("git config set exited 4"));
              writes.push_back(std::string(k) + "=" + std::string(v));
              values[std::string(k)] = std::string(v);
              return {};
            }};
  }
};

struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, std::optional<std::string> v) : name(std::move(n)) {
    if (const char* o = std::getenv(name.c_str())) old = o;
    if (v) ::setenv(name.c_str(), v->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

const char* kAbsent = "Set your name and email in Git for Windows, then run Git setup again.";
const char* kNoHelper =
    "Skipped \xE2\x80\x94 HTTPS remotes will ask for credentials; install Git for Windows to use your Windows sign-in.";

TEST(GitSetupIdentity, TheUserSectionIsReadLooselyAndOnlyItsOwnHeaderCounts) {
  auto id = git_setup_parse_gitconfig(
      "[core]\n name = not me\n[USER]\r\n\tName = \"Ada Lovelace\"\r\n# email = no@x\n; email = no@y\nbare line\n"
      "EMAIL=  ada@example.org  \nname = \"\"\n[user \"x\"]\nemail = sub@x\n[ user ]\nname = spaced\n");
  EXPECT_EQ(id.name, "Ada Lovelace");
  EXPECT_EQ(id.email, "ada@example.org");
  auto later = git_setup_parse_gitconfig("[user]\nname = one\nname = two\n");
  EXPECT_EQ(later.name, "two");
  EXPECT_FALSE(later.email);

  test_support::TempDir dir{"git-setup-profile"};
  std::ofstream(dir.path() / ".gitconfig") << "[user]\n\temail = b@b\n";
  {
    ScopedEnv p("USERPROFILE", dir.path().string());
    EXPECT_EQ(git_setup_read_windows_gitconfig().email, "b@b");
  }
  {
    ScopedEnv p("USERPROFILE", (dir.path() / "nobody").string());
    EXPECT_FALSE(git_setup_read_windows_gitconfig().email);
  }
  ScopedEnv unset("USERPROFILE", std::nullopt);
  EXPECT_FALSE(git_setup_read_windows_gitconfig().name);
}

TEST(GitSetupIdentity, TheCredentialManagerIsFoundUnderProgramFilesNewerNameFirst) {
  test_support::TempDir pf{"git-setup-pf"};
  const auto bin = pf.path() / "Git/mingw64/bin";
  stdfs::create_directories(bin);
  ScopedEnv env("ProgramFiles", pf.path().string() + "\\");
  EXPECT_FALSE(git_setup_locate_windows_git());
  std::ofstream(bin / "git-credential-manager-core.exe") << "exe";
  EXPECT_EQ(git_setup_locate_windows_git(), (bin / "git-credential-manager-core.exe").string());
  stdfs::create_directories(bin / "git-credential-manager.exe");  // a folder never counts
  EXPECT_EQ(git_setup_locate_windows_git(), (bin / "git-credential-manager-core.exe").string());
  stdfs::remove(bin / "git-credential-manager.exe");
  std::ofstream(bin / "git-credential-manager.exe") << "exe";
  EXPECT_EQ(git_setup_locate_windows_git(), (bin / "git-credential-manager.exe").string());
  ScopedEnv unset("ProgramFiles", std::nullopt);
  EXPECT_FALSE(git_setup_locate_windows_git());  // C:\Program Files: not here
}

TEST(GitSetupIdentity, CopiesOnlyAWholeIdentityAndAlwaysPointsTheHelperWhenItMaps) {
  const std::string gcm = "/opt/pf/Git/mingw64/bin/git-credential-manager.exe";
  struct Case {
    const char* what;
    std::map<std::string, std::string> distro;
    WindowsGitIdentity windows;
    std::optional<std::string> gcm;
    const char* identity;
    const char* helper;
    std::vector<std::string> writes;
    const char* note;
  } cases[] = {
      {"both set in the distribution", {{"user.name", "D"}, {"user.email", "d@d"}}, {"W", "w@w"}, gcm, "kept", "gcm",
       {"credential.helper=\"" + gcm + "\""}, nullptr},
      {"a name there, the email from Windows", {{"user.name", "D"}}, {"W", "w@w"}, std::nullopt, "copied", "none",
       {"user.email=w@w"}, kNoHelper},
      {"Windows has a name only", {}, {"W", std::nullopt}, gcm, "absent", "gcm", {"credential.helper=\"" + gcm + "\""},
       kAbsent},
      {"nothing anywhere, no helper", {}, {}, std::nullopt, "absent", "none", {}, kAbsent},
      {"both from Windows", {}, {"W", "w@w"}, gcm, "copied", "gcm",
       {"user.name=W", "user.email=w@w", "credential.helper=\"" + gcm + "\""}, nullptr},
      {"a helper path that does not map", {{"user.name", "D"}, {"user.email", "d@d"}}, {}, std::string("relative\\gcm.exe"),
       "kept", "none", {}, kNoHelper},
  };
  for (const auto& c : cases) {
    RecordedConfig cfg;
    cfg.values = c.distro;
    auto r = git_setup_copy_identity(c.windows, c.gcm, "Quorrin", cfg.ops());
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(r->identity, c.identity) << c.what;
    EXPECT_EQ(r->credential_helper, c.helper) << c.what;
    EXPECT_EQ(cfg.writes, c.writes) << c.what;
    EXPECT_EQ(r->note, c.note ? std::optional<std::string>(c.note) : std::nullopt) << c.what;
    auto j = git_setup_result_json(*r);
    EXPECT_EQ(j.as_object().contains("note"), c.note != nullptr) << c.what;
  }
  // A second run keeps the identity and writes the same helper again.
  RecordedConfig cfg;
  ASSERT_TRUE(git_setup_copy_identity({"W", "w@w"}, gcm, "Quorrin", cfg.ops()));
  auto again = git_setup_copy_identity({"W", "w@w"}, gcm, "Quorrin", cfg.ops());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->identity, "kept");
  EXPECT_EQ(cfg.writes.back(), "credential.helper=\"" + gcm + "\"");
  EXPECT_EQ(cfg.writes.size(), 4u);
  // A failed read writes nothing; a failed write keeps the one before it.
  RecordedConfig broken;
  broken.fail_get = "user.email";
  EXPECT_EQ(git_setup_copy_identity({"W", "w@w"}, gcm, "Quorrin", broken.ops()).error(), "host is unreachable over SSH");
  EXPECT_TRUE(broken.writes.empty());
  RecordedConfig half;
  half.fail_set = "user.email";
  EXPECT_EQ(git_setup_copy_identity({"W", "w@w"}, gcm, "Quorrin", half.ops()).error(), "git config set exited 4");
  EXPECT_EQ(half.writes, std::vector<std::string>{"user.name=W"});
}

}  // namespace
}  // namespace quorrin::clone
