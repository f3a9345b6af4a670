// A test-only program: runs one journal repair as its own process, so tests
// can kill it between its steps (QUORRIN_TEST_MUSE_REPAIR_KILL_AFTER) or run
// it on a small file system of its own that fills up.
//
//   muse_repair_testbin <journal> <sequence> <call id> <suffix>
//   muse_repair_testbin --tmpfs <bytes> <rw|ro> <fixture> <sequence> <call id> <suffix>
//
// It prints the outcome ("rewritten <backup name>", "unchanged" or
// "error kind=<kind> message=<text>"); the --tmpfs form mounts a tmpfs of
// that size in a mount namespace of its own, copies the fixture there as
// session.jsonl (then makes it read-only when asked), repairs it, and also
// prints "journal_same=<0|1>" and the folder's file names, since the mount
// goes with the process.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/harness/muse/repair.h"

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int report(const quorrin::muse::RepairResult& r) {
  using namespace quorrin::muse;
  if (auto* w = std::get_if<RepairRewritten>(&r)) {
    std::cout << "rewritten " << w->backup.filename().string() << "\n";
    return 0;
  }
  if (std::holds_alternative<RepairUnchanged>(r)) {
    std::cout << "unchanged\n";
    return 0;
  }
  auto& e = std::get<RepairIoError>(r);
  std::cout << "error kind=" << e.kind << " message=" << e.message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorrin::muse;
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 4) return report(muse_journal_repair_clear(a[0], std::stoull(a[1]), a[2], a[3]));
  if (a.size() != 7 || a[0] != "--tmpfs") return 2;
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::cout << "no_mount\n";
    return 3;
  }
  // Under the caller's TMPDIR, the test's own folder.
  std::string tmpl = (std::filesystem::temp_directory_path() / "muse-repair-tmpfs-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 2;
  std::filesystem::path dir = tmpl;
  std::string opts = "size=" + a[1];
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
    std::cout << "no_mount\n";
    return 3;
  }
  const std::string fixture = slurp(a[3]);
  const auto journal = dir / "session.jsonl";
  {
    std::ofstream f(journal, std::ios::binary);
    f << fixture;
    if (!f.flush()) {
      std::cout << "fixture_too_big\n";
      return 2;
    }
  }
  if (a[2] == "ro" && ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 2;
  int rc = report(muse_journal_repair_clear(journal, std::stoull(a[4]), a[5], a[6]));
  std::cout << "journal_same=" << (slurp(journal) == fixture ? 1 : 0) << "\n";
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::cout << "files=";
  for (size_t i = 0; i < names.size(); ++i) std::cout << (i ? "," : "") << names[i];
  std::cout << "\n";
  ::umount2(dir.c_str(), MNT_DETACH);
  ::rmdir(dir.c_str());
  return rc;
}
