// The engine link's parts on their own: frames, the token, the writer
// queue and pump over a socket pair, the I/O loop's welcome judgement, the
// dispatcher's answers, the connector's back-off and kick, and the readers.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/engine_link/busy.h"
#include "plugin/engine_link/connection.h"
#include "plugin/engine_link/connector.h"
#include "plugin/engine_link/dispatch.h"
#include "plugin/engine_link/probe.h"
#include "plugin/engine_link/requests.h"
#include "plugin/engine_link/send.h"
#include "plugin/engine_link/test_services.h"
#include "plugin/engine_link/token.h"
#include "plugin/tillerd_io/line_decoder.h"

namespace quorrin::engine_link {
namespace {

using namespace std::chrono_literals;
using testing::RecordingServices;
using test_support::TempDir;
namespace srv = protocol::server;

// An unmasked frame as an engine writes it.
std::string server_frame(uint8_t first, std::string_view payload) {
  std::string out(1, static_cast<char>(first));
  size_t n = payload.size();
  // The length picks one of three forms: up to 125 it stands in the second byte itself, up to
  // 65535 it follows the marker 126 in two bytes, and beyond that the marker 127 in eight, high
  // byte first. A payload of 300 bytes gives 126, 1, 44. The top bit of the second byte stays
  // clear, which is what makes the frame unmasked.
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(126);
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((uint64_t(n) >> (8 * i)) & 0xFF));
  }
  out.append(payload);
  return out;
}

// A masked client frame read back: opcode and payload; none when incomplete.
std::optional<std::pair<uint8_t, std::string>> read_client_frame(std::string& buf) {
  // Nothing is taken from `buf` until the whole frame is there, so a caller can append more bytes
  // after a none and ask again.
  if (buf.size() < 2) return std::nullopt;
  auto* p = reinterpret_cast<const uint8_t*>(buf.data());
  EXPECT_TRUE(p[1] & 0x80) << "client frames are masked";
  uint64_t len = p[1] & 0x7F;
  size_t head = 2;
  if (len == 126) {
    if (buf.size() < 4) return std::nullopt;
    len = (uint64_t(p[2]) << 8) | p[3];
    head = 4;
  } else if (len == 127) {
    if (buf.size() < 10) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
    head = 10;
  }
  // Header, four mask bytes and payload must all have arrived. A payload of 5 bytes has a header
  // of 2 and so needs 2 + 4 + 5 = 11 bytes.
  if (buf.size() < head + 4 + len) return std::nullopt;
  std::string payload = buf.substr(head + 4, len);
  // The mask starts at `head`, and payload byte i is XORed with mask byte i mod 4, so byte 5 goes
  // with mask byte 1.
  for (size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ buf[head + (i % 4)]);
  // Just the low four bits are kept, so the final-frame bit is gone: a pong reads as 0xA, not
  // 0x8A. This is read before the erase below, which changes the bytes `p` points to.
  uint8_t op = p[0] & 0x0F;
  buf.erase(0, head + 4 + len);
  return std::pair{op, payload};
}

// Feeds one stream through the decoder and checks both of its outlets: whole messages from next(),
// and the replies it owes the engine, as masked client frames, from output().
TEST(WsFrames, DecodesWholeAndSplitMessagesAnswersPingsAndEnds) {
  WsClientDecoder d;
  std::string wire = server_frame(0x81, "hello") + server_frame(0x01, "par") + server_frame(0x89, "pp") +
                     server_frame(0x80, "ts") + server_frame(0x82, std::string(70000, 'b'));
  // Fed a byte at a time: nothing comes out before it is whole.
  std::vector<WsFrame> got;
  // One byte at a time puts a cut at each possible place: inside a header, inside an extended
  // length, and between the fragments with the ping among them. The inner loop goes on until
  // NeedMore, so no finished message is left behind, and a Failed ends the test at once.
  for (char ch : wire) {
    d.feed(std::string_view(&ch, 1));
    for (;;) {
      auto s = d.next();
      if (auto* f = std::get_if<WsFrame>(&s)) {
        got.push_back(std::move(*f));
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<WsClientDecoder::NeedMore>(s));
      break;
    }
  }
  // Five frames make three messages: "par" and "ts" are joined into one, and the ping that came
  // between them neither ends that message nor shows up as one itself. The 70000 bytes of the last
  // one take the eight-byte length form.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data, "hello");
  EXPECT_EQ(got[1].data, "parts");
  EXPECT_TRUE(got[2].binary);
  EXPECT_EQ(got[2].data.size(), 70000u);
  // The pong must carry the ping's own payload back. Reading it also removes it from the output,
  // so the close reply further down is the next frame there.
  auto pong = read_client_frame(d.output());
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first, 0xA);
  EXPECT_EQ(pong->second, "pp");
  // The two payload bytes are the close code, 0x03e8 or 1000. The decoder reports the close and
  // has its own close frame ready to be written in reply.
  d.feed(server_frame(0x88, std::string("\x03\xe8", 2)));
  EXPECT_TRUE(std::holds_alternative<WsClientDecoder::PeerClose>(d.next()));
  auto close = read_client_frame(d.output());
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, 0x8);
}

TEST(WsFrames, RefusesWhatAServerMustNotSend) {
  struct Case {
    std::string wire;
    std::string error_prefix;
  };
  std::string masked = server_frame(0x81, "x");
  // Setting the top bit of the length byte marks the frame as masked, which a server's frame must
  // not be. With the four bytes "abcd" appended in the first case the frame is complete, "xabc"
  // being the mask and "d" the payload, so it is refused for the bit and not for being short.
  masked[1] = static_cast<char>(masked[1] | 0x80);
  // The strings that hold zero bytes are built with an explicit length, since the literal alone
  // would end at the first zero. The "capacity" case consists of the ten header bytes and nothing
  // else: the announced length has to be refused before any payload arrives or is made room for.
  std::vector<Case> cases = {
      {masked + "abcd", "protocol"},
      {server_frame(0x80, "x"), "protocol"},                   // continuation without a message
      {server_frame(0x09, "x"), "protocol"},                   // fragmented ping
      {server_frame(0xC1, "x"), "protocol"},                   // reserved bit
      {server_frame(0x81, "\xff\xfe"), "utf8"},
      {std::string("\x82\x7f\x00\x00\x00\x00\x10\x00\x00\x00", 10), "capacity"},  // 256 MiB announced
      {server_frame(0x88, "\x03"), "protocol"},                // a close with half a code
      {server_frame(0x83, "x"), "protocol"},                   // an opcode that does not exist
      {std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10), "protocol"},  // a length with its top bit
  };
  for (const auto& c : cases) {
    WsClientDecoder d;
    d.feed(c.wire);
    auto s = d.next();
    auto* f = std::get_if<WsClientDecoder::Failed>(&s);
    ASSERT_TRUE(f) << c.error_prefix;
    // rfind from position 0 tests for a prefix, so the text after the error's class may change
    // without breaking the test.
    EXPECT_EQ(f->error.rfind(c.error_prefix, 0), 0u) << f->error;
  }
  WsClientDecoder cut;
  // Four bytes of the frame are the header and "ab" of the six announced. As long as more may come
  // this is NeedMore; the end of the input has to turn it into a failure, or a cut connection
  // would look like one that is merely slow.
  cut.feed(server_frame(0x81, "abcdef").substr(0, 4));
  cut.end_of_input();
  EXPECT_TRUE(std::holds_alternative<WsClientDecoder::Failed>(cut.next()));
}

// A tab and bytes above 0x7f may stand in the header value and pass unchanged. Line breaks, NUL,
// DEL and other control bytes refuse the whole token: a line break inside it would end the header
// and let the rest be read as another one.
TEST(Token, HeaderValueBytes) {
  EXPECT_EQ(bearer_header_value("abc"), "Bearer abc");
  EXPECT_EQ(bearer_header_value(""), "Bearer ");
  EXPECT_EQ(bearer_header_value("a\tb\xc3\xa9"), "Bearer a\tb\xc3\xa9");
  for (std::string bad : {std::string("tok\n"), std::string("a\rb"), std::string(1, '\0'), std::string("\x7f"),
                          std::string("\x08")}) {
    // The message prints the last byte as a number, because the refused bytes have no readable
    // form.
    EXPECT_FALSE(bearer_header_value(bad)) << int(bad.back());
  }
}

TEST(Token, FileIsReadTrimmedAndRefusedWhenOthersMayReadIt) {
  TempDir dir("engine-link-token");
  auto path = dir / "tillerd-token";
  std::ofstream(path) << "  secret-token\n";
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(engine_link_token_read_file(path).value(), "secret-token");
  // Each mode adds one bit for somebody other than the owner: 0640 lets the group read, 0604 lets
  // others read, and 0620 lets the group write. So write access refuses the file as well, not just
  // the read access the test's name speaks of.
  for (mode_t m : {0640, 0604, 0620}) {
    ::chmod(path.c_str(), m);
    auto r = engine_link_token_read_file(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "tillerdTokenInsecure");
    // This error's text is passed on as it stands, while the missing file further down is turned
    // into "noToken".
    EXPECT_EQ(engine_token_error_text(r.error()), "tillerdTokenInsecure");
  }
  // Truncating keeps the file's mode, which is 0620 after the last round. It has to go back to
  // 0600 before the read, or the mode would be refused and the blank content never looked at.
  std::ofstream(path, std::ios::trunc) << " \n";
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(engine_link_token_read_file(path).error().message, "tillerd token file is empty");
  auto missing = engine_link_token_read_file(dir / "none");
  EXPECT_EQ(missing.error().message, "read tillerd token file");
  EXPECT_EQ(engine_token_error_text(missing.error()), "noToken");
  std::filesystem::create_symlink(path, dir / "link");
  EXPECT_FALSE(engine_link_token_read_file(dir / "link"));
}

// A connection over a socket pair: the test plays the engine on `peer`.
struct PairConn {
  std::shared_ptr<EngineConnIo> io = std::make_shared<EngineConnIo>();
  std::shared_ptr<EngineConnection> conn;
  int peer = -1;
  int pump_fd = -1, reader_fd = -1;

