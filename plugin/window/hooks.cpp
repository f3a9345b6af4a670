#include "plugin/window/hooks.h"

#include <cctype>
#include <optional>
#include <string>

#include "kit/log.h"
#include "platform/shell/opener.h"
#include "plugin/hosts/host_state.h"
#include "plugin/engines/vornix.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/forward.h"
#include "plugin/transport/master.h"

namespace quorrin::agents {

namespace {

struct UrlParts {
  std::string scheme;
  std::optional<std::string> host;  // as written, lower-cased
  std::string origin;               // scheme://host[:port], none for other schemes
};

// The scheme (lower case) and, for a hierarchical URL, its authority's host
// and the origin as a browser serialises it (the default port left out).
UrlParts url_parts(std::string_view url) {
  UrlParts u;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return u;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return u;
    u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return u;
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#\\");
  std::string_view auth = rest.substr(0, end);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host = auth, port;
  if (!auth.starts_with('[')) {
    if (auto c = auth.rfind(':'); c != std::string_view::npos) {
      host = auth.substr(0, c);
      port = auth.substr(c + 1);
    }
  } else if (auto close = auth.find(']'); close != std::string_view::npos) {
    host = auth.substr(0, close + 1);
    if (close + 1 < auth.size() && auth[close + 1] == ':') port = auth.substr(close + 2);
  }
  if (host.empty()) return u;
  std::string h;
  for (char c : host) h += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  u.host = h;
  bool default_port = port.empty() || (u.scheme == "http" && port == "80") || (u.scheme == "https" && port == "443");
  u.origin = u.scheme + "://" + h + (default_port ? "" : ":" + std::string(port));
  return u;
}

}  // namespace

bool plugin_navigation_guard(std::string_view label, std::string_view url, std::string_view app_origin) {
  if (label != "main") return true;
  UrlParts u = url_parts(url);
  if (u.scheme == "asset") return true;
  const bool web = u.scheme == "http" || u.scheme == "https";
  if (web && !app_origin.empty() && u.origin == app_origin) return true;
  if (web) {
    kit::info("browser.stray_nav_denied").kv("host", u.host.value_or("unknown")).kv("label", "main");
    if (auto r = platform::shell::shell_open_url(std::string(url)); !r)
      kit::warn("browser.stray_nav_open_failed").kv("err", r.error().text());
    return false;
  }
  kit::info("browser.stray_nav_denied").kv("label", "main").kv("scheme", u.scheme);
  return false;
}

void plugin_exit_hook(AppState& st) {
  for (auto& f : transport::wsl_relay_forwards().take_all()) {
    kit::info("host.wsl").text(" forward_closed").kv("host_id", f.host_id);
    if (f.relay) transport::transport_child_wait_deadline(std::move(*f.relay));
  }
  // The masters taken out, the agents' forwards forgotten, each master's
  // "-O exit" run one after another, "host.masters_reaped" with the count.
  transport::transport_masters_reap_all(*st.get<HostState>().masters);
  // The vornix export's folder: none on Windows (its notice, once per
  // process, is normally written at start-up already), so nothing to end.
  (void)vornix_dir();
}

}  // namespace quorrin::agents
