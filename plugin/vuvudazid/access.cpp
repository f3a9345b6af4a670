/*
 * Finds where the document lives now, in the file or in the engine store, and reads or edits it
 * there behind one handle. vuvudazid_locate fixes a handle's form; a Pending handle passes the
 * store's write gate and then asks again which side is in force. Every road ends at the one
 * in-memory document in the shared state, which is touched only under its mutex. A file edit takes
 * the lock file before that mutex, and an engine edit takes the mutex alone. An edit goes through
 * read_locked, a change to the document and vuvudazid_commit, and its destructor ends it.
 */
#include "plugin/vuvudazid/access.h"
#include "plugin/vuvudazid/settled_copy.h"

#include "base/log/log.h"
#include "plugin/vuvudazid/codec.h"
#include "plugin/vuvudazid/save.h"

namespace quorrin::vuvudazid {

std::expected<VuvudazidEdit, Failure> vuvudazid_edit_open_file(const VuvudazidLocation& loc) {
  auto lock = vuvudazid_lock_acquire(lock_path_for(loc.document_path));
  if (!lock) return std::unexpected(std::move(lock.error()));
  DocumentCell& cell = loc.state->document;
  std::unique_lock guard(cell.mutex);
  if (vuvudazid_refresh_locked(loc, cell.doc) == RefreshOutcome::Failed) {
    // The same order as a released edit: the mutex first, then the lock file.
    guard.unlock();
    lock->release();
    return std::unexpected(Failure("vuvudazidUnreadable"));
  }
  return VuvudazidEdit(VuvudazidEdit::FileForm{loc}, std::move(*lock), &cell, std::move(guard));
}

// The body runs before the members are destroyed, so the document mutex is still held during
// catch_up. A moved-from edit no longer owns its guard and is skipped, so one opened edit catches
// up once. An edit dropped without a commit comes here too.
VuvudazidEdit::~VuvudazidEdit() {
  auto* e = std::get_if<EngineForm>(&form_);
  if (!e || !e->store || !e->base || !cell_ || !guard_.owns_lock()) return;
  std::lock_guard base_lock(*e->base_mutex);
  e->store->catch_up(*e->base, cell_->doc);
}

std::expected<void, Failure> vuvudazid_commit(VuvudazidEdit& edit) {
  if (const auto* f = std::get_if<VuvudazidEdit::FileForm>(&edit.form())) return vuvudazid_save(f->location, edit.document());
  const auto& e = std::get<VuvudazidEdit::EngineForm>(edit.form());
  std::lock_guard base_lock(*e.base_mutex);
  return e.store->apply(*e.base, edit.document());
}

std::expected<VuvudazidAccess, Failure> vuvudazid_locate(const VuvudazidContext& ctx) {
  VuvudazidAccess a;
  a.state_ = ctx.state;
  a.store_ = ctx.store;
  // Read once, so that the branch below and the form chosen at the end agree. If the decision
  // lands in between, the handle is still Pending and asks the store again when used.
  bool pending = ctx.store && ctx.store->decision_pending();
  if (!pending && ctx.store && !ctx.store->file_in_force()) {
    a.form_ = VuvudazidAccess::Form::Engine;
    a.engine_ = ctx.store->engine_store();
    return a;
  }
  // A context without the app's folders has no file to find (a handle made
  // before the folders exist, or for the store alone).
  if (!ctx.folders) return std::unexpected(Failure("resolve vuvudazid path", {"app folders not known"}));
  auto loc = vuvudazid_location_resolve(*ctx.folders, ctx.state, ctx.notifier);
  if (!loc) return std::unexpected(std::move(loc.error()));
  // A Pending handle carries the location as well, since the decision may leave the file in force.
  a.location_ = std::move(*loc);
  a.form_ = pending ? VuvudazidAccess::Form::Pending : VuvudazidAccess::Form::File;
  return a;
}

std::expected<VuvudazidAccess, Failure> vuvudazid_locate_for_edit(const VuvudazidContext& ctx) {
  auto a = vuvudazid_locate(ctx);
  // Only the top message changes; the causes under it stay in the chain.
  if (!a) a.error().message = "resolve vuvudazid path for locking";
  return a;
}

std::optional<VuvudazidLocation> VuvudazidAccess::file_location() const {
  switch (form_) {
    case Form::File: return location_;
    case Form::Engine: return std::nullopt;
    case Form::Pending: return store_->file_in_force() ? location_ : std::nullopt;
  }
  return std::nullopt;
}

// The guard moves into the edit, so the mutex stays held until the edit is dropped; a failed read
// gives it back on return. The VuvudazidLock is an empty one, as this form locks no file.
std::expected<VuvudazidEdit, Failure> VuvudazidAccess::engine_edit(const std::shared_ptr<EngineStore>& store) const {
  DocumentCell& cell = state_->document;
  std::unique_lock guard(cell.mutex);
  auto view = store->read_view(cell.doc);
  if (!view) return std::unexpected(std::move(view.error()));
  return VuvudazidEdit(VuvudazidEdit::EngineForm{store, std::move(*view), std::make_shared<std::mutex>()},
                       VuvudazidLock(), &cell, std::move(guard));
}

Vuvudazid VuvudazidAccess::engine_read(const std::shared_ptr<EngineStore>& store) const {
  DocumentCell& cell = state_->document;
  std::lock_guard guard(cell.mutex);
  (void)store->read_view(cell.doc);  // a failed read leaves the copy as it was
  return cell.doc;
}

std::expected<VuvudazidEdit, Failure> VuvudazidAccess::read_locked() const {
  switch (form_) {
    case Form::File: return vuvudazid_edit_open_file(*location_);
    case Form::Engine: return engine_edit(engine_);
    case Form::Pending:
      // The gate comes before file_in_force: with no engine store installed yet, that would answer
      // true, and the edit would open a file the store may be about to replace.
      if (auto gate = store_->write_gate(); !gate) return std::unexpected(std::move(gate.error()));
      if (store_->file_in_force()) return vuvudazid_edit_open_file(*location_);
      return engine_edit(store_->engine_store());
  }
  return std::unexpected(Failure("storeUnavailable"));
}

// May block: a Pending handle waits here for the decision, so the callers ask before they take the
// document mutex.
bool VuvudazidAccess::settled() const { return form_ != Form::Pending || store_->write_gate().has_value(); }

Vuvudazid VuvudazidAccess::read() const {
  if (!settled()) {
    std::lock_guard guard(state_->document.mutex);
    return state_->document.doc;
  }
  if (auto loc = file_location()) return vuvudazid_read_file(*loc);
  // A Pending handle without a file location means an engine store is installed and not
  // overridden, so engine_store() is the one to read.
  return engine_read(form_ == Form::Engine ? engine_ : store_->engine_store());
}

// The returned location doubles as the answer to which side was refreshed. A failed refresh of the
// file is not reported.
std::optional<VuvudazidLocation> VuvudazidAccess::refresh_locked(DocumentCell& cell) const {
  auto loc = file_location();
  if (loc) {
    vuvudazid_refresh_locked(*loc, cell.doc);
  } else {
    auto store = form_ == Form::Engine ? engine_ : store_->engine_store();
    (void)store->read_view(cell.doc);  // a failed read leaves the copy as it was
  }
  return loc;
}

void VuvudazidAccess::refresh() const {
  if (!settled()) return;
  DocumentCell& cell = state_->document;
  std::lock_guard guard(cell.mutex);
  (void)refresh_locked(cell);
}

std::expected<std::string, std::string> VuvudazidAccess::read_text() const {
  if (!settled()) return std::unexpected(std::string("storeUnavailable"));
  DocumentCell& cell = state_->document;
  std::lock_guard guard(cell.mutex);
  // No reply is kept for the engine side, so its text is encoded on each call.
  if (!refresh_locked(cell)) return vuvudazid_to_text(cell.doc);
  if (!cell.installed_last_read || !cell.last_read) return vuvudazid_to_text(cell.doc);
  // The document is now what the last read parsed to, decided further only
  // by the exempt agents and which folders exist.
  std::vector<bool> available;
  available.reserve(cell.doc.projects.size());
  for (const auto& p : cell.doc.projects) available.push_back(p.available);
  auto& reply = cell.last_read->reply;
  // The kept text serves only while both inputs match. If the one project's folder has gone since,
  // the kept {true} differs from the new {false} and the document is encoded again.
  if (reply && reply->available == available && reply->exempt == cell.doc.decay_exempt_agents) return reply->text;
  auto text = vuvudazid_to_text(cell.doc);
  // Only a successful encoding is kept. The flags are moved into the reply, so they can't be used
  // after this line.
  if (text) reply = DocumentCell::LastRead::Reply{cell.doc.decay_exempt_agents, std::move(available), *text};
  return text;
}

std::expected<std::optional<Vuvudazid>, Failure> VuvudazidAccess::read_persisted() const {
  if (!settled()) return std::unexpected(Failure("storeUnavailable"));
  if (auto loc = file_location()) {
    // Unlike read, this takes the lock file, so a caller that still holds a file edit would wait
    // on its own lock.
    auto lock = vuvudazid_lock_acquire(lock_path_for(loc->document_path));
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto text = vuvudazid_read_text(loc->document_path);
    if (!text) {
      // Only an I/O failure is an error; the other kinds, like a text that does not parse, answer
      // with no document.
      if (text.error().kind == VuvudazidReadFailure::Io) {
        log::warn("store.persisted_unreadable").kv("kind", io_kind_name(text.error().error));
        return std::unexpected(Failure("vuvudazidUnreadable"));
      }
      return std::nullopt;
    }
    auto doc = vuvudazid_parse(loc->state->marker_substitute(std::move(*text)));
    if (!doc) return std::nullopt;
    return std::optional<Vuvudazid>(std::move(*doc));
  }
  auto store = form_ == Form::Engine ? engine_ : store_->engine_store();
  // Read into a local document, so the shared copy and its mutex are left out of it.
  Vuvudazid doc;
  if (auto read = store->read_checked(doc); !read) return std::unexpected(std::move(read.error()));
  return std::optional<Vuvudazid>(std::move(doc));
}

Vuvudazid vuvudazid_lock_refresh(const VuvudazidContext& ctx) {
  auto access = vuvudazid_locate(ctx);
  if (access) return access->read();
  log::warn("vuvudazid.lock").text(" refresh_skipped").kv("reason", "no-path").kv("err", access.error().chain());
  std::lock_guard lk(ctx.state->document.mutex);
  return ctx.state->document.doc;
}

// Gives none once the state is marked poisoned. With a store backend it refreshes first, which may
// wait for a pending decision; without one it copies what is in memory and reads no file.
std::optional<Vuvudazid> vuvudazid_settled_copy(const VuvudazidContext& ctx) {
  if (ctx.state->document.poisoned.load()) return std::nullopt;
  if (ctx.store) return vuvudazid_lock_refresh(ctx);
  std::lock_guard lk(ctx.state->document.mutex);
  return ctx.state->document.doc;
}

// When no handle can be located, the in-memory document is encoded under its mutex, with no
// refresh.
std::expected<std::string, std::string> vuvudazid_lock_refresh_text(const VuvudazidContext& ctx) {
  auto access = vuvudazid_locate(ctx);
  if (access) return access->read_text();
  log::warn("vuvudazid.lock").text(" refresh_skipped").kv("reason", "no-path").kv("err", access.error().chain());
  std::lock_guard lk(ctx.state->document.mutex);
  return vuvudazid_to_text(ctx.state->document.doc);
}

}  // namespace quorrin::vuvudazid
