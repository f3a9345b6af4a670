// The store link and the three store requests.
//
// `store_link`: `EngineStoreBackend` (a target source asked before every
// request, one idle link kept after a request, the `EnginePin`),
// `store_link_request` (an idle link is drained of stale messages and reused;
// a send that fails on it reconnects once, "store.link outcome=reconnect"),
// `store_link_connect` (hello without capabilities, the welcome must list
// "engineStore", the pin refuses another engine with "engineReplaced"),
// answers matched by request id ("store-" and a UUID), 10 s for the welcome
// and for each answer (`StoreLinkTimings`). The requests
// `store_catalog_fetch`, `store_apply_request`, `store_migrate_request` and
// their outcomes; the store document is read with the store library's reader,
// which keeps unknown keys (`vuvudazidExtra`, `v1Order`). This PC's target is
// `engine_local_endpoint`, asked before every request: the port and token the
// last ensure cycle recorded (`engine_link::engine_local_site`).
#include <fcntl.h>

#include <algorithm>
#include <charconv>

#include "base/crypto/crypto.h"
#include "kit/log.h"
#include "plugin/engine_link/local_site.h"
#include "plugin/engine_link/send.h"
#include "plugin/store/engine_backend.h"
#include "plugin/tillerd_io/line_decoder.h"