  PairConn() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peer = sv[1];
    // A send that stays blocked for two seconds fails. The option belongs to the socket, not to
    // one descriptor, so it holds for the copies made below too; the time-out test uses this when
    // it shortens the limit through `pump_fd`.
    timeval tv{2, 0};
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // The pump, the reader and the connection each get their own descriptor for one socket, so one
    // of them closing its own does not pull the socket away from the other two.
    pump_fd = ::dup(sv[0]);
    reader_fd = ::dup(sv[0]);
    conn = std::make_shared<EngineConnection>("local", io, sv[0]);
  }
  void start() {
    // Both threads are detached and may outlive this object. They therefore hold `io` through a
    // copied shared_ptr and get the descriptor by value; capturing `this` would leave them a
    // dangling pointer once the test returns.
    std::thread([io = io, fd = reader_fd] { detail::engine_conn_reader_run(io, fd); }).detach();
    std::thread([io = io, fd = pump_fd] { detail::engine_link_ws_pump(io, fd, WsClientDecoder{}, "local"); }).detach();
  }
  // Reads client frames from the peer until `n` arrived.
  std::vector<std::pair<uint8_t, std::string>> read_frames(size_t n) {
    // Whole frames left in `pending` are taken before the socket is read again. One receive may
    // bring several frames, so more than `n` can come back; fewer come back when the peer's socket
    // ends, fails or runs into a receive time-out, which is why callers check the size.
    std::vector<std::pair<uint8_t, std::string>> out;
    char buf[65536];
    while (out.size() < n) {
      while (auto f = read_client_frame(pending)) out.push_back(std::move(*f));
      if (out.size() >= n) break;
      ssize_t r = ::recv(peer, buf, sizeof buf, 0);
      if (r <= 0) break;
      pending.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  ~PairConn() {
    conn.reset();
    ::close(peer);
  }
  // Bytes received but not yet taken as frames. They are kept between calls because a receive can
  // end in the middle of a frame.
  std::string pending;
};

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  // The predicate is tried before the clock is looked at, so a condition that already holds
  // succeeds even with a limit of zero. It is called without a lock; a predicate that reads shared
  // state has to take the lock itself, as those on `io` do.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Writer, BoundsRefuseOnlyANonEmptyQueueAndEveryWaiterIsReleased) {
  PairConn p;
  // Before the pump runs, entries stay queued: 1023 frames held, one more
  // fits, the next does not; a large entry finds no room either.
  std::vector<WsFrame> many(1023, WsFrame{false, "x"});
  // A sender is blocked until its entry is written or refused, and no pump is running yet, so each
  // of the two waiting senders needs its own thread. Both expect `ok` in the end, once the pump
  // has started.
  std::thread first([&] { EXPECT_EQ(engine_link_writer_enqueue(*p.conn, many, nullptr).kind, SendOutcome::ok); });
  // The second sender starts only when the first entry has been counted, which makes the totals
  // certain: 1023, then 1024.
  ASSERT_TRUE(wait_for([&] { std::lock_guard g(p.io->mu); return p.io->queued_frames == 1023; }));
  std::thread second([&] { EXPECT_EQ(engine_link_writer_enqueue(*p.conn, {WsFrame{false, "y"}}, nullptr).kind, SendOutcome::ok); });
  ASSERT_TRUE(wait_for([&] { std::lock_guard g(p.io->mu); return p.io->queued_frames == 1024; }));
  bool called = false;
  // Made on the test's own thread before the pump starts, so this call has to return while nobody
  // drains the queue. An entry that was refused must not run its callback either.
  SendOutcome full = engine_link_writer_enqueue(*p.conn, {WsFrame{false, "z"}}, [&](const SendOutcome&) { called = true; });
  EXPECT_EQ(full.kind, SendOutcome::full);
  EXPECT_FALSE(called);
  // A full queue is reported with the same text as a write that ran out of time.
  EXPECT_EQ(engine_link_send_error(full).message, "tillerd send timed out");
  p.start();
  EXPECT_EQ(p.read_frames(1024).size(), 1024u);
  first.join();
  second.join();
  // An oversized entry alone in an empty queue is taken and written.
  std::string big(70000000, 'q');
  // 70000000 bytes are more than the queue's 66 MiB (69206016), so this entry gets in just because
  // the queue is empty. It is read on a second thread, since the payload is larger than the socket
  // holds and the send below blocks until it has been drained.
  std::thread reader([&] {
    auto f = p.read_frames(1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].second.size(), big.size());
  });
  EXPECT_FALSE(engine_link_writer_send(*p.conn, {WsFrame{true, big}}));
  reader.join();
  // After the close every sender hears "tillerd not connected" at once.
  engine_conn_close(*p.io, p.conn->socket);
  // The late send waits for a recorded end reason, so it meets a connection that has ended and not
  // one that is still closing.
  ASSERT_TRUE(wait_for([&] { std::lock_guard g(p.io->mu); return p.io->end_reason.has_value(); }));
  EXPECT_EQ(engine_link_writer_send(*p.conn, {WsFrame{false, "late"}})->message, "tillerd not connected");
}

TEST(Writer, ASendPastTheTimeOutEndsTheConnectionAndReleasesTheQueue) {
  PairConn p;
  // 200 ms in place of the two seconds set by PairConn. Although it is set through the pump's
  // descriptor it holds for the whole socket, so it also applies when the sender writes its frame
  // itself.
  timeval tv{0, 200000};
  ::setsockopt(p.pump_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  p.start();
  // The peer never reads: the large frame runs into the time-out while a
  // small one waits behind it.
  std::string big(32 << 20, 'a');
  std::optional<Failure> err;
  std::thread t([&] { err = engine_link_writer_send(*p.conn, {WsFrame{false, big}}); });
  // FIONREAD counts the bytes waiting at the peer. Once there are some, the large frame is being
  // written, so the small one sent next is sure to come behind it.
  ASSERT_TRUE(wait_for([&] {
    int n = 0;
    ::ioctl(p.peer, FIONREAD, &n);
    return n > 0;
  }));
  auto behind = engine_link_writer_send(*p.conn, {WsFrame{false, "small"}});
  // `err` is written by the thread without a lock and may be read only after this join.
  t.join();
  ASSERT_TRUE(err);
  // The two senders hear different things: the frame whose write ran out of time says so, while
  // the one behind it was not written and is told that the connection is gone. A time-out ends the
  // connection because a frame cut off halfway leaves the stream unusable.
  EXPECT_EQ(err->message, "tillerd send timed out");
  ASSERT_TRUE(behind);
  EXPECT_EQ(behind->message, "tillerd not connected");
  std::lock_guard g(p.io->mu);
  ASSERT_TRUE(p.io->end_reason);
  EXPECT_EQ(p.io->end_reason->error, "io");
}

TEST(Pump, StopsDecodingAtTheInboundBoundAndAnswersPings) {
  PairConn p;
  p.start();
  // The ping comes before the texts. Decoding stops when 4096 messages wait, so of the 5000 texts
  // 904 stay undecoded for now, and a ping behind them would go unanswered until the I/O loop
  // runs.
  std::string wire = server_frame(0x89, "hi");
  for (int i = 0; i < 5000; ++i) wire += server_frame(0x81, "m" + std::to_string(i));
  ASSERT_EQ(::send(p.peer, wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
  auto pong = p.read_frames(1);
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0].first, 0xA);
  ASSERT_TRUE(wait_for([&] { std::lock_guard g(p.io->mu); return p.io->inbound.size() == kInboundMax; }));
  // The queue must not only reach the bound but stay there while undecoded input is waiting, hence
  // a second look after a pause.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard g(p.io->mu);
    EXPECT_EQ(p.io->inbound.size(), kInboundMax);
  }
  // The I/O loop takes everything; it wakes the pump when the queue was full.
  RecordingServices svc;
  auto c = engine_client_new();
  engine_link_attach_connection(*c, p.conn);
  // Shutting down just the sending side leaves what was already sent readable, so the remaining
  // texts still reach the loop before the end does. The result of the wait is not used: after its
  // limit the side is shut anyway, and the loop below cannot run on for ever.
  std::thread closer([&] {
    wait_for([&] { std::lock_guard g(p.io->mu); return p.io->inbound.empty(); });
    ::shutdown(p.peer, SHUT_WR);
  });
  // The values follow the field order of SupervisionContext: services, client, endpoint,
  // connection, no host children, three time points at their zero, and the other slot not idle.
  // `timings` is left at its defaults. A field added in the middle of that struct would shift
  // these values here and in the other tests.
  SupervisionContext ctx{svc, c, c->endpoint, p.conn, false, {}, {}, {}, false};
  ConnEnd end = engine_link_io_loop(svc, c, *p.io, ctx, IoTimings{50ms});
  closer.join();
  // The stream ended without a close frame, which counts as a failure and not as a close by the
  // peer.
  EXPECT_EQ(end.kind, ConnEnd::failed);
  auto notes = svc.notes();
  // 5000 texts that are not envelopes: each was decoded, none dispatched.
  EXPECT_EQ(std::count_if(notes.begin(), notes.end(), [](const std::string& n) { return n.rfind("forward", 0) == 0; }), 0);
}

