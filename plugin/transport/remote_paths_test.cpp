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

TEST(transport_remote_paths, CloneSubpathIsTheRootBeforeClonesProjectClone) {
  struct Row {
    std::string_view in;
    std::optional<std::string> want;
  } rows[] = {{"/home/u/.quorrin/clones/p1/a1", "/home/u/.quorrin"},
              {"C:\\q\\clones\\p\\c", "C:/q"},
              {"/srv/clones/p/c/deeper", std::nullopt},
              {"/srv/clones/p/", std::nullopt},
              {"/clones/p/c", std::nullopt},
              {"/mnt/c/u/clones/p/c", std::nullopt},
              {"/home/u/work", std::nullopt}};
  for (const auto& r : rows) EXPECT_EQ(transport_clone_subpath(r.in), r.want) << r.in;
}

// A remote a host can reach on its own; a place on this PC (a path, a
// drive, "file://") or what git would read as an option or a command is
// none.
TEST(transport_remote_paths, GitRemotesAHostCanReach) {
  for (std::string_view ok : {"git@github.com:o/r.git", "ssh://git@h:22/o/r", "git+ssh://h/r", "https://h/o/r.git", "http://u@h/r",
                              "box:/srv/r.git", "me@ci:group/r"})
    EXPECT_EQ(transport_git_remote_parse(ok), std::string(ok)) << ok;
  for (std::string_view bad : {"", "/srv/r.git", "./r", "../r", "r", "file:///srv/r", "git://h/r", "C:/repos/r", "C:\\repos\\r",
                               "me@C:/r", "\\\\server\\share\\r", "https://", "https://h", "ssh://-oProxyCommand=x/r",
                               "-oProxyCommand=x:r", "u@-oProxyCommand=x:r", "-uhttps://x/y", "--upload-pack=touch /tmp/x",
                               "ext::sh -c touch% /tmp/x", "fd::17", "a b:c", "https://h/r\n--upload-pack=x", "box:"})
    EXPECT_EQ(transport_git_remote_parse(bad), std::nullopt) << bad;
}

TEST(transport_remote_paths, RsyncLocalPath) {
  EXPECT_EQ(transport_rsync_local_path(std::nullopt, "C:\\x y").value(), "C:\\x y");
  EXPECT_EQ(transport_rsync_local_path("Quorrin", "C:\\x y\\z").value(), "/mnt/c/x y/z");
  EXPECT_EQ(transport_rsync_local_path("Quorrin", "rel\\x").error(), "unmappablePath");
}

}  // namespace
}  // namespace quorrin::transport
