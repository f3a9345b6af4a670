// The page's commands over SSH hosts: register, list and remove a host, look
// at it (probe), its history support, its place on the tailnet, this PC's
// SSH key and the Host aliases of the SSH configuration. Adding and removing
// change the document through its edit handle; removal then closes what the
// app keeps open for the host (engine link, socket forward and its relay,
// ssh master).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/fields.h"
#include "plugin/kernel/dispatcher.h"
#include "plugin/hosts/host_tailnet.h"
#include "plugin/transport/host_probe.h"

namespace quorrin::agents {

// The host a command is for.
struct HostArgs {
  std::string host_id;
};
constexpr auto json_record(std::type_identity<HostArgs>) {
  return json::record<HostArgs>("host", json::field("hostId", &HostArgs::host_id));
}

// The alias as host_add stores it (white space trimmed), or its refusal.
std::expected<std::string, std::string> host_alias_check(std::string_view alias);

// A copy of the host record with that id, taken under the document's lock:
// "vuvudazid mutex poisoned" or "host not found" otherwise.
std::expected<vuvudazid::Host, std::string> host_record_find(AppState& st, std::string_view host_id);

// Usable, or ssh runs in no distribution; else "distroMissing" or
// "distroBroken".
std::optional<std::string> host_wsl_ready();

// The history words of one host: from its engine link's features and the
// outcome last recorded for it in this run.
std::pair<transport::HistoryRetention, transport::HistoryDaemon> host_engine_features(AppState& st,
                                                                                     const std::string& host_id);

void host_commands_install(Dispatcher& d);

}  // namespace quorrin::agents