// A reader that stops taking bytes holds at most 1 MiB and one receive,
// whichever connection it reads: the link's own, whose read pump pauses at
// the bound, and a side connection, which reads only when its caller does.
// The rest waits at the engine's end; once read, nothing is missing.
TEST(Pump, AStalledReaderHoldsAtMostOneMibAndAReceiveAndLosesNothing) {
  constexpr int kFrames = 128;
  // One letter repeated 60000 times, then the frame's number, so a lost, doubled or swapped frame
  // shows when the payloads are compared. 128 of them make over 7 MiB, well above what the reader
  // may hold.
  auto payload = [](int i) { return std::string(60000, static_cast<char>('a' + i % 26)) + std::to_string(i); };
  auto write_all = [&](int fd, std::atomic<size_t>& sent) {
    for (int i = 0; i < kFrames; ++i) {
      std::string f = server_frame(0x82, payload(i));
      for (size_t at = 0; at < f.size();) {
        // send may take part of the frame, so the position moves on by what was taken, and `sent`
        // grows in the same steps for the stall to be watched. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a signal that would end the test process.
        ssize_t n = ::send(fd, f.data() + at, f.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
        sent += static_cast<size_t>(n);
      }
    }
  };
  // Counts the headers too, as `sent` does, so the two can be compared. The first frame is 60001
  // bytes of payload and a 4-byte header, 60005 in all.
  const size_t total = [&] {
    size_t n = 0;
    for (int i = 0; i < kFrames; ++i) n += server_frame(0x82, payload(i)).size();
    return n;
  }();
  // Waits until `v()` has not changed for 200 ms.
  auto settled = [](const std::function<size_t()>& v) {
    size_t last = v();
    for (int still = 0; still < 10; std::this_thread::sleep_for(20ms)) {
      size_t now = v();
      // One differing look sets the count back to 0, so a pause shorter than ten looks in a row is
      // not taken for the end of the movement.
      still = now == last ? still + 1 : 0;
      last = now;
    }
    return last;
  };
  {
    SCOPED_TRACE("the link's connection");
    PairConn p;
    std::atomic<size_t> sent{0};
    // The writer needs its own thread: when the reader has paused and the socket is full, its send
    // blocks until the pump started further down makes room.
    std::thread engine([&] { write_all(p.peer, sent); });
    // Only the read pump runs: nobody decodes what it receives.
    std::thread([io = p.io, fd = p.reader_fd] { detail::engine_conn_reader_run(io, fd); }).detach();
    p.reader_fd = -1;
    const size_t held = settled([&] {
      std::lock_guard g(p.io->mu);
      return static_cast<size_t>(p.io->raw_bytes);
    });
    // Reading pauses when the bound is reached, but the last receive may begin just below it and
    // adds up to one chunk on top. With 1 MiB and 64 KiB that is at most 1048576 + 65536 = 1114112
    // bytes. The lower limit shows that the reader really got to its pause and was not merely
    // slow.
    EXPECT_GE(held, kRawPause);
    EXPECT_LE(held, kRawPause + kReadChunk);
    EXPECT_LT(sent.load(), total);
    // The pump decodes; every message comes, in order.
    std::thread([io = p.io, fd = p.pump_fd] { detail::engine_link_ws_pump(io, fd, WsClientDecoder{}, "local"); })
        .detach();
    p.pump_fd = -1;
    std::vector<std::string> got;
    ASSERT_TRUE(wait_for([&] {
      // This predicate stands in for the I/O loop: under `mu` it takes the messages that have
      // come, keeps `inbound_bytes` in step with the queue, and notifies `pump_wake` in case the
      // pump waits for room.
      std::lock_guard g(p.io->mu);
      while (!p.io->inbound.empty()) {
        got.push_back(std::move(p.io->inbound.front().data));
        // Measured on the string in `got`, because the one at the front of the queue has been
        // moved from and its size no longer says anything.
        p.io->inbound_bytes -= got.back().size();
        p.io->inbound.pop_front();
      }
      p.io->pump_wake.notify_all();
      return got.size() == static_cast<size_t>(kFrames);
    }, 20s)) << got.size();
    engine.join();
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(got[i], payload(i)) << i;
  }
  {
    SCOPED_TRACE("a side connection");
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // There is no reader thread here. The bytes are read from the socket inside read(), on the
    // caller's thread, so a caller that stops calling stops the reading.
    BlockingWs ws(sv[0], WsClientDecoder{});
    std::atomic<size_t> sent{0};
    std::thread engine([&] { write_all(sv[1], sent); });
    auto first = ws.read();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->data, payload(0));
    // The caller stalls: nothing more is taken from the socket.
    const size_t sent_then = settled([&] { return sent.load(); });
    EXPECT_LT(sent_then, total);
    // Once the first message is out, what may be left is the rest of the receive that completed
    // it.
    EXPECT_LE(ws.held(), kReadChunk);
    std::vector<std::string> got{(*first)->data};
    while (got.size() < static_cast<size_t>(kFrames)) {
      auto f = ws.read();
      ASSERT_TRUE(f) << f.error().chain();
      if (*f) got.push_back(std::move((*f)->data));
      // The larger bound applies while the caller catches up: it is checked after each read, not
      // just once at the end.
      EXPECT_LE(ws.held(), kRawPause + kReadChunk);
    }
    engine.join();
    ::close(sv[1]);
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(got[i], payload(i)) << i;
  }
}

// Messages are handled one at a time and in the order they came, whether
// the reader's thread takes them (a few, the loop waiting) or the I/O loop
// does (a burst): singles one by one, then bursts larger than the reader
// takes, then singles again; some must have been handled off the loop's
// thread, or the fast road went untested.
TEST(IoLoop, ReaderAndLoopHandleMessagesInOrder) {
  PairConn p;
  p.start();
  RecordingServices svc;
  svc.record_forwards = false;
  std::mutex mu;
  std::vector<int> seen;
  std::set<std::thread::id> threads;
  std::atomic<int> overlap{0}, inside{0};
  svc.on_forward = [&](std::string_view, const protocol::ServerMsg& m) {
    const auto* ev = std::get_if<protocol::server::Event>(&m);
    if (!ev || !ev->payload->is_object()) return;
    // `inside` is the number of handlers running at this moment, so a second one entering early
    // makes it 2 and is counted. This happens outside `mu`, because under that lock two handlers
    // could not be in here together and an overlap would go unseen.
    if (++inside > 1) ++overlap;
    {
      std::lock_guard g(mu);
      seen.push_back(static_cast<int>(ev->payload->get_object().at("n").to_number<int64_t>()));
      threads.insert(std::this_thread::get_id());
    }
    --inside;
  };
  auto c = engine_client_new();
  engine_link_ui_follow(*c, "a", true);
  engine_link_attach_connection(*c, p.conn);
  SupervisionContext ctx{svc, c, c->endpoint, p.conn, false, {}, {}, {}, false};
  std::thread::id loop_thread;
  std::thread loop([&] {
    // Written by the loop's thread and read after the join at the end, so it needs no lock.
    loop_thread = std::this_thread::get_id();
    engine_link_io_loop(svc, c, *p.io, ctx, IoTimings{50ms});
  });
  int next = 0;
  auto frame = [&] {
    // The events are numbered from 0 in the order they are sent, so each number must equal its
    // place in `seen`.
    std::string payload = R"({"type":"event","payload":{"type":"x","n":)" + std::to_string(next++) + "}}";
    return server_frame(0x81, R"({"v":2,"agentId":"a","msg":)" + payload + "}");
  };
  auto send_all = [&](const std::string& wire) {
    ASSERT_EQ(::send(p.peer, wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
  };
  auto count = [&] {
    std::lock_guard g(mu);
    return static_cast<int>(seen.size());
  };
  // The next message goes out only when the last one has been handled. That gives the I/O loop
  // time to go back to waiting, which is the state in which the reader's thread handles a message
  // itself.
  for (int i = 0; i < 20; ++i) {
    send_all(frame());
    ASSERT_TRUE(wait_for([&] { return count() == next; }));
  }
  // 200 frames in one send are far more than the eight the reader may take, so they are work for
  // the loop. The single frame sent right behind must not overtake them by way of the reader's
  // thread. With the first 20 this makes 20 + 5 × 201 = 1025 messages.
  for (int b = 0; b < 5; ++b) {
    std::string wire;
    for (int i = 0; i < 200; ++i) wire += frame();
    send_all(wire);
    send_all(frame());
  }
  ASSERT_TRUE(wait_for([&] { return count() == next; }));
  ::shutdown(p.peer, SHUT_WR);
  loop.join();
  std::lock_guard g(mu);
  // The size is asserted first because the loop below indexes `seen` without a bounds check.
  ASSERT_EQ(static_cast<int>(seen.size()), next);
  for (int i = 0; i < next; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i);
  EXPECT_EQ(overlap.load(), 0);
  // With the loop's own id taken out, what remains are the other threads that handled a message.
  threads.erase(loop_thread);
  EXPECT_FALSE(threads.empty()) << "no message was handled on the reader's thread";
}

// Runs the I/O loop over given frames, then the end.
void run_frames(RecordingServices& svc, const ClientRef& c, const std::vector<std::string>& texts) {
  // There is no socket and no second thread. The messages and the end reason are in place before
  // the loop starts, so it runs to its end on the caller's thread, and it has to handle what is
  // queued before it heeds the end. The client keeps its state between calls, so a second call on
  // it plays a reconnection.
  auto io = std::make_shared<EngineConnIo>();
  for (const auto& t : texts) io->inbound.push_back(WsFrame{false, t});
  io->end_reason = ConnEnd{ConnEnd::peer_close, {}};
  SupervisionContext ctx{svc, c, c->endpoint, nullptr, false, {}, {}, {}, false};
  EXPECT_EQ(engine_link_io_loop(svc, c, *io, ctx).kind, ConnEnd::peer_close);
}

std::string welcome(std::string fields) {
  // `fields` is spliced in right after a finished member, so whatever is passed must bring its own
  // leading comma.
  return R"({"v":2,"msg":{"type":"welcome","protocolVersion":2,"daemonVersion":"0.9")" + fields + "}}";
}

RemoteEndpoint remote_box1() {
  RemoteEndpoint r;
  r.host_id = "box1";
  return r;
}

TEST(IoLoop, JudgesTheWelcome) {
  struct Case {
    const char* name;
    bool remote;
    BundledFacts facts;
    std::optional<std::string> remote_id;
    std::string fields;
    std::string status;
  };
  // A pinned id decides alone: a match is ready with number 1, and any other id is stale even with
  // 9. Without a pin an equal id is ready whatever its number; otherwise 5 against the bundled 7
  // is stale and 9 is ready. In the development cases a missing id is accepted, but a different
  // one is stale even with number 99.
  std::vector<Case> cases = {
      {"pinned match", false, {"aaa", "pin", 7, false}, {}, R"(,"buildId":"pin","buildNumber":1)", "ready"},
      {"pinned other", false, {"aaa", "pin", 7, false}, {}, R"(,"buildId":"aaa","buildNumber":9)", "staleBinary"},
      {"same id", false, {"aaa", {}, 7, false}, {}, R"(,"buildId":"aaa","buildNumber":1)", "ready"},
      {"older number", false, {"aaa", {}, 7, false}, {}, R"(,"buildId":"bbb","buildNumber":5)", "staleBinary"},
      {"newer number", false, {"aaa", {}, 7, false}, {}, R"(,"buildId":"bbb","buildNumber":9)", "ready"},
      {"dev no id", false, {{}, {}, 7, true}, {}, R"(,"buildNumber":1)", "ready"},
      {"dev other", false, {"aaa", {}, 7, true}, {}, R"(,"buildId":"bbb","buildNumber":99)", "staleBinary"},
      {"remote unknown", true, {}, {}, R"(,"buildNumber":1)", "ready"},
      {"remote older", true, {}, "rid", R"(,"buildNumber":1793084112)", "staleBinary"},
      {"remote same id", true, {}, "rid", R"(,"buildId":"rid","buildNumber":1)", "ready"},
      {"remote newer", true, {}, "rid", R"(,"buildNumber":1793084114)", "ready"},
  };
  for (const auto& k : cases) {
    RecordingServices svc;
    svc.bundled = k.facts;
    // For a remote host the known id takes part in the judgement. Without one even number 1 is
    // ready; with one, an equal id makes up for a low number, and the two long numbers lie on
    // either side of the limit.
    svc.remote_build_id = k.remote_id;
    ClientRef c = k.remote ? engine_client_for_host_target(remote_box1()) : engine_client_new();
    run_frames(svc, c, {welcome(k.fields)});
    EXPECT_EQ(engine_link_status_snapshot(*c).kind, k.status) << k.name;
    // The pending swap has to go with staleBinary in both directions, so a case that ends ready
    // also checks that no swap was left pending.
    EXPECT_EQ(c->auto_swap_pending.load(), k.status == "staleBinary") << k.name;
  }
  // Another protocol: versionSkew and nothing else.
  RecordingServices svc;
  auto c = engine_client_new();
  // The app speaks protocol 2, so 3 is refused before any build is judged. The engine's own number
  // is kept in the status.
  run_frames(svc, c, {R"({"v":2,"msg":{"type":"welcome","protocolVersion":3,"daemonVersion":"x"}})"});
  auto s = engine_link_status_snapshot(*c);
  EXPECT_EQ(s.kind, "versionSkew");
  EXPECT_EQ(s.daemon_protocol, 3u);
  // A stale welcome, then a current one: the swap is no longer pending and
  // the retire reason stays; a requested swap that took effect is noted.
  RecordingServices svc2;
  svc2.bundled = {"new", {}, 7, false};
  auto d = engine_client_new();
  run_frames(svc2, d, {welcome(R"(,"buildId":"old","buildNumber":5)")});
  // Stands for a swap somebody asked for while the old build was running. The next welcome, whose
  // id matches the bundled one, has to clear this mark and set `updated_at`.
  d->swap_requested.store(true);
  run_frames(svc2, d, {welcome(R"(,"buildId":"new","buildNumber":7,"features":["setEffort"])")});
  EXPECT_FALSE(d->auto_swap_pending.load());
  EXPECT_EQ(d->retire_reason.copy(), std::optional<std::string>("staleBinary"));
  EXPECT_FALSE(d->swap_requested.load());
  EXPECT_TRUE(d->updated_at.copy().has_value());
  EXPECT_EQ(engine_link_features(*d), std::vector<std::string>{"setEffort"});
}

// A loopback listener that answers every GET with `status` and `body`.
struct ReadyStub {
  int fd = -1;
  uint16_t port = 0;
  std::thread th;
  ReadyStub(int status, std::string body) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname then
    // reads it back. The socket listens before the thread starts, so a client that connects early
    // waits in the backlog instead of being refused.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    // `this` is captured for `fd`, so the object has to stay where it is while the thread runs.
    // `status` and `body` are copied, because the constructor's parameters are gone by the time a
    // request comes.
    th = std::thread([this, status, body] {
      for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0; ::close(c)) {
        std::string head;
        char buf[1024];
        // Reads until the blank line that ends the request's head, or until the client stops
        // sending; a body would not be waited for.
        for (ssize_t r; head.find("\r\n\r\n") == std::string::npos && (r = ::read(c, buf, sizeof buf)) > 0;) head.append(buf, size_t(r));
        std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)!::write(c, out.data(), out.size());
      }
    });
  }
  // Shutting the listener down makes the blocked accept return an error, which ends the thread's
  // loop. The descriptor is closed after the join, so accept cannot run on a number that is closed
  // or already given to something else.
  ~ReadyStub() {
    ::shutdown(fd, SHUT_RDWR);
    th.join();
    ::close(fd);
  }
};

