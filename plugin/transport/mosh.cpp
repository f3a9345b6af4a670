#include "plugin/transport/mosh.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/text/ascii.h"
#include "platform/pty.h"
#include "kit/log.h"
#include "kit/spawn_gate.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/redact.h"
#include "plugin/transport/terminal.h"

namespace quorrin::transport {

using namespace quorrin::text;
using Clock = std::chrono::steady_clock;

std::optional<uint64_t> MoshRttSamples::get(const std::string& host_id) {
  std::lock_guard lk(mu);
  auto it = samples.find(host_id);
  if (it == samples.end()) return std::nullopt;
  return it->second;
}

void transport_mosh_rtt_sample_check(MoshRttSamples& s, const std::string& host_id, std::chrono::nanoseconds rtt) {
  auto ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count());
  if (rtt <= kRttPlausible) {
    std::lock_guard lk(s.mu);
    s.samples[host_id] = ms;
    return;
  }
  kit::info("mosh.rtt").text(" host sample=implausible rtt_ms=" + std::to_string(ms));
}

void mosh_rtt_probe(MoshRttSamples& s, const std::string& host_id, const HostTransport& t) {
  auto cmd = transport_ssh_command(t, {"true"});
  auto t0 = Clock::now();
  std::expected<kit::RunOutput, std::string> run = std::unexpected(std::string("no ssh command"));
  if (cmd) {
    auto opts = remote_run_options(std::chrono::seconds(15));
    run = transport_run_bounded(*cmd, std::nullopt, opts, "ssh rtt probe");
  }
  if (!run || run->exit_code != 0) {
    kit::info("mosh.rtt").text(" host sample=unmeasurable");
    return;
  }
  auto rtt = std::max(Clock::duration::zero(), Clock::now() - t0);
  if (rtt <= kRttPlausible)
    kit::info("mosh.rtt").text(" host rtt_ms=" +
                               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count()));
  transport_mosh_rtt_sample_check(s, host_id, rtt);
}

void MoshBoolSender::send(bool v) {
  auto slot = slot_.lock();
  if (!slot) return;
  {
    std::lock_guard lk(slot->mu);
    slot->value = v;
  }
  slot->cv.notify_all();
}

std::optional<bool> MoshBoolReceiver::receive_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(slot_->mu);
  slot_->cv.wait_until(lk, deadline, [&] { return slot_->value.has_value(); });
  return slot_->value;
}

void mosh_preflight_waiter(std::shared_ptr<platform::PtyChild> child, MoshBoolSender result) {
  auto code = child->wait();
  result.send(code && *code == 0);
}

namespace {

// Runs a terminal command line in a pseudo-terminal of its own until it
// exits or the bound passes (then it is killed): whether it ended with
// exit code 0, or none when it could not be started. The waiter thread
// reaps it; a drain thread, reading its own descriptor onto the terminal,
// keeps it empty so the client never blocks on a full terminal, and ends
// once every writer has closed it.
std::optional<bool> run_in_pty(const PtyCommand& c, std::chrono::milliseconds bound) {
  auto pair = platform::PtyPair::open({24, 80, 0, 0});
  if (!pair) {
    kit::warn("mosh.preflight").text(" failed to open pty: " + pair.error().message());
    return std::nullopt;
  }
  platform::PtySpawn spawn{c.program, c.args, c.env_set, c.env_remove, std::nullopt};
  spawn.env_set.emplace_back("TERM", "xterm-256color");
  auto child = pair->spawn(kit::spawn_gate_check_pty(std::move(spawn)));
  if (!child) {
    kit::warn("mosh.preflight").text(" failed to spawn mosh client: " + child.error().message());
    return std::nullopt;
  }
  pair->close_slave();
  // The bound runs from the client's start.
  const auto deadline = Clock::now() + bound;
  MoshBoolReceiver result;
  try {
    std::thread(mosh_preflight_waiter, *child, result.sender()).detach();
  } catch (const std::system_error&) {
    (*child)->kill();
    (void)(*child)->wait();
    return false;
  }
  // Without a second reader the client still runs; its output then only
  // fills the terminal, which the bound covers.
  if (auto reader = pair->clone_reader()) {
    try {
      std::thread(platform::pty_output_drain, *reader).detach();
    } catch (const std::system_error&) {
      ::close(*reader);
    }
  }
  if (auto done = result.receive_until(deadline)) return *done;
  // Killed, the client is reaped by its waiter, whose answer nobody reads.
  (*child)->kill();
  return false;
}

// Changes the host's record and stores it: false when the document could
// not be opened, else the store's outcome.
template <class F>
std::expected<bool, vuvudazid::Failure> host_record_edit(const vuvudazid::VuvudazidContext& ctx, const std::string& id,
                                                         F change) {
  bool opened = false;
  auto r = vuvudazid::vuvudazid_edit(ctx, [&](vuvudazid::Vuvudazid& doc) -> std::expected<void, vuvudazid::Failure> {
    opened = true;
    for (auto& h : doc.hosts)
      if (h.id == id) change(h);
    return {};
  });
  if (!r && opened) return std::unexpected(std::move(r.error()));
  return opened;
}

}  // namespace

