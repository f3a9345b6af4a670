// The wake-up a task waits on while other threads poke it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/runtime/runtime.h"

namespace quorrin::runtime {
namespace {

struct Threads {
  explicit Threads(int n) : work(asio::make_work_guard(io)) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Threads() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
};

template <class T>
T run_on(asio::any_io_executor ex, asio::awaitable<T> a) {
  auto f = asio::co_spawn(ex, std::move(a), asio::use_future);
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) ADD_FAILURE() << "the task never ended";
  return f.get();
}

// Producers on four threads bump a count and poke; the task, which re-checks
// the count after every wake, must see the last bump without another poke.
TEST(Wakeup, NoPokeFromAnyThreadIsLost) {
  Threads rt(4);
  auto strand = asio::make_strand(rt.io);
  auto wake = Wakeup::make(strand);
  constexpr int kPer = 20000, kProducers = 4;
  std::atomic<int> produced{0};
  auto consumer = [&]() -> asio::awaitable<int> {
    int wakes = 0;
    while (produced.load() < kPer * kProducers) {
      co_await wake->wait();
      ++wakes;
    }
    co_return wakes;
  };
  auto done = asio::co_spawn(strand, consumer(), asio::use_future);
  std::vector<std::thread> producers;
  auto poke = wake->waker();
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPer; ++i) {
        produced.fetch_add(1);
        poke();
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  int wakes = done.get();
  EXPECT_GE(wakes, 1);
  EXPECT_LE(wakes, kPer * kProducers);  // pokes while busy fold into one
}

TEST(Wakeup, DeadlinesAndKeptPokes) {
  Threads rt(2);
  auto strand = asio::make_strand(rt.io);
  auto wake = Wakeup::make(strand);

  // Nobody pokes: the deadline ends the wait.
  auto t0 = Clock::now();
  EXPECT_FALSE(run_on(strand, wake->wait_until(Clock::now() + std::chrono::milliseconds(30))));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(30));
  EXPECT_FALSE(run_on(strand, wake->wait_until(Clock::now() - std::chrono::seconds(1))));

  // A poke given while nobody waits, after waits that timed out, is kept
  // for the next wait.
  wake->poke();
  EXPECT_TRUE(run_on(strand, wake->wait_until(Clock::now() - std::chrono::seconds(1))));
  EXPECT_FALSE(run_on(strand, wake->wait_until(Clock::now() + std::chrono::milliseconds(5))));
  wake->poke();
  wake->poke();
  EXPECT_TRUE(run_on(strand, wake->wait_until(Clock::now() + std::chrono::seconds(30))));

  // Time-outs that fired after their waits ended do not end a later wait early.
  for (int i = 0; i < 20; ++i) {
    std::thread poker([&] { wake->poke(); });
    (void)run_on(strand, wake->wait_until(Clock::now() + std::chrono::microseconds(50 * i)));
    poker.join();
  }
  // What is still held (two signals at most) goes; each of these waits takes one.
  for (int i = 0; i < 4; ++i) (void)run_on(strand, wake->wait_until(Clock::now() - std::chrono::seconds(1)));
  t0 = Clock::now();
  EXPECT_FALSE(run_on(strand, wake->wait_until(Clock::now() + std::chrono::milliseconds(30))));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(30));

  // A poke during the wait ends it before its deadline.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wake->poke();
  });
  t0 = Clock::now();
  EXPECT_TRUE(run_on(strand, wake->wait_until(Clock::now() + std::chrono::seconds(30))));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  later.join();
}

// The signals are held in place (no separate buffer), in the order they came,
// two at most whatever the capacity asked for; runs of one signal and
// changes between signals both keep their order.
TEST(SignalChannel, HoldsTwoSignalsInOrder) {
  asio::io_context io;
  SignalChannel ch(io.get_executor(), 5);
  auto drain = [&] {
    std::vector<error_code> got;
    while (ch.try_receive([&](error_code e) { got.push_back(e); })) {
    }
    return got;
  };
  for (const auto& [first, second] : std::vector<std::pair<error_code, error_code>>{
           {error_code{}, asio::error::timed_out},
           {asio::error::timed_out, error_code{}},
           {error_code{}, error_code{}},
       }) {
    EXPECT_TRUE(ch.try_send(first));
    EXPECT_TRUE(ch.try_send(second));
    EXPECT_FALSE(ch.try_send(error_code{}));
    std::vector<error_code> got = drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], first);
    EXPECT_EQ(got[1], second);
  }
  // A waiting receive takes a signal sent later.
  std::optional<error_code> got;
  ch.async_receive([&](error_code e) { got = e; });
  EXPECT_TRUE(ch.try_send(asio::error::timed_out));
  io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, asio::error::timed_out);
  EXPECT_TRUE(drain().empty());
}

}  // namespace
}  // namespace quorrin::runtime
