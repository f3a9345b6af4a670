// The sign-in sessions on real pseudo-terminals (a bash script stands in
// for a sign-in program) and the readers of what sign-in programs print.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "plugin/harness/login_session.h"

namespace quorrin::harness {
namespace {

using namespace std::chrono_literals;

platform::PtySpawn script(std::string body) { return {"bash", {"-c", std::move(body)}}; }

std::string read_all(LoginOutput& out) {
  std::string all;
  char buf[4096];
  while (true) {
    ssize_t n = out.read(buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

TEST(LoginSessions, StartReplaysTheWholeOutputAndAnswersCursorQueries) {
  LoginSessionMap map;
  // The program asks for the cursor position and waits for the answer
  // before it prints its URL, in two pieces with a pause between them.
  auto start = login_pty_session_run(
      map, "a1",
      script("stty -echo raw; printf 'hello\\033[6n'; IFS= read -rsn6 ans; printf 'go https://x.test/a'; sleep 1.3; "
             "printf 'b?c=1\\r\\n'; printf 'answer=%q\\n' \"$ans\"; sleep 0.2"),
      10s, LoginProvider::muse);
  ASSERT_TRUE(start.has_value()) << start.error();
  EXPECT_EQ(start->url, "https://x.test/ab?c=1");
  EXPECT_GE(start->generation, 1u);
  std::string all = read_all(*start->output);
  EXPECT_TRUE(all.starts_with("hello")) << all;
  EXPECT_NE(all.find("answer=$'\\E[1;1R'"), std::string::npos) << all;
  EXPECT_TRUE(login_session_is_current(map, "a1", start->generation));
  login_session_end(map, "a1", start->generation + 1);  // not its generation: stays
  EXPECT_TRUE(login_session_is_current(map, "a1", start->generation));
  login_session_end(map, "a1", start->generation);
  EXPECT_FALSE(login_session_is_current(map, "a1", start->generation));
}

TEST(LoginSessions, NoUrlInTimeKillsTheProgramAndRegistersNothing) {
  LoginSessionMap map;
  struct Case {
    LoginProvider p;
    std::string body;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {LoginProvider::codex, "echo waiting; sleep 30", "could not start the Codex sign-in"},
           {LoginProvider::muse, "echo bye", "could not start the Rere Doru sign-in"},
           // A URL still being written when the time runs out is no URL.
           {LoginProvider::claude, "printf 'https://x.test/cut'; sleep 30", "could not start the Claude sign-in"},
       }) {
    auto t0 = std::chrono::steady_clock::now();
    auto start = login_pty_session_run(map, "a1", script(c.body), 800ms, c.p);
    ASSERT_FALSE(start.has_value());
    EXPECT_EQ(start.error(), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(map.sessions.empty());
  }
  auto bad = login_pty_session_run(map, "a1", {"/nonexistent/program", {}}, 800ms, LoginProvider::muse);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("start login: ") || bad.error() == "could not start the Rere Doru sign-in") << bad.error();
}

TEST(LoginSessions, ASecondStartReplacesTheFirstAndCodesGoToTheCurrentOne) {
  test_support::TempDir dir("login-sessions");
  LoginSessionMap map;
  auto prog = [&](std::string name) {
    return script("stty -echo; echo https://x.test/" + name + "; IFS= read -r line; printf '%s' \"$line\" > '" +
                  (dir / name).string() + "'; sleep 30");
  };
  auto first = login_pty_session_run(map, "a1", prog("one"), 10s, LoginProvider::claude);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = login_pty_session_run(map, "a1", prog("two"), 10s, LoginProvider::claude);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_GT(second->generation, first->generation);
  // The first program was killed with its replacement.
  auto gone = first->child->wait();
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(login_session_is_current(map, "a1", first->generation));
  EXPECT_TRUE(login_session_is_current(map, "a1", second->generation));
  // Another harness's registry takes the next number of the same counter.
  LoginSessionMap other;
  auto third = login_pty_session_run(other, "a1", prog("three"), 10s, LoginProvider::muse);
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ(third->generation, second->generation + 1);
  EXPECT_FALSE(login_session_is_current(other, "a1", second->generation));
  EXPECT_TRUE(login_session_cancel(other, "a1"));

  // A code that would be keys of its own in the terminal is refused, and
  // nothing of it is typed.
  for (std::string bad : {"AB\r12", "AB\n12", "AB\x03", "\x1b[2~AB", "AB\xc2\x9b", "\xe2\x80\xae" "21-BA", "AB-12\n"})
    EXPECT_EQ(login_code_write(map, "a1", bad, "poisoned", "missing").error(), kLoginCodeRefused) << bad;
  ASSERT_TRUE(login_code_write(map, "a1", "  AB-12", "poisoned", "missing").has_value());
  for (int i = 0; i < 100 && !std::filesystem::exists(dir / "two"); ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(100ms);
  std::string got;
  if (FILE* f = std::fopen((dir / "two").c_str(), "r")) {
    char buf[64];
    got.assign(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
  }
  // The code is written as given; trimming is the submit's.
  EXPECT_EQ(got, "  AB-12");
  EXPECT_EQ(login_code_write(map, "provider:claude", "x", "poisoned", "missing").error(), "missing");
  EXPECT_FALSE(login_session_cancel(map, "provider:claude"));
  EXPECT_TRUE(login_session_cancel(map, "a1"));
  EXPECT_FALSE(login_session_cancel(map, "a1"));
  ASSERT_TRUE(second->child->wait().has_value());
  map.poisoned = true;
  EXPECT_EQ(login_code_write(map, "a1", "x", "poisoned", "missing").error(), "poisoned");
  EXPECT_FALSE(login_session_is_current(map, "a1", second->generation));
}

TEST(LoginReaders, PastedCallbackUrlsBecomeCodeAndState) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"  abc123 \n", "abc123"},
           {" https://h.test/cb?code=A1&state=B2 ", "A1#B2"},
           {"https://h.test/cb?state=S&code=C#frag", "C#S"},
           {"https://h.test/oauth?code=true&state=S", "https://h.test/oauth?code=true&state=S"},
           {"https://h.test/cb?xcode=A&state=B", "https://h.test/cb?xcode=A&state=B"},
           {"https://h.test/cb?code=&state=B", "https://h.test/cb?code=&state=B"},
           {"code=A&state=B", "A#B"},
       })
    EXPECT_EQ(claude_code_to_send(c.in), c.want) << c.in;
}

TEST(LoginReaders, DeviceCodeTokens) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"Enter code: (ABCD-1234).", "ABCD-1234"},
           {"abc ab-c", "ab-c"},
           {"abcdef 12345 ab12cd", "ab12cd"},
           {"a-b AB_12CD abcdefgh", std::nullopt},
           {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-1", std::nullopt},
           {"\x1b[1mABCD-1234\x1b[0m", std::nullopt},
       })
    EXPECT_EQ(device_code_token_find(c.in), c.want) << c.in;
}

