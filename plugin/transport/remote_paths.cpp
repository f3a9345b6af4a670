#include "plugin/transport/remote_paths.h"

#include <algorithm>

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "plugin/wsl_path/wsl_path.h"

namespace quorrin::transport {

using namespace quorrin::text;

std::filesystem::path remote_path_join(PathFlavour flavour, const std::filesystem::path& base,
                                       const std::vector<std::string>& pieces) {
  std::string s = utf8_lossy(base.native());
  if (flavour == PathFlavour::Transport)
    for (char& c : s)
      if (c == '\\') c = '/';
  for (const auto& p : pieces) {
    if (s.empty() || s.back() != '/') s += '/';
    s += p;
  }
  return std::filesystem::path(s);
}

std::string host_app_path(std::string_view path) {
  constexpr std::string_view app = ".quorrin";
  if (path.starts_with(app)) return std::string(path);
  if (size_t at = path.find("/.quorrin"); at != std::string_view::npos) return std::string(path.substr(at + 1));
  std::vector<std::string_view> parts;
  for (size_t st = 0; st <= path.size();) {
    size_t d = std::min(path.find('/', st), path.size());
    if (d > st) parts.push_back(path.substr(st, d - st));
    st = d + 1;
  }
  if (parts.empty()) return std::string();
  if (parts.size() == 1) return std::string(parts.back());
  return std::string(parts[parts.size() - 2]) + "/" + std::string(parts.back());
}

std::optional<std::string> transport_clone_root(std::string_view local) {
  if (!utf8_valid(local)) return std::nullopt;
  std::string s(local);
  for (char& c : s)
    if (c == '\\') c = '/';
  std::vector<std::string_view> parts;
  std::string_view v = s;
  size_t st = 0;
  while (true) {
    size_t d = v.find('/', st);
    parts.push_back(v.substr(st, d == std::string_view::npos ? std::string_view::npos : d - st));
    if (d == std::string_view::npos) break;
    st = d + 1;
  }
  size_t n = parts.size();
  if (n < 4 || parts[n - 3] != "clones" || parts[n - 2].empty() || parts[n - 1].empty()) return std::nullopt;
  std::string root;
  for (size_t i = 0; i + 3 < n; ++i) {
    if (i) root += '/';
    root += parts[i];
  }
  if (root.empty() || root.starts_with("/mnt/")) return std::nullopt;
  return root;
}

std::expected<std::string, std::string> transport_rsync_local_path(const std::optional<std::string>& ssh_distro,
                                                                   const std::filesystem::path& local) {
  if (!ssh_distro) return local.string();
  auto m = wsl_path::wsl_path_from_windows(*ssh_distro, utf8_lossy(local.native()));
  if (!m) return std::unexpected(m.error());
  return *m;
}

std::string git_host_canonical(std::string_view host) {
  for (auto f : kForgeHosts) {
    if (host == f) return std::string(f);
    if (host.size() > f.size() + 1 && host.starts_with(f) && host[f.size()] == '-') return std::string(f);
  }
  return std::string(host);
}

std::pair<std::string, std::optional<std::string>> host_port_split(std::string_view a) {
  if (a.starts_with('[')) {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return {std::string(a), {}};
    std::string host(a.substr(0, close + 1));
    if (close + 2 < a.size() && a[close + 1] == ':')
      return {std::move(host), std::string(a.substr(close + 2))};
    return {std::move(host), {}};
  }
  size_t c = a.rfind(':');
  if (c == std::string_view::npos) return {std::string(a), {}};
  if (c + 1 == a.size()) return {std::string(a.substr(0, c)), {}};
  return {std::string(a.substr(0, c)), std::string(a.substr(c + 1))};
}

std::optional<std::string> transport_git_remote_rewrite(std::string_view url) {
  std::string_view u = trim_ascii(url);
  if (u.empty()) return std::nullopt;
  for (std::string_view scheme : {"https://", "http://"}) {
    if (!u.starts_with(scheme)) continue;
    std::string_view rest = u.substr(scheme.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, slash), path = rest.substr(slash + 1);
    while (path.ends_with('/')) path.remove_suffix(1);
    auto [host, port] = host_port_split(authority);
    if (port) return std::string(u);
    return "git@" + git_host_canonical(authority) + ":" + std::string(path);
  }
  if (u.starts_with("ssh://")) {
    std::string_view rest = u.substr(6);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, slash), path = rest.substr(slash + 1);
    std::optional<std::string_view> user;
    std::string_view hostpart = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      user = authority.substr(0, at);
      hostpart = authority.substr(at + 1);
    }
    auto [host, port] = host_port_split(hostpart);
    if (port)
      return "ssh://" + (user ? std::string(*user) + "@" : std::string()) + git_host_canonical(host) + ":" + *port + "/" +
             std::string(path);
    return "git@" + git_host_canonical(host) + ":" + std::string(path);
  }
  size_t colon = u.find(':');
  if (colon == std::string_view::npos) return std::string(u);
  std::string_view before = u.substr(0, colon);
  if (before.find('/') != std::string_view::npos) return std::string(u);
  std::string_view host = before;
  if (size_t at = before.rfind('@'); at != std::string_view::npos) host = before.substr(at + 1);
  std::string canon = git_host_canonical(host);
  if (canon == host) return std::string(u);
  return "git@" + canon + ":" + std::string(u.substr(colon + 1));
}

}  // namespace quorrin::transport
