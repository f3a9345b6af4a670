#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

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

TEST(InstanceDeclaration, ReplacingTheSlotUnlocksAndDeletesThePreviousFile) {
  auto dir = std::filesystem::path(testing::TempDir()) / ("decl-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto open_locked = [&](const std::string& name) {
    auto p = dir / name;
    int fd = ::open(p.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    return InstanceDeclaration(p, name, fd);
  };
  AppState st;
  st.declaration.lock()->emplace(open_locked("one.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "one.json"));
  {
    auto g = st.declaration.lock();
    g->reset();
    g->emplace(open_locked("two.json"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "one.json"));
  // Another open file description cannot lock the live declaration.
  int probe = ::open((dir / "two.json").c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
  close(probe);
  st.declaration.lock()->reset();
  EXPECT_FALSE(std::filesystem::exists(dir / "two.json"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorrin::agents
