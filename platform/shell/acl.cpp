/*
 * Decides which commands a window may call and which URLs may be opened. Both checks compare
 * against glob patterns, and a plugin key or URL that matches nothing is refused. The tables are
 * only read here, so neither check changes any state.
 */
#include "platform/shell/acl.h"

#include "platform/shell/ipc.h"

namespace quorrin::platform::shell {

bool glob_match(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      // Backtrack: the last star takes one more character and the rest is tried again. With "*ab"
      // on "aab" the first try fails at the second "a"; the star then covers one character and
      // "ab" matches.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::string acl_refusal(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

std::expected<void, std::string> Acl::admit(std::string_view key, std::string_view window_label,
                                            bool local_origin) const {
  if (!is_plugin_key(key)) return {};
  auto it = granted_.find(key);
  if (it != granted_.end()) {
    for (const auto& g : it->second) {
      if (g.local_only && !local_origin) continue;
      for (const auto& w : g.windows) {
        if (glob_match(w, window_label)) return {};
      }
    }
  }
  return std::unexpected(acl_refusal(key));
}

bool Acl::url_allowed(std::string_view url) const {
  for (const auto& p : opener_allow_) {
    if (glob_match(p, url)) return true;
  }
  return false;
}

size_t Acl::grant_entries() const {
  size_t n = 0;
  for (const auto& [k, v] : granted_) n += v.size();
  return n;
}

}  // namespace quorrin::platform::shell
