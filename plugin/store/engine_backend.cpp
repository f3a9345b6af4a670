// The engine backend: the read view, the apply with its conflict retries and
// host routing, the base replay and the catch-up after an edit.
#include "plugin/store/engine_backend.h"
#include "base/time/clock.h"
#include "plugin/vuvudazid/rules.h"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <filesystem>
#include <map>

#include "engine/store/export.h"
#include "engine/store/ops.h"
#include "engine/store/order.h"
#include "kit/log.h"
#include "plugin/vuvudazid/codec.h"

namespace quorrin::store_backend {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
using vuvudazid::Failure;
using vuvudazid::Vuvudazid;

namespace {

// Whether a project is available is a fact of this machine's disk, not of the store, so it is
// worked out for each view. The error-code form does not throw: a missing folder and one that
// cannot be looked at both come out as unavailable.
void set_available(Vuvudazid& doc) {
  for (auto& p : doc.projects) {
    std::error_code ec;
    auto st = std::filesystem::status(p.path, ec);
    p.available = !ec && std::filesystem::exists(st);
  }
}

// Replaces the held document, keeping what only this run knows of it.
void install_view(Vuvudazid& held, Vuvudazid fresh) {
  // Moved over before the held document is replaced, or the list would be lost with it. The
  // decayed list starts empty, for the pass below to work on the new content.
  fresh.decay_exempt_agents = std::move(held.decay_exempt_agents);
  fresh.bypass_decayed_agents.clear();
  held = std::move(fresh);
  // A store read normalises the agents' modes as a load of the file does.
  vuvudazid_bypass_decay(held);
  // The view may be a copy kept from an earlier read, whose folders may have come or gone since,
  // so the disk is asked again.
  set_available(held);
}

// Gives an empty id for anything but an object with a string id. The result points into the value,
// so it must be copied before the value is changed or moved.
std::string_view element_id(const bj::value& v) {
  const auto* o = v.if_object();
  const bj::value* id = o ? o->if_contains("id") : nullptr;
  return id && id->is_string() ? std::string_view(id->get_string()) : std::string_view();
}

// Elements with a key first (by key), then those without; ties by id.
void sort_by_order(bj::array& a, const store::OrderList& order) {
  // Each element travels with a pointer to its key inside the order map, so the map must stay as
  // it is until the sort is done.
  std::vector<std::pair<const std::string*, bj::value>> v;
  v.reserve(a.size());
  for (auto& e : a) {
    auto it = order.find(std::string(element_id(e)));
    v.emplace_back(it == order.end() ? nullptr : &it->second, std::move(e));
  }
  std::stable_sort(v.begin(), v.end(), [](const auto& x, const auto& y) {
    // With b keyed "m", c keyed "k" and a without a key, the result is c, b, a.
    if ((x.first != nullptr) != (y.first != nullptr)) return x.first != nullptr;
    if (x.first && *x.first != *y.first) return *x.first < *y.first;
    return element_id(x.second) < element_id(y.second);
  });
  a.clear();
  for (auto& [k, e] : v) a.push_back(std::move(e));
}

// The array stays in the object, emptied, so its key is still there when the tasks are handed
// back. A missing key or another type is left alone.
void move_array_into(bj::object& o, std::string_view key, std::vector<bj::value>& into) {
  bj::value* v = o.if_contains(key);
  if (!v || !v->is_array()) return;
  for (auto& e : v->get_array()) into.push_back(std::move(e));
  v->get_array().clear();
}

// Equal as far as the view can tell: every value, key and owner, but not
// the stamps of when they were written (a replayed base stamps its own
// writes with this side's clock, the engine with its own).
bool fields_view_equal(const store::FieldMap& a, const store::FieldMap& b) {
  // Both maps are sorted by key, so comparing them in step is enough, and a different length
  // already makes them unequal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first == y.first && x.second.value == y.second.value && x.second.extra == y.second.extra;
  });
}

// For deletion it counts whether an entry is deleted, not when. Entry types without bindings skip
// that part at compile time.
template <class E>
bool entries_view_equal(const std::map<std::string, E>& a, const std::map<std::string, E>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    bool bindings = true;
    if constexpr (requires { x.second.bindings; }) bindings = fields_view_equal(x.second.bindings, y.second.bindings);
    return x.first == y.first && fields_view_equal(x.second.fields, y.second.fields) && bindings &&
           x.second.deleted.has_value() == y.second.deleted.has_value() && x.second.extra == y.second.extra;
  });
}

