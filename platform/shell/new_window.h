// A page's request to open a new window, as the webview shell hands it to
// the new-window handler of the window the page is in: the address, the
// window features the page asked for, and counted references to the
// opener's webview and its environment, which the handler owns and must
// release exactly once each.
//
// A page's request for a new window reaches the window's new-window handler
// in the shell stand-in (`platform/shell/new_window.h`: the URL, the features
// and two counted opener references, `ShellRef`, that the handler releases
// once each); a denied request opens nothing, an allowed one (or any, without
// a handler) opens a window. The built-in browser's popup windows get
// `browser_popup_refuse_nested` (`plugin/engine_link/texts.h`).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell/types.h"

namespace quorrin::platform::shell {

// A counted reference handed to a handler. Moving passes the duty to
// release it; release() gives it up once, later calls do nothing. Dropping
// one unreleased keeps the count up, as a leaked reference would.
class ShellRef {
 public:
  ShellRef() = default;
  explicit ShellRef(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {
    if (count_) count_->fetch_add(1);
  }
  ShellRef(ShellRef&& o) noexcept : count_(std::move(o.count_)) {}
  ShellRef& operator=(ShellRef&& o) noexcept {
    if (this != &o) count_ = std::move(o.count_);
    return *this;
  }
  ShellRef(const ShellRef&) = delete;
  ShellRef& operator=(const ShellRef&) = delete;
  void release() {
    if (count_) count_->fetch_sub(1);
    count_.reset();
  }
  bool held() const { return count_ != nullptr; }

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

struct NewWindowFeatures {
  std::optional<PhysicalSize> size;
  std::optional<PhysicalPosition> position;
  ShellRef opener_webview;
  ShellRef opener_environment;
};

struct NewWindowRequest {
  std::string url;
  NewWindowFeatures features;
  // Where the platform holds the asked-for window back until the handler
  // has answered (the Linux webviews: `WebviewHost::open_window`), its id
  // there; empty where none is held.
  std::string window;
};

enum class NewWindowAnswer : uint8_t { allow, deny };

// Called on the shell's UI thread, one request at a time.
using NewWindowHandler = std::function<NewWindowAnswer(NewWindowRequest)>;

}  // namespace quorrin::platform::shell
