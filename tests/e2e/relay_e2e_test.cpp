// The byte relays of tillerd against a real engine: stdio-relay carries a
// WebSocket session over its pipes, and wsl-relay admits a client only
// through the mutual HMAC handshake before joining it to the engine's unix
// socket.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/testing/temp_dir.h"
#include "tests/support/engine_e2e.h"
#include "tests/support/raw_socket.h"
#include "tests/support/ws_client.h"

namespace quorrin::test_support {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Runs tillerd as a child process and talks to it in raw bytes, so the tests see exactly what a
// relay passes on or refuses. Piped owns the child and collects its output; the free functions
// build and read the WebSocket frames and the handshake messages. For wsl-relay the order is
// fixed: the secret goes to its stdin, the ready line on its stdout gives the port, and then
// clients connect. A refused client sees its connection close with nothing sent, and the reason is
// looked up in the relay's stderr.
const std::string kRelayToken = "relay-e2e-token-0123456789";

// A tillerd mode with its three standard streams on pipes.
class Piped {
 public:
  // O_CLOEXEC leaves the child just the three dup2 copies. Without it a second Piped would inherit
  // the write end of the first one's stdin, and close_in would no longer give that relay an end of
  // input.
  explicit Piped(std::vector<std::string> args) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // The pointers lead into `args`, which the forked child has as its own copy until execv
      // replaces the process.
      std::vector<char*> argv{const_cast<char*>(TILLERD_BIN)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(TILLERD_BIN, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Piped() {
    // `status_` is set once wait() has reaped the child. From then on the pid may belong to
    // another process, so it must not be signalled.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }
  // A short write counts as a failure; nothing is retried.
  bool write(std::string_view s) { return ::write(in_, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }
  void close_in() {
    ::close(in_);
    // The destructor skips -1, so it does not close a number that a later socket may have been
    // given.
    in_ = -1;
  }
  // Reads stdout until `pred` holds on what came, or the limit passes.
  std::string read_until(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit = 10s) {
    // The result is everything read since the start, not just the new part, so an offset taken
    // from one result still fits the next.
    return read_fd(out_, out_buf_, pred, limit);
  }
  // The search covers all of stderr so far: text that came with an earlier read matches at once.
  // When the limit passes, what was read is returned without the needle, so callers search the
  // result again.
  std::string read_err_until(std::string_view needle, std::chrono::milliseconds limit = 10s) {
    return read_fd(err_, err_buf_, [needle](const std::string& s) { return s.find(needle) != std::string::npos; }, limit);
  }
  // Polls every 10 ms and gives nullopt when the limit passes. An exit gives its own status, a
  // signal 128 plus its number: SIGKILL (9) gives 137. Success reaps the child, so a further call
  // finds none and runs to its limit.
  std::optional<int> wait(std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  // Tests `pred` before it polls, so text already in the buffer needs no read. The limit covers
  // all reads together, as each poll gets just the time left. End of stream, an error or the limit
  // ends the loop with what has come, and a read may bring more than `pred` asked for.
  static std::string read_fd(int fd, std::string& buf, const std::function<bool(const std::string&)>& pred,
                             std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred(buf)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char b[4096];
      ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0) break;
      buf.append(b, static_cast<size_t>(n));
    }
    return buf;
  }
  pid_t pid_ = -1;
  std::optional<int> status_;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
};

// A client must mask its frames (RFC 6455). 0x81 is a final text frame and 0x80 in the second byte
// the mask bit. Up to 125 bytes the length sits in that byte; above, 126 announces two length
// bytes, high one first: 300 gives 0xFE 0x01 0x2C. The payload must stay below 65536 bytes.
std::string masked_text_frame(std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x81));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  // The key travels in the frame and the server undoes the XOR with it, so a fixed key does and
  // keeps the bytes the same in each run.
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return f;
}

// The payload of the first complete unmasked server text frame after `from`.
std::optional<std::string> server_frame(const std::string& s, size_t from) {
  // nullopt means "not complete yet", which lets read_until use this function as its condition.
  if (s.size() < from + 2) return std::nullopt;
  // For a payload of "hello" the second byte is 5, so `len` is 5 and the payload starts at `from`
  // + 2.
  size_t len = static_cast<unsigned char>(s[from + 1]) & 0x7f, off = from + 2;
  if (len == 126) {
    if (s.size() < from + 4) return std::nullopt;
    len = (static_cast<unsigned char>(s[from + 2]) << 8) | static_cast<unsigned char>(s[from + 3]);
    off = from + 4;
  } else if (len == 127) {
    // A 64-bit length is not read: such a frame looks incomplete, and a read_until waiting for it
    // runs to its limit.
    return std::nullopt;
  }
  if (s.size() < off + len) return std::nullopt;
  return s.substr(off, len);
}

// Must stay below kRelayToken: globals of one source file are initialised in the order they are
// defined, and this one copies the token.
const std::string kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
    kRelayToken + "\r\n\r\n";

TEST(StdioRelay, CarriesAWebSocketSessionToTheEngine) {
  // Declared before the engine and the relay, so it is destroyed after them: the engine's root
  // lies in it.
  TempDir dir("relay-e2e");
  EngineE2eOptions o;
  o.binary = TILLERD_BIN;
  o.token = kRelayToken;
  o.root = dir.path();
  o.engine_dir = "e";
  EngineE2e engine(std::move(o));
  Piped relay({"stdio-relay", "--connect", "127.0.0.1:" + std::to_string(engine.port())});
  ASSERT_TRUE(relay.write(kUpgrade));
  std::string got = relay.read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  ASSERT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
  // The accept key of RFC 6455's example nonce: the bytes came unchanged.
  EXPECT_NE(got.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
  // The first byte after the blank line. A frame may already have come in the same read as the
  // headers, so the search starts here and not at the next read.
  size_t head = got.find("\r\n\r\n") + 4;
  ASSERT_TRUE(relay.write(masked_text_frame(R"({"v":2,"msg":{"type":"hello","protocolVersion":2,"clientVersion":"test","clientLabel":"relayed"}})")));
  got = relay.read_until([head](const std::string& s) { return server_frame(s, head).has_value(); });
  auto frame = server_frame(got, head);
  ASSERT_TRUE(frame) << got.size();
  EXPECT_EQ(bj::parse(*frame).at("msg").at("type"), "welcome");
  // The end of input only half-closes: the engine's close still arrives, then status 0.
  relay.close_in();
  EXPECT_EQ(relay.wait(15s), 0);

  // Relies on nothing listening on port 1. A failed connection ends with status 1, a bad argument,
  // as below, with 2.
  Piped refused({"stdio-relay", "--connect", "127.0.0.1:1"});
  EXPECT_EQ(refused.wait(), 1);
  // The child has already ended, but the pipe still holds what it wrote.
  EXPECT_NE(refused.read_err_until("kind=").find("stdio-relay: connect failed kind=ConnectionRefused"), std::string::npos);
  Piped bad({"stdio-relay", "--connect", "10.0.0.1:4000"});
  EXPECT_EQ(bad.wait(), 2);
  EXPECT_NE(bad.read_err_until("\n").find("stdio-relay: --connect must be 127.0.0.1:<port>"), std::string::npos);
}

int connect_tcp(uint16_t port) { return loopback_connect(port); }

// The MAC covers the label, the version byte 2, the port with its high byte first (8080 gives 0x1F
// 0x90), then the client's and the relay's nonce. The nonces keep this order in both directions;
// the label alone tells the directions apart. The result is 32 raw bytes, not hex.
std::string hmac(std::string_view label, std::string_view secret, uint16_t port, const std::string& cn,
                 const std::string& rn) {
  std::string d(label);
  d.push_back(0x02);
  d.push_back(static_cast<char>(port >> 8));
  d.push_back(static_cast<char>(port & 0xff));
  d += cn;
  d += rn;
  auto h = crypto::hmac_sha256(secret, d);
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

// recv may return less than asked, hence the loop; the min leaves bytes after the n-th in the
// socket. A closed connection gives a shorter string, so the caller has to check the size.
std::string read_n(int fd, size_t n) {
  std::string s;
  char b[4096];
  while (s.size() < n) {
    ssize_t r = ::recv(fd, b, std::min(sizeof b, n - s.size()), 0);
    if (r <= 0) break;
    s.append(b, static_cast<size_t>(r));
  }
  return s;
}

std::string read_all(int fd) { return recv_to_end(fd); }

// The app's side of the handshake; true when the relay proved itself.
bool handshake(int fd, uint16_t port, std::string_view secret, std::string_view client_label,
               std::string_view relay_secret = "app-secret") {
  std::string cn(32, '\0');
  crypto::random_bytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(cn.data()), 32));
  // 37 bytes: a 4-byte tag, the version byte and the 32-byte nonce.
  std::string hello = "WSRL\x02" + cn;
  (void)!::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  // The answer is 69 bytes: 5 of header, the relay's nonce at 5 and its 32-byte proof at 37.
  std::string rh = read_n(fd, 69);
  if (rh.size() != 69) return false;
  std::string rn = rh.substr(5, 32);
  if (rh.substr(37) != hmac("quorrin-relay/2 relay-to-app", relay_secret, port, cn, rn)) return false;
  // `secret` and `relay_secret` are separate so that a test can spoil the client's proof while the
  // check of the relay's proof still passes.
  std::string proof = hmac(client_label, secret, port, cn, rn);
  (void)!::send(fd, proof.data(), proof.size(), MSG_NOSIGNAL);
  // Nothing is read after the proof is sent, so true does not mean that the relay accepted the
  // client. A refusal shows later, as an end of stream without data.
  return true;
}

TEST(WslRelay, HandshakeThenTheEngineSocket) {
  TempDir dir("wsl-relay-e2e");
  auto sock = dir / "engine.sock";
  EngineE2eOptions o;
  o.binary = TILLERD_BIN;
  o.token = kRelayToken;
  o.root = dir.path();
  o.engine_dir = "e";
  o.socket = sock;
  EngineE2e engine(std::move(o));

  Piped relay({"wsl-relay", "--listen", "127.0.0.1:0", "--target", sock.string()});
  // The spaces check that the secret is trimmed: the handshake below uses it without them.
  ASSERT_TRUE(relay.write("  app-secret  \n"));
  std::string ready = relay.read_until([](const std::string& s) { return s.find('\n') != std::string::npos; });
  ASSERT_TRUE(ready.starts_with("ready port=")) << ready;
  // "ready port=" has 11 characters, and stoi stops at the newline. The relay was given port 0, so
  // the real port is known just from this line.
  auto port = static_cast<uint16_t>(std::stoi(ready.substr(11)));

  int ok = connect_tcp(port);
  ASSERT_TRUE(handshake(ok, port, "app-secret", "quorrin-relay/2 app-to-relay"));
  std::string get = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!::send(ok, get.data(), get.size(), MSG_NOSIGNAL);
  ::shutdown(ok, SHUT_WR);  // the half-close reaches the engine, its answer still comes back
  // read_all returns at the end of the stream, so the relay must also pass on the engine's close.
  EXPECT_TRUE(read_all(ok).starts_with("HTTP/1.1 200 OK"));
  ::close(ok);

  struct Case {
    std::string name, secret, label;
    std::string reason;
  };
  // The second case knows the secret but signs with the label of the other direction: a relay's
  // proof must not pass as a client's.
  for (const Case& c : {Case{"wrong secret", "other", "quorrin-relay/2 app-to-relay", "mac"},
                        Case{"relay's own label", "app-secret", "quorrin-relay/2 relay-to-app", "mac"}}) {
    int fd = connect_tcp(port);
    ASSERT_TRUE(handshake(fd, port, c.secret, c.label)) << c.name;
    (void)!::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_all(fd), "") << c.name;  // closed, nothing relayed
    ::close(fd);
    EXPECT_NE(relay.read_err_until("reason=" + c.reason).find("tillerd.wsl_relay.refused reason=" + c.reason),
              std::string::npos);
  }
  // A truncated handshake, and one from an older version.
  int cut = connect_tcp(port);
  (void)!::send(cut, "WSRL\x02" "abc", 8, MSG_NOSIGNAL);
  ::shutdown(cut, SHUT_WR);
  // 8 of the 37 hello bytes were sent before the half-close, so the relay meets the end of input
  // in the middle of the hello.
  EXPECT_EQ(read_all(cut), "");
  ::close(cut);
  EXPECT_NE(relay.read_err_until("reason=closed").find("reason=closed"), std::string::npos);
  int old = connect_tcp(port);
  // Full length, so the version byte is all that is wrong with it.
  std::string v1 = "WSRL\x01" + std::string(32, 'n');
  (void)!::send(old, v1.data(), v1.size(), MSG_NOSIGNAL);
  EXPECT_EQ(read_all(old), "");
  ::close(old);
  EXPECT_NE(relay.read_err_until("reason=version").find("reason=version"), std::string::npos);
  // A replayed client proof: the relay's nonce is fresh, so the old proof fails.
  {
    int a = connect_tcp(port);
    // A fixed client nonce makes both hellos identical; between the two connections just the
    // relay's nonce differs.
    std::string cn(32, 'c');
    std::string hello = "WSRL\x02" + cn;
    (void)!::send(a, hello.data(), hello.size(), MSG_NOSIGNAL);
    std::string rh = read_n(a, 69);
    std::string proof = hmac("quorrin-relay/2 app-to-relay", "app-secret", port, cn, rh.substr(5, 32));
    (void)!::send(a, proof.data(), proof.size(), MSG_NOSIGNAL);
    ::close(a);
    int b = connect_tcp(port);
    (void)!::send(b, hello.data(), hello.size(), MSG_NOSIGNAL);
    // The new nonce is read and dropped: the proof sent next still covers the one from the first
    // connection.
    read_n(b, 69);
    (void)!::send(b, proof.data(), proof.size(), MSG_NOSIGNAL);
    (void)!::send(b, get.data(), get.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_all(b), "");
    ::close(b);
  }
  // The end of the relay's input ends it, connections or not.
  int idle = connect_tcp(port);
  relay.close_in();
  EXPECT_EQ(relay.wait(), 0);
  ::close(idle);
}

TEST(WslRelay, SlowHandshakeAndStartErrors) {
  TempDir dir("wsl-relay-slow");
  // Nothing listens at the target; this test needs just the handshake.
  Piped relay({"wsl-relay", "--listen", "127.0.0.1:0", "--target", (dir / "none.sock").string()});
  relay.write("s\n");
  std::string ready = relay.read_until([](const std::string& s) { return s.find('\n') != std::string::npos; });
  ASSERT_TRUE(ready.starts_with("ready port="));
  const auto port = static_cast<uint16_t>(std::stoi(ready.substr(11)));
  // Sixteen silent clients hold every handshake slot: the app's connection
  // still gets its handshake at once, and the oldest silent one is pushed out.
  std::vector<int> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(connect_tcp(port));
  std::this_thread::sleep_for(100ms);  // all sixteen are in their handshake
  // Taken once the silent clients are connected; the three time checks on `start` below count from
  // here.
  auto start = std::chrono::steady_clock::now();
  int app = connect_tcp(port);
  // The relay's secret is passed too, as its default is the one of the other test.
  EXPECT_TRUE(handshake(app, port, "s", "quorrin-relay/2 app-to-relay", "s"));
  auto app_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(app_ms, 2000);
  ::close(app);
  EXPECT_EQ(read_all(silent.front()), "");
  // Well below the 5 s deadline, so the close came from being pushed out and not from the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ::close(silent.front());
  // Its descriptor is closed, so the last loop must not read it again.
  silent.erase(silent.begin());
  EXPECT_NE(relay.read_err_until("reason=busy").find("tillerd.wsl_relay.refused reason=busy"), std::string::npos);
  // A flood of silent clients: each new one pushes out an older one, the
  // app's handshake is served in the middle of it.
  std::vector<int> flood;
  for (int i = 0; i < 64; ++i) flood.push_back(connect_tcp(port));
  auto flood_start = std::chrono::steady_clock::now();
  int again = connect_tcp(port);
  EXPECT_TRUE(handshake(again, port, "s", "quorrin-relay/2 app-to-relay", "s"));
  auto flood_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - flood_start).count();
  ::close(again);
  std::cout << "[figures] app handshake behind 16 silent clients: " << app_ms << " ms; behind 80: " << flood_ms
            << " ms (5 s deadline)\n";
  for (int fd : flood) {
    EXPECT_EQ(read_all(fd), "");
    ::close(fd);
  }
  // The silent ones still in a slot end at the handshake deadline.
  for (int fd : silent) {
    EXPECT_EQ(read_all(fd), "");
    ::close(fd);
  }
  // Shows that some silent client was held until the deadline. 4 s instead of 5 allows for
  // connections opened shortly before `start`.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_NE(relay.read_err_until("reason=timeout").find("tillerd.wsl_relay.refused reason=timeout"), std::string::npos);

