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

// Whether an engine that answered these probes is of this app's flavor
// family and either retiring or older than the shipped build.
bool engine_link_probe_superseded(const std::optional<boost::json::value>& health,
                                  const std::optional<boost::json::value>& ready, const BundledFacts& shipped);

}  // namespace quorrin::engine_link
