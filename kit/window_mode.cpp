/*
 * Settles the process's window mode once and logs the outcome. Readers pass through a call_once
 * that runs the decision on the process environment and stores the result in a file-level
 * variable. The decision takes its environment as an argument and leaves that variable alone, so
 * it can run many times with other variables.
 */
#include "kit/window_mode.h"

#include <mutex>
#include <optional>
#include <string>

#include "base/text/ascii.h"
#include "kit/env.h"
#include "kit/log.h"

namespace quorrin::kit {

namespace {

std::once_flag g_decided;
// Written inside the call_once alone, which orders the write before any caller's return, so the
// read after it needs no lock.
WindowMode g_mode = WindowMode::normal;

}  // namespace

std::string_view window_mode_name(WindowMode m) {
  switch (m) {
    case WindowMode::normal: return "normal";
    case WindowMode::background: return "background";
    case WindowMode::hidden: return "hidden";
  }
  return "normal";
}

WindowMode window_mode_decide(const platform::Environment& env) {
  auto dev_window = kit_env_var(env, "DEV_WINDOW");
  auto window_hidden = kit_env_var(env, "WINDOW_HIDDEN");
  std::optional<std::string> requested;
  // A blank DEV_WINDOW falls through to WINDOW_HIDDEN; other text wins, trimmed but not checked
  // against the mode names.
  if (dev_window && !text::trim_ascii(*dev_window).empty()) {
    requested = std::string(text::trim_ascii(*dev_window));
  } else if (window_hidden) {
    auto h = text::trim_ascii(*window_hidden);
    if (text::ascii_iequals(h, "true") || h == "1") requested = "hidden";
  }
  // Only the release rule exists in this build: it always starts normal.
  static_assert(kReleaseBuild);
  const WindowMode mode = WindowMode::normal;
  if (requested) {
    warn("window.mode").kv("mode", window_mode_name(mode)).kv("requested", log::quoted(*requested)).kv("overridden", kBuildKind);
  } else {
    info("window.mode").kv("mode", window_mode_name(mode));
  }
  return mode;
}

void kit_window_mode_ensure() {
  std::call_once(g_decided, [] { g_mode = window_mode_decide(platform::process_environment()); });
}

WindowMode kit_window_mode() {
  kit_window_mode_ensure();
  return g_mode;
}

}  // namespace quorrin::kit
