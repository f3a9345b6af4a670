/*
 * Keeps a desktop window's state in memory behind one mutex and passes native-style messages
 * through a chain of attached procedures. Size and position start from the config and the first
 * monitor, and later calls change the stored fields. Several operations first look for a failure
 * queued under their name and, if one is there, return an error before changing the window. Code
 * from outside, such as the show hook, the procedures and the poster, is copied under the lock and
 * run after its release, because the mutex is not recursive and that code may call the window
 * again.
 */
#include "platform/shell/window.h"

#include <algorithm>
#include <cmath>

namespace quorrin::platform::shell {

namespace {
// The frame a decorated window adds around its page, in physical pixels.
constexpr uint32_t kFrameWidth = 16;
constexpr uint32_t kFrameHeight = 39;
}  // namespace

// The config's size is multiplied by the first monitor's scale: 800x600 at 1.5 becomes 1200x900.
// With no monitors, or an error from the screen, the scale stays 1.0. The screen is held by
// reference, so it must outlive the window.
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
    // The subtraction is signed, so a page wider than the monitor gets a negative offset instead
    // of wrapping round. A 1200x900 page on a 1920x1080 monitor at 0,0 lands at 360,90; the frame
    // is left out of the sum.
    position_ = {first.x + (static_cast<int32_t>(first.width) - static_cast<int32_t>(inner_.width)) / 2,
                 first.y + (static_cast<int32_t>(first.height) - static_cast<int32_t>(inner_.height)) / 2};
  }
}

// The caller must hold mu_. One matching entry is removed per call, so an operation queued twice
// fails twice. The list is mutable so that const readers can use up an entry too.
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
  // A faked size wins over the frame sum, decorated or not. Without one, a decorated 800x600 page
  // reports 816x639.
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
  // Runs on each successful show, even if the window was visible already, and on the caller's
  // thread.
  if (hook) hook(*this);
  return {};
}

std::expected<void, std::string> Window::hide() {
  std::lock_guard lk(mu_);
  if (take_failure("hide")) return std::unexpected("failed to hide window");
  visible_ = false;
  // A later show() does not give the focus back; that takes a call to focus().
  focused_ = false;
  return {};
}

