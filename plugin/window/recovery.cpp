#include "plugin/window/recovery.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/fs/fs.h"
#include "base/text/digits.h"
#include "kit/env.h"
#include "kit/exit_flag.h"
#include "kit/log.h"
#include "kit/spawn_gate.h"
#include "platform/process.h"
#include "platform/session.h"
#include "plugin/transport/transport.h"

namespace quorrin::agents {

namespace {

// Process-wide: the command line this process was started with, for its
// relaunch, and the relaunch that started it.
std::mutex g_args_mu;
std::vector<std::string> g_args;
std::optional<RelaunchChain> g_chain;

int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The first attempt of this relaunch: the one after the attempt that started
// this process, when that was recent.
int first_attempt(const RecoveryShell& shell) {
  if (!shell.chain) return 1;
  const int64_t now = shell.now_ms ? shell.now_ms() : wall_ms();
  const int64_t since = now - shell.chain->at_ms;
  if (since < 0 || since > std::chrono::milliseconds(kRelaunchChainWindow).count()) return 1;
  return shell.chain->attempt + 1;
}

void gave_up(const RecoveryShell& shell) {
  kit::error("webview.relaunch").kv("outcome", "gaveUp");
  if (shell.say) {
    shell.say("the window cannot open: its browser keeps ending as it starts, and " +
              std::to_string(kRelaunchAttempts) + " relaunches of the app did not bring it back");
  }
}

void relaunch(const RecoveryShell& shell) {
  auto exe = shell.exe ? shell.exe() : std::nullopt;
  if (!exe) {
    kit::error("webview.relaunch").kv("outcome", "noExe");
    return;
  }
  ::setenv(kit::kit_env_name("RELAUNCH_AFTER_PID").c_str(), std::to_string(::getpid()).c_str(), 1);
  for (int attempt = first_attempt(shell); attempt <= kRelaunchAttempts; ++attempt) {
    platform::Command cmd = transport::spawn_gate_check(exe->string());
    for (const auto& a : shell.args) cmd.args.push_back(a);
    // The copy counts on from this attempt should its browser fail too.
    const int64_t now = shell.now_ms ? shell.now_ms() : wall_ms();
    cmd.env.emplace_back(kit::kit_env_name("RELAUNCH_CHAIN"), std::to_string(attempt) + ":" + std::to_string(now));
    auto child = platform::Child::spawn(cmd, platform::Stdio::inherit(), platform::Stdio::inherit(),
                                        platform::Stdio::inherit());
    if (!child) {
      kit::warn("webview.relaunch")
          .kv("outcome", "spawnFailed")
          .kv("attempt", attempt)
          .kv("kind", fs::io_kind_name(fs::io_kind_of(child.error())));
    } else {
      std::this_thread::sleep_for(shell.check_after);
      auto st = child->try_wait();
      if (st && *st) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", **st);
        kit::warn("webview.relaunch").kv("outcome", "exited").kv("attempt", attempt).kv("code", code);
      } else {
        kit::info("webview.relaunch").kv("outcome", "started").kv("attempt", attempt);
        kit::exit_in_progress().store(true);
        if (shell.exit) shell.exit(0);
        return;
      }
    }
    if (attempt < kRelaunchAttempts) std::this_thread::sleep_for(shell.pause);
  }
  gave_up(shell);
}

}  // namespace

std::string_view recovery_action_word(RecoveryAction a) {
  switch (a) {
    case RecoveryAction::reload: return "reload";
    case RecoveryAction::relaunch: return "relaunch";
    case RecoveryAction::none: break;
  }
  return "none";
}

