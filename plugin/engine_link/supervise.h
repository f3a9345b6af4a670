// The per-second supervision of a live connection, run by its I/O loop
// between messages: settling agents left "busy" with nothing happening,
// retiring an outdated engine once nothing holds it, polling readiness while
// a swap or update is under way, and asking an idle, superseded engine on
// this PC's other default port to retire.
//
// What the link needs of subsystems built later (the agents plugin's shared
// state and UI handlers, the engine deployment that starts engines and
// forwards host sockets, the store backend, the page's event emitter, the
// engine token for its side connections) is the `LinkServices` interface;
// tests implement it with a recorder (`test_services.h`). The link builds
// every page event's payload itself and hands it to `LinkServices::emit` by
// name, so the payload shapes live in one place; the recorder notes each as
// "emit <name> <payload>". Every status word shown to the page is first
// handed to `LinkServices::notify_queue_push` (the desktop notification
// queue, whose default takes nothing). The supervision runs through the
// `supervise` hook, whose default is `engine_link_supervise`; the recorder
// counts the ticks and runs it only when a test asks.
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
