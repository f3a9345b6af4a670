#include "platform/shell/peer.h"

#include <charconv>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin::platform::shell {

namespace {

// "0100007F:1F90": the address as the kernel's 32-bit word, then the port.
bool parse_endpoint(std::string_view s, uint32_t& addr, uint16_t& port) {
  auto colon = s.find(':');
  if (colon != 8 || s.size() != 13) return false;
  auto a = std::from_chars(s.data(), s.data() + 8, addr, 16);
  auto p = std::from_chars(s.data() + 9, s.data() + 13, port, 16);
  return a.ec == std::errc{} && a.ptr == s.data() + 8 && p.ec == std::errc{} && p.ptr == s.data() + 13;
}

}  // namespace

std::optional<uid_t> loopback_peer_uid(std::array<uint8_t, 4> peer_addr, uint16_t peer_port,
                                       std::array<uint8_t, 4> local_addr, uint16_t local_port,
                                       const std::filesystem::path& table) {
  // The table prints each address as the in-memory word of its network-order
  // bytes, so the comparison is made on that word, whatever the byte order.
  uint32_t want_peer = 0, want_local = 0;
  std::memcpy(&want_peer, peer_addr.data(), 4);
  std::memcpy(&want_local, local_addr.data(), 4);
  std::ifstream in(table);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::vector<std::string_view> f;
    std::string_view rest(line);
    while (f.size() < 8) {
      auto b = rest.find_first_not_of(' ');
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b);
      auto e = rest.find(' ');
      f.push_back(rest.substr(0, e));
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e);
    }
    if (f.size() < 8) continue;
    uint32_t la = 0, ra = 0;
    uint16_t lp = 0, rp = 0;
    if (!parse_endpoint(f[1], la, lp) || !parse_endpoint(f[2], ra, rp)) continue;
    // The client's own socket: bound at the peer's end, connected to ours.
    if (la != want_peer || lp != peer_port || ra != want_local || rp != local_port) continue;
    uid_t uid = 0;
    auto r = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (r.ec != std::errc{}) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

}  // namespace quorrin::platform::shell