// After update now told the engine to retire now, a welcome of the same old
// build from an engine that says it is retiring is not settled on; one that
// is not retiring (or with no retirement asked) is the stale engine as ever.
TEST(IoLoop, AWelcomeFromTheEngineToldToRetireNowIsNotSettledOn) {
  struct Case {
    const char* name;
    bool sent;
    int status;
    const char* ready;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"retiring", true, 503, R"({"status":"retiring"})", "connecting"},
      {"ready again", true, 200, R"({"status":"ready"})", "staleBinary"},
      {"not asked", false, 503, R"({"status":"retiring"})", "staleBinary"},
  };
  // Each case changes one thing against the first: the engine's answer, or whether a retirement
  // was asked for. Both are needed before the welcome is passed over.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test_support::LogCapture logs;
    ReadyStub stub(k.status, k.ready);
    RecordingServices svc;
    svc.bundled = {"new", {}, 7, false};
    auto c = engine_client_new();
    // The client's port is the stub's, so when the loop asks the engine whether it is ready, it
    // gets this case's answer.
    c->port.set(stub.port);
    // The first welcome comes before the mark is set and leaves staleBinary in each case. A status
    // of "connecting" after the second one can therefore only come from that second run.
    run_frames(svc, c, {welcome(R"(,"buildId":"old","buildNumber":5)")});
    ASSERT_EQ(engine_link_status_snapshot(*c).kind, "staleBinary");
    c->retire_now_sent.store(k.sent);
    run_frames(svc, c, {welcome(R"(,"buildId":"old","buildNumber":5)")});
    EXPECT_EQ(engine_link_status_snapshot(*c).kind, k.kind);
  }
  // The new build's welcome ends the mark.
  ReadyStub stub(503, R"({"status":"retiring"})");
  RecordingServices svc;
  svc.bundled = {"new", {}, 7, false};
  auto c = engine_client_new();
  c->port.set(stub.port);
  c->retire_now_sent.store(true);
  run_frames(svc, c, {welcome(R"(,"buildId":"new","buildNumber":7)")});
  EXPECT_EQ(engine_link_status_snapshot(*c).kind, "ready");
  EXPECT_FALSE(c->retire_now_sent.load());
}

TEST(IoLoop, SupervisesOncePerTickWithoutCatchingUp) {
  RecordingServices svc;
  auto c = engine_client_new();
  auto io = std::make_shared<EngineConnIo>();
  SupervisionContext ctx{svc, c, c->endpoint, nullptr, false, {}, {}, {}, false};
  std::thread ender([&] {
    std::this_thread::sleep_for(350ms);
    {
      // The reason is set under the lock the loop checks it with, and the wake-up follows. The
      // loop either sees the reason before it waits or is woken out of the wait.
      std::lock_guard g(io->mu);
      io->end_reason = ConnEnd{ConnEnd::closed, {}};
    }
    io->inbound_ready.notify_all();
  });
  engine_link_io_loop(svc, c, *io, ctx, IoTimings{100ms});
  ender.join();
  // 350 ms hold three ticks of 100 ms. One more or less is allowed for a busy machine; a loop that
  // made up for missed ticks could go above that.
  EXPECT_GE(svc.supervised(), 2);
  EXPECT_LE(svc.supervised(), 4);
}

std::string env_text(std::string agent, std::string msg) {
  // `msg` is put in as raw JSON and `agent` without any escaping, so the ids used here have to be
  // plain.
  return R"({"v":2,"agentId":")" + agent + R"(","msg":)" + msg + "}";
}

// A burst of harness records gathers its page events; the last record of
// the burst, and any other message, first sends what is held; a lone
// record gathers nothing.
TEST(IoLoop, ABurstOfRecordsGathersItsPageEventsUntilItEnds) {
  RecordingServices svc;
  svc.record_gathers = true;
  auto c = engine_client_new();
  engine_link_ui_follow(*c, "a", true);
  auto ev = [](int i) { return env_text("a", R"({"type":"event","payload":{"type":"assistant","n":)" + std::to_string(i) + "}}"); };
  auto fwd = [](int i) { return R"(forward a {"type":"event","payload":{"type":"assistant","n":)" + std::to_string(i) + "}}"; };
  // Two bursts parted by a session message. Record 3 is not the last message queued, so gathering
  // goes on through it and the session message ends it. Record 5 has nothing behind it, so
  // gathering ends before it and it goes out by itself.
  run_frames(svc, c, {ev(1), ev(2), ev(3), env_text("a", R"({"type":"session","sessionId":"s1"})"), ev(4), ev(5)});
  std::vector<std::string> got;
  for (auto& n : svc.notes())
    if (n.starts_with("gather") || n.starts_with("forward")) got.push_back(n);
  std::vector<std::string> want = {"gather on", fwd(1), fwd(2), fwd(3), "gather off",
                                   R"(forward a {"type":"session","sessionId":"s1"})", "gather on", fwd(4),
                                   "gather off", fwd(5)};
  EXPECT_EQ(got, want);
  // The same client with fresh services: one record with nothing queued behind it must not even
  // switch gathering on.
  RecordingServices lone;
  lone.record_gathers = true;
  run_frames(lone, c, {ev(6)});
  for (auto& n : lone.notes()) EXPECT_FALSE(n.starts_with("gather")) << n;
}

