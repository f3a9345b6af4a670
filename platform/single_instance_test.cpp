#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "platform/process_wait.h"
#include "tests/support/host_accounts.h"

namespace quorrin::platform {
namespace {

using namespace std::chrono_literals;

class RuntimeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.emplace("quorrin-si");
    dir = tmp->path();
  }
  void TearDown() override { tmp.reset(); }
  std::optional<test_support::TempDir> tmp;
  std::filesystem::path dir;
};

// A child process that takes the mutex and then waits to be killed; with a
// leftover time, it first starts a child of its own that keeps every
// descriptor, the lock's among them, and ends by itself that long after.
// Gives its pid once it holds the mutex (or -1).
pid_t mutex_holder_start(const std::filesystem::path& dir, std::string_view name,
                         std::chrono::milliseconds leftover = {}) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    auto m = NamedMutex::create(dir, name);
    char c = (m && m->second == NamedMutex::Created::first) ? 'y' : 'n';
    if (leftover.count() > 0 && ::fork() == 0) {
      ::usleep(static_cast<useconds_t>(std::chrono::microseconds(leftover).count()));
      ::_exit(0);
    }
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  char c = 0;
  const bool held = ::read(ready[0], &c, 1) == 1 && c == 'y';
  ::close(ready[0]);
  ::close(ready[1]);
  if (held) return pid;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

TEST_F(RuntimeDir, MutexIsHeldUntilItsHolderDiesHoweverItDies) {
  constexpr std::string_view name = "Local\\com.quorrin.nightly-single-instance";
  // A child takes the mutex and is killed with SIGKILL while holding it.
  pid_t pid = mutex_holder_start(dir, name);
  ASSERT_GT(pid, 0);
  auto second = NamedMutex::create(dir, name);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->second, NamedMutex::Created::already_exists);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  auto third = NamedMutex::create(dir, name);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->second, NamedMutex::Created::first);
  // Two handles in one process exclude each other too.
  auto fourth = NamedMutex::create(dir, name);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->second, NamedMutex::Created::already_exists);
}

// A holder killed while a program it was starting still has copies of its
// descriptors (between that program's fork and its exec): the lock outlives
// the holder for a while. The next process waits for it and is the first;
// it does not hand its start to the dead one. A holder that runs is still
// met at once.
TEST_F(RuntimeDir, AHolderKilledWhileItsChildKeepsItsDescriptorsStillLetsTheNextProcessBeFirst) {
  constexpr std::string_view name = "Local\\com.quorrin.nightly-single-instance";
  constexpr auto kLeftover = 400ms;
  pid_t holder = mutex_holder_start(dir, name, kLeftover);
  ASSERT_GT(holder, 0);
  auto t0 = std::chrono::steady_clock::now();
  auto while_alive = NamedMutex::create(dir, name);
  ASSERT_TRUE(while_alive);
  EXPECT_EQ(while_alive->second, NamedMutex::Created::already_exists);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kLeftover / 2);  // no wait for a holder that runs
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  auto next = NamedMutex::create(dir, name);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->second, NamedMutex::Created::first);
  // And it holds it as a live holder does.
  auto after = NamedMutex::create(dir, name);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->second, NamedMutex::Created::already_exists);
}

TEST_F(RuntimeDir, MappingCarriesBytesAndStartsZeroedForANewFirstProcess) {
  {
    auto m = NamedMapping::create(dir, "Local\\x-request");
    ASSERT_TRUE(m);
    auto other = NamedMapping::open(dir, "Local\\x-request");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->with_view([](std::span<uint8_t, 128> b) { b[0] = 3; std::memcpy(&b[1], "abc", 3); }));
    uint8_t seen[4] = {};
    ASSERT_TRUE(m->with_view([&](std::span<uint8_t, 128> b) { std::memcpy(seen, b.data(), 4); }));
    EXPECT_EQ(seen[0], 3);
    EXPECT_EQ(std::memcmp(seen + 1, "abc", 3), 0);
  }
  auto again = NamedMapping::create(dir, "Local\\x-request");
  ASSERT_TRUE(again);
  bool zero = true;
  ASSERT_TRUE(again->with_view([&](std::span<uint8_t, 128> b) {
    for (auto x : b) zero = zero && x == 0;
  }));
  EXPECT_TRUE(zero);
  EXPECT_FALSE(NamedMapping::open(dir, "Local\\missing"));
}

TEST_F(RuntimeDir, EventResetsItselfAndSetsBeforeAWaitCountOnce) {
  auto ev = NamedEvent::create(dir, "Local\\x-show-window");
  ASSERT_TRUE(ev);
  auto other = NamedEvent::open(dir, "Local\\x-show-window");
  ASSERT_TRUE(other);
  auto w = ev->wait(50ms);
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  ASSERT_TRUE(other->set());
  ASSERT_TRUE(other->set());
  ASSERT_TRUE(other->set());
  w = ev->wait(2000ms);
  ASSERT_TRUE(w);
  EXPECT_TRUE(*w);
  w = ev->wait(50ms);
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  // A waiter on another thread is woken by a set.
  std::thread t([&] { (void)other->set(); });
  w = ev->wait(5000ms);
  t.join();
  ASSERT_TRUE(w);
  EXPECT_TRUE(*w);
  // Another runtime folder has another event.
  EXPECT_NE(NamedEvent::system_name(dir, "Local\\x"), NamedEvent::system_name(dir / "b", "Local\\x"));
  NamedEvent::remove(dir, "Local\\x-show-window");
  EXPECT_FALSE(NamedEvent::open(dir, "Local\\x-show-window"));
}

