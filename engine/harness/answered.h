// The last answers the app gave one child, by the id of the request they
// answer, oldest first: a second answer to one request is not written
// again. Shared by the adapters whose children ask the app for decisions.
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <mutex>
#include <string>

#include "base/container/fifo.h"
#include "engine/child/child_error.h"

namespace quorrin::harness {

class AnsweredControlResponses {
 public:
  static constexpr size_t kKept = 64;
  using Deliver = std::function<std::expected<void, child::ChildError>(const boost::json::value&)>;
  // True: delivered now. False: `id` was answered before; nothing delivered.
  // A failed delivery records nothing, so the answer can be given again.
  std::expected<bool, child::ChildError> deliver_once(const std::string& id, const boost::json::value& payload,
                                                      const Deliver& deliver) {
    std::lock_guard lk(mu_);
    for (const auto& seen : ids_) {
      if (seen == id) return false;
    }
    if (auto r = deliver(payload); !r) return std::unexpected(r.error());
    ids_.push_back(id);
    while (ids_.size() > kKept) ids_.pop_front();
    return true;
  }

 private:
  std::mutex mu_;
  container::Fifo<std::string> ids_;
};

}  // namespace quorrin::harness
