#include "plugin/transport/this_pc_distro.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>

#include "base/text/lines.h"
#include "base/text/space.h"
#include "kit/subprocess.h"
#include "platform/wsl_distro.h"
#include "plugin/transport/host_wsl.h"
#include "plugin/transport/transport.h"

namespace quorrin::transport {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Process-wide, as the homes `host_wsl` remembers are: the readers (the
// guarded remove, the clone sweep, the harness home) are handed no state.
struct Kept {
  std::mutex mu;
  std::condition_variable answered;
  std::optional<std::string> state;
  bool asking = false;
  // Moved on by every drop and fresh look: a look begun before one is not kept.
  uint64_t era = 0;
};
Kept& kept() {
  static Kept* k = new Kept;  // lives as long as the process
  return *k;
}

// WSL's own answer: the list is asked beside the status, and read only when
// the status says WSL is there.
std::string look() {
  kit::SubprocessOptions opts{.timeout = 15s,
                              .grace = 2s,
                              .stdout_cap = 1 << 20,
                              .stderr_cap = 1 << 16,
                              .stderr_keep_tail = true,
                              .stop_on_stdout_overflow = false};
  platform::Command status = spawn_gate_check("wsl.exe");
  status.args = {"--status"};
  status.env.emplace_back("WSL_UTF8", "1");
  platform::Command list = spawn_gate_check("wsl.exe");
  list.args = {"-l", "-q"};
  list.env.emplace_back("WSL_UTF8", "1");
  auto listed = std::async(std::launch::async, [&] { return kit::subprocess_run(list, std::nullopt, opts); });
  auto st = kit::subprocess_run(status, std::nullopt, opts);
  auto ls = listed.get();
  if (!st) return "wslMissing";
  if (st->exit_code != 0) return "wslUnavailable";
  if (!ls) return "wslMissing";
  const std::string name = distro_name();
  for (auto line : text::lines(ls->out.bytes))
    if (text::trim_unicode_space(line) == name) return "ready";
  return "missing";
}

}  // namespace

std::string this_pc_distro_state() {
  Kept& k = kept();
  std::unique_lock lk(k.mu);
  // One look at a time: those who ask meanwhile take its answer.
  while (!k.state && k.asking) k.answered.wait(lk);
  if (k.state) return *k.state;
  k.asking = true;
  const uint64_t era = k.era;
  lk.unlock();
  std::string word = look();
  lk.lock();
  k.asking = false;
  if (era == k.era) k.state = word;
  k.answered.notify_all();
  return word;
}

std::string this_pc_distro_state_fresh() {
  std::string word = look();
  Kept& k = kept();
  std::lock_guard lk(k.mu);
  k.state = word;
  ++k.era;
  k.answered.notify_all();
  return word;
}

void this_pc_distro_forget() {
  Kept& k = kept();
  std::lock_guard lk(k.mu);
  k.state.reset();
  ++k.era;
}

std::string ThisPcDistroHome::app_root() const {
  std::string root = home;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + "/" + std::string(kAppDirName);
}

stdfs::path ThisPcDistroHome::clones() const { return (stdfs::path(app_root()) / "clones").lexically_normal(); }

std::optional<stdfs::path> ThisPcDistroHome::for_app(std::string_view path) const {
  return platform::wsl_distro_path_for_app(distro, path);
}

bool ThisPcDistroHome::holds(const stdfs::path& p) const {
  if (!p.is_absolute()) return false;
  const auto rel = p.lexically_normal().lexically_relative(stdfs::path(home).lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

std::expected<ThisPcDistroHome, std::string> this_pc_distro_home() {
  if (this_pc_distro_state() != "ready") return std::unexpected(std::string("distroMissing"));
  const std::string name = distro_name();
  auto h = host_wsl_home_read(name);
  if (!h) return std::unexpected(h.error());
  auto opened = platform::wsl_distro_path_for_app(name, h->home);
  if (!opened) return std::unexpected(std::string("distroBroken"));
  return ThisPcDistroHome{name, h->home, h->xdg, *opened};
}

std::expected<std::string, std::string> this_pc_distro_app_root() {
  auto home = this_pc_distro_home();
  if (!home) return std::unexpected(home.error());
  return home->app_root();
}

}  // namespace quorrin::transport
