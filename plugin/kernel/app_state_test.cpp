#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "plugin/kernel/app_state.h"

namespace quorrin::agents {
namespace {

TEST(Poisonable, HolderThatThrowsPoisonsAndDataStaysReachable) {
  Poisonable<std::vector<int>> v;
  EXPECT_FALSE(v.lock().poisoned());
  EXPECT_THROW(
      {
        auto g = v.lock();
        g->push_back(1);
        throw std::runtime_error("mid-update");
      },
      std::runtime_error);
  EXPECT_TRUE(v.is_poisoned());
  auto g = v.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(g->size(), 1u);  // the half-done change is there for users that accept it
}

TEST(Poisonable, ExceptionCaughtInsideTheHolderOrTakenBeforeUnwindingDoesNotPoison) {
  Poisonable<int> v;
  {
    auto g = v.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
    *g = 2;
  }
  EXPECT_FALSE(v.is_poisoned());
  // A guard taken inside a destructor during unwinding, and released there,
  // did not fail while holding.
  struct Taker {
    Poisonable<int>& p;
    ~Taker() { *p.lock() = 3; }
  };
  try {
    Taker t{v};
    throw std::runtime_error("outer");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(v.is_poisoned());
  EXPECT_EQ(*v.lock(), 3);
}

TEST(Poisonable, PoisonedFromAnotherThreadIsSeenHere) {
  Poisonable<int> v;
  std::thread([&] {
    try {
      auto g = v.lock();
      throw 1;
    } catch (int) {
    }
  }).join();
  EXPECT_TRUE(v.lock().poisoned());
  v.clear_poison();
  EXPECT_FALSE(v.lock().poisoned());
}

TEST(KeyedLocks, SameKeySameLockNewKeyUnlocked) {
  KeyedMutexes r;
  auto a = r.get("a1");
  EXPECT_EQ(a, r.get("a1"));
  std::lock_guard held(*a);
  auto b = r.get("b2");  // the registry is not blocked by a held entry
  EXPECT_NE(a, b);
  EXPECT_TRUE(b->try_lock());
  b->unlock();
  EXPECT_EQ(r.size(), 2u);
}

// Two rooms' states, as the rooms declare theirs.
struct RoomA {
  int n = 7;
};
struct RoomB {
  std::atomic<int>* freed = nullptr;
  ~RoomB() {
    if (freed) ++*freed;
  }
};

TEST(RoomSlots, OneStatePerTypeMadeOnceFreedWithTheState) {
  std::atomic<int> freed{0};
  {
    AppState st;
    EXPECT_EQ(st.get<RoomA>().n, 7);
    st.get<RoomA>().n = 8;
    EXPECT_EQ(&st.get<RoomA>(), &st.get<RoomA>());
    EXPECT_EQ(st.get<RoomA>().n, 8);
    st.get<RoomB>().freed = &freed;
    EXPECT_NE(static_cast<void*>(&st.get<RoomA>()), static_cast<void*>(&st.get<RoomB>()));
    AppState other;  // each state has slots of its own
    EXPECT_EQ(other.get<RoomA>().n, 7);
  }
  EXPECT_EQ(freed.load(), 1);
}

TEST(RoomSlots, ThreadsRacingOnAnEmptySlotShareOneState) {
  AppState st;
  std::vector<RoomA*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &st.get<RoomA>(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen.front());
}

}  // namespace
}  // namespace quorrin::agents
