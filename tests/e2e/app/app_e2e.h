// What every app e2e suite is written with: the app's sandbox, its start
// and its page (tests/support), and the names the suites give them.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>

#include "platform/process.h"
#include "tests/support/app_sandbox.h"
#include "tests/support/quorrin_app.h"

namespace quorrin::app {

namespace bj = boost::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using platform::Child;
using platform::Command;
using platform::Stdio;
using test_support::Page;
using test_support::page_of;
using test_support::wait_for;

}  // namespace quorrin::app
