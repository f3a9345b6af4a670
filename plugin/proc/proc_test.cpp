// The process table against the real ps (and a stand-in that prints noise),
// and the listing reader over tasklist text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "plugin/tillerd_io/build_identity.h"
#include "plugin/proc/listings.h"
#include "plugin/proc/proctree.h"

namespace quorrin::proc {
namespace {

// The process list of the Windows stand-in: a copy of a program started
// by itself is a child caught between fork and exec here, never a peer.
TEST(TasklistStandin, ListsAProgramButNotItsChildRunningTheSameImage) {
  test_support::TempDir dir{"quorrin-tasklist"};
  const auto prog = dir.path() / "quorrin";
  // A copy of bash under the app's name gives a real process whose image is called quorrin.
  std::filesystem::copy_file("/bin/bash", prog);
  std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
  pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    ::setpgid(0, 0);
    // The outer shell starts the same program again, and that one starts sleep. The closing ":" in
    // both scripts gives each shell something left to do, so bash cannot replace itself with its
    // last command and the tree keeps its separate levels.
    const std::string inner = "'" + prog.string() + "' -c 'sleep 30; :'; :";
    ::execl(prog.c_str(), "quorrin", "-c", inner.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto children_of = [](pid_t parent) {
    std::vector<ProcessRecord> kids = proctree_children({static_cast<uint32_t>(parent)});
    return kids;
  };
  uint32_t inner_pid = 0;
  // Waits for the inner shell for up to 200 rounds with 25 ms between them, about five seconds
  // plus the time ps takes.
  for (int i = 0; i < 200 && inner_pid == 0; ++i) {
    // The walk returns all descendants, the sleep among them, so the parent id is compared to pick
    // the direct child.
    for (const auto& k : children_of(outer))
      if (k.ppid == static_cast<uint32_t>(outer)) inner_pid = k.pid;
    if (inner_pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The listing is taken while both shells still run. The whole process group is killed before
  // anything is asserted, so a failed check leaves no process behind.
  std::string listing;
  if (FILE* f = ::popen(STANDINS_DIR "/tasklist /FO CSV /NH", "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) listing.append(buf, n);
    ::pclose(f);
  }
  ::kill(-outer, SIGKILL);
  ::waitpid(outer, nullptr, 0);
  ASSERT_NE(inner_pid, 0u);
  EXPECT_NE(listing.find("\"quorrin.exe\",\"" + std::to_string(outer) + "\""), std::string::npos) << listing;
  // The pid is searched with its quotes and commas, so that 123 is not found inside 1234.
  EXPECT_EQ(listing.find(",\"" + std::to_string(inner_pid) + "\","), std::string::npos) << inner_pid << listing;
}

TEST(ProcTree, ChildrenOfARealTreeFromTheRealPs) {
  pid_t root = ::fork();
  ASSERT_GE(root, 0);
  if (root == 0) {
    ::setpgid(0, 0);
    ::execlp("sh", "sh", "-c", "sleep 30 & sleep 30 & wait", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<ProcessRecord> kids;
  // Either sleep may show up late, so the table is read again until both are there or the rounds
  // run out.
  for (int i = 0; i < 200 && kids.size() < 2; ++i) {
    kids = proctree_children({static_cast<uint32_t>(root)});
    if (kids.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(-root, SIGKILL);
  ::waitpid(root, nullptr, 0);
  ASSERT_EQ(kids.size(), 2u);
  // The root made itself a group leader, and a shell without job control leaves its children in
  // its own group, so their group id equals the root's pid.
  for (const auto& k : kids) {
    EXPECT_EQ(k.ppid, static_cast<uint32_t>(root));
    EXPECT_EQ(k.pgid, static_cast<uint32_t>(root));
    // C locale: weekday, month, day, time, year.
    EXPECT_GE(std::count(k.lstart.begin(), k.lstart.end(), ' '), 4) << k.lstart;
  }
}

TEST(ProcTree, NoPsMeansNoChildrenAndNoiseLinesAreSkipped) {
  // A ps that cannot be started is an error for proctree_read, which proctree_children turns into
  // an empty list.
  EXPECT_TRUE(proctree_children({1}, "/nonexistent/ps").empty());
  test_support::TempDir dir{"quorrin-fake-ps"};
  auto ps = dir / "ps";
  {
    std::ofstream f(ps);
    // The fake prints a header, a blank line, four full rows and one row without a start time, and
    // exits with 3 unless LC_ALL is C, so the read succeeds only if the locale was set.
    f << "#!/bin/sh\n"
         "printf '  PID  PPID  PGID STARTED\\n\\n'\n"
         "printf '  10     1    10 Sat Dec  5 01:02:03 2026\\n'\n"
         "printf '  11    10    10 Sat Dec  5 01:02:04 2026\\n'\n"
         "printf '  12    11 +10 Sat Dec  5 01:02:05 2026\\n'\n"
         "printf '  13    11    10\\n'\n"
         "printf '  14    99    10 Sat Dec  5 01:02:06 2026\\n'\n"
         "[ \"$LC_ALL\" = C ] || exit 3\n";
  }
  std::filesystem::permissions(ps, std::filesystem::perms::owner_all);
  auto table = proctree_read(ps.string());
  ASSERT_TRUE(table) << table.error();
  // Rows 10, 11, 12 and 14 remain; the "+10" group of row 12 is accepted, and row 13 is dropped
  // for its missing start time.
  ASSERT_EQ(table->size(), 4u);
  EXPECT_EQ(table->at(0).lstart, "Sat Dec  5 01:02:03 2026");
  // 11 is a child of 10 and 12 a child of 11, so both are found. 14 hangs under 99, which is no
  // descendant, and the root 10 is left out.
  auto kids = proctree_children({10}, ps.string());
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0].pid, 11u);
  EXPECT_EQ(kids[1].pid, 12u);

  auto failing = dir / "ps-fail";
  {
    std::ofstream f(failing);
    // The row would parse, but the exit status of 1 makes the whole table unusable.
    f << "#!/bin/sh\necho '1 1 1 x'\nexit 1\n";
  }
  std::filesystem::permissions(failing, std::filesystem::perms::owner_all);
  EXPECT_FALSE(proctree_read(failing.string()));
  EXPECT_TRUE(proctree_children({1}, failing.string()).empty());
}

// Drains the reader, so the result keeps the order of the listing and its duplicates.
std::vector<uint32_t> peers(std::string_view text, uint32_t self) {
  PeerProcessReader r(text, {"quorrin"}, self);
  std::vector<uint32_t> out;
  while (auto p = r.peer_process_next()) out.push_back(*p);
  return out;
}

TEST(Listings, PeerProcesses) {
  std::string text =
      "\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\r\n"
      "\"quorrin.exe\",\"4242\",\"Console\",\"1\",\"10,000 K\"\r\n"
      "\"QUORRIN.EXE\",\"+17\",\"Console\",\"1\",\"10,000 K\"\r\n"
      "\"quorrin-helper.exe\",\"5\",\"Console\",\"1\",\"1 K\"\r\n"
      "\"quorrin.exe\",\"-3\",\"Console\",\"1\",\"1 K\"\r\n"
      "\"quorrin.exe\",\"99999999999\",\"Console\",\"1\",\"1 K\"\r\n"
      "\"quorrin.exe\"\r\n"
      "\n"
      "  \"quorrin.exe\",\"4242\",\"Console\",\"1\",\"1 K\"  \n";
  // The upper-case image and the pid "+17" both count. The helper has another name, "-3" and
  // 99999999999 do not fit 32 unsigned bits, and the line with only an image has no separator. The
  // padded last line is trimmed first and gives 4242 a second time.
  EXPECT_EQ(peers(text, 1), (std::vector<uint32_t>{4242, 17, 4242}));
  // The own pid is dropped at each occurrence, so both 4242 rows go.
  EXPECT_EQ(peers(text, 4242), (std::vector<uint32_t>{17}));
  EXPECT_TRUE(peers("", 1).empty());
}

// The channel classes are tillerd_io's, one table for the app.
TEST(Listings, ChannelClasses) {
  EXPECT_EQ(tillerd_io::engine_channel_classify("devpeer"), tillerd_io::ChannelClass::Dev);
  EXPECT_EQ(tillerd_io::engine_channel_classify("nightly"), tillerd_io::ChannelClass::Release);
  EXPECT_EQ(tillerd_io::engine_channel_classify("beta"), tillerd_io::ChannelClass::Other);
}

}  // namespace
}  // namespace quorrin::proc
