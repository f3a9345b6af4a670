// Test helpers of the vuvudazid tests: a temporary app home, recorded UI
// events, captured log lines and small documents.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "plugin/vuvudazid/location.h"

namespace quorrin::vuvudazid::testing {

namespace stdfs = std::filesystem;

using test_support::TempDir;

class RecordingEvents : public AppEvents {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lk(mu_);
    events_.push_back(std::string(event) + " " + std::string(payload));
    if (fail_) return std::unexpected(std::string("webview gone"));
    return {};
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu_);
    return std::exchange(events_, {});
  }
  void fail_next(bool f) { fail_ = f; }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
  bool fail_ = false;
};

// Log lines written while it lives; `take` hands them over and forgets them.
class LogCapture {
 public:
  std::vector<std::string> take() { return capture_.take(); }

 private:
  test_support::LogCapture capture_;
};

// An app with its folders under one temporary directory: config/, data/ and
// the home folder home/ (backup in home/.quorrin).
struct TestApp {
  TempDir dir{"vuvudazid-test"};
  FixedAppFolders folders{dir.path() / "config", dir.path() / "data", dir.path() / "home"};
  std::shared_ptr<VuvudazidState> state = make_state();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<VuvudazidNotifier> notifier = vuvudazid_notifier(events, state);

  stdfs::path agents_dir() const { return dir.path() / "config" / "apps" / "agents"; }
  stdfs::path document() const { return agents_dir() / "agents.json"; }
  stdfs::path backup() const { return dir.path() / "home" / ".quorrin" / "vuvudazid-backup.json"; }
  VuvudazidLocation location() {
    auto loc = vuvudazid_location_resolve(folders, state, notifier);
    EXPECT_TRUE(loc);
    return *loc;
  }
  void write(const stdfs::path& p, std::string_view text) {
    stdfs::create_directories(p.parent_path());
    ASSERT_TRUE(fs::atomic_write(p, text));
  }
  std::string read(const stdfs::path& p) {
    auto t = fs::read_file(p);
    return t ? *t : std::string("<missing>");
  }

 private:
  // Each test gets its own fingerprint slot, so tests do not see each other.
  std::shared_ptr<VuvudazidState> make_state() {
    auto s = std::make_shared<VuvudazidState>();
    s->last_seen = &slot_;
    return s;
  }
  FingerprintSlot slot_;
};

// A document with one project of that id, at a folder that does not exist.
inline Vuvudazid doc_with(std::string project_id) {
  Vuvudazid d;
  Project p;
  p.id = std::move(project_id);
  p.name = "N";
  p.path = "/nonexistent";
  d.projects.push_back(std::move(p));
  return d;
}

inline bool any_line(const std::vector<std::string>& lines, std::string_view needle) {
  for (const auto& l : lines) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quorrin::vuvudazid::testing