TEST(Dispatch, SettlesSendsAndUploadsAndAnswersWaiters) {
  RecordingServices svc;
  auto c = engine_client_new();
  engine_link_ui_follow(*c, "a", true);
  uint64_t gen = c->generation.load();
  // The two pongs answer m1 and m2 in that order. The childBusy error has refused m1 by then, so
  // its pong must not report it accepted as well. The third entry belongs to another generation,
  // gen + 5, and has to be gone at the end too.
  c->pending_barriers->with([&](auto& q) {
    q.push_back(BarrierEntry{"a", "m1", gen, false, false});
    q.push_back(BarrierEntry{"a", "m2", gen, false, false});
    q.push_back(BarrierEntry{"a", "old", gen + 5, false, false});
  });
  // The uploadFailed error names no upload and is put down to the oldest, u1, whose id is filled
  // in for the page. The confirmation names u3 and removes exactly that one, so u2 is left.
  c->uploads_sent->with([](auto& l) {
    l.push_back(SentUpload{"a", "u1"});
    l.push_back(SentUpload{"a", "u2"});
    l.push_back(SentUpload{"a", "u3"});
  });
  auto probe = std::make_shared<WaitSlot<uint64_t>>();
  // The first childrenInPath answer fills this slot with its count, 3. The empty answer for the
  // same path comes after it and must not change that.
  c->children_probe_waiters.with([&](auto& t) { t["/w"] = probe; });
  auto control = std::make_shared<WaitSlot<ControlAnswer>>();
  c->pending_codex_config.with([&](auto& t) { t["r1"] = control; });
  auto busy_cancel = std::make_shared<WaitSlot<CancelAnswer>>();
  auto cancel = std::make_shared<WaitSlot<CancelAnswer>>();
  // One childBusy error serves two parties here: it refuses the message m1 and also answers the
  // cancel waiting on agent a. The waiter of w gets its answer from the workflowCancel event
  // instead.
  c->workflow_cancel_waiters.with([&](auto& t) {
    t["a"] = busy_cancel;
    t["w"] = cancel;
  });

  run_frames(svc, c,
             {
                 env_text("a", R"({"type":"error","code":"childBusy","message":"busy","messageId":"m1"})"),
                 env_text("a", R"({"type":"pong"})"),
                 env_text("a", R"({"type":"pong"})"),
                 env_text("a", R"({"type":"error","code":"uploadFailed","message":"disk"})"),
                 env_text("a", R"({"type":"uploaded","path":"/p/x","uploadId":"u3"})"),
                 R"({"v":2,"msg":{"type":"childrenInPath","path":"/w","children":[{"agentId":"a","state":"live"},{"agentId":"b","state":"live"},{"agentId":"c","state":"live"}]}})",
                 R"({"v":2,"msg":{"type":"childrenInPath","path":"/w","children":[]}})",
                 env_text("a", R"({"type":"event","payload":{"response":{"request_id":"r1","subtype":"error","error":""}}})"),
                 env_text("w", R"({"type":"event","payload":{"method":"vuvudazid/workflowCancel","params":{"status":"rejected"}}})"),
             });
  // The loop has returned, so the notes and slots below are final and nothing has to be waited
  // for.
  auto notes = svc.notes();
  auto has = [&](std::string_view n) { return std::find(notes.begin(), notes.end(), n) != notes.end(); };
  EXPECT_TRUE(has("send-outcome a m1 refused"));
  EXPECT_TRUE(has("send-outcome a m2 accepted"));
  EXPECT_FALSE(has("send-outcome a m1 accepted"));
  EXPECT_TRUE(has(R"(forward a {"type":"error","code":"uploadFailed","message":"disk","uploadId":"u1"})"));
  EXPECT_TRUE(c->uploads_sent->copy().size() == 1 && c->uploads_sent->copy()[0].upload_id == "u2");
  EXPECT_TRUE(c->pending_barriers->copy().empty());
  EXPECT_EQ(probe->peek(), std::optional<uint64_t>(3));
  ASSERT_TRUE(control->peek());
  EXPECT_FALSE(control->peek()->ok);
  EXPECT_EQ(control->peek()->error, "The request failed.");
  ASSERT_TRUE(busy_cancel->peek());
  EXPECT_EQ(busy_cancel->peek()->reason, "childBusy");
  ASSERT_TRUE(cancel->peek());
  EXPECT_EQ(cancel->peek()->reason, "workflowCancelRefused");
}

TEST(Dispatch, AuthorityRecordsAndForwarding) {
  test_support::LogCapture logs;
  RecordingServices svc;
  // One agent for each answer the services can give: a belongs to this PC, far to a host, and
  // stray is not listed. Which frames are taken from this engine depends on that answer.
  svc.home = [](std::string_view a) {
    if (a == "far") return AgentHome{AgentHome::host, "boxA"};
    if (a == "stray") return AgentHome{AgentHome::not_listed, {}};
    return AgentHome{AgentHome::local, {}};
  };
  auto c = engine_client_new();
  // All three are followed, so a forward that is missing below is due to the agent's home and not
  // to a page that does not listen.
  for (auto a : {"a", "far", "stray"}) engine_link_ui_follow(*c, a, true);
  run_frames(svc, c,
             {
                 env_text("a", R"({"type":"spawned","pid":43,"reused":false,"resumed":false,"env":{"QUORRIN_BROWSER_MCP_TOKEN":"t"}})"),
                 env_text("far", R"({"type":"spawned","pid":7,"reused":false,"resumed":false})"),
                 env_text("a", R"({"type":"released","hadChild":true,"pid":42})"),
                 env_text("stray", R"({"type":"session","sessionId":"s1"})"),
                 R"({"v":2,"msg":{"type":"turnStarted","atMs":1}})",
             });
  auto notes = svc.notes();
  auto has = [&](std::string_view n) { return std::find(notes.begin(), notes.end(), n) != notes.end(); };
  // The forwarded record has lost its env, which held the token.
  EXPECT_TRUE(has(R"(forward a {"type":"spawned","pid":43,"reused":false,"resumed":false})"));
  EXPECT_TRUE(engine_link_has_agent(*c, "a"));
  // The token the child holds goes to the app's browser, never to the page.
  EXPECT_TRUE(has("browser-token a fresh t"));
  EXPECT_FALSE(has("browser-token far fresh -"));
  EXPECT_FALSE(engine_link_has_agent(*c, "far"));
  EXPECT_TRUE(has("warn frame_rejected agent=far endpoint=local kind=spawned"));
  // The services write the warning; the dispatcher adds no second line.
  EXPECT_TRUE(logs.matching("frame_rejected").empty());
  EXPECT_EQ(std::count_if(notes.begin(), notes.end(), [](const std::string& n) { return n.rfind("forward far", 0) == 0; }), 0);
  // A release naming another pid than the current child's is not forwarded.
  EXPECT_FALSE(has(R"(forward a {"type":"released","hadChild":true,"pid":42})"));
  // An unlisted agent's session is still told to the page, unlike the spawn of an agent that
  // belongs to a host. The last frame names no agent at all; the loop just has to get past it.
  EXPECT_TRUE(has("session stray s1"));
}

TEST(Dispatch, ALegacyEngineShuttingDownShowsTheAgentKeptOrMoved) {
  RecordingServices svc;
  auto legacy = engine_client_new();
  legacy->role.store(ClientRole::Legacy);
  // The page follows both agents, but this client knows only `kept`, whose pid stands in the ready
  // report. Its refusal is therefore shown as a reused child with pid 77, while the agent the
  // client does not know is shown as moved.
  legacy->known_agents.set({"kept"});
  legacy->ready_report.set(boost::json::parse(R"({"children":[{"agentId":"kept","pid":77}]})"));
  engine_link_ui_follow(*legacy, "kept", true);
  engine_link_ui_follow(*legacy, "gone", true);
  std::string refusal = R"({"type":"error","code":"shuttingDown","message":"bye"})";
  run_frames(svc, legacy, {env_text("kept", refusal), env_text("gone", refusal)});
  auto notes = svc.notes();
  auto has = [&](std::string_view n) { return std::find(notes.begin(), notes.end(), n) != notes.end(); };
  EXPECT_TRUE(has(R"(forward kept {"type":"spawned","pid":77,"reused":true,"resumed":false})"));
  EXPECT_TRUE(has(R"(forward gone {"type":"error","code":"noChild","message":"moved to the updated tillerd"})"));
  // The same refusal on a primary client is an ordinary error.
  RecordingServices svc2;
  auto primary = engine_client_new();
  engine_link_ui_follow(*primary, "kept", true);
  run_frames(svc2, primary, {env_text("kept", refusal)});
  auto n2 = svc2.notes();
  EXPECT_NE(std::find(n2.begin(), n2.end(), "forward kept " + refusal), n2.end());
}

// Agents leaving a legacy engine that was asked to shut down when idle are
// noted, by the message that took them; nowhere else.
TEST(Dispatch, AgentsLeavingARetiringLegacyEngineAreNotedByHowTheyLeft) {
  const std::vector<std::string> frames = {
      env_text("p", R"({"type":"procExit","code":0,"signal":null})"),
      env_text("r", R"({"type":"released","hadChild":true})"),
      env_text("n", R"({"type":"error","code":"noChild","message":"gone"})"),
  };
  struct Case {
    ClientRole role;
    bool asked;
    size_t notes;
  };
  // The first case meets both conditions and gives three notes, one for each frame. Each of the
  // others breaks one condition, the role or the request, and must give none.
  for (const auto& k : std::vector<Case>{{ClientRole::Legacy, true, 3}, {ClientRole::Legacy, false, 0},
                                         {ClientRole::Primary, true, 0}, {ClientRole::Peer, true, 0}}) {
    test_support::LogCapture logs;
    RecordingServices svc;
    auto c = engine_client_new();
    c->role.store(k.role);
    c->shutdown_asked.store(k.asked);
    c->known_agents.set({"p", "r", "n"});
    run_frames(svc, c, frames);
    EXPECT_EQ(logs.matching("tillerd.agent_migrated").size(), k.notes) << static_cast<int>(k.role);
    if (k.notes) {
      EXPECT_TRUE(logs.has("tillerd.agent_migrated agent=p via=procExit"));
      EXPECT_TRUE(logs.has("tillerd.agent_migrated agent=r via=released"));
      EXPECT_TRUE(logs.has("tillerd.agent_migrated agent=n via=noChild"));
    }
    // The agents leave the client's set in each case; the role and the request decide nothing but
    // the note.
    EXPECT_TRUE(engine_link_agent_ids(*c).empty());
  }
}

TEST(Routing, PeersAnswerInOrderAndIdsSort) {
  auto c = engine_client_new();
  auto p1 = engine_client_new(), p2 = engine_client_new();
  c->peer_clients.set({p1, p2});
  p1->known_agents.set({"x"});
  // x is known to both peers, and the one that comes first in `peer_clients` is taken as its
  // owner.
  p2->known_agents.set({"x", "y"});
  c->known_agents.set({"b", "a", "B"});
  EXPECT_EQ(engine_link_find_peer_owner(*c, "x"), p1);
  EXPECT_EQ(engine_link_find_peer_owner(*c, "y"), p2);
  EXPECT_EQ(engine_link_find_peer_owner(*c, "a"), nullptr);
  EXPECT_TRUE(engine_link_agent_known(*c, "y"));
  // The ids are sorted by byte value, so the capital B comes before both small letters.
  EXPECT_EQ(engine_link_agent_ids(*c), (std::vector<std::string>{"B", "a", "b"}));
  // A status of ready is not enough by itself: no connection has been attached to this client.
  c->status.set(EngineStatus::ready("1"));
  EXPECT_FALSE(engine_link_is_ready(*c));
  uint64_t g = c->generation.load();
  c->pending_barriers->with([](auto& q) { q.push_back(BarrierEntry{}); });
  // Attaching starts a new generation even when the connection is null. Barriers of the old one
  // are dropped, because their pongs can no longer come.
  engine_link_attach_connection(*c, nullptr);
  EXPECT_EQ(c->generation.load(), g + 1);
  EXPECT_TRUE(c->pending_barriers->copy().empty());
  engine_link_shutdown(*c);
  // A second shutdown has to be harmless. The stop is also passed on to the peer clients.
  engine_link_shutdown(*c);
  EXPECT_TRUE(p1->stop_flag.load() && p2->stop_flag.load());
}