namespace quorrin::store_backend {

namespace srv = protocol::server;
namespace cli = protocol::client;
using Clock = std::chrono::steady_clock;

namespace {

// A store link's socket may carry a whole store document in one message.
constexpr size_t kLinkMessageLimit = 64u << 20;

// Closes an open socket and drops it. The result of the close is ignored because the link is given
// up either way, and a second call finds no socket and does nothing.
void link_close(StoreLink& link) {
  if (link.ws && link.ws->open()) (void)link.ws->close();
  link.ws.reset();
}

// Decides whether an idle link still leads where the next request should go. For a remote endpoint
// a difference in one of the compared members is enough to say no.
bool same_endpoint(const engine_link::EngineEndpoint& a, const engine_link::EngineEndpoint& b) {
  // Both must hold the same alternative before std::get is used on `b`, which would throw on the
  // other one.
  if (a.index() != b.index()) return false;
  if (const auto* la = std::get_if<engine_link::LocalEndpoint>(&a)) {
    return la->port == std::get<engine_link::LocalEndpoint>(b).port;
  }
  const auto& ra = std::get<engine_link::RemoteEndpoint>(a);
  const auto& rb = std::get<engine_link::RemoteEndpoint>(b);
  return ra.host_id == rb.host_id && ra.alias == rb.alias && ra.local_socket == rb.local_socket &&
         ra.forwarded == rb.forwarded && ra.base_root == rb.base_root && ra.host_flag == rb.host_flag;
}

// One message read: none when nothing arrived within the read tick; the
// reader's text once the stream failed or closed.
std::expected<std::optional<protocol::ServerMsg>, std::string> read_message(engine_link::BlockingWs& ws) {
  auto frame = ws.read();
  if (!frame) {
    // A normal close is told from other failures by the text of the error chain, so this depends
    // on that wording. It becomes the single word "closed".
    std::string why = frame.error().chain();
    if (why.find("Connection closed normally") != std::string::npos) return std::unexpected(std::string("closed"));
    return std::unexpected("readFailed err=" + why);
  }
  // An empty result means keep waiting; the callers then look at their deadline and read again.
  if (!*frame) return std::optional<protocol::ServerMsg>();
  // Exactly 64 << 20 = 67108864 bytes still pass. The size is checked before the kind of frame, so
  // an oversized binary message also ends the link.
  if ((*frame)->data.size() > kLinkMessageLimit) {
    return std::unexpected(std::string("readFailed err=message larger than 64 MiB"));
  }
  if ((*frame)->binary) return std::optional<protocol::ServerMsg>();
  auto env = tillerd_io::codec_decode_engine_line((*frame)->data);
  if (!env) return std::optional<protocol::ServerMsg>();  // not ours to judge: dropped
  return std::optional<protocol::ServerMsg>(std::move(env->msg));
}

// Reads and drops what an idle link holds; false when it is not usable.
bool link_drain(StoreLink& link) {
  // The socket is made non-blocking so that an empty link is recognised at once, without waiting
  // out a read tick before each request.
  int fd = link.ws->fd();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  bool ok = true;
  for (;;) {
    auto frame = link.ws->read();
    // A link that the engine closed while it lay idle shows up here, before a request has been
    // sent on it.
    if (!frame) {
      ok = false;
      break;
    }
    if (!*frame) break;
  }
  // The old flags must come back, since later reads count on waiting for up to a tick. If they
  // cannot be restored, the link is given up.
  if (::fcntl(fd, F_SETFL, flags) < 0) ok = false;
  return ok && link.ws->open();
}

}  // namespace

// The target is fixed at creation, and each request gets a copy of the same endpoint and token.
std::shared_ptr<EngineStoreBackend> store_backend_for_target(engine_link::EngineEndpoint endpoint, std::string token) {
  auto b = std::make_shared<EngineStoreBackend>();
  b->target_source = [t = StoreTarget{std::move(endpoint), std::move(token)}]() -> std::optional<StoreTarget> {
    return t;
  };
  return b;
}

std::optional<std::pair<uint16_t, std::string>> engine_local_endpoint(engine_link::LocalSiteRecord& record) {
  auto site = engine_link::engine_local_site(record);
  // A record with port 0 or an empty token cannot be connected to and counts as no engine, the
  // same as a missing record.
  if (!site || site->port == 0 || site->token.empty()) return std::nullopt;
  return std::make_pair(site->port, std::move(site->token));
}

std::shared_ptr<EngineStoreBackend> store_backend_for_this_pc(std::shared_ptr<engine_link::LocalSiteRecord> site) {
  auto b = std::make_shared<EngineStoreBackend>();
  // The function shares ownership of the site record, so the record lives as long as the backend
  // asks it for targets.
  b->target_source = [site = std::move(site)]() -> std::optional<StoreTarget> {
    auto ep = engine_local_endpoint(*site);
    if (!ep) return std::nullopt;
    return StoreTarget{engine_link::LocalEndpoint{ep->first}, std::move(ep->second)};
  };
  return b;
}

// The first id seen is kept and later ones must equal it. After "A", another "A" passes, while "B"
// gives engineReplaced and leaves the pin at "A". The mutex covers both the test and the set, so
// two first connections cannot each pin their own id.
std::expected<void, std::string> store_engine_pin_check(EnginePin& pin, const std::string& engine_id) {
  std::lock_guard g(pin.mu);
  if (!pin.id) {
    pin.id = engine_id;
    return {};
  }
  if (*pin.id == engine_id) return {};
  return std::unexpected(std::string("engineReplaced"));
}

std::expected<StoreLink, std::string> store_link_connect(EngineStoreBackend& backend, const StoreTarget& target) {
  auto ws = engine_link::engine_link_connect_blocking(target.endpoint, target.token, backend.ctx,
                                                      backend.timings.read_tick);
  if (!ws) return std::unexpected("connectFailed err=" + ws.error().chain());
  // The link remembers the target it was opened for; a later request compares this with its own
  // before reusing the link.
  StoreLink link{std::move(*ws), target};
  if (auto err = engine_link::engine_link_send_frame(*link.ws, engine_link::engine_link_hello({}))) {
    link_close(link);
    return std::unexpected("helloFailed err=" + err->chain());
  }
  // One deadline covers the whole wait for the welcome. Other messages that arrive first are
  // dropped and do not extend it.
  auto deadline = Clock::now() + backend.timings.answer;
  std::optional<srv::Welcome> welcome;
  while (!welcome) {
    if (Clock::now() >= deadline) {
      link_close(link);
      return std::unexpected(std::string("timedOut"));
    }
    auto m = read_message(*link.ws);
    if (!m) {
      link_close(link);
      return std::unexpected(m.error());
    }
    if (*m) {
      if (auto* w = std::get_if<srv::Welcome>(&**m)) welcome = std::move(*w);
    }
  }
  // This comes before the pin check, so an engine without the store is turned away before its id
  // could be pinned.
  if (std::find(welcome->features.begin(), welcome->features.end(), "engineStore") == welcome->features.end()) {
    link_close(link);
    return std::unexpected(std::string("engineWithoutStore"));
  }
  if (backend.pin && welcome->engine_id) {
    // The pin is checked when a link is opened. An idle link stays on the same connection and is
    // not asked again.
    if (auto pinned = store_engine_pin_check(*backend.pin, *welcome->engine_id); !pinned) {
      link_close(link);
      return std::unexpected(pinned.error());
    }
  }
  return link;
}

// Sends one request and reads until its answer arrives. The failure's flag tells the caller
// whether the request had gone out, which decides if it may be sent a second time.
std::expected<protocol::ServerMsg, ExchangeFailure> store_link_exchange(StoreLink& link,
                                                                         const protocol::ClientMsg& request,
                                                                         const std::string& request_id,
                                                                         milliseconds wait) {
  if (auto err = engine_link::engine_link_send_frame(*link.ws, request)) {
    // False: the send itself failed, so the request may be repeated on a new link. The failures
    // below say true, because the engine may have acted on the request even if no answer came.
    return std::unexpected(ExchangeFailure{"sendFailed err=" + err->chain(), false});
  }
  // Errors are matched through their text, which must contain, for example, "requestId=store-"
  // followed by the UUID. The two store answers carry the id in a member of their own.
  const std::string marker = "requestId=" + request_id;
  auto deadline = Clock::now() + wait;
  for (;;) {
    // The deadline is looked at before each read, so a stream of unrelated messages cannot keep
    // the request waiting for ever, and a quiet link overruns by about one tick.
    if (Clock::now() >= deadline) return std::unexpected(ExchangeFailure{"timedOut", true});
    auto m = read_message(*link.ws);
    if (!m) return std::unexpected(ExchangeFailure{m.error(), true});
    if (!*m) continue;
    protocol::ServerMsg& msg = **m;
    // A message with another id is skipped, so a late answer to an earlier request is not taken
    // for this one.
    if (auto* st = std::get_if<srv::StoreState>(&msg); st && st->request_id == request_id) return std::move(msg);
    if (auto* ap = std::get_if<srv::StoreApplied>(&msg); ap && ap->request_id == request_id) return std::move(msg);
    if (auto* e = std::get_if<srv::Error>(&msg); e && e->message.find(marker) != std::string::npos) {
      return std::move(msg);
    }
  }
}

void store_link_put_back(EngineStoreBackend& backend, StoreLink link) {
  std::unique_lock g(backend.mu);
  // There is room for one idle link. When two requests overlap and both succeed, the first to
  // finish keeps its link and the other's is closed.
  if (!backend.idle) {
    backend.idle = std::move(link);
    return;
  }
  // The lock is released before closing, so other requests do not wait for this socket.
  g.unlock();
  link_close(link);
}

void store_link_idle_close(EngineStoreBackend& backend) {
  std::optional<StoreLink> idle;
  {
    std::lock_guard g(backend.mu);
    // The link is taken out under the lock and closed after it, so no request can pick it up in
    // between.
    idle = std::exchange(backend.idle, std::nullopt);
  }
  if (idle) link_close(*idle);
}

std::expected<protocol::ServerMsg, std::string> store_link_request(EngineStoreBackend& backend,
                                                                   const protocol::ClientMsg& request,
                                                                   const std::string& request_id) {
  // The target is asked for first. Without one the request fails at once and an idle link stays
  // where it is.
  auto target = backend.target_source ? backend.target_source() : std::nullopt;
  if (!target) return std::unexpected(std::string("engineUnknown"));
  std::optional<StoreLink> idle;
  {
    std::lock_guard g(backend.mu);
    // Taking the link out gives this request sole use of it. A second request at the same time
    // finds none and opens its own.
    idle = std::exchange(backend.idle, std::nullopt);
  }
  if (idle) {
    // The token counts as well as the endpoint: a link opened with an earlier token is closed and
    // replaced.
    bool fits = same_endpoint(idle->target.endpoint, target->endpoint) && idle->target.token == target->token;
    if (!fits || !link_drain(*idle)) {
      link_close(*idle);
    } else {
      auto answer = store_link_exchange(*idle, request, request_id, backend.timings.answer);
      if (answer) {
        store_link_put_back(backend, std::move(*idle));
        return std::move(*answer);
      }
      link_close(*idle);
      // The request had gone out, so it is not repeated. After a timeout on an apply, a second
      // send could apply the same ops twice.
      if (answer.error().sent) return std::unexpected(answer.error().text);
      kit::info("store.link").kv("outcome", "reconnect").kv("reason", answer.error().text);
    }
  }
  // Reached with no usable idle link, or after a send failed on one. This is the last try: a
  // failure here is returned to the caller.
  auto link = store_link_connect(backend, *target);
  if (!link) return std::unexpected(link.error());
  auto answer = store_link_exchange(*link, request, request_id, backend.timings.answer);
  if (!answer) {
    link_close(*link);
    return std::unexpected(answer.error().text);
  }
  store_link_put_back(backend, std::move(*link));
  return std::move(*answer);
}

// ---- Answer tokens

namespace {

// Unicode white space (the White_Space property) at `s[i]` in UTF-8: its
// length in bytes, or 0.
size_t white_space_at(std::string_view s, size_t i) {
  // char may be signed, and bytes from 0x80 up would then be negative and miss the comparisons
  // below.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Past the end this gives 0, which none of the patterns contain, so a sequence cut off at the
  // end of the text is not taken for white space.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  // U+0085 and U+00A0, the no-break space: two bytes each.
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  // U+2000 to U+200A, then U+2028, U+2029 and U+202F. For example, the bytes E2 80 8A are U+200A.
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

// Calls `f` with each run of text between white space and stops when it returns true. Runs of
// white space give no empty pieces: "a  b" yields "a" and "b".
template <class F>
void for_each_piece(std::string_view text, F&& f) {
  size_t i = 0, start = 0;
  while (i <= text.size()) {
    // The loop goes one step past the last byte, and the end counts as white space of width 1.
    // This hands over a last piece with nothing after it and keeps white_space_at from reading
    // beyond the text.
    size_t w = i < text.size() ? white_space_at(text, i) : 1;
    if (w) {
      if (i > start && f(text.substr(start, i - start))) return;
      i += w;
      start = i;
    } else {
      ++i;
    }
  }
}

}  // namespace

// The first piece of the form key=value wins. The result is a view into `text`, so it must not
// outlive it.
std::optional<std::string_view> answer_token(std::string_view text, std::string_view key) {
  std::optional<std::string_view> out;
  for_each_piece(text, [&](std::string_view piece) {
    // The size test comes first so that the index stays inside the piece. For "step=2" and the key
    // "step", piece[4] is '=' and the value starts at 5; a bare "reason=" gives an empty value,
    // not none.
    if (piece.size() > key.size() && piece.starts_with(key) && piece[key.size()] == '=') {
      out = piece.substr(key.size() + 1);
      return true;
    }
    if (piece.size() == key.size() + 1 && piece.starts_with(key) && piece.back() == '=') {
      out = piece.substr(piece.size());
      return true;
    }
    return false;
  });
  return out;
}

std::optional<std::string_view> answer_token_step(std::string_view text) { return answer_token(text, "step"); }
std::optional<std::string_view> answer_token_reason(std::string_view text) { return answer_token(text, "reason"); }

std::string reason_first_word(std::string_view text) {
  // This is what comes back when the text holds no piece at all.
  std::string out = "-";
  for_each_piece(text, [&](std::string_view piece) {
    out = std::string(piece);
    return true;
  });
  return out;
}

std::string store_request_id() { return "store-" + crypto::uuid_v4(); }

// ---- Requests

std::expected<store::StoreDoc, std::string> store_catalog_fetch(EngineStoreBackend& engine) {
  // The same id goes into the message and into the matching of its answer; with two different ones
  // the request would run into its timeout.
  std::string id = store_request_id();
  auto answer = store_link_request(engine, cli::StoreSnapshot{id}, id);
  if (!answer) return std::unexpected(answer.error());
  if (auto* e = std::get_if<srv::Error>(&*answer)) return std::unexpected(e->code);
  auto* st = std::get_if<srv::StoreState>(&*answer);
  // An answer with the right id but of another kind, such as a StoreApplied, ends here.
  if (!st) return std::unexpected(std::string("unexpectedAnswer"));
  // The store library's reader: unknown keys are kept, so the extras a
  // diff compares with come back as they are.
  auto doc = store::from_value<store::StoreDoc>(st->store);
  if (!doc) return std::unexpected(std::string("storeUnparseable"));
  // The revision of the answer replaces the one read from the document, so that the caller works
  // with the revision the engine stated.
  doc->revision = st->revision;
  return std::move(*doc);
}

namespace {

std::optional<uint64_t> unsigned_value(std::string_view v) {
  // std::from_chars takes no leading plus sign, so one is removed. "+4" gives 4, while "++4" still
  // fails.
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t out = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole text must be the number: "4x", "-1" and a value too large for 64 bits give none.
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

}  // namespace

// Turns each way a request can end into an outcome. Errors of the link itself and codes not
// handled here become Failed with their text.
StoreApplyOutcome store_apply_request(EngineStoreBackend& engine, std::optional<uint64_t> expected,
                                      const std::vector<boost::json::value>& ops) {
  std::string id = store_request_id();
  auto answer = store_link_request(engine, cli::StoreApply{id, expected, ops}, id);
  if (!answer) return Failed{answer.error()};
  if (auto* ap = std::get_if<srv::StoreApplied>(&*answer)) return Applied{ap->revision};
  auto* e = std::get_if<srv::Error>(&*answer);
  if (!e) return Failed{"unexpectedAnswer"};
  if (e->code == "storeConflict") {
    auto cur = answer_token(e->message, "current");
    // From "expected=3 current=4" the outcome carries 4. If the token is missing or not a number
    // it is still a conflict, without a revision.
    return Conflict{cur ? unsigned_value(*cur) : std::nullopt};
  }
  if (e->code == "storeOpInvalid") {
    auto r = answer_token_reason(e->message);
    // An invalid op stays Invalid even when the answer gives no reason.
    return Invalid{r ? std::string(*r) : std::string("unknown")};
  }
  return Failed{e->code};
}

StoreMigrateOutcome store_migrate_request(EngineStoreBackend& engine, std::string source, std::string mode) {
  std::string id = store_request_id();
  auto answer = store_link_request(engine, cli::StoreMigrate{id, std::move(source), std::move(mode), {}}, id);
  if (!answer) return Failed{answer.error()};
  if (auto* ap = std::get_if<srv::StoreApplied>(&*answer)) return Migrated{ap->revision};
  auto* e = std::get_if<srv::Error>(&*answer);
  if (!e) return Failed{"unexpectedAnswer"};
  // Both are views into the message inside `answer`, so they are copied into strings before they
  // go into an outcome.
  auto step = answer_token_step(e->message);
  auto reason = answer_token_reason(e->message);
  std::string why = reason ? std::string(*reason) : std::string("unknown");
  if (e->code == "cutoverFailed") {
    // The last member separates the two codes that can name a step: false for cutoverFailed, true
    // for migrateRefused. "step=2 reason=x" under this code gives x, "2" and false.
    if (step) return StepFailed{why, std::string(*step), false};
    return Failed{"cutoverFailed"};
  }
  if (e->code == "migrateRefused") {
    if (step) return StepFailed{why, std::string(*step), true};
    // A refusal without a step concerns the migration as a whole and carries the reason alone, or
    // "unknown".
    return Refused{why};
  }
  if (e->code == "alreadyMigrated") return AlreadyMigrated{};
  return Failed{e->code};
}

}  // namespace quorrin::store_backend
