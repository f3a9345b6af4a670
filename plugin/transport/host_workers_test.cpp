// Per-host job order, the join failure of a job that threw, and the
// sign-in URL reader over a real pseudo-terminal and pipes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "plugin/transport/host_workers.h"

namespace quorrin::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using SigninUrlFoundOr = std::expected<SigninUrlFound, std::string>;

TEST(transport_workers, OneHostsJobsRunInOrderAndNeverOverlap) {
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<int> inside_a{0};
  std::promise<void> release_b;
  auto gate = release_b.get_future().share();
  std::vector<std::future<void>> done;
  {
    HostWorkers w;
    // Host b's first job blocks until the end: a's jobs still all run.
    auto b = w.run("b", [gate] { gate.wait(); });
    for (int i = 0; i < 20; ++i) {
      done.push_back(w.run("a", [&, i] {
        EXPECT_EQ(inside_a.fetch_add(1), 0);
        std::this_thread::sleep_for(1ms);
        {
          std::lock_guard lk(mu);
          seen.push_back("a" + std::to_string(i));
        }
        inside_a.fetch_sub(1);
      }));
    }
    auto after_b = w.run("b", [&] {
      std::lock_guard lk(mu);
      seen.push_back("b-after");
    });
    for (auto& d : done) ASSERT_EQ(d.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(after_b.wait_for(0s), std::future_status::timeout);
    // a's worker lets its queue go just after its last job answered.
    for (int i = 0; i < 1000 && w.busy_hosts() != 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(w.busy_hosts(), 1u);
    release_b.set_value();
    after_b.get();
  }
  ASSERT_EQ(seen.size(), 21u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[i], "a" + std::to_string(i));
  EXPECT_EQ(seen.back(), "b-after");
}

TEST(transport_workers, AJobThatThrowsIsAJoinFailure) {
  HostWorkers w;
  auto f = w.run("h", []() -> std::expected<void, std::string> { throw std::runtime_error("boom"); });
  EXPECT_EQ(remote_paste_await(std::move(f)).error(), "remote paste upload task failed to join: boom");
  auto ok = w.run("h", []() -> std::expected<void, std::string> { return std::unexpected("disk full"); });
  EXPECT_EQ(remote_paste_await(std::move(ok)).error(), "disk full");
}

TEST(transport_workers, PasteWritesNeedARemoteTransport) {
  HostWorkers w;
  test_support::TempDir dir{"paste-local"};
  const auto target = dir.path() / "x.png";
  auto f = remote_paste_write_task(w, "local", Local{}, target.string(), "bytes");
  EXPECT_EQ(remote_paste_await(std::move(f)).error(), "cannot probe a non-SSH transport");
  EXPECT_FALSE(std::filesystem::exists(target));
}

// The reader over a descriptor, as the sign-in's reader thread runs it.
SigninUrlFoundOr extract_from(int fd) {
  return host_signin_url_extract([fd](char* buf, size_t len) { return ::read(fd, buf, len); });
}

// The URL as a pseudo-terminal shows it: a child prints it in pieces, and
// every byte before it is handed back.
TEST(transport_workers, SigninUrlFromATerminal) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execlp("sh", "sh", "-c",
             "printf 'Open this link:\\r\\n\\033[1mhttps://login.exa'; sleep 0.1; printf 'mple.com/a?code=1\\r\\nwaiting'; "
             "sleep 5",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto got = extract_from(master);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->url, "https://login.example.com/a?code=1");
  // (The terminal makes each line feed a carriage return and a line feed.)
  EXPECT_TRUE(got->output.starts_with("Open this link:\r\r\n\x1b[1mhttps://login.exa")) << got->output;
}

// Output written whole into a pipe, which is then closed or kept open.
SigninUrlFoundOr extract_written(const std::string& text, bool close_after) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe"));
  std::thread writer([fd = p[1], &text, close_after] {
    size_t put = 0;
    while (put < text.size()) {
      ssize_t n = ::write(fd, text.data() + put, text.size() - put);
      if (n <= 0) break;
      put += static_cast<size_t>(n);
    }
    if (close_after) ::close(fd);
  });
  auto got = extract_from(p[0]);
  // What the reader left unread fits in the pipe: the writer is done.
  writer.join();
  ::close(p[0]);
  if (!close_after) ::close(p[1]);
  return got;
}

TEST(transport_workers, SigninUrlIsLookedForIn128KiBOfOutput) {
  const std::string none = "no sign-in URL from the host's Claude";
  // 131,072 bytes without a URL and the program still running: given up,
  // without waiting for its end.
  auto flood = extract_written(std::string(kSigninUrlScanCap + 1, 'x'), false);
  ASSERT_FALSE(flood.has_value());
  EXPECT_EQ(flood.error(), none);
  // A URL after 100,000 bytes, split across reads and 20,000 characters
  // long, is taken whole; so is the output before it.
  std::string text(4096 * 24 - 3, 'x');  // the URL's "htt" ends a read
  const std::string url = "https://h.test/" + std::string(20000, 'q');
  text += url + "\r\nmore";
  auto got = extract_written(text, false);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->url, url);
  EXPECT_TRUE(got->output.starts_with(text.substr(0, 4096 * 24 - 3 + url.size())));
  // Output that ends without one.
  auto ended = extract_written("no link here\n", true);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), none);
  // A read that fails.
  errno = 0;
  auto bad = host_signin_url_extract([](char*, size_t) -> ssize_t {
    errno = EBADF;
    return -1;
  });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), std::string("reading login PTY: ") + std::strerror(EBADF));
}