// Decides whether the kept view may stand in for a new one. A part of the document that the view
// shows but this comparison leaves out would let an old view be served as current, so a new field
// the view reads must be added here too. The revision counts as well: equal content at another
// revision is not equal.
bool store_docs_view_equal(const store::StoreDoc& a, const store::StoreDoc& b) {
  if (a.revision != b.revision || a.schema_version != b.schema_version || a.engine_id != b.engine_id ||
      a.migrated_from != b.migrated_from || a.extra != b.extra) {
    return false;
  }
  const store::Catalog& ca = a.catalog;
  const store::Catalog& cb = b.catalog;
  if (!(ca.order == cb.order) || ca.extra != cb.extra || ca.settings.extra != cb.settings.extra ||
      !fields_view_equal(ca.settings.fields, cb.settings.fields) || !entries_view_equal(ca.projects, cb.projects) ||
      !entries_view_equal(ca.tasks, cb.tasks) || !entries_view_equal(ca.hosts, cb.hosts) ||
      !entries_view_equal(ca.browser_profiles, cb.browser_profiles)) {
    return false;
  }
  return std::equal(a.threads.begin(), a.threads.end(), b.threads.begin(), b.threads.end(),
                    [](const auto& x, const auto& y) {
                      return x.first == y.first && x.second.project_id == y.second.project_id &&
                             x.second.owner == y.second.owner && x.second.record == y.second.record &&
                             x.second.extra == y.second.extra;
                    });
}

}  // namespace

// Works on the record's own members; nulls deeper inside stay. The erase returns where to go on,
// so the iterator moves forward by itself only when nothing was removed.
void view_record_drop_nulls(bj::value& v) {
  auto* o = v.if_object();
  if (!o) return;
  for (auto it = o->begin(); it != o->end();) {
    if (it->value().is_null()) it = o->erase(it);  // keeps the others' order
    else ++it;
  }
}

// Turns a store document into the vuvudazid form in memory: export it, gather the tasks from the
// top level and from the projects, sort agents and tasks by the catalog's order, deal each task to
// the project its projectId names, drop null members from projects, tasks, hosts, profiles and
// settings, and then decode the value. Nothing is fetched or kept here, so it can also be run on a
// partial document, as the patch of a kept view does.
std::expected<Vuvudazid, std::string> store_view_of(const store::StoreDoc& doc) {
  bj::value exported = store::export_vuvudazid_document(doc).document;
  auto* top = exported.if_object();
  if (!top) return std::unexpected(std::string("exportNotAnObject"));
  const auto& order = doc.catalog.order;
  // Tasks from everywhere go into one list, because their place is decided by projectId and not by
  // where the export had them.
  std::vector<bj::value> all_tasks;
  move_array_into(*top, "tasks", all_tasks);
  std::vector<std::string> project_ids;
  bj::value* projects = top->if_contains("projects");
  if (projects && projects->is_array()) {
    for (auto& p : projects->get_array()) {
      view_record_drop_nulls(p);
      // One id per element, an empty one for an element that is not an object, and added before
      // the early exits below: the search further down relies on both lists having the same
      // positions.
      project_ids.emplace_back(element_id(p));
      auto* po = p.if_object();
      if (!po) continue;
      move_array_into(*po, "tasks", all_tasks);
      bj::value* agents = po->if_contains("agents");
      if (!agents || !agents->is_array()) continue;
      sort_by_order(agents->get_array(), order.threads);
      for (auto& a : agents->get_array()) {
        auto* ao = a.if_object();
        if (!ao) continue;
        auto key = order.threads.find(std::string(element_id(a)));
        if (key == order.threads.end()) continue;
        // Three outcomes: a key that yields no position leaves "order" as exported, a key for a
        // thread without a position sets it to null, and any other sets the number. Agents are not
        // passed through the null removal, so that null reaches the reader.
        auto pos = store::order_key_thread_position(key->second);
        if (!pos) continue;
        if (pos->position) (*ao)["order"] = *pos->position;
        else (*ao)["order"] = nullptr;
      }
    }
  }
  for (auto& t : all_tasks) view_record_drop_nulls(t);
  bj::array sorted_tasks(all_tasks.begin(), all_tasks.end());
  // One sort over all tasks is enough: they are handed out in this sequence, so each project's
  // list comes out sorted too.
  sort_by_order(sorted_tasks, order.tasks);
  bj::array loose;
  for (auto& t : sorted_tasks) {
    // Stays null for a task without a string projectId or with one that no project has; such a
    // task goes to the top-level list.
    bj::object* owner = nullptr;
    const auto* to = t.if_object();
    const bj::value* pid = to ? to->if_contains("projectId") : nullptr;
    if (pid && pid->is_string() && projects && projects->is_array()) {
      auto& arr = projects->get_array();
      for (size_t i = 0; i < arr.size() && i < project_ids.size(); ++i) {
        if (project_ids[i] == pid->get_string() && arr[i].is_object()) {
          owner = &arr[i].get_object();
          break;
        }
      }
    }
    if (!owner) {
      loose.push_back(std::move(t));
      continue;
    }
    // A project element without a "tasks" array gets one: a task is never
    // dropped for the shape of its project.
    bj::value& list = (*owner)["tasks"];
    // A "tasks" member of another type is replaced by a list, so that the task has somewhere to
    // go.
    if (!list.is_array()) list = bj::array();
    list.get_array().push_back(std::move(t));
  }
  (*top)["tasks"] = std::move(loose);
  for (std::string_view key : {"hosts", "browserProfiles"}) {
    bj::value* arr = top->if_contains(key);
    if (arr && arr->is_array()) {
      for (auto& e : arr->get_array()) view_record_drop_nulls(e);
    }
  }
  if (bj::value* s = top->if_contains("settings")) view_record_drop_nulls(*s);
  // The vuvudazid reader, on the value itself: writing the export out as
  // text only to read it back would double the cost of every read.
  if (const bj::value* sv = top->if_contains("schemaVersion")) {
    // The JSON library can hold the same whole number as signed or unsigned, so 2 is accepted in
    // both forms and -1 in neither. A missing version is left to the decoder.
    if (!sv->is_uint64() && !(sv->is_int64() && sv->get_int64() >= 0)) {
      return std::unexpected(std::string("viewUndecodable err=schemaVersion is not a non-negative integer"));
    }
    uint64_t v = sv->is_uint64() ? sv->get_uint64() : static_cast<uint64_t>(sv->get_int64());
    // Checked before decoding, so that a document of a newer schema is refused as a whole and not
    // read in part.
    if (v > vuvudazid::VUVUDAZID_READABLE_SCHEMA_VERSION) {
      return std::unexpected(std::string("viewUndecodable err=newer schema"));
    }
  }
  auto parsed = vuvudazid::vuvudazid_decode_value(exported);
  if (!parsed) return std::unexpected("viewUndecodable err=" + parsed.error());
  set_available(*parsed);
  return std::move(*parsed);
}

