#include "plugin/transport/host_wsl.h"

#include <map>
#include <mutex>
#include <set>

#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "plugin/transport/exec.h"

namespace quorrin::transport {

using namespace quorrin::text;

namespace {

struct Memory {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> homes;
  std::set<std::pair<std::string, std::string>> folders;
};
Memory& memory() {
  static Memory m;
  return m;
}

std::string failure_word(std::string_view text) {
  if (text == "wslMissing" || text == "distroMissing" || host_wsl_distro_missing(text)) return "distroMissing";
  return "distroBroken";
}

}  // namespace

std::optional<std::string> host_wsl_distro_missing(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (char c : text)
    if (c != '\0') t += c;
  for (std::string_view n : {"WSL_E_DISTRO_NOT_FOUND", "DISTRO_NOT_FOUND", "There is no distribution with the supplied name"})
    if (t.find(n) != std::string::npos) return "distroMissing";
  return std::nullopt;
}

std::expected<std::string, std::string> host_wsl_home(std::string_view distro) {
  {
    std::lock_guard lk(memory().mu);
    if (auto it = memory().homes.find(distro); it != memory().homes.end()) return it->second;
  }
  auto run = transport_exec_bounded(Wsl{std::string(distro)}, {"printenv", "HOME"}, 30);
  if (!run) return std::unexpected(failure_word(run.error()));
  std::string out = utf8_lossy(run->out.bytes);
  if (run->exit_code != 0) return std::unexpected(failure_word(out + utf8_lossy(run->err.bytes)));
  std::string home(trim_ascii(out));
  if (home.empty() || home.front() != '/') return std::unexpected("distroBroken");
  std::lock_guard lk(memory().mu);
  memory().homes.emplace(std::string(distro), home);
  return home;
}

std::expected<void, std::string> host_wsl_mkdir_private(std::string_view distro, std::string_view folder) {
  std::pair<std::string, std::string> key{std::string(distro), std::string(folder)};
  {
    std::lock_guard lk(memory().mu);
    if (memory().folders.contains(key)) return {};
  }
  auto run = transport_exec_bounded(Wsl{key.first}, {"mkdir", "-p", "-m", "700", "--", key.second}, 30);
  if (!run) return std::unexpected(failure_word(run.error()));
  if (run->exit_code != 0) return std::unexpected(failure_word(utf8_lossy(run->out.bytes) + utf8_lossy(run->err.bytes)));
  std::lock_guard lk(memory().mu);
  memory().folders.insert(std::move(key));
  return {};
}

void host_wsl_forget() {
  std::lock_guard lk(memory().mu);
  memory().homes.clear();
  memory().folders.clear();
}

}  // namespace quorrin::transport
