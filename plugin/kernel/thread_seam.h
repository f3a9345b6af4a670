// The one seam every long-lived thread of the plugin starts through, so a
// test can run them inline or refuse them. Every thread the start-up starts
// goes through `ThreadSeam`.
#pragma once

#include <functional>
#include <string>

namespace quorrin::agents {

struct AppState;

struct ThreadSeam {
  // Starts `body` detached on a thread of that name ("" for unnamed);
  // false when the thread could not be created.
  std::function<bool(const std::string& name, std::function<void()> body)> spawn;
  // The real one: std::thread, named for the debugger.
  static ThreadSeam system();
  // Starts this PC's engine link, whose threads are its own; empty:
  // engine_link_start.
  std::function<void(AppState&)> link_start = {};
};


}  // namespace quorrin::agents