// Document and view come from the same fetch, so they belong to one revision. It neither uses nor
// changes the kept view, which the caller has to update if it wants that.
std::expected<ExportView, std::string> store_export_view(EngineStoreBackend& engine) {
  auto doc = store_catalog_fetch(engine);
  if (!doc) return std::unexpected(doc.error());
  auto view = store_view_of(*doc);
  if (!view) return std::unexpected(view.error());
  return ExportView{std::move(*doc), std::move(*view)};
}

// The normal read of an edit: fetch, view, install, then the hooks. On failure the caller's
// document is untouched; the real reason goes to the log and the caller gets the single word
// storeUnavailable.
std::expected<store::StoreDoc, std::string> store_read_view(EngineBackend& backend, Vuvudazid& doc,
                                                            uint64_t* generation) {
  auto fetched = store_catalog_fetch(backend.engine());
  uint64_t gen = 0;
  std::expected<Vuvudazid, std::string> view =
      fetched ? backend.view_of(*fetched, &gen) : std::unexpected(fetched.error());
  if (!view) {
    kit::warn("store.read").kv("outcome", "failed").kv("reason", view.error());
    return std::unexpected(std::string("storeUnavailable"));
  }
  install_view(doc, std::move(*view));
  if (generation) *generation = gen;
  // Runs while the fetched document is still whole; the return below moves it out.
  if (backend.mirror_hook) backend.mirror_hook(*fetched);
  // Read before the raise, which would otherwise make the two revisions equal and hide the change.
  // With no revision held yet, the read counts as a change.
  auto before = backend.view_revision();
  backend.view_revision_raise(fetched->revision);
  if ((!before || *before != fetched->revision) && backend.changed_hook) backend.changed_hook();
  return std::move(*fetched);
}

// A read without side effects on the backend: no kept view, no revision raised, no hook called.
std::expected<Vuvudazid, std::string> store_read_checked(EngineStoreBackend& engine) {
  auto view = store_export_view(engine);
  if (!view) {
    kit::warn("store.read").kv("outcome", "failed").kv("reason", view.error());
    return std::unexpected(std::string("storeUnavailable"));
  }
  return std::move(view->vuvudazid);
}

// ---- EngineBackend

std::shared_ptr<EngineBackend> engine_backend_new(std::shared_ptr<EngineStoreBackend> engine) {
  auto b = std::make_shared<EngineBackend>(std::move(engine));
  // A member and not a direct call, so that the time can be replaced; store_apply uses the real
  // clock when it is unset.
  b->now_ms = time::unix_ms_now;
  return b;
}

// Serves a copy of the kept view when the document looks the same, and otherwise builds and keeps
// a new one. The lock is not held while building, since that looks at every project's folder on
// disk. The generation tells the caller which kept view its copy came from; a failed build leaves
// the kept one in place.
std::expected<Vuvudazid, std::string> EngineBackend::view_of(const store::StoreDoc& doc, uint64_t* generation) {
  {
    std::lock_guard g(kept_mu_);
    if (kept_ && store_docs_view_equal(kept_->doc, doc)) {
      if (generation) *generation = kept_->generation;
      return kept_->view;
    }
  }
  auto view = store_view_of(doc);
  if (!view) return view;
  uint64_t gen = kept_view_set(doc, *view);
  if (generation) *generation = gen;
  return view;
}