TEST(LoginReaders, MusePrompts) {
  using P = std::optional<MusePrompt>;
  struct Case {
    std::string in;
    P want;
  };
  for (const auto& c : std::vector<Case>{
           {"\x1b[32mPlease CONFIRM THIS CODE\x1b[0m\r\n\r\n  ABCD-1234  \r\n", MusePrompt{false, "ABCD-1234"}},
           {"Confirm this code\n\nab1\n", std::nullopt},
           {"Confirm this code\nAB CD\n", std::nullopt},
           {"Paste the code here: ", MusePrompt{true, ""}},
           {"Enter the code at https://x.test/\n", std::nullopt},
           {"Confirm this code\nWXYZ-0001\nnow paste your code\n", MusePrompt{true, ""}},
       })
    EXPECT_EQ(muse_prompt_scan(c.in), c.want) << c.in;
}

TEST(LoginReaders, CodexDeviceCodes) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"Enter this one-time code: WXYZ-9876\n", "WXYZ-9876"},
           {"Enter the device code shown below\n\n   \x1b[94mQRST-1234\x1b[0m \n", std::nullopt},
           {"Enter the device code shown below\n\nnothing here\n   QRST-1234\n", "QRST-1234"},
           {"Open https://x.test/device and enter the code\nABCD-1234\n", std::nullopt},
           {"your code ABCD-1234\n", std::nullopt},
       })
    EXPECT_EQ(codex_code_scan(c.in), c.want) << c.in;
}

TEST(LoginReaders, ClaudeWatchFindsComplaintsAcrossReads) {
  ClaudeOutputWatch w;
  EXPECT_EQ(w.feed("Paste code here if prompted > Inval").rejected, 0u);
  EXPECT_EQ(w.feed("id code.\r\n").rejected, 1u);
  EXPECT_EQ(w.buffered(), 0u);
  EXPECT_TRUE(w.feed("Login failed: ").cli_errors.empty());
  std::string reason(250, 'r');
  reason.append("\nmore");
  auto seen = w.feed(reason);
  ASSERT_EQ(seen.cli_errors.size(), 1u);
  EXPECT_EQ(seen.cli_errors[0], std::string(200, 'r'));
  // A flood keeps a bounded history.
  for (int i = 0; i < 100; ++i) w.feed(std::string(4096, 'x'));
  EXPECT_LE(w.buffered(), 512u);
}

}  // namespace
}  // namespace quorrin::harness
