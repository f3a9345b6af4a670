/*
 * Turns one run of the Tailscale tool into a status per host, compares it with the previous
 * reading, and passes on log lines, UI events and wakes. tailnet_refresh_once resolves aliases and
 * runs the tool, tailnet_status_read folds the result into the TailnetTracker under its mutex, and
 * tailnet_publish delivers what came out. The background step and the UI body both follow this
 * path, holding refresh_mu for the refresh and releasing it before publishing. State polls steer
 * the background step through last_state_poll and the kick flag.
 */
#include "plugin/hosts/tailnet.h"

#include <boost/json.hpp>

#include "base/json/write.h"
#include "base/time/clock.h"
#include "base/log/log.h"
#include "base/text/ascii.h"
#include "kit/log.h"
#include "plugin/transport/transport.h"

namespace quorrin::tailnet {

namespace json = boost::json;
using namespace quorrin::text;
using Kind = HostTailnet::Kind;

// The words go into both the page's JSON and the log lines. The unknown case shares the final
// return with a value outside the enum.
std::string_view host_tailnet_kind_word(const HostTailnet& h) {
  switch (h.kind) {
    case Kind::online: return "online";
    case Kind::offline: return "offline";
    case Kind::notOnTailnet: return "notOnTailnet";
    case Kind::unknown: break;
  }
  return "unknown";
}

std::string_view host_tailnet_path_word(const HostTailnet& h) {
  if (h.kind != Kind::online) return "-";
  switch (h.path) {
    case TailnetPath::direct: return "direct";
    case TailnetPath::relay: return "relay";
    case TailnetPath::idle: break;
  }
  return "idle";
}

bool tailnet_status_equal(const TailnetStatus& a, const TailnetStatus& b) {
  if (a.key_expired != b.key_expired || a.self_state != b.self_state || a.key_expires_in_days != b.key_expires_in_days ||
      a.hosts.size() != b.hosts.size())
    return false;
  // Walking in step works because both maps are sorted by id and the sizes were found equal above,
  // so j cannot run past its end.
  for (auto i = a.hosts.begin(), j = b.hosts.begin(); i != a.hosts.end(); ++i, ++j) {
    if (i->first != j->first || i->second.kind != j->second.kind) return false;
    // Path and last-seen time count only for the kind that shows them, so a leftover value on
    // another kind causes no event.
    if (i->second.kind == Kind::online && i->second.path != j->second.path) return false;
    if (i->second.kind == Kind::offline && i->second.last_seen_ms != j->second.last_seen_ms) return false;
  }
  return true;
}

std::string tailnet_status_to_json(const TailnetStatus& s) {
  TailnetPage page{{tailnet_self_state_word(s.self_state), s.key_expires_in_days, s.key_expired}, {}, s.read_at_ms};
  for (const auto& [id, h] : s.hosts) {
    TailnetHostPage& o = page.hosts[id];
    o.kind = host_tailnet_kind_word(h);
    if (h.kind == Kind::online) o.path = host_tailnet_path_word(h);
    // This sets the outer optional even when the inner one is empty: an offline host with no known
    // time gets a null member, while for other kinds the member is left out.
    if (h.kind == Kind::offline) o.last_seen_ms = h.last_seen_ms;
  }
  return quorrin::json::to_text(page);
}

// A missing tool is a state, not a failure, so it leads to no warning. A failed run or a parse
// error leaves `read` at its defaults and sets only the failure word.
TailnetReading tailnet_reading_from(const ToolResult& tool, int64_t now_ms) {
  TailnetReading r;
  if (std::holds_alternative<ToolNotInstalled>(tool)) {
    r.read.self_state = TailnetSelfState::notInstalled;
  } else if (const auto* f = std::get_if<ToolFailed>(&tool)) {
    r.failure = f->word;
  } else {
    auto parsed = tailnet_status_parse(std::get<ToolOutput>(tool).text, now_ms);
    if (parsed)
      r.read = std::move(*parsed);
    else
      r.failure = parsed.error();
  }
  return r;
}

namespace {

// Returns a view into the caller's string, which must outlive it. Trimming comes first, since an
// outer space would hide the brackets: " [fd00::1] " becomes "fd00::1".
std::string_view bare_name(std::string_view name) {
  name = trim_ascii(name);
  while (!name.empty() && name.front() == '[') name.remove_prefix(1);
  while (!name.empty() && name.back() == ']') name.remove_suffix(1);
  return name;
}

// Tries an address, then the full DNS name, then the first label. An address that matches no peer
// is not tried as a name. The result points into `peers` and is valid only as long as that vector
// is unchanged.
const TailnetPeer* find_peer(const std::vector<TailnetPeer>& peers, std::string_view name) {
  std::string_view t = bare_name(name);
  if (auto ip = ip_address_parse(t)) {
    for (const auto& p : peers)
      for (const auto& a : p.addresses)
        if (a == *ip) return &p;
    return nullptr;
  }
  auto n = tailnet_dns_normalize(t);
  if (!n) return nullptr;
  for (const auto& p : peers)
    if (p.dns_name == *n) return &p;
  // A dotted name must match in full: "box.example.com" does not find the peer "box.abc.ts.net",
  // but plain "box" does, through the loop below. If two peers share a first label, the earlier
  // one wins.
  if (n->find('.') != std::string::npos) return nullptr;
  for (const auto& p : peers) {
    if (!p.dns_name) continue;
    std::string_view first = *p.dns_name;
    first = first.substr(0, first.find('.'));
    if (first == *n) return &p;
  }
  return nullptr;
}

std::string line(log::Level level, std::string_view event, std::string_view rest) {
  return log::line_head(level, event) + std::string(rest);
}

}  // namespace

bool looks_like_tailnet_address(std::string_view name) {
  std::string_view t = bare_name(name);
  if (auto ip = ip_address_parse(t)) {
    if (!ip->v6) return ip->bytes[0] == 100 && ip->bytes[1] >= 64 && ip->bytes[1] <= 127;
    static constexpr uint8_t prefix[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    return std::equal(prefix, prefix + 6, ip->bytes.begin());
  }
  auto n = tailnet_dns_normalize(t);
  if (!n) return false;
  // The leading dot keeps a name such as "myts.net" from matching, so the bare domain needs its
  // own test.
  return *n == "ts.net" || n->ends_with(".ts.net");
}

// `ssh -G` prints the settings ssh would use for the alias without connecting. The "--" ends the
// options, so an alias that starts with a dash is not read as one. Callers run this for one alias
// at a time, so waits add up.
std::optional<std::string> ssh_config_hostname(const std::string& alias) {
  platform::Command cmd;
  std::chrono::nanoseconds timeout;
  if (auto distro = transport::transport_ssh_distro()) {
    cmd = transport::transport_wsl_command(*distro, {"ssh", "-G", "--", alias});
    timeout = std::chrono::seconds(5);
  } else {
    cmd = transport::spawn_gate_check("ssh");
    cmd.args = {"-G", "--", alias};
    timeout = std::chrono::milliseconds(1500);
  }
  auto out = tailnet_command_output(cmd, timeout);
  if (!out) return std::nullopt;
  size_t st = 0;
  while (st < out->size()) {
    size_t nl = out->find('\n', st);
    std::string_view l = std::string_view(*out).substr(st, nl == std::string::npos ? std::string::npos : nl - st);
    size_t sp = l.find(' ');
    if (sp != std::string_view::npos && ascii_lower(l.substr(0, sp)) == "hostname") {
      std::string_view rest = trim_ascii(l.substr(sp + 1));
      if (!rest.empty()) return std::string(rest);
    }
    // The last line is examined even when it has no newline.
    if (nl == std::string::npos) break;
    st = nl + 1;
  }
  return std::nullopt;
}

// Holds tr.mu throughout, so it calls no callbacks and starts no processes; effects are returned
// for tailnet_publish. The comparisons with earlier readings must come before the tracker fields
// they use are overwritten.
TailnetRefresh tailnet_status_read(TailnetTracker& tr, Clock::time_point instant, const TailnetHosts& hosts,
                                   std::map<std::string, std::string> alias_map, const TailnetReading& reading,
                                   uint64_t now_ms) {
  std::lock_guard lk(tr.mu);
  TailnetRefresh out;
  if (reading.failure) {
    // Repeats of the same failure word log once. A reading without a failure clears the word, so a
    // later failure is logged again.
    if (tr.last_outcome != reading.failure) {
      out.log_lines.push_back(line(log::Level::warn, "tailnet.read", " outcome=" + *reading.failure));
      tr.last_outcome = reading.failure;
    }
  } else {
    tr.last_outcome.reset();
  }
  TailnetStatus st;
  st.read_at_ms = now_ms;
  st.self_state = reading.read.self_state;
  st.key_expires_in_days = reading.read.key_expires_in_days;
  st.key_expired = reading.read.key_expired;
  std::set<std::string> listed;
  for (const auto& [id, alias] : hosts) {
    listed.insert(id);
    auto it = alias_map.find(alias);
    // An alias that could not be resolved stands for itself, so it can still match a peer's name.
    std::string name = it != alias_map.end() ? it->second : alias;
    HostTailnet h;
    if (!reading.read.peers) {
      // Without a peer list, a host once seen as a peer stays unknown rather than notOnTailnet.
      // That also lets it be woken when a later reading finds it online.
      h.kind = tr.known_tailnet_hosts.contains(id) || looks_like_tailnet_address(name) ? Kind::unknown
                                                                                       : Kind::notOnTailnet;
    } else if (const TailnetPeer* p = find_peer(*reading.read.peers, name)) {
      // Offline peers are remembered too. The id is dropped only when the host leaves the list.
      tr.known_tailnet_hosts.insert(id);
      if (p->online) {
        h.kind = Kind::online;
        // A current address means direct even if a relay is also named. A relay counts only while
        // the peer is active.
        if (!p->cur_addr.empty())
          h.path = TailnetPath::direct;
        else if (p->active && (!p->relay.empty() || !p->peer_relay.empty()))
          h.path = TailnetPath::relay;
        else
          h.path = TailnetPath::idle;
      } else {
        h.kind = Kind::offline;
        h.last_seen_ms = p->last_seen_ms;
      }
    } else {
      // A peer list exists but has no match: a name that looks like a tailnet address is reported
      // offline, with no last-seen time.
      h.kind = looks_like_tailnet_address(name) ? Kind::offline : Kind::notOnTailnet;
    }
    st.hosts.insert_or_assign(id, h);
  }
  // Forgetting unlisted ids means a host that is added again is logged afresh.
  std::erase_if(tr.known_tailnet_hosts, [&](const std::string& id) { return !listed.contains(id); });
  std::erase_if(tr.logged_host_words, [&](const auto& e) { return !listed.contains(e.first); });
  tr.alias_hostnames = std::move(alias_map);
  auto self = std::make_tuple(st.key_expires_in_days, st.key_expired, st.self_state);
  if (tr.last_logged_self != self) {
    std::string days = st.key_expires_in_days ? std::to_string(*st.key_expires_in_days) : "none";
    out.log_lines.push_back(line(log::Level::info, "tailnet.self",
                                 " state=" + std::string(tailnet_self_state_word(st.self_state)) +
                                     " key_expires_in_days=" + days +
                                     " key_expired=" + (st.key_expired ? "true" : "false")));
    tr.last_logged_self = self;
  }
  for (const auto& [id, h] : st.hosts) {
    std::pair<std::string, std::string> words{std::string(host_tailnet_kind_word(h)),
                                              std::string(host_tailnet_path_word(h))};
    auto it = tr.logged_host_words.find(id);
    if (it == tr.logged_host_words.end() || it->second != words) {
      out.log_lines.push_back(line(log::Level::info, "host.tailnet",
                                   " host_id=" + log::word(id) + " kind=" + words.first + " path=" + words.second));
      tr.logged_host_words[id] = words;
    }
  }
  // The first reading has nothing to compare with and wakes nobody. Tailscale starting to run
  // takes precedence over a renewed key.
  if (tr.last_read) {
    const TailnetStatus& prev = tr.last_read->second;
    std::optional<std::string> reason;
    if (prev.self_state != TailnetSelfState::running && st.self_state == TailnetSelfState::running)
      reason = "tailscaleRunning";
    else if (prev.key_expired && !st.key_expired)
      reason = "keyRenewed";
    for (const auto& [id, h] : st.hosts) {
      auto p = prev.hosts.find(id);
      if (p == prev.hosts.end()) continue;
      // Each host gets at most one wake, and its own return comes before the general reason. With
      // a general reason, even offline and unknown hosts are woken.
      if (h.kind == Kind::online && (p->second.kind == Kind::offline || p->second.kind == Kind::unknown))
        out.wakes.emplace_back(id, "tailnetOnline");
      else if (reason && h.kind != Kind::notOnTailnet)
        out.wakes.emplace_back(id, *reason);
    }
  }
  if (!tr.last_emitted || !tailnet_status_equal(*tr.last_emitted, st)) {
    out.changed = true;
    tr.last_emitted = st;
  }
  // The copy for last_read must be made before `st` is moved out on the next line.
  tr.last_read = std::make_pair(instant, st);
  out.status = std::move(st);
  return out;
}

TailnetRefresh tailnet_refresh_once(TailnetTracker& tr, const TailnetHosts& hosts, uint64_t now_ms,
                                    TailnetClock& clock,
                                    const std::function<std::optional<std::string>(const std::string&)>& resolve,
                                    const std::function<ToolResult()>& read_tool) {
  std::map<std::string, std::string> known;
  {
    std::lock_guard lk(tr.mu);
    known = tr.alias_hostnames;
  }
  // Child processes run with no tracker lock held.
  std::map<std::string, std::string> fresh;
  // A resolved hostname is reused while its alias stays listed, which saves an ssh run per
  // refresh. A failed lookup is not stored, so the next refresh tries again.
  for (const auto& [id, alias] : hosts) {
    if (auto it = known.find(alias); it != known.end()) {
      fresh[alias] = it->second;
    } else if (auto h = resolve ? resolve(alias) : std::nullopt) {
      fresh[alias] = *h;
    }
  }
  ToolResult tool = read_tool ? read_tool() : ToolResult{ToolNotInstalled{}};
  TailnetReading reading = tailnet_reading_from(tool, static_cast<int64_t>(now_ms));
  return tailnet_status_read(tr, clock.now(), hosts, std::move(fresh), reading, now_ms);
}

// ----- refresh and event -----

namespace {

class RealClock : public TailnetClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  uint64_t wall_ms() override { return time::unix_ms_now(); }
  void wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Clock::time_point deadline,
                  const std::function<bool()>& done) override {
    // The predicate form returns at once if `done` already holds, and goes back to waiting after a
    // spurious wakeup.
    cv.wait_until(lk, deadline, done);
  }
};

bool recent(const std::optional<Clock::time_point>& poll, Clock::time_point now, std::chrono::nanoseconds within) {
  if (!poll) return false;
  // A poll later than `now` counts as recent, because callers read the clock before taking the
  // lock and a poll may be noted in between. The limit is exclusive: with 15 s, an age of exactly
  // 15 s is not recent.
  return *poll > now || now - *poll < within;
}

}  // namespace