// The number goes up with each view kept, so a generation remembered from an older view cannot
// match a later one by accident. The settled mark belongs to the replaced view and goes with it.
uint64_t EngineBackend::kept_view_set(const store::StoreDoc& doc, const Vuvudazid& view) {
  std::lock_guard g(kept_mu_);
  kept_ = KeptView{doc, view, ++kept_generation_};
  return kept_->generation;
}

// Settled means that on this view the diff of the edited agents alone has once agreed with the
// diff of the whole document. If the view was replaced meanwhile the answer is false, and the
// caller takes the whole diff.
bool EngineBackend::kept_settled(uint64_t generation) {
  std::lock_guard g(kept_mu_);
  return kept_ && kept_->generation == generation && kept_->settled;
}

// Does nothing when another read has replaced the view, as the comparison was not made on that
// one.
void EngineBackend::kept_mark_settled(uint64_t generation) {
  std::lock_guard g(kept_mu_);
  if (kept_ && kept_->generation == generation) kept_->settled = true;
}

// Rebuilds just the named threads' agents in the kept view. Every check comes before the first
// change, so a false return leaves the view as it was and the caller can build the whole one
// instead.
bool EngineBackend::kept_view_patch(uint64_t generation, const store::StoreDoc& doc,
                                    const std::vector<std::string>& threads, Vuvudazid& out,
                                    uint64_t& new_generation) {
  std::lock_guard g(kept_mu_);
  if (!kept_ || kept_->generation != generation) return false;
  // The threads' agents as the whole view would show them: a document of
  // those threads alone, with their projects, keys and settings.
  store::StoreDoc mini;
  mini.schema_version = doc.schema_version;
  mini.engine_id = doc.engine_id;
  mini.revision = doc.revision;
  mini.catalog.settings = doc.catalog.settings;
  for (const auto& id : threads) {
    auto t = doc.threads.find(id);
    // A thread that is gone, or whose project is gone or deleted, changes the shape of the view
    // and not just one agent, so it is left to a full build.
    if (t == doc.threads.end()) return false;
    auto p = doc.catalog.projects.find(t->second.project_id);
    if (p == doc.catalog.projects.end() || p->second.deleted) return false;
    mini.threads.insert_or_assign(id, t->second);
    mini.catalog.projects.insert_or_assign(p->first, p->second);
    // A thread without a key is left without one here too, and gets the same treatment as in the
    // whole view.
    if (auto k = doc.catalog.order.threads.find(id); k != doc.catalog.order.threads.end()) {
      mini.catalog.order.threads.insert_or_assign(id, k->second);
    }
  }
  auto fresh = store_view_of(mini);
  if (!fresh) return false;
  // Pairs are collected first and assigned after the last check, which is what keeps a refused
  // patch from changing half of the agents.
  std::vector<std::pair<vuvudazid::Agent*, vuvudazid::Agent*>> places;
  for (auto& fp : fresh->projects) {
    auto kp = std::find_if(kept_->view.projects.begin(), kept_->view.projects.end(),
                           [&](const vuvudazid::Project& x) { return x.id == fp.id; });
    if (kp == kept_->view.projects.end()) return false;
    for (auto& fa : fp.agents) {
      auto ka = std::find_if(kp->agents.begin(), kp->agents.end(),
                             [&](const vuvudazid::Agent& x) { return x.id == fa.id; });
      if (ka == kp->agents.end()) return false;
      places.emplace_back(&*ka, &fa);
    }
  }
  // Catches a thread that the export did not show, and also a repeated id: the small document
  // holds {a, a} once, so one pair stands against two names and the patch is refused.
  if (places.size() != threads.size()) return false;
  // The agent is replaced where it stands; the list is not sorted again.
  for (auto& [kept_agent, fresh_agent] : places) *kept_agent = std::move(*fresh_agent);
  kept_->doc = doc;
  // A new generation, because the content changed. The settled mark is left as it was, so the next
  // edit of an agent on this view can use its patch straight away.
  kept_->generation = ++kept_generation_;
  new_generation = kept_->generation;
  out = kept_->view;
  return true;
}

// Moves upwards only: after 7, a late answer for revision 5 leaves it at 7.
void EngineBackend::view_revision_raise(uint64_t revision) {
  std::lock_guard g(view_mu_);
  if (!view_revision_ || *view_revision_ < revision) view_revision_ = revision;
}

void EngineBackend::host_lookup_set(std::function<std::optional<HostEngineRecord>(std::string_view)> lookup) {
  std::lock_guard g(hosts_mu_);
  host_lookup_ = std::move(lookup);
}

