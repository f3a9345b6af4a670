// The page's events as a page would receive them, and a command called as
// the page calls it, for the browser's tests.
#pragma once

#include <boost/json/value.hpp>

#include <memory>
#include <optional>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/kernel/dispatcher.h"
#include "plugin/vuvudazid/location.h"

namespace quorrin::agents::browser {

class RecordedEvents : public vuvudazid::AppEvents {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lk(mu_);
    if (on_emit_) on_emit_(event, payload);
    sent_.emplace_back(std::string(event), std::string(payload));
    return {};
  }
  // Run at each emit, on the emitting thread, before it is recorded.
  void on_emit(std::function<void(std::string_view, std::string_view)> f) {
    std::lock_guard lk(mu_);
    on_emit_ = std::move(f);
  }
  // The payloads of one event, in order.
  std::vector<std::string> of(std::string_view event) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [e, p] : sent_)
      if (e == event) out.push_back(p);
    return out;
  }
  void clear() {
    std::lock_guard lk(mu_);
    sent_.clear();
  }

 private:
  std::mutex mu_;
  std::function<void(std::string_view, std::string_view)> on_emit_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

// One command through the dispatcher as the page's IPC hands it over:
// (answered as a success, the answer's JSON text); (false, "") when it was
// not answered or not recognised.
inline std::pair<bool, std::string> browser_test_call(Dispatcher& d, const std::string& name, boost::json::value body) {
  auto answer = std::make_shared<std::optional<platform::shell::IpcAnswer>>();
  platform::shell::Invocation inv;
  inv.cmd = "plugin:agents|" + name;
  inv.args = std::move(body);
  inv.responder = platform::shell::Responder([answer](platform::shell::IpcAnswer a) { *answer = std::move(a); });
  if (!d.invoke(name, inv) || !*answer) return {false, ""};
  return {(*answer)->ok, (*answer)->body};
}

}  // namespace quorrin::agents::browser
