#include "platform/shell/window.h"

#include <algorithm>
#include <cmath>

namespace quorrin::platform::shell {

namespace {
// The frame a decorated window adds around its page, in physical pixels.
constexpr uint32_t kFrameWidth = 16;
constexpr uint32_t kFrameHeight = 39;
}  // namespace

Window::Window(WindowConfig config, const Screen& screen)
    : label_(std::move(config.label)),
      url_(std::move(config.url)),
      screen_(screen),
      title_(std::move(config.title)),
      decorations_(config.decorations),
      visible_(config.visible) {
  double scale = 1.0;
  Monitor first{};
  if (auto m = screen_.monitors(); m && !m->empty()) {
    first = m->front();
    scale = first.scale;
  }
  inner_ = {static_cast<uint32_t>(std::lround(config.width * scale)),
            static_cast<uint32_t>(std::lround(config.height * scale))};
  if (config.center) {
    position_ = {first.x + (static_cast<int32_t>(first.width) - static_cast<int32_t>(inner_.width)) / 2,
                 first.y + (static_cast<int32_t>(first.height) - static_cast<int32_t>(inner_.height)) / 2};
  }
}

bool Window::take_failure(const char* op) const {
  auto it = std::find(failures_.begin(), failures_.end(), op);
  if (it == failures_.end()) return false;
  failures_.erase(it);
  return true;
}

void Window::fail_next(std::string op) {
  std::lock_guard lk(mu_);
  failures_.push_back(std::move(op));
}

void Window::fake_outer_size(PhysicalSize s) {
  std::lock_guard lk(mu_);
  fake_outer_ = s;
}

std::expected<void, std::string> Window::set_title(std::string title) {
  std::lock_guard lk(mu_);
  title_ = std::move(title);
  return {};
}

std::string Window::title() const {
  std::lock_guard lk(mu_);
  return title_;
}

std::expected<void, std::string> Window::set_decorations(bool on) {
  std::lock_guard lk(mu_);
  decorations_ = on;
  return {};
}

bool Window::decorated() const {
  std::lock_guard lk(mu_);
  return decorations_;
}

std::expected<std::vector<Monitor>, std::string> Window::available_monitors() const {
  {
    std::lock_guard lk(mu_);
    if (take_failure("monitors")) return std::unexpected("failed to enumerate monitors");
  }
  return screen_.monitors();
}

std::expected<PhysicalSize, std::string> Window::inner_size() const {
  std::lock_guard lk(mu_);
  if (take_failure("inner_size")) return std::unexpected("failed to read inner size");
  return inner_;
}

std::expected<PhysicalSize, std::string> Window::outer_size() const {
  std::lock_guard lk(mu_);
  if (take_failure("outer_size")) return std::unexpected("failed to read outer size");
  if (fake_outer_) return *fake_outer_;
  if (!decorations_) return inner_;
  return PhysicalSize{inner_.width + kFrameWidth, inner_.height + kFrameHeight};
}

std::expected<void, std::string> Window::set_inner_size(PhysicalSize size) {
  std::lock_guard lk(mu_);
  inner_ = size;
  return {};
}

std::expected<PhysicalPosition, std::string> Window::position() const {
  std::lock_guard lk(mu_);
  return position_;
}

std::expected<void, std::string> Window::set_position(PhysicalPosition p) {
  std::lock_guard lk(mu_);
  if (take_failure("set_position")) return std::unexpected("failed to set position");
  position_ = p;
  return {};
}

std::expected<bool, std::string> Window::is_visible() const {
  std::lock_guard lk(mu_);
  if (take_failure("is_visible")) return std::unexpected("failed to read visibility");
  return visible_;
}

bool Window::is_focused() const {
  std::lock_guard lk(mu_);
  return focused_;
}

bool Window::is_minimized() const {
  std::lock_guard lk(mu_);
  return minimized_;
}

bool Window::is_maximized() const {
  std::lock_guard lk(mu_);
  return maximized_;
}

std::expected<void, std::string> Window::show() {
  std::function<void(Window&)> hook;
  {
    std::lock_guard lk(mu_);
    if (take_failure("show")) return std::unexpected("failed to show window");
    visible_ = true;
    ++shows_;
    hook = on_show_;
  }
  if (hook) hook(*this);
  return {};
}

std::expected<void, std::string> Window::hide() {
  std::lock_guard lk(mu_);
  if (take_failure("hide")) return std::unexpected("failed to hide window");
  visible_ = false;
  focused_ = false;
  return {};
}

std::expected<void, std::string> Window::focus() {
  std::lock_guard lk(mu_);
  if (take_failure("focus")) return std::unexpected("failed to focus window");
  focused_ = true;
  return {};
}

std::expected<void, std::string> Window::unminimize() {
  std::lock_guard lk(mu_);
  minimized_ = false;
  return {};
}

std::expected<void, std::string> Window::minimize() {
  std::lock_guard lk(mu_);
  minimized_ = true;
  focused_ = false;
  return {};
}

std::expected<void, std::string> Window::set_maximized(bool on) {
  std::lock_guard lk(mu_);
  maximized_ = on;
  return {};
}

std::expected<void, std::string> Window::toggle_maximize() {
  std::lock_guard lk(mu_);
  maximized_ = !maximized_;
  return {};
}

std::expected<void, std::string> Window::start_dragging() {
  // The browser window moves itself; there is nothing to start here.
  return {};
}

uint64_t Window::show_count() const {
  std::lock_guard lk(mu_);
  return shows_;
}

void Window::set_new_window_handler(NewWindowHandler h) {
  std::lock_guard lk(mu_);
  new_window_ = std::move(h);
}

NewWindowHandler Window::new_window_handler() const {
  std::lock_guard lk(mu_);
  return new_window_;
}

void Window::on_show(std::function<void(Window&)> fn) {
  std::lock_guard lk(mu_);
  on_show_ = std::move(fn);
}

}  // namespace quorrin::platform::shell