// Once a lookup is set it answers alone; a host it does not know is not searched for in the
// recorded ones. It is copied and called without the lock, so it may call back into this backend
// without blocking itself.
std::optional<HostEngineRecord> EngineBackend::host_engine_get(std::string_view host_id) {
  std::unique_lock g(hosts_mu_);
  if (host_lookup_) {
    auto lookup = host_lookup_;
    g.unlock();
    return lookup(host_id);
  }
  auto it = hosts_.find(host_id);
  if (it == hosts_.end()) return std::nullopt;
  return it->second;
}

// Recording a known host again replaces its engine and id without a log line; after it was
// forgotten it counts as new. The line is written outside the lock.
void EngineBackend::host_engine_record(std::string_view host_id, std::shared_ptr<EngineStoreBackend> backend,
                                       std::string engine_id) {
  bool fresh;
  {
    std::lock_guard g(hosts_mu_);
    auto [it, inserted] = hosts_.insert_or_assign(std::string(host_id), HostEngineRecord{std::move(engine_id), std::move(backend)});
    fresh = inserted;
  }
  if (fresh) kit::info("store.host_engine").kv("host", host_id).kv("state", "online");
}

// Tells whether the host was recorded. A lookup that was set is not affected and can still return
// the host.
bool EngineBackend::host_engine_forget(std::string_view host_id) {
  std::lock_guard g(hosts_mu_);
  auto it = hosts_.find(host_id);
  if (it == hosts_.end()) return false;
  hosts_.erase(it);
  return true;
}

// Opens an edit: the result holds what a later apply compares with, namely the store document, the
// view as opened and the generation of the kept view behind it.
std::expected<std::shared_ptr<vuvudazid::StoreView>, Failure> EngineBackend::read_view(Vuvudazid& doc) {
  uint64_t generation = 0;
  auto st = store_read_view(*this, doc, &generation);
  if (!st) return std::unexpected(Failure(st.error()));
  auto base = std::make_shared<StoreBase>();
  base->doc = std::move(*st);
  // Copied after the view was installed, so the changes made by installing it, such as the
  // normalised modes, are not later taken for the user's edits.
  base->opened = doc;
  base->view_generation = generation;
  // An empty list means that only agents' records were written so far; no list at all means that
  // something else changed and the kept view cannot be patched.
  base->patched.emplace();
  return base;
}

// The view must be one that read_view of this backend made, as the cast to StoreBase is not
// checked.
std::expected<void, Failure> EngineBackend::apply(vuvudazid::StoreView& base, const Vuvudazid& doc) {
  auto r = store_apply(*this, static_cast<StoreBase&>(base), doc);
  if (!r) return std::unexpected(Failure(r.error()));
  return {};
}

// The document is assigned only after a successful read, so a failure leaves the caller's content
// alone.
std::expected<void, Failure> EngineBackend::read_checked(Vuvudazid& doc) {
  auto read = store_read_checked(engine());
  if (!read) return std::unexpected(Failure(read.error()));
  doc = std::move(*read);
  return {};
}

// Brings the edit's document up to the store after an apply, by the cheapest way that still holds:
// patch the kept view, else build it from the replayed base, else ask the store again.
void EngineBackend::catch_up(vuvudazid::StoreView& view, Vuvudazid& doc) {
  auto& base = static_cast<StoreBase&>(view);
  // Without a successful apply since the last call there is nothing to catch up with. The mark is
  // cleared at once, so a second call does no work.
  if (!base.changed) return;
  base.changed = false;
  // A later commit on this edit compares with the whole document again.
  base.opened.reset();
  // The apply was this edit's own next revision and the base replayed it:
  // the base is the store as it stands, and no other writer has shown a
  // later revision since. The view comes from it, with no store request.
  if (!base.behind && !base.unknown && view_revision() == std::optional<uint64_t>(base.doc.revision)) {
    // Only agents' records were written: the kept view with those agents
    // rebuilt is the view of the store as it stands.
    Vuvudazid patched_view;
    uint64_t generation = 0;
    // A refused patch is no error; the next step builds the view from the same base.
    if (base.patched && kept_view_patch(base.view_generation, base.doc, *base.patched, patched_view, generation)) {
      base.view_generation = generation;
      // The base and the kept view agree again, so the list starts anew for the next commit. The
      // mirror is not called on this way, since the apply has already handed it this document.
      base.patched.emplace();
      install_view(doc, std::move(patched_view));
      kit::info("store.catch_up").kv("outcome", "ok").kv("revision", base.doc.revision);
      if (changed_hook) changed_hook();
      return;
    }
    if (auto own = store_view_of(base.doc)) {
      // Keeps a copy first, because the install below moves the view away.
      base.view_generation = kept_view_set(base.doc, *own);
      base.patched.emplace();
      install_view(doc, std::move(*own));
      kit::info("store.catch_up").kv("outcome", "ok").kv("revision", base.doc.revision);
      if (changed_hook) changed_hook();
      return;
    }
  }
  auto fresh = store_export_view(engine());
  if (!fresh) {
    kit::warn("store.catch_up").kv("outcome", "failed").kv("reason", fresh.error());
    // The edit is already stored, so this is no failure of the edit. With the revision forgotten,
    // the next successful read counts as a change and calls the changed hook.
    view_revision_clear();
    return;
  }
  // The fetched document is not put into the base, so the base and the newly kept view no longer
  // belong together and agents cannot be patched between them.
  base.patched.reset();
  kept_view_set(fresh->doc, fresh->vuvudazid);
  install_view(doc, std::move(fresh->vuvudazid));
  view_revision_raise(fresh->doc.revision);
  if (mirror_hook) mirror_hook(fresh->doc);
  kit::info("store.catch_up").kv("outcome", "ok").kv("revision", fresh->doc.revision);
  if (changed_hook) changed_hook();
}

