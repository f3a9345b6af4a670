// The engine runs on the allocator its build chose: jemalloc linked into
// the executable itself (the engine is copied to hosts that may not have
// the library), or the C library's in the sanitizer builds, whose runtimes
// replace malloc themselves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/testing/temp_dir.h"
#include "tests/support/engine_e2e.h"

namespace quorrin::test_support {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(MallocTune, TheServingEngineRunsOnTheAllocatorItsBuildLinked) {
  EngineE2eOptions o;
  o.binary = TILLERD_BIN;
  o.token = "malloc-tune-token-0123";
  o.temp_prefix = "quorrin-malloc-tune";
  // Asked this way, jemalloc names every source of settings it read as it
  // starts; the C library's allocator ignores the variable.
  o.env = {{"MALLOC_CONF", "confirm_conf:true"}};
  EngineE2e engine(std::move(o));
  EngineProcess* p = &engine.proc();

  std::string maps = read_file("/proc/" + std::to_string(p->pid()) + "/maps");
  ASSERT_THAT(maps, HasSubstr("libc.so"));
  EXPECT_THAT(maps, Not(HasSubstr("jemalloc"))) << "no allocator library may be loaded at run time";
  std::string out = p->output();
#if QUORRIN_JEMALLOC
  EXPECT_THAT(out, HasSubstr("<jemalloc>: -- Set conf value: confirm_conf:true"));
  // The settings built into the engine were found and taken.
  EXPECT_THAT(out, ContainsRegex("global variable malloc_conf\\): \"[a-z_]+:"));
  EXPECT_THAT(out, Not(HasSubstr("Invalid conf"))) << out;
#else
  EXPECT_THAT(out, Not(HasSubstr("<jemalloc>"))) << out;
#endif
}

}  // namespace
}  // namespace quorrin::test_support
