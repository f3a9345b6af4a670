// The relay connection against a small relay written from the relay's own
// protocol description: loopback TCP, the WSRL/2 handshake from the relay's
// side (its nonce, its proof, the check of the app's proof), then echo.
// The engine's own relay mode is not built yet; this peer stands for it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/testing/log_capture.h"
#include "plugin/transport/forward.h"
#include "plugin/transport/wsl_relay.h"

namespace quorrin::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each value other than relay bends one step that handle() takes: the key or the label of the
// relay's proof, the version byte of its reply, or whether it replies at all.
enum class PeerMode { relay, other_secret, swapped_labels, silent, old_version, close_after_hello };

// One relay listener on 127.0.0.1:0 that serves connections one at a time.
class RelayPeer {
 public:
  // Binding to port 0 lets the kernel pick a free port, so peers never clash over a fixed number.
  // The socket already listens when the constructor returns, so a client may connect at once and
  // waits in the backlog until serve() accepts it.
  RelayPeer(std::string secret, PeerMode mode) : secret_(std::move(secret)), mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("peer bind");
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts last because serve() and mac() read fd_ and port_, which must be set by
    // then.
    thread_ = std::thread([this] { serve(); });
  }
  ~RelayPeer() {
    // The flag goes up before the join, and the listener is closed only after the thread that
    // polls it has ended.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // What the peer made of the app's proof: "accepted", "mac", "closed", ...
  std::string verdict() const {
    std::lock_guard lk(mu_);
    return verdict_;
  }

 private:
  // Loops because TCP may hand over fewer bytes than asked for. Returns false on end of stream, on
  // an error, or after 10 seconds without data; that limit starts anew with each chunk.
  static bool read_n(int c, uint8_t* b, size_t n) {
    size_t got = 0;
    while (got < n) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      ssize_t r = ::read(c, b + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  void set_verdict(std::string v) {
    std::lock_guard lk(mu_);
    verdict_ = std::move(v);
  }
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short poll, rather than a blocking accept, is what lets the loop notice stop_ within
      // about 50 ms.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    if (mode_ == PeerMode::silent) {
      // Accepts and never answers, until the app gives up.
      uint8_t b[64];
      pollfd p{c, POLLIN, 0};
      // Whatever the app sends is read and dropped. The loop ends when read() reports that the app
      // closed its end, or when the destructor sets stop_.
      while (!stop_ && ::poll(&p, 1, 50) >= 0)
        if ((p.revents & POLLIN) && ::read(c, b, sizeof b) <= 0) break;
      set_verdict("silent");
      return;
    }
    // The hello is 4 bytes of magic, 1 version byte and the 32-byte client nonce: 37 in all. The
    // reply below adds a 32-byte proof to the same layout, which makes 69.
    uint8_t hello[37];
    if (!read_n(c, hello, 37)) return set_verdict("closed");
    if (std::memcmp(hello, "WSRL\x02", 5) != 0) return set_verdict("version");
    if (mode_ == PeerMode::close_after_hello) return set_verdict("closed");
    RelayNonce client{}, relay{};
    std::memcpy(client.data(), hello + 5, 32);
    crypto::random_bytes(relay);
    uint8_t out[69];
    std::memcpy(out, "WSRL", 4);
    out[4] = mode_ == PeerMode::old_version ? 1 : 2;
    std::memcpy(out + 5, relay.data(), 32);
    // Only the proof sent out is spoiled here. The check of the app's proof further down keeps the
    // right secret and label, so a verdict of "accepted" means the same in these modes.
    std::string key = mode_ == PeerMode::other_secret ? "another secret" : secret_;
    std::string_view label = mode_ == PeerMode::swapped_labels ? kRelayLabelAppToRelay : kRelayLabelRelayToApp;
    auto proof = mac(label, key, client, relay);
    std::memcpy(out + 37, proof.data(), 32);
    if (::write(c, out, sizeof out) != static_cast<ssize_t>(sizeof out)) return set_verdict("closed");
    uint8_t theirs[32];
    if (!read_n(c, theirs, 32)) return set_verdict("closed");
    auto want = mac(kRelayLabelAppToRelay, secret_, client, relay);
    if (std::memcmp(theirs, want.data(), 32) != 0) return set_verdict("mac");
    // Recorded before the echo is written, so a test that has read its echo is sure to find the
    // verdict in place.
    set_verdict("accepted");
    // Relayed bytes: echoed back.
    uint8_t buf[256];
    if (read_n(c, buf, 4)) (void)!::write(c, buf, 4);
  }
  // HMAC-SHA-256 over label, version byte, big-endian port, both nonces.
  crypto::Sha256 mac(std::string_view label, std::string_view key, const RelayNonce& client, const RelayNonce& relay) {
    std::string data(label);
    data += '\x02';
    // High byte first: port 40000 is 0x9c40 and goes in as 9c, then 40.
    data += static_cast<char>(port_ >> 8);
    data += static_cast<char>(port_ & 0xff);
    data.append(reinterpret_cast<const char*>(client.data()), 32);
    data.append(reinterpret_cast<const char*>(relay.data()), 32);
    return crypto::hmac_sha256(key, data);
  }

  std::string secret_;
  PeerMode mode_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards verdict_, which the peer's thread writes and the test's thread reads; mutable so that
  // the const verdict() can lock it.
  mutable std::mutex mu_;
  std::string verdict_;
};

