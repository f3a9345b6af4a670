// This PC's own distribution through the real quorrin's IPC and event
// socket: made on a fresh wsl.exe stand-in from its image (in namespaces of
// its own, so its root's useradd, sudoers and /bin/sh never reach this
// machine), with its progress, its marker, its upgrade at a restart, two
// apps making it at once, and a drive too small for it.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <regex>
#include <sys/stat.h>

#include "tests/e2e/app/app_e2e.h"
#include "tests/support/app_sandbox.h"

namespace quorrin::app {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test_support::AppSandbox;

std::string slurp(const stdfs::path& p) { return fs::read_file(p).value_or(""); }

struct DistroE2e : testing::Test {
  AppSandbox box{"quorrin-distro-e2e"};
  stdfs::path local = box.root / "local";
  stdfs::path ps = box.root / "ps";
  stdfs::path image = box.root / "image";

  void SetUp() override {
    stdfs::create_directories(box.wsl());
    stdfs::create_directories(ps);
    stdfs::create_directories(image / "usr/local/bin");
    // The pinned Claude Code CLI the tests install with npm, as the image's.
    stdfs::create_symlink(stdfs::path(SOURCE_DIR) / "tests/harness/node_modules/.bin/claude",
                          image / "usr/local/bin/claude");
    std::ofstream(ps / "free-mb") << "40960\n";
  }

  test_support::AppEnv env(std::string user = "John Smith") {
    auto e = box.standin_env(STANDINS_DIR);
    e[0].second = std::string(STANDINS_DIR) + "/powershell:" + *e[0].second;
    e.push_back({"LOCALAPPDATA", local.string()});
    e.push_back({"USERNAME", user});
    e.push_back({"QUORRIN_POWERSHELL_STANDIN_ROOT", ps.string()});
    e.push_back({"QUORRIN_WSL_STANDIN_IMAGE", image.string()});
    return e;
  }

  // The progress events until "ready" (or the time runs out).
  static std::vector<std::pair<std::string, int64_t>> progress_until_ready(test_support::WsClient& ws,
                                                                          std::chrono::seconds limit = 120s) {
    std::vector<std::pair<std::string, int64_t>> seen;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto v = page_event_read(ws, 200ms);
      if (!v || v->at("event") != "distro://progress") continue;
      const auto& p = v->at("payload").as_object();
      seen.emplace_back(std::string(p.at("step").as_string()), p.at("pct").as_int64());
      if (seen.back().first == "ready") break;
    }
    return seen;
  }
};

