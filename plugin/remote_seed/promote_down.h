// The two transfers that bring files of an agent's clone back to this PC
// when it is removed: from a clone in this PC's distribution, one script
// per batch that answers each file's bytes (and whether git stores it with
// LF endings) on stdout; from a clone on an SSH host, rsync over the host's
// master into a local folder. The caller writes what arrives into the
// project folder by its contained write, never through a link.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/clone/promote.h"
#include "plugin/remote_seed/runner.h"

namespace quorrin::remote_seed {

std::string promote_fetch_script(std::string_view clone);
// One entry per path in order; none when the reply cannot be read whole.
std::optional<std::vector<clone::PromoteRead>> promote_fetch_parse(std::string_view reply, size_t paths);

// Nothing when the fetch failed in any way (the caller asks path by path).
std::expected<std::vector<clone::PromoteRead>, std::string> this_pc_promote_fetch(const ThisPcRunner& runner,
                                                                                 std::string_view clone,
                                                                                 const std::vector<std::string>& rels);

// "rsync promote-down exited with code Some(n)", "remote seed requires an
// SSH transport", "rsync promote-down did not receive its file list", and
// the run's own failures.
std::expected<void, std::string> remote_promote_down(const transport::HostTransport& t, std::string_view remote_clone,
                                                     const std::filesystem::path& local,
                                                     const std::vector<std::string>& rels);

}  // namespace quorrin::remote_seed
