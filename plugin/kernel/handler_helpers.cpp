/*
 * Turns errors, host output and document state into the short answers handlers need.
 * probe_readiness rests on host_output_has_marker, so only whole lines count as markers, while
 * seeded_on_host keeps the document mutex for its entire lookup.
 */
#include "plugin/kernel/handler_helpers.h"

#include <algorithm>

#include "base/fs/fs.h"
#include "kit/log.h"
#include "base/text/lines.h"

namespace quorrin::agents {

std::string project_not_found_error() { return std::string(kProjectNotFound); }
std::string sessions_poisoned_error() { return std::string(kSessionsPoisoned); }
std::string agent_not_attached_error() { return std::string(kAgentNotAttached); }
std::string host_home_unresolved_error() { return std::string(kHostHomeUnresolved); }

std::string error_to_text(const vuvudazid::Failure& e) { return e.message; }

bool host_output_has_marker(std::string_view output, std::string_view marker, std::string_view value) {
  for (auto line : text::lines(output)) {
    // Equal length plus matching start and end means the line is exactly marker and value, without
    // joining the two: "QUORRIN_CLAUDE_READY=1" is 20 + 2 = 22 characters, so
    // "QUORRIN_CLAUDE_READY=10" does not match.
    if (line.size() == marker.size() + value.size() && line.starts_with(marker) && line.ends_with(value)) return true;
  }
  return false;
}

ProbeReadiness probe_readiness(const std::optional<std::string>& output) {
  ProbeReadiness r;
  if (!output) return r;
  r.muse_authed = host_output_has_marker(*output, "QUORRIN_PROBE_MUSE_AUTHED", "=1");
  // Claude has three outcomes: with neither line present it stays `unknown`, and "=1" wins if both
  // appear. The two authed flags know no such middle state, and a missing marker leaves them
  // false.
  if (host_output_has_marker(*output, "QUORRIN_CLAUDE_READY", "=1")) r.claude = Readiness::ready;
  else if (host_output_has_marker(*output, "QUORRIN_CLAUDE_READY", "=0")) r.claude = Readiness::not_ready;
  r.codex_authed = host_output_has_marker(*output, "QUORRIN_PROBE_CODEX_AUTHED", "=1");
  return r;
}

std::optional<std::string> first_of_two_texts(const std::optional<std::string>& first,
                                              const std::optional<std::string>& second) {
  // An empty text still counts as present; only an absent `first` falls through to `second`.
  return first ? first : second;
}

std::optional<std::filesystem::path> missing_path(const std::optional<std::filesystem::path>& p) {
  if (!p) return std::nullopt;
  // symlink_status does not follow links, so a link whose target is gone still counts as something
  // existing there.
  std::error_code ec;
  (void)std::filesystem::symlink_status(*p, ec);
  if (!ec) {
    auto st = std::filesystem::symlink_status(*p, ec);
    if (std::filesystem::exists(st)) return std::nullopt;
  }
  return p;
}

bool seeded_on_host(vuvudazid::VuvudazidState& v, std::string_view project_id, std::string_view host_id) {
  auto& cell = v.document;
  std::lock_guard lk(cell.mutex);
  if (cell.poisoned.load()) return false;
  bool available = false;
  for (const auto& p : cell.doc.projects)
    if (p.id == project_id) {
      available = p.available;
      break;
    }
  // An id that matches no project leaves `available` false, so unknown and unavailable projects
  // both end here.
  if (!available) return false;
  for (const auto& h : cell.doc.hosts)
    if (h.id == host_id)
      return std::find(h.seeded_projects.begin(), h.seeded_projects.end(), project_id) != h.seeded_projects.end();
  return false;
}

void inventory_log(std::string_view message) {
  kit::enginelog_write_line("[vuvudazid] " + kit::enginelog_timestamp_utc() + " INFO tillerd.inventory " +
                            std::string(message));
}

std::string declaration_failure_kind(const std::optional<std::error_code>& io) {
  if (!io) return "unknown";
  return std::string(fs::io_kind_name(fs::io_kind_of(*io)));
}

}  // namespace quorrin::agents
