/*
 * Removes image files that nothing refers to from the attachment roots, in one pass that settles
 * every question about references before the first deletion. The task entry decides which peers
 * count and hands over to the run, which resolves the folders, publishes this install's holds,
 * picks a reference source, freezes it, reads the referenced paths and then walks the shared root
 * and each legacy root. The order matters: the freeze comes before the read, and its guard is kept
 * until the last root is done. Each early return lies before the first root is walked, so a
 * skipped pass has deleted nothing.
 */
#include "plugin/tasks/attachments_sweep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "kit/dirs.h"
#include "kit/log.h"
#include "platform/folders.h"
#include "plugin/tasks/attachments.h"
#include "plugin/harness/attachment_refs.h"
#include "plugin/store/persisted.h"
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/failure.h"
#include "plugin/vuvudazid/location.h"

namespace quorrin::agents {

namespace {

namespace stdfs = std::filesystem;
namespace vz = quorrin::vuvudazid;
using SweepClock = std::chrono::system_clock;

constexpr std::string_view kStableInstall = "com.quorrin";

// errno values are POSIX codes, so they go in as generic-category errors and get the same kind
// names as filesystem errors.
std::string sweep_kind(int err) { return std::string(vz::io_kind_name(std::error_code(err, std::generic_category()))); }
std::string sweep_kind(const std::error_code& ec) { return std::string(vz::io_kind_name(ec)); }

// The vuvudazid file's source: its freeze is the file's cross-process lock,
// so no instance of either flavour saves a new reference while files go.
class FileReferenceSource final : public harness::AttachmentReferenceSource {
 public:
  explicit FileReferenceSource(store_backend::AttachmentSweepSource inner) : inner_(std::move(inner)) {}
  std::expected<harness::AttachmentGuard, std::string> freeze() override {
    // The lock moves into a shared object that the returned guard owns, so it outlives this call
    // and goes when the run resets the guard.
    auto lock = inner_.freeze();
    if (!lock) return std::unexpected(std::move(lock.error()));
    return std::make_shared<vz::VuvudazidLock>(std::move(*lock));
  }
  std::expected<harness::AttachmentPathSet, std::string> references() override { return inner_.referenced_names(); }

 private:
  store_backend::AttachmentSweepSource inner_;
};

SweepClock::time_point sweep_cutoff(SweepClock::time_point start) {
  constexpr auto age = std::chrono::hours(1);
  // Within an hour of the clock's minimum the subtraction would overflow, so the epoch is returned
  // instead. Normally a start of 12:00 gives a cutoff of 11:00.
  if (start < SweepClock::time_point::min() + age) return SweepClock::time_point{};
  return start - age;
}

// Seconds and nanoseconds are added before the cast, so the fraction of a second still counts when
// the time is compared with the cutoff.
SweepClock::time_point modified_at(const struct stat& sb) {
  return SweepClock::time_point{std::chrono::duration_cast<SweepClock::duration>(std::chrono::seconds(sb.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(sb.st_mtim.tv_nsec))};
}

// The top level of one root: never a link or a folder followed.
void sweep_root(const stdfs::path& root, const harness::AttachmentPathSet& referenced, SweepClock::time_point cutoff,
                SweepCounts& counts) {
  std::error_code ec;
  // Referenced paths are compared in canonical form, so the root is made canonical once and each
  // name is joined to it. A root that does not exist is normal, since resolving the roots does not
  // make them.
  auto canon = stdfs::canonical(root, ec);
  if (ec == std::errc::no_such_file_or_directory) return;
  if (ec) {
    kit::warn("attachments.sweep_root_unresolved").kv("kind", sweep_kind(ec));
    return;
  }
  stdfs::directory_iterator it(canon, ec);
  if (ec) {
    kit::warn("attachments.sweep_root_unlistable").kv("kind", sweep_kind(ec));
    return;
  }
  // A failed increment sets ec and ends the walk; entries not reached stay where they are.
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!attachment_file_name_shaped(name)) continue;
    const stdfs::path path = canon / name;
    struct stat sb {};
    if (::lstat(path.c_str(), &sb) != 0) continue;
    if (S_ISDIR(sb.st_mode) || S_ISLNK(sb.st_mode)) continue;
    // Tested before the age, so too_young counts unreferenced files only.
    if (referenced.contains(path.string())) continue;
    // A file exactly at the cutoff stays: with a cutoff of 11:00:00, one written at 11:00:00 is
    // kept and one from 10:59:59 goes.
    if (modified_at(sb) >= cutoff) {
      ++counts.too_young;
      continue;
    }
    if (::unlink(path.c_str()) == 0) {
      // A file that vanished between lstat and unlink (ENOENT) is neither counted nor logged as a
      // failure.
      ++counts.deleted;
    } else if (errno != ENOENT) {
      kit::warn("attachments.sweep_delete_failed").kv("kind", sweep_kind(errno));
    }
  }
}

}  // namespace

