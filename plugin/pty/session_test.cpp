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
#include "kit/spawn_gate.h"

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

// What is already waiting comes in one call, up to the caller's buffer;
// the end met after those bytes comes on the next call, not in their place.
TEST(PtyCursorFilter, WaitingBytesComeInOneReadAndTheEndAfterThem) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto w = std::make_shared<SharedWriter>(p[1]);
  int q[2];
  ASSERT_EQ(::pipe(q), 0);
  CursorFilter g(q[0], w);
  std::string src;
  for (int i = 0; src.size() < 12000; ++i) src += "line " + std::to_string(i) + " \x1b[6n\r\n";
  ASSERT_EQ(::write(q[1], src.data(), src.size()), static_cast<ssize_t>(src.size()));
  ::close(q[1]);
  std::vector<char> buf(65536);
  ssize_t n = g.read(buf.data(), 8192);
  EXPECT_EQ(n, 8192) << "bounded by the caller's buffer";
  std::string got(buf.data(), static_cast<size_t>(n));
  n = g.read(buf.data(), buf.size());
  ASSERT_GT(n, 0);
  got.append(buf.data(), static_cast<size_t>(n));
  std::string want;
  for (size_t at = 0; at < src.size();) {
    size_t e = src.find("\x1b[6n", at);
    want.append(src, at, e == std::string::npos ? std::string::npos : e - at);
    at = e == std::string::npos ? src.size() : e + 4;
  }
  EXPECT_EQ(got, want) << "all of it in two calls, the queries taken out";
  EXPECT_EQ(g.read(buf.data(), buf.size()), 0);
  ::close(p[0]);
  ::close(p[1]);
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
  // What was still queued is said when it is thrown away; a queue closed
  // already, or with nothing pending, says nothing.
  EXPECT_EQ(logs.matching("INFO pty.input_discarded session=quorrin-p-a chunks=1 bytes=" + std::to_string(kInputLimit * 2)).size(), 1u);
  pty_input_discard(q);
  PtyInputQueue idle("quorrin-p-b");
  pty_input_discard(idle);
  EXPECT_EQ(logs.matching("pty.input_discarded").size(), 1u);
}

