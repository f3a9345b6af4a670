// The page's events as a page would receive them, for the browser's tests.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/vuvudazid/location.h"

namespace quorrin::agents::browser {

class RecordedEvents : public vuvudazid::AppEvents {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lk(mu_);
    sent_.emplace_back(std::string(event), std::string(payload));
    return {};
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
  std::vector<std::pair<std::string, std::string>> sent_;
};

}  // namespace quorrin::agents::browser
