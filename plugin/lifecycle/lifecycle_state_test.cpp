/*
 * Checks with real lock files that resetting the declaration's slot deletes the file it declared,
 * and that the file of a live declaration stays locked.
 */
#include "plugin/lifecycle/lifecycle_state.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "plugin/kernel/app_state.h"

namespace quorrin::agents {
namespace {

TEST(InstanceDeclaration, ReplacingTheSlotUnlocksAndDeletesThePreviousFile) {
  // The process id in the folder's name keeps two runs of the tests at the same time apart.
  auto dir = std::filesystem::path(testing::TempDir()) / ("decl-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto open_locked = [&](const std::string& name) {
    auto p = dir / name;
    int fd = ::open(p.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    // The locked descriptor goes into the declaration and is not closed here, as closing it would
    // end the lock.
    return InstanceDeclaration(p, name, fd);
  };
  AppState st;
  st.get<LifecycleState>().declaration.lock()->emplace(open_locked("one.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "one.json"));
  {
    auto g = st.get<LifecycleState>().declaration.lock();
    // The old declaration goes before the new file is opened, all under one hold of the slot's
    // lock.
    g->reset();
    g->emplace(open_locked("two.json"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "one.json"));
  // Another open file description cannot lock the live declaration.
  int probe = ::open((dir / "two.json").c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0);
  close(probe);
  st.get<LifecycleState>().declaration.lock()->reset();
  EXPECT_FALSE(std::filesystem::exists(dir / "two.json"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorrin::agents