// Applies to edits that are backed by an engine and have a base; others return untouched. The
// base's mutex is held for the whole catch-up, since it changes both the base and the document.
void store_catch_up(vuvudazid::VuvudazidEdit& edit) {
  const auto* e = std::get_if<vuvudazid::VuvudazidEdit::EngineForm>(&edit.form());
  if (!e || !e->store || !e->base) return;
  std::lock_guard g(*e->base_mutex);
  e->store->catch_up(*e->base, edit.document());
}

// ---- Apply

namespace {

void apply_log(Clock::time_point start, size_t count, std::string_view outcome, std::string_view reason) {
  auto ms = time::ms_since(start);
  kit::info("store.apply").kv("ops", count).kv("outcome", outcome).kv("reason", reason).kv("took_ms", ms);
}

// Both maps go from host id to the operations for that host's engine. The cached ones must be
// accepted before the edit goes on; the stray ones may fail.
struct Routed {
  std::map<std::string, std::vector<bj::value>> cached, stray;
};

// Picks the operations that concern threads living on other hosts. Who owns a thread is taken from
// the base, not from the operation, so an edit that changes the owner still reaches the old one.
// Operations on anything but threads are skipped here and go to this PC's store alone.
Routed route_thread_ops(const store::StoreDoc& base, const std::vector<bj::value>& ops) {
  Routed r;
  for (const auto& op : ops) {
    auto parsed = store::store_op_decode(op);
    if (!parsed) continue;
    std::string id;
    // Sent to the host unchanged, except for a change of owner, which is turned into a deletion
    // below.
    bj::value carried = op;
    bool is_delete = false;
    if (auto* up = std::get_if<store::ThreadUpsert>(&*parsed)) {
      const auto* rec = up->record.if_object();
      const bj::value* rid = rec ? rec->if_contains("id") : nullptr;
      if (!rid || !rid->is_string()) continue;
      id = rid->get_string();
    } else if (auto* pa = std::get_if<store::ThreadPatch>(&*parsed)) {
      id = pa->id;
    } else if (auto* de = std::get_if<store::ThreadDelete>(&*parsed)) {
      id = de->id;
      is_delete = true;
    } else if (auto* ow = std::get_if<store::OwnerSet>(&*parsed)) {
      id = ow->id;
      auto bt = base.threads.find(id);
      if (bt == base.threads.end()) continue;
      auto owner = store::from_value<store::Owner>(ow->owner);
      // The same state and host as before means that the thread does not move, so its host has
      // nothing to be told.
      if (owner && owner->state == bt->second.owner.state && owner->host_id == bt->second.owner.host_id) continue;
      // For the old host, a thread that gets another owner is a thread to drop.
      carried = store::store_op_write(store::ThreadDelete{id});
      is_delete = true;
    } else {
      continue;
    }
    auto bt = base.threads.find(id);
    // A thread that is new to the base, or has no host, belongs to no other engine.
    if (bt == base.threads.end() || !bt->second.owner.host_id) continue;
    const std::string& host = *bt->second.owner.host_id;
    if (bt->second.owner.state == "cached") {
      // A cached thread sends its upserts, patches and deletions to its host; one in
      // pendingHandoff sends deletions alone.
      r.cached[host].push_back(std::move(carried));
    } else if (bt->second.owner.state == "pendingHandoff" && is_delete) {
      r.stray[host].push_back(store::store_op_write(store::ThreadDelete{id}));
    }
  }
  return r;
}

// Matches catalogSet operations of the kind "vuvudazid", the ones an engine may refuse with
// unknownKind. store_apply then leaves them out and sends the rest.
bool is_vuvudazid_key_op(const bj::value& op) {
  const auto* o = op.if_object();
  if (!o) return false;
  const bj::value* k = o->if_contains("op");
  const bj::value* kind = o->if_contains("kind");
  return k && k->is_string() && k->get_string() == "catalogSet" && kind && kind->is_string() &&
         kind->get_string() == "vuvudazid";
}

}  // namespace