TEST_F(DistroE2e, AFreshStandInIsMadeReadyWithItsProgressAndMarkerAndNothingOfItReachesThisMachine) {
  // Other tests may add and remove accounts on this machine meanwhile: only
  // the distribution's own user must never appear here.
  ASSERT_EQ(("\n" + slurp("/etc/passwd")).find("\njohn_smith:"), std::string::npos);
  struct stat sh_before{};
  ASSERT_EQ(::lstat("/bin/sh", &sh_before), 0);
  box.start(QUORRIN_BIN, env());
  EXPECT_EQ(box.ok("plugin:agents|distro_status", {}), bj::parse(R"({"state":"absent","distro":"Quorrin"})"));
  auto ws = box.events();
  ASSERT_TRUE(ws);
  auto first = box.ok("plugin:agents|distro_create", {});
  EXPECT_EQ(first, bj::parse(R"({"state":"creating","distro":"Quorrin"})"));
  // A second create while the first runs only says its step.
  auto second = box.ok("plugin:agents|distro_create", {});
  EXPECT_TRUE(second == bj::parse(R"({"state":"creating","distro":"Quorrin"})") ||
              second == bj::parse(R"({"state":"provisioning","distro":"Quorrin"})"))
      << second;
  auto seen = progress_until_ready(*ws);
  std::vector<std::pair<std::string, int64_t>> want = {
      {"install", 10}, {"user", 40}, {"provision", 60}, {"marker", 90}, {"ready", 100}};
  EXPECT_EQ(seen, want) << box.log_text();

  const std::string marker = slurp(box.distro() / "etc/quorrin/distro.json");
  EXPECT_TRUE(std::regex_match(
      marker, std::regex(R"(\{"schemaVersion":1,"provisionRevision":2,"generation":"2","createdAtMs":[0-9]{13},"image":"Ubuntu-24\.04"\})")))
      << marker;
  EXPECT_FALSE(stdfs::exists(local / "quorrin/wsl/Quorrin.creating"));
  EXPECT_TRUE(stdfs::exists(local / "quorrin/wsl/Quorrin/ext4.vhdx"));
  wait_for([&] { return box.log_text().find("distro.create outcome=ok") != std::string::npos; }, 10s);
  EXPECT_NE(box.log_text().find("distro.create outcome=ok"), std::string::npos) << box.log_text();
  auto ready = box.ok("plugin:agents|distro_status", {});
  EXPECT_EQ(ready, bj::parse(R"({"state":"ready","distro":"Quorrin","revision":2,"generation":"2","user":"john_smith"})"));

  // Its root's work stayed in its own folders.
  EXPECT_NE(slurp(box.distro() / "etc/passwd").find("john_smith:"), std::string::npos);
  EXPECT_EQ(slurp(box.distro() / "etc/sudoers.d/90-quorrin"), "john_smith ALL=(ALL) NOPASSWD:ALL\n");
  EXPECT_NE(slurp(box.distro() / "etc/wsl.conf").find("default=john_smith\n"), std::string::npos);
  EXPECT_EQ(stdfs::read_symlink(box.distro() / "usr/bin/sh"), "/bin/bash");
  EXPECT_EQ(("\n" + slurp("/etc/passwd")).find("\njohn_smith:"), std::string::npos);
  EXPECT_FALSE(stdfs::exists("/etc/sudoers.d/90-quorrin"));
  struct stat sh_after{};
  ASSERT_EQ(::lstat("/bin/sh", &sh_after), 0);
  EXPECT_EQ(sh_after.st_ino, sh_before.st_ino);
  EXPECT_FALSE(stdfs::exists("/home/john_smith"));

  // Ready already: a create finds nothing to do and sends no event.
  EXPECT_EQ(box.ok("plugin:agents|distro_create", {}), bj::parse(R"({"state":"creating","distro":"Quorrin"})"));
  EXPECT_EQ(count_events(*ws, "distro://progress", 2s), 0);

  // Removed: the name must match to the letter; then it goes, disk and all,
  // and a new one can be made in its place.
  EXPECT_EQ(box.refusal("plugin:agents|distro_remove", {{"confirm", "quorrin"}}), "confirmMismatch");
  EXPECT_TRUE(stdfs::exists(box.distro()));
  EXPECT_EQ(box.ok("plugin:agents|distro_remove", {{"confirm", "Quorrin"}}),
            bj::parse(R"({"state":"absent","distro":"Quorrin"})"));
  EXPECT_FALSE(stdfs::exists(box.distro()));
  EXPECT_FALSE(stdfs::exists(local / "quorrin/wsl/Quorrin"));
  EXPECT_EQ(box.ok("plugin:agents|distro_status", {}), bj::parse(R"({"state":"absent","distro":"Quorrin"})"));
  box.ok("plugin:agents|distro_create", {});
  EXPECT_EQ(progress_until_ready(*ws).size(), 5u) << box.log_text();
}

// The app runs commands in its distribution side by side (a user's set-up
// while a sync looks in): each one's writes to /etc hold while others start.
TEST_F(DistroE2e, CommandsRunningAtOnceInTheDistributionLeaveEachOthersWritesWhole) {
  const std::string wsl = std::string(STANDINS_DIR) + "/wsl.exe";
  const std::string q = "QUORRIN_WSL_STANDIN_ROOT='" + box.wsl().string() + "' '" + wsl + "'";
  ASSERT_EQ(std::system((q + " --install Ubuntu-24.04 --name Quorrin --location '" + (local / "d").string() +
                         "' --web-download --no-launch >/dev/null").c_str()),
            0);
  for (int round = 0; round < 6; ++round) {
    const std::string user = "u" + std::to_string(round);
    const std::string script = "(for k in $(seq 1 20); do " + q + " -d Quorrin -u root -e true & done; wait) 2>/dev/null & " +
                               q + " -d Quorrin -u root -e sh -c 'useradd -m " + user + " && echo " + user +
                               " > /etc/" + user + "'; rc=$?; wait; exit $rc";
    EXPECT_EQ(std::system(script.c_str()), 0) << user;
  }
  const std::string passwd = slurp(box.distro() / "etc/passwd");
  for (int round = 0; round < 6; ++round) {
    EXPECT_NE(passwd.find("u" + std::to_string(round) + ":"), std::string::npos) << passwd;
    EXPECT_EQ(slurp(box.distro() / ("etc/u" + std::to_string(round))), "u" + std::to_string(round) + "\n");
  }
}

