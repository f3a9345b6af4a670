// What an engine says it is: the welcome answering a hello, the /health
// body, and the status document of /ready. Built afresh for every hello
// and probe, so they follow the set-once slots as start-up fills them.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/fleet/probe.h"
#include "engine/protocol/server_msg.h"

namespace quorrin::server {

struct ServerState;

std::vector<std::string> engine_features(const ServerState& state);
protocol::server::Welcome welcome_build(const ServerState& state);
// Adds engineId and generation when the identity is known.
void identity_fields_add(const ServerState& state, boost::json::object& o);
std::string health_payload(const ServerState& state);

struct StatusDocument {
  uint16_t status = 200;  // 503 while retiring
  std::string body;
};
// Starts a fresh process probe in the background when the last one is
// older than the probe interval; the document reports the previous one.
StatusDocument status_document(ServerState& state);

// The latest process probe, at once. When it is missing or older than the
// probe interval and none runs, a new one of the given children starts in
// the background; its result shows in later calls.
std::shared_ptr<const fleet::UsageSample> fleet_snapshot_cached(ServerState& state,
                                                                std::vector<fleet::SampledChild> pairs);
// A child's resident memory in KiB, when the probe sampled this child.
std::optional<uint64_t> child_rss_lookup(const fleet::UsageSample& probe, uint32_t pid, const std::string& agent_id);
// The fixed reading of the state, else /proc/meminfo.
std::optional<uint32_t> mem_free_pct(const ServerState& state);

// The build number, parsed from the build's text each time (0 when the
// text is not a decimal u64).
uint64_t build_number();


// The engine's own executable is there (or was replaced by a new one).
bool engine_binary_present();
// Whether the engine's own executable and its launcher still exist.
bool launcher_binary_present(const ServerState& state);

}  // namespace quorrin::server
