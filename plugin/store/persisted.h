// What the attachments sweep needs of the vuvudazid file: a freeze (the
// file's lock held while it deletes) and every attachment path still
// referenced, each with failure words of its own.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "plugin/vuvudazid/holds.h"
#include "plugin/vuvudazid/location.h"

namespace quorrin::store_backend {

class AttachmentSweepSource {
 public:
  AttachmentSweepSource(std::filesystem::path agents_json, std::shared_ptr<vuvudazid::OwnHoldSet> own,
                        std::filesystem::path hold_dir, std::vector<std::string> expected_installs)
      : path_(std::move(agents_json)), own_(std::move(own)), hold_dir_(std::move(hold_dir)),
        expected_(std::move(expected_installs)) {}
  // The file's lock, or "lockUnavailable err=<error>".
  std::expected<vuvudazid::VuvudazidLock, std::string> freeze();
  // "vuvudazidAbsent", "vuvudazidUndecodable", "vuvudazidUnreadable kind=<kind>",
  // "vuvudazidUnparseable", or the hold files' own error text.
  std::expected<std::unordered_set<std::string>, std::string> referenced_names();

 private:
  std::filesystem::path path_;
  std::shared_ptr<vuvudazid::OwnHoldSet> own_;
  std::filesystem::path hold_dir_;
  std::vector<std::string> expected_;
};

}  // namespace quorrin::store_backend
