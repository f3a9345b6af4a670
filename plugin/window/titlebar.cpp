#include "plugin/window/titlebar.h"

#include <pthread.h>

#include <boost/json.hpp>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "kit/log.h"
#include "plugin/kernel/typed_args.h"

namespace quorrin::agents {

namespace shell = platform::shell;
namespace wm = shell::wm;
namespace bj = boost::json;

namespace {

struct HoverQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<bool, bool>> items;
};

// Process-wide: the window procedures that read it are handed no pointer
// of the app's, and there is one main window per process.
struct TitlebarState {
  std::atomic<AppHandle*> app_handle{nullptr};
  std::atomic<shell::Window*> main_hwnd{nullptr};
  std::atomic<shell::Window*> overlay_hwnd{nullptr};
  std::mutex rect_mu;
  std::optional<CaptionRect> caption_rect;  // under rect_mu
  // The hover flags and the worker's queue.
  std::atomic<bool> hover{false}, pressed{false};
  std::atomic<HoverQueue*> hover_sender{nullptr};
};

TitlebarState& tb() {
  static TitlebarState s;
  return s;
}

int hover_bit(bool b) { return b ? 1 : 0; }

int32_t saturate(double v) {
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

std::optional<CaptionRect> rect_copy() {
  std::lock_guard lk(tb().rect_mu);
  return tb().caption_rect;
}

// The overlay's window procedure.
intptr_t overlay_proc(shell::Window&, uint32_t msg, uint64_t, int64_t, const shell::DefProc& next) {
  switch (msg) {
    case wm::nc_hit_test:
      return wm::ht_max_button;
    case wm::nc_mouse_move:
      // Leave tracking starts with the first move; later moves emit nothing.
      if (!tb().hover.exchange(true)) titlebar_hover_emit();
      return 0;
    case wm::nc_lbutton_down:
    case wm::nc_lbutton_dblclk:
      tb().pressed.exchange(true);
      titlebar_hover_emit();
      return 0;
    case wm::nc_lbutton_up: {
      if (!tb().pressed.exchange(false)) return 0;
      titlebar_hover_emit();
      if (auto* main = tb().main_hwnd.load())
        main->post_message(wm::sys_command, main->is_maximized() ? wm::sc_restore : wm::sc_maximize, 0);
      return 0;
    }
    case wm::nc_rbutton_down:
    case wm::nc_rbutton_up:
      return 0;
    case wm::nc_mouse_leave:
      tb().hover.exchange(false);
      tb().pressed.exchange(false);
      titlebar_hover_emit();
      return 0;
    default:
      return next();
  }
}

intptr_t titlebar_subclass_proc(shell::Window& w, uint32_t msg, uint64_t, int64_t lparam, const shell::DefProc& next) {
  if (msg == wm::size) {
    intptr_t r = next();
    maximize_overlay_layout();
    return r;
  }
  if (msg == wm::nc_destroy) {
    w.subclass_remove(kTitlebarSubclassId);
    tb().main_hwnd.store(nullptr);
    if (auto* o = tb().overlay_hwnd.exchange(nullptr)) (void)o->hide();
    return next();
  }
  if (msg != wm::nc_hit_test) return next();
  // The screen point: signed 16-bit x and y in the low and high words.
  auto x = static_cast<int16_t>(lparam & 0xffff);
  auto y = static_cast<int16_t>((lparam >> 16) & 0xffff);
  auto p = w.screen_to_client({x, y});
  auto r = rect_copy();
  if (!w.is_maximized() && p.y < w.frame_rows()) return next();
  if (!r) return next();
  if (p.x >= r->left && p.x < r->right && p.y >= r->top && p.y < r->bottom) return wm::ht_max_button;
  return next();
}

void titlebar_hover_worker(AppHandle h, HoverQueue* q) {
  for (;;) {
    std::pair<bool, bool> s;
    {
      std::unique_lock lk(q->mu);
      q->cv.wait(lk, [&] { return !q->items.empty(); });
      s = q->items.front();
      q->items.pop_front();
    }
    if (auto r = h.app->emit(kMaximizeHover, bj::object{{"hover", s.first}, {"pressed", s.second}}))
      kit::debug("titlebar.hover").kv("hover", hover_bit(s.first)).kv("pressed", hover_bit(s.second)).kv("emitted", 1);
    else
      kit::warn("titlebar.hover").kv("emitted", 0).kv("error", r.error());
  }
}

}  // namespace

std::optional<CaptionRect> caption_rect_from(double x, double y, double width, double height, double s) {
  for (double v : {x, y, width, height, s})
    if (!std::isfinite(v)) return std::nullopt;
  if (width <= 0 || height <= 0 || s <= 0) return std::nullopt;
  CaptionRect r{saturate(std::floor(x * s)), saturate(std::floor(y * s)), saturate(std::ceil((x + width) * s)),
                saturate(std::ceil((y + height) * s))};
  if (r.right <= r.left || r.bottom <= r.top) return std::nullopt;
  return r;
}

void titlebar_set_caption_rect(std::optional<CaptionRect> r) {
  {
    std::lock_guard lk(tb().rect_mu);
    tb().caption_rect = r;
  }
  AppHandle* h = tb().app_handle.load();
  if (!h) return;
  h->app->run_on_main([] { maximize_overlay_layout(); });
}

std::optional<CaptionRect> titlebar_caption_rect_get() { return rect_copy(); }

void maximize_overlay_layout() {
  shell::Window* main = tb().main_hwnd.load();
  shell::Window* overlay = tb().overlay_hwnd.load();
  if (!main || !overlay) return;
  auto r = rect_copy();
  const int32_t frame = main->frame_rows();
  const bool zoomed = main->is_maximized();
  if (!r) {
    (void)overlay->hide();
    return;
  }
  int32_t top = zoomed ? r->top : std::max(r->top, frame);
  if (r->bottom - top <= 0) {
    (void)overlay->hide();
    return;
  }
  (void)overlay->set_position({r->left, top});
  (void)overlay->set_inner_size({static_cast<uint32_t>(r->right - r->left), static_cast<uint32_t>(r->bottom - top)});
  (void)overlay->show();
}

void titlebar_hover_start(const AppHandle& h) {
  auto* q = new HoverQueue();
  try {
    std::thread([h, q] {
      pthread_setname_np(pthread_self(), "titlebar-hover");
      titlebar_hover_worker(h, q);
    }).detach();
  } catch (const std::system_error&) {
    delete q;
    kit::warn("titlebar.hover").kv("worker", 0).kv("error", "spawnFailed");
    return;
  }
  HoverQueue* none = nullptr;
  // A second start's queue stays with its own worker, which then waits for good.
  (void)tb().hover_sender.compare_exchange_strong(none, q);
}

void titlebar_hover_emit() {
  std::pair<bool, bool> s{tb().hover.load(), tb().pressed.load()};
  HoverQueue* q = tb().hover_sender.load();
  if (!q) {
    kit::warn("titlebar.hover").kv("emitted", 0).kv("error", "noWorker");
    return;
  }
  std::lock_guard lk(q->mu);
  q->items.push_back(s);
  q->cv.notify_one();
}

void titlebar_install(const AppHandle& h, const std::function<void()>& session_end,
                      std::function<void(AppHandle)> recovery) {
  auto& st = tb();
  if (session_end) session_end();
  [&] {
    shell::Window* main = h.app ? h.app->window("main") : nullptr;
    if (!main) {
      kit::warn("titlebar.installed").kv("ok", 0).kv("error", "noMainWindow");
      kit::info("titlebar.windows").kv("hit_test", "none").kv("snap", 0);
      return;
    }
    auto* copy = new AppHandle(h);
    AppHandle* none = nullptr;
    if (!st.app_handle.compare_exchange_strong(none, copy)) {
      delete copy;
      return;
    }
    titlebar_hover_start(h);
    if (!main->subclass_attach(kTitlebarSubclassId, titlebar_subclass_proc)) {
      kit::warn("titlebar.installed").kv("ok", 0).kv("error", "subclassFailed");
      kit::info("titlebar.windows").kv("hit_test", "none").kv("snap", 0);
      maximize_overlay_layout();
      return;
    }
    st.main_hwnd.store(main);
    // The overlay: a child of the main window with no page of its own,
    // reached for its messages by its class name.
    static const shell::FixedScreen screen({shell::Monitor{"Screen 1", 1920, 1080, 0, 0, 1.0}});
    static shell::Window overlay(shell::WindowConfig{std::string(kOverlayClass), "", "", 0, 0, false, false, false},
                                 screen);
    overlay.subclass_attach(0, overlay_proc);
    h.app->native_window_add(std::string(kOverlayClass), &overlay);
    st.overlay_hwnd.store(&overlay);
    kit::info("titlebar.windows").kv("hit_test", "native").kv("snap", 1);
    maximize_overlay_layout();
  }();
  if (recovery) {
    try {
      std::thread([h, recovery = std::move(recovery)] {
        pthread_setname_np(pthread_self(), "webview-recover");
        recovery(h);
      }).detach();
    } catch (const std::system_error&) {
    }
  }
}

namespace {

struct CaptionRectArgs {
  boost::json::value rect;  // null when the caption has no buttons to keep clear
  double scale = 0;
};
constexpr auto json_record(std::type_identity<CaptionRectArgs>) {
  return json::record<CaptionRectArgs>(
      "caption rect",
      arg_field(json::field("rect", &CaptionRectArgs::rect, json::required, json::null_absent), ArgKind::RectOpt),
      json::field("scale", &CaptionRectArgs::scale));
}

}  // namespace

void titlebar_commands_install(Dispatcher& d) {
  d.declare<CaptionRectArgs>("titlebar_caption_rect", RunOn::Async,
            [](const Call&, CaptionRectArgs a) -> CommandResult {
              const auto& rect = a.rect;
              double scale = a.scale;
              std::optional<CaptionRect> r;
              if (rect.is_object()) {
                const auto& o = rect.get_object();
                r = caption_rect_from(o.at("x").to_number<double>(), o.at("y").to_number<double>(),
                                      o.at("width").to_number<double>(), o.at("height").to_number<double>(), scale);
              }
              titlebar_set_caption_rect(r);
              return nullptr;
            })
      .returns<void>();
}

}  // namespace quorrin::agents
