/*
 * Splits a text into a ParsedUrl and rebuilds a normal form of it, which the tab checks then
 * compare instead of the raw spelling. url_parse goes from left to right: it trims, reads the
 * scheme, cuts off the authority when there is one, then the fragment and query, and joins the
 * pieces into text. The scheme decides how slashes, host case and empty paths are read. Nothing
 * here keeps state, and any failed step gives no URL at all.
 */
#include "plugin/browser/browser_url.h"

#include <algorithm>

#include "base/net/loopback_host.h"
#include "base/text/ascii.h"
#include "base/text/digits.h"

namespace quorrin::agents::browser {

namespace {

bool url_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// A scheme must begin with a letter, so "h2:" can pass and "2h:" cannot.
bool scheme_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// Characters a host may never hold (the forbidden host code points).
bool host_forbidden(unsigned char c) {
  // The unsigned parameter matters: as a signed char, a UTF-8 byte from 0x80 up could be negative
  // and be refused here as a control.
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
    case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

// A scheme without a default, "file" among them, gives none, so url_parse keeps any explicit port
// it carries.
std::optional<uint16_t> url_scheme_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<uint16_t> url_port_or_default(const ParsedUrl& u) {
  if (u.port) return u.port;
  return url_scheme_default_port(u.scheme);
}

std::optional<ParsedUrl> url_parse(std::string_view raw) {
  // Leading and trailing controls and spaces go, and so do tabs and line
  // feeds anywhere, as a page's parser does.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string s;
  s.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);

  // The first colon must end the scheme. A relative text such as "/a:b" fails below because "/" is
  // no scheme character.
  size_t colon = s.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i)
    if (!scheme_char(s[i], i == 0)) return std::nullopt;
  ParsedUrl u;
  u.scheme = text::ascii_lower(std::string_view(s).substr(0, colon));
  std::string_view rest = std::string_view(s).substr(colon + 1);
  const bool special = url_special(u.scheme);

  // The fragment is cut first, so a "?" behind the "#" belongs to it: "/a#b?c" gives path "/a",
  // fragment "b?c" and no query.
  auto split_tail = [&](std::string_view& body) {
    if (size_t h = body.find('#'); h != std::string_view::npos) {
      u.fragment = std::string(body.substr(h + 1));
      body = body.substr(0, h);
    }
    if (size_t q = body.find('?'); q != std::string_view::npos) {
      u.query = std::string(body.substr(q + 1));
      body = body.substr(0, q);
    }
  };

  bool authority = false;
  if (special) {
    // Any run of slashes (either way) starts the authority.
    size_t n = 0;
    while (n < rest.size() && (rest[n] == '/' || rest[n] == '\\')) ++n;
    if (u.scheme != "file" && n == 0 && rest.empty()) return std::nullopt;
    rest.remove_prefix(n);
    authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    authority = true;
  }

  if (authority) {
    size_t end = 0;
    // A backslash ends the authority only for the special schemes; elsewhere it stays in the host
    // and host_forbidden refuses it.
    while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#' &&
           !(special && rest[end] == '\\'))
      ++end;
    std::string_view auth = rest.substr(0, end);
    rest.remove_prefix(end);
    // User name and password are dropped at the last "@", so they reach neither host nor text:
    // "a@b@c" leaves "c".
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    std::string_view host = auth, port;
    // The colons inside brackets are no port separators: "[::1]:8080" splits into host "[::1]" and
    // port "8080".
    if (auth.starts_with('[')) {
      size_t close = auth.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = auth.substr(0, close + 1);
      std::string_view after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        port = after.substr(1);
      }
    } else if (size_t pc = auth.rfind(':'); pc != std::string_view::npos) {
      host = auth.substr(0, pc);
      port = auth.substr(pc + 1);
    }
    // An empty port, as in "h:", counts as none. With http, 80 is dropped and 443 is kept.
    if (!port.empty()) {
      auto n = text::digits_value(port, 65535);
      if (!n) return std::nullopt;
      const auto v = static_cast<uint32_t>(*n);
      if (url_scheme_default_port(u.scheme) != v) u.port = static_cast<uint16_t>(v);
    }
    if (special && u.scheme != "file" && host.empty()) return std::nullopt;
    // A bracketed host holds "[", ":" and "]" itself, which host_forbidden would refuse.
    if (!host.starts_with('[')) {
      for (unsigned char c : host)
        if (host_forbidden(c)) return std::nullopt;
    }
    u.host = special ? text::ascii_lower(host) : std::string(host);
    // A host that ends in a number is an IPv4 address in any of the forms a
    // browser takes ("2130706433", "0x7f.1"): it is kept as the address it
    // opens, and one that is no valid address does not open at all.
    if (special && u.scheme != "file" && !u.host->starts_with('[') && net::host_ends_in_number(*u.host)) {
      auto v4 = net::host_ipv4(*u.host);
      if (!v4) return std::nullopt;
      u.host = net::ipv4_text(*v4);
    }
  }
  split_tail(rest);
  u.path = std::string(rest);
  if (special) {
    // The query and fragment are already split off, so their backslashes stay.
    std::replace(u.path.begin(), u.path.end(), '\\', '/');
    if (u.path.empty()) u.path = "/";
  }

  u.text = u.scheme + ":";
  if (u.host) {
    u.text += "//" + *u.host;
    if (u.port) u.text += ":" + std::to_string(*u.port);
  }
  u.text += u.path;
  if (u.query) u.text += "?" + *u.query;
  if (u.fragment) u.text += "#" + *u.fragment;
  return u;
}

std::optional<ParsedUrl> browser_url_validate(std::string_view text) {
  // Compared before any trimming, so " about:blank" with a leading space is refused.
  if (text == "about:blank") return url_parse(text);
  auto u = url_parse(text);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return std::nullopt;
  return u;
}

bool browser_url_scheme_allowed(const ParsedUrl& u) {
  if (u.scheme == "http" || u.scheme == "https" || u.scheme == "blob" || u.scheme == "data") return true;
  // The serialised text has its scheme lower-cased, so "ABOUT:blank" passes too, while
  // "about:blank#x" does not.
  return u.text == "about:blank" || u.text == "about:srcdoc";
}

bool browser_url_same_origin(const std::optional<ParsedUrl>& own, const ParsedUrl& u) {
  if (!own) return false;
  if (own->scheme != u.scheme || url_port_or_default(*own) != url_port_or_default(u)) return false;
  if (own->host == u.host) return true;
  // The app's own server listens on loopback: every spelling of it is the same place.
  return own->host && u.host && net::loopback_host(*own->host) && net::loopback_host(*u.host);
}

std::string browser_url_host(std::string_view url) {
  auto u = url_parse(url);
  if (!u || !u->host) return {};
  return *u->host;
}

std::string browser_url_host_label(const ParsedUrl& u) {
  // Tested first, since about:blank has no host and would otherwise be "unknown".
  if (u.text == "about:blank") return "blank";
  if (!u.host || u.host->empty()) return "unknown";
  return *u.host;
}

bool browser_url_fragment_only_change(std::string_view a, std::string_view b) {
  if (a == b) return false;
  return a.substr(0, a.find('#')) == b.substr(0, b.find('#'));
}

}  // namespace quorrin::agents::browser
