// Whether a URL's host names this machine's loopback interface, however it
// is spelled: "localhost" and its subdomains, 127.0.0.0/8 and 0.0.0.0 (which
// connects to this machine) in any IPv4 form a browser takes (one to four
// parts, each decimal, octal or hex: "2130706433", "0x7f.1", "0177.0.0.01"),
// and ::1, :: and the IPv4-mapped 127/8 in brackets in any IPv6 spelling,
// with or without a trailing dot. Letters may be in either case. A service
// bound to 127.0.0.1 is reached by all of them, so a check that keeps pages
// off it compares this, not the host's text.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorrin::net {

namespace detail {

// One part of an IPv4 host as a browser reads it: "0x"/"0X" then hex, a
// leading "0" then octal, else decimal; none when it is not a number.
inline std::optional<uint64_t> ipv4_part(std::string_view p) {
  if (p.empty()) return std::nullopt;
  unsigned radix = 10;
  if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    radix = 16;
    p.remove_prefix(2);
  } else if (p.size() >= 2 && p[0] == '0') {
    radix = 8;
    p.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : p) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (d >= radix) return std::nullopt;
    v = v * radix + d;
    if (v > 0xffffffffull) v = 0x100000000ull;  // past any address; stays too large
  }
  return v;
}

}  // namespace detail

// Whether a host's last label is a number, so a browser takes the host as an
// IPv4 address (and refuses it when it is not a valid one).
inline bool host_ends_in_number(std::string_view h) {
  if (h.ends_with('.')) h.remove_suffix(1);
  if (h.empty()) return false;
  const size_t dot = h.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? h : h.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && c >= '0' && c <= '9';
  return digits || detail::ipv4_part(last).has_value();
}

// The IPv4 address a host spells as a browser reads it (one to four parts;
// each but the last one byte, the last the bytes left), or none.
inline std::optional<uint32_t> host_ipv4(std::string_view h) {
  if (h.ends_with('.')) h.remove_suffix(1);
  if (h.empty()) return std::nullopt;
  uint64_t parts[4];
  size_t n = 0;
  for (size_t at = 0;;) {
    const size_t dot = h.find('.', at);
    const std::string_view piece = h.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    auto v = detail::ipv4_part(piece);
    if (!v || n == 4) return std::nullopt;
    parts[n++] = *v;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  uint64_t addr = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    if (parts[i] > 255) return std::nullopt;
    addr |= parts[i] << (8 * (3 - i));
  }
  const uint64_t last = parts[n - 1];
  if (last >= (1ull << (8 * (5 - n)))) return std::nullopt;
  return static_cast<uint32_t>(addr | last);
}

// "a.b.c.d" of an address from host_ipv4.
inline std::string ipv4_text(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." +
         std::to_string(a & 255);
}

inline bool loopback_host(std::string_view h) {
  if (h.ends_with('.')) h.remove_suffix(1);
  std::string lower(h);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  h = lower;
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  if (h.starts_with('[') && h.ends_with(']')) {
    std::string inner(h.substr(1, h.size() - 2));
    in6_addr a{};
    if (::inet_pton(AF_INET6, inner.c_str(), &a) != 1) return false;
    static const uint8_t zero[16] = {};
    static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const auto* b = reinterpret_cast<const uint8_t*>(&a);
    if (std::equal(b, b + 16, zero) || std::equal(b, b + 16, one)) return true;
    // ::ffff:127.x.y.z, and ::ffff:0.0.0.0 as 0.0.0.0.
    return std::equal(b, b + 12, mapped) && (b[12] == 127 || (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0));
  }
  if (!host_ends_in_number(h)) return false;  // 127.example.com is a name
  auto v4 = host_ipv4(h);
  return v4 && ((*v4 >> 24) == 127 || *v4 == 0);
}

}  // namespace quorrin::net