struct MapEnvironment : Environment {
  std::map<std::string, std::string, std::less<>> vars;
  std::optional<std::string> get(std::string_view name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
};

// Without XDG_RUNTIME_DIR, another local user who made "quorrin-<uid>" in
// the system's temporary folder first (open to all, or private to them)
// turns off no single instance: two starts of this user on the same
// folders meet in a private folder of this user's own, and the second
// finds the first. The starts run in a mount namespace whose /tmp is a
// folder of the test, so the machine's /tmp is never touched.
TEST(RuntimeDirSquat, AnotherUsersFolderInTheTempFolderLeavesOneInstance) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test adds a local user and a mount namespace";
  if (std::system("command -v useradd >/dev/null && command -v userdel >/dev/null && command -v runuser >/dev/null") != 0)
    GTEST_SKIP() << "needs useradd, userdel and runuser";
  test_support::TempDir dir{"qr-si-squat", test_support::temp_dir_others_reach()};
  ::chmod(dir.path().c_str(), 0755);
  // Once a start's /tmp is the shared folder, "/tmp/<name>" there is
  // "<shared>/<name>" here.
  const std::filesystem::path shared = dir.path() / "tmp", home = shared / "home", inner_home = "/tmp/home";
  ::mkdir(shared.c_str(), 0755);
  ::chmod(shared.c_str(), 01777);
  ::mkdir(home.c_str(), 0700);
  std::random_device rd;
  const std::string user = "qrsi" + std::to_string(::getpid() % 100000) + "x" + std::to_string(rd() % 100000);
  ASSERT_EQ(test_support::host_account_change("useradd --no-create-home --no-user-group --shell /usr/sbin/nologin " +
                                               user + " >/dev/null 2>&1"),
            0)
      << user;
  struct Remove {
    std::string user;
    ~Remove() { (void)test_support::host_account_change("userdel " + user + " >/dev/null 2>&1"); }
  } remove{user};
  const std::string own = "quorrin-" + std::to_string(::getuid());
  const std::filesystem::path theirs = shared / own;
  for (const char* mode : {"0777", "0700"}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove_all(theirs);
    std::filesystem::remove_all(home / ".cache");
    ASSERT_EQ(std::system(("runuser -u " + user + " -- mkdir -m " + mode + " '" + theirs.string() + "'").c_str()), 0);
    // Each start: its runtime folder and whether it came first ("first" or
    // "second"), or why it has none; the first holds its mutex until ended.
    auto start = [&](const std::filesystem::path& report) -> pid_t {
      pid_t pid = ::fork();
      if (pid != 0) return pid;
      std::ofstream out(report);
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(shared.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) {
        out << "namespace: " << std::strerror(errno) << std::endl;
        ::_exit(1);
      }
      MapEnvironment env;
      env.vars["HOME"] = inner_home.string();
      auto rd = runtime_dir(env);
      if (!rd) {
        out << "no runtime folder: " << rd.error().message() << std::endl;
        ::_exit(1);
      }
      auto m = NamedMutex::create(*rd, "Local\\QuorrinSquatTest");
      if (!m) {
        out << "no mutex: " << m.error().message() << std::endl;
        ::_exit(1);
      }
      out << rd->string() << " " << (m->second == NamedMutex::Created::first ? "first" : "second") << std::endl;
      if (m->second == NamedMutex::Created::first)
        for (;;) ::pause();
      ::_exit(0);
    };
    auto said = [](const std::filesystem::path& report) { return fs::read_file(report).value_or(""); };
    const std::filesystem::path one = dir.path() / "one", two = dir.path() / "two";
    std::filesystem::remove(one);
    std::filesystem::remove(two);
    pid_t first = start(one);
    ASSERT_GT(first, 0);
    struct End {
      pid_t pid;
      ~End() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } end{first};
    for (int i = 0; i < 2000 && !said(one).ends_with("\n"); ++i) std::this_thread::sleep_for(5ms);
    const std::filesystem::path mine = home / ".cache" / own, inner_mine = inner_home / ".cache" / own;
    ASSERT_EQ(said(one), inner_mine.string() + " first\n");
    pid_t second = start(two);
    ASSERT_GT(second, 0);
    int st = 0;
    ASSERT_EQ(::waitpid(second, &st, 0), second);
    EXPECT_EQ(said(two), inner_mine.string() + " second\n");
    struct stat s {};
    ASSERT_EQ(::lstat(mine.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 0700u);
    EXPECT_EQ(s.st_uid, ::getuid());
    // Their folder is left as it was.
    ASSERT_EQ(::lstat(theirs.c_str(), &s), 0);
    EXPECT_NE(s.st_uid, ::getuid());
  }
  std::filesystem::remove_all(theirs);
}

TEST(ProcessWait, ExitTimeoutAndMissingProcess) {
  pid_t quick = ::fork();
  if (quick == 0) {
    ::usleep(100 * 1000);
    ::_exit(0);
  }
  EXPECT_EQ(process_wait_exit(static_cast<uint32_t>(quick), 10000ms), ProcessWait::exited);
  ::waitpid(quick, nullptr, 0);
  pid_t slow = ::fork();
  if (slow == 0) {
    for (;;) ::pause();
  }
  EXPECT_EQ(process_wait_exit(static_cast<uint32_t>(slow), 100ms), ProcessWait::timed_out);
  ::kill(slow, SIGKILL);
  ::waitpid(slow, nullptr, 0);
  EXPECT_EQ(process_wait_exit(static_cast<uint32_t>(slow), 100ms), ProcessWait::not_opened);
  EXPECT_EQ(process_wait_exit(0, 100ms), ProcessWait::not_opened);
}

}  // namespace
}  // namespace quorrin::platform