TEST(Connector, BacksOffDoublingAndAKickStartsTheNextCycleAtOnce) {
  // 250 ms doubled for each attempt: the sixth gives 8000, and the seventh would give 16000 but is
  // held at 15000. Attempt 1000 checks that the cap still holds where plain doubling would long
  // have overflowed.
  std::vector<int64_t> want = {250, 500, 1000, 2000, 4000, 8000, 15000, 15000};
  for (uint32_t a = 0; a < want.size(); ++a) EXPECT_EQ(engine_backoff_delay(a).count(), want[a]) << a;
  EXPECT_EQ(engine_backoff_delay(1000).count(), 15000);

  test_support::LogCapture logs;
  RecordingServices svc;
  auto c = engine_client_new();
  ConnectorTimings t;
  t.backoff_base = 20s;  // a wait the test would never sit out
  std::thread run([&] { engine_connector_run(svc, c, t); });
  // The flag tells the wait between two cycles from a cycle at work, and a kick counts during the
  // wait alone. The tests hold back until it is set, since a kick sent earlier would be lost.
  auto sleeping = [&] {
    std::lock_guard g(c->wait_lock);
    return c->sleeping;
  };
  ASSERT_TRUE(wait_for(sleeping));
  EXPECT_EQ(svc.local_calls.load(), 1);
  EXPECT_EQ(svc.wait_note("status unavailable"), "status unavailable notAnswering");
  EXPECT_TRUE(engine_link_kick(*c, "test"));
  EXPECT_TRUE(logs.has("tillerd.reconnect_woken endpoint=local reason=test"));
  // With a back-off of 20 s, a second call within the 10 s limit can only be due to the kick. The
  // test also waits for the next sleep, so the shutdown meets a waiting connector.
  ASSERT_TRUE(wait_for([&] { return svc.local_calls.load() == 2 && sleeping(); }));
  // A kick while it cycles (not waiting) counts for nothing.
  engine_link_shutdown(*c);
  run.join();
  // The shutdown cut the wait short without starting a third cycle. A kick after that is refused
  // and writes no line.
  EXPECT_EQ(svc.local_calls.load(), 2);
  EXPECT_FALSE(engine_link_kick(*c, "test"));
  EXPECT_EQ(logs.matching("tillerd.reconnect_woken").size(), 1u);

  // One kick counts per wait: a second before the wait ends is refused.
  auto h = engine_client_for_host_target(remote_box1());
  {
    std::lock_guard g(h->wait_lock);
    // No connector runs for this client, so nothing but the first kick can clear the flag. That
    // makes the refusal of the second one certain.
    h->sleeping = true;
  }
  EXPECT_TRUE(engine_link_kick(*h, "tailnet"));
  EXPECT_FALSE(engine_link_kick(*h, "tailnet"));
  EXPECT_TRUE(logs.has("tillerd.reconnect_woken endpoint=host:box1 reason=tailnet"));
  EXPECT_EQ(logs.matching("tillerd.reconnect_woken").size(), 2u);
}

TEST(Connector, AHostsLinkThatStopsClosesItsForwardAndThisPcsDoesNot) {
  RecordingServices svc;
  ConnectorTimings t;
  t.backoff_base = 20s;
  auto h = engine_client_for_host_target(remote_box1());
  std::thread run([&] { engine_connector_run(svc, h, t); });
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard g(h->wait_lock);
    return h->sleeping;
  }));
  // A cycle that failed and went to sleep must leave the forward alone; it is closed when the link
  // stops.
  EXPECT_TRUE(std::ranges::none_of(svc.notes(), [](const std::string& n) { return n.starts_with("forward_close"); }));
  engine_link_shutdown(*h);
  run.join();
  EXPECT_EQ(std::ranges::count(svc.notes(), std::string("forward_close box1")), 1);

  // Services of its own, so that the notes of the host's link cannot mix with these.
  RecordingServices here;
  auto c = engine_client_new();
  std::thread local([&] { engine_connector_run(here, c, t); });
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard g(c->wait_lock);
    return c->sleeping;
  }));
  engine_link_shutdown(*c);
  local.join();
  EXPECT_TRUE(std::ranges::none_of(here.notes(), [](const std::string& n) { return n.starts_with("forward_close"); }));
}

TEST(Readers, ReadyAnswersAndEventRecords) {
  namespace bj = boost::json;
  // b says nothing about being alive and counts as alive, c says it is not and is left out, and a
  // comes twice but is listed once. The entry without an id and the bare 7 are passed over without
  // spoiling the rest. The result is sorted.
  auto ready = bj::parse(
      R"({"children":[{"agentId":"b"},{"agentId":"a","alive":true},{"agentId":"c","alive":false},{"agentId":"a"},{"alive":true},7]})");
  EXPECT_EQ(engine_link_children_parse(ready), (std::vector<std::string>{"a", "b"}));
  // `children` of the wrong type gives no list at all, which differs from a list with nothing in
  // it.
  EXPECT_FALSE(engine_link_children_parse(bj::parse(R"({"children":{"a":1}})")));
  // Without a report the two given lists are joined, sorted and freed of doubles.
  EXPECT_EQ(engine_link_children_alive(nullptr, {"x", "a"}, {"a"}), (std::vector<std::string>{"a", "x"}));
  EXPECT_FALSE(engine_busy_agents(bj::parse(R"({"children":[{"agentId":"a","busy":true}]})")));
  auto busy = engine_busy_agents(bj::parse(
      R"({"features":[],"children":[{"agentId":"z","busy":true,"turnOpen":true,"backgroundShells":3},{"agentId":"y","busy":true,"backgroundShells":3},{"agentId":"x","busy":true,"backgroundShells":0}]})"));
  // An open turn outranks background shells, so z counts as a turn although it has three. y has
  // shells and no open turn. x is busy with neither, which leaves a subagent.
  EXPECT_EQ(busy, (std::vector<BusyAgent>{{"x", BusyWork::subagent}, {"y", BusyWork::shell}, {"z", BusyWork::turn}}));
  for (auto [text, want] : std::vector<std::pair<std::string, bool>>{
           {R"({"busyAgents":0})", true}, {R"({"busyAgents":-1})", false}, {R"({"busyAgents":1.5})", false},
           {R"({"busyAgents":"2"})", false}}) {
    EXPECT_EQ(engine_ready_has_busy_count(bj::parse(text)), want) << text;
  }
  auto c = engine_client_new();
  c->ready_report.set(bj::parse(R"({"children":[{"agentId":"a","pid":4294967297},{"agentId":"n","pid":-5}]})"));
  // The pid is cut to its low 32 bits: 4294967297 is 2^32 + 1 and reads as 1. A negative pid gives
  // none.
  EXPECT_EQ(engine_link_ready_child_pid(*c, "a"), std::optional<uint32_t>(1));
  EXPECT_FALSE(engine_link_ready_child_pid(*c, "n"));
  // One of the two flags is enough, and it must be the boolean true; the text "yes" does not
  // count.
  EXPECT_TRUE(engine_event_is_ambient(bj::parse(R"({"ambient":false,"skip_transcript":true})")));
  EXPECT_FALSE(engine_event_is_ambient(bj::parse(R"({"ambient":"yes"})")));
  // The content has to be an array holding a block of that type. The same word as plain text is
  // not a tool result.
  EXPECT_TRUE(engine_event_is_tool_result(bj::parse(R"({"message":{"content":[{"type":"text"},{"type":"tool_result"}]}})")));
  EXPECT_FALSE(engine_event_is_tool_result(bj::parse(R"({"message":{"content":"tool_result"}})")));
  EXPECT_FALSE(engine_event_has_status(bj::parse(R"({"status":""})")));
  EXPECT_TRUE(engine_event_has_status(bj::parse(R"({"status":"x"})")));
}

TEST(Readers, HttpStatusBuildIdAndPortBase) {
  EXPECT_EQ(engine_http_status_parse("HTTP/1.1 503 Service Unavailable\r\n\r\n{}")->status, 503);
  EXPECT_EQ(engine_http_status_parse("HTTP/1.1 503 Service Unavailable\r\n\r\n{}")->body, "{}");
  // The blank line that ends the head is missing here. The status can be read all the same, and
  // the body is empty.
  EXPECT_EQ(engine_http_status_parse("HTTP/1.1 200 OK\r\nX: y\r\n")->body, "");
  EXPECT_FALSE(engine_http_status_parse("HTTP/1.1 70000 No\r\n\r\n"));
  EXPECT_FALSE(engine_http_status_parse("ICY 200 OK\r\n\r\n"));

  TempDir dir("engine-link-build-id");
  std::ofstream(dir / "empty");
  std::ofstream(dir / "abc") << "abc";
  // A file without any bytes still has an id; a file that cannot be opened has none. The expected
  // texts are fixed, so a change in how the id is made shows up here.
  EXPECT_EQ(engine_binary_build_id((dir / "empty").string()), "cbf29ce484222325");
  EXPECT_EQ(engine_binary_build_id((dir / "abc").string()), "e71fa2190541574b");
  EXPECT_FALSE(engine_binary_build_id((dir / "none").string()));

  std::vector<std::pair<std::optional<std::string>, uint16_t>> bases = {
      {std::nullopt, 5000}, {"", 5000}, {" 5100 ", 5100}, {"+5100", 5100}, {"0", 0},
      {"65535", 65535},     {"65536", 5000}, {"-1", 5000},  {"+", 5000},     {"51x", 5000},
      {"05100", 5100},      {"0005100", 5100}, {"+0000000000065535", 65535}, {"000", 0}, {"0065536", 5000},
      {"0x1000", 5000}};
  // Blanks around the number, one plus sign and leading zeros are accepted, and zeros do not count
  // towards the size: +0000000000065535 is 65535. Anything else, 65536 included, falls back to
  // 5000, while 0 is taken as it stands.
  for (const auto& [v, want] : bases) EXPECT_EQ(engine_port_base(v), want) << v.value_or("(none)");
}

}  // namespace
}  // namespace quorrin::engine_link

