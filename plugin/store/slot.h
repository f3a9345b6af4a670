// The store slot: where the vuvudazid lives for this process (the file, or
// this PC's engine store), the write gate that holds writers while the
// start-up decision is pending, and this PC's store subscription.
//
// `slot`: `StoreBackendSlot` implements `vuvudazid::StoreBackend` (the
// deciding flag and its condition, the write gate's 2 s on the deciding
// thread and 30 s elsewhere, on a clock tests step);
// `StoreBackendSlot::subscribe` and `StoreSubscription` ("store-subscribe",
// held by the slot: storeSubscribe on a link of its own, the catalog's
// revision after each connection, then each storeChanged; lost links retried
// after 200 ms doubling to 5 s) and `store_changed_handler`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "plugin/store/engine_backend.h"
#include "plugin/vuvudazid/access.h"

namespace quorrin::store_backend {

// The gate's waits; tests shorten them and run them on a fake clock.
struct GateTimings {
  std::chrono::milliseconds deciding_thread{2000};
  std::chrono::milliseconds other_threads{30000};
};

class StoreSubscription;
struct SubscriptionTimings;

class StoreBackendSlot final : public vuvudazid::StoreBackend {
 public:
  ~StoreBackendSlot() override;
  // vuvudazid::StoreBackend
  bool decision_pending() override;
  std::shared_ptr<vuvudazid::EngineStore> engine_store() override;
  bool file_override() override { return force_file_.load(); }
  std::expected<void, vuvudazid::Failure> write_gate() override;
  std::optional<vuvudazid::Fingerprint> store_stamp() override { return stamp_source ? stamp_source() : std::nullopt; }
  std::optional<std::string> file_backend_reason() override {
    return file_reason_source ? file_reason_source() : std::nullopt;
  }
  bool engine_link_usable() override { return link_usable_source && link_usable_source(); }
  bool is_migration_marker(std::string_view bytes) override;
  void redecide(bool marker_hint) override {
    if (redecide_hook) redecide_hook(marker_hint);
  }

  // What the decision side answers for the watcher (set by selection).
  std::function<std::optional<vuvudazid::Fingerprint>()> stamp_source;
  std::function<std::optional<std::string>()> file_reason_source;
  std::function<bool()> link_usable_source;
  std::function<void(bool)> redecide_hook;

  // Begun on the thread that starts the decision (at most once).
  void deciding_begin();
  // Ends a pending decision with `backend` (none: the file); true when
  // this call ended it.
  bool backend_set(std::shared_ptr<EngineBackend> backend);
  // A late engine decision: fills the cell when it is still empty, even
  // after the pending decision ended; true when it took `backend`.
  bool backend_store_late(std::shared_ptr<EngineBackend> backend);
  // True when no decision is pending any more; with `fall_back` a decision
  // still pending at the deadline is ended on the file.
  bool decision_wait(std::chrono::milliseconds wait, bool fall_back);
  std::shared_ptr<EngineBackend> engine_backend();
  void set_force_file(bool on) { force_file_.store(on); }
  // Sets the flag; true when this call set it.
  bool force_file_begin() { return !force_file_.exchange(true); }
  // Starts this PC's store subscription on `engine` (the live backend's
  // target, without its pin), which keeps `state`'s document current; it
  // runs as long as the slot (the process, once selection installed it).
  void subscribe(std::shared_ptr<EngineStoreBackend> engine, std::shared_ptr<vuvudazid::VuvudazidState> state,
                 const SubscriptionTimings& t);

  GateTimings timings;
  // The gate's clock: waits go through `wait_until` so a test can step time.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool deciding_ = false;
  std::optional<std::thread::id> deciding_thread_;
  std::shared_ptr<EngineBackend> backend_;
  std::atomic<bool> force_file_{false};
  std::unique_ptr<StoreSubscription> subscription_;
};

struct SubscriptionTimings {
  std::chrono::milliseconds read_timeout{1000};
  std::chrono::milliseconds retry_first{200}, retry_max{5000}, retry_step{20};
};

// This PC's store subscription: a "store-subscribe" thread that holds a
// link on which it sent storeSubscribe and calls `on_revision` with the
// catalog's revision after each (re)connection and with each storeChanged.
class StoreSubscription {
 public:
  StoreSubscription(std::shared_ptr<EngineStoreBackend> engine, std::function<void(uint64_t)> on_revision,
                    SubscriptionTimings t = {});
  ~StoreSubscription();
  void stop();

 private:
  void run();
  std::shared_ptr<EngineStoreBackend> engine_;
  std::function<void(uint64_t)> on_revision_;
  SubscriptionTimings t_;
  std::atomic<bool> stop_{false};
  std::mutex sock_mu_;
  int sock_ = -1;
  std::thread th_;
};

// The change handler of this PC's subscription: a fresh view when the
// pushed revision is newer than the one held.
void store_changed_handler(StoreBackendSlot& slot, vuvudazid::DocumentCell& cell, uint64_t revision);

}  // namespace quorrin::store_backend
