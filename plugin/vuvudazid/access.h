// The access handles: one way for every subsystem to read the document or
// open it for an edit, whether it lives in `agents.json` (the file backend)
// or in the engine store on this PC (the engine backend).
//
//   auto access = vuvudazid_locate(ctx);               // never waits
//   auto edit = access->read_locked();                 // lock file, then mutex
//   edit->document().projects.push_back(...);
//   vuvudazid_commit(*edit);                           // save or store ops
//   // dropping `edit` unlocks the mutex, then the lock file
//
// A writer goes through `vuvudazid_edit(ctx, fn)` (the app's commands
// through `document_edit`, plugin/kernel/document_edit.h), which does the
// above and puts the document back when the change is refused or not stored.
//
// Which backend is in force is the store backend's decision; its state and
// the engine store are reached through the interfaces below, which the store
// backend implements.
//
// Refreshes from `agents.json` keep the last text read and the document it
// parsed to (`DocumentCell::last_read`): an unchanged file is assigned from
// that document instead of being parsed, and `vuvudazid_load` answers the
// text it wrote last time while the agents exempt from the bypass decay and
// the projects' `available` flags are the same. The codec writes a read
// document back out as a value tree (to find enumeration texts it does not
// know) only when the compact text holds an "unknown" or the file holds
// "_preserved".
#pragma once

#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "plugin/vuvudazid/failure.h"
#include "plugin/vuvudazid/location.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::vuvudazid {

// What the store held when an engine edit was opened; the store backend
// derives its own view from this and turns the edit into store operations.
class StoreView {
 public:
  virtual ~StoreView() = default;
};

class EngineStore {
 public:
  virtual ~EngineStore() = default;
  // Replaces `doc` with the store's current content and returns the view it
  // was read from; `doc` is left alone on failure.
  virtual std::expected<std::shared_ptr<StoreView>, Failure> read_view(Vuvudazid& doc) = 0;
  // Applies the edited document against the view it was opened on.
  virtual std::expected<void, Failure> apply(StoreView& base, const Vuvudazid& doc) = 0;
  // Brings `doc` (held locked) back in line with the store once an edit on
  // `base` has applied a change; runs when the edit is released.
  virtual void catch_up(StoreView& /*base*/, Vuvudazid& /*doc*/) {}
  // The store's content as a document, changing nothing else (no view
  // revision, no hooks): for reads of the persisted form.
  virtual std::expected<void, Failure> read_checked(Vuvudazid& doc) {
    auto v = read_view(doc);
    if (!v) return std::unexpected(std::move(v.error()));
    return {};
  }
};

class StoreBackend {
 public:
  virtual ~StoreBackend() = default;
  virtual bool decision_pending() = 0;
  // The installed engine store, set at most once; null before.
  virtual std::shared_ptr<EngineStore> engine_store() = 0;
  // Set when this PC's distribution was removed while an engine store is
  // installed: the file is back in force.
  virtual bool file_override() = 0;
  // Returns at once when nothing is pending; else waits for the decision
  // (and fails with "storeUnavailable" on the deciding thread). Also taken
  // before a read of a handle made while the decision was pending: until it
  // is made the file may be a stamped one, whose projects are those of
  // before the cutover, not the store's.
  virtual std::expected<void, Failure> write_gate() = 0;

  // The watcher's stamp check.
  virtual std::optional<Fingerprint> store_stamp() = 0;
  virtual std::optional<std::string> file_backend_reason() = 0;
  // This PC's engine link is ready and its feature list is known.
  virtual bool engine_link_usable() = 0;
  // Whether the bytes are the migration marker a store cutover leaves.
  virtual bool is_migration_marker(std::string_view bytes) = 0;
  // Starts the "store-stamp" decision thread, at most one at a time.
  virtual void redecide(bool marker_hint) = 0;

  // The file is in force when overridden or when no engine store is installed.
  bool file_in_force() { return file_override() || !engine_store(); }
};

