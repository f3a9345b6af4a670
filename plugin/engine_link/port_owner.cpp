#include "plugin/engine_link/port_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <thread>

namespace quorrin::engine_link {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint8_t kEstablished = 0x01;
constexpr uint8_t kSynRecv = 0x03;
constexpr uint8_t kListen = 0x0A;

std::string_view next_field(std::string_view& line) {
  size_t b = line.find_first_not_of(' ');
  if (b == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(b);
  size_t e = line.find(' ');
  std::string_view f = line.substr(0, e);
  line = e == std::string_view::npos ? std::string_view() : line.substr(e);
  return f;
}

template <class T>
bool hex_of(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

template <class T>
bool dec_of(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "0100007F:0BE4" (IPv4) or 32 hex digits and a port (IPv6).
bool endpoint_of(std::string_view f, bool v6, std::array<uint32_t, 4>& addr, uint16_t& port) {
  size_t colon = f.find(':');
  if (colon == std::string_view::npos || !hex_of(f.substr(colon + 1), port)) return false;
  std::string_view a = f.substr(0, colon);
  if (!v6) {
    uint32_t w = 0;
    if (a.size() != 8 || !hex_of(a, w)) return false;
    addr = tcp_addr_v4(w);
    return true;
  }
  if (a.size() != 32) return false;
  for (size_t i = 0; i < 4; ++i)
    if (!hex_of(a.substr(i * 8, 8), addr[i])) return false;
  return true;
}

bool is_any(const std::array<uint32_t, 4>& a) {
  return a == std::array<uint32_t, 4>{} || a == tcp_addr_v4(0);
}

std::string uid_text(uint32_t uid) { return "uid " + std::to_string(uid); }

std::vector<TcpRow> tables_read() {
  std::vector<TcpRow> rows;
  for (bool v6 : {false, true}) {
    std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto part = tcp_table_parse(text, v6);
    rows.insert(rows.end(), part.begin(), part.end());
  }
  return rows;
}

// A reset or closed stream: nothing more will come from its other end.
bool stream_ended(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
}

}  // namespace

std::array<uint32_t, 4> tcp_addr_v4(uint32_t s_addr) { return {0, 0, htonl(0x0000FFFFu), s_addr}; }

std::vector<TcpRow> tcp_table_parse(std::string_view text, bool v6) {
  std::vector<TcpRow> rows;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::string_view sl = next_field(line);
    if (sl.empty() || sl.back() != ':') continue;
    TcpRow r;
    if (!endpoint_of(next_field(line), v6, r.local, r.local_port)) continue;
    if (!endpoint_of(next_field(line), v6, r.remote, r.remote_port)) continue;
    if (!hex_of(next_field(line), r.state)) continue;
    next_field(line);
    next_field(line);
    next_field(line);
    if (!dec_of(next_field(line), r.uid)) continue;
    next_field(line);
    if (!dec_of(next_field(line), r.inode)) continue;
    rows.push_back(r);
  }
  return rows;
}

PeerOwnerCheck peer_owner_judge(const std::vector<TcpRow>& rows, const std::array<uint32_t, 4>& self_addr,
                                uint16_t self_port, const std::array<uint32_t, 4>& peer_addr, uint16_t peer_port,
                                uint32_t my_uid) {
  const TcpRow* end = nullptr;
  for (const auto& r : rows) {
    if (r.state != kEstablished && r.state != kSynRecv) continue;
    if (r.local == peer_addr && r.local_port == peer_port && r.remote == self_addr && r.remote_port == self_port) {
      end = &r;
      break;
    }
  }
  if (!end) return {PeerOwner::unknown, std::nullopt, "the peer's end is not in the socket tables"};
  if (end->state == kEstablished && end->inode != 0) {
    if (end->uid == my_uid) return {PeerOwner::own, end->uid, "accepted by this user"};
    return {PeerOwner::foreign, end->uid, "accepted by " + uid_text(end->uid)};
  }
  // Not accepted yet: whoever holds a listener that could take it will.
  bool any = false;
  for (const auto& r : rows) {
    if (r.state != kListen || r.local_port != peer_port) continue;
    if (r.local != peer_addr && !is_any(r.local)) continue;
    if (r.uid != my_uid) return {PeerOwner::foreign, r.uid, "queued on a listener of " + uid_text(r.uid)};
    any = true;
  }
  if (!any) return {PeerOwner::unknown, std::nullopt, "no listener for the queued connection"};
  return {PeerOwner::own, my_uid, "queued on this user's listener"};
}

PeerOwnerCheck engine_link_peer_owner(int fd, std::chrono::milliseconds wait) {
  sockaddr_in self{}, peer{};
  socklen_t sl = sizeof self, pl = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 && errno == ENOTCONN)
    return {PeerOwner::gone, std::nullopt, "the connection ended"};  // reset before it was looked at
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0 || self.sin_family != AF_INET ||
      peer.sin_family != AF_INET) {
    return {PeerOwner::unknown, std::nullopt, "not a connected IPv4 stream"};
  }
  const auto self_addr = tcp_addr_v4(self.sin_addr.s_addr), peer_addr = tcp_addr_v4(peer.sin_addr.s_addr);
  const uint16_t self_port = ntohs(self.sin_port), peer_port = ntohs(peer.sin_port);
  const uint32_t me = static_cast<uint32_t>(::geteuid());
  const auto until = Clock::now() + wait;
  auto pause = 1ms;
  for (;;) {
    PeerOwnerCheck c = peer_owner_judge(tables_read(), self_addr, self_port, peer_addr, peer_port, me);
    if (c.owner != PeerOwner::unknown) return c;
    if (stream_ended(fd)) return {PeerOwner::gone, std::nullopt, "the connection ended"};
    if (Clock::now() >= until) return c;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

PortOwner engine_link_port_owner(uint16_t port, const ConnectTimings& t) {
  auto fd = engine_link_tcp_connect(LocalEndpoint{port}, ConnectContext{t, {}});
  if (!fd) return PortOwner{};
  PortOwner out{true, engine_link_peer_owner(*fd, t.connect)};
  ::close(*fd);
  if (out.check.owner == PeerOwner::gone) out.listening = false;
  return out;
}

std::string engine_port_foreign_text(uint16_t port) {
  return "port " + std::to_string(port) +
         " is held by another engine. Sandboxes on one PC share its engine ports (QUORRIN_PORT_BASE names a "
         "development build's engine family, not its ports): to run a second sandbox, stop the other sandbox's "
         "engine, and this app starts its own.";
}

}  // namespace quorrin::engine_link