namespace quorrin::engine_link {
namespace {

TEST(ForHost, MakesOneClientPerHostAndRefusesWhatIsNotReady) {
  // Lives as long as the process: the connectors it starts outlive the test.
  static auto* svc = new RecordingServices();
  svc->distro = "quorrin";
  svc->hosts["box1"] = HostRecord{"box1", "Box", std::string("/srv/q"), false};
  // This host is recorded but has no path, and "nope" below is not recorded at all. Both are
  // refused with the same error.
  svc->hosts["raw"] = HostRecord{"raw", "Raw", std::nullopt, false};
  HostRegistry reg;
  auto local = engine_client_new();
  // No host id means this PC: the local client comes back as it is, and asking for it does not
  // start its connector.
  EXPECT_EQ(engine_link_for_host(*svc, reg, local, std::nullopt).value(), local);
  EXPECT_FALSE(local->connector_started.load());
  // Looking a host up does not make a client; only engine_link_for_host does.
  EXPECT_EQ(engine_link_lookup_host(reg, local, "box1"), nullptr);
  EXPECT_EQ(engine_link_for_host(*svc, reg, local, "nope").error(), "remoteHostNotReady");
  EXPECT_EQ(engine_link_for_host(*svc, reg, local, "raw").error(), "remoteHostNotReady");
  ClientRef a, b;
  // Two threads ask for a host that has no client yet. Both must get the same one, or the host
  // would end up with two links.
  std::thread t1([&] { a = engine_link_for_host(*svc, reg, local, "box1").value(); });
  std::thread t2([&] { b = engine_link_for_host(*svc, reg, local, "box1").value(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(engine_link_lookup_host(reg, local, "box1"), a);
  const auto& ep = std::get<RemoteEndpoint>(a->endpoint);
  // Named by the host's alias, as ssh is given it.
  EXPECT_EQ(ep.local_socket, "/run/u/quorrin-1/0123456789ab/" + engine_socket_name("Box"));
  // Only the length is compared, because the part between prefix and suffix is derived from the
  // alias. A fixed length lets the size of the whole path be known ahead.
  EXPECT_EQ(engine_socket_name("box1").size(), std::string("tillerd-0123456789abcdef.sock").size());
  EXPECT_TRUE(a->connector_started.load());
  ASSERT_TRUE(wait_for([&] { return svc->probes.load() >= 1; }));
  // A socket path of exactly 100 bytes is taken; one byte more, or a socket
  // folder the distribution refused, is a host that is not ready, with no
  // client made and no line written.
  svc->hosts["far"] = HostRecord{"far", "Far", std::string("/srv"), false};
  std::string name = engine_socket_name("Far");
  // 100 less the leading slash, the name and the slash between them. A name of 29 characters
  // leaves 69 for the folder: 1 + 69 + 1 + 29 = 100.
  svc->socket_dir = "/" + std::string(100 - 1 - name.size() - 1, 'h');
  ASSERT_EQ((*svc->socket_dir + "/" + name).size(), 100u);
  EXPECT_TRUE(engine_link_for_host(*svc, reg, local, "far"));
  test_support::LogCapture logs;
  svc->hosts["farther"] = HostRecord{"farther", "Farther", std::string("/srv"), false};
  *svc->socket_dir += "h";
  EXPECT_EQ(engine_link_for_host(*svc, reg, local, "farther").error(), "remoteHostNotReady");
  svc->hosts["foreign"] = HostRecord{"foreign", "Foreign", std::string("/srv"), false};
  svc->socket_dir = std::unexpected(std::string("hostSocketUnavailable:the folder /tmp/quorrin-1 is not this user's"));
  EXPECT_EQ(engine_link_for_host(*svc, reg, local, "foreign").error(), "remoteHostNotReady");
  EXPECT_FALSE(engine_link_lookup_host(reg, local, "farther"));
  EXPECT_FALSE(engine_link_lookup_host(reg, local, "foreign"));
  // (The other hosts' connectors may write lines of their own meanwhile.)
  EXPECT_TRUE(logs.matching("farther").empty());
  EXPECT_TRUE(logs.matching("foreign").empty());
  svc->wsl_refusal = "distroMissing";
  // box1 has had a client since the start of the test, yet the refusal by WSL comes first and is
  // what the caller gets.
  EXPECT_EQ(engine_link_for_host(*svc, reg, local, "box1").error(), "distroMissing");
  for (auto& [id, c] : reg.clients) engine_link_shutdown(*c);
}

}  // namespace
}  // namespace quorrin::engine_link

namespace quorrin::engine_link {
namespace {

TEST(Send, ChatCapBarriersAndEffort) {
  PairConn p;
  p.start();
  auto c = engine_client_new();
  engine_link_attach_connection(*c, p.conn);
  // An envelope of exactly 16 MiB goes out with its ping; one byte more is
  // refused before anything is queued.
  std::string head = R"({"v":2,"agentId":"a","msg":{"type":"userMessage","content":")";
  std::string tail = R"(","messageId":"m"}})";
  // The filling is the limit less the text before and after it, so the envelope comes to exactly
  // the limit. The message id inside `tail` has to match the one passed to the send, or the frame
  // would have another size.
  std::string fill(kChatEnvelopeMax - head.size() - tail.size(), 'x');
  // Read on a second thread, because 16 MiB do not fit into the socket and the send blocks until
  // they are taken. The second frame is the ping whose pong will settle the message.
  std::thread reader([&] {
    auto f = p.read_frames(2);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].second.size(), kChatEnvelopeMax);
    EXPECT_EQ(f[1].second, R"({"v":2,"agentId":"a","msg":{"type":"ping"}})");
  });
  EXPECT_FALSE(engine_link_send_user_message(*c, "a", boost::json::value(fill), std::string("m")));
  reader.join();
  auto barriers = c->pending_barriers->copy();
  ASSERT_EQ(barriers.size(), 1u);
  EXPECT_EQ(barriers[0].message_id, "m");
  // The ping went out with its message, so the barrier is already waiting for the pong.
  EXPECT_FALSE(barriers[0].ping_unsent);
  auto err = engine_link_send_user_message(*c, "a", boost::json::value(fill + "y"), std::string("m"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "messageTooLarge");
  {
    std::lock_guard g(p.io->mu);
    EXPECT_EQ(p.io->queued_frames, 0u);
  }
  // Without a message id: no ping, no barrier.
  std::thread one([&] { EXPECT_EQ(p.read_frames(1).size(), 1u); });
  EXPECT_FALSE(engine_link_send_user_message(*c, "a", boost::json::value("hi"), std::nullopt));
  one.join();
  // Still the one barrier of the first message: neither the refused message nor the one without an
  // id has added any.
  EXPECT_EQ(c->pending_barriers->copy().size(), 1u);

  // Effort: the spawn's request decides a new child, a reused one its env.
  protocol::client::Spawn s;
  s.env["CLAUDE_CODE_EFFORT_LEVEL"] = "";
  std::thread sp([&] { EXPECT_EQ(p.read_frames(1).size(), 1u); });
  EXPECT_FALSE(engine_link_send(*c, "a", s));
  sp.join();
  engine_link_effort_reconcile(*c, "a", false, {});
  EXPECT_TRUE(c->effort_unpinned.copy().contains("a"));
  // For a reused child the env it runs with counts. "high" takes the agent out of the set,
  // although the spawn request had just put it there.
  engine_link_effort_reconcile(*c, "a", true, {{"CLAUDE_CODE_EFFORT_LEVEL", "high"}});
  EXPECT_FALSE(c->effort_unpinned.copy().contains("a"));
  engine_link_effort_reconcile(*c, "a", true, {{"CLAUDE_CODE_EFFORT_LEVEL", ""}});
  EXPECT_TRUE(c->effort_unpinned.copy().contains("a"));
  engine_link_attach_connection(*c, nullptr);
  EXPECT_EQ(engine_link_send(*c, "a", protocol::client::Ping{})->message, "tillerd not connected");
}

}  // namespace
}  // namespace quorrin::engine_link

namespace quorrin::engine_link {
namespace {

// The main link says it carries relayed browser calls; a call that no
// browser takes (none installed, or an agent this link does not route) is
// answered at once with the call's id, and the driver note reaches the page.
TEST(BrowserRelay, AdvertisedAndACallNoBrowserTakesIsAnsweredAtOnce) {
  const protocol::ClientMsg main_hello = engine_link_hello_main();
  const auto* hello = std::get_if<protocol::client::Hello>(&main_hello);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->capabilities, std::vector<std::string>{"browserRelay"});

  PairConn p;
  timeval limit{5, 0};  // a call left unanswered fails the case instead of hanging it
  ::setsockopt(p.peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  p.start();
  RecordingServices svc;
  auto c = engine_client_new();
  engine_link_ui_follow(*c, "a", true);
  engine_link_attach_connection(*c, p.conn);
  const std::string error = R"("error":{"code":-32000,"message":"the app's browser is not available"})";
  struct Case {
    const char* request;
    // The id as JSON text, put as it is into the expected reply: the number stays a number and the
    // text keeps its quotes. A request without an id, or one that is not even an object, is
    // answered with null.
    std::string id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"browser_tabs"}})", "7"},
      {R"({"jsonrpc":"2.0","id":"r-1","method":"tools/call","params":{"name":"x\ny"}})", R"("r-1")"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "null"},
      {R"([])", "null"},
      {R"(null)", "null"},
  };
  int n = 0;
  for (const auto& k : cases) {
    std::string call_id = "bc-" + std::to_string(++n) + "-0a1b2c3d";
    // The envelope itself names no agent; the agent stands inside the call, and so does the id the
    // answer has to carry.
    tillerd_io::Envelope env{2, std::nullopt, srv::BrowserCall{call_id, "a", boost::json::parse(k.request)}};
    std::vector<std::pair<uint8_t, std::string>> got;
    std::thread reader([&] { got = p.read_frames(1); });
    engine_link_dispatch(svc, c, env, {});
    reader.join();
    ASSERT_EQ(got.size(), 1u) << k.request;
    EXPECT_EQ(got[0].second, R"({"v":2,"msg":{"type":"browserResult","callId":")" + call_id +
                                 R"(","response":{"jsonrpc":"2.0","id":)" + k.id + "," + error + "}}}")
        << k.request;
  }
  // An agent this link does not route is not driven from here.
  svc.home = [](std::string_view) { return AgentHome{AgentHome::host, "h9"}; };
  {
    tillerd_io::Envelope env{2, std::nullopt, srv::BrowserCall{"bc-9", "a", boost::json::parse(R"({"id":1,"method":"tools/call"})")}};
    std::vector<std::pair<uint8_t, std::string>> got;
    std::thread reader([&] { got = p.read_frames(1); });
    engine_link_dispatch(svc, c, env, {});
    reader.join();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].second.find(R"("callId":"bc-9","response":{"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"this agent's browser is not driven through this engine"})"),
              std::string::npos)
        << got[0].second;
  }
  // The calls never reach the page; the driver note does, as its own event.
  tillerd_io::Envelope driver{2, std::string("a"), srv::BrowserDriver{"a", "Desk \"2\""}};
  engine_link_dispatch(svc, c, driver, {});
  // The label is the app's own this time, which is what turns `self` to true. The label above
  // holds quotes, to check that they are escaped in the event.
  tillerd_io::Envelope own{2, std::string("a"), srv::BrowserDriver{"a", std::string(kClientLabel)}};
  engine_link_dispatch(svc, c, own, {});
  for (const auto& note : svc.notes()) EXPECT_EQ(note.find("forward"), std::string::npos) << note;
  auto notes = svc.notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(), R"(emit browser:driver:a {"label":"Desk \"2\"","self":false})"), notes.end());
  EXPECT_NE(std::find(notes.begin(), notes.end(), R"(emit browser:driver:a {"label":"Quorrin Daruziz","self":true})"), notes.end());
  engine_link_attach_connection(*c, nullptr);
}

}  // namespace
}  // namespace quorrin::engine_link