// Collects a session's events.
struct Sink : std::enable_shared_from_this<Sink> {
  std::mutex mu;
  std::condition_variable cv;
  std::string data;
  std::optional<std::optional<int32_t>> exit;
  std::vector<std::string> names;
  std::vector<size_t> sizes;                        // of each data chunk
  std::vector<std::chrono::steady_clock::time_point> times;  // each data chunk's arrival
  std::chrono::microseconds per_chunk{0};           // a page this slow at taking each
  PtyEmitter emitter() {
    PtyEmitter e;
    // The session's threads may report after the test has moved on.
    auto self = shared_from_this();
    e.data = [this, self](std::string_view n, std::string_view c) -> std::expected<void, std::string> {
      const auto now = std::chrono::steady_clock::now();
      if (per_chunk.count() > 0) std::this_thread::sleep_for(per_chunk);
      std::lock_guard lk(mu);
      names.emplace_back(n);
      data.append(c);
      sizes.push_back(c.size());
      times.push_back(now);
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
  // What came so far, read while the session's threads may still report.
  std::string text() {
    std::lock_guard lk(mu);
    return data;
  }
};

std::shared_ptr<PtySession> start(Sink& sink, platform::PtySpawn spawn, bool replay = false,
                                  std::shared_ptr<MoshWatch> watch = nullptr) {
  auto pair = platform::PtyPair::open({24, 80});
  EXPECT_TRUE(pair);
  auto shared = std::make_shared<platform::PtyPair>(std::move(*pair));
  auto child = shared->spawn(spawn);
  EXPECT_TRUE(child) << (child ? "" : child.error().message());
  shared->close_slave();
  PtyThreads threads;
  threads.mosh_watch = std::move(watch);
  auto s = pty_session_start("k", shared, *child, "pty:data:a", "pty:exit:a", sink.emitter(), replay, threads);
  EXPECT_TRUE(s);
  return *s;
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
  EXPECT_TRUE(sink.wait([&] { return sink.data.find("<H\xC3\xA9LLO>") != std::string::npos; })) << sink.text();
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

// A key on an idle terminal is written by the caller itself: nothing is left
// for the writer thread once admission returns, and the echo comes back.
TEST(PtySessionReal, AKeyOnAnIdleTerminalIsWrittenInPlace) {
  auto sink_owner = std::make_shared<Sink>();
  Sink& sink = *sink_owner;
  auto s = start(sink, {"sh", {"-c", "stty raw -echo; printf 'ready\\n'; exec cat"}});
  ASSERT_TRUE(sink.wait([&] { return sink.data.find("ready") != std::string::npos; })) << sink.text();
  ASSERT_NE(s->input->direct, nullptr);
  for (std::string key : {"a", "\xC3\xA9", "\x03"}) {
    ASSERT_EQ(pty_input_admit(*s->input, key).outcome, Admit::Queued);
    {
      std::lock_guard lk(s->input->mu);
      EXPECT_EQ(s->input->queued_bytes, 0u);
      EXPECT_TRUE(s->input->chunks.empty());
    }
  }
  EXPECT_TRUE(sink.wait([&] { return sink.data.find("a\xC3\xA9\x03") != std::string::npos; })) << sink.text();
  pty_session_close(*s);
  EXPECT_TRUE(sink.wait([&] { return sink.exit.has_value(); }));
}

// A flood comes whole and in order, to a page that takes each chunk at once
// and to one slow to take each (the program then waits on its full
// terminal), in chunks no larger than the reader's buffer; a key typed into
// the flood is echoed once, among its bytes.
TEST(PtySessionReal, AFloodComesWholeAndInOrderToAFastAndASlowPageWithAKeyAmongIt) {
  for (auto per_chunk : {std::chrono::microseconds(0), std::chrono::microseconds(1000)}) {
    SCOPED_TRACE("a page taking each chunk in " + std::to_string(per_chunk.count()) + " us");
    auto sink_owner = std::make_shared<Sink>();
    Sink& sink = *sink_owner;
    sink.per_chunk = per_chunk;
    auto s = start(sink, {"sh", {"-c", "stty raw -echo; { seq 1 300000; printf 'END\\n'; } & exec cat"}});
    ASSERT_TRUE(sink.wait([&] { return sink.data.size() >= 200000; }, 20s)) << sink.text().size();
    ASSERT_EQ(pty_input_admit(*s->input, "Z").outcome, Admit::Queued);
    // On a busy machine the flood may be drained before the key's echo
    // comes, so the key can follow "END".
    ASSERT_TRUE(sink.wait([&] { return sink.data.find("END\n") != std::string::npos && sink.data.find('Z') != std::string::npos; }, 60s))
        << sink.text().size();
    std::string want;
    for (int i = 1; i <= 300000; ++i) want += std::to_string(i) + "\n";
    want += "END\n";
    {
      std::lock_guard lk(sink.mu);
      std::string got = sink.data;
      const size_t z = got.find('Z');
      ASSERT_NE(z, std::string::npos);
      EXPECT_EQ(got.find('Z', z + 1), std::string::npos) << "the key once";
      EXPECT_GE(z, 200000u) << "the key came after the flood had begun";
      got.erase(z, 1);
      EXPECT_TRUE(got == want) << "got " << got.size() << " bytes, want " << want.size();
      size_t largest = 0;
      for (size_t n : sink.sizes) largest = std::max(largest, n);
      EXPECT_LE(largest, kReadBuffer + 3) << "bounded by the reader's buffer";
    }
    pty_session_close(*s);
    EXPECT_TRUE(sink.wait([&] { return sink.exit.has_value(); }));
  }
}

// Under a flood the reader waits a moment after each bulk chunk that left
// its buffer unfilled before it reads again, so a program redrawing its
// screen draws it once for what came meanwhile; the flood still comes whole
// and in order, and a lone key after it goes at once.
TEST(PtySessionReal, AfterABulkChunkTheReaderWaitsItsGapAndTheFloodStillComesWhole) {
  auto sink_owner = std::make_shared<Sink>();
  Sink& sink = *sink_owner;
  // Bursts of 8 KiB a couple of milliseconds apart, as a program redrawing
  // its screen writes them.
  auto s = start(sink, {"sh", {"-c", "stty raw -echo; i=0; while [ $i -lt 80 ]; do head -c 8192 /dev/zero | tr '\\0' x; "
                                     "sleep 0.002; i=$((i + 1)); done; printf 'END\\n'; exec cat"}});
  ASSERT_TRUE(sink.wait([&] { return sink.data.ends_with("END\n"); }, 60s)) << sink.text().size();
  const std::string want = std::string(80 * 8192, 'x') + "END\n";
  size_t bulk = 0;
  {
    std::lock_guard lk(sink.mu);
    EXPECT_TRUE(sink.data == want) << "got " << sink.data.size() << " bytes, want " << want.size();
    for (size_t i = 0; i + 1 < sink.sizes.size(); ++i) {
      // A chunk that filled the reader's buffer left more waiting.
      if (sink.sizes[i] < kBulkChunk || sink.sizes[i] >= kReadBuffer) continue;
      ++bulk;
      EXPECT_GE(sink.times[i + 1] - sink.times[i], kBulkGap) << "chunk " << i << " of " << sink.sizes[i] << " bytes";
    }
  }
  EXPECT_GT(bulk, 10u) << "the flood came in bulk chunks";
  // A line typed once the flood is over is echoed without any wait.
  const size_t before = sink.text().size();
  std::this_thread::sleep_for(kBulkGap * 2);
  const auto typed = std::chrono::steady_clock::now();
  ASSERT_EQ(pty_input_admit(*s->input, "k").outcome, Admit::Queued);
  ASSERT_TRUE(sink.wait([&] { return sink.data.size() > before; }));
  {
    std::lock_guard lk(sink.mu);
    EXPECT_EQ(sink.data.substr(before), "k");
    EXPECT_LT(sink.times.back() - typed, 1s);
  }
  pty_session_close(*s);
  EXPECT_TRUE(sink.wait([&] { return sink.exit.has_value(); }));
}

TEST(PtySessionReal, UnsubscribedOutputIsDroppedAndAKilledProgramReportsItsSignal) {
  auto sink_owner = std::make_shared<Sink>();
  Sink& sink = *sink_owner;
  test_support::TempDir dir{"quorrin-pty"};
  auto log = dir.path() / "raw.log";
  ::setenv("QUORRIN_LOG_PTY", log.c_str(), 1);
  auto s = start(sink, {"sh", {"-c", "stty -echo; while read l; do echo \"got $l\"; done"}});
  ::unsetenv("QUORRIN_LOG_PTY");
  s->subscribed->store(false);
  // The reader logs a chunk before it looks at the subscription, so "mark"
  // in the log, sent after "one" was logged, means it has passed "one" by.
  auto logged = [&](const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (fs::read_file(log).value_or("").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_EQ(pty_input_admit(*s->input, "one\n").outcome, Admit::Queued);
  ASSERT_TRUE(logged("got one"));
  ASSERT_EQ(pty_input_admit(*s->input, "mark\n").outcome, Admit::Queued);
  ASSERT_TRUE(logged("got mark"));
  s->subscribed->store(true);
  ASSERT_EQ(pty_input_admit(*s->input, "two\n").outcome, Admit::Queued);
  ASSERT_TRUE(sink.wait([&] { return sink.data.find("got two") != std::string::npos; }));
  EXPECT_EQ(sink.text().find("got one"), std::string::npos);
  EXPECT_EQ(sink.text().find("got mark"), std::string::npos);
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
  const std::string after = sink.text();
  EXPECT_EQ(after.find("mark"), after.rfind("mark"));  // nothing twice
  pty_session_close(session);
  EXPECT_TRUE(sink.wait([&] { return sink.exit.has_value(); }));
}

// A program that ends before any page subscribes (a connection over a
// master already up): its end is kept, not sent to nobody, and the first
// subscriber is replayed the output and then the end, once; a subscriber
// after that one is replayed both again, and nothing goes out live.
TEST(PtySessionReal, ARawSessionThatEndedBeforeItsSubscriberIsReplayedItsEndOnceAfterItsOutput) {
  auto sink_owner = std::make_shared<Sink>();
  Sink& sink = *sink_owner;
  auto s = pty_spawn_raw_session("quick-1", {"sh", {"-c", "printf 'connected\\n'; exit 3"}}, 24, 80, sink.emitter());
  ASSERT_TRUE(s) << s.error();
  auto& session = **s;
  // The end is either kept or (the fault) sent with nobody listening.
  auto ended = [&] {
    {
      std::lock_guard lk(sink.mu);
      if (sink.exit) return true;
    }
    std::lock_guard lk(session.replay->mu);
    return session.replay->exited.has_value();
  };
  for (int i = 0; i < 500 && !ended(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ended()) << "the waiter saw the end";
  {
    std::lock_guard lk(sink.mu);
    EXPECT_TRUE(sink.names.empty()) << "nothing reaches a page before it subscribes";
  }
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("subscriber " + std::to_string(round));
    pty_replay_subscribe(session, sink.emitter());
    std::lock_guard lk(sink.mu);
    std::vector<std::string> want;
    for (int i = 0; i < round; ++i) {
      want.emplace_back("pty:data:quick-1");
      want.emplace_back("pty:exit:quick-1");
    }
    EXPECT_EQ(sink.names, want);
    EXPECT_NE(sink.data.find("connected"), std::string::npos) << sink.data;
    ASSERT_TRUE(sink.exit.has_value());
    EXPECT_EQ(*sink.exit, 3);
  }
  pty_replay_unsubscribe(session);
}

// While the session ends the spawn gate holds pseudo-terminal starts too:
// the program never runs, the start fails as a start, and the refusal is
// logged; once the gate is released the same start runs.
TEST(PtySessionReal, AHeldSpawnGateRefusesAPseudoTerminalStart) {
  test_support::TempDir dir("qr-pty-gate");
  test_support::LogCapture logs;
  const auto ran = dir.path() / "ran";
  const platform::PtySpawn start{"sh", {"-c", "touch '" + ran.string() + "'"}};
  auto sink_owner = std::make_shared<Sink>();
  kit::spawn_gate_hold("logoff");
  auto refused = pty_spawn_raw_session("gate-1", start, 24, 80, sink_owner->emitter());
  kit::spawn_gate_release("endSessionCancelled");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "spawn raw pty session: " + std::make_error_code(std::errc::invalid_argument).message());
  EXPECT_TRUE(logs.has("INFO spawn_gate.refused program=sh reason=sessionEnding refused=1"));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(ran));
  auto admitted = pty_spawn_raw_session("gate-2", start, 24, 80, sink_owner->emitter());
  ASSERT_TRUE(admitted) << admitted.error();
  for (int i = 0; i < 500 && !std::filesystem::exists(ran); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(ran));
  pty_session_close(**admitted);
}

}  // namespace
}  // namespace quorrin::pty

namespace quorrin::pty {
namespace {

// The mosh give-up line seen through escapes and split across reads; once
// tripped, or past its window, the watch says nothing more.
TEST(PtyMoshWatch, TheGiveUpLineIsFoundAcrossReads) {
  std::string w;
  EXPECT_FALSE(mosh_giveup_scan(w, "mosh: Nothing received on UDP port 60001. \x1b[0mPlease ver"));
  EXPECT_LE(w.size(), kMoshGiveUp.size());
  EXPECT_TRUE(mosh_giveup_scan(w, "ify that UDP port 60001 is not firewalled."));
  EXPECT_TRUE(w.empty());
  std::string tail(40, 'x');
  tail.append("\xC3\xA9\xC3\xA9");
  EXPECT_FALSE(mosh_giveup_scan(w, tail));
  EXPECT_NE(static_cast<unsigned char>(w.front()) & 0xC0, 0x80) << "the window starts on a character";
  MoshWatch late;
  late.deadline = std::chrono::steady_clock::now() - 1s;
  EXPECT_FALSE(late.armed());
  int trips = 0;
  MoshWatch once;
  once.deadline = std::chrono::steady_clock::now() + 45s;
  once.trip = [&](std::string_view) { ++trips; };
  once.fire("udp-giveup");
  once.fire("early-exit");
  EXPECT_EQ(trips, 1);
}

// A mosh client that fails early trips the watch and sends no exit event;
// one closed on purpose stands its watch down and ends as any terminal.
TEST(PtyMoshWatch, AnEarlyFailureTripsAndAClosedTerminalDoesNot) {
  std::vector<std::string> reasons;
  std::mutex mu;
  auto watch = [&] {
    auto w = std::make_shared<MoshWatch>();
    w->deadline = std::chrono::steady_clock::now() + 45s;
    w->trip = [&](std::string_view r) {
      std::lock_guard lk(mu);
      reasons.emplace_back(r);
    };
    return w;
  };
  auto failing = std::make_shared<Sink>();
  auto s1 = start(*failing, {"sh", {"-c", "sleep 0.2; exit 3"}}, false, watch());
  for (int i = 0; i < 250 && s1->alive->load(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(s1->alive->load());
  // The reader and the waiter each hold the watch until they end; once only
  // the session holds it, an exit event would already have been sent.
  for (int i = 0; i < 1000 && s1->mosh_watch.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s1->mosh_watch.use_count(), 1);
  {
    std::lock_guard lk(failing->mu);
    EXPECT_FALSE(failing->exit.has_value()) << "no exit event after the watch tripped";
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(reasons, (std::vector<std::string>{"early-exit"}));
  }
  auto closed = std::make_shared<Sink>();
  auto s2 = start(*closed, {"sh", {"-c", "sleep 30"}}, false, watch());
  pty_session_close(*s2);
  ASSERT_TRUE(closed->wait([&] { return closed->exit.has_value(); }));
  std::lock_guard lk(mu);
  EXPECT_EQ(reasons.size(), 1u);
}

}  // namespace
}  // namespace quorrin::pty
