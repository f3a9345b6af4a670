/*
 * Turns a credential file into a "days left" answer and caches it per account. A caller takes a
 * fresh cached answer or else starts or joins a background read, then sleeps until it is woken or
 * its time runs out. The read works without the lock and takes it only to store its result. One
 * mutex guards the entries and counters; the epoch tells a read whether the cache was cleared
 * while it ran.
 */
#include "plugin/harness/login_expiry.h"

#include <pthread.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <limits>
#include <thread>

#include "kit/log.h"

namespace quorrin::harness {

namespace bj = boost::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Boost.JSON holds a parsed integer as signed when it fits and as unsigned above that, so both
// kinds are checked. Fractions and quoted numbers give none.
std::optional<uint64_t> non_negative_int(const bj::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<uint64_t>(v.get_int64());
  return std::nullopt;
}

std::string_view scope_word(const std::optional<std::string>& dir) { return dir ? "bare" : "account"; }

bool expiry_thread_start(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      ::pthread_setname_np(::pthread_self(), "login-expiry-read");
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    // The thread could not be created; the caller then undoes its "started" mark.
    return false;
  }
}

}  // namespace

std::optional<LoginExpiry> login_expiry_judge(uint64_t r, uint64_t now_ms) {
  if (r <= now_ms) return std::nullopt;
  uint64_t left = r - now_ms;
  if (left > kExpiryWindowMs) return std::nullopt;
  // Rounds up to whole days: 86400000 ms left gives 1 and 86400001 gives 2. With the window check
  // above, the result is 1 to 3.
  return LoginExpiry{r, static_cast<uint32_t>((left + kDayMs - 1) / kDayMs)};
}

std::optional<LoginExpiry> login_expiry_compute(std::string_view credentials, uint64_t now_ms) {
  boost::system::error_code ec;
  bj::value v = bj::parse(credentials, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* oauth = v.as_object().if_contains("claudeAiOauth");
  if (!oauth || !oauth->is_object()) return std::nullopt;
  const auto* rv = oauth->as_object().if_contains("refreshTokenExpiresAt");
  if (!rv) return std::nullopt;
  auto r = non_negative_int(*rv);
  if (!r) return std::nullopt;
  if (const auto* ev = oauth->as_object().if_contains("expiresAt")) {
    if (auto e = non_negative_int(*ev)) {
      // An access expiry more than 72 hours past the refresh expiry makes the record give no
      // answer. The sum stops at the largest value instead of wrapping round to a small bound.
      uint64_t bound = *r > std::numeric_limits<uint64_t>::max() - kExpiryWindowMs ? std::numeric_limits<uint64_t>::max()
                                                                                    : *r + kExpiryWindowMs;
      if (*e > bound) return std::nullopt;
    }
  }
  return login_expiry_judge(*r, now_ms);
}

LoginExpiryClock login_expiry_clock_system() {
  return {[] {
            return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
          },
          [] { return SteadyClock::now(); }};
}

LoginExpiryCache::LoginExpiryCache(LoginExpiryClock clock, std::function<bool(std::function<void()>)> thread_start)
    : clock_(std::move(clock)), start_(thread_start ? std::move(thread_start) : expiry_thread_start) {}

void LoginExpiryCache::clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
  // Reads already running carry the old number and will store nothing.
  ++epoch_;
  ++wake_;
  woken_.notify_all();
}

uint64_t LoginExpiryCache::epoch() {
  std::lock_guard lk(mu_);
  return epoch_;
}

uint64_t LoginExpiryCache::reads_started() {
  std::lock_guard lk(mu_);
  return reads_;
}

LoginExpiryCache& login_expiry_cache() {
  static LoginExpiryCache cache;
  return cache;
}

void login_expiry_fetch(LoginExpiryCache& cache, std::string key, std::optional<std::string> dir,
                        CredentialReader reader, uint64_t epoch) {
  std::optional<std::string> bytes;
  try {
    bytes = reader(dir);
  } catch (...) {
    // A reader that throws counts as one that found no file. That empty answer is cached for ten
    // minutes too.
    bytes.reset();
  }
  std::optional<LoginExpiry> answer = bytes ? login_expiry_compute(*bytes, cache.clock_.wall_ms()) : std::nullopt;
  std::lock_guard lk(cache.mu_);
  if (cache.epoch_ == epoch) {
    auto& e = cache.entries_[key];
    e.answer = answer;
    e.read_at = cache.clock_.now();
    e.started_at.reset();
    if (answer) kit::warn("gui.login_expiry").kv("days_left", answer->days_left).kv("scope", scope_word(dir));
  }
  ++cache.wake_;
  cache.woken_.notify_all();
}

std::optional<LoginExpiry> login_expiry_read(LoginExpiryCache& cache, const std::optional<std::string>& config_dir,
                                             CredentialReader reader, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  const std::string key = config_dir.value_or("");
  std::unique_lock lk(cache.mu_);
  while (true) {
    // Looked up afresh on each pass, because a clear during the wait destroys the entry a kept
    // reference would point to.
    auto& e = cache.entries_[key];
    if (e.read_at && cache.clock_.now() - *e.read_at < kExpiryFresh) {
      if (!e.answer) return std::nullopt;
      return login_expiry_judge(e.answer->expires_at_ms, cache.clock_.wall_ms());
    }
    if (!e.started_at) {
      e.started_at = SteadyClock::now();
      ++cache.reads_;
      uint64_t epoch = cache.epoch_;
      // Called with the mutex held, so the starter must not run the body on this thread: the body
      // locks the same mutex. The cache is captured by reference and must outlive the read.
      bool started = cache.start_([&cache, key, config_dir, reader, epoch] {
        login_expiry_fetch(cache, key, config_dir, reader, epoch);
      });
      if (!started) {
        e.started_at.reset();
        return std::nullopt;
      }
    }
    // Joining a read that began 200 ms ago with a 2000 ms limit waits at most 1800 ms; one older
    // than the limit is not waited for.
    auto until = std::min(deadline, *e.started_at + limit);
    if (SteadyClock::now() >= until) break;
    uint32_t seen = cache.wake_;
    cache.woken_.wait_until(lk, until, [&] { return cache.wake_ != seen; });
  }
  kit::warn("gui.login_expiry")
      .kv("outcome", "deadline")
      .kv("scope", scope_word(config_dir))
      .kv("deadline_ms", static_cast<uint64_t>(limit.count()));
  return std::nullopt;
}

}  // namespace quorrin::harness
