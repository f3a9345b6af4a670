// The agents plugin's process-wide state: what every room shares (the
// engine links, the document and its events, the background threads) and
// one typed slot per room for the state that room owns (`get<ChatState>()`).
// It has no lock of its own: each field carries its own (or is an atomic or
// a shared reference), and code takes only the locks of the fields it
// touches, briefly and never across I/O. Where a path holds two at once its
// owner gives the order (state polling takes `poll_cache` before
// `poll_backoff`).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/engine_link/client.h"
#include "plugin/engine_link/launch.h"
#include "plugin/engine_link/services.h"
#include "plugin/kernel/events.h"
#include "plugin/kernel/poison.h"
#include "plugin/sync/in_flight.h"
#include "plugin/sync/keyed_locks.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/location.h"

namespace quorrin::agents {

using Clock = std::chrono::steady_clock;

// The long-lived threads that work on the state (the project folder watch):
// each counts itself in `live` and leaves once `stop` is set; its waker cuts
// its wait short. The state's teardown sets `stop` and waits for them, so no
// such thread ever runs on a freed state.
struct BackgroundThreads {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  int live = 0;
  std::vector<std::function<void()>> wakers;
};

// The rooms' state slots: each state type gets a small number the first
// time it is named, and a state holds one pointer per number. The
// composition root fills every slot at set-up (`room_states_install`); a
// slot still empty when it is first read (a state a test made by hand) is
// filled then, once, whoever wins the race.
namespace room_slot {
inline constexpr size_t kMax = 32;
using Destroy = void (*)(void*);
// The next number, with the function that frees a state of its type.
size_t slot_register(Destroy destroy);
Destroy slot_destroy_of(size_t id);
template <class T>
size_t slot_id() {
  static const size_t id = slot_register([](void* p) { delete static_cast<T*>(p); });
  return id;
}
}  // namespace room_slot

struct AppState {
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  // Stops this PC's link (and its peers), whose threads outlive the state,
  // then frees the rooms' states.
  ~AppState();

  // The room state of type `T`, made on its first use when the root made
  // none. Cheap: one load once the slot is filled.
  template <class T>
  T& get() const {
    auto& cell = slots_[room_slot::slot_id<T>()];
    void* p = cell.load(std::memory_order_acquire);
    if (!p) [[unlikely]] {
      T* fresh = new T();
      if (cell.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
      delete fresh;
    }
    return *static_cast<T*>(p);
  }

  BackgroundThreads background;
  // This PC's engine client: made with the state, never replaced.
  std::shared_ptr<engine_link::EngineClient> engine = engine_link::engine_client_new();
  // The hosts' engine clients, by host id.
  std::shared_ptr<engine_link::HostRegistry> engine_hosts = std::make_shared<engine_link::HostRegistry>();
  // What the engine link asks of the app; none in tests that run no link.
  std::shared_ptr<engine_link::LinkServices> link_services;
  // The vuvudazid document and its side state (the document mutex lives in
  // `vuvudazid->document`).
  std::shared_ptr<vuvudazid::VuvudazidState> vuvudazid = std::make_shared<vuvudazid::VuvudazidState>();
  // Where the document lives and who hears of its changes; set by the
  // plugin's setup before the state is registered.
  std::shared_ptr<vuvudazid::AppFolders> folders;
  std::shared_ptr<vuvudazid::VuvudazidNotifier> notifier;
  std::shared_ptr<vuvudazid::StoreBackend> store;
  vuvudazid::VuvudazidContext vuvudazid_context() const { return {folders.get(), vuvudazid, notifier, store}; }
  // The newer-schema marker: 0 when none; exchanged atomically by the loader.
  std::atomic<uint32_t>& newer_schema_found() { return vuvudazid->compat_found; }
  // The page's events; none in tests without a shell.
  std::shared_ptr<vuvudazid::AppEvents> events;
  // Launches in flight per agent; each LaunchGuard shares the table.
  std::shared_ptr<engine_link::LaunchGuards> launch_guards = std::make_shared<engine_link::LaunchGuards>();
  // Whether any engine link serves the agent (the shared client, one of
  // its per-host clients, or any link of the snapshot). The engine link
  // installs it at setup, before any poll; none means no link serves any.
  // Takes the links' own locks, so callers may hold `owner_leases`.
  std::function<bool(std::string_view agent_id)> engine_link_serves;
  std::string bundle_id = "com.quorrin.nightly";

 private:
  mutable std::array<std::atomic<void*>, room_slot::kMax> slots_{};
};

}  // namespace quorrin::agents
