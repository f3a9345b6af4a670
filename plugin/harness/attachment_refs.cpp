#include "plugin/harness/attachment_refs.h"

namespace quorrin::harness {

namespace stdfs = std::filesystem;

std::expected<AttachmentGuard, std::string> empty_guard() { return AttachmentGuard(); }

namespace {

void add_canonical(AttachmentPathSet& set, const std::vector<vuvudazid::Task>& tasks) {
  for (const auto& t : tasks)
    for (const auto& a : t.attachments) {
      std::error_code ec;
      auto c = stdfs::canonical(a.path, ec);
      if (!ec) set.insert(c.string());
    }
}

}  // namespace

AttachmentPathSet attachment_paths_of_tasks(const vuvudazid::Vuvudazid& doc) {
  AttachmentPathSet set;
  add_canonical(set, doc.tasks);
  for (const auto& p : doc.projects) add_canonical(set, p.tasks);
  return set;
}

std::expected<AttachmentPathSet, std::string> EngineStoreReferenceSource::references() {
  AttachmentPathSet set;
  {
    auto doc = store_ ? store_() : std::unexpected(std::string("no store reader"));
    if (!doc) return std::unexpected(std::string("storeUnavailable"));
    set = attachment_paths_of_tasks(*doc);
  }
  if (holds_) {
    for (const auto& p : vuvudazid::attachment_holds_snapshot(*holds_)) {
      std::error_code ec;
      auto c = stdfs::canonical(p, ec);
      set.insert(ec ? p.string() : c.string());
    }
  }
  auto files = vuvudazid::attachment_holds_read(holds_folder_, peer_installs_);
  if (!files) return std::unexpected(files.error());
  set.insert(files->begin(), files->end());
  return set;
}

}  // namespace quorrin::harness
