// The project's base checkout on a host brought up to the seed of this PC:
// a clone of origin freshened (or the project's tree copied when it has no
// origin), then the planned ignored files sent, only those changed since
// the base's seed manifest says it got them. The seed batch and the spare
// refresh both start here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin/clone/seed_plan.h"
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

// Errors: the runner's, "remote base git clone failed", "ship the project to
// the host: ...", "seed the base on the host: ...".
std::expected<BaseSeed, std::string> remote_seed_base(const RemoteSeedRunner& runner, const HostLayout& l,
                                                      const clone::SeedPlan& plan, const std::filesystem::path& project);

}  // namespace quorrin::remote_seed
