#include "plugin/chat/quota_fetch.h"

#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>

#include "base/text/space.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "kit/env.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/transport.h"
#include "base/text/digits.h"

namespace quorrin::agents::chat {

namespace bj = boost::json;
namespace stdfs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kQuotaFreshMs = 120ull * 1000;
constexpr uint64_t kQuotaKeptMs = 12ull * 3600 * 1000;
constexpr size_t kDistroFileMax = 65536;
constexpr std::string_view kStatusMarker = "\nvuvudazid_http_status=";
constexpr std::string_view kUsagePath = "/api/oauth/usage";

// The script reads one byte past the limit, so a larger file shows as such.
constexpr std::string_view kDistroReadScript =
    "d=${1:-$HOME/.claude}; f=\"$d/$2\"; [ -f \"$f\" ] && [ ! -L \"$f\" ] || exit 3; stat -c %Y -- \"$f\" && exec "
    "head -c 65537 -- \"$f\"";

std::optional<uint64_t> quota_decimal(std::string_view s) {
  return text::decimal_value(s);
}

enum class FetchOutcome : uint8_t { ok, no_token, unreachable, refused, unparsed };

std::string_view outcome_word(FetchOutcome o) {
  switch (o) {
    case FetchOutcome::ok: return "ok";
    case FetchOutcome::no_token: return "no-token";
    case FetchOutcome::unreachable: return "unreachable";
    case FetchOutcome::refused: return "refused";
    case FetchOutcome::unparsed: return "unparsed";
  }
  return "unparsed";
}

// The account's sign-in token, trimmed; none when there is no usable one.
std::optional<std::string> quota_token_of(const std::optional<QuotaDistroFile>& creds) {
  if (!creds) return std::nullopt;
  boost::system::error_code ec;
  bj::value v = bj::parse(creds->bytes, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const bj::value* oauth = v.get_object().if_contains("claudeAiOauth");
  if (!oauth || !oauth->is_object()) return std::nullopt;
  const bj::value* tok = oauth->get_object().if_contains("accessToken");
  if (!tok || !tok->is_string()) return std::nullopt;
  std::string_view t = text::trim_unicode_space(std::string_view(tok->get_string()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string cache_text(const SharedCache& c) {
  bj::object o;
  auto opt = [](const std::optional<uint64_t>& v) { return v ? bj::value(*v) : bj::value(nullptr); };
  o["fetchedAtMs"] = opt(c.fetched_at_ms);
  o["retryAfterMs"] = opt(c.retry_after_ms);
  o["failures"] = c.failures;
  o["attemptedAtMs"] = opt(c.attempted_at_ms);
  o["snapshot"] = c.snapshot ? quota_snapshot_json(*c.snapshot, c.snapshot->age_ms) : bj::value(nullptr);
  return bj::serialize(o);
}

// Writes the entry to the shared file, keeping what another instance of the
// app recorded there later than this one. Failures are not reported: the
// file is only a cache.
void quota_cache_write(const QuotaState& s, const stdfs::path& file, uint64_t now_ms) {
  SharedCache out;
  out.fetched_at_ms = s.fetched_at_ms;
  out.snapshot = s.snapshot;
  out.retry_after_ms = s.retry_after_ms;
  out.failures = s.failures;
  out.attempted_at_ms = s.attempted_at_ms;
  if (auto cur = quota_cache_read(file)) {
    if (cur->fetched_at_ms) {
      const uint64_t age = now_ms > *cur->fetched_at_ms ? now_ms - *cur->fetched_at_ms : 0;
      if (age <= kQuotaKeptMs && (!out.fetched_at_ms || *out.fetched_at_ms < *cur->fetched_at_ms)) {
        out.fetched_at_ms = cur->fetched_at_ms;
        out.snapshot = cur->snapshot;
      }
    }
    if (cur->attempted_at_ms && (!out.attempted_at_ms || *out.attempted_at_ms < *cur->attempted_at_ms)) {
      out.retry_after_ms = cur->retry_after_ms;
      out.failures = cur->failures;
      out.attempted_at_ms = cur->attempted_at_ms;
    }
  }
  stdfs::path tmp = file;
  tmp.replace_extension("tmp" + std::to_string(::getpid()));
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << cache_text(out);
    f.flush();
    if (!f) {
      f.close();
      std::error_code ec;
      stdfs::remove(tmp, ec);
      return;
    }
  }
  std::error_code ec;
  stdfs::rename(tmp, file, ec);
  if (ec) stdfs::remove(tmp, ec);
}

class ProviderRefresher final : public QuotaRefresher {
 public:
  void run(QuotaTable& table, const std::string& key, const std::optional<std::string>& config_dir,
           const std::optional<stdfs::path>& cache_file) override {
    quota_fetch(table, key, config_dir, cache_file, quota_fetch_deps_system());
  }
};

}  // namespace

QuotaRefresher& quota_refresher_default() {
  static ProviderRefresher r;
  return r;
}

std::optional<QuotaDistroFile> quota_distro_read(const std::optional<std::string>& dir, std::string_view name) {
  const auto t0 = SteadyClock::now();
  std::string_view file_word = name == ".credentials.json" ? "credentials" : "usage_cache";
  auto done = [&](std::string_view outcome) {
    kit::debug("quota.distro_read").kv("file", file_word).kv("outcome", outcome).kv("took_ms",
                                                                                   time::whole_ms(SteadyClock::now() - t0));
  };
  auto cmd = transport::transport_ssh_command(
      transport::transport_this_pc_wsl(),
      {"sh", "-c", std::string(kDistroReadScript), "vuvudazid-read-claude", dir.value_or(""), std::string(name)});
  if (!cmd) {
    done("unreachable");
    return std::nullopt;
  }
  kit::SubprocessOptions opts{.timeout = std::chrono::seconds(10),
                              .grace = transport::kGrace,
                              .stdout_cap = 65569,
                              .stderr_cap = 65536,
                              .stderr_keep_tail = true,
                              .stop_on_stdout_overflow = false};
  auto run = kit::subprocess_run(*cmd, std::nullopt, opts);
  if (!run) {
    if (run.error().kind == kit::RunError::Kind::Stopped)
      kit::warn("remote.timed_out").kv("op", "remote exec").kv("budget_ms", 10000);
    done("unreachable");
    return std::nullopt;
  }
  if (run->exit_code != 0) {
    done(run->exit_code == 3 ? "missing" : "failed");
    return std::nullopt;
  }
  done("ok");
  const std::string& out = run->out.bytes;
  size_t nl = out.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  auto mtime = quota_decimal(text::trim_unicode_space(std::string_view(out).substr(0, nl)));
  if (!mtime) return std::nullopt;
  std::string bytes = out.substr(nl + 1);
  if (bytes.size() > kDistroFileMax || run->out.truncated) return std::nullopt;
  return QuotaDistroFile{*mtime, std::move(bytes)};
}

std::optional<QuotaSnapshot> quota_usage_parse(std::string_view bytes) {
  boost::system::error_code ec;
  bj::value v = bj::parse(bytes, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const bj::value* limits = v.get_object().if_contains("limits");
  if (!limits || !limits->is_array()) return std::nullopt;
  QuotaSnapshot snap;
  for (const bj::value& el : limits->get_array()) {
    if (!el.is_object()) continue;
    const bj::object& o = el.get_object();
    const bj::value* pct = o.if_contains("percent");
    if (!pct || !pct->is_number()) continue;
    QuotaWindow w;
    w.percent = pct->to_number<double>();
    if (const bj::value* r = o.if_contains("resets_at"); r && r->is_string()) w.resets_at = std::string(r->get_string());
    const bj::value* kind = o.if_contains("kind");
    if (!kind || !kind->is_string()) continue;
    std::string_view k = kind->get_string();
    if (k == "session") {
      snap.five_hour = std::move(w);
    } else if (k == "weekly_all") {
      snap.seven_day = std::move(w);
    } else if (k == "weekly_scoped") {
      const bj::value* scope = o.if_contains("scope");
      const bj::value* model = scope && scope->is_object() ? scope->get_object().if_contains("model") : nullptr;
      const bj::value* name = model && model->is_object() ? model->get_object().if_contains("display_name") : nullptr;
      if (name && name->is_string()) w.label = std::string(name->get_string());
      snap.scoped = std::move(w);
    }
  }
  return snap;
}

std::string quota_curl_escape(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

QuotaAnswer quota_answer_split(std::string_view out) {
  if (out.size() > kStatusMarker.size() - 1) {
    size_t at = out.rfind(kStatusMarker);
    if (at != std::string_view::npos) {
      std::string_view rest = out.substr(at + kStatusMarker.size());
      if (rest.ends_with('\n')) rest.remove_suffix(1);
      if (text::utf8_valid(rest)) {
        if (auto n = quota_decimal(rest); n && *n <= std::numeric_limits<uint16_t>::max())
          return QuotaAnswer{static_cast<uint16_t>(*n), out.substr(0, at)};
      }
    }
  }
  return QuotaAnswer{std::nullopt, out};
}

uint64_t quota_backoff_s(uint32_t failures, bool refused) {
  const uint64_t base = refused ? 60 : 5;
  const uint64_t cap = refused ? 900 : 120;
  const uint32_t e = std::min<uint32_t>(failures == 0 ? 0 : failures - 1, 16);
  return std::min<uint64_t>(base << e, cap);
}

std::string quota_api_base() {
  auto v = kit::kit_env_var("QUOTA_API_BASE");
  return v && !v->empty() ? *v : std::string("https://api.anthropic.com");
}

std::optional<std::string> quota_usage_request(std::string_view base, std::string_view token) {
  std::string url(base);
  while (url.ends_with('/')) url.pop_back();
  url += kUsagePath;
  platform::Command cmd = transport::spawn_gate_check("curl");
  cmd.args = {"-sS", "--max-time", "4", "-w", "\nvuvudazid_http_status=%{http_code}\n", "-K", "-", url};
  // The token reaches curl only through its standard input.
  std::string config = "header = \"Authorization: Bearer " + quota_curl_escape(token) +
                       "\"\nheader = \"anthropic-beta: oauth-2025-04-20\"\n";
  kit::SubprocessOptions opts{.timeout = std::chrono::seconds(10),
                              .grace = transport::kGrace,
                              .stdout_cap = 1u << 20,
                              .stderr_cap = 0,
                              .stderr_keep_tail = false,
                              .stop_on_stdout_overflow = true};
  auto run = kit::subprocess_run(cmd, config, opts);
  if (!run || !run->stdin_complete || run->exit_code != 0 || run->out.truncated) return std::nullopt;
  return std::move(run->out.bytes);
}

QuotaFetchDeps quota_fetch_deps_system() {
  QuotaFetchDeps d;
  d.clock = quota_clock_system();
  d.distro_read = quota_distro_read;
  d.request = [](std::string_view token) { return quota_usage_request(quota_api_base(), token); };
  return d;
}

void quota_fetch(QuotaTable& table, const std::string& key, const std::optional<std::string>& config_dir,
                 const std::optional<stdfs::path>& cache_file, const QuotaFetchDeps& deps) {
  // 1. The default account's status-line tracker may already know.
  if (!config_dir) {
    auto cached = deps.distro_read(std::nullopt, "claude_usage_tracker/oauth_usage.json");
    if (cached) {
      if (auto snap = quota_usage_parse(cached->bytes)) {
        SharedCache rec;
        const uint64_t ms = cached->mtime_s > std::numeric_limits<uint64_t>::max() / 1000
                                ? std::numeric_limits<uint64_t>::max()
                                : cached->mtime_s * 1000;
        rec.fetched_at_ms = ms;
        rec.snapshot = std::move(*snap);
        std::lock_guard lk(table.mu);
        QuotaState& s = table.entries[key];
        const auto now = deps.clock.now();
        quota_state_merge(s, rec, deps.clock.wall_ms(), now);
        const bool barred = s.retry_after && now < *s.retry_after;
        const bool fresh = s.fetched && now - *s.fetched < std::chrono::milliseconds(kQuotaFreshMs);
        if (barred || fresh) {
          s.refreshing = false;
          kit::info("gui.quota").kv("outcome", "adopted").kv("source", "distro_statusline");
          return;
        }
      }
    }
  }
  // 2. The account's token; 3. the request; 4. its answer.
  FetchOutcome outcome = FetchOutcome::no_token;
  std::optional<uint16_t> status;
  std::optional<QuotaSnapshot> snapshot;
  auto token = quota_token_of(deps.distro_read(config_dir, ".credentials.json"));
  if (token) {
    auto out = deps.request(*token);
    if (!out) {
      outcome = FetchOutcome::unreachable;
    } else {
      QuotaAnswer a = quota_answer_split(*out);
      if (a.status && (*a.status < 200 || *a.status > 299)) {
        outcome = FetchOutcome::refused;
        status = a.status;
      } else if ((snapshot = quota_usage_parse(a.body))) {
        outcome = FetchOutcome::ok;
      } else {
        outcome = FetchOutcome::unparsed;
      }
    }
  }
  // 5. The outcome, under the lock; 6. the shared file.
  std::lock_guard lk(table.mu);
  QuotaState& s = table.entries[key];
  const uint64_t now_ms = deps.clock.wall_ms();
  const auto now = deps.clock.now();
  s.refreshing = false;
  s.attempted_at_ms = now_ms;
  if (outcome == FetchOutcome::ok) {
    s.snapshot = std::move(snapshot);
    s.fetched = now;
    s.fetched_at_ms = now_ms;
    s.retry_after.reset();
    s.retry_after_ms.reset();
    s.failures = 0;
    kit::info("gui.quota")
        .kv("outcome", "ok")
        .kv("token", "present")
        .kv("five_hour", s.snapshot->five_hour.has_value())
        .kv("seven_day", s.snapshot->seven_day.has_value())
        .kv("scoped", s.snapshot->scoped.has_value());
  } else {
    if (s.failures < std::numeric_limits<uint32_t>::max()) s.failures += 1;
    const uint64_t wait_s = quota_backoff_s(s.failures, outcome == FetchOutcome::refused);
    s.retry_after = now + std::chrono::seconds(wait_s);
    s.retry_after_ms = now_ms + wait_s * 1000;
    log::Line line(outcome == FetchOutcome::no_token ? log::Level::info : log::Level::warn, "gui.quota");
    line.kv("outcome", outcome_word(outcome));
    if (status) line.kv("status", *status);
    line.kv("token", outcome == FetchOutcome::no_token ? "absent" : "present")
        .kv("failures", s.failures)
        .kv("retry_in_s", wait_s);
  }
  if (cache_file) quota_cache_write(s, *cache_file, now_ms);
}

}  // namespace quorrin::agents::chat