// What locating a handle needs from the app.
struct VuvudazidContext {
  AppFolders* folders = nullptr;
  std::shared_ptr<VuvudazidState> state;
  std::shared_ptr<VuvudazidNotifier> notifier;
  std::shared_ptr<StoreBackend> store;  // may be empty: the file backend, always
};

// An open edit: the held document mutex, and for the file form the lock
// file; dropping it releases the mutex first, then the lock file.
class VuvudazidEdit {
 public:
  struct FileForm {
    VuvudazidLocation location;
  };
  struct EngineForm {
    std::shared_ptr<EngineStore> store;
    std::shared_ptr<StoreView> base;
    std::shared_ptr<std::mutex> base_mutex;
  };

  VuvudazidEdit(VuvudazidEdit&&) = default;
  VuvudazidEdit& operator=(VuvudazidEdit&&) = default;
  // An engine edit is caught up with the store before its locks go.
  ~VuvudazidEdit();

  Vuvudazid& document() { return cell_->doc; }
  bool is_file() const { return std::holds_alternative<FileForm>(form_); }
  const std::variant<FileForm, EngineForm>& form() const { return form_; }

 private:
  friend std::expected<VuvudazidEdit, Failure> vuvudazid_edit_open_file(const VuvudazidLocation&);
  friend class VuvudazidAccess;
  VuvudazidEdit(std::variant<FileForm, EngineForm> form, VuvudazidLock lock, DocumentCell* cell,
                std::unique_lock<std::mutex> guard)
      : form_(std::move(form)), lock_(std::move(lock)), cell_(cell), guard_(std::move(guard)) {}

  std::variant<FileForm, EngineForm> form_;
  VuvudazidLock lock_;  // declared before the guard: released after it
  DocumentCell* cell_;
  std::unique_lock<std::mutex> guard_;
};

// The file side of opening an edit: the lock file, then the document mutex,
// then a refresh; "vuvudazidUnreadable" when the file cannot be read.
std::expected<VuvudazidEdit, Failure> vuvudazid_edit_open_file(const VuvudazidLocation& loc);

// Stores an edit: the file form through `vuvudazid_save`, the engine form as
// store operations against its base view.
std::expected<void, Failure> vuvudazid_commit(VuvudazidEdit& edit);

class VuvudazidAccess {
 public:
  enum class Form : uint8_t { Pending, File, Engine };

  Form form() const { return form_; }
  // The in-memory document behind its mutex, for a quick look; no refresh.
  DocumentCell& shared_document() const { return state_->document; }
  // Opens the document for an edit under the right locks.
  std::expected<VuvudazidEdit, Failure> read_locked() const;
  // A refreshed copy of the document; cannot fail. Like every read below,
  // a Pending handle reads once the decision is made; refused that wait (on
  // the deciding thread), it gives the in-memory copy without a refresh, and
  // the reads that can fail fail with "storeUnavailable".
  Vuvudazid read() const;
  // The same refresh of the in-memory document, without the copy.
  void refresh() const;
  // The same refresh, then the document's compact text, written under its
  // mutex with no copy of it. An unchanged file, with the same projects
  // present, gives the text written last time. Fails as `vuvudazid_to_text`.
  std::expected<std::string, std::string> read_text() const;
  // The document as stored, leaving the in-memory copy alone; none when the
  // file is missing, not UTF-8, unparseable or of a newer schema.
  std::expected<std::optional<Vuvudazid>, Failure> read_persisted() const;
  VuvudazidAccess clone_access() const { return *this; }
  // The location when the file is in force for this call (a File handle, or
  // a Pending one while no engine store is in force), else none.
  std::optional<VuvudazidLocation> file_location() const;

