// The chat pane's file listing (`chat_list_files_execute`) of a git work
// tree of 20,000 files, against bare `git ls-files -z --cached --others
// --exclude-standard` of the same tree in the same run, rounds interleaved
// on a warm cache (goal: the listing's median within 1.3x of git's); and the
// same over the loopback sshd against bare ssh running the same git
// (figures only).
//
//   chat_bench [rounds]      (default 7)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/bench.h"
#include "base/testing/temp_dir.h"
#include "plugin/kernel/app_state.h"
#include "plugin/desktop/file_listing.h"
#include "plugin/transport/transport.h"
#include "tests/support/ssh_sandbox.h"

namespace {

namespace stdfs = std::filesystem;
namespace vz = quorrin::vuvudazid;
using Clock = std::chrono::steady_clock;

using quorrin::bench::ms;
const auto median = quorrin::bench::p50;
// Takes the first figure of /proc/loadavg, the one-minute average; -1 stands for a file that could
// not be opened or parsed.
double load1() {
  double l = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = -1;
    std::fclose(f);
  }
  return l;
}

// 20,000 files in 200 folders, half of them committed, the rest untracked.
void make_repo(const stdfs::path& root) {
  // The folder number picks the parent by its last digit, so each of src0 to src9 gets 20 folders.
  // Folder 37 becomes src7/d37; the add below names only src0 to src4, so it stays untracked,
  // while src3/d33 is committed.
  for (int d = 0; d < 200; ++d) {
    auto dir = root / ("src" + std::to_string(d % 10)) / ("d" + std::to_string(d));
    stdfs::create_directories(dir);
    for (int f = 0; f < 100; ++f) std::ofstream(dir / ("file" + std::to_string(f) + ".ts")) << f;
  }
  const std::string q = quorrin::transport::transport_shell_quote(root.string());
  // The identity is given with -c for this one commit, so it does not depend on a git
  // configuration in the current home. The && chain stops at the first step that fails.
  std::string cmd = "git -C " + q + " init -q && git -C " + q + " add src0 src1 src2 src3 src4 && git -C " + q +
                    " -c user.name=b -c user.email=b@b commit -qm one";
  // A failure is only printed here. main goes on, and ends the run itself if the listing does not
  // count 20,000 files or the bare git fails.
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "git setup failed\n");
}