TailnetClock& tailnet_real_clock() {
  // A function-local static is initialized once, even with several threads, and its address suits
  // the default pointer in TailnetShared.
  static RealClock c;
  return c;
}

// The poll time is stored before the kick, so the woken step finds a recent consumer. Polls at 0,
// 5 and 20 s kick at 0, which has no predecessor, and at 20, where the gap is a full 15 s. The two
// mutexes are never held together.
void tailnet_note_state_poll(TailnetShared& sh) {
  auto now = sh.clock->now();
  std::optional<Clock::time_point> prev;
  {
    std::lock_guard lk(sh.poll_mu);
    prev = sh.last_state_poll;
    sh.last_state_poll = now;
  }
  if (prev && (*prev > now || now - *prev < sh.timings.poll_recent)) return;
  std::lock_guard lk(sh.signal_mu);
  // Set under signal_mu so that the waiting thread cannot miss it between testing the flag and
  // going to sleep.
  sh.kick = true;
  sh.signal_cv.notify_all();
}

// Both callers run this after releasing refresh_mu, so a slow callback does not hold up another
// refresh. Wakes are sent even when `changed` is false.
void tailnet_publish(const TailnetApp& app, const TailnetRefresh& r) {
  for (const auto& l : r.log_lines) log::write_line(l);
  if (r.changed && app.emit) {
    if (auto e = app.emit("agents:tailnet", tailnet_status_to_json(r.status)); !e)
      kit::warn("tailnet.emit_failed").kv("err", log::single_line(e.error()));
  }
  if (app.wake)
    for (const auto& [host, reason] : r.wakes) app.wake(host, reason);
}