std::expected<void, std::string> Window::focus() {
  std::lock_guard lk(mu_);
  if (take_failure("focus")) return std::unexpected("failed to focus window");
  focused_ = true;
  // Undoes order_back(). Visibility and the minimized flag stay as they are.
  at_bottom_ = false;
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

// Changes the flag alone: size and position stay, and no size message goes out. That message comes
// from the sys_command branch in send_message().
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

bool Window::subclass_attach(uint32_t id, SubclassProc proc) {
  std::lock_guard lk(mu_);
  for (const auto& [i, _] : procs_)
    if (i == id) return false;
  // Calls run from the back of the list, so removing a procedure and attaching it again also makes
  // it the first to be called.
  procs_.emplace_back(id, std::move(proc));
  return true;
}

void Window::subclass_remove(uint32_t id) {
  std::lock_guard lk(mu_);
  std::erase_if(procs_, [id](const auto& e) { return e.first == id; });
}

intptr_t Window::send_message(uint32_t msg, uint64_t wparam, int64_t lparam) {
  std::vector<std::pair<uint32_t, SubclassProc>> chain;
  {
    std::lock_guard lk(mu_);
    // With a copy, a procedure may attach or remove others, or itself, while the message travels.
    // Such changes count from the next message on; one removed midway can still be called for this
    // one.
    chain = procs_;
  }
  // The default procedure at the end of the chain.
  DefProc base = [this, msg, wparam]() -> intptr_t {
    if (msg == wm::nc_hit_test) return wm::ht_client;
    if (msg == wm::sys_command && (wparam == wm::sc_maximize || wparam == wm::sc_restore)) {
      (void)set_maximized(wparam == wm::sc_maximize);
      // Sent after the flag has changed, so a procedure that hears the size message reads the new
      // state. It starts at the top of a fresh copy of the chain and finishes before the command
      // returns.
      send_message(wm::size, 0, 0);
    }
    return 0;
  };
  // With two procedures, at(2) calls chain[1], whose next is at(1); that calls chain[0], whose
  // next reaches base(). A procedure that does not call next ends the message there. The next it
  // gets refers to locals of this call, so it must not be kept for later.
  std::function<intptr_t(size_t)> at = [&](size_t n) -> intptr_t {
    if (n == 0) return base();
    auto& [id, proc] = chain[n - 1];
    DefProc next = [&at, n] { return at(n - 1); };
    return proc(*this, msg, wparam, lparam, next);
  };
  return at(chain.size());
}

void Window::post_message(uint32_t msg, uint64_t wparam, int64_t lparam) {
  std::function<void(std::function<void()>)> post;
  {
    std::lock_guard lk(mu_);
    post = poster_;
  }
  // The task holds a bare this, so the window must outlive it. The procedures' answer is dropped
  // on both paths.
  if (post) post([this, msg, wparam, lparam] { send_message(msg, wparam, lparam); });
  else send_message(msg, wparam, lparam);
}

void Window::post_task(std::function<void()> task) {
  std::function<void(std::function<void()>)> post;
  {
    std::lock_guard lk(mu_);
    post = poster_;
  }
  if (post) post(std::move(task));
  else task();
}

void Window::set_poster(std::function<void(std::function<void()>)> post) {
  std::lock_guard lk(mu_);
  poster_ = std::move(post);
}

int32_t Window::frame_rows() const {
  double scale = 1.0;
  // The first monitor's scale counts, wherever the window is: 8 rows at 1.0, 12 at 1.5.
  if (auto m = screen_.monitors(); m && !m->empty()) scale = m->front().scale;
  return static_cast<int32_t>(std::lround(8 * scale));
}

PhysicalPosition Window::screen_to_client(PhysicalPosition p) const {
  std::lock_guard lk(mu_);
  // With the window at 360,90 the screen point 500,300 becomes 140,210; points left of or above
  // the window come out negative.
  return {p.x - position_.x, p.y - position_.y};
}

void Window::destroy_native() { send_message(wm::nc_destroy, 0, 0); }

std::expected<void, std::string> Window::set_skip_taskbar(bool on) {
  std::lock_guard lk(mu_);
  if (take_failure("skip_taskbar")) return std::unexpected("failed to set skip taskbar");
  skip_taskbar_ = on;
  return {};
}

bool Window::skip_taskbar() const {
  std::lock_guard lk(mu_);
  return skip_taskbar_;
}

uint64_t Window::ex_style() const {
  std::lock_guard lk(mu_);
  return ex_style_;
}

void Window::set_ex_style(uint64_t bits) {
  std::lock_guard lk(mu_);
  ex_style_ = bits;
}

void Window::order_back() {
  std::lock_guard lk(mu_);
  // Visible without going through show(), so the show count stays and the hook does not run.
  visible_ = true;
  at_bottom_ = true;
}

bool Window::at_bottom() const {
  std::lock_guard lk(mu_);
  return at_bottom_;
}

std::expected<void, std::string> Window::request_user_attention() {
  std::lock_guard lk(mu_);
  if (take_failure("attention")) return std::unexpected("failed to request attention");
  ++attention_;
  return {};
}

uint64_t Window::attention_requests() const {
  std::lock_guard lk(mu_);
  return attention_;
}

bool Window::set_shutdown_block_reason(std::optional<std::string> reason) {
  std::lock_guard lk(mu_);
  // The reason is tested first, so clearing it cannot fail, and a queued failure waits for the
  // next real reason.
  if (reason && take_failure("block_reason")) return false;
  block_reason_ = std::move(reason);
  return true;
}

std::optional<std::string> Window::shutdown_block_reason() const {
  std::lock_guard lk(mu_);
  return block_reason_;
}

void Window::on_show(std::function<void(Window&)> fn) {
  std::lock_guard lk(mu_);
  on_show_ = std::move(fn);
}

}  // namespace quorrin::platform::shell
