/*
 * Asks engines for /health and /ready over short-lived HTTP connections and turns the answers into
 * JSON values, verdicts and lists. One fetch serves a single engine, local or through a relay, and
 * a poll loop serves many local ports at once; both accept a reply only when the other end closes
 * the stream, and both hand it to the same status parser. The readers further down work on
 * documents already fetched and do no I/O. The binary fingerprints are kept in a process-wide map
 * under a mutex, the one state shared between calls.
 */
#include "plugin/engine_link/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/json/pointer.h"
#include "base/text/digits.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "plugin/tillerd_io/build_identity.h"
#include "plugin/tillerd_io/file_checks.h"

namespace quorrin::engine_link {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. To the kernel
// a zero timeval means no limit, not an immediate timeout.
void set_timeout_ms(int fd, int opt, uint64_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

// Rounds up so that a short rest of time does not turn into 0: 1 ns gives 1 ms, 1500000 ns gives 2
// ms. Negative durations count as 0.
uint64_t ceil_ms(std::chrono::nanoseconds d) {
  auto ns = std::max<int64_t>(d.count(), 0);
  return static_cast<uint64_t>((ns + 999999) / 1000000);
}

}  // namespace

// Needs only a status line to succeed: "HTTP/1.1 200 OK" gives 200. The header fields are not
// interpreted, and the body is whatever follows the first blank line.
std::optional<EngineHttpReply> engine_http_status_parse(std::string_view raw) {
  std::string text = text::utf8_lossy(raw);
  std::string_view t = text;
  std::string_view line = t.substr(0, t.find('\n'));
  // The '\r' belongs to the line end only if a '\n' followed it. Without a newline the line is the
  // whole text, the sizes are equal and the '\r' stays.
  if (!line.empty() && line.back() == '\r' && line.size() < t.size()) line.remove_suffix(1);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view proto = line.substr(0, sp);
  std::string_view rest = line.substr(sp + 1);
  // With no reason phrase there is no second space; find then returns npos and substr takes all of
  // the rest as the code.
  std::string_view code = rest.substr(0, rest.find(' '));
  if (proto.size() < 5 || proto.substr(0, 5) != "HTTP/") return std::nullopt;
  // Leading zeros are digits like any other: only the value is bounded.
  auto n = quorrin::text::decimal_value(code, 65535);
  if (!n) return std::nullopt;
  // A reply without a blank line still has a status, so it yields an empty body instead of a
  // failure.
  size_t b = t.find("\r\n\r\n");
  return EngineHttpReply{static_cast<uint16_t>(*n), b == std::string_view::npos ? std::string() : std::string(t.substr(b + 4))};
}

// Returns none when connecting, sending or reading to the end fails. A complete reply is returned
// whatever its status, so callers that need a 200 must check for it.
std::optional<EngineHttpReply> engine_link_http_get(const EngineEndpoint& target, std::string_view path,
                                                    std::chrono::nanoseconds budget, const RelayConnect& relay) {
  // Taken before connecting, so time spent on the connection is no longer available for reading.
  auto deadline = Clock::now() + budget;
  uint64_t budget_ms = ceil_ms(budget);
  int fd = -1;
  bool direct = std::holds_alternative<LocalEndpoint>(target);
  if (direct) {
    ConnectContext ctx;
    ctx.timings.connect = std::chrono::milliseconds(budget_ms);
    auto r = engine_link_tcp_connect(target, ctx);
    if (!r) return std::nullopt;
    fd = *r;
  } else {
    // A remote engine is reached only through the caller's relay; the descriptor it yields is
    // closed here like a direct one.
    if (!relay) return std::nullopt;
    auto r = relay(std::get<RemoteEndpoint>(target));
    if (!r) return std::nullopt;
    fd = *r;
  }
  set_timeout_ms(fd, SO_RCVTIMEO, budget_ms);
  set_timeout_ms(fd, SO_SNDTIMEO, budget_ms);
  // "Connection: close" is essential: the read loop takes the end of the stream as the end of the
  // reply and does not look at a content length.
  std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + (direct ? "127.0.0.1" : "localhost") +
                    "\r\nConnection: close\r\n\r\n";
  // send may take only part of the request, so `at` moves on by what was taken. MSG_NOSIGNAL turns
  // a closed peer into an error return instead of a SIGPIPE that could end the process.
  for (size_t at = 0; at < req.size();) {
    ssize_t n = ::send(fd, req.data() + at, req.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    at += static_cast<size_t>(n);
  }
  std::string resp;
  char buf[8192];
  // Names why reading was stopped, for the log. It stays null after other read errors, such as a
  // reset, which therefore return none without a warning.
  const char* cut = nullptr;
  bool complete = false;
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= std::chrono::nanoseconds::zero()) {
      cut = "deadline";
      break;
    }
    // Set anew for each read to the time that is left, so a peer sending one byte at a time cannot
    // stretch the whole fetch beyond its deadline.
    set_timeout_ms(fd, SO_RCVTIMEO, std::min<uint64_t>(ceil_ms(left), 4294967295ull));
    // Allows one byte more than the cap, which tells a reply of exactly kProbeCap bytes from one
    // that is too long. It also keeps `want` at 1 or more; a read of 0 bytes would look like the
    // end of the stream.
    size_t want = std::min<size_t>(sizeof buf, kProbeCap + 1 - resp.size());
    ssize_t n = ::recv(fd, buf, want, 0);
    if (n == 0) {
      complete = true;
      break;
    }
    if (n > 0) {
      resp.append(buf, static_cast<size_t>(n));
      if (resp.size() > kProbeCap) {
        cut = "overCap";
        break;
      }
      continue;
    }
    if (errno == EINTR) continue;
    // An expired SO_RCVTIMEO is reported as EAGAIN, even on a blocking socket.
    if (errno == EAGAIN || errno == EWOULDBLOCK) cut = "deadline";
    break;
  }
  ::close(fd);
  if (cut) kit::warn("tillerd.probe_read_cut").kv("path", path).kv("reason", cut).kv("budget_ms", budget_ms);
  // A partial reply is dropped even if its status line had arrived, so callers do not parse half a
  // body.
  if (!complete) return std::nullopt;
  return engine_http_status_parse(resp);
}