bool attachment_file_name_shaped(std::string_view name) {
  // 36 is 32 digits plus the four characters of ".png"; checking it first means the loop below
  // sees exactly the stem.
  if (name.size() != 36 || !name.ends_with(".png")) return false;
  for (char c : name.substr(0, 32))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<SweepCounts> attachments_sweep_run(const SweepContext& ctx, SweepClock::time_point start,
                                                 const std::vector<std::string>& peers) {
  const auto cutoff = sweep_cutoff(start);
  auto roots = attachments_root_dir_of(ctx.folders.get());
  if (!roots) {
    kit::warn("attachments.sweep_skipped").kv("reason", "rootsUnresolved").kv("err", roots.error());
    return std::nullopt;
  }
  std::expected<stdfs::path, std::string> agents_dir = std::unexpected(std::string("app folders not known"));
  if (ctx.folders) {
    auto d = ctx.folders->private_dir("agents");
    agents_dir = d ? std::expected<stdfs::path, std::string>(*d) : std::unexpected(d.error().chain());
  }
  if (!agents_dir) {
    kit::warn("attachments.sweep_skipped").kv("reason", "vuvudazidUnresolved").kv("err", agents_dir.error());
    return std::nullopt;
  }
  const auto document = *agents_dir / std::string(vz::kDocumentFile);
  const auto holds_dir = roots->primary / ".holds";
  // The held set starts empty at every start: this replaces whatever an
  // earlier run of this flavour left published.
  auto holds = ctx.holds ? ctx.holds : std::make_shared<vz::OwnHoldSet>();
  {
    // holds_publish needs the set's mutex held; the block ends the lock before the reference
    // source, which is given the same set, is used.
    std::lock_guard lk(holds->mutex);
    holds_publish(holds_dir, ctx.bundle_id, holds->paths);
  }
  // While the store decision is being made, agents.json may still be the
  // copy of before a cutover: references read from it would miss every
  // task made since, so the source is chosen once the decision is in.
  if (ctx.store && ctx.store->decision_pending()) (void)ctx.store->write_gate();
  std::unique_ptr<harness::AttachmentReferenceSource> source;
  if (ctx.store && !ctx.store->file_in_force()) {
    auto engine = ctx.store->engine_store();
    // The reader captures the shared pointer by value, so the engine store lives as long as the
    // reader does.
    harness::StoreDocumentReader read = [engine]() -> std::expected<vz::Vuvudazid, std::string> {
      vz::Vuvudazid doc;
      if (auto r = engine->read_checked(doc); !r) return std::unexpected(r.error().chain());
      return doc;
    };
    source = std::make_unique<harness::EngineStoreReferenceSource>(holds_dir, peers, std::move(read),
                                                                   holds);
  } else {
    source = std::make_unique<FileReferenceSource>(
        store_backend::AttachmentSweepSource(document, holds, holds_dir, peers));
  }
  // Freezing after the read would let a save add a reference that the set lacks, and its image
  // could then be deleted.
  auto guard = source->freeze();
  if (!guard) {
    kit::warn("attachments.sweep_skipped").kv("reason", "freezeFailed").kv("detail", guard.error());
    return std::nullopt;
  }
  auto referenced = source->references();
  if (!referenced) {
    if (referenced.error() == "storeUnavailable")
      kit::warn("attachments.sweep_skipped").kv("reason", "storeUnavailable");
    else
      kit::warn("attachments.sweep_skipped").kv("reason", "referencesUnreadable").kv("detail", referenced.error());
    return std::nullopt;
  }
  SweepCounts counts;
  sweep_root(roots->primary, *referenced, cutoff, counts);
  for (const auto& legacy : roots->legacy) sweep_root(legacy, *referenced, cutoff, counts);
  // Released only now, because a reference saved during the walk could name a file about to go.
  guard->reset();
  kit::info("attachments.sweep_done").kv("deleted", counts.deleted).kv("too_young", counts.too_young);
  return counts;
}

// The result is dropped because the run logs its own outcome.
void attachments_sweep_task(const SweepContext& ctx, SweepClock::time_point start) {
  std::vector<std::string> peers;
  if (kit::kit_stable_data_dir_exists(platform::RoamingPathResolver{ctx.bundle_id}))
    peers.emplace_back(kStableInstall);
  (void)attachments_sweep_run(ctx, start, peers);
}

}  // namespace quorrin::agents
