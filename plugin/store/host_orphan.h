// A removed project recorded as orphaned on the SSH hosts it names, through
// whichever backend holds the vuvudazid, caught up before the lock goes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/vuvudazid/access.h"

namespace quorrin::store_backend {

struct HostOrphanCount {
  std::string host_id;
  uint64_t orphans = 0;  // orphaned projects and clones the host now lists
  bool operator==(const HostOrphanCount&) const = default;
};

std::expected<std::vector<HostOrphanCount>, std::string> host_orphan_project_record(
    const vuvudazid::VuvudazidAccess& access, const std::vector<std::string>& host_ids, std::string_view project_id);

}  // namespace quorrin::store_backend
