#include "plugin/engine_link/store_sub.h"

#include <sys/socket.h>

#include <algorithm>

#include "engine/store/doc.h"
#include "kit/log.h"
#include "plugin/engine_link/send.h"
#include "plugin/tillerd_io/line_decoder.h"

namespace quorrin::engine_link {

namespace srv = protocol::server;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool StoreTask::ended() const {
  if (stop.load()) return true;
  auto c = client.lock();
  if (!c || c->stop_flag.load() || c->generation.load() != generation) return true;
  return !engine_link_current_connection(*c);
}

void StoreTask::end() {
  stop.store(true);
  std::lock_guard g(fd_mu_);
  // Only shut down: the subscription closes its own socket, so the number
  // is never closed twice or reused under it.
  if (fd_ >= 0) (void)::shutdown(fd_, SHUT_RDWR);
}

void StoreTask::socket_set(int fd) {
  std::lock_guard g(fd_mu_);
  fd_ = fd;
  if (fd_ >= 0 && stop.load()) (void)::shutdown(fd_, SHUT_RDWR);
}

// ---- Host-engine records

std::optional<HostEngine> store_host_engine_get(StoreBackendState& s, std::string_view host_id) {
  return s.host_engines.with([&](const auto& m) -> std::optional<HostEngine> {
    auto it = m.find(std::string(host_id));
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

void store_host_engine_record(StoreBackendState& s, std::string_view host_id, std::shared_ptr<const StoreLink> engine,
                              std::string engine_id) {
  // Only a host's first record is news: a later handoff that names another
  // engine replaces it quietly.
  bool fresh = s.host_engines.with([&](auto& m) {
    return m.insert_or_assign(std::string(host_id), HostEngine{std::move(engine_id), std::move(engine)}).second;
  });
  if (fresh) kit::info("store.host_engine").kv("host", host_id).kv("state", "online");
}

bool store_host_engine_forget(StoreBackendState& s, std::string_view host_id) {
  return s.host_engines.with([&](auto& m) { return m.erase(std::string(host_id)) > 0; });
}

// ---- Store requests on a side connection

namespace {

// Process-wide: request ids differ across every link of the process.
std::atomic<uint64_t> store_request_counter{0};

std::string store_request_id() { return "store-req-" + std::to_string(store_request_counter.fetch_add(1)); }

// Reads until the snapshot answer with `id` arrives; other messages go to
// `other` (a store change seen meanwhile, say). The engine id of the store,
// or the failure's word.
std::expected<std::string, std::string> await_snapshot(BlockingWs& ws, const std::string& id, milliseconds wait,
                                                       const std::function<bool()>& give_up,
                                                       const std::function<void(const srv::StoreChanged&)>& other) {
  auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline) {
    if (give_up && give_up()) return std::unexpected(std::string("stopped"));
    auto frame = ws.read();
    if (!frame) return std::unexpected("readFailed err=" + frame.error().chain());
    if (!*frame || (*frame)->binary) continue;
    auto env = tillerd_io::codec_decode_engine_line((*frame)->data);
    if (!env) continue;
    if (const auto* st = std::get_if<srv::StoreState>(&env->msg); st && st->request_id == id) {
      const auto* o = st->store.if_object();
      const auto* eid = o ? o->if_contains("engineId") : nullptr;
      if (!eid || !eid->is_string() || !store::is_engine_id(eid->get_string())) {
        return std::unexpected(std::string("storeUnparseable"));
      }
      return std::string(eid->get_string());
    }
    if (const auto* e = std::get_if<srv::Error>(&env->msg)) {
      // Store errors carry the request id in their message; a store the
      // engine does not have is refused as an unparsable envelope.
      std::string_view text = e->message;
      const std::string named = "requestId=" + id;
      bool ours = text.starts_with(named) && (text.size() == named.size() || text[named.size()] == ' ');
      if (ours || e->code == "badEnvelope" || e->code == "badRequest") {
        return std::unexpected(e->code);
      }
      continue;
    }
    if (const auto* ch = std::get_if<srv::StoreChanged>(&env->msg); ch && other) other(*ch);
  }
  return std::unexpected(std::string("storeTimeout"));
}

std::optional<Failure> greet(BlockingWs& ws) { return engine_link_send_frame(ws, engine_link_hello({})); }

}  // namespace

std::expected<std::string, std::string> store_engine_id(const StoreLink& link, milliseconds wait) {
  auto ws = engine_link_connect_blocking(link.endpoint, link.token, link.ctx, milliseconds(100));
  if (!ws) return std::unexpected(ws.error().chain());
  if (auto err = greet(**ws)) return std::unexpected("sendFailed err=" + err->chain());
  std::string id = store_request_id();
  if (auto err = engine_link_send_frame(**ws, protocol::client::StoreSnapshot{id})) {
    return std::unexpected("sendFailed err=" + err->chain());
  }
  auto r = await_snapshot(**ws, id, wait, nullptr, nullptr);
  (void)(*ws)->close();
  return r;
}

std::expected<std::string, std::string> LinkServices::store_handoff(const StoreLink& engine, std::string_view host_id) {
  // Moving a host's threads between stores is the store backend's; what
  // the link needs to know is whose store now serves the host.
  auto id = store_engine_id(engine, milliseconds(10000));
  if (!id) {
    kit::warn("store.handoff").kv("host", host_id).kv("threads", 0).kv("outcome", "failed").kv("reason", id.error());
    return id;
  }
  kit::info("store.handoff").kv("host", host_id).kv("threads", 0).kv("outcome", "ok").kv("reason", "served");
  return id;
}

// ---- The subscription

namespace {

// One subscribed connection until it fails (its reason) or the task ends
// (empty).
std::string subscribe_once(BlockingWs& ws, StoreTask& task, const StoreTimings& t,
                           const std::function<void()>& on_event) {
  if (auto err = greet(ws)) return "sendFailed err=" + err->chain();
  if (auto err = engine_link_send_frame(ws, protocol::client::StoreSubscribe{})) return "sendFailed err=" + err->chain();
  std::string id = store_request_id();
  if (auto err = engine_link_send_frame(ws, protocol::client::StoreSnapshot{id})) return "sendFailed err=" + err->chain();
  // A store change that comes while the catalog is read is a change too.
  bool changed = false;
  auto catalog = await_snapshot(ws, id, t.answer_wait, [&] { return task.ended(); },
                                [&](const srv::StoreChanged&) { changed = true; });
  if (task.ended()) return {};
  if (!ws.open()) return ws.peer_closed() ? std::string("close") : catalog.error();
  // A catalog that could not be read is no loss: the changes are followed
  // all the same.
  if (catalog || changed) on_event();
  while (!task.ended()) {
    auto frame = ws.read();
    if (!frame) return ws.peer_closed() ? "close" : "readFailed err=" + frame.error().chain();
    if (!*frame || (*frame)->binary) continue;
    auto env = tillerd_io::codec_decode_engine_line((*frame)->data);
    if (env && std::holds_alternative<srv::StoreChanged>(env->msg)) on_event();
  }
  return {};
}

}  // namespace

void engine_store_subscribe_task(const StoreLink& link, StoreTask& task, const StoreTimings& t,
                                 const std::function<void()>& on_event) {
  milliseconds pause = t.retry_first;
  while (!task.ended()) {
    std::string reason;
    auto ws = engine_link_connect_blocking(link.endpoint, link.token, link.ctx, t.read_timeout);
    if (!ws) {
      reason = ws.error().chain();
    } else {
      task.socket_set((*ws)->fd());
      reason = subscribe_once(**ws, task, t, on_event);
      task.socket_set(-1);
      (void)(*ws)->close();
    }
    if (task.ended()) return;
    kit::warn("store.subscribe").kv("outcome", "lost").kv("reason", reason);
    // The back-off is never shortened: an engine that keeps dropping the
    // subscription soon after it was made is not asked every 200 ms.
    auto until = Clock::now() + pause;
    while (Clock::now() < until && !task.ended()) std::this_thread::sleep_for(t.retry_step);
    pause = std::min(pause * 2, t.retry_max);
  }
}

std::expected<std::thread, std::string> engine_link_store_subscribe_start(std::shared_ptr<const StoreLink> link,
                                                                          std::string host_id,
                                                                          std::shared_ptr<StoreBackendState> state,
                                                                          std::shared_ptr<StoreTask> task) {
  try {
    return std::thread([link = std::move(link), host = std::move(host_id), state = std::move(state),
                        task = std::move(task)] {
      detail::set_thread_name("store-subscribe");
      engine_store_subscribe_task(*link, *task, state->timings, [&] { (void)engine_link_store_event(*state, host); });
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

namespace {

std::shared_ptr<std::mutex> handoff_lock(StoreBackendState& s, std::string_view host) {
  return s.handoff_locks.with([&](auto& m) {
    auto& l = m[std::string(host)];
    if (!l) l = std::make_shared<std::mutex>();
    return l;
  });
}

}  // namespace

std::optional<HostEngine> store_host_engine_get_settled(StoreBackendState& s, std::string_view host_id,
                                                        std::chrono::milliseconds wait) {
  auto lock = handoff_lock(s, host_id);
  const auto until = Clock::now() + wait;
  // Only polled: the hand-off may itself wait for locks the caller holds.
  for (;;) {
    if (auto rec = store_host_engine_get(s, host_id)) return rec;
    if (Clock::now() >= until) return std::nullopt;
    // The host's link is up and its hand-off has not recorded the engine
    // yet (it may not have started), or a hand-off runs now.
    bool pending = s.tasks.with([&](auto& m) {
      auto it = m.find(std::string(host_id));
      return it != m.end() && it->second && !it->second->ended();
    });
    if (!pending && lock->try_lock()) {
      lock->unlock();
      return store_host_engine_get(s, host_id);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::expected<std::string, std::string> engine_link_store_event(StoreBackendState& s, std::string_view host_id) {
  auto lock = handoff_lock(s, host_id);
  std::lock_guard g(*lock);
  auto rec = store_host_engine_get(s, host_id);
  if (!rec) return std::unexpected(std::string("noRecord"));
  auto answer = s.store_client.store_handoff(*rec->engine, host_id);
  if (answer && *answer != rec->engine_id) {
    // Only the record this handoff ran for is replaced: a link that closed
    // meanwhile has forgotten the host, and a new link records its own.
    s.host_engines.with([&](auto& m) {
      auto it = m.find(std::string(host_id));
      if (it != m.end() && it->second.engine == rec->engine) it->second.engine_id = *answer;
    });
  }
  return answer;
}

// ---- The handoff task of a host's link

namespace {

void join_task(const std::shared_ptr<StoreTask>& t) {
  if (!t) return;
  t->end();
  std::thread h, sub;
  {
    std::lock_guard g(t->threads_mu);
    h = std::move(t->handoff_thread);
  }
  if (h.joinable() && h.get_id() != std::this_thread::get_id()) h.join();
  else if (h.joinable()) h.detach();
  {
    std::lock_guard g(t->threads_mu);
    sub = std::move(t->subscribe_thread);
  }
  if (sub.joinable()) sub.join();
}

}  // namespace

void engine_store_handoff_task(LinkServices& svc, const std::shared_ptr<StoreBackendState>& s, const ClientRef& c,
                               const std::string& token, const std::shared_ptr<StoreTask>& task) {
  const std::string* hp = endpoint_host_id(c->endpoint);
  if (!hp) return;
  const std::string host = *hp;
  // Only this PC's engine store hands hosts their copies: with the file
  // (or no decision by the deadline) there is nothing to hand off or follow.
  auto decided_by = Clock::now() + s->timings.decision_wait;
  std::optional<bool> in_engine = svc.store_in_engine();
  while (!in_engine && Clock::now() < decided_by) {
    if (task->ended()) return;
    std::this_thread::sleep_for(s->timings.ready_poll);
    in_engine = svc.store_in_engine();
  }
  if (in_engine != true) return;
  auto deadline = Clock::now() + s->timings.ready_wait;
  while (!engine_link_is_ready(*c)) {
    if (task->ended() || Clock::now() >= deadline) return;
    std::this_thread::sleep_for(s->timings.ready_poll);
  }
  auto features = engine_link_features(*c);
  if (std::find(features.begin(), features.end(), "engineStore") == features.end()) {
    kit::info("store.handoff").kv("host", host).kv("threads", 0).kv("outcome", "failed").kv("reason", "hostWithoutStore");
    return;
  }
  auto link = std::make_shared<StoreLink>();
  link->endpoint = c->endpoint;
  link->token = token;
  link->ctx.relay = [&svc](const RemoteEndpoint& ep) { return svc.relay_connect(ep); };
  bool ok = false;
  {
    auto lock = handoff_lock(*s, host);
    std::lock_guard g(*lock);
    auto served = svc.store_handoff(*link, host);
    ok = served.has_value();
    if (served) store_host_engine_record(*s, host, link, *served);
    else store_host_engine_forget(*s, host);
  }
  if (task->ended()) {
    if (store_host_engine_forget(*s, host)) kit::info("store.host_engine").kv("host", host).kv("state", "offline");
    return;
  }
  // No engine serves the host's store: there is nothing to follow.
  if (!ok) return;
  auto th = engine_link_store_subscribe_start(link, host, s, task);
  if (!th) {
    kit::warn("store.handoff").kv("host", host).text(" subscribe_failed").kv("err", th.error());
    return;
  }
  std::lock_guard g(task->threads_mu);
  task->subscribe_thread = std::move(*th);
}

std::shared_ptr<StoreTask> engine_store_handoff_spawn(LinkServices& svc, const std::shared_ptr<StoreBackendState>& s,
                                                      const ClientRef& c, std::string token) {
  const std::string* host = endpoint_host_id(c->endpoint);
  if (!host) return nullptr;
  auto task = std::make_shared<StoreTask>();
  task->client = c;
  task->generation = c->generation.load();
  auto previous = s->tasks.with([&](auto& m) { return std::exchange(m[*host], task); });
  if (previous) previous->end();
  std::lock_guard g(task->threads_mu);
  try {
    task->handoff_thread = std::thread([&svc, s, c, token = std::move(token), task, previous] {
      detail::set_thread_name("store-handoff");
      // The host's previous link is gone: its threads end before this
      // link's handoff starts.
      join_task(previous);
      engine_store_handoff_task(svc, s, c, token, task);
    });
  } catch (const std::system_error& e) {
    kit::warn("store.handoff").text(" spawn_failed").kv("err", e.what());
    s->tasks.with([&](auto& m) {
      if (auto it = m.find(*host); it != m.end() && it->second == task) m.erase(it);
    });
    return nullptr;
  }
  return task;
}

void engine_store_handoff_stop(StoreBackendState& s, const EngineClient& c, bool forget) {
  const std::string* host = endpoint_host_id(c.endpoint);
  if (!host) return;
  auto task = s.tasks.with([&](auto& m) -> std::shared_ptr<StoreTask> {
    auto it = m.find(*host);
    if (it == m.end() || it->second->client.lock().get() != &c) return nullptr;
    return it->second;
  });
  // The threads stay in the map: the next link's handoff, or the app's
  // exit, joins them. The subscription sees the flag within one read.
  if (task) task->end();
  if (forget && store_host_engine_forget(s, *host))
    kit::info("store.host_engine").kv("host", *host).kv("state", "offline");
}

void store_tasks_stop_all(StoreBackendState& s) {
  auto tasks = s.tasks.with([](auto& m) { return std::exchange(m, {}); });
  for (auto& [host, t] : tasks) join_task(t);
}

}  // namespace quorrin::engine_link
