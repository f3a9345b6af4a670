// What every app e2e suite is written with: the app's sandbox, its start
// and its page (tests/support), and the names the suites give them.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/process.h"
#include "tests/support/app_sandbox.h"
#include "tests/support/quorrin_app.h"
#include "tests/support/ws_client.h"

namespace quorrin::app {

namespace bj = boost::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using platform::Child;
using platform::Command;
using platform::Stdio;
using test_support::Page;
using test_support::page_of;
using test_support::agents_call;
using test_support::page_ready;
using test_support::wait_for;

// One frame of the page's event socket as JSON: none when nothing came
// within `wait` or the frame was not a JSON object.
inline std::optional<bj::value> page_event_read(test_support::WsClient& ws, std::chrono::milliseconds wait) {
  auto f = ws.read_frame(wait);
  if (!f) return std::nullopt;
  boost::system::error_code ec;
  bj::value v = bj::parse(*f, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v;
}

// How many page events of that name arrive on `ws` within the time.
inline int count_events(test_support::WsClient& ws, std::string_view name, std::chrono::milliseconds window) {
  int n = 0;
  auto until = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < until) {
    auto f = ws.read_frame(100ms);
    if (!f) continue;
    boost::system::error_code ec;
    auto v = bj::parse(*f, ec);
    if (!ec && v.is_object() && v.at("event") == bj::string_view(name.data(), name.size())) ++n;
  }
  return n;
}

}  // namespace quorrin::app
