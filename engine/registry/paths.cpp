/*
 * Tests whether one folder lies at or below another by comparing whole path components, first as
 * written and, failing that, after resolving both through the file system. Resolution peels names
 * off the end until the rest exists, then puts them back.
 */
#include "engine/registry/paths.h"

#include <limits.h>
#include <stdlib.h>

#include <vector>

namespace quorrin::registry {

namespace {

// "/" for an absolute path first, then the names; empty names are skipped.
std::vector<std::string_view> components(std::string_view p) {
  // "/a//b/" gives "/", "a", "b"; "." and ".." stay as ordinary names.
  std::vector<std::string_view> out;
  if (p.starts_with('/')) out.emplace_back("/");
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Comparing whole names keeps "/srv/app2" from matching "/srv/app". An empty base has no
// components and matches any folder.
bool starts_with_components(std::string_view dir, std::string_view base) {
  auto d = components(dir), b = components(base);
  if (b.size() > d.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (d[i] != b[i]) return false;
  }
  return true;
}

std::optional<std::string> real_path(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::optional<std::string> path_resolve_existing(std::string_view path) {
  std::string rest(path);
  // With only /a existing, /a/x/y collects y, then x; walking backwards appends x, then y.
  std::vector<std::string> missing;  // innermost last
  for (;;) {
    if (auto r = real_path(rest.empty() ? std::string(".") : rest)) {
      std::string out = *r;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!out.ends_with('/')) out += '/';
        out += *it;
      }
      return out;
    }
    while (rest.size() > 1 && rest.ends_with('/')) rest.pop_back();
    size_t slash = rest.rfind('/');
    std::string last = slash == std::string::npos ? rest : rest.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    missing.push_back(last);
    // A relative path whose first name is missing ends here, without trying the current folder.
    if (slash == std::string::npos) return std::nullopt;  // nothing left to resolve
    rest = slash == 0 ? std::string("/") : rest.substr(0, slash);
  }
}

bool path_is_under(std::string_view dir, std::string_view base) {
  if (starts_with_components(dir, base)) return true;
  auto rd = path_resolve_existing(dir);
  auto rb = path_resolve_existing(base);
  if (!rd && !rb) return false;
  // A side that did not resolve is compared as written.
  return starts_with_components(rd ? *rd : dir, rb ? *rb : base);
}

}  // namespace quorrin::registry
