// The WebSocket frame reader on byte strings, in both roles: masking,
// lengths, pieces, fragmented messages, control frames and the rules
// either end can break.
#include "base/net/ws_frame.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorrin::net {
namespace {

// A client frame: masked with a fixed key.
std::string client_frame(uint8_t first, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(first));
  size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xFF));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((uint64_t(n) >> s) & 0xFF));
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(key, 4);
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
  return f;
}

std::string text_of(const WsEvent& e) { return std::get<WsMessage>(e).data; }

TEST(WsFrames, MessagesArriveWholeWhateverThePieces) {
  std::string big(70000, 'b');
  std::string wire = client_frame(0x81, "hello") + client_frame(0x82, std::string(300, 'x')) +
                     client_frame(0x01, "frag") + client_frame(0x89, "p") + client_frame(0x80, "ment") +
                     client_frame(0x81, big);
  // Fed one byte at a time and all at once, the same events come out.
  for (size_t piece : {size_t(1), size_t(7), wire.size()}) {
    WsFrameReader r(WsRole::server, 1 << 20);
    std::vector<WsEvent> out;
    for (size_t i = 0; i < wire.size(); i += piece) {
      ASSERT_EQ(r.feed(std::string_view(wire).substr(i, piece), out), 0);
    }
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(text_of(out[0]), "hello");
    EXPECT_TRUE(std::get<WsMessage>(out[1]).binary);
    EXPECT_EQ(std::get<WsMessage>(out[1]).data.size(), 300u);
    // A control frame may come between the pieces of a message.
    EXPECT_EQ(std::get<WsControl>(out[2]).opcode, kWsPing);
    EXPECT_EQ(std::get<WsControl>(out[2]).payload, "p");
    EXPECT_EQ(text_of(out[3]), "fragment");
    EXPECT_EQ(text_of(out[4]), big);
  }
}

// Read in place, as a socket reads into the reader: room larger than what
// comes, pieces that cut frames anywhere, a failed read (0) in between.
TEST(WsFrames, ReadsInPlaceTakeOnlyWhatWasWritten) {
  std::string wire = client_frame(0x81, "one") + client_frame(0x01, "tw") + client_frame(0x80, "o") +
                     client_frame(0x81, std::string(5000, 'z'));
  for (size_t piece : {size_t(1), size_t(5), size_t(4096)}) {
    WsFrameReader r(WsRole::server, 1 << 20);
    std::vector<std::string> got;
    for (size_t i = 0; i < wire.size(); i += piece) {
      auto room = r.prepare(4096);
      ASSERT_EQ(room.size(), 4096u);
      const size_t n = std::min(piece, wire.size() - i);
      std::copy_n(wire.data() + i, n, room.data());
      r.commit(n);
      r.prepare(64);
      r.commit(0);
      for (;;) {
        auto step = r.next();
        if (auto* m = std::get_if<WsMessage>(&step)) got.push_back(m->data);
        else break;
      }
    }
    ASSERT_EQ(got.size(), 3u) << piece;
    EXPECT_EQ(got[0], "one");
    EXPECT_EQ(got[1], "two");
    EXPECT_EQ(got[2], std::string(5000, 'z'));
    EXPECT_EQ(r.pending(), 0u);
  }
  // After a fault, bytes read in place are dropped.
  WsFrameReader r(WsRole::server, 16);
  r.append(client_frame(0x81, std::string(17, 'a')));
  EXPECT_EQ(std::get<WsFault>(r.next()), WsFault::tooBig);
  const size_t before = r.pending();
  r.prepare(100);
  r.commit(100);
  EXPECT_EQ(r.pending(), before);
}

TEST(WsFrames, BrokenRulesGiveTheirCloseCode) {
  std::string unmasked = "\x81\x02hi";
  std::string ext = client_frame(0xC1, "x");  // RSV1 without an extension
  struct Case {
    std::string wire;
    uint16_t code;
  } cases[] = {
      {unmasked, kWsCloseProtocol},
      {ext, kWsCloseProtocol},
      {client_frame(0x00, "x"), kWsCloseProtocol},                        // continuation without a message
      {client_frame(0x01, "a") + client_frame(0x81, "b"), kWsCloseProtocol},  // new message inside one
      {client_frame(0x09, "p"), kWsCloseProtocol},                        // fragmented ping
      {client_frame(0x89, std::string(126, 'p')), kWsCloseProtocol},      // long ping
      {client_frame(0x83, "x"), kWsCloseProtocol},                        // unknown opcode
      {client_frame(0x88, "\x03"), kWsCloseProtocol},                     // close with half a code
      {client_frame(0x81, "\xff\xfe"), kWsCloseBadData},                  // text that is not UTF-8
      {client_frame(0x81, std::string(101, 'x')), kWsCloseTooBig},
      {client_frame(0x01, std::string(60, 'x')) + client_frame(0x80, std::string(60, 'x')), kWsCloseTooBig},
  };
  for (const auto& c : cases) {
    WsFrameReader r(WsRole::server, 100);
    std::vector<WsEvent> out;
    EXPECT_EQ(r.feed(c.wire, out), c.code);
    // Nothing more is read once a rule is broken.
    EXPECT_EQ(r.feed(client_frame(0x81, "later"), out), c.code);
    EXPECT_TRUE(out.empty() || !std::holds_alternative<WsMessage>(out.back()) || text_of(out.back()) != "later");
  }
  // A too long frame is refused from its header, before its payload came.
  WsFrameReader r(WsRole::server, 100);
  std::vector<WsEvent> out;
  std::string head = client_frame(0x82, std::string(5000, 'x')).substr(0, 8);
  EXPECT_EQ(r.feed(head, out), kWsCloseTooBig);
}

