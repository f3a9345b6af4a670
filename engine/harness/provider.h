// The seam per harness kind: one provider per wire kind, registered from the
// kind's own folder (engine/harness/<kind>/provider.cpp) by
// QUORRIN_HARNESS_PROVIDER, so the engine's core names no harness. A
// provider makes the child's `Harness`, says whether a session can be
// resumed, and hydrates an agent's transcript. A kind without a provider
// cannot be spawned.
//
// The provider libraries are linked whole (their registration has no
// caller), through quorrin_harnesses.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/child/agent_child.h"
#include "engine/child/harness.h"
#include "engine/protocol/client_msg.h"
#include "engine/protocol/server_msg.h"

namespace quorrin::harness {

// A hydrate as the dispatcher has worked it out.
struct HydrateAsk {
  std::string agent_id;
  // The request's folder, else the child's.
  std::string cwd;
  // The session chosen: the request's, else the live child's, else (unless
  // attributed only) the one the registry remembers.
  std::optional<std::string> session_id;
  std::optional<uint64_t> before_byte;
  bool attributed_only = false;
  // The agent's child record while the registry holds one (alive or not).
  std::shared_ptr<child::AgentChild> child;
  boost::asio::thread_pool* pool = nullptr;
};

// What the server measured sending a hydrated window.
struct HydrateSent {
  std::string corr;
  std::chrono::nanoseconds encode{0};
  std::optional<std::chrono::nanoseconds> write;  // none: not flushed in time
  uint64_t bytes = 0;
};

// A provider's answer: `hydrated` or an error (the provider has logged it).
struct Hydration {
  enum class Send : uint8_t {
    plain,    // as any message
    framed,   // one frame under the hydrate cap, with a correlation id
    flushed,  // framed, and the write is awaited and measured for `sent`
  };
  protocol::ServerMsg msg;
  Send send = Send::framed;
  // Called once a framed window is on its way.
  std::function<void(const HydrateSent&)> sent;
};

// The index of the sessions a harness keeps on disk, which the engine's
// history requests search, refresh and prepare for a reopen elsewhere.
// `search` and `prepare_reopen` do file work (run them on the pool);
// `refresh` only asks for a pass.
class SessionIndex {
 public:
  virtual ~SessionIndex() = default;
  struct Found {
    std::vector<protocol::HistorySession> sessions;
    protocol::HistoryProgress progress;
  };
  struct Reopened {
    std::optional<std::string> branch;
    std::optional<std::string> error;  // a code word
  };
  virtual Found search(std::string_view query, const std::vector<std::string>& cwd_prefixes, uint32_t limit) = 0;
  virtual void refresh() = 0;
  virtual Reopened prepare_reopen(std::string_view session_id, std::string_view target_cwd) = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual child::WireKind kind() const = 0;
  // The adapter of one child.
  virtual std::shared_ptr<child::Harness> make(const child::HarnessSetup& setup) const = 0;
  // Blocking (file work, run on the pool): whether `session_id` can be
  // resumed for a spawn with this environment and folder. None: cannot
  // tell, and the session is kept.
  virtual std::optional<bool> session_exists(const child::EnvMap& env, const std::string& cwd,
                                             const std::string& session_id) const {
    (void)env, (void)cwd, (void)session_id;
    return std::nullopt;
  }
  // The default: the harness keeps its sessions and no reader is there (or
  // the child is gone): an empty window, logged under the kind's family.
  virtual boost::asio::awaitable<Hydration> hydrate(HydrateAsk ask) const;
  // The kind's session index kept in `folder` (created and writable), its
  // passes started; none when the kind keeps no index (or it cannot be
  // opened here).
  virtual std::shared_ptr<SessionIndex> session_index_open(const std::filesystem::path& folder) const {
    (void)folder;
    return nullptr;
  }
};

// The hydrate of an agent whose kind has no reader: the empty window, and
// INFO "tillerd.<family>_hydrate" items=0 reason=noChild.
Hydration hydrate_empty(child::WireKind kind, const std::string& agent_id);

// Registers `p` for its kind, replacing the provider before it, which is
// returned (a test that plugs its own provider in registers it again).
std::shared_ptr<const Provider> provider_register(std::shared_ptr<const Provider> p);
// None when the kind has none.
std::shared_ptr<const Provider> provider_for(child::WireKind kind);
// By the family word the registry keeps for a departed agent ("muse").
std::shared_ptr<const Provider> provider_for_family(std::string_view family);

// The session index of the first kind that keeps one; none without.
std::shared_ptr<SessionIndex> session_index_open(const std::filesystem::path& folder);

// The wire kind a spawn request names.
child::WireKind wire_kind_of(const protocol::WireSpawn& w);

}  // namespace quorrin::harness

#define QUORRIN_HARNESS_PROVIDER_CAT2(a, b) a##b
#define QUORRIN_HARNESS_PROVIDER_CAT(a, b) QUORRIN_HARNESS_PROVIDER_CAT2(a, b)
// In the kind's provider.cpp: QUORRIN_HARNESS_PROVIDER(MyProvider);
#define QUORRIN_HARNESS_PROVIDER(Type)                                                            \
  namespace {                                                                                     \
  [[maybe_unused]] const bool QUORRIN_HARNESS_PROVIDER_CAT(quorrin_provider_registered_, __LINE__) = \
      (::quorrin::harness::provider_register(std::make_shared<const Type>()), true);              \
  }