TailnetStatus host_tailnet_status_body(TailnetShared& sh, const TailnetApp& app) {
  TailnetHosts hosts = app.host_list ? app.host_list() : TailnetHosts{};
  if (hosts.empty()) {
    TailnetStatus s;
    s.read_at_ms = sh.clock->wall_ms();
    return s;
  }
  TailnetRefresh r;
  {
    // Taken before the cache is checked, so a caller that waited for a running refresh can use its
    // result instead of running the tool again. Lock order is refresh_mu, then tracker.mu.
    std::lock_guard refresh(sh.refresh_mu);
    std::optional<TailnetStatus> cached;
    {
      auto now = sh.clock->now();
      std::lock_guard lk(sh.tracker.mu);
      if (sh.tracker.last_read && recent(sh.tracker.last_read->first, now, sh.timings.cache_fresh))
        cached = sh.tracker.last_read->second;
    }
    // The cache serves only if it covers the current hosts: sizes must agree and each listed id
    // must be present. A host just added therefore forces a refresh.
    if (cached && cached->hosts.size() == hosts.size()) {
      bool all = true;
      for (const auto& [id, alias] : hosts) all = all && cached->hosts.contains(id);
      if (all) return *cached;
    }
    r = tailnet_refresh_once(sh.tracker, hosts, sh.clock->wall_ms(), *sh.clock, app.resolve, app.read_tool);
  }
  tailnet_publish(app, r);
  return r.status;
}