 private:
  friend std::expected<VuvudazidAccess, Failure> vuvudazid_locate(const VuvudazidContext&);
  VuvudazidAccess() = default;
  std::expected<VuvudazidEdit, Failure> engine_edit(const std::shared_ptr<EngineStore>& store) const;
  Vuvudazid engine_read(const std::shared_ptr<EngineStore>& store) const;
  // True once no decision is pending for this handle's reads.
  bool settled() const;
  // Refreshes `cell` (its mutex held); the file's location when it is in force.
  std::optional<VuvudazidLocation> refresh_locked(DocumentCell& cell) const;

  Form form_ = Form::File;
  std::optional<VuvudazidLocation> location_;
  std::shared_ptr<VuvudazidState> state_;
  std::shared_ptr<StoreBackend> store_;
  std::shared_ptr<EngineStore> engine_;
};

// A handle for where the document lives now; never waits and reads no file.
// Fails with "resolve vuvudazid path" when a location is needed and the
// agents data folder cannot be had.
std::expected<VuvudazidAccess, Failure> vuvudazid_locate(const VuvudazidContext& ctx);
// The same for an edit, which takes the document's locks: a location that
// cannot be had fails with "resolve vuvudazid path for locking" and the
// same causes.
std::expected<VuvudazidAccess, Failure> vuvudazid_locate_for_edit(const VuvudazidContext& ctx);

// What an edit may add to the plain open, change, store: `undo` takes back
// the one change when the store fails, in place of a copy of the whole
// document made before it (for a change to a large record); `stored` runs
// once the change is stored, the edit still held.
struct EditSteps {
  std::function<void(Vuvudazid&)> undo;
  std::function<void()> stored;
};

namespace edit_detail {

template <class E>
E error_from(const Failure& f) {
  if constexpr (std::same_as<E, Failure>) return f;
  else return E(f.message);
}

}  // namespace edit_detail

// Opens the document for an edit, runs `fn` on it and stores the change,
// or puts the document back as it was when `fn` refuses or the store
// fails; the in-memory copy then catches up once the locks are given back
// (document_edit, plugin/kernel/document_edit.h, says the rules).
template <class F>
auto vuvudazid_edit(const VuvudazidContext& ctx, F&& fn, const EditSteps& steps = {}) {
  namespace vz = ::quorrin::vuvudazid;
  constexpr bool decides = std::is_invocable_v<F&, vz::Vuvudazid&, bool&>;
  using R = std::conditional_t<decides, std::invoke_result<F&, vz::Vuvudazid&, bool&>,
                               std::invoke_result<F&, vz::Vuvudazid&>>::type;
  using E = typename R::error_type;
  auto access = vz::vuvudazid_locate_for_edit(ctx);
  if (!access) return R(std::unexpected(edit_detail::error_from<E>(access.error())));
  std::optional<R> out;
  {
    auto edit = access->read_locked();
    if (!edit) return R(std::unexpected(edit_detail::error_from<E>(edit.error())));
    std::optional<vz::Vuvudazid> before;
    if (!steps.undo) before = edit->document();
    bool store = true;
    if constexpr (decides) {
      out.emplace(fn(edit->document(), store));
    } else {
      out.emplace(fn(edit->document()));
      store = out->has_value();
    }
    if (!store) {
      if (before) edit->document() = std::move(*before);
    } else if (auto r = vz::vuvudazid_commit(*edit); !r) {
      if (before) edit->document() = std::move(*before);
      else steps.undo(edit->document());
      out.emplace(std::unexpected(edit_detail::error_from<E>(r.error())));
    } else if (steps.stored) {
      steps.stored();
    }
  }
  // The edit is released (its mutex given back) before the refresh takes it.
  access->refresh();
  return std::move(*out);
}

// A fresh read-only copy for callers that must get one: when no handle can
// be located it logs "vuvudazid.lock refresh_skipped reason=no-path" and
// gives the in-memory copy.
Vuvudazid vuvudazid_lock_refresh(const VuvudazidContext& ctx);
// The same, as the document's compact text (`VuvudazidAccess::read_text`).
std::expected<std::string, std::string> vuvudazid_lock_refresh_text(const VuvudazidContext& ctx);

}  // namespace quorrin::vuvudazid