// Result i belongs to ports[i], with none for a port that failed or was too slow. The budget
// covers the whole batch, so one silent port does not add its wait to the others'.
std::vector<std::optional<EngineHttpReply>> engine_link_http_get_many(const std::vector<uint16_t>& ports,
                                                                      std::string_view path,
                                                                      std::chrono::nanoseconds budget) {
  // `done` means the socket is no longer polled, for good or bad reasons; `complete` is set only
  // when the stream ended normally, and only then is `in` parsed.
  struct Conn {
    int fd = -1;
    std::string out, in;
    size_t sent = 0;
    bool connected = false, done = false, complete = false;
  };
  const auto deadline = Clock::now() + budget;
  const std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::vector<Conn> conns(ports.size());
  for (size_t i = 0; i < ports.size(); ++i) {
    auto& c = conns[i];
    c.out = req;
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c.fd < 0) {
      c.done = true;
      continue;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ports[i]);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc == 0) c.connected = true;
    else if (errno != EINPROGRESS) c.done = true;
  }
  char buf[8192];
  for (;;) {
    std::vector<pollfd> fds;
    // Finished connections are left out of `fds`, so positions differ: with the second of three
    // done, `which` is {0, 2}.
    std::vector<size_t> which;
    for (size_t i = 0; i < conns.size(); ++i) {
      auto& c = conns[i];
      if (c.done) continue;
      // A pending connect reports its outcome as writable, the same event an unsent request waits
      // for; POLLIN is of use only once the request is out.
      short ev = !c.connected || c.sent < c.out.size() ? POLLOUT : POLLIN;
      fds.push_back({c.fd, ev, 0});
      which.push_back(i);
    }
    if (fds.empty()) break;
    auto left = deadline - Clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    // The clamp keeps a very long budget within the int that poll takes.
    int pr = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<uint64_t>(ceil_ms(left), 1u << 30)));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) break;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      auto& c = conns[which[k]];
      // Being writable says only that the connect attempt ended. SO_ERROR tells whether it
      // succeeded, and a refused port shows up here.
      if (!c.connected) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          c.done = true;
          continue;
        }
        c.connected = true;
      }
      if (c.sent < c.out.size()) {
        ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) c.sent += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) c.done = true;
        // Goes back to poll even after a full send, so that the next round waits for POLLIN.
        continue;
      }
      // Reads until the socket has nothing more for now, the stream ends or the cap is passed. The
      // sockets are non-blocking, so an empty one returns EAGAIN and does not hold up the others.
      for (;;) {
        ssize_t n = ::recv(c.fd, buf, std::min<size_t>(sizeof buf, kProbeCap + 1 - c.in.size()), 0);
        if (n > 0) {
          c.in.append(buf, static_cast<size_t>(n));
          if (c.in.size() > kProbeCap) {
            c.done = true;
            break;
          }
          continue;
        }
        if (n == 0) c.done = c.complete = true;
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.done = true;
        break;
      }
    }
  }
  std::vector<std::optional<EngineHttpReply>> out;
  for (auto& c : conns) {
    // Closes every opened socket in one place, including those still waiting when the deadline
    // came.
    if (c.fd >= 0) ::close(c.fd);
    out.push_back(c.complete ? engine_http_status_parse(c.in) : std::nullopt);
  }
  return out;
}