// `parked` carries over between turns so that parking and resuming are logged once per change. A
// parked thread still wakes each period to check again.
void tailnet_refresh_step(TailnetShared& sh, const TailnetApp& app, bool& parked) {
  auto deadline = sh.clock->now() + sh.timings.period;
  {
    std::unique_lock lk(sh.signal_mu);
    sh.clock->wait_until(lk, sh.signal_cv, deadline, [&] { return sh.kick; });
    // Kicks that arrive during the wait merge into one. A kick during the refresh below stays set
    // and ends the next wait at once.
    sh.kick = false;
  }
  // Read again after the wait, which may have lasted the whole period, so the poll's age is
  // measured from the present.
  auto now = sh.clock->now();
  bool consumer;
  {
    std::lock_guard lk(sh.poll_mu);
    consumer = recent(sh.last_state_poll, now, sh.timings.poll_recent);
  }
  bool reconnect = app.some_link_not_ready && app.some_link_not_ready();
  if (!consumer && !reconnect) {
    if (!parked) {
      kit::info("tailnet.refresh").kv("state", "parked");
      parked = true;
    }
    return;
  }
  if (parked) kit::info("tailnet.refresh").kv("state", "resumed").kv("consumer", consumer).kv("reconnect", reconnect);
  TailnetHosts hosts = app.host_list ? app.host_list() : TailnetHosts{};
  if (!hosts.empty()) {
    TailnetRefresh r;
    {
      std::lock_guard refresh(sh.refresh_mu);
      r = tailnet_refresh_once(sh.tracker, hosts, sh.clock->wall_ms(), *sh.clock, app.resolve, app.read_tool);
    }
    tailnet_publish(app, r);
  }
  parked = false;
}

// Has no exit, so `sh` and `app` must live as long as the thread.
void tailnet_refresh_thread(TailnetShared& sh, const TailnetApp& app) {
  bool parked = false;
  while (true) tailnet_refresh_step(sh, app, parked);
}

}  // namespace quorrin::tailnet
