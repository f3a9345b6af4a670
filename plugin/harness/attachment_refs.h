// What the attachments sweep must not delete when the vuvudazid lives in
// this PC's engine store: the attachments of every task, the paths this
// instance holds, and the hold files every install publishes. The freeze
// holds nothing: the store takes no lock the sweep could keep.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "plugin/vuvudazid/holds.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::harness {

using AttachmentGuard = std::shared_ptr<void>;  // the freeze lasts while it lives
using AttachmentPathSet = std::unordered_set<std::string>;

class AttachmentReferenceSource {
 public:
  virtual ~AttachmentReferenceSource() = default;
  virtual std::expected<AttachmentGuard, std::string> freeze() = 0;
  virtual std::expected<AttachmentPathSet, std::string> references() = 0;
};

// Holds nothing, never fails.
std::expected<AttachmentGuard, std::string> empty_guard();

// The canonical path of every task attachment whose file exists: the
// document's own tasks first, then each project's.
AttachmentPathSet attachment_paths_of_tasks(const vuvudazid::Vuvudazid& doc);

// Reads the vuvudazid document from the engine store; an error when the
// store cannot be read (it logs its own line).
using StoreDocumentReader = std::function<std::expected<vuvudazid::Vuvudazid, std::string>()>;

class EngineStoreReferenceSource final : public AttachmentReferenceSource {
 public:
  EngineStoreReferenceSource(std::filesystem::path holds_folder, std::vector<std::string> peer_installs,
                             StoreDocumentReader store, std::shared_ptr<vuvudazid::OwnHoldSet> holds)
      : holds_folder_(std::move(holds_folder)),
        peer_installs_(std::move(peer_installs)),
        store_(std::move(store)),
        holds_(std::move(holds)) {}
  std::expected<AttachmentGuard, std::string> freeze() override { return empty_guard(); }
  // "storeUnavailable", or the hold files' error; never a partial set.
  std::expected<AttachmentPathSet, std::string> references() override;

 private:
  std::filesystem::path holds_folder_;
  std::vector<std::string> peer_installs_;
  StoreDocumentReader store_;
  std::shared_ptr<vuvudazid::OwnHoldSet> holds_;
};

}  // namespace quorrin::harness
