/*
 * Gathers into one set the attachment paths named by the document, the in-memory holds and the
 * hold files, and hands out the lock that belongs to the document's path. A document or hold-file
 * read that fails turns the whole result into an error, so the caller never takes a partial set
 * for a complete one.
 */
#include "plugin/store/persisted.h"

#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/record_ops.h"

namespace quorrin::store_backend {

std::expected<vuvudazid::VuvudazidLock, std::string> AttachmentSweepSource::freeze() {
  auto lock = vuvudazid::vuvudazid_lock_acquire(vuvudazid::lock_path_for(path_));
  if (!lock) return std::unexpected("lockUnavailable err=" + lock.error().chain());
  // The lock moves to the caller, who decides how long it is held.
  return std::move(*lock);
}

std::expected<std::unordered_set<std::string>, std::string> AttachmentSweepSource::referenced_names() {
  auto text = vuvudazid::vuvudazid_read_text(path_);
  if (!text) {
    switch (text.error().kind) {
      case vuvudazid::VuvudazidReadFailure::Missing: return std::unexpected(std::string("vuvudazidAbsent"));
      case vuvudazid::VuvudazidReadFailure::NotUtf8: return std::unexpected(std::string("vuvudazidUndecodable"));
      case vuvudazid::VuvudazidReadFailure::Io:
        return std::unexpected("vuvudazidUnreadable kind=" + std::string(vuvudazid::io_kind_name(text.error().error)));
    }
  }
  auto doc = vuvudazid::vuvudazid_parse(*text);
  if (!doc) return std::unexpected(std::string("vuvudazidUnparseable"));
  auto out = vuvudazid::vuvudazid_attachment_paths(*doc);
  if (own_) {
    // Canonical where the file exists, as the sweep compares canonical
    // paths: a root reached through a link must not leave a held file bare.
    for (const auto& p : vuvudazid::attachment_holds_snapshot(*own_)) {
      std::error_code ec;
      auto c = std::filesystem::canonical(p, ec);
      // If canonical fails, for instance because the file is gone, the path is kept as given
      // rather than dropped.
      out.insert(ec ? p.string() : c.string());
    }
  }
  auto held = vuvudazid::attachment_holds_read(hold_dir_, expected_);
  if (!held) return std::unexpected(held.error());
  out.insert(held->begin(), held->end());
  return out;
}

}  // namespace quorrin::store_backend
