// Git's user-wide configuration on one host ("git config --global"),
// reached through that host's transport, and the root commits of project
// folders that let a moved project be recognised.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/transport/transport.h"

namespace quorrin::clone {

// Two operations over one host's global git configuration; each runs one
// git command through the transport, bounded at 15 s.
class GitConfig {
 public:
  explicit GitConfig(transport::HostTransport t) : transport_(std::move(t)) {}
  virtual ~GitConfig() = default;
  // The value; none when the key is not set (or holds only white space);
  // the transport's error text when git could not be run.
  virtual std::expected<std::optional<std::string>, std::string> git_global_config_get(std::string_view key) const;
  // "git config set exited Some(<code>)" when git refused.
  virtual std::expected<void, std::string> git_global_config_set(std::string_view key, std::string_view value) const;
  const transport::HostTransport& transport() const { return transport_; }

 private:
  transport::HostTransport transport_;
};

// A folder's root commits (commits without parents reachable from HEAD),
// sorted and joined with ","; none for a folder git has no commit for.
std::optional<std::string> project_root_commits(const std::filesystem::path& folder);

// Works through (project id, folder) pairs lazily: each next() runs git for
// the following pairs until one has root commits, and answers (project id,
// root commits); none at the end. Pairs without an answer are skipped.
class ProjectIdentityProbe {
 public:
  explicit ProjectIdentityProbe(std::vector<std::pair<std::string, std::filesystem::path>> candidates)
      : candidates_(std::move(candidates)) {}
  std::optional<std::pair<std::string, std::string>> next();

 private:
  std::vector<std::pair<std::string, std::filesystem::path>> candidates_;
  size_t at_ = 0;
};

}  // namespace quorrin::clone
