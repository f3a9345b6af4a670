// The page's browser failing: a renderer (or GPU process) that crashed or
// hangs is answered by reloading the main window's page, a browser process
// that is gone by starting a fresh copy of the app (which waits for this one
// through QUORRIN_RELAUNCH_AFTER_PID) and exiting this one; helper processes
// are only logged. At most one recovery run exists at a time; it waits while
// the spawn gate is held (a session end) before it acts.
//
// The 3 attempts of a relaunch hold across the copies it starts: each copy
// is told the attempt it came from and when (QUORRIN_RELAUNCH_CHAIN,
// "<attempt>:<unix ms>"), and goes on counting from there when its own
// browser fails within 5 minutes of that; past the last attempt the app
// stays up without a window and says why, so a browser that dies at every
// start is not relaunched without end.
//
// The shell reports failures by the kind numbers the table below reads; the
// Linux shell reports its Chromium window's browser process ended by a
// signal as kind 0 (a renderer's crash is reported by the page's DevTools
// pipe where the shell has one).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/window/handle.h"

namespace quorrin::agents {

enum class RecoveryAction : uint8_t { reload, relaunch, none };
std::string_view recovery_action_word(RecoveryAction a);

struct FailureClass {
  std::string_view kind;
  RecoveryAction action = RecoveryAction::none;
};
// 0 "browserExited" relaunch, 1 "renderExited" reload, 2
// "renderUnresponsive" reload, 3 "frameRenderExited", 4 "utilityExited", 5
// "sandboxHelperExited", 6 "gpuExited" reload, anything else "other".
FailureClass webview_failure_classify(uint32_t kind);

// The relaunch this process was started by, as its predecessor told it.
struct RelaunchChain {
  int attempt = 0;     // the attempt that started this process
  int64_t at_ms = 0;   // when, in ms since the Unix epoch
};
inline constexpr int kRelaunchAttempts = 3;
inline constexpr std::chrono::minutes kRelaunchChainWindow{5};

// What a recovery run needs of the shell and the process.
struct RecoveryShell {
  std::function<bool()> main_exists;
  std::function<std::expected<void, std::string>()> reload_main;
  std::function<void(int)> exit;
  std::function<std::optional<std::filesystem::path>()> exe;
  std::vector<std::string> args;  // this process's arguments after the program
  std::optional<RelaunchChain> chain;
  std::function<int64_t()> now_ms;  // the wall clock, in ms since the Unix epoch
  // Tells the person why the window cannot open once the relaunches gave up.
  std::function<void(const std::string&)> say;
  std::chrono::milliseconds gate_poll{500}, check_after{3000}, pause{5000};
  // Set while a run of this shell's handler is in flight (its copies share it).
  std::shared_ptr<std::atomic<bool>> in_flight = std::make_shared<std::atomic<bool>>(false);
};
RecoveryShell recovery_shell_of(const AppHandle& h);

// The failure handler: logs, and starts a run unless one is in flight.
void webview_process_failed(const RecoveryShell& shell, uint32_t kind);
// The body of the "webview-recovery" thread.
void webview_recovery_run(const RecoveryShell& shell, RecoveryAction action);
// Registers the handler on the main window's page.
void webview_recovery_install(const AppHandle& h);

// This process's arguments after the program, kept at start-up.
void recovery_args_set(std::vector<std::string> args);
// Reads and removes QUORRIN_RELAUNCH_CHAIN at start-up (before other threads
// run), so that the processes this one starts do not inherit it.
void recovery_chain_take();
// "<attempt>:<unix ms>"; none for anything else.
std::optional<RelaunchChain> relaunch_chain_parse(std::string_view text);

}  // namespace quorrin::agents
