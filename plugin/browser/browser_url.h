// The browser's reading of URL texts: an absolute URL split into scheme,
// host, port, path, query and fragment the way a page's own URL parser
// splits it (schemes and the hosts of the special schemes lower-cased, a
// port equal to its scheme's default dropped, tabs and line feeds removed),
// and the checks the tabs make with it: which URLs a tab may open or be
// navigated to, the origin comparison, the host a tab list shows and the
// fragment-only change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorrin::agents::browser {

struct ParsedUrl {
  std::string scheme;  // lower case, without ":"
  std::optional<std::string> host;  // none for a URL without an authority
  std::optional<uint16_t> port;     // explicit and not the scheme's default
  std::string path;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  std::string text;  // the serialised form
};

// An absolute URL, or none when the text does not parse as one.
std::optional<ParsedUrl> url_parse(std::string_view text);

// The default port of a scheme: 80 for http and ws, 443 for https and wss,
// 21 for ftp.
std::optional<uint16_t> url_scheme_default_port(std::string_view scheme);
// The explicit port, else the scheme's default.
std::optional<uint16_t> url_port_or_default(const ParsedUrl& u);

// The URL a tab may be opened with: exactly "about:blank", or an absolute
// http or https URL; anything else is "unsafeScheme".
std::optional<ParsedUrl> browser_url_validate(std::string_view text);
// Whether a tab's page may navigate there: the schemes http, https, blob and
// data, or exactly "about:blank" or "about:srcdoc".
bool browser_url_scheme_allowed(const ParsedUrl& u);
// Same scheme, host and port (a missing port read as the scheme's default);
// false when there is no own origin.
bool browser_url_same_origin(const std::optional<ParsedUrl>& own, const ParsedUrl& u);
// The host of an absolute URL, without its port; empty when there is none.
std::string browser_url_host(std::string_view url);
// The host a log line names: "blank" for about:blank, "unknown" for a URL
// without a host.
std::string browser_url_host_label(const ParsedUrl& u);
// Whether two different texts differ only after their first "#".
bool browser_url_fragment_only_change(std::string_view a, std::string_view b);

}  // namespace quorrin::agents::browser
