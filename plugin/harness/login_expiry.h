// How soon a Claude Code sign-in runs out: the refresh expiry Claude records
// in an account's credential file, judged against three days, behind one
// process-wide cache. Answers are kept for ten minutes; a read runs on its
// own thread, at most one per account, and a caller never waits longer than
// its time limit. A successful Claude sign-in empties the cache and moves
// its epoch on, so that a read started before it stores nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <string_view>
#include <unordered_map>

#include "base/json/fields.h"

namespace quorrin::harness {

inline constexpr uint64_t kExpiryWindowMs = 259200000;  // 72 hours
inline constexpr uint64_t kDayMs = 86400000;
inline constexpr std::chrono::seconds kExpiryFresh{600};
inline constexpr std::chrono::milliseconds kExpiryDeadline{2000};

struct LoginExpiry {
  uint64_t expires_at_ms = 0;
  uint32_t days_left = 0;
  bool operator==(const LoginExpiry&) const = default;
};
constexpr auto json_record(std::type_identity<LoginExpiry>) {
  return json::record<LoginExpiry>("login expiry", json::field("daysLeft", &LoginExpiry::days_left),
                                   json::field("expiresAtMs", &LoginExpiry::expires_at_ms));
}

// The answer for a refresh expiry `r` at wall-clock `now_ms`: none when it
// has passed or lies more than 72 hours ahead.
std::optional<LoginExpiry> login_expiry_judge(uint64_t r, uint64_t now_ms);
// The answer for a credential file's bytes.
std::optional<LoginExpiry> login_expiry_compute(std::string_view credentials, uint64_t now_ms);

// The bytes of the account's ".credentials.json" (none: no file).
using CredentialReader = std::function<std::optional<std::string>(const std::optional<std::string>& config_dir)>;

struct LoginExpiryClock {
  std::function<uint64_t()> wall_ms;
  std::function<std::chrono::steady_clock::time_point()> now;
};
LoginExpiryClock login_expiry_clock_system();

class LoginExpiryCache {
 public:
  explicit LoginExpiryCache(LoginExpiryClock clock = login_expiry_clock_system(),
                            std::function<bool(std::function<void()>)> thread_start = {});
  // A successful sign-in: every entry dropped, the epoch moved on.
  void clear();
  uint64_t epoch();
  // Reads started so far (a test's count).
  uint64_t reads_started();

  struct Entry {
    std::optional<LoginExpiry> answer;
    std::optional<std::chrono::steady_clock::time_point> read_at;
    std::optional<std::chrono::steady_clock::time_point> started_at;  // on the real clock
  };

 private:
  friend std::optional<LoginExpiry> login_expiry_read(LoginExpiryCache&, const std::optional<std::string>&,
                                                      CredentialReader, std::chrono::milliseconds);
  friend void login_expiry_fetch(LoginExpiryCache&, std::string key, std::optional<std::string> dir,
                                 CredentialReader reader, uint64_t epoch);
  LoginExpiryClock clock_;
  std::function<bool(std::function<void()>)> start_;
  std::mutex mu_;
  std::condition_variable woken_;
  uint32_t wake_ = 0;
  uint64_t epoch_ = 0;
  uint64_t reads_ = 0;
  std::unordered_map<std::string, Entry> entries_;
};

// The one cache of the process, made on first use.
LoginExpiryCache& login_expiry_cache();

// The answer for the account of `config_dir` (none: the default account):
// from a read younger than ten minutes, judged again now; else from a read
// this call starts or joins, waited for up to `limit`. A call that gets no
// answer in time logs the deadline line and answers none; the read goes on
// and serves later calls.
std::optional<LoginExpiry> login_expiry_read(LoginExpiryCache& cache, const std::optional<std::string>& config_dir,
                                             CredentialReader reader, std::chrono::milliseconds limit);
// The read thread's body: stores its answer unless the epoch moved on, and
// wakes every waiter either way.
void login_expiry_fetch(LoginExpiryCache& cache, std::string key, std::optional<std::string> dir,
                        CredentialReader reader, uint64_t epoch);

}  // namespace quorrin::harness