namespace quorrin::engine_link {
namespace {

// Which handler each frame reaches: the session is recorded and the browser
// token settled only for a routed agent (the session still told to the page
// otherwise); a peer engine's exit and turn end say the agent went idle even
// for an agent the document does not list; every exit looks for a moved
// thread, but not while the app itself switches the child.
TEST(Dispatch, EachEventReachesItsHandlerByRoleAndAuthority) {
  const char* spawn_with_token =
      R"({"type":"spawned","pid":9,"reused":false,"resumed":false,"env":{"QUORRIN_BROWSER_MCP_TOKEN":"t"}})";
  struct Case {
    const char* name;
    ClientRole role;
    const char* agent;
    const char* frame;
    bool quiet;
    // What must be among the notes and what must not. Other notes are allowed, so a case names
    // only what it is about.
    std::vector<std::string> want, never;
  };
  std::vector<Case> cases = {
      {"routed session", ClientRole::Primary, "a", R"({"type":"session","sessionId":"s1"})", false,
       {"session-recorded a s1", "session a s1"}, {}},
      {"unlisted session", ClientRole::Primary, "stray", R"({"type":"session","sessionId":"s1"})", false,
       {"session stray s1"}, {"session-recorded stray s1"}},
      {"observed session", ClientRole::Peer, "a", R"({"type":"session","sessionId":"s1"})", false, {"session a s1"},
       {"session-recorded a s1"}},
      {"routed exit", ClientRole::Primary, "a", R"({"type":"procExit","code":0})", false, {"thread-moved a"},
       {"peer-idle a"}},
      {"quiet exit", ClientRole::Primary, "a", R"({"type":"procExit","code":0})", true, {}, {"thread-moved a"}},
      {"peer exit, unlisted", ClientRole::Peer, "stray", R"({"type":"procExit","code":0})", false,
       {"peer-idle stray", "thread-moved stray"}, {}},
      {"observed exit", ClientRole::Peer, "a", R"({"type":"procExit","code":0})", false, {"thread-moved a"}, {}},
      {"routed spawn", ClientRole::Primary, "a", spawn_with_token, false, {"browser-token a fresh t"}, {}},
      {"observed spawn", ClientRole::Peer, "a", spawn_with_token, false, {}, {"browser-token a fresh t"}},
      {"unlisted spawn", ClientRole::Primary, "stray", spawn_with_token, false, {}, {"browser-token stray fresh t"}},
      {"peer turn end", ClientRole::Peer, "a", R"({"type":"turnIdle"})", false, {"peer-idle a"}, {}},
      {"primary turn end", ClientRole::Primary, "a", R"({"type":"turnIdle"})", false, {}, {"peer-idle a"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RecordingServices svc;
    svc.home = [](std::string_view a) {
      if (a == "stray") return AgentHome{AgentHome::not_listed, {}};
      return AgentHome{AgentHome::local, {}};
    };
    auto c = engine_client_new();
    c->role.store(k.role);
    engine_link_ui_follow(*c, k.agent, true);
    // The agent is marked as being switched by the app itself. Its exit is then expected, and no
    // moved thread is looked for.
    if (k.quiet) c->internal_switch.with([&](auto& s) { s.insert(k.agent); });
    run_frames(svc, c, {env_text(k.agent, k.frame)});
    auto notes = svc.notes();
    auto has = [&](const std::string& n) { return std::find(notes.begin(), notes.end(), n) != notes.end(); };
    for (const auto& w : k.want) EXPECT_TRUE(has(w)) << w;
    for (const auto& w : k.never) EXPECT_FALSE(has(w)) << w;
  }
}

// The events that end an agent's turn, by themselves and as the dispatcher
// meets them: each such event of the agent ends its browser turn once.
TEST(Dispatch, ATurnsResultOrCompletionEndsTheBrowserTurn) {
  for (auto [text, ends] : std::initializer_list<std::pair<std::string_view, bool>>{
           {R"({"type":"result","subtype":"success"})", true},
           {R"({"jsonrpc":"2.0","method":"turn/completed","params":{}})", true},
           {R"({"type":"Result"})", false},
           {R"({"type":1})", false},
           {R"({"kind":"result"})", false},
           {R"({"method":"turn/started"})", false},
           {R"({"type":"assistant"})", false},
           {R"(["result"])", false},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(agent_event_is_result(boost::json::parse(text)), ends);
    // The case that is an array is checked with the function alone; the other texts also go
    // through the dispatcher.
    if (!text.starts_with("{")) continue;
    RecordingServices svc;
    svc.home = [](std::string_view) { return AgentHome{AgentHome::local, {}}; };
    svc.record_browser_turns = true;
    auto c = engine_client_new();
    run_frames(svc, c, {env_text("a", R"({"type":"event","payload":)" + std::string(text) + "}")});
    auto notes = svc.notes();
    // Counted and not just looked for, so a turn that was ended twice would fail too.
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "browser-turn a end"), ends ? 1 : 0);
  }
}


// A turn end that says the engine holds no child is dropped when another
// live client knows the agent: the app's primary client (asked of the app
// for a legacy or peer client), its host links, its retiring and peer
// clients. Without the app's state a legacy client settles it as the only
// holder would.
TEST(Dispatch, ATurnEndWithoutAChildDefersToTheClientThatHoldsIt) {
  struct Case {
    const char* name;
    ClientRole role;
    bool primary_knows, app_state, host_knows;
    bool ignored;
  };
  // The last case differs from the first in that the app's state is missing: the primary knows the
  // agent but cannot be asked, so the legacy client settles the turn itself.
  for (const auto& k : std::vector<Case>{
           {"legacy, primary holds it", ClientRole::Legacy, true, true, false, true},
           {"peer, primary holds it", ClientRole::Peer, true, true, false, true},
           {"legacy, a host link holds it", ClientRole::Legacy, false, true, true, true},
           {"legacy, nobody else", ClientRole::Legacy, false, true, false, false},
           {"legacy, no app state", ClientRole::Legacy, true, false, false, false},
       }) {
    SCOPED_TRACE(k.name);
    test_support::LogCapture logs;
    RecordingServices svc;
    auto primary = engine_client_new();
    auto host = engine_client_for_host_target(remote_box1());
    if (k.primary_knows) primary->known_agents.set({"a"});
    if (k.host_knows) host->known_agents.set({"a"});
    if (k.app_state) {
      svc.local = primary;
      svc.hosts_live = {host};
    }
    auto c = engine_client_new();
    c->role.store(k.role);
    // The agent starts out busy with an open turn, so there is something to settle, and the word
    // "done" shows whether that happened.
    c->status_table.with([](auto& t) { t["a"] = "busy"; });
    c->open_turns.with([](auto& t) { t.insert("a"); });
    engine_link_ui_follow(*c, "a", true);
    run_frames(svc, c, {env_text("a", R"({"type":"turnIdle","noChild":true})")});
    auto notes = svc.notes();
    const bool settled = std::find(notes.begin(), notes.end(), "gui:status a done") != notes.end();
    // Both sides are checked: an ignored turn end leaves no "done" and writes its log line, and a
    // settled one does the reverse.
    EXPECT_EQ(settled, !k.ignored);
    EXPECT_EQ(logs.has(std::string("tillerd.turn_idle_ignored agent=a role=") + std::string(role_word(k.role)) +
                       " reason=childElsewhere"),
              k.ignored);
  }
  // The primary itself asks its own peer clients.
  RecordingServices svc;
  auto primary = engine_client_new();
  auto peer = engine_client_new();
  peer->role.store(ClientRole::Peer);
  peer->known_agents.set({"a"});
  // The primary holds its peers itself, so this case needs none of the app's state. The peer knows
  // the agent, and the turn end is dropped.
  primary->peer_clients.set({peer});
  primary->status_table.with([](auto& t) { t["a"] = "busy"; });
  run_frames(svc, primary, {env_text("a", R"({"type":"turnIdle","noChild":true})")});
  auto notes = svc.notes();
  EXPECT_EQ(std::find(notes.begin(), notes.end(), "gui:status a done"), notes.end());
}

// A release's waiter is woken after the agent was shown idle: what it does
// next is never overtaken by that word.
TEST(Dispatch, AReleaseIsConfirmedAfterTheIdleWord) {
  RecordingServices svc;
  auto c = engine_client_new();
  auto waiter = std::make_shared<WaitSlot<bool>>();
  c->release_waiters.with([&](auto& t) { t["a"] = waiter; });
  // The release below names the same pid, so it is about the current child and not an earlier one.
  c->child_pids.with([](auto& m) { m["a"] = 43; });
  std::optional<bool> confirmed_at_idle;
  // The hook that can make an emit fail is used as a probe here. It looks at the waiter at the
  // moment the idle word goes out, and returns nullopt so that the emit succeeds.
  svc.emit_failure = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "gui:status") confirmed_at_idle = waiter->peek().has_value();
    return std::nullopt;
  };
  run_frames(svc, c, {env_text("a", R"({"type":"released","hadChild":true,"pid":43})")});
  // Asserted first: without it, a hook that did not run would leave nothing to compare.
  ASSERT_TRUE(confirmed_at_idle.has_value());
  EXPECT_FALSE(*confirmed_at_idle);
  EXPECT_EQ(waiter->peek(), std::optional<bool>(true));
}

}  // namespace
}  // namespace quorrin::engine_link
