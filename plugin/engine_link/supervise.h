// The per-second supervision of a live connection, run by its I/O loop
// between messages: settling agents left "busy" with nothing happening,
// retiring an outdated engine once nothing holds it, polling readiness while
// a swap or update is under way, and asking an idle, superseded engine on
// this PC's other default port to retire.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "plugin/engine_link/io_loop.h"
#include "plugin/engine_link/services.h"

namespace quorrin::engine_link {

void engine_link_supervise(SupervisionContext& ctx);

std::optional<std::string> engine_link_retire_reason(const EngineClient& c);
// Keeps the last blocker word that held a retire; true when it changed.
bool engine_link_retire_blocker_note(EngineClient& c, std::optional<std::string> word);

// The verdict on an engine found on this PC's other engine port.
struct PeerEngineVerdict {
  enum Kind : uint8_t { noHealth, foreignFlavor, noReady, current, outdated } kind = noHealth;
  std::optional<uint64_t> uptime_seconds;
  bool children_readable = false;  // outdated only
};
// `expected_flavor` is "channels" for a release build, "dev" otherwise.
PeerEngineVerdict engine_other_port_verdict(std::string_view expected_flavor,
                                            const std::optional<boost::json::value>& health,
                                            const std::optional<boost::json::value>& ready, const BundledFacts& app);
// Whether that verdict is outdated, the flavour word taken from the app's
// build (`shipped.dev`).
bool engine_link_probe_superseded(const std::optional<boost::json::value>& health,
                                  const std::optional<boost::json::value>& ready, const BundledFacts& shipped);

}  // namespace quorrin::engine_link
