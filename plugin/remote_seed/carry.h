// The carry of the user's work into a new clone in this PC's distribution:
// the base there mirrors the user's Windows folder (its .git, index and
// working tree), the clone starts as a plain checkout. One script moves the
// clone to the base's commit and branch (the base's HEAD fetched as
// `refs/quorrin/user-head`), applies the base's staged changes through the
// index and its unstaged ones to the working tree, copies its untracked
// and ignored files (the app's markers, dependency and build folders left
// out, so a clone's installed dependencies survive), removes such files the
// base no longer has, records the clone's tracked content as the tree
// `refs/quorrin/thread-start` and marks the clone carried
// (".git/quorrin-carried"), so it happens once. A file whose way into the
// clone passes a folder that is a link there is not copied: nothing is
// written through a link; a link that leads out of the base is dropped
// from the clone and named in the reply.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/remote_seed/runner.h"

namespace quorrin::remote_seed {

struct CarryOutcome {
  uint64_t tracked = 0, untracked = 0, ignored = 0;
  // Copied files: the first 64 bits of their SHA-256, build output and
  // desktop junk left out.
  std::map<std::string, uint64_t> hashes;
  bool already = false;
  bool apply_failed = false;
  // Links that led out of the base, left out of the clone.
  std::vector<std::string> links_dropped;
};

std::string this_pc_carry_script(std::string_view base, std::string_view clone);

// "carry failed (code Some(n)): <detail>", "carry reply unreadable", or the
// runner's error.
std::expected<CarryOutcome, std::string> this_pc_carry(const SeedRunner& runner, std::string_view base,
                                                       std::string_view clone);
// The reply read (for tests of odd replies).
std::expected<CarryOutcome, std::string> carry_reply_parse(std::string_view out);

}  // namespace quorrin::remote_seed
