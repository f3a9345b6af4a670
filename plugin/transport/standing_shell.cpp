#include "plugin/transport/standing_shell.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "base/crypto/crypto.h"
#include "base/text/digits.h"
#include "plugin/transport/exec.h"

namespace quorrin::transport {

using Clock = std::chrono::steady_clock;

namespace {

// The loop the host runs: one NUL-ended command at a time, and the end of
// the shell after this long without one.
constexpr std::string_view kLoop = "while IFS= read -r -d '' -t 900 qr_c; do eval \"$qr_c\"; done";

std::string identity_of(const Ssh& s) {
  return s.target + '\n' + s.control_path + '\n' + transport_ssh_distro().value_or("");
}

std::string hash_name(std::string_view script) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "qr_sc_%016llx", static_cast<unsigned long long>(crypto::fnv1a64(script)));
  return buf;
}

}  // namespace

struct StandingShells::Shell {
  std::mutex mu;
  std::string identity;
  std::optional<platform::PipedChild> proc;
  std::string marker;           // "QUORRIN_SHELL_END=<32 hex> "
  std::set<std::string> known;  // the scripts' variables set in this shell

  ~Shell() { end(); }

  // Its input closed first, so the host's loop ends on its own; the local
  // process is ended if it is still there after a short wait.
  void end() {
    if (!proc) return;
    if (proc->in >= 0) ::close(proc->in);
    if (proc->out >= 0) ::close(proc->out);
    auto code = proc->child.wait_for(std::chrono::milliseconds(200));
    if (!code || !*code) proc->child.terminate();
    proc.reset();
    known.clear();
  }

  // A shell whose output is readable between runs has ended (or printed
  // what no run asked for): it is not used again.
  bool alive() {
    if (!proc) return false;
    pollfd p{proc->out, POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    return n == 0;
  }

  bool start(const Ssh& s) {
    auto cmd = transport_ssh_command(HostTransport{s}, {"bash", "-c", std::string(kLoop)});
    if (!cmd) return false;
    auto piped = platform::spawn_piped(*cmd);
    if (!piped) return false;
    proc = std::move(*piped);
    std::array<uint8_t, 16> nonce{};
    crypto::random_bytes(nonce);
    marker = "QUORRIN_SHELL_END=" + crypto::hex_lower(nonce) + " ";
    known.clear();
    return true;
  }
};

StandingShells::~StandingShells() {
  std::map<std::string, std::shared_ptr<Shell>, std::less<>> all;
  {
    std::lock_guard g(mu_);
    all.swap(shells_);
  }
  // A run still waiting on a host that hangs keeps its shell (and this
  // process's end ends it): the app's exit does not wait for it.
  for (auto& [key, sh] : all) {
    std::unique_lock g(sh->mu, std::try_to_lock);
    if (g.owns_lock()) sh->end();
  }
}

std::shared_ptr<StandingShells::Shell> StandingShells::find(std::string_view key, bool take) {
  std::lock_guard g(mu_);
  auto it = shells_.find(key);
  if (it == shells_.end()) return nullptr;
  std::shared_ptr<Shell> sh = it->second;
  if (take) shells_.erase(it);
  return sh;
}

void StandingShells::close(std::string_view key) {
  if (auto sh = find(key, true)) {
    std::lock_guard g(sh->mu);
    sh->end();
  }
}

int StandingShells::pid_of(std::string_view key) {
  auto sh = find(key, false);
  if (!sh) return 0;
  std::lock_guard g(sh->mu);
  return sh->proc ? sh->proc->child.pid() : 0;
}

std::optional<std::expected<StandingRun, std::string>> StandingShells::run(const std::string& key,
                                                                           const HostTransport& t,
                                                                           const std::string& script,
                                                                           std::chrono::milliseconds limit) {
  const auto* ssh = std::get_if<Ssh>(&t);
  if (!ssh) return std::nullopt;
  std::shared_ptr<Shell> sh;
  {
    std::lock_guard g(mu_);
    auto& slot = shells_[key];
    if (!slot) slot = std::make_shared<Shell>();
    sh = slot;
  }
  std::lock_guard g(sh->mu);
  const std::string identity = identity_of(*ssh);
  if (sh->identity != identity || !sh->alive()) sh->end();
  sh->identity = identity;
  if (!sh->proc && !sh->start(*ssh)) return std::nullopt;

  const std::string name = hash_name(script);
  std::string command;
  if (!sh->known.contains(name)) command += name + "=" + transport_shell_quote(script) + "\n";
  command += "( eval \"$" + name + "\" ) </dev/null 2>/dev/null; qr_rc=$?; printf '\\n%s%s\\n' '" + sh->marker +
             "' \"$qr_rc\"";
  command += '\0';
  if (!platform::pipe_write_all(sh->proc->in, command)) {
    sh->end();
    return std::nullopt;
  }
  sh->known.insert(name);

  const auto deadline = Clock::now() + limit;
  std::string buf;
  char chunk[16384];
  for (;;) {
    // The marker's line is complete once its status and line feed came.
    if (auto at = buf.find("\n" + sh->marker); at != std::string::npos) {
      size_t digits = at + 1 + sh->marker.size();
      size_t nl = buf.find('\n', digits);
      if (nl != std::string::npos) {
        StandingRun r;
        r.code = static_cast<int32_t>(text::digits_value(std::string_view(buf).substr(digits, nl - digits), 255).value_or(255));
        buf.resize(at);
        r.out = std::move(buf);
        return r;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      sh->end();
      return std::unexpected(std::string("remote shell timed out"));
    }
    pollfd p{sh->proc->out, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    ssize_t got = ::read(sh->proc->out, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      sh->end();
      return std::nullopt;
    }
    buf.append(chunk, static_cast<size_t>(got));
    if (buf.size() > kStdoutCap) {
      sh->end();
      return std::unexpected(std::string("remote shell printed more output than is read"));
    }
  }
}

}  // namespace quorrin::transport