bool host_mosh_preflight(const HostTransport& t, std::string_view server_path, std::string_view locale,
                         std::chrono::milliseconds bound) {
  auto cmd = transport_mosh_command(t, transport_ssh_distro(), {"true"},
                                    MoshServerSpec{std::string(server_path), std::string(locale)});
  if (!cmd) return false;
  const auto began = Clock::now();
  auto ran = run_in_pty(*cmd, bound);
  // A client that never started was told by its warning alone.
  if (!ran) return false;
  const bool reachable = *ran;
  kit::info("mosh.preflight")
      .kv("reachable", reachable)
      .kv("dur_ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
  return reachable;
}

void mosh_server_detect(const vuvudazid::VuvudazidContext& ctx, const std::string& host_id, const HostTransport& t) {
  auto out = transport_run_script(t, "bash -lc 'command -v mosh-server' 2>/dev/null; true", 60);
  std::optional<std::string> path;
  if (out) {
    size_t st = 0;
    while (st <= out->size() && !path) {
      size_t nl = out->find('\n', st);
      std::string_view line = std::string_view(*out).substr(st, nl == std::string::npos ? std::string::npos : nl - st);
      std::string_view t2 = trim_ascii(line);
      if (!t2.empty() && t2.front() == '/') path = std::string(t2);
      if (nl == std::string::npos) break;
      st = nl + 1;
    }
  }
  if (!path) {
    kit::info("mosh.detect").text(" host mosh_server=absent");
    return;
  }
  auto stored = host_record_edit(ctx, host_id, [&](vuvudazid::Host& h) {
    h.remote_mosh_server_path = *path;
    // A new server path: whatever the last preflight said no longer holds.
    h.mosh_reachable.reset();
  });
  if (!stored) kit::warn("mosh.detect").text(" failed to persist mosh path: " + stored.error().chain());
  else if (!*stored) kit::warn("mosh.detect").text(" could not lock vuvudazid to persist path");
  kit::info("mosh.detect").text(" host mosh_server=present");
}

void transport_mosh_persist_reachable(const vuvudazid::VuvudazidContext& ctx, const std::string& host_id,
                                      bool reachable) {
  auto stored = host_record_edit(ctx, host_id, [&](vuvudazid::Host& h) { h.mosh_reachable = reachable; });
  if (!stored) kit::warn("mosh.preflight").text(" failed to persist mosh_reachable: " + stored.error().chain());
  else if (!*stored) kit::warn("mosh.preflight").text(" could not lock vuvudazid to persist cache");
}

void mosh_reprobe(const vuvudazid::VuvudazidContext& ctx, const std::string& host_id, const HostTransport& t,
                  const std::string& server_path) {
  bool reachable = host_mosh_preflight(t, server_path, "C.UTF-8");
  transport_mosh_persist_reachable(ctx, host_id, reachable);
  kit::info("mosh.reprobe").text(std::string(" host reachable=") + (reachable ? "true" : "false"));
}

}  // namespace quorrin::transport