// A useradd on this machine holds its account files' locks while the
// distribution's root adds its own user: the distribution's accounts are its
// own, so neither waits on the other. This machine's /etc is a private
// overlay of the test's, so the lock it holds reaches no other test.
TEST_F(DistroE2e, ThisMachinesAccountLocksDoNotLockTheDistributionsAccounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private /etc";
  const std::string wsl = std::string(STANDINS_DIR) + "/wsl.exe";
  const std::string q = "QUORRIN_WSL_STANDIN_ROOT='" + box.wsl().string() + "' '" + wsl + "'";
  ASSERT_EQ(std::system((q + " --install Ubuntu-24.04 --name Quorrin --location '" + (local / "d").string() +
                         "' --web-download --no-launch >/dev/null").c_str()),
            0);
  const stdfs::path etc = box.root / "machine-etc";
  for (const char* d : {"upper", "work"}) stdfs::create_directories(etc / d);
  // The distribution's root adds one user, then, while every lock name is
  // held by a live process of this machine (as concurrent useradds would
  // hold them), adds another in the same command: it takes the same locks a
  // second time.
  const std::string go = (box.root / "go").string(), held = (box.root / "held").string();
  const stdfs::path script = box.root / "held-locks.sh";
  std::ofstream(script) << "set -e\nmount --make-rprivate /\n"
                        << "mount -t overlay overlay -o lowerdir=/etc,upperdir=" << (etc / "upper").string()
                        << ",workdir=" << (etc / "work").string() << " /etc\n"
                        << "sleep 30 & holder=$!\nset +e\n"
                        << q << " -d Quorrin -u root -e sh -c \"useradd -m ana && : > " << go
                        << " && for i in \\$(seq 500); do [ -e " << held << " ] && break; sleep 0.01; done"
                        << " && useradd -m ben\" 2>&1 & cmd=$!\n"
                        << "for i in $(seq 500); do [ -e " << go << " ] && break; sleep 0.01; done\n"
                        << "for f in passwd shadow group gshadow subuid subgid; do echo $holder > /etc/$f.lock; done\n"
                        << ": > " << held << "\nwait $cmd; rc=$?\nkill $holder; exit $rc\n";
  EXPECT_EQ(std::system(("unshare -m sh '" + script.string() + "'").c_str()), 0);
  for (const char* u : {"\nana:", "\nben:"}) {
    EXPECT_NE(slurp(box.distro() / "etc/passwd").find(u), std::string::npos) << u;
    EXPECT_EQ(slurp("/etc/passwd").find(u), std::string::npos) << u;
  }
  EXPECT_TRUE(stdfs::exists(etc / "upper/shadow.lock"));  // held in the private /etc, not this machine's
}

// Called by this machine's root, the distribution gives a user's home its
// caller once: only a real folder of its own, and nothing reached from it
// through a link. A home that is a link to another user's folder, and a
// link in a home, leave the files there as they were.
TEST_F(DistroE2e, TakingAHomeOverNeverFollowsALinkOutOfTheDistribution) {
  if (::geteuid() != 0) GTEST_SKIP() << "the take-over is only a root caller's";
  const std::string wsl = std::string(STANDINS_DIR) + "/wsl.exe";
  const std::string q = "QUORRIN_WSL_STANDIN_ROOT='" + box.wsl().string() + "' '" + wsl + "'";
  ASSERT_EQ(std::system((q + " --install Ubuntu-24.04 --name Quorrin --location '" + (local / "d").string() +
                         "' --web-download --no-launch >/dev/null").c_str()),
            0);
  ASSERT_EQ(std::system((q + " -d Quorrin -u root -e sh -c 'useradd -m ana && useradd -m ben'").c_str()), 0);
  struct stat st{};
  ASSERT_EQ(::lstat((box.distro() / "home/ana").c_str(), &st), 0);
  const uid_t ana = st.st_uid;
  ASSERT_NE(ana, 0u);
  // Folders outside the distribution that the account's id owns.
  auto owned_outside = [&](const std::string& name) {
    const stdfs::path out = box.root / name;
    stdfs::create_directories(out / "deep");
    std::ofstream(out / "deep/file") << "theirs\n";
    for (const auto& p : {out, out / "deep", out / "deep/file"}) EXPECT_EQ(::lchown(p.c_str(), ana, ana), 0);
    return out;
  };
  auto owner = [](const stdfs::path& p) {
    struct stat s{};
    return ::lstat(p.c_str(), &s) == 0 ? s.st_uid : static_cast<uid_t>(-1);
  };
  // ana's home is a link, the account's own, to such a folder.
  const stdfs::path far = owned_outside("far");
  stdfs::remove_all(box.distro() / "home/ana");
  stdfs::create_directory_symlink(far, box.distro() / "home/ana");
  ASSERT_EQ(::lchown((box.distro() / "home/ana").c_str(), ana, ana), 0);
  // ben's home is real and holds a link to another.
  ASSERT_EQ(::lstat((box.distro() / "home/ben").c_str(), &st), 0);
  const uid_t ben = st.st_uid;
  const stdfs::path near = owned_outside("near");
  for (const auto& p : {near, near / "deep", near / "deep/file"}) ASSERT_EQ(::lchown(p.c_str(), ben, ben), 0);
  stdfs::create_directory_symlink(near, box.distro() / "home/ben/out");
  ASSERT_EQ(::lchown((box.distro() / "home/ben/out").c_str(), ben, ben), 0);
  std::ofstream(box.distro() / "home/ben/notes") << "mine\n";
  ASSERT_EQ(::lchown((box.distro() / "home/ben/notes").c_str(), ben, ben), 0);

  for (const char* user : {"ana", "ben"})
    (void)std::system((q + " -d Quorrin -u " + user + " -e true 2>/dev/null").c_str());
  for (const auto& p : {far, far / "deep", far / "deep/file"}) EXPECT_EQ(owner(p), ana) << p;
  for (const auto& p : {near, near / "deep", near / "deep/file"}) EXPECT_EQ(owner(p), ben) << p;
  // What lies in ben's real home is the caller's now, the link as itself.
  for (const char* p : {"home/ben", "home/ben/notes", "home/ben/out"}) EXPECT_EQ(owner(box.distro() / p), 0u) << p;
}

