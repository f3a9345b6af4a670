// The project's base checkout on a host brought up to the seed of this PC:
// a clone of origin freshened (or the project's tree copied when it has no
// origin), then the planned ignored files sent, only those changed since
// the base's seed manifest says it got them. The seed batch and the spare
// refresh both start here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin/clone/seed_plan.h"
#include "plugin/remote_seed/manifest.h"
#include "plugin/remote_seed/runner.h"
#include "plugin/remote_seed/script.h"

namespace quorrin::remote_seed {

struct BaseSeed {
  std::string manifest_text;          // what the base holds now, to be written there
  bool unchanged = false;             // nothing was sent: the base's seed is as it was
  std::vector<std::string> seeded;    // every planned relpath the base carries
  uint64_t sent = 0;
  std::vector<NestedRepo> nested;     // cloned on the host, so not seeded
  uint32_t round_trips = 0;
};

// The base made current: cloned from origin or fetched (a fetch that fails
// or takes over 10 s leaves it on its previous ref), or, without an origin,
// the project's tree sent, and after a copy that went through the spare
// (made of the base before it) dropped. Read back in the same run: what the base's seed
// manifest says it was given, and with `want_lists` the files tracked at
// the ref its clones start on, which git gives them and seeding leaves alone.
struct BaseFreshen {
  RemoteManifest before;
  std::vector<std::string> tracked;  // sorted
  FreshenOutcome freshen = FreshenOutcome::none;
  uint32_t round_trips = 0;
  std::chrono::steady_clock::time_point started;
};
// `origin` is one a host can reach on its own (`transport_git_remote_parse`):
// the callers pass none for any other, and the project's tree is sent.
// Errors: the runner's (as they came), "remote base git clone failed".
std::expected<BaseFreshen, std::string> remote_seed_base_freshen(const SeedRunner& runner, const HostLayout& l,
                                                                 const std::optional<std::string>& origin,
                                                                 const std::filesystem::path& project, bool want_lists);

// The planned ignored files sent into a freshened base. Never fails: a
// source whose copy failed keeps the base's old manifest entries, so its
// files are sent again next time.
// `nested`: the project's nested repositories are cloned on the host from
// their own origins, so not seeded; this PC's base holds them as copied.
BaseSeed remote_seed_base_sync(const SeedRunner& runner, const HostLayout& l, const BaseFreshen& fresh,
                               const clone::SeedPlan& plan, const std::filesystem::path& project, bool nested = true);

// Both in a row, with the plan's origin as the host may clone it.
std::expected<BaseSeed, std::string> remote_seed_base(const SeedRunner& runner, const HostLayout& l,
                                                      const clone::SeedPlan& plan, const std::filesystem::path& project,
                                                      const std::optional<std::string>& origin);

}  // namespace quorrin::remote_seed