TEST(transport_workers, SigninUrlWrittenInPiecesWithPausesArrivesWhole) {
  struct Case {
    std::vector<std::string> pieces;
    bool close_after;
    std::string want;
  };
  const std::vector<Case> cases = {
      // a pause longer than any poll between the pieces
      {{"\x1b[1mOpen https://h.test/oauth?code=", "true&state=abc", "DEF\r\nthen"}, false,
       "https://h.test/oauth?code=true&state=abcDEF"},
      // the output ends right after the URL
      {{"see https://h.test/", "end"}, true, "https://h.test/end"},
      // a colour change after its first piece ends it there
      {{"https://h.test/x\x1b[1m", "y\x1b[0m\r\n"}, false, "https://h.test/x"},
  };
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    std::thread writer([fd = p[1], &c] {
      for (const auto& piece : c.pieces) {
        ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        std::this_thread::sleep_for(1300ms);
      }
      if (c.close_after) ::close(fd);
    });
    auto url = extract_from(p[0]);
    writer.join();
    if (!c.close_after) ::close(p[1]);
    ::close(p[0]);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->url, c.want);
  }
}

TEST(transport_workers, SigninUrlOnALineReportingAnErrorIsPassedOver) {
  struct Case {
    std::string text;
    bool ended;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      // The Codex CLI with no network: the address that failed is no link.
      {"Error logging in: error sending request for url (https://auth.example.test/api/deviceauth/usercode)\r\n", true,
       std::nullopt},
      // The sign-in link after such a line still counts.
      {"ERROR: retrying (https://a.test/x)\r\nOpen this link: https://a.test/device\r\n", false, "https://a.test/device"},
      // An error line after the link changes nothing.
      {"Open https://a.test/device\r\nerror: later\r\n", false, "https://a.test/device"},
      // Still cut off: wait for the rest, whatever the line says.
      {"error at https://a.test/par", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = signin_url_find(c.text, c.ended);
    std::optional<std::string> url;
    if (got) url = c.text.substr(got->first, got->second);
    EXPECT_EQ(url, c.want) << c.text;
  }
}

// The first "https://" of the decoded output is taken, up to a control
// character: escapes are not read, so a hyperlink gives its target and a
// colour change ends the URL; the failure line's address is passed over.
TEST(transport_workers, SigninUrlIsTheFirstOfTheDecodedOutput) {
  struct Case {
    std::string out;
    bool ended;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      // As Claude Code's `auth login` writes it to a terminal: a hyperlink
      // whose target is its coloured text.
      {"If the browser didn't open, visit:\r\n\x1b]8;;https://claude.test/oauth/authorize?code=true\x07\x1b[94m"
       "https://claude.test/oauth/authorize?code=true\x1b[39m\x1b]8;;\x07\r\nPaste code here if prompted > ",
       false, "https://claude.test/oauth/authorize?code=true"},
      {"Open https://claude.test/oauth\x1b[1m?code=true\x1b[0m&state=s\r\n", false, "https://claude.test/oauth"},
      {"\x1b]8;;https://other.test/target\x1b\\https://claude.test/a?x=1\x1b]8;;\x1b\\\r\n", false,
       "https://other.test/target"},
      {"Login failed: token refused, see https://status.test/incident\r\nBrowser didn't open? Use the url below:\r\n"
       "https://claude.test/oauth/authorize?code=true\r\n",
       false, "https://claude.test/oauth/authorize?code=true"},
      {"Login failed: https://status.test/x\r\n", true, std::nullopt},
      {"Failed to open the browser, visit https://claude.test/c\r\n", false, "https://claude.test/c"},
      // An escape ends it, also one cut off at the end of a read.
      {"https://claude.test/part\x1b[", false, "https://claude.test/part"},
      // Unicode white space and C1 controls end it too.
      {"https://claude.test/d\xc2\xa0" "and more\r\n", false, "https://claude.test/d"},
      {"https://claude.test/e\xe2\x80\xa8next", false, "https://claude.test/e"},
      {"https://claude.test/f\xc2\x90x\n", false, "https://claude.test/f"},
      // Bytes that are not UTF-8 stand as U+FFFD.
      {"https://claude.test/g\xff\n", false, "https://claude.test/g\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(signin_url_of(c.out, c.ended), c.want) << c.out;
}

}  // namespace
}  // namespace quorrin::transport
