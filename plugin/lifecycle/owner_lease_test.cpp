// Owner leases over real lock files: two registries stand for two app
// instances (flock locks belong to open files, so they exclude each other
// within one process as between two).
#include "plugin/agent_place/owner_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/fs/fs.h"
#include "base/testing/temp_dir.h"
#include "plugin/vuvudazid/test_support.h"
#include "plugin/agent_place/place_state.h"

namespace quorrin::agents {
namespace {

namespace stdfs = std::filesystem;
using Kind = ClaimOutcome::Kind;
using vuvudazid::testing::any_line;

// Both states work on the same owners folder, but each has its own lease registry, so `a` and `b`
// meet only through the lock files. uses() and holds_file() look the id up with at(), which throws
// when there is no entry, so a test has to claim the id first.
struct Leases : ::testing::Test {
  test_support::TempDir dir{"owner-lease"};
  AppState a, b;
  stdfs::path owners() const { return dir.path() / "runtime" / "owners"; }
  std::expected<stdfs::path, std::string> where() const { return owners(); }
  stdfs::path file(std::string_view id) const { return owners() / (std::string(id) + ".lock"); }
  // 1 free, 0 locked by someone, -1 not openable.
  int probe(std::string_view id) const {
    // Opened without O_CREAT, so a missing file gives -1 and is not made by the probe. Closing the
    // descriptor gives back a lock the probe may have won, which leaves a free file free.
    int fd = ::open(file(id).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    int r = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
    ::close(fd);
    return r;
  }
  // The marker text tells a file that cannot be read from one that is empty.
  std::string text(std::string_view id) const { return fs::read_file(file(id)).value_or("<none>"); }
  uint32_t uses(AppState& st, const std::string& id) { return st.get<PlaceState>().owner_leases.lock()->at(id).holds; }
  bool holds_file(AppState& st, const std::string& id) { return st.get<PlaceState>().owner_leases.lock()->at(id).holds_file(); }
};

TEST_F(Leases, HoldRefusesASecondInstanceWithItsNameAndTheReleaseFreesTheFile) {
  vuvudazid::testing::LogCapture logs;
  ASSERT_EQ(agent_owner_claim(a, where(), "ag1").kind, Kind::Held);
  EXPECT_EQ(text("ag1"), "Quorrin Daruziz");
  EXPECT_EQ(probe("ag1"), 0);
  // A second claim here touches nothing and logs nothing.
  { std::ofstream(file("ag1"), std::ios::app) << "  "; }
  (void)logs.take();
  EXPECT_EQ(agent_owner_claim(a, where(), "ag1").kind, Kind::Held);
  // The two appended blanks serve as a tracer: a repeated claim that wrote the name again would
  // have lost them.
  EXPECT_EQ(text("ag1"), "Quorrin Daruziz  ");
  EXPECT_TRUE(logs.take().empty());

  auto refused = agent_owner_claim(b, where(), "ag1");
  EXPECT_EQ(refused.kind, Kind::Refused);
  // The name comes from the lock file, which now ends in two blanks, and the word carries it
  // without them.
  EXPECT_EQ(agent_check_owner(refused), "agentOwnedElsewhere:Quorrin Daruziz");
  EXPECT_TRUE(any_line(logs.take(), "agent.owner refused agent=ag1 held_by=Quorrin Daruziz"));
  EXPECT_FALSE(agent_owner_lease_held(b, "ag1"));

  // Giving the lease up unlocks the file but neither deletes nor empties it. A name in the file
  // therefore does not prove that someone holds it; the lock decides, and `b` can claim the id
  // although the old text is still there.
  ASSERT_TRUE(agent_owner_lease_remove(a, "ag1"));
  EXPECT_TRUE(any_line(logs.take(), "agent.owner released agent=ag1"));
  EXPECT_EQ(probe("ag1"), 1);
  EXPECT_EQ(text("ag1"), "Quorrin Daruziz  ") << "the file is left as it is";
  EXPECT_EQ(agent_owner_claim(b, where(), "ag1").kind, Kind::Held);
}

TEST_F(Leases, AHolderWithoutANameIsUnknown) {
  stdfs::create_directories(owners());
  int fd = ::open(file("ag2").c_str(), O_RDWR | O_CREAT, 0600);
  // A blank and a line break are all the file holds, which leaves no name once trimmed. The word
  // then has no ":name" part, and the log says "unknown". The lock is held by the test's own
  // descriptor, not by a registry.
  ASSERT_EQ(::write(fd, " \n", 2), 2);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  vuvudazid::testing::LogCapture logs;
  auto r = agent_owner_claim(a, where(), "ag2");
  EXPECT_EQ(agent_check_owner(r), "agentOwnedElsewhere");
  EXPECT_TRUE(any_line(logs.take(), "held_by=unknown"));
  ::close(fd);
}

// Walks one entry through the claim modes: delegating records it without locking or writing the
// file, keeping leaves it as it is, and holding turns it into a locked one.
TEST_F(Leases, DelegateKeepAndHoldMoveBetweenDelegatedAndHeld) {
  stdfs::create_directories(owners());
  { std::ofstream(file("ag3")) << "old text"; }
  vuvudazid::testing::LogCapture logs;
  ASSERT_EQ(agent_owner_claim(a, where(), "ag3", ClaimMode::Delegate).kind, Kind::Held);
  // The claim reports Held although no lock was taken: the outcome says that the claim stands, not
  // that the file is locked.
  EXPECT_FALSE(holds_file(a, "ag3"));
  EXPECT_EQ(probe("ag3"), 1);
  EXPECT_EQ(text("ag3"), "old text");
  EXPECT_TRUE(any_line(logs.take(), "agent.owner delegated agent=ag3 to=engine reason=free"));
  ASSERT_EQ(agent_owner_claim(a, where(), "ag3", ClaimMode::Delegate).kind, Kind::Held);
  EXPECT_TRUE(logs.take().empty()) << "a repeated delegation logs nothing more";
  // keep over a delegated entry stays delegated; keep with no entry holds.
  ASSERT_EQ(agent_owner_claim(a, where(), "ag3", ClaimMode::Keep).kind, Kind::Held);
  EXPECT_FALSE(holds_file(a, "ag3"));
  ASSERT_EQ(agent_owner_claim(a, where(), "ag4", ClaimMode::Keep).kind, Kind::Held);
  EXPECT_TRUE(holds_file(a, "ag4"));
  // hold over the delegated entry takes the lock and keeps its uses.
  ASSERT_TRUE(agent_owner_lease_acquire(a, "ag3"));
  ASSERT_TRUE(agent_owner_lease_acquire(a, "ag3"));
  ASSERT_EQ(agent_owner_claim(a, where(), "ag3", ClaimMode::Hold).kind, Kind::Held);
  EXPECT_TRUE(holds_file(a, "ag3"));
  // Both uses were taken while the entry was delegated. They survive because the hold changes the
  // entry in place, and it is also what replaces "old text" with the name.
  EXPECT_EQ(uses(a, "ag3"), 2u);
  EXPECT_EQ(text("ag3"), "Quorrin Daruziz");
  EXPECT_EQ(probe("ag3"), 0);
}

TEST_F(Leases, ARefusalDropsAnUnusedDelegatedEntryOnly) {
  ASSERT_EQ(agent_owner_claim(b, where(), "x1").kind, Kind::Held);
  ASSERT_EQ(agent_owner_claim(b, where(), "x2").kind, Kind::Held);
  // `a` had delegated both before `b` took them.
  a.get<PlaceState>().owner_leases.lock()->emplace("x1", OwnerLease("x1", -1));
  // The descriptor -1 stands for an entry that holds no file, so these two can exist in `a` while
  // `b` has the locks.
  a.get<PlaceState>().owner_leases.lock()->emplace("x2", OwnerLease("x2", -1));
  // This use is the one difference between the two entries, and it is why the refusal below drops
  // x1 and keeps x2.
  ASSERT_TRUE(agent_owner_lease_acquire(a, "x2"));
  EXPECT_EQ(agent_owner_claim(a, where(), "x1", ClaimMode::Keep).kind, Kind::Refused);
  EXPECT_EQ(agent_owner_claim(a, where(), "x2", ClaimMode::Keep).kind, Kind::Refused);
  EXPECT_FALSE(agent_owner_lease_held(a, "x1"));
  EXPECT_TRUE(agent_owner_lease_held(a, "x2"));
}

// The count goes 3, 2, 1, 0. Removing is refused at 3 and changes nothing, the release to 2
// returns false, the drop leaves 1 with the file still locked, and the last release returns true
// and frees it.
TEST_F(Leases, UsesKeepTheEntryUntilTheLastOneGoes) {
  ASSERT_EQ(agent_owner_claim(a, where(), "u1").kind, Kind::Held);
  EXPECT_FALSE(agent_owner_lease_acquire(a, "none"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(agent_owner_lease_acquire(a, "u1"));
  EXPECT_FALSE(agent_owner_lease_remove(a, "u1"));
  EXPECT_FALSE(agent_owner_lease_release_use(a, "u1"));
  EXPECT_EQ(uses(a, "u1"), 2u);
  agent_owner_lease_drop_use(a, "u1");
  EXPECT_EQ(uses(a, "u1"), 1u);
  EXPECT_EQ(probe("u1"), 0);
  EXPECT_TRUE(agent_owner_lease_release_use(a, "u1"));
  EXPECT_EQ(probe("u1"), 1);
  agent_owner_lease_drop_use(a, "u1");  // nothing left: no effect
  EXPECT_FALSE(agent_owner_lease_release_use(a, "u1"));
}

// The end of a child gives up an entry when it is delegated and has no uses. "held" has its own
// lock, "busy" is still in use and "none" has no entry, so these three return false.
TEST_F(Leases, AnEngineChildsEndGivesUpOnlyWhatWasLeftToTheEngine) {
  ASSERT_EQ(agent_owner_claim(a, where(), "held").kind, Kind::Held);
  ASSERT_EQ(agent_owner_claim(a, where(), "lent", ClaimMode::Delegate).kind, Kind::Held);
  ASSERT_EQ(agent_owner_claim(a, where(), "busy", ClaimMode::Delegate).kind, Kind::Held);
  ASSERT_TRUE(agent_owner_lease_acquire(a, "busy"));
  vuvudazid::testing::LogCapture logs;
  EXPECT_FALSE(agent_owner_lease_child_gone(a, "held"));
  EXPECT_TRUE(agent_owner_lease_child_gone(a, "lent"));
  EXPECT_FALSE(agent_owner_lease_child_gone(a, "busy"));
  EXPECT_FALSE(agent_owner_lease_child_gone(a, "none"));
  EXPECT_TRUE(agent_owner_lease_held(a, "held"));
  EXPECT_EQ(probe("held"), 0);
  EXPECT_FALSE(agent_owner_lease_held(a, "lent"));
  EXPECT_TRUE(agent_owner_lease_held(a, "busy"));
  EXPECT_TRUE(any_line(logs.take(), "agent.owner released agent=lent reason=childGone"));
}

TEST_F(Leases, UnusableFoldersAndHostileIdsAreUnavailable) {
  vuvudazid::testing::LogCapture logs;
  // The owners folder is passed as an expected value, so a failure to find it reaches the claim as
  // an error and ends as "ownershipUnavailable".
  EXPECT_EQ(agent_check_owner(agent_owner_claim(a, std::unexpected(std::string("resolve data dir")), "ag1")),
            "ownershipUnavailable");
  EXPECT_TRUE(any_line(logs.take(), "claim_unavailable agent=ag1 reason=no-path kind=unknown"));
  // The owners folder is a file.
  stdfs::create_directories(dir.path() / "runtime");
  { std::ofstream(owners()) << "not a folder"; }
  EXPECT_EQ(agent_owner_claim(a, where(), "ag1").kind, Kind::Unavailable);
  // The file has to go first, or the ids below would be unavailable because of it and not because
  // of their names.
  stdfs::remove(owners());
  // The id becomes part of a file name, so separators, dots that climb, an empty id, a blank and a
  // letter outside ASCII are all turned down, and no entry is left behind.
  for (std::string id : {"../escape", "a/b", "..", "", "a b", "\xC3\xA9"}) {
    EXPECT_EQ(agent_owner_claim(a, where(), id).kind, Kind::Unavailable) << id;
    EXPECT_FALSE(agent_owner_lease_held(a, id)) << id;
  }
  // "../escape" under runtime/owners would have ended up here.
  EXPECT_FALSE(stdfs::exists(dir.path() / "runtime" / "escape.lock"));
  // A link planted as the lease file is not followed.
  stdfs::create_directories(owners());
  stdfs::create_symlink(dir.path() / "victim", file("ln"));
  EXPECT_EQ(agent_owner_claim(a, where(), "ln").kind, Kind::Unavailable);
  // The link's target does not exist, so an open that followed the link and created the file would
  // have made it.
  EXPECT_FALSE(stdfs::exists(dir.path() / "victim"));
  // The folder ends up with mode 0700 even though no claim in this test succeeded.
  EXPECT_EQ(stdfs::status(owners()).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
}

TEST_F(Leases, TheGuardClosesWhatItUsedAndGivesBackWhatItClaimedOnARefusal) {
  ASSERT_EQ(agent_owner_claim(a, where(), "mine").kind, Kind::Held);  // held before the operation
  ASSERT_EQ(agent_owner_claim(b, where(), "theirs").kind, Kind::Held);
  // The guard is given no folder, so it has to find the owners folder through the state. The check
  // below makes sure that it is the same one the direct claims use.
  a.folders = std::make_shared<vuvudazid::FixedAppFolders>(dir.path() / "c", dir.path(), dir.path() / "h");
  ASSERT_EQ(agent_owners_dir(a).value_or(""), owners());
  {
    OwnerUseGuard g(a);
    EXPECT_EQ(g.take("mine"), std::nullopt);
    EXPECT_EQ(g.take("fresh"), std::nullopt);
    EXPECT_EQ(g.take("theirs"), "agentOwnedElsewhere:Quorrin Daruziz");
    // "mine" was held before the guard came, so it counts as used but not as claimed. The refused
    // "theirs" is in neither list.
    EXPECT_EQ(g.claimed(), (std::vector<std::string>{"fresh"}));
    EXPECT_EQ(g.used(), (std::vector<std::string>{"mine", "fresh"}));
    vuvudazid::testing::LogCapture logs;
    // Releasing gives up just what the guard claimed itself: "fresh" goes, while "mine" keeps its
    // entry and loses the use.
    g.release();
    EXPECT_TRUE(any_line(logs.take(), "agent.owner released agent=fresh reason=refused"));
  }
  EXPECT_TRUE(agent_owner_lease_held(a, "mine"));
  EXPECT_EQ(uses(a, "mine"), 0u);
  EXPECT_FALSE(agent_owner_lease_held(a, "fresh"));
  EXPECT_EQ(probe("fresh"), 1);
  {
    OwnerUseGuard g(a);
    EXPECT_EQ(g.take("mine"), std::nullopt);
    EXPECT_EQ(g.take("fresh"), std::nullopt);
    vuvudazid::testing::LogCapture logs;
    // Closing gives up everything the guard used, including "mine", which it had not claimed.
    g.close();
    auto lines = logs.take();
    EXPECT_TRUE(any_line(lines, "agent.owner released agent=mine reason=closed"));
    EXPECT_TRUE(any_line(lines, "agent.owner released agent=fresh reason=closed"));
  }
  {
    ASSERT_EQ(agent_owner_claim(a, where(), "kept").kind, Kind::Held);
    OwnerUseGuard g(a);
    EXPECT_EQ(g.take("kept"), std::nullopt);
    EXPECT_EQ(uses(a, "kept"), 1u);
  }  // dropped unfinished: the use goes, the entry stays
  EXPECT_EQ(uses(a, "kept"), 0u);
}

}  // namespace
}  // namespace quorrin::agents
