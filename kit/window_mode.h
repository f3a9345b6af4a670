// The window mode the app starts in: one value per process, decided on first
// use and never changed.
#pragma once

#include <string_view>

#include "platform/environment.h"

namespace quorrin::kit {

enum class WindowMode : uint8_t { normal, background, hidden };

std::string_view window_mode_name(WindowMode m);

// Decides the process's window mode unless a thread already has; concurrent
// first callers wait for the one that decides. Every reader calls it first.
void kit_window_mode_ensure();
// The decided mode (deciding it first when nobody has).
WindowMode kit_window_mode();

// The decision itself, from QUORRIN_DEV_WINDOW and QUORRIN_WINDOW_HIDDEN in
// `env`, with its "window.mode" line. A release build always starts normal
// and logs a request for another mode as overridden; the other modes'
// window code is reached by its callers with the mode given.
WindowMode window_mode_decide(const platform::Environment& env);

}  // namespace quorrin::kit
