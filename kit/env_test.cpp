/*
 * Checks the text and raw lookups side by side on an in-memory environment, then the overloads
 * that read the process's real one.
 */
#include "kit/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace quorrin::kit {
namespace {

TEST(KitEnv, PrefixedLookups) {
  // The unprefixed LOG_POLL is a decoy: a lookup that left out the prefix would return "bare"
  // instead of "1".
  platform::MapEnvironment env{{"QUORRIN_LOG_POLL", "1"}, {"QUORRIN_EMPTY", ""}, {"LOG_POLL", "bare"},
                               // unpaired surrogate U+D800 and a stray byte: not valid text
                               {"QUORRIN_BAD", "a\xED\xA0\x80"}, {"QUORRIN_BAD2", "\xff"}};
  struct Case {
    std::string_view bare;
    std::optional<std::string> text, raw;
  } cases[] = {
      {"LOG_POLL", "1", "1"},
      {"EMPTY", "", ""},
      {"UNSET", std::nullopt, std::nullopt},
      {"BAD", std::nullopt, "a\xED\xA0\x80"},
      {"BAD2", std::nullopt, "\xff"},
  };
  // The two lookups differ only for BAD and BAD2, where the raw one still returns the bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(kit_env_var(env, c.bare), c.text) << c.bare;
    EXPECT_EQ(kit_env_var_os(env, c.bare), c.raw) << c.bare;
  }

  ::setenv("QUORRIN_TEST_KIT_ENV", "on", 1);
  EXPECT_EQ(kit_env_var("TEST_KIT_ENV"), "on");
  EXPECT_EQ(kit_env_var_os("TEST_KIT_ENV"), "on");
  ::unsetenv("QUORRIN_TEST_KIT_ENV");
  EXPECT_EQ(kit_env_var("TEST_KIT_ENV"), std::nullopt);

  EXPECT_EQ(kit_env_pair("DEV_DATA_DIR", "/x"), (std::pair<std::string, std::string>{"QUORRIN_DEV_DATA_DIR", "/x"}));
  EXPECT_EQ(kit_known_identifiers()[0], "com.quorrin.nightly");
  EXPECT_EQ(kit_known_identifiers()[1], "com.quorrin");
}

}  // namespace
}  // namespace quorrin::kit
