// A host's vuvudazid data can live in the store of the engine that serves
// the host. When that engine changes, the host's store copy is handed to the
// new one: a "store-handoff" thread does the first handoff once the host's
// link is ready, records which engine serves the host, and starts a
// "store-subscribe" thread that keeps a store subscription open to the
// host's engine and runs the handoff again after every store event, so a
// replaced engine is noticed.
//
// Lock order: a host's handoff lock, then the host-engine records.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "plugin/engine_link/client.h"
#include "plugin/engine_link/connection.h"
#include "plugin/engine_link/services.h"

namespace quorrin::engine_link {

// Where an engine's store is reached: its endpoint, the token and how to
// connect (the relay for a host). Shared as the engine handle of a record.
struct StoreLink {
  EngineEndpoint endpoint;
  std::string token;
  ConnectContext ctx;
};

// The engine that serves a host's store.
struct HostEngine {
  std::string engine_id;
  std::shared_ptr<const StoreLink> engine;
};

struct StoreTimings {
  std::chrono::milliseconds read_timeout{1000};  // a subscription read, between looks at the stop flag
  std::chrono::milliseconds retry_first{200}, retry_max{5000}, retry_step{20};
  std::chrono::milliseconds ready_wait{20000}, ready_poll{50};
  std::chrono::milliseconds decision_wait{60000};  // for where the vuvudazid lives
  std::chrono::milliseconds answer_wait{10000};  // a store request's answer
};

struct StoreTask;

// What the store backend shares with the handoff and the subscriptions.
struct StoreBackendState {
  explicit StoreBackendState(LinkServices& client) : store_client(client) {}
  // The engine-store client: the handoff talks to engines' stores through it.
  LinkServices& store_client;
  Locked<std::map<std::string, HostEngine>> host_engines;
  // Host id to the lock that serializes every handoff of the host; made on
  // first use and never removed.
  Locked<std::map<std::string, std::shared_ptr<std::mutex>>> handoff_locks;
  // The handoff task of each host's current link.
  Locked<std::map<std::string, std::shared_ptr<StoreTask>>> tasks;
  StoreTimings timings;
};

// One link's handoff and subscription. It ends when asked to, or once the
// client it was started for has another connection, none, or stops.
struct StoreTask {
  std::atomic<bool> stop{false};
  std::weak_ptr<EngineClient> client;
  uint64_t generation = 0;
  std::mutex threads_mu;
  std::thread handoff_thread, subscribe_thread;
  bool ended() const;
  // Sets the stop flag and shuts down the subscription's socket, which
  // wakes a subscription waiting for a message.
  void end();
  // The subscription's socket while it is open (-1: none).
  void socket_set(int fd);

 private:
  std::mutex fd_mu_;
  int fd_ = -1;
};

std::optional<HostEngine> store_host_engine_get(StoreBackendState& s, std::string_view host_id);
// The same, but while the host's link has a hand-off that has not recorded
// the host's engine yet (threads the cutover or the hand-off made the host's
// are written there at once), it is waited for, up to `wait`.
std::optional<HostEngine> store_host_engine_get_settled(StoreBackendState& s, std::string_view host_id,
                                                        std::chrono::milliseconds wait);
// Records the engine serving the host; logs "store.host_engine".
void store_host_engine_record(StoreBackendState& s, std::string_view host_id, std::shared_ptr<const StoreLink> engine,
                              std::string engine_id);
// Forgets the host's record; whether there was one.
bool store_host_engine_forget(StoreBackendState& s, std::string_view host_id);

// The id of the engine whose store `link` reaches: its store snapshot's
// "engineId", or the failure's word.
std::expected<std::string, std::string> store_engine_id(const StoreLink& link, std::chrono::milliseconds wait);

// Body of "store-subscribe": subscribes, calls `on_event` once the store's
// catalog was read and after every "storeChanged"; reconnects after a loss
// (WARN "store.subscribe outcome=lost") with a growing pause; returns when
// the task has ended.
void engine_store_subscribe_task(const StoreLink& link, StoreTask& task, const StoreTimings& t,
                                 const std::function<void()>& on_event);

// Starts "store-subscribe" for the host, whose callback runs
// engine_link_store_event; the thread, or why it could not start.
std::expected<std::thread, std::string> engine_link_store_subscribe_start(std::shared_ptr<const StoreLink> link,
                                                                          std::string host_id,
                                                                          std::shared_ptr<StoreBackendState> state,
                                                                          std::shared_ptr<StoreTask> task);

// The callback's body: runs the host's handoff under its handoff lock and
// records the serving engine when it changed. A host without a record is
// left alone.
std::expected<std::string, std::string> engine_link_store_event(StoreBackendState& s, std::string_view host_id);

// What the app's store_handoff_spawn runs for a host's new connection: the
// "store-handoff" thread, which stops the host's previous task. None for
// this PC's client.
std::shared_ptr<StoreTask> engine_store_handoff_spawn(LinkServices& svc, const std::shared_ptr<StoreBackendState>& s,
                                                      const ClientRef& c, std::string token);
// Body of "store-handoff".
void engine_store_handoff_task(LinkServices& svc, const std::shared_ptr<StoreBackendState>& s, const ClientRef& c,
                               const std::string& token, const std::shared_ptr<StoreTask>& task);
// The host link `c` has closed: its handoff task and subscription end and,
// with `forget`, the host's record goes (INFO "store.host_engine ...
// state=offline" when there was one).
void engine_store_handoff_stop(StoreBackendState& s, const EngineClient& c, bool forget);
// Ends every task and waits for their threads (app exit, tests).
void store_tasks_stop_all(StoreBackendState& s);

}  // namespace quorrin::engine_link
