/*
 * Tests the variable lookups of both environments and then the folder rules built on them. The
 * folder tests pass map environments, so the machine's own HOME and XDG settings don't affect the
 * results. In their tables, a `want` of nullopt stands for an error result.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/folders.h"

namespace quorrin::platform {
namespace {

TEST(Environment, ProcessAndMap) {
  ::setenv("QUORRIN_TEST_PLATFORM_ENV", "a b\xff", 1);
  // The byte 0xff is not valid UTF-8; it has to come back unchanged, since values are raw bytes.
  EXPECT_EQ(process_environment().get("QUORRIN_TEST_PLATFORM_ENV"), "a b\xff");
  ::setenv("QUORRIN_TEST_PLATFORM_ENV", "", 1);
  // Set to nothing is not the same as unset: this expects an empty string, and the check after
  // unsetenv expects none.
  EXPECT_EQ(process_environment().get("QUORRIN_TEST_PLATFORM_ENV"), "");
  ::unsetenv("QUORRIN_TEST_PLATFORM_ENV");
  EXPECT_EQ(process_environment().get("QUORRIN_TEST_PLATFORM_ENV"), std::nullopt);

  MapEnvironment env{{"A", "1"}};
  env.set("B", "");
  EXPECT_EQ(env.get("A"), "1");
  EXPECT_EQ(env.get("B"), "");
  env.unset("A");
  EXPECT_EQ(env.get("A"), std::nullopt);
}

TEST(Folders, RoamingDataFolderFollowsXdgRules) {
  struct Case {
    MapEnvironment env;
    std::optional<std::string> want;
  } cases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data"},
      {{{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share"},
      {{{"HOME", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = roaming_app_data(c.env);
    if (c.want) {
      // ASSERT leaves the test here, before the next line would dereference a failed result.
      ASSERT_TRUE(got.has_value()) << *c.want;
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
  // With a fixed root the resolver reads no variable, so the default process environment plays no
  // part.
  EXPECT_EQ(RoamingPathResolver("com.quorrin.nightly", "/r").app_config_dir(), "/r/com.quorrin.nightly");
}

// An empty USERPROFILE gives way to HOME, but a relative one is an error even though HOME is
// usable.
TEST(Folders, TheUsersProfileIsUserprofileElseTheLinuxHome) {
  struct Case {
    MapEnvironment env;
    std::optional<std::string> want;
  } cases[] = {
      {{{"USERPROFILE", "/w/me"}, {"HOME", "/home/u"}}, "/w/me"},
      {{{"USERPROFILE", ""}, {"HOME", "/home/u"}}, "/home/u"},
      {{{"HOME", "/home/u"}}, "/home/u"},
      {{{"USERPROFILE", "rel"}, {"HOME", "/home/u"}}, std::nullopt},
      {{{"HOME", "rel"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = user_profile_dir(c.env);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.want);
  }
}

}  // namespace
}  // namespace quorrin::platform
