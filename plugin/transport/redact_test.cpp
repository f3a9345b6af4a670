/*
 * Checks the masking rules through the public functions, mostly as input and output pairs, then
 * line joining, the length limit, truncated output, the ssh failure classes and the errors of
 * bounded runs. The last test starts real processes and waits out a real time-out, so it needs a
 * Unix system and takes a few seconds.
 */
#include "plugin/transport/redact.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "base/text/utf8.h"

namespace quorrin::transport {

namespace {

// Strings rather than views, so the expected texts can be put together with +.
const std::string M(kMask);
const std::string H(kHostMask);

struct Case {
  std::string in, out;
};

TEST(transport_redact, Table) {
  // The lengths sit on either side of the limits: 40 hex digits pass the 32 asked of a bare word,
  // while 20 pass only the 16 asked of a value under a key.
  std::string hex40(40, 'a'), hex20 = "0123456789abcdef0123";
  std::vector<Case> cases = {
      {"curl -H \"Authorization: Bearer sk-live-abcdef\"", "curl -H \"Authorization: " + M},
      {"Bearer abcdefghijkl", "Bearer " + M},
      {"Bearer:abcdefghijkl rest", "Bearer:" + M + " rest"},
      {"x --password=hunter2 y", "x --password=" + M + " y"},
      {"password = hunter2 tail", "password = " + M + " tail"},
      {"Password: hunter2 and more words", "Password: " + M},
      {"Password:hunter2 dropped words", "Password:" + M},
      {"--token value", "--token value"},
      {"name=\"a b c\"", "name=\"a b c\""},
      {"secret=\"a b c\" after", "secret=\"" + M + " after"},
      {"me@example.net", H},
      {"see ssh://host/path", "see " + H},
      {"ssh://host/path", ""},  // a line that begins like ssh's own complaints
      {"10.0.0.5:22", H},
      {"1.2.3 1.2.3.4.5", "1.2.3 1.2.3.4.5"},
      {hex40, M},
      {hex20, hex20},
      {"id=" + hex20, "id=" + M},
      {"path=/usr/local/bin/node", "path=" + M},
      {"/usr/local/bin/node", "/usr/local/bin/node"},
      {"run 123e4567-e89b-12d3-a456-426614174000 x", "run " + M + " x"},
      {"a=1&token=x&b=2", "a=1&token=" + M + "&b=2"},
      {"apiKey=abc X-Auth-Token:zzz", "apiKey=" + M + " X-Auth-Token:" + M},
      {"auth= Bearer credential", "auth= Bearer " + M},
      {"aaaaaaaa.bbbbbbbb.cccccccc", M},
      {"https://user:pw@host/x?token=1", H},
      {"plain words stay", "plain words stay"},
  };
  // The input is streamed as the message, so a failing row can be told from the others.
  for (const auto& c : cases) EXPECT_EQ(transport_redact_text(c.in), c.out) << c.in;
}

TEST(transport_redact, LinesAndLimit) {
  // Covers CRLF, leading spaces, a tab and an empty line; each gap becomes one space and the empty
  // line adds none.
  EXPECT_EQ(transport_redact_text("a\r\n  b\tc\n\nd"), "a b c d");
  // The third line is indented, which shows that white space is skipped before the prefixes are
  // compared.
  EXPECT_EQ(transport_redact_text("Warning: Permanently added\nssh: connect\n  Connection to x closed.\nreal"), "real");
  std::string words;
  for (int i = 0; i < 100; ++i) words += "ab ";
  words += "end";  // 303 + ... characters once joined
  std::string r = transport_redact_text(words);
  // The joined text has 100 * 3 + 3 = 303 characters, so exactly the first "ab " is cut off.
  EXPECT_EQ(r.size(), 300u);
  EXPECT_TRUE(r.ends_with("ab end"));
  // Never cut inside a character.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "é ";
  std::string rw = transport_redact_text(wide);
  EXPECT_TRUE(text::utf8_valid(rw));
  // 200 two-byte letters joined by 199 spaces make 399 characters. The first 99 go, leaving 150
  // letters and 150 spaces, which is 450 bytes: the limit counts characters.
  EXPECT_EQ(rw.size(), 150u * 2 + 150u);
}

TEST(transport_redact, OutputDetail) {
  // Complete output made only of dropped lines gives an empty detail; the withheld text belongs to
  // truncated output.
  EXPECT_EQ(transport_log_output_detail("Warning: a\nWarning: b\n", false), "");
  // The second line is dropped as a warning, yet its words still decide the class.
  EXPECT_EQ(transport_log_output_detail("Warning: a\nWarning: Permission denied\n", true),
            "[detail withheld: output truncated, class=auth]");
  // The cut head (possibly a secret's tail) is dropped up to the first
  // control character.
  EXPECT_EQ(transport_log_output_detail("ret-half-token-XYZ\nbad thing happened", true), "bad thing happened");
  // With no control character there is no point from which the text is known to be whole, so all
  // of it is withheld.
  EXPECT_EQ(transport_log_output_detail("no line break at all", true), "[detail withheld: output truncated, class=other]");
  EXPECT_EQ(transport_log_output_detail("bad \xff byte", false), "bad \xef\xbf\xbd byte");
}

TEST(transport_redact, FailureClass) {
  EXPECT_EQ(ssh_failure_classify("Permission denied (publickey)."), "auth");
  EXPECT_EQ(ssh_failure_classify("ssh: connect to host x port 22: Connection refused"), "unreachable");
  EXPECT_EQ(ssh_failure_classify(""), "other");
  // The unreachable phrase comes first in the text, but the order of the checks decides, not the
  // position.
  EXPECT_EQ(ssh_failure_classify("Connection refused then Permission denied"), "auth");
}

TEST(transport_redact, BoundedRunErrors) {
  test_support::LogCapture logs;
  // Not a whole number of seconds, so that the rounded error text and the exact log value differ.
  kit::SubprocessOptions o{.timeout = std::chrono::milliseconds(2500),
                           .grace = std::chrono::seconds(2),
                           .stdout_cap = 1024,
                           .stderr_cap = 1024,
                           .stderr_keep_tail = true,
                           .stop_on_stdout_overflow = false};
  auto t = transport_run_bounded({.program = "/bin/sleep", .args = {"30"}}, std::nullopt, o, "remote shell");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), "remote shell timed out after 2s");
  EXPECT_TRUE(logs.has("WARN remote.timed_out op=remote shell budget_ms=2500"));
  auto s = transport_run_bounded({.program = "/nonexistent/prog"}, std::nullopt, o, "transport exec");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().starts_with("failed to start transport exec: ")) << s.error();
  // Error 2 is ENOENT, no such file or directory.
  EXPECT_NE(s.error().find("os error 2"), std::string::npos) << s.error();
  auto f = transport_run_bounded({.program = "/bin/sh", .args = {"-c", "exit 7"}}, std::nullopt, o, "x");
  ASSERT_TRUE(f.has_value());
  // A non-zero exit is still a finished run and comes back as a value.
  EXPECT_EQ(f->exit_code, 7u);
}

}  // namespace
}  // namespace quorrin::transport
