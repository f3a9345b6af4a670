// One W shared by every test of a suite: made before the first test, ended
// after the last (a gtest environment), and reached through the suite's
// pointer:
//   World* world = nullptr;
//   const auto* const kEnv = test_support::suite_world(world);
#pragma once

#include <gtest/gtest.h>

namespace quorrin::test_support {

template <class W>
class SuiteWorld : public ::testing::Environment {
 public:
  explicit SuiteWorld(W*& slot) : slot_(slot) {}
  void SetUp() override { slot_ = new W(); }
  void TearDown() override {
    delete slot_;
    slot_ = nullptr;
  }

 private:
  W*& slot_;
};

template <class W>
const ::testing::Environment* suite_world(W*& slot) {
  return ::testing::AddGlobalTestEnvironment(new SuiteWorld<W>(slot));
}

}  // namespace quorrin::test_support
