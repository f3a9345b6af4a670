// The sign-in expiry judgement and its cache, on a fake clock and with
// readers that count their reads and can be slow.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "plugin/harness/login_expiry.h"

namespace quorrin::harness {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kNow = 1'800'000'000'000;

std::string creds(const std::string& refresh, const std::string& access = "") {
  std::string s = R"({"claudeAiOauth":{"accessToken":"t","refreshTokenExpiresAt":)" + refresh;
  if (!access.empty()) s += R"(,"expiresAt":)" + access;
  return s + "}}";
}

TEST(LoginExpiry, TheThreeDayAndOneDayEdges) {
  struct Case {
    std::string bytes;
    std::optional<uint32_t> days;
  };
  auto at = [](uint64_t left) { return std::to_string(kNow + left); };
  for (const auto& c : std::vector<Case>{
           {creds(at(kExpiryWindowMs)), 3},
           {creds(at(kExpiryWindowMs + 1)), std::nullopt},
           {creds(at(kDayMs)), 1},
           {creds(at(kDayMs + 1)), 2},
           {creds(at(36ull * 3600 * 1000)), 2},
           {creds(at(1)), 1},
           {creds(std::to_string(kNow)), std::nullopt},
           {creds(std::to_string(kNow - 5)), std::nullopt},
           // An access token that outlives the refresh token by more than three days.
           {creds(at(kDayMs), std::to_string(kNow + kDayMs + kExpiryWindowMs + 1)), std::nullopt},
           {creds(at(kDayMs), std::to_string(kNow + kDayMs + kExpiryWindowMs)), 1},
           {creds(at(kDayMs), "\"soon\""), 1},
           {creds("\"" + at(kDayMs) + "\""), std::nullopt},
           {creds(at(kDayMs) + ".5"), std::nullopt},
           {creds("-1"), std::nullopt},
           {R"({"claudeAiOauth":[]})", std::nullopt},
           {"not json", std::nullopt},
       }) {
    auto got = login_expiry_compute(c.bytes, kNow);
    EXPECT_EQ(got.has_value(), c.days.has_value()) << c.bytes;
    if (got && c.days) {
      EXPECT_EQ(got->days_left, *c.days) << c.bytes;
    }
  }
}

struct FakeClock {
  std::atomic<uint64_t> wall{kNow};
  std::atomic<int64_t> mono_ms{0};
  LoginExpiryClock clock() {
    return {[this] { return wall.load(); },
            [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mono_ms.load())); }};
  }
};

TEST(LoginExpiry, OneReadServesTenMinutesAndIsJudgedAgainEachCall) {
  FakeClock fc;
  LoginExpiryCache cache(fc.clock());
  std::atomic<int> reads{0};
  const uint64_t r = kNow + 60ull * 3600 * 1000;  // 2.5 days ahead
  CredentialReader reader = [&](const std::optional<std::string>&) -> std::optional<std::string> {
    ++reads;
    return creds(std::to_string(r));
  };
  auto a = login_expiry_read(cache, std::nullopt, reader, 2s);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (LoginExpiry{r, 3}));
  // Nine minutes later, a day on the wall clock: the stored expiry, judged now.
  fc.mono_ms += 9 * 60 * 1000;
  fc.wall += kDayMs;
  EXPECT_EQ(login_expiry_read(cache, std::nullopt, reader, 2s), (LoginExpiry{r, 2}));
  fc.wall = r;
  EXPECT_FALSE(login_expiry_read(cache, std::nullopt, reader, 2s).has_value());
  EXPECT_EQ(reads.load(), 1);
  // Another account reads on its own; past ten minutes it is read again.
  (void)login_expiry_read(cache, std::string("/bare"), reader, 2s);
  EXPECT_EQ(reads.load(), 2);
  fc.wall = kNow;
  fc.mono_ms += 601 * 1000;
  EXPECT_EQ(login_expiry_read(cache, std::nullopt, reader, 2s), (LoginExpiry{r, 3}));
  EXPECT_EQ(reads.load(), 3);
  // A sign-in empties the cache.
  cache.clear();
  (void)login_expiry_read(cache, std::nullopt, reader, 2s);
  EXPECT_EQ(reads.load(), 4);
}

TEST(LoginExpiry, ASlowReadGivesNoneThenItsCachedAnswer) {
  FakeClock fc;
  LoginExpiryCache cache(fc.clock());
  std::atomic<int> reads{0};
  const uint64_t r = kNow + kDayMs;
  CredentialReader slow = [&](const std::optional<std::string>&) -> std::optional<std::string> {
    ++reads;
    std::this_thread::sleep_for(3s);
    return creds(std::to_string(r));
  };
  auto t0 = std::chrono::steady_clock::now();
  std::optional<LoginExpiry> second;
  std::thread other([&] {
    std::this_thread::sleep_for(200ms);
    second = login_expiry_read(cache, std::nullopt, slow, 2s);
  });
  EXPECT_FALSE(login_expiry_read(cache, std::nullopt, slow, 2s).has_value());
  auto waited = std::chrono::steady_clock::now() - t0;
  other.join();
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 2800ms);
  // The second call waited no longer than the first read's start plus the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2800ms);
  EXPECT_FALSE(second.has_value());
  // Before the read ends: none at once, no second read.
  auto t1 = std::chrono::steady_clock::now();
  EXPECT_FALSE(login_expiry_read(cache, std::nullopt, slow, 2s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 300ms);
  std::this_thread::sleep_for(1500ms);
  t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(login_expiry_read(cache, std::nullopt, slow, 2s), (LoginExpiry{r, 1}));
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 300ms);
  EXPECT_EQ(reads.load(), 1);
}

TEST(LoginExpiry, ASignInDropsAReadInFlight) {
  FakeClock fc;
  // Counts reads whose result has been stored or dropped, so the check below
  // runs after the stale read has ended, however slow the machine.
  auto ended = std::make_shared<std::atomic<int>>(0);
  LoginExpiryCache cache(fc.clock(), [ended](std::function<void()> body) {
    std::thread([ended, body = std::move(body)] {
      body();
      ++*ended;
    }).detach();
    return true;
  });
  std::atomic<int> reads{0};
  CredentialReader slow = [&](const std::optional<std::string>&) -> std::optional<std::string> {
    ++reads;
    std::this_thread::sleep_for(600ms);
    return creds(std::to_string(kNow + kDayMs));
  };
  EXPECT_FALSE(login_expiry_read(cache, std::nullopt, slow, 100ms).has_value());
  cache.clear();
  for (int i = 0; i < 1000 && ended->load() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ended->load(), 1);
  // The stale read stored nothing: this call reads again.
  EXPECT_TRUE(login_expiry_read(cache, std::nullopt, slow, 2s).has_value());
  EXPECT_EQ(reads.load(), 2);
  EXPECT_EQ(cache.epoch(), 1u);
}

}  // namespace
}  // namespace quorrin::harness
