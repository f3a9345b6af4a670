#include "plugin/window/show.h"

#include "kit/log.h"
#include "kit/window_mode.h"

namespace quorrin::agents {

namespace shell = platform::shell;

void window_show_main(shell::App& app, std::string_view from) {
  kit::kit_window_mode_ensure();
  window_show_main(app, from, kit::kit_window_mode());
}

void window_show_main(shell::App& app, std::string_view from, kit::WindowMode mode) {
  shell::Window* w = app.window("main");
  if (!w) {
    kit::warn("window.show_failed").kv("from", from).kv("reason", "noMainWindow");
    return;
  }
  if (auto r = w->unminimize(); !r) kit::warn("window.unminimize").text(" failed").kv("err", r.error());
  if (mode == kit::WindowMode::normal) {
    window_show_focus(*w);
  } else {
    auto visible = w->is_visible();
    if (!visible || !*visible) {
      if (mode == kit::WindowMode::hidden) window_conceal(*w, true);
      window_order_back(*w);
    }
  }
  kit::info("window.shown").kv("from", from).kv("mode", kit::window_mode_name(mode));
}

void window_show_focus(shell::Window& w) {
  window_conceal(w, false);
  if (auto r = w.show(); !r) kit::warn("window.show").text(" failed").kv("err", r.error());
  if (auto r = w.focus(); !r) kit::warn("window.focus").text(" failed").kv("err", r.error());
}

void window_conceal(shell::Window& w, bool conceal) {
  if (auto r = w.set_skip_taskbar(conceal); !r) kit::warn("window.conceal").text(" skip_taskbar").kv("err", r.error());
  // The style change runs on the main thread, after what this thread queued
  // before it.
  shell::Window* handle = &w;
  auto task = [handle, conceal] {
    uint64_t style = handle->ex_style();
    if (conceal) style = (style & ~ex_style::app_window) | ex_style::conceal;
    else style &= ~ex_style::conceal;
    handle->set_ex_style(style);
  };
  w.post_task(std::move(task));
}

void window_order_back(shell::Window& w) {
  shell::Window* handle = &w;
  w.post_task([handle] {
    bool before = handle->is_focused();
    handle->order_back();
    bool after = handle->is_focused();
    auto line = before || after ? kit::warn("window.foreground") : kit::info("window.foreground");
    line.text(" op=order_back").kv("self_before", before ? "true" : "false").kv("self_after", after ? "true" : "false");
  });
}

}  // namespace quorrin::agents