std::optional<uint16_t> response_status_parse(std::string_view response) {
  if (response.empty()) return std::nullopt;
  auto r = engine_http_status_parse(response);
  if (!r) return std::nullopt;
  return r->status;
}

// The status is not checked: an engine that answers /ready with an error status and a JSON body
// still gets its document returned.
std::optional<bj::value> engine_get_ready(uint16_t port, std::chrono::nanoseconds budget) {
  auto r = engine_link_http_get(LocalEndpoint{port}, "/ready", budget);
  if (!r) return std::nullopt;
  boost::system::error_code ec;
  bj::value v = bj::parse(r->body, ec);
  if (ec) return std::nullopt;
  return v;
}

std::optional<bj::value> engine_health_get(uint16_t port) {
  using namespace std::chrono;
  auto r = engine_link_http_get(LocalEndpoint{port}, "/health", 1500ms);
  if (!r || r->status != 200) return std::nullopt;
  boost::system::error_code ec;
  bj::value v = bj::parse(r->body, ec);
  if (ec) return std::nullopt;
  return v;
}

// None covers every way of not naming a flavor: bad JSON, no such member, a value that is not a
// string, or only white space.
std::optional<std::string> engine_health_flavor_check(std::string_view body) {
  boost::system::error_code ec;
  bj::value v = bj::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* f = v.get_object().if_contains("flavor");
  if (!f || !f->is_string()) return std::nullopt;
  std::string_view t = tillerd_io::detail::trim_unicode_space(f->get_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// No reply or a status other than 200 gives the default outcome. An engine that names no flavor
// counts as ours; only a different name makes it foreign. For flavor_word "dev", a body naming
// "beta" gives Foreign with "beta".
HealthProbeOutcome engine_health_classify(const std::optional<EngineHttpReply>& reply, std::string_view flavor_word) {
  if (!reply || reply->status != 200) return {};
  auto flavor = engine_health_flavor_check(reply->body);
  if (!flavor || *flavor == flavor_word) return {HealthProbeOutcome::Ours, {}};
  return {HealthProbeOutcome::Foreign, std::move(*flavor)};
}

HealthProbeOutcome engine_health_probe_port(uint16_t port, std::string_view flavor_word) {
  using namespace std::chrono;
  return engine_health_classify(engine_link_http_get(LocalEndpoint{port}, "/health", 1500ms), flavor_word);
}

// /health decides whether there is a result at all. A missing or unreadable /ready answer just
// leaves `ready` empty, so callers must handle health without it.
ProbeResult engine_link_health(uint16_t port) {
  using namespace std::chrono;
  LocalEndpoint ep{port};
  auto h = engine_link_http_get(ep, "/health", 1500ms);
  if (!h || h->status != 200) return {};
  boost::system::error_code ec;
  bj::value health = bj::parse(h->body, ec);
  if (ec) return {};
  ProbeResult r{std::move(health), std::nullopt};
  if (auto rd = engine_link_http_get(ep, "/ready", 5s)) {
    bj::value v = bj::parse(rd->body, ec);
    if (!ec) r.ready = std::move(v);
  }
  return r;
}

// ---- Build id and port base

namespace {
struct CachedId {
  uint64_t len;
  int64_t mtime_ns;
  std::string id;
};
// Process-wide: a memo of files' fingerprints by path, size and time, true for every caller.
std::mutex g_id_mu;
// The key is the path normalized as text, so "a/./b" and "a/b" share an entry, while symbolic
// links are not resolved.
std::map<std::filesystem::path, CachedId> g_ids;

std::optional<std::pair<uint64_t, int64_t>> file_facts(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair<uint64_t, int64_t>{static_cast<uint64_t>(st.st_size),
                                      int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}
}  // namespace

// Hashes the file only if its size or modification time differs from the remembered one. The lock
// is not held while hashing, so two threads may do the same work at once, but neither blocks other
// lookups.
std::optional<std::string> engine_binary_build_id(const std::string& path) {
  auto before = file_facts(path);
  if (!before) return std::nullopt;
  std::filesystem::path key = std::filesystem::path(path).lexically_normal();
  {
    std::lock_guard g(g_id_mu);
    if (auto it = g_ids.find(key); it != g_ids.end() && it->second.len == before->first &&
                                   it->second.mtime_ns == before->second) {
      return it->second.id;
    }
  }
  auto id = tillerd_io::file_fnv_fingerprint(path);
  if (!id) return std::nullopt;
  auto after = file_facts(path);
  if (!after) return std::nullopt;
  // If the file changed while it was read, the fingerprint may not match either state. It is still
  // returned, but not stored under facts it might not belong to.
  if (*after == *before) {
    std::lock_guard g(g_id_mu);
    g_ids[key] = CachedId{before->first, before->second, *id};
  }
  return id;
}

// Falls back to 5000 when the value is absent, blank or rejected by the digit parser. One leading
// '+' is accepted: " +5100 " gives 5100.
uint16_t engine_port_base(std::optional<std::string_view> value) {
  if (!value) return 5000;
  std::string_view v = tillerd_io::detail::trim_unicode_space(*value);
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return 5000;
  // Decimal, whatever zeros lead ("05100" is 5100, never octal).
  return static_cast<uint16_t>(text::digits_value(v, 65535).value_or(5000));
}

// ---- Readers of /ready answers and event records

namespace {
// Only an explicit false means dead; a child without `alive`, or with a value that is not a
// boolean, still counts as living.
bool reported_dead(const bj::value& child) {
  const auto* a = json::member(child, "alive");
  return a && a->is_bool() && !a->get_bool();
}
bool is_true(const bj::value* v) { return v && v->is_bool() && v->get_bool(); }
// std::unique removes only neighbouring duplicates, so sorting must come first: b, a, b becomes a,
// b.
std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}
}  // namespace

// None and an empty list differ: none means the answer has no children array, while an empty list
// means the engine reports no living child with a string id.
std::optional<std::vector<std::string>> engine_link_children_parse(const bj::value& ready) {
  const auto* ch = json::member(ready, "children");
  if (!ch || !ch->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& e : ch->get_array()) {
    if (!e.is_object() || reported_dead(e)) continue;
    const auto* id = json::member(e, "agentId");
    if (id && id->is_string()) ids.emplace_back(id->get_string());
  }
  return sorted_unique(std::move(ids));
}

// `fallback` replaces the engine's list only when that list could not be read, while `known` is
// added in both cases. With children [a], known [b] and fallback [c] the result is a, b; without a
// ready answer it is b, c.
std::vector<std::string> engine_link_children_alive(const bj::value* ready, std::vector<std::string> known,
                                                    std::vector<std::string> fallback) {
  std::optional<std::vector<std::string>> parsed = ready ? engine_link_children_parse(*ready) : std::nullopt;
  std::vector<std::string> ids = parsed ? std::move(*parsed) : std::move(fallback);
  ids.insert(ids.end(), known.begin(), known.end());
  return sorted_unique(std::move(ids));
}

// Both integer kinds are tested because Boost.JSON parses ordinary whole numbers as int64 and uses
// uint64 only beyond its range. A negative or fractional count does not qualify.
bool engine_ready_has_busy_count(const bj::value& ready) {
  const auto* n = json::member(ready, "busyAgents");
  return n && (n->is_uint64() || (n->is_int64() && n->get_int64() >= 0));
}

// Reads the client's last stored report inside its `with` callback and hands out a plain number,
// so nothing refers to the report afterwards. The `alive` flag plays no part here.
std::optional<uint32_t> engine_link_ready_child_pid(const EngineClient& c, std::string_view agent) {
  return c.ready_report.with([&](const std::optional<bj::value>& r) -> std::optional<uint32_t> {
    if (!r) return std::nullopt;
    const auto* ch = json::member(*r, "children");
    if (!ch || !ch->is_array()) return std::nullopt;
    for (const auto& e : ch->get_array()) {
      const auto* id = json::member(e, "agentId");
      if (!id || !id->is_string() || id->get_string() != agent) continue;
      const auto* pid = json::member(e, "pid");
      if (pid && pid->is_uint64()) return static_cast<uint32_t>(pid->get_uint64());
      if (pid && pid->is_int64() && pid->get_int64() >= 0) return static_cast<uint32_t>(pid->get_int64());
      // The first entry with this id decides; if it has no usable pid, later entries are not
      // searched.
      return std::nullopt;
    }
    return std::nullopt;
  });
}

// Either flag is enough, but it must be the boolean true: the string "true" or the number 1 does
// not count.
bool engine_event_is_ambient(const bj::value& r) {
  if (!r.is_object()) return false;
  if (is_true(json::member(r, "ambient"))) return true;
  const auto* s = json::member(r, "skip_transcript");
  return s && s->is_bool() && s->get_bool();
}

// One matching element is enough, whatever else the content holds. Content given as a plain string
// is not an array and yields false.
bool engine_event_is_tool_result(const bj::value& r) {
  const auto* m = json::member(r, "message");
  const auto* c = m ? json::member(*m, "content") : nullptr;
  if (!c || !c->is_array()) return false;
  for (const auto& e : c->get_array()) {
    const auto* t = json::member(e, "type");
    if (t && t->is_string() && t->get_string() == "tool_result") return true;
  }
  return false;
}

bool engine_event_has_status(const bj::value& r) {
  const auto* s = json::member(r, "status");
  return s && s->is_string() && !s->get_string().empty();
}

// The pointer leads into `doc` and is valid only while that document lives unchanged, so do not
// keep it past a temporary.
const bj::value* probe_doc_member(const std::optional<bj::value>& doc, std::string_view key) {
  if (!doc || !doc->is_object()) return nullptr;
  return doc->get_object().if_contains(key);
}

// Accepts null so that the result of probe_doc_member can be passed straight in. 7 gives 7; -1,
// 7.5 and "7" give none.
std::optional<uint64_t> probe_doc_whole(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return std::nullopt;
}

}  // namespace quorrin::engine_link
