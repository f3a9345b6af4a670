#include "plugin/transport/remote_paths.h"

#include <gtest/gtest.h>

namespace quorrin::transport {

namespace {

TEST(transport_remote_paths, Join) {
  EXPECT_EQ(remote_path_join(PathFlavour::Transport, "", {"a"}).string(), "/a");
  EXPECT_EQ(remote_path_join(PathFlavour::Transport, "x/", {"y"}).string(), "x/y");
  EXPECT_EQ(remote_path_join(PathFlavour::Transport, "x", {"/y"}).string(), "x//y");
  EXPECT_EQ(remote_path_join(PathFlavour::Transport, "C:\\u", {"a"}).string(), "C:/u/a");
  EXPECT_EQ(remote_path_join(PathFlavour::Posix, "C:\\u", {"a"}).string(), "C:\\u/a");
  EXPECT_EQ(remote_path_join(PathFlavour::Transport, "/srv", {"a b", "$x;y", "n\nl"}).string(), "/srv/a b/$x;y/n\nl");
}

TEST(transport_remote_paths, HostAppPathForLogs) {
  struct Row {
    std::string_view in, want;
  } rows[] = {{".quorrin/hosts/a", ".quorrin/hosts/a"}, {"/home/u/.quorrin/base", ".quorrin/base"},
              {"/srv/data/base/", "data/base"}, {"base", "base"}, {"", ""}};
  for (const auto& r : rows) EXPECT_EQ(host_app_path(r.in), r.want) << r.in;
}

TEST(transport_remote_paths, CloneRoot) {
  EXPECT_EQ(transport_clone_root("/home/u/.quorrin/clones/proj/a1"), "/home/u/.quorrin");
  EXPECT_EQ(transport_clone_root("C:\\w\\.quorrin\\clones\\p\\c"), "C:/w/.quorrin");
  EXPECT_EQ(transport_clone_root("/srv//clones/p/c"), "/srv/");
  EXPECT_EQ(transport_clone_root("/srv/clones/p/"), std::nullopt);
  EXPECT_EQ(transport_clone_root("/mnt/c/x/clones/proj/a1"), std::nullopt);
  EXPECT_EQ(transport_clone_root("clones/proj/a1"), std::nullopt);
  EXPECT_EQ(transport_clone_root("/h/my dir/clones/p/c"), "/h/my dir");
  EXPECT_EQ(transport_clone_root("/h/\xff/clones/p/c"), std::nullopt);
}

TEST(transport_remote_paths, RsyncLocalPath) {
  EXPECT_EQ(transport_rsync_local_path(std::nullopt, "C:\\x y").value(), "C:\\x y");
  EXPECT_EQ(transport_rsync_local_path("Quorrin", "C:\\x y\\z").value(), "/mnt/c/x y/z");
  EXPECT_EQ(transport_rsync_local_path("Quorrin", "rel\\x").error(), "unmappablePath");
}

TEST(transport_remote_paths, GitRemoteRewrite) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  for (const Case& c : std::vector<Case>{
           {"https://github.com/org/repo.git/", "git@github.com:org/repo.git"},
           {"  http://gitlab.com/g/sub/r  ", "git@gitlab.com:g/sub/r"},
           {"https://git.corp:8443/org/repo", "https://git.corp:8443/org/repo"},
           {"ssh://git@github.com-work/org/repo", "git@github.com:org/repo"},
           {"ssh://me@host:2222/srv/repo", "ssh://me@host:2222/srv/repo"},
           {"ssh://me@bitbucket.org-x:22/srv/repo", "ssh://me@bitbucket.org:22/srv/repo"},
           {"me@gitlab.com-ci:group/repo.git", "git@gitlab.com:group/repo.git"},
           {"git@github.com:org/repo", "git@github.com:org/repo"},
           {"/srv/git/repo", "/srv/git/repo"},
           {"C:/repos/x", "C:/repos/x"},
           {"https://github.com", std::nullopt},
           {"", std::nullopt},
           {"ssh://[::1]:2222/r", "ssh://[::1]:2222/r"},
       }) {
    EXPECT_EQ(transport_git_remote_rewrite(c.in), c.out) << c.in;
  }
  EXPECT_EQ(git_host_canonical("github.com-"), "github.com-");
  EXPECT_EQ(git_host_canonical("GitHub.com"), "GitHub.com");
  using Split = std::pair<std::string, std::optional<std::string>>;
  const std::vector<std::pair<std::string, Split>> splits = {
      {"[::1]:2222", {"[::1]", "2222"}}, {"[::1]", {"[::1]", std::nullopt}}, {"[::1]:", {"[::1]", std::nullopt}},
      {"[::1]x", {"[::1]", std::nullopt}}, {"[::1", {"[::1", std::nullopt}}, {"host:", {"host", std::nullopt}},
      {"a:b:c", {"a:b", "c"}},           {"plain", {"plain", std::nullopt}}, {"", {"", std::nullopt}},
  };
  for (const auto& [in, want] : splits) EXPECT_EQ(host_port_split(in), want) << in;
}

}  // namespace
}  // namespace quorrin::transport