FailureClass webview_failure_classify(uint32_t kind) {
  switch (kind) {
    case 0: return {"browserExited", RecoveryAction::relaunch};
    case 1: return {"renderExited", RecoveryAction::reload};
    case 2: return {"renderUnresponsive", RecoveryAction::reload};
    case 3: return {"frameRenderExited", RecoveryAction::none};
    case 4: return {"utilityExited", RecoveryAction::none};
    case 5: return {"sandboxHelperExited", RecoveryAction::none};
    case 6: return {"gpuExited", RecoveryAction::reload};
    default: return {"other", RecoveryAction::none};
  }
}

void recovery_args_set(std::vector<std::string> args) {
  std::lock_guard lk(g_args_mu);
  g_args = std::move(args);
}

std::optional<RelaunchChain> relaunch_chain_parse(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto attempt = text::digits_value(text.substr(0, colon), kRelaunchAttempts);
  // A time of at most 18 digits: milliseconds since the epoch, with room.
  auto at = text::digits_value(text.substr(colon + 1), 999'999'999'999'999'999);
  if (!attempt || !at || *attempt < 1) return std::nullopt;
  return RelaunchChain{static_cast<int>(*attempt), static_cast<int64_t>(*at)};
}

void recovery_chain_take() {
  auto raw = kit::kit_env_var_os("RELAUNCH_CHAIN");
  ::unsetenv(kit::kit_env_name("RELAUNCH_CHAIN").c_str());
  std::lock_guard lk(g_args_mu);
  g_chain = raw ? relaunch_chain_parse(*raw) : std::nullopt;
}

RecoveryShell recovery_shell_of(const AppHandle& h) {
  RecoveryShell s;
  auto* app = h.app;
  s.main_exists = [app] { return app->window("main") != nullptr; };
  s.reload_main = [app] { return app->webview_reload("main"); };
  s.exit = [app](int code) { app->exit(code); };
  s.exe = []() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
  };
  // Said where the page's address is said when there is no window.
  s.say = [app](const std::string& why) { app->say_page_address(why); };
  std::lock_guard lk(g_args_mu);
  s.args = g_args;
  s.chain = g_chain;
  return s;
}

void webview_recovery_run(const RecoveryShell& shell, RecoveryAction action) {
  uint64_t waited = 0;
  while (kit::spawn_gate().held() || platform::os_shutting_down()) {
    std::this_thread::sleep_for(shell.gate_poll);
    waited += static_cast<uint64_t>(shell.gate_poll.count());
  }
  if (action == RecoveryAction::reload) {
    if (shell.main_exists && shell.main_exists())
      if (auto r = shell.reload_main(); !r) kit::warn("webview.recovered").kv("recovery", "reload").kv("error", r.error());
  } else if (action == RecoveryAction::relaunch) {
    relaunch(shell);
  }
  kit::info("webview.recovered").kv("recovery", recovery_action_word(action)).kv("waited_ms", waited);
  shell.in_flight->store(false);
}

void webview_process_failed(const RecoveryShell& shell, uint32_t kind) {
  auto c = webview_failure_classify(kind);
  kit::warn("webview.process_failed").kv("kind", c.kind).kv("recovery", recovery_action_word(c.action));
  if (c.action == RecoveryAction::none) return;
  if (shell.in_flight->exchange(true)) return;
  try {
    std::thread([shell, action = c.action] {
      pthread_setname_np(pthread_self(), "webview-recover");
      webview_recovery_run(shell, action);
    }).detach();
  } catch (const std::system_error&) {
    shell.in_flight->store(false);
  }
}

void webview_recovery_install(const AppHandle& h) {
  if (!h.app->window("main")) {
    kit::warn("webview.recovery").kv("installed", 0).kv("error", "noMainWindow");
    return;
  }
  auto shell = recovery_shell_of(h);
  auto r = h.app->webview_on_process_failed("main", [shell](uint32_t kind) { webview_process_failed(shell, kind); });
  if (!r) {
    kit::warn("webview.recovery").kv("installed", 0).kv("error", r.error());
    return;
  }
  kit::info("webview.recovery").kv("installed", 1);
}

}  // namespace quorrin::agents
