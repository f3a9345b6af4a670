// The DevTools pipe client against a peer of the test's own on a pipe pair.
#include "platform/shell/devtools_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace quorrin::platform::shell {
namespace {

using namespace std::chrono_literals;

// The browser's side: reads what the client writes, writes frames back.
struct FakeBrowser {
  // -1 marks an end that is already closed, and the destructor skips it.
  int to_client = -1, from_client = -1;  // ours
  // These two are handed to the DevToolsPipe in client(), and nothing in this struct closes them.
  int client_out = -1, client_in = -1;   // the client's
  FakeBrowser() {
    int a[2], b[2];
    EXPECT_EQ(::pipe2(a, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(b, O_CLOEXEC), 0);
    client_out = a[1];
    from_client = a[0];
    client_in = b[0];
    to_client = b[1];
  }
  ~FakeBrowser() {
    if (to_client >= 0) ::close(to_client);
    if (from_client >= 0) ::close(from_client);
  }
  void say(const std::string& frame) {
    // A NUL ends each frame on the pipe, in both directions; heard() splits on the same byte.
    std::string f = frame + std::string(1, '\0');
    ASSERT_EQ(::write(to_client, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  }
  // The next frame the client wrote.
  std::string heard() {
    // Read one byte at a time, so nothing of the following frame is consumed. It blocks until a
    // NUL arrives, and at end of file returns whatever came before it.
    std::string out;
    char c;
    while (::read(from_client, &c, 1) == 1 && c != '\0') out.push_back(c);
    return out;
  }
  void hang_up() {
    ::close(to_client);
    // Reset so the destructor does not close the same number again, which by then might belong to
    // another descriptor.
    to_client = -1;
  }
};

// What the callbacks saw. The counters are atomic so a test can poll them without the lock; the
// strings need mu.
struct Watch {
  std::atomic<int> events{0}, closed{0};
  std::string last_method, reason;
  std::mutex mu;
};

// The callbacks hold a reference to w, so the pipe has to go first. Each test declares it after b
// and w, which gives that order on destruction.
std::unique_ptr<DevToolsPipe> client(FakeBrowser& b, Watch& w, DevToolsLimits limits = {}) {
  auto p = std::make_unique<DevToolsPipe>(b.client_out, b.client_in, limits);
  p->start(
      [&w](DevToolsEvent& e) {
        std::lock_guard lk(w.mu);
        w.last_method = e.method + "@" + e.session;
        // Counted after last_method is set and under the same lock, so a test that sees the count
        // and then locks mu reads the finished string.
        ++w.events;
      },
      [&w](const std::string& why) {
        std::lock_guard lk(w.mu);
        w.reason = why;
        ++w.closed;
      });
  return p;
}

TEST(DevToolsPipe, RepliesMatchTheirCommandsAndEventsReachTheEventThread) {
  FakeBrowser b;
  Watch w;
  auto p = client(b, w);
  auto f1 = p->call("A.one", {{"x", 1}});
  auto f2 = p->call("A.two", {}, "S1");
  EXPECT_EQ(b.heard(), R"({"id":1,"method":"A.one","params":{"x":1}})");
  EXPECT_EQ(b.heard(), R"({"id":2,"method":"A.two","params":{},"sessionId":"S1"})");
  b.say(R"({"method":"Page.loadEventFired","sessionId":"S1","params":{"timestamp":1}})");
  // The replies come in the opposite order to the commands, 2 before 1, so a client that paired
  // them by arrival would give each future the wrong answer.
  b.say(R"({"id":2,"error":{"code":-32000,"message":"no such thing"}})");
  b.say(R"({"id":1,"result":{"ok":true}})");
  ASSERT_EQ(f1.wait_for(5s), std::future_status::ready);
  auto r1 = f1.get();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->at("ok"), boost::json::value(true));
  auto r2 = f2.get();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "no such thing");
  // The event may be delivered after the replies, even though its frame was written first, so
  // allow it up to 500 x 10 ms = 5 s.
  for (int i = 0; i < 500 && w.events.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lk(w.mu);
  EXPECT_EQ(w.last_method, "Page.loadEventFired@S1");
}

// In each case one command is pending and one bad frame comes back. The command has to fail either
// way; `ends` says whether the client must close as well.
TEST(DevToolsPipe, HostileFramesFailTheirCommandOrEndTheClient) {
  struct Case {
    std::string name;
    std::string frame;
    bool ends;
  } cases[] = {
      {"duplicate key", R"({"id":1,"id":1,"result":{}})", false},
      {"too deep", R"({"id":1,"result":)" + std::string(2000, '[') + std::string(2000, ']') + "}", false},
      {"not json", R"({"id":1,"result":{)", false},
      {"past the size limit", R"({"id":1,"result":")" + std::string(5000, 'x') + R"("})", true},
  };
  // A new client for each case starts its ids at 1 again, which is why the frames can name id 1
  // and the follow-up id 2.
  for (const auto& c : cases) {
    FakeBrowser b;
    Watch w;
    // The "too deep" frame is 17 + 4000 + 1 = 4018 bytes, so it stays under 4096 and fails for its
    // nesting, not its size. The 5000 x's go past the limit.
    auto p = client(b, w, DevToolsLimits{.max_frame = 4096, .write_timeout = 2s});
    auto f = p->call("X.y");
    b.heard();
    b.say(c.frame);
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << c.name;
    EXPECT_FALSE(f.get()) << c.name;
    // The close report can come after the future is ready, so wait up to 1 s for it, but only
    // where one is expected.
    for (int i = 0; i < 100 && c.ends && w.closed.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(w.closed.load(), c.ends ? 1 : 0) << c.name;
    if (!c.ends) {
      // The client still works.
      auto g = p->call("X.z");
      b.heard();
      b.say(R"({"id":2,"result":{}})");
      ASSERT_EQ(g.wait_for(5s), std::future_status::ready) << c.name;
      EXPECT_TRUE(g.get()) << c.name;
    }
  }
}

TEST(DevToolsPipe, APeerThatNeverReadsFailsTheWriteInTime) {
  FakeBrowser b;
  Watch w;
  auto p = client(b, w, DevToolsLimits{.max_frame = 1 << 20, .write_timeout = 300ms});
  // 256 KiB is more than a Linux pipe holds by default (64 KiB), so with no reader the write
  // cannot complete.
  std::string big(256 * 1024, 'a');
  // Taken before the call, so the bound below also counts time spent inside call() itself.
  auto start = std::chrono::steady_clock::now();
  auto f = p->call("Runtime.evaluate", {{"expression", big}});
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "write failed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(DevToolsPipe, AHangUpFailsWhatIsPendingAndIsReportedOnce) {
  FakeBrowser b;
  Watch w;
  auto p = client(b, w);
  auto f = p->call("Browser.getVersion");
  // Reading the command first makes sure it was written and is waiting for its reply when the pipe
  // closes.
  b.heard();
  b.hang_up();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  for (int i = 0; i < 500 && w.closed.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  p->close("again");
  // Leaves time for a wrong second report to show up before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(w.closed.load(), 1);
  EXPECT_TRUE(p->closed());
  auto late = p->call("Too.late");
  ASSERT_EQ(late.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(late.get());
}

// A browser that ended while the client still writes: the write fails its
// command, and no SIGPIPE ends the process or stays pending on the thread.
TEST(DevToolsPipe, AWriteToABrowserThatEndedFailsItsCommandWithoutASignal) {
  FakeBrowser b;
  Watch w;
  auto p = client(b, w);
  ::close(b.from_client);
  b.from_client = -1;
  auto f = p->call("Browser.getVersion");
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  sigset_t pending;
  // An ignored or blocked SIGPIPE would not end the test by itself, so look for one left pending
  // too.
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  sigset_t mask;
  // With a null set, pthread_sigmask changes nothing and only reads the current mask.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "the thread's mask is as it was";
}

}  // namespace
}  // namespace quorrin::platform::shell