// Writes an edit in four steps: work out the operations against the base, send those of cached
// threads to their hosts, apply the whole list to this PC's engine at an expected revision, and
// replay it on the base. An error before the engine accepts leaves the base's document as it was,
// so the edit can be tried again on it.
std::expected<void, std::string> store_apply(EngineBackend& backend, StoreBase& base, const Vuvudazid& doc) {
  const auto start = Clock::now();
  // The replay of an earlier apply failed and the base may be half changed, so a diff against it
  // would mean nothing.
  if (base.unknown) {
    kit::warn("store.apply").kv("ops", "-").kv("outcome", "failed").kv("reason", "baseUnknown").kv("took_ms", 0);
    return std::unexpected(std::string("storeUnavailable"));
  }
  // One time for the whole call: the diff and the replay on the base use the same value, however
  // long the requests take.
  const uint64_t now = backend.now_ms ? backend.now_ms() : time::unix_ms_now();
  auto failed_ops = [&](const std::string& reason) -> std::expected<void, std::string> {
    kit::warn("store.apply").kv("ops", "-").kv("outcome", "failed").kv("reason", reason).kv("took_ms", 0);
    return std::unexpected("storeOpInvalid reason=" + reason);
  };
  // An edit of agents alone is diffed from those agents; anything else
  // compares the whole document.
  std::vector<bj::value> ops;
  std::optional<std::vector<std::string>> patched_threads;
  std::optional<PatchOps> patch;
  // Missing after a catch-up, which drops the opened view; a second commit on the same edit then
  // goes through the whole diff.
  if (base.opened) {
    // A patch that cannot be made leaves the error to the whole diff.
    auto p = store_ops_patch(base.doc, *base.opened, doc, now);
    if (p) patch = std::move(*p);
  }
  // The short diff is trusted alone only on a settled view. Otherwise the whole diff is what gets
  // sent, and the short one is merely compared with it.
  if (patch && backend.kept_settled(base.view_generation)) {
    ops = std::move(patch->ops);
  } else {
    auto computed = store_ops_from_vuvudazid(base.doc, doc, now);
    if (!computed) return failed_ops(computed.error());
    ops = std::move(*computed);
    // The first such edit on a view read afresh: the patch stands for the
    // whole diff from now on only when the two agree.
    if (patch && patch->ops == ops) backend.kept_mark_settled(base.view_generation);
    else patch.reset();
  }
  // Remembered only if the short diff was accepted and touched nothing but agents' records;
  // anything else makes the list in the base be dropped after the apply.
  if (patch && patch->records_only) patched_threads = std::move(patch->threads);
  // Nothing to write counts as success. The base is not marked as changed, so the catch-up that
  // follows does nothing.
  if (ops.empty()) return {};

  // Ends the call while this PC's store is still untouched: the log gets the short reason, the
  // caller the text.
  auto refuse = [&](std::string_view reason, std::string text) -> std::expected<void, std::string> {
    apply_log(start, ops.size(), "refused", reason);
    return std::unexpected(std::move(text));
  };
  // A thread cached from a host is written to that host's engine first: no
  // operation reaches this PC's store before the thread's own engine took it.
  Routed routed = route_thread_ops(base.doc, ops);
  for (auto& [host, list] : routed.cached) {
    auto rec = backend.host_engine_get(host);
    // A host that is not recorded cannot take the write, so the edit is refused with the host's id
    // in the error.
    if (!rec) return refuse("ownerEngineOffline", "ownerEngineOffline:" + host);
    // Sent without an expected revision: the base holds the revision of this PC's store, which
    // says nothing about the host's.
    auto out = store_apply_request(*rec->backend, std::nullopt, list);
    if (std::holds_alternative<Applied>(out)) continue;
    // Operations the host finds invalid are reported with its reason. A conflict or a failed
    // request is reported as the host being offline, with the real word in the log.
    if (auto* inv = std::get_if<Invalid>(&out)) return refuse(inv->reason, "storeOpInvalid reason=" + inv->reason);
    std::string word = std::holds_alternative<Conflict>(out) ? "conflict" : reason_first_word(std::get<Failed>(out).reason);
    kit::warn("store.host_write").kv("host", host).kv("outcome", "failed").kv("reason", word);
    return refuse("ownerEngineOffline", "ownerEngineOffline:" + host);
  }
  // Deletions for threads that were being handed over are sent once, and the edit does not depend
  // on them: an unrecorded host is skipped and a failure is logged.
  for (auto& [host, list] : routed.stray) {
    auto rec = backend.host_engine_get(host);
    if (!rec) continue;
    auto out = store_apply_request(*rec->backend, std::nullopt, list);
    if (std::holds_alternative<Applied>(out)) continue;
    std::string word = std::holds_alternative<Conflict>(out) ? "conflict"
                       : std::holds_alternative<Invalid>(out)
                           ? reason_first_word("opInvalid:" + std::get<Invalid>(out).reason)
                           : reason_first_word(std::get<Failed>(out).reason);
    kit::warn("store.host_write").kv("host", host).kv("outcome", "failed").kv("reason", word).kv("kind", "strayDrop");
  }

  uint64_t expected = base.doc.revision;
  int attempts = 0;
  bool conflicted = false;
  for (;;) {
    // Attempts count from 0 to 5, so at most six requests are sent: a sixth conflict ends the loop
    // further down. This check is for the case where operations were dropped on the last attempt,
    // which raises the count to 6.
    if (attempts > 5) break;
    auto out = store_apply_request(backend.engine(), expected, ops);
    if (auto* ap = std::get_if<Applied>(&out)) {
      base.changed = true;
      // Adds to the threads of earlier commits that were not caught up yet. One commit of another
      // kind drops the list for good until the next catch-up.
      if (patched_threads && base.patched) {
        base.patched->insert(base.patched->end(), patched_threads->begin(), patched_threads->end());
      } else {
        base.patched.reset();
      }
      backend.view_revision_raise(ap->revision);
      // After a conflict the store also holds other writers' changes that the base lacks. Marked
      // before the replay, so that the base is neither mirrored nor used for the view, and the
      // catch-up asks the store.
      if (conflicted) base.behind = true;
      store_base_replay(backend.engine(), base, ops, ap->revision, now);
      // Only a base that equals the store as it stands is handed to the mirror.
      if (!base.behind && !base.unknown && backend.mirror_hook) backend.mirror_hook(base.doc);
      apply_log(start, ops.size(), conflicted ? "conflictRetried" : "ok", "-");
      return {};
    }
    if (auto* c = std::get_if<Conflict>(&out)) {
      if (attempts == 5) break;
      conflicted = true;
      // The same operations are sent again at the newer revision; they are not worked out anew, so
      // they go on top of what the others wrote. If the engine did not name its revision, the
      // document is fetched just to learn it.
      if (c->current) {
        expected = *c->current;
      } else {
        auto fresh = store_catalog_fetch(backend.engine());
        if (!fresh) {
          apply_log(start, ops.size(), "failed", fresh.error());
          return std::unexpected(std::string("storeUnavailable"));
        }
        expected = fresh->revision;
      }
      ++attempts;
      continue;
    }
    if (auto* inv = std::get_if<Invalid>(&out)) {
      // An engine that does not know this kind refuses the whole list, so these operations are
      // taken out and the rest is tried again. This cannot happen twice, as none is left to match
      // the second time.
      if (inv->reason == "unknownKind" && std::any_of(ops.begin(), ops.end(), is_vuvudazid_key_op)) {
        std::erase_if(ops, is_vuvudazid_key_op);
        kit::warn("store.vuvudazid_keys_unsupported").kv("ops_left", ops.size());
        // The edit consisted of nothing else, so it ends as a success with the store and the base
        // unchanged.
        if (ops.empty()) return {};
        ++attempts;
        continue;
      }
      apply_log(start, ops.size(), "failed", inv->reason);
      return std::unexpected("storeOpInvalid reason=" + inv->reason);
    }
    // Applied, Conflict and Invalid have been handled above, so this is a failed request. It is
    // not retried.
    apply_log(start, ops.size(), "failed", std::get<Failed>(out).reason);
    return std::unexpected(std::string("storeUnavailable"));
  }
  apply_log(start, ops.size(), "failed", "conflictRetriesExhausted");
  return std::unexpected(std::string("storeUnavailable"));
}