TEST_F(DistroE2e, ARestartUpgradesRevisionOneSilentlyKeepingItsCreationTime) {
  box.start(QUORRIN_BIN, env("Åsa"));
  auto ws = box.events();
  ASSERT_TRUE(ws);
  box.ok("plugin:agents|distro_create", {});
  ASSERT_EQ(progress_until_ready(*ws).size(), 5u) << box.log_text();
  const stdfs::path marker = box.distro() / "etc/quorrin/distro.json";
  {
    std::ofstream(marker, std::ios::trunc)
        << R"({"schemaVersion":1,"provisionRevision":1,"generation":"1","createdAtMs":1700000000000,"image":"Ubuntu-24.04"})";
  }
  box.stop();
  box.start(QUORRIN_BIN, env("Åsa"));
  auto ws2 = box.events();
  ASSERT_TRUE(wait_for([&] { return slurp(marker).find("\"provisionRevision\":2") != std::string::npos; }, 60s))
      << box.log_text();
  EXPECT_EQ(slurp(marker),
            R"({"schemaVersion":1,"provisionRevision":2,"generation":"2","createdAtMs":1700000000000,"image":"Ubuntu-24.04"})");
  EXPECT_TRUE(wait_for([&] { return box.log_text().find("distro.upgraded from=1 to=2") != std::string::npos; }, 10s));
  EXPECT_EQ(count_events(*ws2, "distro://progress", 1s), 0);
  EXPECT_EQ(box.ok("plugin:agents|distro_status", {}).at("user"), "_sa");
}

TEST_F(DistroE2e, TwoAppsMakeItOnceAndASmallDriveIsRefusedWithItsFigures) {
  AppSandbox other{"quorrin-distro-e2e2", test_support::SandboxLayout::flat};
  auto e = env();
  // The second app shares this one's Windows side: its wsl.exe root and its
  // LOCALAPPDATA.
  box.start(QUORRIN_BIN, e);
  other.start(QUORRIN_BIN, e);
  auto ws1 = box.events();
  auto ws2 = other.events();
  ASSERT_TRUE(ws1 && ws2);
  box.ok("plugin:agents|distro_create", {});
  other.ok("plugin:agents|distro_create", {});
  ASSERT_TRUE(wait_for([&] {
    return box.log_text().find("distro.create outcome=") != std::string::npos &&
           other.log_text().find("distro.create outcome=") != std::string::npos;
  }, 120s)) << box.log_text() << other.log_text();
  auto installs = [](const std::string& log) { return log.find("distro.create outcome=ok") != std::string::npos; };
  EXPECT_TRUE(installs(box.log_text()) && installs(other.log_text()));
  int step_install = 0;
  for (auto* ws : {ws1.get(), ws2.get()}) {
    while (auto v = page_event_read(*ws, 300ms))
      if (v->at("event") == "distro://progress" && v->at("payload").at("step") == "install") ++step_install;
  }
  EXPECT_EQ(step_install, 1);

  // A new distribution needs 3072 MiB.
  ASSERT_TRUE(stdfs::remove_all(box.distro()) > 0);
  std::ofstream(ps / "free-mb", std::ios::trunc) << "812\n";
  EXPECT_EQ(box.refusal("plugin:agents|distro_create", {}), "insufficientDisk needed_mb=3072 free_mb=812");
}

}  // namespace
}  // namespace quorrin::app