  // Its port is taken: a second relay cannot bind it.
  Piped taken({"wsl-relay", "--listen", "127.0.0.1:" + std::to_string(port), "--target", "/t"});
  taken.write("s\n");
  EXPECT_EQ(taken.wait(), 3);
  // The failure is told on stdout, where the ready line would have come, so whoever waits for that
  // line gets an answer.
  EXPECT_EQ(taken.read_until([](const std::string& s) { return s.find('\n') != std::string::npos; }), "bind_failed\n");

  Piped blank({"wsl-relay", "--listen", "127.0.0.1:0", "--target", "/t"});
  // Trimming leaves nothing, which counts as no secret.
  blank.write("   \n");
  EXPECT_EQ(blank.wait(), 2);
  EXPECT_NE(blank.read_err_until("no_secret").find("tillerd.wsl_relay.no_secret"), std::string::npos);
  // Gets no secret and its input stays open, so it must refuse the address without waiting for
  // one.
  Piped wide({"wsl-relay", "--listen", "0.0.0.0:9000", "--target", "/t"});
  EXPECT_EQ(wide.wait(), 2);
  EXPECT_NE(wide.read_err_until("bad_args").find("--listen must be a loopback address"), std::string::npos);
}

}  // namespace
}  // namespace quorrin::test_support
