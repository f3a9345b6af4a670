#include "plugin/engine_link/port_owner.h"
#include "base/text/lines.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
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

// The same rows asked of the kernel's socket diagnostics: the one socket at
// the peer's end of self -> peer, looked up by its address pair, and the
// listeners on the peer's port. The kernel fills them from the same fields
// the tables print (owner, inode, state), but answers without walking every
// bucket of its connection hash, which is what printing the tables costs
// even on an idle machine. Nothing when the kernel cannot answer this way.
class DiagLink {
 public:
  DiagLink() {
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return;
    timeval tv{1, 0};  // the kernel answers at once; a bound for a kernel that does not
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~DiagLink() {
    if (fd_ >= 0) ::close(fd_);
  }
  DiagLink(const DiagLink&) = delete;
  DiagLink& operator=(const DiagLink&) = delete;
  bool ok() const { return fd_ >= 0; }

  // The socket whose local end is `local` and whose other end is `remote`.
  // False when the kernel could not be asked; no row when there is none.
  bool exact(const sockaddr_in& local, const sockaddr_in& remote, std::vector<TcpRow>& out) {
    inet_diag_req_v2 req{};
    req.sdiag_family = AF_INET;
    req.sdiag_protocol = IPPROTO_TCP;
    req.idiag_states = ~0u;
    req.id.idiag_sport = local.sin_port;
    req.id.idiag_dport = remote.sin_port;
    req.id.idiag_src[0] = local.sin_addr.s_addr;
    req.id.idiag_dst[0] = remote.sin_addr.s_addr;
    req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return ask(req, false, out);
  }

  // Every listener of `family` on `port` (network order).
  bool listeners(uint8_t family, uint16_t port, std::vector<TcpRow>& out) {
    inet_diag_req_v2 req{};
    req.sdiag_family = family;
    req.sdiag_protocol = IPPROTO_TCP;
    req.idiag_states = 1u << TCP_LISTEN;
    req.id.idiag_sport = port;
    req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return ask(req, true, out);
  }

 private:
  bool ask(const inet_diag_req_v2& req, bool dump, std::vector<TcpRow>& out) {
    struct {
      nlmsghdr h;
      inet_diag_req_v2 r;
    } msg{};
    msg.h.nlmsg_len = sizeof msg;
    msg.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.h.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    msg.h.nlmsg_seq = ++seq_;
    msg.r = req;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    if (::sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != sizeof msg) return false;
    // A dump's datagrams are never made larger than the largest read the
    // socket was given; one cut short anyway is not judged on what is left.
    alignas(nlmsghdr) char buf[32768];
    for (;;) {
      iovec iov{buf, sizeof buf};
      msghdr mh{};
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      ssize_t n = ::recvmsg(fd_, &mh, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || (mh.msg_flags & MSG_TRUNC)) return false;
      size_t left = static_cast<size_t>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq_) continue;  // an answer to an earlier, abandoned ask
        if (h->nlmsg_type == NLMSG_DONE) return true;
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return false;
          const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
          // An exact ask for a socket that is not there is answered ENOENT.
          return err == 0 || (!dump && err == ENOENT);
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        TcpRow r;
        if (m->idiag_family == AF_INET) {
          r.local = tcp_addr_v4(m->id.idiag_src[0]);
          r.remote = tcp_addr_v4(m->id.idiag_dst[0]);
        } else if (m->idiag_family == AF_INET6) {
          std::memcpy(r.local.data(), m->id.idiag_src, sizeof r.local);
          std::memcpy(r.remote.data(), m->id.idiag_dst, sizeof r.remote);
        } else {
          continue;
        }
        r.local_port = ntohs(m->id.idiag_sport);
        r.remote_port = ntohs(m->id.idiag_dport);
        r.state = m->idiag_state;
        r.uid = m->idiag_uid;
        r.inode = m->idiag_inode;
        out.push_back(r);
        if (!dump) return true;  // the one answer; its ack is not asked for
      }
    }
  }

  int fd_ = -1;
  uint32_t seq_ = 0;
};

// The rows that can decide self -> peer: the peer's end and the listeners on
// its port, of both families (a dual-stack listener takes IPv4 connections
// too). Nothing when the kernel's diagnostics cannot answer.
std::optional<std::vector<TcpRow>> diag_rows_read(DiagLink& link, const sockaddr_in& self, const sockaddr_in& peer) {
  if (!link.ok()) return std::nullopt;
  std::vector<TcpRow> rows;
  if (!link.exact(peer, self, rows) || !link.listeners(AF_INET, peer.sin_port, rows) ||
      !link.listeners(AF_INET6, peer.sin_port, rows)) {
    return std::nullopt;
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
  for (auto line : text::lines(text)) {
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
  DiagLink link;
  bool diag = link.ok();
  for (;;) {
    std::optional<std::vector<TcpRow>> rows;
    if (diag && !(rows = diag_rows_read(link, self, peer))) diag = false;  // from now on, the tables
    if (!rows) rows = tables_read();
    PeerOwnerCheck c = peer_owner_judge(*rows, self_addr, self_port, peer_addr, peer_port, me);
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
}  // namespace quorrin::engine_link