// Repeats on the base what the engine has just accepted, which saves fetching the whole document
// after each edit.
void store_base_replay(EngineStoreBackend& engine, StoreBase& base, const std::vector<bj::value>& ops,
                       uint64_t revision, uint64_t now_ms) {
  // In place: a refused replay leaves the base part way changed, and it is
  // then either read afresh or marked unknown, and never read again.
  store::StoreClock clock;
  clock.node = store::hlc_node(base.doc.engine_id);
  // Raised to the catalog before the operations run, so that the replayed writes are not stamped
  // behind what the catalog already holds.
  store::clock_raise_to_catalog(clock, base.doc.catalog);
  auto applied = store::store_apply_ops(base.doc, clock, now_ms, ops);
  if (applied) {
    // The engine's revision is set as given, since it may have moved by more than this edit after
    // a conflict.
    base.doc.revision = revision;
    return;
  }
  kit::warn("store.base_replay").kv("outcome", "failed").kv("index", applied.error().index).kv("reason", applied.error().reason);
  auto fresh = store_catalog_fetch(engine);
  // A fetched document is taken only at the revision of this very apply. A later one already holds
  // another writer's changes, and the base would pass for this edit's own result.
  if (fresh && fresh->revision == revision) {
    base.doc = std::move(*fresh);
    return;
  }
  // The first mark sends the catch-up to the store, the second makes a further apply on this base
  // fail at its start.
  base.behind = true;
  base.unknown = true;
}

}  // namespace quorrin::store_backend