// Samples in milliseconds for the two sides of one comparison. Both vectors must hold at least one
// sample before print, which dereferences the smallest and largest element of each.
struct Series {
  std::vector<double> ours, base;
  void print(const char* what, const char* base_name, double goal) const {
    double a = median(ours), b = median(base);
    std::printf("%s: median %.1f ms (min %.1f, max %.1f); %s: median %.1f ms (min %.1f, max %.1f); ratio %.2fx", what, a,
                *std::min_element(ours.begin(), ours.end()), *std::max_element(ours.begin(), ours.end()), base_name, b,
                *std::min_element(base.begin(), base.end()), *std::max_element(base.begin(), base.end()), a / b);
    // A goal of 0 means there is none to judge. With medians of 24 ms and 20 ms the ratio is 1.20,
    // which meets a goal of 1.3.
    if (goal > 0)
      std::printf(" (goal <= %.1fx): %s\n", goal, a / b <= goal ? "met" : "MISSED");
    else
      std::printf(" (figures only)\n");
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace quorrin;
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  // atoi gives 0 for text that is not a number, so such an argument ends up as one round. At least
  // one is needed for the medians to have samples.
  if (rounds < 1) rounds = 1;
  test_support::WslSandbox wsl;
  test_support::TempDir dir{"chat-bench"};
  test_support::TempDir sshd_dir{"chat-bench-sshd"};
  // Declared after sshd_dir, so it is destroyed before the folder it was given.
  test_support::LocalSshd sshd{sshd_dir.path()};
  stdfs::create_directories(wsl.home() / ".ssh");
  sshd.append_client_config(wsl.home(), {"live"});
  const stdfs::path repo = dir / "clone";
  make_repo(repo);

  agents::AppState st;
  {
    vz::Project p;
    p.id = "p1";
    p.path = dir.path();
    vz::Agent here, far;
    here.id = "here";
    here.clone_path = repo;
    // The far agent is a copy with the same clone path; only its id and host differ. Both listings
    // therefore walk the same tree, and the difference between them is the way there.
    far = here;
    far.id = "far";
    far.host_id = "h1";
    p.agents = {here, far};
    vz::Host h;
    h.id = "h1";
    // The alias must match the name passed to append_client_config and the one in the bare ssh
    // command below, or the two sides would reach for different hosts.
    h.alias = "live";
    std::lock_guard lk(st.vuvudazid->document.mutex);
    st.vuvudazid->document.doc.projects.push_back(p);
    st.vuvudazid->document.doc.hosts.push_back(h);
  }
  const std::string q = transport::transport_shell_quote(repo.string());
  const std::string git = "git -C " + q + " ls-files -z --cached --others --exclude-standard >/dev/null";
  const stdfs::path control = wsl.home() / ".quorrin" / "ssh" / "live.sock";
  // The git command is quoted a second time as a whole: the local shell strips the outer quotes
  // and the remote shell parses the rest. Its own redirect thus runs on the far side, where the
  // listing is discarded. ControlPath lets this ssh join a master already listening on that socket
  // instead of connecting anew.
  const std::string ssh = "ssh -F " + transport::transport_shell_quote((wsl.home() / ".ssh" / "config").string()) +
                          " -o ControlPath=" + transport::transport_shell_quote(control.string()) + " live " +
                          transport::transport_shell_quote(git) + " >/dev/null";

  // One of each first: the cache is warm and the ssh master is up.
  auto first = agents::desktop::chat_list_files_execute(st, "p1", "here", "", 500);
  auto first_far = agents::desktop::chat_list_files_execute(st, "p1", "far", "", 500);
  // The count must be 20,000 although 500 was passed above, so that argument does not cap it. The
  // tests run left to right, so count is read only from a listing that succeeded. An empty message
  // after "set-up failed:" means both listings came back and the count or the bare git was wrong.
  if (!first || !first_far || first->count != 20000 || std::system(git.c_str()) != 0) {
    std::fprintf(stderr, "set-up failed: %s\n", !first ? first.error().c_str() : !first_far ? first_far.error().c_str() : "");
    return 1;
  }
  // Decides once whether the bare ssh side is measured. If not, remote.base stays empty and
  // remote.print must not be called.
  const bool ssh_ok = std::system(ssh.c_str()) == 0;
  Series local, remote;
  const double load_before = load1();
  for (int r = 0; r < rounds; ++r) {
    // Each round times all sides back to back, so a change in the machine's load falls on each of
    // them and not on one alone.
    auto a = Clock::now();
    (void)agents::desktop::chat_list_files_execute(st, "p1", "here", "file1", 50);
    local.ours.push_back(ms(Clock::now() - a));
    auto b = Clock::now();
    // The time includes the shell that std::system starts.
    if (std::system(git.c_str()) != 0) return 1;
    local.base.push_back(ms(Clock::now() - b));
    auto c = Clock::now();
    (void)agents::desktop::chat_list_files_execute(st, "p1", "far", "file1", 50);
    remote.ours.push_back(ms(Clock::now() - c));
    if (ssh_ok) {
      auto d = Clock::now();
      if (std::system(ssh.c_str()) != 0) return 1;
      remote.base.push_back(ms(Clock::now() - d));
    }
  }
  std::printf("load average %.2f before, %.2f after; %d rounds, 20000 files\n", load_before, load1(), rounds);
  local.print("gui_list_files (this PC)", "git ls-files", 1.3);
  if (ssh_ok)
    remote.print("gui_list_files (sshd)", "ssh + git ls-files", 0);
  else
    std::printf("gui_list_files (sshd): median %.1f ms; the bare ssh baseline could not run\n", median(remote.ours));
  // A missed goal is only printed; the exit status does not show it.
  return 0;
}
