/*
 * Finds the tailscale program, runs it for its status and turns the JSON it prints into a typed
 * reading. Control passes from the path search to a run with a time limit, whose result is either
 * output or a one-word failure; parsing that output is a separate call, so it can be used on any
 * text without a process. Inside the parser a member of the wrong type throws a private exception,
 * which the parser catches and returns as "unparsed". The time and name readers at the end are
 * used by the parser on each node. No state is kept between calls.
 */
#include "plugin/hosts/tailscale_status.h"

#include <arpa/inet.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <system_error>

#include "base/text/utf8.h"
#include "kit/env.h"
#include "kit/subprocess.h"
#include "platform/search_path.h"
#include "plugin/transport/transport.h"
#include "base/text/digits.h"

namespace quorrin::tailnet {

namespace json = boost::json;
namespace stdfs = std::filesystem;

std::string_view tailnet_self_state_word(TailnetSelfState s) {
  switch (s) {
    case TailnetSelfState::running: return "running";
    case TailnetSelfState::stopped: return "stopped";
    case TailnetSelfState::needsLogin: return "needsLogin";
    case TailnetSelfState::starting: return "starting";
    case TailnetSelfState::notInstalled: return "notInstalled";
    case TailnetSelfState::unknown: break;
  }
  return "unknown";
}

// IPv4 is tried before IPv6, and v6 is set just before the second attempt, so the flag tells how
// the bytes are to be read. A host name gives nullopt, since inet_pton takes numeric forms and
// looks nothing up.
std::optional<IpAddress> ip_address_parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string t(text);
  IpAddress a;
  if (::inet_pton(AF_INET, t.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (::inet_pton(AF_INET6, t.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

namespace {

// The error_code overload does not throw: a missing path or an unreadable folder counts as no
// file, and the search goes on.
bool is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);  // links followed
}

// Keeps unset apart from set but empty, and copies the value because a later change of the
// environment may invalidate getenv's pointer.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<stdfs::path> tailscale_tool_path() {
  // A non-empty override is final: if it names no regular file the tool counts as not installed,
  // and neither Program Files nor PATH is tried. An empty one is ignored.
  if (auto v = kit::kit_env_var_os("TAILSCALE_BIN"); v && !v->empty()) {
    if (is_file(*v)) return stdfs::path(*v);
    return std::nullopt;
  }
  for (const char* var : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
    if (auto v = env(var)) {
      stdfs::path p = stdfs::path(*v) / "Tailscale" / "tailscale.exe";
      if (is_file(p)) return p;
    }
  }
  if (auto path = env("PATH")) {
    char sep = platform::search_path_rules().list_separator;
    size_t st = 0;
    // The bound is <= so that a separator at the end leaves one last, empty entry, which is
    // skipped like other empty entries rather than read as the current folder.
    while (st <= path->size()) {
      size_t e = path->find(sep, st);
      std::string dir = path->substr(st, e == std::string::npos ? std::string::npos : e - st);
      if (!dir.empty() && is_file(stdfs::path(dir) / "tailscale.exe")) return stdfs::path(dir) / "tailscale.exe";
      if (e == std::string::npos) break;
      st = e + 1;
    }
  }
  return std::nullopt;
}

// Failures are reduced to three words: "spawnFailed", "timeout" and "exit". Callers pass the word
// on unchanged, so renaming one changes what they report.
std::expected<std::string, std::string> tailnet_command_output(const platform::Command& cmd,
                                                               std::chrono::nanoseconds timeout) {
  kit::SubprocessOptions opts{.timeout = timeout,
                              .grace = std::chrono::milliseconds(250),
                              .stdout_cap = kToolStdoutCap,
                              .stderr_cap = 4096,
                              .stderr_keep_tail = false,
                              .stop_on_stdout_overflow = false};
  auto run = kit::subprocess_run(cmd, std::nullopt, opts);
  if (!run) {
    switch (run.error().kind) {
      case kit::RunError::Kind::Spawn: return std::unexpected(std::string("spawnFailed"));
      case kit::RunError::Kind::Stopped: return std::unexpected(std::string("timeout"));
      case kit::RunError::Kind::Wait: break;
    }
    return std::unexpected(std::string("exit"));
  }
  // Output cut at the cap is refused even after exit code 0, as half a JSON text is of no use. A
  // non-zero exit discards the output even when it would parse.
  if (run->exit_code != 0 || run->out.truncated) return std::unexpected(std::string("exit"));
  return text::utf8_lossy(run->out.bytes);
}

ToolResult tailscale_status_json(std::chrono::nanoseconds timeout) {
  auto tool = tailscale_tool_path();
  if (!tool) return ToolNotInstalled{};
  platform::Command cmd = transport::spawn_gate_check(tool->string());
  cmd.args = {"status", "--json"};
  auto out = tailnet_command_output(cmd, timeout);
  if (!out) return ToolFailed{out.error()};
  return ToolOutput{std::move(*out)};
}

namespace {

// Thrown by the readers below and caught in tailnet_status_parse; a new caller of these readers
// must catch it too.
struct Unreadable {};

// A member that may be missing or null; any other type than the wanted one
// makes the whole output unreadable.
const json::value* member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}
// Missing, null and "" all come back as an empty string; use opt_str where absence has to be told
// apart.
std::string str(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  if (!v) return {};
  if (!v->is_string()) throw Unreadable{};
  return std::string(v->get_string());
}
std::optional<std::string> opt_str(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw Unreadable{};
  return std::string(v->get_string());
}
bool boolean(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  if (!v) return false;
  if (!v->is_bool()) throw Unreadable{};
  return v->get_bool();
}
const json::object* node(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  if (!v) return nullptr;
  if (!v->is_object()) throw Unreadable{};
  return &v->get_object();
}

// A wrong type rejects the node, and with it the whole status, but a string with unusable content
// is milder: an address that does not parse is skipped, and a bad LastSeen leaves the time unset.
TailnetPeer peer_of(const json::value& v) {
  if (!v.is_object()) throw Unreadable{};
  const json::object& o = v.get_object();
  TailnetPeer p;
  if (auto ls = opt_str(o, "LastSeen")) p.last_seen_ms = rfc3339_to_unix_ms(*ls);
  if (const json::value* ips = member(o, "TailscaleIPs")) {
    if (!ips->is_array()) throw Unreadable{};
    for (const auto& e : ips->get_array()) {
      if (!e.is_string()) throw Unreadable{};
      if (auto a = ip_address_parse(std::string_view(e.get_string()))) p.addresses.push_back(*a);
    }
  }
  p.cur_addr = str(o, "CurAddr");
  p.relay = str(o, "Relay");
  p.peer_relay = str(o, "PeerRelay");
  if (auto d = opt_str(o, "DNSName")) p.dns_name = tailnet_dns_normalize(*d);
  p.online = boolean(o, "Online");
  p.active = boolean(o, "Active");
  // Read for the Self node only, but their types are checked on every node.
  (void)opt_str(o, "KeyExpiry");
  (void)boolean(o, "Expired");
  return p;
}

}  // namespace

std::expected<TailnetRead, std::string> tailnet_status_parse(std::string_view text, int64_t now_ms) {
  const std::string unparsed = "unparsed";
  std::error_code ec;
  json::parse_options po;
  // Bounds the nesting, so a text of endless opening brackets ends in a parse error instead of
  // exhausting the stack.
  po.max_depth = 64;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec, {}, po);
  if (ec || !v.is_object()) return std::unexpected(unparsed);
  const json::object& top = v.get_object();
  try {
    auto backend = opt_str(top, "BackendState");
    // BackendState is the one required member; a word not listed below is still a good reading,
    // with state unknown.
    if (!backend) return std::unexpected(unparsed);
    TailnetRead r;
    const std::string& b = *backend;
    if (b == "Running") r.self_state = TailnetSelfState::running;
    else if (b == "Stopped") r.self_state = TailnetSelfState::stopped;
    else if (b == "NeedsLogin" || b == "NeedsMachineAuth") r.self_state = TailnetSelfState::needsLogin;
    else if (b == "Starting" || b == "NoState") r.self_state = TailnetSelfState::starting;
    else r.self_state = TailnetSelfState::unknown;
    if (const json::object* self = node(top, "Self")) {
      (void)peer_of(top.find("Self")->value());  // its members' types are checked too
      // Expired takes precedence over KeyExpiry. With neither, or with a date the time reader
      // refuses, the days stay unset and the key counts as not expired.
      if (boolean(*self, "Expired")) {
        r.key_expires_in_days = 0;
        r.key_expired = true;
      } else if (auto ke = opt_str(*self, "KeyExpiry")) {
        if (auto ms = rfc3339_to_unix_ms(*ke)) {
          int64_t d = *ms - now_ms;
          if (d <= 0) {
            r.key_expires_in_days = 0;
            r.key_expired = true;
          } else {
            // Whole days, rounded down: 36 hours left is 129600000 / 86400000 = 1, and one second
            // left is 0 days with key_expired still false. Zero days alone therefore does not mean
            // expired.
            int64_t days = d / 86400000;
            r.key_expires_in_days = days > INT32_MAX ? -1 : static_cast<int32_t>(days);
          }
        }
      }
    }
    const json::value* peers = member(top, "Peer");
    if (peers && !peers->is_object()) throw Unreadable{};
    if (r.self_state == TailnetSelfState::running) {
      std::vector<TailnetPeer> list;
      if (peers)
        for (const auto& kv : peers->get_object()) list.push_back(peer_of(kv.value()));
      // Set even when the list is empty, so "running without peers" differs from "not running",
      // where peers stays unset and the nodes are just checked for types.
      r.peers = std::move(list);
    } else if (peers) {
      for (const auto& kv : peers->get_object()) (void)peer_of(kv.value());
    }
    return r;
  } catch (const Unreadable&) {
    return std::unexpected(unparsed);
  }
}

namespace {

bool digits(std::string_view s) { return text::all_digits(s); }
// A field `digits` has checked already, at most four digits.
int num(std::string_view s) { return static_cast<int>(text::digits_value(s).value_or(0)); }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end: January and February belong
  // to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For January and February 9 is added, for later months 3 is taken off, so March is 0; the
  // unsigned wrap of -3 cancels out. April gives (153 * 1 + 2) / 5 = 31 days before it.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::optional<int64_t> rfc3339_to_unix_ms(std::string_view t) {
  // Twenty characters are the 19 of date and time plus at least one of zone, which makes the fixed
  // indexes here and t[19] below valid.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' ||
      t[16] != ':')
    return std::nullopt;
  int64_t year;
  std::string_view y = t.substr(0, 4);
  if (digits(y)) {
    year = num(y);
  } else if ((y[0] == '+' || y[0] == '-') && digits(y.substr(1))) {
    year = num(y.substr(1));
    if (y[0] == '-') year = -year;
  } else {
    return std::nullopt;
  }
  for (size_t at : {5u, 8u, 11u, 14u, 17u})
    if (!digits(t.substr(at, 2))) return std::nullopt;
  int month = num(t.substr(5, 2)), day = num(t.substr(8, 2));
  int hour = num(t.substr(11, 2)), minute = num(t.substr(14, 2)), second = num(t.substr(17, 2));
  // The day is not checked against the month; the day count carries it over, so 2000-02-31 becomes
  // 2 March.
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  size_t i = 19;
  int64_t ms = 0;
  if (t[i] == '.') {
    ++i;
    size_t st = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == st) return std::nullopt;
    // Cut to milliseconds, not rounded, and padded on the right: ".123456" gives 123 and ".5"
    // gives 500.
    std::string frac(t.substr(st, std::min<size_t>(3, i - st)));
    while (frac.size() < 3) frac += '0';
    ms = num(frac);
  }
  std::string_view zone = t.substr(i);
  int64_t offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone.substr(1, 2)) && zone[3] == ':' &&
             digits(zone.substr(4, 2))) {
    offset = (num(zone.substr(1, 2)) * 60 + num(zone.substr(4, 2))) * 60;
    if (zone[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  // Local time minus its offset is UTC: 12:00 at -01:30 has offset -5400, and subtracting it gives
  // 13:30.
  int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                 hour * 3600 + minute * 60 + second - offset;
  // Times up to and including the epoch second count as no time, fraction or not. This drops the
  // year 0001 date that Go programs write for an unset time.
  if (secs <= 0) return std::nullopt;
  return secs * 1000 + ms;
}

// Strips all trailing dots and lowers ASCII letters, so names can be compared byte for byte; a
// text of dots alone is no name.
std::optional<std::string> tailnet_dns_normalize(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace quorrin::tailnet