TEST(WsFrames, CloseEndsTheReadingAndServerHeadersHaveTheirLengths) {
  WsFrameReader r(WsRole::server, 1000);
  std::vector<WsEvent> out;
  ASSERT_EQ(r.feed(client_frame(0x88, std::string("\x03\xe8", 2)) + client_frame(0x81, "after"), out), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<WsControl>(out[0]).opcode, kWsClose);
  EXPECT_EQ(std::get<WsControl>(out[0]).payload, std::string("\x03\xe8", 2));

  struct Len {
    uint64_t n;
    std::string head;
  } lens[] = {{0, std::string("\x81\x00", 2)},
              {125, "\x81\x7d"},
              {126, std::string("\x81\x7e\x00\x7e", 4)},
              {65535, "\x81\x7e\xff\xff"},
              {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)}};
  for (const auto& l : lens) {
    std::string h;
    ws_frame_header(h, kWsText, l.n);
    EXPECT_EQ(h, l.head) << l.n;
  }
  EXPECT_EQ(ws_close_frame(0), std::string("\x88\x00", 2));
  EXPECT_EQ(ws_close_frame(1002), "\x88\x02\x03\xea");
}

// What one end writes, the other reads; an end never accepts frames
// written as its own role writes them (the masking rule).
TEST(WsFrames, EachRoleReadsWhatTheOtherWrites) {
  for (size_t n : {size_t(0), size_t(1), size_t(125), size_t(126), size_t(65535), size_t(65536), size_t(70001)}) {
    std::string payload(n, 'q');
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + i % 26);
    for (WsRole sender : {WsRole::client, WsRole::server}) {
      const WsRole receiver = sender == WsRole::client ? WsRole::server : WsRole::client;
      std::string wire;
      ws_frame(wire, kWsBinary, payload, sender);
      EXPECT_EQ((static_cast<unsigned char>(wire[1]) & 0x80) != 0, sender == WsRole::client) << n;
      WsFrameReader r(receiver, 1 << 20);
      std::vector<WsEvent> out;
      ASSERT_EQ(r.feed(wire, out), 0) << n;
      ASSERT_EQ(out.size(), 1u) << n;
      EXPECT_EQ(std::get<WsMessage>(out[0]).data, payload) << n;

      WsFrameReader own(sender, 1 << 20);
      out.clear();
      EXPECT_EQ(own.feed(wire, out), kWsCloseProtocol) << n;
      EXPECT_EQ(own.fault(), sender == WsRole::client ? WsFault::maskedFrame : WsFault::unmaskedFrame);
      EXPECT_TRUE(out.empty());
    }
  }
  // A client's close frame is masked too, and reads back as its code.
  WsFrameReader r(WsRole::server, 100);
  std::vector<WsEvent> out;
  ASSERT_EQ(r.feed(ws_close_frame(1000, WsRole::client), out), 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<WsControl>(out[0]).payload, std::string("\x03\xe8", 2));
  EXPECT_TRUE(r.closed());
}

// The step interface the app's pump uses: nothing before a frame is whole,
// the fault stays, and the limit holds for a server's frames too.
TEST(WsFrames, ClientStepsAndFaultTexts) {
  WsFrameReader r(WsRole::client, 64);
  std::string wire;
  ws_frame(wire, kWsText, "hello", WsRole::server);
  r.append(wire.substr(0, 3));
  EXPECT_TRUE(std::holds_alternative<WsFrameReader::NeedMore>(r.next()));
  EXPECT_EQ(r.pending(), 3u);
  r.append(wire.substr(3));
  auto s = r.next();
  ASSERT_TRUE(std::holds_alternative<WsMessage>(s));
  EXPECT_EQ(std::get<WsMessage>(s).data, "hello");
  EXPECT_EQ(r.pending(), 0u);
  std::string big;
  ws_frame_header(big, kWsText, 65);
  r.append(big);
  s = r.next();
  ASSERT_TRUE(std::holds_alternative<WsFault>(s));
  EXPECT_EQ(ws_fault_text(std::get<WsFault>(s)), "capacity: message too long");
  EXPECT_TRUE(std::holds_alternative<WsFault>(r.next()));
  EXPECT_EQ(ws_fault_text(WsFault::maskedFrame), "protocol: masked server frame");
  EXPECT_EQ(ws_fault_close_code(WsFault::badUtf8), kWsCloseBadData);
}

// Masking from any offset in the payload gives the byte-at-a-time result.
TEST(WsFrames, MaskFromAnyOffset) {
  const std::array<uint8_t, 4> key{0x11, 0x22, 0x33, 0x44};
  std::string base(37, '\0');
  for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<char>(i * 7);
  for (size_t offset = 0; offset < 5; ++offset) {
    std::string got = base;
    ws_apply_mask(got.data(), got.size(), key, offset);
    for (size_t i = 0; i < base.size(); ++i)
      EXPECT_EQ(static_cast<char>(base[i] ^ key[(offset + i) & 3]), got[i]) << offset << " " << i;
  }
}

}  // namespace
}  // namespace quorrin::net
