// Whether a URL's host names this machine's loopback interface, however it
// is spelled: "localhost" and its subdomains, 127.0.0.0/8, 0.0.0.0 (which
// connects to this machine), and ::1, :: and the IPv4-mapped 127/8 in
// brackets, with or without a trailing dot. The host is taken as a URL
// parser leaves it (lower case, IPv6 in brackets, IPv4 in dotted decimal).
// A service bound to 127.0.0.1 is reached by all of them, so a check that
// keeps pages off it compares this, not the host's text.
#pragma once

#include <string_view>

namespace quorrin::net {

inline bool loopback_host(std::string_view h) {
  if (h.ends_with('.')) h.remove_suffix(1);
  if (h == "localhost" || h.ends_with(".localhost") || h == "0.0.0.0" || h == "[::1]" || h == "[::]") return true;
  if (h.starts_with("[::ffff:7f") || h.starts_with("[::ffff:127.")) return true;
  if (!h.starts_with("127.")) return false;
  for (char c : h)
    if (c != '.' && (c < '0' || c > '9')) return false;  // 127.example.com is a name
  return true;
}

}  // namespace quorrin::net
