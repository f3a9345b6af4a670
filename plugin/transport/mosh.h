// Whether mosh is worth using for a host and whether it works: the ssh
// round trip kept per host, mosh-server looked for on the host and its path
// kept in the host record, and the preflight's answer kept there too. All
// of it is learned in the background; attaching a terminal never waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "plugin/transport/transport.h"
#include "plugin/vuvudazid/access.h"

namespace quorrin::transport {

// Host id -> the last plausible ssh round trip in milliseconds.
struct MoshRttSamples {
  std::mutex mu;
  std::unordered_map<std::string, uint64_t> samples;
  std::optional<uint64_t> get(const std::string& host_id);
};

// A round trip counts when it is at most 1.5 s.
inline constexpr std::chrono::nanoseconds kRttPlausible = std::chrono::milliseconds(1500);

void transport_mosh_rtt_sample_check(MoshRttSamples& s, const std::string& host_id, std::chrono::nanoseconds rtt);
void mosh_rtt_probe(MoshRttSamples& s, const std::string& host_id, const HostTransport& t);

// Runs the mosh client once, in a pseudo-terminal, with "true" as the remote
// command; answers whether it reached the host.
bool host_mosh_preflight(const HostTransport& t, std::string_view server_path, std::string_view locale,
                         std::chrono::seconds timeout = std::chrono::seconds(30));

void mosh_server_detect(const vuvudazid::VuvudazidContext& ctx, const std::string& host_id, const HostTransport& t);
void mosh_reprobe(const vuvudazid::VuvudazidContext& ctx, const std::string& host_id, const HostTransport& t,
                  const std::string& server_path);
void transport_mosh_persist_reachable(const vuvudazid::VuvudazidContext& ctx, const std::string& host_id,
                                      bool reachable);

}  // namespace quorrin::transport
