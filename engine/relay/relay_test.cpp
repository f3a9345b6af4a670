// The relays' argument rules and the WSL relay's handshake over a real
// socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "base/crypto/crypto.h"
#include "engine/relay/stdio_relay.h"
#include "engine/relay/wsl_relay.h"

namespace quorrin::relay {
namespace {

using V = std::vector<std::string>;

// The lambda folds both outcomes into one string, the error text or "ok", so that a wrongly
// accepted argument shows up as a mismatch.
TEST(StdioRelay, ConnectArgument) {
  auto msg = [](V a) { auto r = stdio_relay_connect_arg(a); return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("ok"); };
  EXPECT_EQ(msg({}), "missing --connect");
  EXPECT_EQ(msg({"--connect"}), "missing --connect value");
  // A name is refused because the host must parse as a dotted IPv4 address; nothing is resolved.
  EXPECT_EQ(msg({"--connect", "localhost:4000"}), "bad --connect value localhost:4000");
  EXPECT_EQ(msg({"--connect", "127.0.0.1"}), "bad --connect value 127.0.0.1");
  EXPECT_EQ(msg({"--connect", "127.0.0.1:70000"}), "bad --connect value 127.0.0.1:70000");
  // From here the value is well formed but not allowed, which has its own message: another host,
  // or port 0.
  EXPECT_EQ(msg({"--connect", "10.0.0.1:4000"}), "--connect must be 127.0.0.1:<port>");
  EXPECT_EQ(msg({"--connect", "127.0.0.1:0"}), "--connect must be 127.0.0.1:<port>");
  // The flag must be an argument of its own; the form joined with "=" is not recognised as the
  // flag.
  EXPECT_EQ(msg({"--connect=127.0.0.1:80"}), "missing --connect");
  // Arguments ahead of the flag are skipped, and leading zeros in the port do not change its
  // value.
  auto a = std::get<sockaddr_in>(stdio_relay_connect_arg({"x", "--connect", "127.0.0.1:0080"}));
  EXPECT_EQ(ntohs(a.sin_port), 80);
}

TEST(WslRelay, Arguments) {
  auto msg = [](V a) { auto r = wsl_relay_parse_args(a); return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("ok"); };
  EXPECT_EQ(msg({"--listen", "0.0.0.0:9000", "--target", "/t"}), "--listen must be a loopback address");
  EXPECT_EQ(msg({"--listen", "127.0.0.2:0", "--target", "/t"}), "ok");
  EXPECT_EQ(msg({"--listen", "[::1]:0", "--target", "/t"}), "ok");
  EXPECT_EQ(msg({"--listen", "[::2]:0", "--target", "/t"}), "--listen must be a loopback address");
  // An IPv4 loopback address mapped into IPv6 is not ::1, so it is refused.
  EXPECT_EQ(msg({"--listen", "[::ffff:127.0.0.1]:0", "--target", "/t"}), "--listen must be a loopback address");
  EXPECT_EQ(msg({"--listen"}), "--listen needs a value");
  EXPECT_EQ(msg({"--port", "1"}), "unknown flag --port");
  EXPECT_EQ(msg({"--target", "/t"}), "--listen is required");
  EXPECT_EQ(msg({"--listen", "127.0.0.1:0"}), "--target is required");
  EXPECT_EQ(msg({"--listen", "nonsense", "--target", "/t"}), "--listen needs <ip>:<port>");
}

// The client's side of the handshake, written from the wire format.
struct Client {
  int fd;
  Nonce nonce{};
  // Sends magic (4 bytes), version (1) and nonce (32) in one write, 37 bytes in all. The nonce is
  // kept because both proofs are computed over it.
  bool hello(uint8_t version = kRelayVersion) {
    crypto::random_bytes(nonce);
    std::string h = "WSRL";
    h.push_back(static_cast<char>(version));
    h.append(reinterpret_cast<const char*>(nonce.data()), 32);
    return ::write(fd, h.data(), h.size()) == 37;
  }
  // Reads the relay's whole answer and checks its proof. False means that the relay closed early
  // or that its proof did not match; relay_nonce is filled in the second case.
  bool relay_hello(std::string_view secret, uint16_t port, Nonce& relay_nonce) {
    uint8_t in[69];
    size_t got = 0;
    // A stream socket may hand over the 69 bytes in pieces, so the read goes on until all have
    // come.
    while (got < 69) {
      ssize_t n = ::read(fd, in + got, 69 - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    // Bytes 0 to 4 are magic and version, 5 to 36 the relay's nonce, 37 to 68 its proof.
    std::copy(in + 5, in + 37, relay_nonce.begin());
    Proof p = relay_proof(kRelayLabelRelayToApp, secret, port, nonce, relay_nonce);
    return std::equal(p.begin(), p.end(), in + 37);
  }
  void proof(std::string_view label, std::string_view secret, uint16_t port, const Nonce& relay_nonce) {
    Proof p = relay_proof(label, secret, port, nonce, relay_nonce);
    (void)!::write(fd, p.data(), p.size());
  }
};

// Plays the client on one end of a socket pair in its own thread while the relay's handshake runs
// on the other end in this one, and returns the relay's verdict. The secret and port on the
// relay's side are fixed at "s3cret" and 4242, so a test varies only what the client does.
HandshakeResult run(std::function<void(Client&)> client, std::chrono::milliseconds limit = std::chrono::seconds(5),
                    RandomSource random = nullptr) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::thread t([&] {
    Client c{sv[1]};
    client(c);
  });
  auto r = wsl_relay_handshake(sv[0], "s3cret", 4242, std::chrono::steady_clock::now() + limit, random);
  ::shutdown(sv[0], SHUT_RDWR);
  // The shutdown before this join ends a client that is still blocked in read; without it the
  // silent client below would never finish.
  t.join();
  ::close(sv[0]);
  ::close(sv[1]);
  return r;
}

TEST(WslRelay, HandshakeOutcomes) {
  // The client checks the relay with the right secret and port, then sends a proof made from the
  // given values, so that one wrong ingredient at a time reaches the relay's check.
  auto full = [](std::string_view label, std::string_view secret, uint16_t port) {
    return [=](Client& c) {
      Nonce rn{};
      c.hello();
      if (c.relay_hello("s3cret", 4242, rn)) c.proof(label, secret, port, rn);
    };
  };
  EXPECT_EQ(run(full(kRelayLabelAppToRelay, "s3cret", 4242)), HandshakeResult::accepted);
  EXPECT_EQ(run(full(kRelayLabelAppToRelay, "wrong", 4242)), HandshakeResult::mac);
  // The relay's own direction label is refused from a client, so a relay's proof cannot be sent
  // back to it as an answer.
  EXPECT_EQ(run(full(kRelayLabelRelayToApp, "s3cret", 4242)), HandshakeResult::mac);
  EXPECT_EQ(run(full(kRelayLabelAppToRelay, "s3cret", 4243)), HandshakeResult::mac);  // another relay's port
  // The relay decides on the first five bytes, before it reads the nonce.
  EXPECT_EQ(run([](Client& c) { c.hello(0x01); }), HandshakeResult::version);
  // Magic and version are right, but the stream ends where the nonce should begin.
  EXPECT_EQ(run([](Client& c) { (void)!::write(c.fd, "WSRL\x02", 5); ::shutdown(c.fd, SHUT_WR); }), HandshakeResult::closed);
  EXPECT_EQ(run([](Client& c) { ::shutdown(c.fd, SHUT_WR); }, std::chrono::milliseconds(2000)), HandshakeResult::closed);
  // Silent: the deadline ends it.
  EXPECT_EQ(run([](Client& c) { char b; (void)!::read(c.fd, &b, 1); }, std::chrono::milliseconds(300)), HandshakeResult::timeout);
  // No random numbers for the relay's nonce: that handshake is refused, the
  // process goes on, and the client is sent nothing.
  std::string seen = "unread";
  EXPECT_EQ(run([&](Client& c) {
              c.hello();
              char b[69];
              ssize_t n = ::read(c.fd, b, sizeof b);
              seen = n < 0 ? "error" : std::string(b, static_cast<size_t>(n));
            },
                std::chrono::seconds(5), [](std::span<uint8_t>) { return false; }),
            HandshakeResult::closed);
  EXPECT_EQ(seen, "");
}

// Sixteen slots: a seventeenth connection pushes the oldest out, whose
// socket is shut down at once; the others keep theirs.
TEST(WslRelay, HandshakeSlotsPushOutTheOldest) {
  // The descriptors go into the slots directly, with no handshake running, so only the bookkeeping
  // and the shutdown are under test.
  HandshakeSlots slots(16);
  std::vector<std::array<int, 2>> pairs(17);
  std::vector<uint64_t> ids;
  for (auto& p : pairs) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p.data()), 0);
    ids.push_back(slots.enter(p[0]));
  }
  // Zero from recv means end of stream; an open but silent peer gives -1 at once because of
  // MSG_DONTWAIT.
  auto ended = [](int fd) {
    char b;
    ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
    return n == 0;
  };
  EXPECT_TRUE(ended(pairs[0][1]));
  for (size_t i = 1; i < pairs.size(); ++i) EXPECT_FALSE(ended(pairs[i][1])) << i;
  // leave tells the pushed-out holder apart: true for the first id, false for the sixteen that
  // kept their slots.
  EXPECT_TRUE(slots.leave(ids[0]));
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_FALSE(slots.leave(ids[i])) << i;
  // Slots given back make room again: sixteen more push nobody out.
  std::vector<uint64_t> again;
  // Slots are counted by entry, not by descriptor, so one socket can fill all sixteen. A push-out
  // would shut it down and show on its peer.
  for (int i = 0; i < 16; ++i) again.push_back(slots.enter(pairs[1][0]));
  EXPECT_FALSE(ended(pairs[1][1]));
  for (uint64_t id : again) EXPECT_FALSE(slots.leave(id));
  for (auto& p : pairs) {
    ::close(p[0]);
    ::close(p[1]);
  }
}

}  // namespace
}  // namespace quorrin::relay