// Serves as the key of the forwards table; no test here creates a socket at this path.
const std::string kSock = "/home/quorrin/.quorrin/tillerd-h1.sock";

TEST(transport_wsl_relay, AuthenticatedBothWaysThenCarriesBytes) {
  test_support::LogCapture logs;
  // A key longer than a HMAC block is hashed first: both ends agree.
  for (std::string secret : {std::string("s3cret-relay-key"), std::string(100, 'k')}) {
    RelayPeer peer(secret, PeerMode::relay);
    // The second round inserts under the same key with no take() in between, so it passes only if
    // the connect uses the newer port and secret.
    wsl_relay_forwards().insert(kSock, RelayForward{"h1", peer.port(), secret, std::nullopt});
    auto s = host_wsl_relay_connect(kSock);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    ASSERT_EQ(::write(s->fd(), "ping", 4), 4);
    char buf[4];
    ASSERT_EQ(::read(s->fd(), buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    EXPECT_EQ(peer.verdict(), "accepted");
    // The stream has no time-outs left from the handshake.
    timeval tv{};
    socklen_t len = sizeof tv;
    ::getsockopt(s->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    // A zero timeval means that reads block without limit.
    EXPECT_EQ(tv.tv_sec + tv.tv_usec, 0);
  }
  EXPECT_FALSE(logs.has("relay_auth_failed"));
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  (void)wsl_relay_forwards().take(kSock);
}

TEST(transport_wsl_relay, FailuresCarryTheirReasonWords) {
  struct Case {
    PeerMode mode;
    std::string reason;
  };
  // The old_version peer sends a properly made proof and differs only in its version byte, so the
  // reason "version" shows that this byte is checked by itself.
  for (const Case& c : {Case{PeerMode::other_secret, "mac"}, Case{PeerMode::swapped_labels, "mac"},
                        Case{PeerMode::old_version, "version"}, Case{PeerMode::close_after_hello, "closed"}}) {
    test_support::LogCapture logs;
    RelayPeer peer("right", PeerMode(c.mode));
    wsl_relay_forwards().insert(kSock, RelayForward{"h1", peer.port(), "right", std::nullopt});
    auto s = host_wsl_relay_connect(kSock);
    ASSERT_FALSE(s.has_value()) << c.reason;
    EXPECT_EQ(s.error().code, std::errc::permission_denied);
    EXPECT_EQ(s.error().message, c.reason);
    EXPECT_TRUE(logs.has("WARN host.wsl relay_auth_failed host_id=h1 reason=" + c.reason)) << c.reason;
    // The app never sends its proof to a relay that failed its own.
    if (c.reason == "mac") {
      // The peer records its verdict only once it sees the connection end, which may be after the
      // connect call has returned; the loop waits up to 200 times 10 ms, or 2 seconds. Had the app
      // sent its proof, made with the right secret, the verdict would be "accepted".
      for (int i = 0; i < 200 && peer.verdict().empty(); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(peer.verdict(), "closed");
    }
  }
  (void)wsl_relay_forwards().take(kSock);
}

TEST(transport_wsl_relay, ASilentRelayTimesOutAtTheDeadline) {
  test_support::LogCapture logs;
  RelayPeer peer("right", PeerMode::silent);
  wsl_relay_forwards().insert(kSock, RelayForward{"h1", peer.port(), "right", std::nullopt});
  auto t0 = Clock::now();
  auto s = host_wsl_relay_connect(kSock);
  auto took = Clock::now() - t0;
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "timeout");
  // The lower bound shows that the connect really waited instead of failing early; the upper one
  // leaves slack for a busy machine.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(logs.has("WARN host.wsl relay_auth_failed host_id=h1 reason=timeout"));
  (void)wsl_relay_forwards().take(kSock);
}

TEST(transport_wsl_relay, NoForwardOrNoRelay) {
  test_support::LogCapture logs;
  auto none = host_wsl_relay_connect("/nowhere.sock");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, std::errc::not_connected);
  EXPECT_EQ(none.error().message, "no forward for this host");
  // A recorded forward whose relay is gone: the connect error, unlogged.
  uint16_t dead;
  {
    // This peer exists only to obtain a port number. Its destructor closes the listener, so the
    // connect below is refused.
    RelayPeer peer("x", PeerMode::relay);
    dead = peer.port();
  }
  wsl_relay_forwards().insert(kSock, RelayForward{"h1", dead, "x", std::nullopt});
  auto refused = host_wsl_relay_connect(kSock);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, std::errc::connection_refused);
  EXPECT_FALSE(refused.error().reason.has_value());
  // Closed forward: its entry is gone.
  (void)wsl_relay_forwards().take(kSock);
  EXPECT_EQ(host_wsl_relay_connect(kSock).error().message, "no forward for this host");
  // None of the three failures in this test logs anything, unlike a failed handshake, which warns
  // with relay_auth_failed.
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace quorrin::transport
