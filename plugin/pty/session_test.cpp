// The pseudo-terminal session: decoding with a carry, the escape stripper,
// the replay's bound, the cursor filter, input admission, and a real
// program on a real pty whose output, input and exit go through the
// session's threads.
#include "plugin/pty/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"

namespace quorrin::pty {
namespace {

using namespace std::chrono_literals;

TEST(PtyDecode, CarryAndReplacementTable) {
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> out;
    const char* what;
  };
  const Case cases[] = {
      {{"abc"}, {"abc"}, "ascii"},
      {{"a\xC3", "\xA9z"}, {"a", "\xC3\xA9z"}, "two-byte split"},
      {{"\xE2\x82", "\xAC"}, {"", "\xE2\x82\xAC"}, "a read that ends inside a character emits nothing"},
      {{"\xF0\x9F", "\x98", "\x80!"}, {"", "", "\xF0\x9F\x98\x80!"}, "four bytes over three reads"},
      {{"a\xFF" "b"}, {"a\xEF\xBF\xBD" "b"}, "invalid byte"},
      {{"\xE2\x82z"}, {"\xEF\xBF\xBDz"}, "truncated sequence inside the text is one replacement"},
      {{"\xC0\xAF"}, {"\xEF\xBF\xBD\xEF\xBF\xBD"}, "overlong lead bytes"},
      {{"\xED\xA0\x80"}, {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, "surrogate"},
  };
  for (const auto& c : cases) {
    std::string carry;
    for (size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(utf8_decode_carry(c.reads[i], carry), c.out[i]) << c.what;
    EXPECT_TRUE(carry.empty()) << c.what;
  }
}

TEST(PtyDecode, StripEscapesTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\x1b[31mred\x1b[0m", "ared"},
      {"x\x1b]0;title\x07y", "xy"},
      {"x\x1b]52;c;abc\x1b\\y", "xy"},
      {"x\x1b]0;t\x1bQy", "xQy"},
      {"a\x1b(Bb", "ab"},
      {"a\x1b=b", "ab"},
      {"tail\x1b", "tail"},
      {"tail\x1b[12", "tail"},
      {"bell\x07 tab\t", "bell\x07 tab\t"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_terminal_escapes(in), out);
}

TEST(PtyReplay, KeepsTheNewestBytesFromACharacterBoundary) {
  PtyReplay r;
  std::string euro = "\xE2\x82\xAC";
  for (int i = 0; i < 50000; ++i) r.append(euro);  // 150000 bytes
  EXPECT_LE(r.total_bytes, kReplayCap);
  std::string all = r.joined();
  EXPECT_EQ(all.size(), r.total_bytes);
  EXPECT_EQ(all.size() % 3, 0u);
  EXPECT_EQ(all.substr(0, 3), euro);
  EXPECT_GE(all.size(), kReplayCap - 2);
  // Chunks are coalesced up to 4096 bytes.
  EXPECT_LE(r.chunks.size(), kReplayCap / kReplayChunk + 2);
}

TEST(PtyCursorFilter, QueriesRemovedAndAnsweredOnce) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto w = std::make_shared<SharedWriter>(p[1]);
  CursorFilter f(-1, w);
  std::string out;
  EXPECT_EQ(f.filter("ab\x1b[", out), 0u);
  EXPECT_EQ(f.carry(), "\x1b[");
  EXPECT_EQ(f.filter("6ncd", out), 1u);
  EXPECT_EQ(f.filter("\x1b[6x\x1b[6n\x1b[6n", out), 2u);
  EXPECT_EQ(out, "abcd\x1b[6x");
  EXPECT_TRUE(f.carry().empty());
  // Through read(): the answers go to the writer; ESC at the end survives.
  int q[2];
  ASSERT_EQ(::pipe(q), 0);
  CursorFilter g(q[0], w);
  std::string src = "x\x1b[6ny\x1b";
  ASSERT_EQ(::write(q[1], src.data(), src.size()), static_cast<ssize_t>(src.size()));
  ::close(q[1]);
  std::string got;
  char buf[64];
  for (ssize_t n; (n = g.read(buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "xy\x1b");
  ::close(p[1]);
  std::string answers;
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) answers.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(answers, "\x1b[1;1R");
  ::close(p[0]);
  ::close(q[0]);
}

TEST(PtyInput, AdmissionBoundsTheBacklogAndLogsOncePerBacklog) {
  test_support::LogCapture logs;
  PtyInputQueue q("quorrin-p-a");
  EXPECT_EQ(pty_input_admit(q, std::string(kInputLimit * 2, 'x')).outcome, Admit::Queued);  // empty queue takes any
  EXPECT_EQ(pty_input_admit(q, "y").outcome, Admit::Backpressure);
  EXPECT_EQ(pty_input_admit(q, "y").outcome, Admit::Backpressure);
  EXPECT_EQ(logs.matching("pty.input_backpressure session=quorrin-p-a").size(), 1u);
  EXPECT_EQ(pty_input_admit(q, "").outcome, Admit::Empty);
  q.error = "Input/output error";
  EXPECT_EQ(pty_input_admit(q, "").outcome, Admit::StoredError);
  q.error.reset();
  pty_input_discard(q);
  EXPECT_EQ(pty_input_admit(q, "z").outcome, Admit::Closed);
  EXPECT_EQ(logs.matching("[vuvudazid] INFO pty.input_discarded session=quorrin-p-a chunks=1 bytes=2097152").size(), 1u);
}

TEST(PtyInput, ADiscardDropsThePendingInputOnceAndSaysHowMuch) {
  test_support::LogCapture logs;
  PtyInputQueue q("gui-shell:a1");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pty_input_admit(q, "0123456789").outcome, Admit::Queued);
  pty_input_discard(q);
  pty_input_discard(q);
  EXPECT_EQ(logs.matching("pty.input_discarded").size(), 1u);
  EXPECT_TRUE(logs.has("[vuvudazid] INFO pty.input_discarded session=gui-shell:a1 chunks=3 bytes=30"));
  EXPECT_TRUE(q.chunks.empty());
  PtyInputQueue empty("quiet");
  pty_input_discard(empty);
  EXPECT_EQ(logs.matching("session=quiet").size(), 0u);
}

// Collects a session's events.
struct Sink : std::enable_shared_from_this<Sink> {
  std::mutex mu;
  std::condition_variable cv;
  std::string data;
  std::optional<std::optional<int32_t>> exit;
  std::vector<std::string> names;
  PtyEmitter emitter() {
    PtyEmitter e;
    // The session's threads may report after the test has moved on.
    auto self = shared_from_this();
    e.data = [this, self](std::string_view n, std::string_view c) -> std::expected<void, std::string> {
      std::lock_guard lk(mu);
      names.emplace_back(n);
      data.append(c);
      cv.notify_all();
      return {};
    };
    e.exit = [this, self](std::string_view n, std::optional<int32_t> code) -> std::expected<void, std::string> {
      std::lock_guard lk(mu);
      names.emplace_back(n);
      exit = code;
      cv.notify_all();
      return {};
    };
    return e;
  }
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, pred);
  }
};

std::shared_ptr<PtySession> start(Sink& sink, platform::PtySpawn spawn, bool replay = false, PtyThreads threads = {}) {
  auto pair = platform::PtyPair::open({24, 80});
  EXPECT_TRUE(pair);
  auto shared = std::make_shared<platform::PtyPair>(std::move(*pair));
  auto child = shared->spawn(spawn);
  EXPECT_TRUE(child) << (child ? "" : child.error().message());
  shared->close_slave();
  auto s = pty_session_start("k", shared, *child, "pty:data:a", "pty:exit:a", sink.emitter(), replay, std::move(threads));
  EXPECT_TRUE(s);
  return *s;
}

TEST(PtyMoshWatch, TheGiveUpPhraseIsSeenAcrossChunksAndEscapes) {
  std::string w;
  EXPECT_FALSE(mosh_giveup_seen(w, "mosh: Nothing received from server on UDP port 60001. Please verify th"));
  EXPECT_LE(w.size(), 27u);
  EXPECT_TRUE(mosh_giveup_seen(w, "\x1b[1mat UDP port 60001 is open.\x1b[0m"));
  EXPECT_TRUE(w.empty());
  // The kept tail starts on a character boundary.
  EXPECT_FALSE(mosh_giveup_seen(w, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9xy"));
  EXPECT_NE(static_cast<unsigned char>(w[0]) & 0xC0, 0x80);
}

// A mosh client on a real terminal: what reaches the watchdog, what the page
// hears as an exit.
TEST(PtyMoshWatch, EarlyFailuresGoToTheWatchdogOnceAndNotToThePage) {
  struct Case {
    const char* name;
    const char* script;
    std::chrono::milliseconds window;
    std::optional<std::string> reason;
    std::optional<int32_t> exit;
  };
  const Case cases[] = {
      {"udp give-up split across reads", "printf 'Please verify th'; sleep 0.3; printf '\\033[1mat UDP port 6001\\n'; sleep 0.5; exit 1",
       5000ms, "udp-giveup", std::nullopt},
      {"early failure", "printf 'connecting\\n'; exit 1", 5000ms, "early-exit", std::nullopt},
      {"clean early exit", "printf 'bye\\n'; exit 0", 5000ms, std::nullopt, 0},
      {"after the window", "sleep 0.3; printf 'Please verify that UDP port\\n'; exit 1", 100ms, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink_owner = std::make_shared<Sink>();
    Sink& sink = *sink_owner;
    auto calls = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    PtyThreads th;
    th.mosh_watch = pty_mosh_watch("a1", [calls, mu](const MoshWatch& w, std::string_view reason) {
      std::lock_guard lk(*mu);
      calls->push_back(w.agent_id + " " + std::string(reason));
    }, c.window);
    auto fired = th.mosh_watch->fired;
    auto s = start(sink, {"sh", {"-c", c.script}}, false, th);
    if (c.exit) {
      ASSERT_TRUE(sink.wait([&] { return sink.exit.has_value(); }));
      EXPECT_EQ(*sink.exit, c.exit);
    } else {
      for (int i = 0; i < 200 && !fired->load(); ++i) std::this_thread::sleep_for(10ms);
      // Whatever the child still does, its end is not reported.
      EXPECT_FALSE(sink.wait([&] { return sink.exit.has_value(); }, 1500ms));
    }
    std::lock_guard lk(*mu);
    if (c.reason) {
      EXPECT_EQ(*calls, (std::vector<std::string>{"a1 " + *c.reason}));
    } else {
      EXPECT_TRUE(calls->empty());
    }
  }
}

TEST(PtySessionReal, InputReachesTheProgramAndItsOutputAndExitComeBack) {
  test_support::TempDir dir{"quorrin-pty"};
  auto log = dir.path() / "raw.log";
  ::setenv("QUORRIN_LOG_PTY", log.c_str(), 1);
  auto sink_owner = std::make_shared<Sink>();
  Sink& sink = *sink_owner;
  // A program that echoes each line back in upper case and ends with 7.
  auto s = start(sink, {"sh", {"-c", "stty -echo; while read l; do [ \"$l\" = end ] && exit 7; echo \"<$l>\" | tr a-z A-Z; done"}});
  ::unsetenv("QUORRIN_LOG_PTY");
  ASSERT_EQ(pty_input_admit(*s->input, "h\xC3\xA9llo\n").outcome, Admit::Queued);
  EXPECT_TRUE(sink.wait([&] { return sink.data.find("<H\xC3\xA9LLO>") != std::string::npos; })) << sink.data;
  ASSERT_TRUE(pty_session_resize(*s, 30, 100));
  ASSERT_EQ(pty_input_admit(*s->input, "end\n").outcome, Admit::Queued);
  ASSERT_TRUE(sink.wait([&] { return sink.exit.has_value(); }));
  EXPECT_EQ(*sink.exit, 7);
  EXPECT_FALSE(s->alive->load());
  EXPECT_EQ(pty_input_admit(*s->input, "x").outcome, Admit::Closed);
  EXPECT_EQ(sink.names.front(), "pty:data:a");
  EXPECT_EQ(sink.names.back(), "pty:exit:a");
  // The raw log holds what the reader read, and only its owner may read it.
  std::this_thread::sleep_for(100ms);
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(fs::read_file(log).value_or("").find("<H\xC3\xA9LLO>"), std::string::npos);
}

TEST(PtySessionReal, UnsubscribedOutputIsDroppedAndAKilledProgramReportsItsSignal) {
  auto sink_owner = std::make_shared<Sink>();
  Sink& sink = *sink_owner;
  auto s = start(sink, {"sh", {"-c", "stty -echo; while read l; do echo \"got $l\"; done"}});
  s->subscribed->store(false);
  ASSERT_EQ(pty_input_admit(*s->input, "one\n").outcome, Admit::Queued);
  std::this_thread::sleep_for(300ms);
  s->subscribed->store(true);
  ASSERT_EQ(pty_input_admit(*s->input, "two\n").outcome, Admit::Queued);
  ASSERT_TRUE(sink.wait([&] { return sink.data.find("got two") != std::string::npos; }));
  EXPECT_EQ(sink.data.find("got one"), std::string::npos);
  pty_session_close(*s);
  ASSERT_TRUE(sink.wait([&] { return sink.exit.has_value(); }));
  EXPECT_EQ(*sink.exit, 128 + 9);
}

TEST(PtySessionReal, AStoppedProgramBacksInputUpThenReadsEveryAcceptedByteOnceInOrder) {
  test_support::TempDir dir{"quorrin-pty"};
  auto out = dir.path() / "read.bin";
  auto sink_owner = std::make_shared<Sink>();
  Sink& sink = *sink_owner;
  test_support::LogCapture logs;
  auto s = start(sink, {"sh", {"-c", "stty raw -echo; exec cat > '" + out.string() + "'"}});
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::kill(s->child_pid, SIGSTOP), 0);
  std::string sent;
  size_t refused = 0;
  for (int i = 0; i < 400; ++i) {
    std::string chunk(8192, static_cast<char>('a' + i % 26));
    chunk += std::to_string(i) + ",";
    if (pty_input_admit(*s->input, chunk).outcome == Admit::Queued) sent += chunk;
    else ++refused;
  }
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(logs.matching("pty.input_backpressure").size(), 1u);
  ASSERT_EQ(::kill(s->child_pid, SIGCONT), 0);
  bool done = false;
  for (int i = 0; i < 200 && !done; ++i) {
    std::this_thread::sleep_for(25ms);
    done = fs::read_file(out).value_or("").size() >= sent.size();
  }
  EXPECT_EQ(fs::read_file(out).value_or(""), sent);
  pty_session_close(*s);
  // The threads report into the sink: it must outlive them.
  EXPECT_TRUE(sink.wait([&] { return sink.exit.has_value(); }));
}

TEST(PtySessionReal, ARawSessionsLateSubscriberGetsOneReplayThenEveryLaterByteOnce) {
  auto sink_owner = std::make_shared<Sink>();
  Sink& sink = *sink_owner;
  // Prints 200000 bytes of numbered lines, then waits for a line and echoes it.
  auto s = pty_spawn_raw_session(
      "login-1",
      {"sh", {"-c", "stty -echo; i=0; while [ $i -lt 20000 ]; do printf '%08d\\n' $i; i=$((i+1)); done; "
                    "printf 'mark\\n'; read l; echo \"after $l\"; read l2"}},
      24, 80, sink.emitter());
  ASSERT_TRUE(s) << s.error();
  auto& session = **s;
  ASSERT_TRUE(session.replay);
  // Nothing reaches the page before it subscribes; the replay keeps the newest.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(session.replay->mu);
      if (session.replay->joined().ends_with("mark\r\n")) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(sink.data.empty());
  pty_replay_subscribe(session, sink.emitter());
  std::string replayed;
  {
    std::lock_guard lk(sink.mu);
    replayed = sink.data;
    EXPECT_EQ(sink.names.size(), 1u);
  }
  EXPECT_LE(replayed.size(), kReplayCap);
  EXPECT_GT(replayed.size(), kReplayCap - 64);
  EXPECT_TRUE(replayed.ends_with("mark\r\n")) << replayed.substr(replayed.size() - 40);
  EXPECT_EQ(replayed.find("00000000"), std::string::npos);  // the oldest went
  ASSERT_EQ(pty_input_admit(*session.input, "ok\n").outcome, Admit::Queued);
  ASSERT_TRUE(sink.wait([&] { return sink.data.find("after ok") != std::string::npos; }));
  EXPECT_EQ(sink.data.find("mark"), sink.data.rfind("mark"));  // nothing twice
  pty_session_close(session);
  EXPECT_TRUE(sink.wait([&] { return sink.exit.has_value(); }));
}

}  // namespace
}  // namespace quorrin::pty
