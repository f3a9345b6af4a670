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

std::optional<std::string> transport_git_remote_parse(std::string_view url) {
  if (url.empty() || url.front() == '-') return std::nullopt;
  for (unsigned char c : url)
    if (c < 0x21 || c == 0x7f) return std::nullopt;
  // The host a remote names, without its user; empty when it is none git
  // on the host could be given.
  auto host_of = [](std::string_view authority) {
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    return authority.empty() || authority.front() == '-' ? std::string_view() : authority;
  };
  for (std::string_view scheme : {"ssh://", "git+ssh://", "ssh+git://", "https://", "http://"}) {
    if (!url.starts_with(scheme)) continue;
    auto rest = url.substr(scheme.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || host_of(rest.substr(0, slash)).empty()) return std::nullopt;
    return std::string(url);
  }
  if (url.find("://") != std::string_view::npos || url.find("::") != std::string_view::npos) return std::nullopt;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon + 1 >= url.size()) return std::nullopt;
  auto authority = url.substr(0, colon);
  if (authority.find('/') != std::string_view::npos || host_of(authority).size() < 2) return std::nullopt;
  return std::string(url);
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

std::optional<std::string> transport_clone_subpath(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::vector<std::string_view> parts;
  for (size_t st = 0; st <= p.size();) {
    size_t d = std::min(p.find('/', st), p.size());
    parts.push_back(std::string_view(p).substr(st, d - st));
    st = d + 1;
  }
  const size_t n = parts.size();
  if (n < 4 || parts[n - 3] != "clones" || parts[n - 2].empty() || parts[n - 1].empty()) return std::nullopt;
  std::string root;
  for (size_t j = 0; j + 3 < n; ++j) root += (j ? "/" : "") + std::string(parts[j]);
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

}  // namespace quorrin::transport
