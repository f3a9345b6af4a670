// Whether mosh is worth using for a host and whether it works: the ssh
// round trip kept per host, mosh-server looked for on the host and its path
// kept in the host record, and the preflight's answer kept there too. All
// of it is learned in the background; attaching a terminal never waits.
//
// The mosh preflight runs the mosh client on a pseudo-terminal of the
// platform layer (`platform/pty`) until the preflight's time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/pty.h"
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

// One boolean from a thread to a waiting caller. The sender holds the slot
// weakly: once the receiver is gone, a send is dropped.
struct MoshBoolSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> value;
};
class MoshBoolSender {
 public:
  explicit MoshBoolSender(const std::shared_ptr<MoshBoolSlot>& slot) : slot_(slot) {}
  void send(bool v);

 private:
  std::weak_ptr<MoshBoolSlot> slot_;
};
class MoshBoolReceiver {
 public:
  MoshBoolReceiver() : slot_(std::make_shared<MoshBoolSlot>()) {}
  MoshBoolSender sender() const { return MoshBoolSender(slot_); }
  // The value once sent, none when the deadline passes first.
  std::optional<bool> receive_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<MoshBoolSlot> slot_;
};

// Thread body: waits for the mosh client to end and sends whether it ended
// with exit code 0 and no signal (a failed wait sends false).
void mosh_preflight_waiter(std::shared_ptr<platform::PtyChild> child, MoshBoolSender result);

// How long the preflight waits for the client, from its start: a client
// whose UDP never gets through keeps waiting, and an attach that asked
// must not wait with it for long.
inline constexpr std::chrono::milliseconds kMoshPreflightBound = std::chrono::seconds(8);

// Runs the mosh client once, in a 24x80 pseudo-terminal, with "true" as the
// remote command; answers whether it exited with code 0 within the bound
// (else it is killed). Not an SSH host: false at once, nothing logged.
bool host_mosh_preflight(const HostTransport& t, std::string_view server_path, std::string_view locale,
                         std::chrono::milliseconds bound = kMoshPreflightBound);

void mosh_server_detect(const vuvudazid::VuvudazidContext& ctx, const std::string& host_id, const HostTransport& t);
void mosh_reprobe(const vuvudazid::VuvudazidContext& ctx, const std::string& host_id, const HostTransport& t,
                  const std::string& server_path);
void transport_mosh_persist_reachable(const vuvudazid::VuvudazidContext& ctx, const std::string& host_id,
                                      bool reachable);

}  // namespace quorrin::transport
