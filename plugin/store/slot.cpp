/*
 * Holds writers back while the backend is being chosen, and keeps the in-memory document in step
 * with the engine's store. deciding_begin opens a decision that backend_set closes, or that a
 * waiter closes in favour of the file; write_gate makes writers wait for that. mu_ guards the
 * flag, the deciding thread's id and the backend, and cv_ wakes waiters when the flag drops. A
 * StoreSubscription reconnects and reads pushes on its own thread, and passes revisions to
 * store_changed_handler, which reloads the document when they are newer.
 */
#include "plugin/store/slot.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/time.h>

#include "engine/store/cutover.h"
#include "kit/log.h"
#include "plugin/engine_link/send.h"
#include "plugin/tillerd_io/line_decoder.h"

namespace quorrin::store_backend {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// ---- The slot and its gate

StoreBackendSlot::~StoreBackendSlot() { subscription_.reset(); }

// The callback keeps a bare this, so the subscription must not outlive the slot; state is shared
// and lives as long as the callback.
void StoreBackendSlot::subscribe(std::shared_ptr<EngineStoreBackend> engine,
                                 std::shared_ptr<vuvudazid::VuvudazidState> state, const SubscriptionTimings& t) {
  subscription_ = std::make_unique<StoreSubscription>(
      std::move(engine), [this, state](uint64_t rev) { store_changed_handler(*this, state->document, rev); }, t);
}

bool StoreBackendSlot::decision_pending() {
  std::lock_guard g(mu_);
  return deciding_;
}

std::shared_ptr<vuvudazid::EngineStore> StoreBackendSlot::engine_store() { return engine_backend(); }

std::shared_ptr<EngineBackend> StoreBackendSlot::engine_backend() {
  std::lock_guard g(mu_);
  return backend_;
}

void StoreBackendSlot::deciding_begin() {
  std::lock_guard g(mu_);
  // deciding_thread_ is never cleared, so a second call does nothing even after the decision has
  // ended.
  if (deciding_thread_) return;
  deciding_thread_ = std::this_thread::get_id();
  deciding_ = true;
}

bool StoreBackendSlot::backend_set(std::shared_ptr<EngineBackend> backend) {
  std::unique_lock g(mu_);
  // Once a waiter has fallen back to the file, the backend is not stored here and the caller gets
  // false.
  if (!deciding_) return false;
  if (backend && !backend_) backend_ = std::move(backend);
  deciding_ = false;
  g.unlock();
  cv_.notify_all();
  return true;
}

bool StoreBackendSlot::is_migration_marker(std::string_view bytes) {
  return store::vuvudazid_stamp_read(bytes).has_value();
}

bool StoreBackendSlot::backend_store_late(std::shared_ptr<EngineBackend> backend) {
  std::lock_guard g(mu_);
  if (backend_ || !backend) return false;
  backend_ = std::move(backend);
  return true;
}

bool StoreBackendSlot::decision_wait(milliseconds wait, bool fall_back) {
  const auto deadline = now() + wait;
  std::unique_lock g(mu_);
  while (deciding_) {
    auto left = deadline - now();
    if (left > SteadyClock::duration::zero()) {
      // Short slices, so that a stepped test clock is seen promptly.
      cv_.wait_for(g, std::min<SteadyClock::duration>(left, milliseconds(20)));
      continue;
    }
    if (!fall_back) return false;
    // From here a later backend_set returns false, and the other waiters leave their loops too.
    deciding_ = false;
    g.unlock();
    kit::warn("store.backend").kv("kind", "file").kv("reason", "engineNotReady");
    cv_.notify_all();
    return true;
  }
  return true;
}

std::expected<void, vuvudazid::Failure> StoreBackendSlot::write_gate() {
  bool on_deciding_thread;
  {
    // Copied out under the lock because decision_wait takes mu_ itself, and one thread must not
    // lock a std::mutex twice.
    std::lock_guard g(mu_);
    on_deciding_thread = deciding_thread_ && *deciding_thread_ == std::this_thread::get_id();
  }
  // The thread that began the decision is refused at its deadline and the decision stays open;
  // other threads end it on the file and go on.
  if (on_deciding_thread) {
    if (decision_wait(timings.deciding_thread, false)) return {};
    kit::warn("store.write").kv("outcome", "refused").kv("reason", "backendDeciding").kv("waited_ms", 2000);
    return std::unexpected(vuvudazid::Failure("storeUnavailable"));
  }
  (void)decision_wait(timings.other_threads, true);
  return {};
}

// ---- Subscription

StoreSubscription::StoreSubscription(std::shared_ptr<EngineStoreBackend> engine,
                                     std::function<void(uint64_t)> on_revision, SubscriptionTimings t)
    : engine_(std::move(engine)), on_revision_(std::move(on_revision)), t_(t) {
  try {
    th_ = std::thread([this] {
      engine_link::detail::set_thread_name("store-subscribe");
      run();
    });
  } catch (const std::system_error& e) {
    kit::warn("store.subscribe").kv("outcome", "failed").kv("err", e.what());
  }
}

StoreSubscription::~StoreSubscription() {
  stop();
  if (th_.joinable()) th_.join();
}

void StoreSubscription::stop() {
  // The flag goes first, then the shutdown that wakes a read blocked on the socket.
  stop_.store(true);
  std::lock_guard g(sock_mu_);
  if (sock_ >= 0) ::shutdown(sock_, SHUT_RDWR);
}

namespace {

// One subscribed connection until it fails: its reason (empty once stopped).
std::string subscribe_once(EngineStoreBackend& engine, const SubscriptionTimings& t, const std::atomic<bool>& stop,
                           std::mutex& sock_mu, int& sock, const std::function<void(uint64_t)>& on_revision) {
  auto target = engine.target_source ? engine.target_source() : std::nullopt;
  if (!target) return "engineUnknown";
  auto link = store_link_connect(engine, *target);
  if (!link) return link.error();
  struct timeval tv{};
  tv.tv_sec = t.read_timeout.count() / 1000;
  tv.tv_usec = static_cast<suseconds_t>((t.read_timeout.count() % 1000) * 1000);
  if (::setsockopt(link->ws->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return std::string("setTimeoutFailed err=") + std::strerror(errno);
  {
    std::lock_guard g(sock_mu);
    sock = link->ws->fd();
  }
  struct Unregister {
    std::mutex& mu;
    int& s;
    ~Unregister() {
      std::lock_guard g(mu);
      s = -1;
    }
  } unregister{sock_mu, sock};
  // Checked after the socket is registered: a stop() that ran earlier saw sock as -1 and had
  // nothing to shut down, so its flag must be caught here.
  if (stop.load()) return {};
  // Subscribing before the catalog is fetched lets a change made between the two still arrive as a
  // push; the other way round it could be missed.
  if (auto err = engine_link::engine_link_send_frame(*link->ws, protocol::client::StoreSubscribe{})) {
    return "sendFailed err=" + err->chain();
  }
  // The catalog goes over a request link of its own, closed again: the
  // subscription's link is the one this thread keeps open.
  auto doc = store_catalog_fetch(engine);
  store_link_idle_close(engine);
  if (doc) on_revision(doc->revision);
  while (!stop.load()) {
    auto frame = link->ws->read();
    if (!frame) {
      if (link->ws->peer_closed()) return "close";
      return "readFailed err=" + frame.error().chain();
    }
    if (!*frame || (*frame)->binary) continue;
    auto env = tillerd_io::codec_decode_engine_line((*frame)->data);
    if (!env) continue;
    if (auto* ch = std::get_if<protocol::server::StoreChanged>(&env->msg)) on_revision(ch->revision);
  }
  if (link->ws->open()) (void)link->ws->close();
  return {};
}

}  // namespace

void StoreSubscription::run() {
  milliseconds pause = t_.retry_first;
  while (!stop_.load()) {
    std::string reason = subscribe_once(*engine_, t_, stop_, sock_mu_, sock_, on_revision_);
    if (stop_.load()) return;
    kit::warn("store.subscribe").kv("outcome", "lost").kv("reason", reason);
    auto until = SteadyClock::now() + pause;
    while (SteadyClock::now() < until && !stop_.load()) std::this_thread::sleep_for(t_.retry_step);
    // With the defaults the pauses run 200, 400, 800, 1600, 3200, then 5000 ms; a connection that
    // worked in between does not reset them.
    pause = std::min(pause * 2, t_.retry_max);
  }
}

void store_changed_handler(StoreBackendSlot& slot, vuvudazid::DocumentCell& cell, uint64_t revision) {
  if (slot.file_override()) return;
  auto backend = slot.engine_backend();
  if (!backend) return;
  std::lock_guard g(cell.mutex);
  auto held = backend->view_revision();
  // With revision 7 held, a push of 7 is dropped and 8 reloads; with none held, any revision
  // reloads. The cell's mutex covers both the comparison and the reload.
  if (held && revision <= *held) return;
  (void)store_read_view(*backend, cell.doc);
}

}  // namespace quorrin::store_backend
