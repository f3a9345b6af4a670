/*
 * Turns a version-1 document into a store document, or refuses it with a reason. A migration first
 * validates the whole input, then builds projects with their threads, tasks, hosts, browser
 * profiles, settings and leftover keys, drawing its stamps from one clock in document order. The
 * logged entry points wrap that work and report one line per run. Beside it are helpers that turn
 * git identities keyed by project id into ones keyed by path, the form the migration looks them up
 * in, and a comparison that tells whether two version-1 documents mean the same.
 */
#include "engine/store/migrate.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <numeric>
#include <set>

#include "base/crypto/crypto.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "engine/store/order.h"

namespace quorrin::store {

namespace bj = boost::json;

std::string_view MigrateRefusal::word() const {
  switch (kind) {
    case Kind::unparseable: return "unparseable";
    case Kind::alreadyMigrated: return "alreadyMigrated";
    case Kind::duplicateThreadId: return "duplicateThreadId";
    case Kind::duplicateId: return "duplicateId";
    case Kind::badEngineId: return "badEngineId";
  }
  // Reached only for a value outside the enumerators; the function still has to return something
  // there.
  return "unparseable";
}

namespace {

// Project keys that become fields of their own. A key in neither this list nor the next one is
// gathered into the field `extra`.
constexpr std::string_view kProjectFieldKeys[] = {"name",           "createdAt",        "managedBase",
                                                  "baselineGlobs",  "baseBehindOrigin", "seedNoLocalSource",
                                                  "promoteIgnoreGlobs", "defaultBrowserProfileId"};
constexpr std::string_view kProjectPassed[] = {"id", "path", "identity", "agents", "tasks", "todos", "available"};
// Keys the migration handles by name. Whatever is not listed is carried along as extra, so a key
// added here without code that stores it would be lost.
constexpr std::string_view kTopModelled[] = {"projects", "tasks", "hosts", "browserProfiles", "settings",
                                             "schemaVersion"};

template <size_t N>
bool in(const std::string_view (&set)[N], std::string_view k) {
  return std::find(std::begin(set), std::end(set), k) != std::end(set);
}

// A view into the string, valid only while the JSON value lives unchanged.
std::string_view sv(const bj::string& s) { return {s.data(), s.size()}; }

// Returns `std::unexpected`, which converts to whichever expected type the calling function
// returns.
std::unexpected<MigrateRefusal> unparseable(std::string_view detail) {
  MigrateRefusal r;
  r.kind = MigrateRefusal::Kind::unparseable;
  r.detail = std::string(detail);
  return std::unexpected(std::move(r));
}

// Absent gives an empty list; anything but an array of objects with a
// non-empty text id is refused.
std::expected<std::vector<IdEntry>, MigrateRefusal> read_id_list(const bj::value* v) {
  std::vector<IdEntry> out;
  // Only an absent key gives an empty list. A key that holds null is present and is refused as not
  // a list.
  if (!v) return out;
  if (!v->is_array()) return unparseable("listNotAList");
  out.reserve(v->get_array().size());
  for (const auto& e : v->get_array()) {
    if (!e.is_object()) return unparseable("entryNotAnObject");
    const bj::value* id = e.get_object().if_contains("id");
    if (!id || !id->is_string() || id->get_string().empty()) return unparseable("entryWithoutId");
    // The id is copied, but the object pointer refers into the parsed document, which must outlive
    // the entries.
    out.push_back(IdEntry{std::string(sv(id->get_string())), &e.get_object()});
  }
  return out;
}

// One validated project. `object` and the entries' pointers borrow from the parsed document, so
// records must not be kept beyond it.
struct ProjectRecord {
  std::string id;
  const JsonObject* object;
  std::vector<IdEntry> agents;
  std::vector<IdEntry> tasks;
};

std::expected<std::vector<ProjectRecord>, MigrateRefusal> read_projects(const bj::array& projects) {
  std::vector<ProjectRecord> out;
  out.reserve(projects.size());
  for (const auto& e : projects) {
    if (!e.is_object()) return unparseable("entryNotAnObject");
    const JsonObject& o = e.get_object();
    const bj::value* id = o.if_contains("id");
    if (!id || !id->is_string() || id->get_string().empty()) return unparseable("entryWithoutId");
    const bj::value* agents = o.if_contains("agents");
    // `agents` is required even when empty, unlike the task list.
    if (!agents) return unparseable("noAgents");
    auto a = read_id_list(agents);
    if (!a) return std::unexpected(std::move(a.error()));
    const bj::value* tasks = o.if_contains("tasks");
    const bj::value* todos = o.if_contains("todos");
    if (tasks && todos) return unparseable("tasksAndTodos");
    auto t = read_id_list(tasks ? tasks : todos);
    if (!t) return std::unexpected(std::move(t.error()));
    out.push_back(ProjectRecord{std::string(sv(id->get_string())), &o, std::move(*a), std::move(*t)});
  }
  return out;
}

// Each id that occurs more than once, once, ascending.
std::vector<std::string> duplicates(const std::vector<std::string_view>& ids) {
  std::vector<std::string_view> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> out;
  for (size_t i = 1; i < sorted.size(); ++i) {
    // Sorting makes equal ids neighbours, and the check against the last reported one keeps a
    // triple from being listed twice: a, a, a gives a single a.
    if (sorted[i] == sorted[i - 1] && (out.empty() || out.back() != sorted[i])) out.emplace_back(sorted[i]);
  }
  return out;
}

// Integers beyond 2^53 may be rounded in the conversion, so two close ones can compare equal and
// are then ranked by id.
std::optional<double> number_of(const bj::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

// The total order of doubles as an unsigned key (-0 before +0).
uint64_t total_order_key(double d) {
  // Setting the top bit lifts non-negative values above all negative ones; inverting the negative
  // ones makes a larger magnitude sort lower. So +0 becomes 0x8000000000000000 and -0 becomes
  // 0x7fffffffffffffff, just below it.
  uint64_t b = std::bit_cast<uint64_t>(d);
  return (b & 0x8000000000000000ull) ? ~b : (b | 0x8000000000000000ull);
}

bool is_important(const JsonObject& o) {
  const bj::value* v = o.if_contains("important");
  // Only a JSON true counts; 1 or "true" does not.
  return v && v->is_bool() && v->get_bool();
}

// Rank positions of `entries`: rank[r] is the entry position of rank r.
std::vector<size_t> rank_entries(std::span<const IdEntry> entries, bool importance) {
  // Sort values are read once up front, since the comparison below runs many times per entry.
  std::vector<std::optional<double>> sort(entries.size());
  std::vector<bool> imp(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    sort[i] = v1_sort_value(*entries[i].object);
    imp[i] = importance && is_important(*entries[i].object);
  }
  std::vector<size_t> pos(entries.size());
  std::iota(pos.begin(), pos.end(), 0);
  // Important entries come first if asked for, then those with a sort value, highest first, and
  // equal values by id. For the values 5, none and 9 the result is 2, 0, 1.
  std::stable_sort(pos.begin(), pos.end(), [&](size_t a, size_t b) {
    // The conversion is needed because `vector<bool>` yields a proxy object, and the lambda's
    // returns must all deduce to bool.
    if (imp[a] != imp[b]) return bool(imp[a]);
    if (sort[a].has_value() != sort[b].has_value()) return sort[a].has_value();
    // Neither entry has a value here. Calling them equal lets the stable sort keep their list
    // order.
    if (!sort[a]) return false;
    uint64_t ka = total_order_key(*sort[a]), kb = total_order_key(*sort[b]);
    if (ka != kb) return ka > kb;
    return entries[a].id < entries[b].id;
  });
  return pos;
}

// Each call advances the clock, so the order of the calls decides the order of the stamps.
Stamped stamp_value(StoreClock& clock, uint64_t now, bj::value v) { return Stamped{std::move(v), clock_tick(clock, now), {}}; }

Owner owned_owner(std::string_view engine_id) { return Owner{"owned", std::string(engine_id), std::nullopt, {}}; }

}  // namespace

std::optional<double> v1_sort_value(const JsonObject& entry) {
  const bj::value* order = entry.if_contains("order");
  // A null `order` falls through to `createdAt`, but any other value settles it: a text `order`
  // gives no sort value even when `createdAt` is a number.
  if (order && !order->is_null()) return number_of(*order);
  const bj::value* created = entry.if_contains("createdAt");
  if (created) return number_of(*created);
  return std::nullopt;
}

std::vector<std::string> list_order_keys(std::span<const IdEntry> entries) {
  std::vector<size_t> rank = rank_entries(entries, false);
  std::vector<std::string> spread = order_keys_spread(entries.size());
  std::vector<std::string> out(entries.size());
  // Ranks are turned back into list positions, so `out[i]` is the key for `entries[i]`. With the
  // ranking 2, 0, 1 the entry at position 2 gets the first key.
  for (size_t r = 0; r < rank.size(); ++r) out[rank[r]] = std::move(spread[r]);
  return out;
}

Entry entry_from_object(const JsonObject& object, StoreClock& clock, uint64_t now_ms) {
  Entry e;
  for (const auto& kv : object) {
    // The id is the key of the map that holds the entry, so it is not repeated as a field.
    if (kv.key() == "id") continue;
    e.fields.insert_or_assign(std::string(kv.key()), stamp_value(clock, now_ms, kv.value()));
  }
  return e;
}

JsonObject vuvudazid_extra_keys(const JsonObject& top) {
  JsonObject out;
  for (const auto& kv : top) {
    if (!in(kTopModelled, kv.key())) out.insert_or_assign(kv.key(), kv.value());
  }
  return out;
}

namespace {

std::unexpected<MigrateRefusal> bad_engine_id() {
  MigrateRefusal r;
  r.kind = MigrateRefusal::Kind::badEngineId;
  return std::unexpected(std::move(r));
}

}  // namespace

std::expected<StoreDoc, MigrateRefusal> migrate_vuvudazid(std::string_view source, std::string_view engine_id,
                                                          uint64_t now, bool import,
                                                          const GitIdentities& identities) {
  // Validation: nothing is built until every check passed.
  if (!is_engine_id(engine_id)) return bad_engine_id();
  auto parsed = json::parse_value(source, json::ParseOptions{.max_depth = 512});
  if (!parsed) return unparseable("notJson");
  return migrate_vuvudazid_of(source, *parsed, engine_id, now, import, identities);
}

std::expected<StoreDoc, MigrateRefusal> migrate_vuvudazid_of(std::string_view source, const bj::value& parsed,
                                                             std::string_view engine_id,
                                                             uint64_t now, bool import,
                                                             const GitIdentities& identities) {
  // Checked again because this function is also called directly with a document that is already
  // parsed.
  if (!is_engine_id(engine_id)) return bad_engine_id();
  if (!parsed.is_object()) return unparseable("notAnObject");
  const JsonObject& top = parsed.get_object();
  // A missing version, 0 and 1 go on; 2 and above is refused as already migrated. Negative
  // numbers, doubles and other types are a bad version. This comes before the look at `projects`,
  // so a newer document is not refused for its different shape.
  if (const bj::value* ver = top.if_contains("schemaVersion")) {
    uint64_t version;
    if (ver->is_uint64()) version = ver->get_uint64();
    else if (ver->is_int64() && ver->get_int64() >= 0) version = static_cast<uint64_t>(ver->get_int64());
    else return unparseable("badSchemaVersion");
    if (version >= 2) {
      MigrateRefusal r;
      r.kind = MigrateRefusal::Kind::alreadyMigrated;
      r.schema_version = version;
      return std::unexpected(std::move(r));
    }
  }
  const bj::value* projects_v = top.if_contains("projects");
  if (!projects_v) return unparseable("noProjects");
  if (!projects_v->is_array()) return unparseable("projectsNotAList");
  auto projects = read_projects(projects_v->get_array());
  if (!projects) return std::unexpected(std::move(projects.error()));
  const bj::value* settings = top.if_contains("settings");
  if (settings && !settings->is_object()) return unparseable("settingsNotAnObject");
  auto top_tasks = read_id_list(top.if_contains("tasks"));
  if (!top_tasks) return std::unexpected(std::move(top_tasks.error()));
  auto hosts = read_id_list(top.if_contains("hosts"));
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  auto profiles = read_id_list(top.if_contains("browserProfiles"));
  if (!profiles) return std::unexpected(std::move(profiles.error()));

  {
    // Threads of all projects end up in one map keyed by id. The same id in two projects would let
    // the later thread overwrite the earlier, hence the check across projects.
    std::vector<std::string_view> agent_ids;
    for (const auto& p : *projects)
      for (const auto& a : p.agents) agent_ids.push_back(a.id);
    if (auto d = duplicates(agent_ids); !d.empty()) {
      MigrateRefusal r;
      r.kind = MigrateRefusal::Kind::duplicateThreadId;
      r.ids = std::move(d);
      return std::unexpected(std::move(r));
    }
    auto check = [](std::string_view list, std::vector<std::string_view> ids) -> std::optional<MigrateRefusal> {
      auto d = duplicates(ids);
      if (d.empty()) return std::nullopt;
      MigrateRefusal r;
      r.kind = MigrateRefusal::Kind::duplicateId;
      r.list = std::string(list);
      r.ids = std::move(d);
      return r;
    };
    std::vector<std::string_view> ids;
    for (const auto& p : *projects) ids.push_back(p.id);
    if (auto r = check("projects", ids)) return std::unexpected(std::move(*r));
    ids.clear();
    // Project tasks and top-level tasks share one map as well, so they are checked together: t1
    // inside a project and t1 at the top level is a duplicate.
    for (const auto& p : *projects)
      for (const auto& t : p.tasks) ids.push_back(t.id);
    for (const auto& t : *top_tasks) ids.push_back(t.id);
    if (auto r = check("tasks", ids)) return std::unexpected(std::move(*r));
    ids.clear();
    for (const auto& h : *hosts) ids.push_back(h.id);
    if (auto r = check("hosts", ids)) return std::unexpected(std::move(*r));
    ids.clear();
    for (const auto& b : *profiles) ids.push_back(b.id);
    if (auto r = check("browserProfiles", ids)) return std::unexpected(std::move(*r));
  }

  // Building.
  StoreClock clock;
  // One clock serves the whole build. Time comes from `now` alone; nothing in the build reads the
  // system clock.
  clock.node = hlc_node(engine_id);
  StoreDoc doc = store_doc_new(engine_id);
  Catalog& cat = doc.catalog;
  MigrateCounts counts;

  // Projects keep the document's order, not a rank: the app shows them in
  // list order (a new one first, a move reorders the list), and an edit of
  // the store-held document is diffed against this migration's keys, so
  // ranked keys would undo every such move.
  std::vector<std::string> project_keys = order_keys_spread(projects->size());
  for (size_t i = 0; i < projects->size(); ++i) {
    const ProjectRecord& p = (*projects)[i];
    ProjectEntry entry;
    JsonObject extra;
    for (const auto& kv : *p.object) {
      std::string_view k = kv.key();
      if (in(kProjectPassed, k)) continue;
      if (in(kProjectFieldKeys, k)) entry.fields.insert_or_assign(std::string(k), stamp_value(clock, now, kv.value()));
      else extra.insert_or_assign(k, kv.value());
    }
    // The leftover keys share a single stamped field, which is written only when there is
    // something to hold.
    if (!extra.empty()) entry.fields.insert_or_assign("extra", stamp_value(clock, now, std::move(extra)));
    const bj::value* path = p.object->if_contains("path");
    if (path && path->is_string() && !identities.empty()) {
      auto it = identities.find(std::string(sv(path->get_string())));
      // An identity with neither value is ignored. With just one, the other is written as null, so
      // a URL without a commit still gives an object with both keys.
      if (it != identities.end() && (it->second.origin_url || it->second.root_commit)) {
        JsonObject gi;
        gi.emplace("originUrl", it->second.origin_url ? bj::value(*it->second.origin_url) : bj::value());
        gi.emplace("rootCommit", it->second.root_commit ? bj::value(*it->second.root_commit) : bj::value());
        entry.fields.insert_or_assign("gitIdentity", stamp_value(clock, now, std::move(gi)));
      }
    }
    JsonObject binding;
    if (path) binding.emplace("path", *path);
    if (const bj::value* identity = p.object->if_contains("identity")) binding.emplace("identity", *identity);
    // The binding is written even when it is empty, so each migrated project has one for this
    // engine. A path belongs there and not among the fields, as it holds for one engine only.
    entry.bindings.insert_or_assign(std::string(engine_id), stamp_value(clock, now, std::move(binding)));
    cat.projects.insert_or_assign(p.id, std::move(entry));
    cat.order.projects.insert_or_assign(p.id, project_keys[i]);
    ++counts.projects;

    std::vector<size_t> rank = rank_entries(p.agents, true);
    std::vector<std::string> spread = order_keys_spread(p.agents.size());
    std::vector<std::string> keys(p.agents.size());
    // Same step from rank to position as in `list_order_keys`, repeated here because threads are
    // ranked with importance and that function ranks without it.
    for (size_t r = 0; r < rank.size(); ++r) keys[rank[r]] = std::move(spread[r]);
    for (size_t a = 0; a < p.agents.size(); ++a) {
      const JsonObject& agent = *p.agents[a].object;
      ThreadEntry t;
      t.project_id = p.id;
      const bj::value* host = agent.if_contains("hostId");
      // A text `hostId` marks a thread that lives on another host: it waits for a handoff and
      // names no engine. If it is absent, null or of another type, this engine owns the thread.
      if (host && host->is_string()) {
        t.owner = Owner{"pendingHandoff", std::nullopt, std::string(sv(host->get_string())), {}};
        ++counts.remote_threads;
      } else {
        t.owner = owned_owner(engine_id);
        ++counts.local_threads;
      }
      t.record = agent;
      // The order key now holds the position. The old number is kept in `extra`, where the merge
      // reads `v1Order` to compute a thread's key in another document.
      t.record.erase("order");
      t.updated_at = now;
      // The position in the project's own list as written, not the rank.
      t.extra.emplace("v1Index", static_cast<uint64_t>(a));
      if (const bj::value* order = agent.if_contains("order")) t.extra.emplace("v1Order", *order);
      doc.threads.insert_or_assign(p.agents[a].id, std::move(t));
      cat.order.threads.insert_or_assign(p.agents[a].id, std::move(keys[a]));
      ++counts.threads;
    }
  }

  struct TaskItem {
    bj::value project;  // id text, or null for a top-level task
    uint64_t index;
  };
  // `tasks` and `where` run in parallel, so each push to one needs a push to the other. Project
  // tasks go in first and top-level ones last, and all are ranked as a single list, so tasks
  // without a sort value keep this order at the end.
  std::vector<IdEntry> tasks;
  std::vector<TaskItem> where;
  for (const auto& p : *projects) {
    for (size_t i = 0; i < p.tasks.size(); ++i) {
      tasks.push_back(p.tasks[i]);
      where.push_back({bj::value(p.id), i});
    }
  }
  for (size_t i = 0; i < top_tasks->size(); ++i) {
    tasks.push_back((*top_tasks)[i]);
    where.push_back({bj::value(), i});
  }
  std::vector<std::string> task_keys = list_order_keys(tasks);
  for (size_t i = 0; i < tasks.size(); ++i) {
    Entry e = entry_from_object(*tasks[i].object, clock, now);
    // Null for a top-level task. The merge and the project removal fall back on this value when
    // the task has no text `projectId` field.
    e.extra.emplace("v1Project", where[i].project);
    e.extra.emplace("v1Index", where[i].index);
    cat.tasks.insert_or_assign(tasks[i].id, std::move(e));
    cat.order.tasks.insert_or_assign(tasks[i].id, std::move(task_keys[i]));
    ++counts.tasks;
  }

  auto plain_list = [&](const std::vector<IdEntry>& list, std::map<std::string, Entry>& into, OrderList& order,
                        uint64_t& count) {
    // Keys follow the list as written; hosts and profiles are not ranked by `order` or
    // `createdAt`.
    std::vector<std::string> keys = order_keys_spread(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      into.insert_or_assign(list[i].id, entry_from_object(*list[i].object, clock, now));
      order.insert_or_assign(list[i].id, std::move(keys[i]));
      ++count;
    }
  };
  plain_list(*hosts, cat.hosts, cat.order.hosts, counts.hosts);
  plain_list(*profiles, cat.browser_profiles, cat.order.browser_profiles, counts.browser_profiles);

  if (settings) {
    for (const auto& kv : settings->get_object())
      cat.settings.fields.insert_or_assign(std::string(kv.key()), stamp_value(clock, now, kv.value()));
  }

  JsonObject top_extra = vuvudazid_extra_keys(top);
  if (!top_extra.empty())
    cat.extra.insert_or_assign("vuvudazidExtra", json::to_value(stamp_value(clock, now, std::move(top_extra))));

  JsonObject from;
  from.emplace("mode", import ? "import" : "cutover");
  // The hash covers the source text exactly as given, so the caller must pass the text that
  // `parsed` was read from; nothing here compares the two.
  from.emplace("sha256", crypto::hex_lower(crypto::sha256(source)));
  from.emplace("at", now);
  from.emplace("counts", migrate_counts_value(counts));
  doc.migrated_from = std::move(from);
  return doc;
}

namespace {

template <class Run>
std::expected<StoreDoc, MigrateRefusal> migrate_logged(std::string_view mode, Run run) {
  auto t0 = std::chrono::steady_clock::now();
  // Runs the migration once; the result is handed back unchanged whether it succeeded or not.
  std::expected<StoreDoc, MigrateRefusal> r = run();
  auto took = time::ms_since(t0);
  if (!r) {
    log::warn("tillerd.store_migrate")
        .kv("mode", mode)
        .kv("outcome", "refused")
        .kv("reason", r.error().word())
        .kv("projects", "-")
        .kv("threads", "-")
        .kv("took_ms", took);
  } else {
    // The counts are read back from the finished document. If they cannot be read, zeros are
    // logged and the migration still succeeds.
    MigrateCounts c = migrate_counts_of(*r).value_or(MigrateCounts{});
    log::info("tillerd.store_migrate")
        .kv("mode", mode)
        .kv("outcome", "ok")
        .kv("reason", "-")
        .kv("projects", c.projects)
        .kv("threads", c.threads)
        .kv("took_ms", took);
  }
  return r;
}

}  // namespace

std::expected<StoreDoc, MigrateRefusal> migrate_vuvudazid_logged(std::string_view source, std::string_view engine_id,
                                                                 uint64_t now_ms, bool import,
                                                                 const GitIdentities& identities,
                                                                 std::string_view mode) {
  // `mode` only labels the log line; what the document records about its origin depends on
  // `import`.
  return migrate_logged(mode, [&] { return migrate_vuvudazid(source, engine_id, now_ms, import, identities); });
}

std::expected<StoreDoc, MigrateRefusal> migrate_vuvudazid_logged_of(std::string_view source, const bj::value* parsed,
                                                                    std::string_view engine_id,
                                                                    uint64_t now_ms, bool import,
                                                                    const GitIdentities& identities,
                                                                    std::string_view mode) {
  // The return type is spelled out because the branches return different types, which a lambda
  // cannot deduce.
  return migrate_logged(mode, [&]() -> std::expected<StoreDoc, MigrateRefusal> {
    // A null `parsed` stands for text that did not parse. The refusals keep the order of
    // `migrate_vuvudazid`: a bad engine id first, then notJson.
    if (!parsed) {
      if (!is_engine_id(engine_id)) {
        MigrateRefusal r;
        r.kind = MigrateRefusal::Kind::badEngineId;
        return std::unexpected(std::move(r));
      }
      return unparseable("notJson");
    }
    return migrate_vuvudazid_of(source, *parsed, engine_id, now_ms, import, identities);
  });
}

GitIdentities cutover_git_identities_by_path(std::string_view bytes, const GitIdentities& by_project_id) {
  // Without identities there is nothing to convert, so the text is not parsed at all.
  if (by_project_id.empty()) return {};
  auto v = json::parse_value(bytes, json::ParseOptions{.max_depth = 512});
  if (!v) return {};
  return cutover_git_identities_by_path_of(*v, by_project_id);
}

GitIdentities cutover_git_identities_by_path_of(const bj::value& v, const GitIdentities& by_project_id) {
  GitIdentities out;
  if (by_project_id.empty() || !v.is_object()) return out;
  const bj::value* projects = v.get_object().if_contains("projects");
  // No project list: the migration itself refuses the document.
  if (!projects || !projects->is_array()) return out;
  // These sets hold views. They may point at the map's keys and into `v`, which both outlive them,
  // but not at the string built for the lookup below, which is gone after that statement; hence
  // `it->first`.
  std::set<std::string_view> placed, without_path, paths;
  for (const auto& p : projects->get_array()) {
    if (!p.is_object()) continue;
    const bj::value* id = p.get_object().if_contains("id");
    const bj::value* path = p.get_object().if_contains("path");
    if (path && path->is_string()) paths.insert(sv(path->get_string()));
    if (!id || !id->is_string()) continue;
    auto it = by_project_id.find(std::string(sv(id->get_string())));
    if (it == by_project_id.end()) continue;
    if (!path || !path->is_string()) {
      without_path.insert(it->first);
      continue;
    }
    placed.insert(it->first);
    // If two projects share a path, the later one's identity replaces the earlier one's.
    out.insert_or_assign(std::string(sv(path->get_string())), it->second);
  }
  // The app names its projects by id; an identity that names none (or a
  // project without a path) has nowhere to go, and says so.
  for (const auto& [key, identity] : by_project_id) {
    if (placed.contains(key)) continue;
    // The reasons are tried in this order. A key such as /src/a that matches no project id but
    // equals some project's path is reported as keyedByPath.
    std::string_view reason = without_path.contains(key) ? "projectWithoutPath"
                              : paths.contains(key)      ? "keyedByPath"
                                                         : "unknownProject";
    log::warn("tillerd.store_migrate_identity")
        .kv("outcome", "dropped")
        .kv("reason", reason)
        .kv("project", log::word(key));
  }
  return out;
}

bj::value normalize_for_roundtrip(const bj::value& v) {
  if (!v.is_object()) return v;
  JsonObject o = v.get_object();
  o.erase("schemaVersion");
  // Migration treats a missing list as empty, so both forms are brought to the empty list here.
  for (std::string_view k : {"tasks", "hosts", "browserProfiles"}) {
    if (!o.contains(k)) o.emplace(k, bj::array());
  }
  // Export writes no "settings" when there are none; an empty object there
  // holds nothing that could be lost.
  if (auto it = o.find("settings"); it != o.end() && it->value().is_object() && it->value().get_object().empty())
    o.erase(it);
  if (auto it = o.find("projects"); it != o.end() && it->value().is_array()) {
    for (auto& p : it->value().get_array()) {
      if (!p.is_object()) continue;
      JsonObject& po = p.get_object();
      po.erase("available");
      if (auto todos = po.find("todos"); todos != po.end()) {
        // The list is moved out before the erase, which destroys the element and invalidates the
        // iterator.
        bj::value list = std::move(todos->value());
        po.erase(todos);
        po.insert_or_assign("tasks", std::move(list));
      }
      if (!po.contains("tasks")) po.emplace("tasks", bj::array());
    }
  }
  return o;
}

namespace {

bool same_value(const bj::value& a, const bj::value& b) {
  bool ai = a.is_int64() || a.is_uint64(), bi = b.is_int64() || b.is_uint64();
  // Integers compare by value whether stored signed or unsigned, but an integer never equals a
  // double: 1 and 1.0 differ.
  if (ai || bi) {
    if (!(ai && bi)) return false;
    // Negative values are settled before the casts below. Otherwise -1 would turn into 2^64-1 and
    // equal that unsigned number.
    if (a.is_int64() && a.get_int64() < 0) return b.is_int64() && b.get_int64() == a.get_int64();
    if (b.is_int64() && b.get_int64() < 0) return false;
    uint64_t ua = a.is_uint64() ? a.get_uint64() : static_cast<uint64_t>(a.get_int64());
    uint64_t ub = b.is_uint64() ? b.get_uint64() : static_cast<uint64_t>(b.get_int64());
    return ua == ub;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bj::kind::null: return true;
    case bj::kind::bool_: return a.get_bool() == b.get_bool();
    case bj::kind::double_: return a.get_double() == b.get_double();
    case bj::kind::string: return a.get_string() == b.get_string();
    case bj::kind::array: {
      const auto &x = a.get_array(), &y = b.get_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!same_value(x[i], y[i])) return false;
      return true;
    }
    case bj::kind::object: {
      const auto &x = a.get_object(), &y = b.get_object();
      // Key order does not matter. Keys are unique within an object, so equal sizes and a match
      // for each key of `x` rule out extra keys in `y`.
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        auto it = y.find(kv.key());
        if (it == y.end() || !same_value(kv.value(), it->value())) return false;
      }
      return true;
    }
    default: return false;
  }
}

}  // namespace

bool vuvudazid_docs_equivalent(const bj::value& a, const bj::value& b) {
  // Both sides are normalized first, so differences the migration ignores do not count. The order
  // within lists still does.
  return same_value(normalize_for_roundtrip(a), normalize_for_roundtrip(b));
}

}  // namespace quorrin::store
