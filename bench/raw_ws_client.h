// The benchmarks' fastest WebSocket reader: a plain blocking socket, the
// upgrade written by hand and server frames parsed straight out of large
// reads, so one thread reads far faster than a server sends (the driver
// must not be what is measured). Frames are base/net's, in the client's
// role.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/net/ws_frame.h"
#include "tests/support/ws_client.h"

namespace quorrin::bench {

namespace net = quorrin::net;

inline bool raw_write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

class RawWsClient {
  using Clock = std::chrono::steady_clock;

 public:
  static std::unique_ptr<RawWsClient> connect(const test_support::Endpoint& ep, const std::string& token) {
    return connect_to(ep, "/ws", "Authorization: Bearer " + token + "\r\n");
  }
  // The upgrade on `path` with `headers` (whole lines, each ending in CRLF).
  static std::unique_ptr<RawWsClient> connect_to(const test_support::Endpoint& ep, const std::string& path,
                                                 const std::string& headers) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ep.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return nullptr;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<RawWsClient> c(new RawWsClient(fd));
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ep.port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                      headers + "\r\n";
    if (!raw_write_all(fd, req.data(), req.size())) return nullptr;
    size_t head_end;
    while ((head_end = c->in_.find("\r\n\r\n")) == std::string::npos)
      if (!c->fill(std::chrono::seconds(5))) return nullptr;
    if (c->in_.compare(0, 12, "HTTP/1.1 101") != 0) return nullptr;
    c->pos_ = head_end + 4;
    return c;
  }
  ~RawWsClient() { ::close(fd_); }
  RawWsClient(const RawWsClient&) = delete;
  RawWsClient& operator=(const RawWsClient&) = delete;
  bool send_text(std::string_view text) {
    std::string f;
    net::ws_frame(f, net::kWsText, text, net::WsRole::client);
    return raw_write_all(fd_, f.data(), f.size());
  }

  // The next text frame's payload; none at the time-out or the end.
  std::optional<std::string> read_frame(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto f = take_frame()) {
        if (f->first == 0x1) return std::move(f->second);
        if (f->first == 0x8) return std::nullopt;
        continue;  // pings and the like: the runs are too short to need answers
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !fill(left)) return std::nullopt;
    }
  }
  std::optional<boost::json::value> read_json(std::chrono::milliseconds timeout) {
    auto f = read_frame(timeout);
    if (!f) return std::nullopt;
    boost::system::error_code ec;
    auto v = boost::json::parse(*f, ec);
    if (ec) return std::nullopt;
    return v;
  }
  std::optional<boost::json::value> read_type(std::string_view type, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto v = read_json(left);
      if (!v) return std::nullopt;
      if (test_support::msg_type(*v) == type) return v;
    }
  }
  std::optional<boost::json::value> hello(std::string_view label, std::string_view run_id) {
    boost::json::object msg;
    msg["type"] = "hello";
    msg["protocolVersion"] = 2;
    msg["clientVersion"] = "bench";
    msg["clientRunId"] = run_id;
    msg["clientLabel"] = label;
    msg["capabilities"] = boost::json::array{};
    if (!send_text(test_support::envelope(boost::json::serialize(msg)))) return std::nullopt;
    return read_type("welcome");
  }

 private:
  explicit RawWsClient(int fd) : fd_(fd) {}

  bool fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, timeout.count())));
    if (r <= 0) return false;
    if (pos_ > 0 && pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
    } else if (pos_ > (1u << 20)) {
      in_.erase(0, pos_);
      pos_ = 0;
    }
    ssize_t n = ::read(fd_, rbuf_.get(), kRead);
    if (n <= 0) return false;
    in_.append(rbuf_.get(), static_cast<size_t>(n));
    return true;
  }

  // One whole frame from what was read, by the client's rules (server
  // frames are not masked); the frame rules the engine keeps are the tests'.
  std::optional<std::pair<int, std::string>> take_frame() {
    net::WsHeaderRead h = net::ws_read_header(std::string_view(in_).substr(pos_), net::WsRole::client);
    if (h.size == 0 || h.fault != net::WsFault::none) return std::nullopt;
    if (in_.size() - pos_ - h.size < h.fh.len) return std::nullopt;
    std::pair<int, std::string> f{h.fh.op, in_.substr(pos_ + h.size, h.fh.len)};
    pos_ += h.size + h.fh.len;
    return f;
  }

  static constexpr size_t kRead = 256 * 1024;
  int fd_;
  std::unique_ptr<char[]> rbuf_{new char[kRead]};
  std::string in_;
  size_t pos_ = 0;
};

}  // namespace quorrin::bench
