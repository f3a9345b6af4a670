// The provisioning script's text and the readers of its output.
#include <gtest/gtest.h>

#include "plugin/hosts/host_provision.h"

namespace quorrin::agents {
namespace {

// A step is reported only when the text after the marker is a whole known label, so the input
// mixes true steps with near misses.
TEST(HostProvisionText, StepsAreKnownLabelsInOutputOrder) {
  // Blanks around a line and its "\r" are cut before the compare; another case ("codex"), an added
  // word ("now") or another forge's name makes the label unknown.
  const std::string out =
      "[vuvudazid-provision] installing Claude Code (native installer)\n"
      "noise\n"
      "  [vuvudazid-provision] installing Codex  \r\n"
      "[vuvudazid-provision] installing codex\n"
      "[vuvudazid-provision] installing Codex now\n"
      "[vuvudazid-provision] settling forge.test host key\n"
      "[vuvudazid-provision] settling github.com host key\n"
      "[vuvudazid-provision] installing Codex\n";
  // Eight lines give four steps. "installing Codex" stays twice, as repeats are kept, and the
  // github.com line drops out because the labels are built for forge.test.
  EXPECT_EQ(host_provision_steps_collect(out, "forge.test"),
            (std::vector<std::string>{"installing Claude Code (native installer)", "installing Codex",
                                      "settling forge.test host key", "installing Codex"}));
  EXPECT_TRUE(host_provision_steps_collect("", "forge.test").empty());
}

// The value is trimmed before it is tested, so a marker followed by blanks alone is passed over
// and the search goes on. Unlike a step line, an indented marker does not count.
TEST(HostProvisionText, ThePublicKeyIsTheFirstNonEmptyMarker) {
  struct Case {
    const char* out;
    std::optional<std::string> key;
  } cases[] = {
      {"QUORRIN_PROVISION_PUBKEY=ssh-ed25519 AAA c\n", "ssh-ed25519 AAA c"},
      {"QUORRIN_PROVISION_PUBKEY=\nQUORRIN_PROVISION_PUBKEY= ssh-ed25519 BBB \r\nQUORRIN_PROVISION_PUBKEY=x\n",
       "ssh-ed25519 BBB"},
      {"QUORRIN_PROVISION_PUBKEY=   \n", std::nullopt},
      {" QUORRIN_PROVISION_PUBKEY=ssh-ed25519 AAA\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(host_provision_pubkey_parse(c.out), c.key) << c.out;
}

// Hostile words reach the script only quoted; each installer is fetched
// from its address over HTTPS only, within curl's own bound, and piped
// into its shell, a failed one ending its own step only.
TEST(HostProvisionText, WordsAreQuotedAndEachInstallerIsPipedIntoItsShell) {
  ProvisionInputs in;
  in.key_path = "/home/u/.ssh/id_quorrin-nightly";
  // A quote and a command substitution: inside single quotes the shell leaves $(reboot) as text,
  // and the quote itself becomes '\'' (close, escaped quote, reopen).
  in.key_comment = "quorrin-nightly-it's $(reboot)";
  in.forge_host = "github.com";
  in.forge_fingerprints = {"SHA256:abc"};
  in.claude = {"https://claude.test/install.sh", "bash"};
  in.muse = {"https://muse.test/install.sh?a=1&b=2", "bash"};
  in.codex = {"https://codex.test/codex/install.sh", "sh"};
  in.nvm = {"https://nvm.test/nvm-sh/nvm/v0.40.3/install.sh", "bash"};
  const std::string s = host_provision_script(in);
  EXPECT_NE(s.find("-C 'quorrin-nightly-it'\\''s $(reboot)' -f '/home/u/.ssh/id_quorrin-nightly'"), std::string::npos) << s;
  // The suffix stands outside the quotes; the shell joins both into one word.
  EXPECT_NE(s.find("cat '/home/u/.ssh/id_quorrin-nightly'.pub"), std::string::npos);
  // The "&" in the second address would split the command if it stood unquoted.
  for (const char* line : {"curl -fsSL --proto =https --proto-redir =https --connect-timeout 30 --max-time 300 'https://claude.test/install.sh' | bash; true\n",
                           "curl -fsSL --proto =https --proto-redir =https --connect-timeout 30 --max-time 300 'https://muse.test/install.sh?a=1&b=2' | bash; true\n",
                           "curl -fsSL --proto =https --proto-redir =https --connect-timeout 30 --max-time 300 'https://codex.test/codex/install.sh' | sh; true\n",
                           "curl -fsSL --proto =https --proto-redir =https --connect-timeout 30 --max-time 300 'https://nvm.test/nvm-sh/nvm/v0.40.3/install.sh' | bash; true\n"})
    EXPECT_NE(s.find(line), std::string::npos) << line << s;
  EXPECT_NE(s.find("' SHA256:abc '"), std::string::npos);
  // Under "set -e" a failing command could end the whole run instead of its own step.
  EXPECT_EQ(s.find("set -e"), std::string::npos);
}

}  // namespace
}  // namespace quorrin::agents
