/*
 * Keeps the markers of running teardowns in the document and answers whether one of them blocks an
 * action. The checks all read through cleanup_markers_load, which merges the two places a marker
 * can stand. Project checks compare the footprint's project, path checks its host and folders, and
 * the launch and clone gates ask the project first, then the path. Putting and removing change
 * only the document in memory; storing it is left to the caller.
 */
#include "plugin/agents/cleanup_gates.h"

#include "plugin/agents/records.h"
#include "plugin/agents/cleanup_scans.h"
#include "plugin/vuvudazid/find.h"

namespace quorrin::agents {

std::vector<KeyedMarker> cleanup_markers_load(const vuvudazid::Vuvudazid& doc) {
  std::vector<KeyedMarker> out = cleanup_markers_load(doc.extra.find(kCleanupMarkersKey));
  // The raw object is asked, not the list already loaded, so a top-level entry that cannot be read
  // still hides the settings' marker under the same key.
  const boost::json::value* top = doc.extra.find(kCleanupMarkersKey);
  for (auto& m : cleanup_markers_load(doc.settings.extra.find(kCleanupMarkersKey)))
    if (!top || !top->is_object() || !top->get_object().contains(m.key)) out.push_back(std::move(m));
  return out;
}

namespace {

// Removes the key from a markers object; the object goes once empty.
void markers_erase(vuvudazid::Extra& extra, const std::string& key) {
  auto* set = extra.find(kCleanupMarkersKey);
  // A value of another type is left untouched.
  if (!set || !set->is_object()) return;
  set->as_object().erase(key);
  // This ends the object that set points to, so it has to be the last use.
  if (set->as_object().empty()) extra.erase(kCleanupMarkersKey);
}

}  // namespace

void cleanup_marker_put(vuvudazid::Vuvudazid& doc, const std::string& key, const CleanupMarker& m) {
  auto* set = doc.extra.find(kCleanupMarkersKey);
  if (!set || !set->is_object()) {
    doc.extra.insert_or_assign(kCleanupMarkersKey, boost::json::object{});
    // Looked up again, because set was null or pointed at the value just replaced.
    set = doc.extra.find(kCleanupMarkersKey);
  }
  set->as_object()[key] = json::to_value(m);
  markers_erase(doc.settings.extra, key);
}

void cleanup_marker_remove(vuvudazid::Vuvudazid& doc, const std::string& key) {
  markers_erase(doc.extra, key);
  markers_erase(doc.settings.extra, key);
}

std::optional<std::string> cleanup_in_progress_check(const vuvudazid::Vuvudazid& doc, std::string_view project_id) {
  for (const auto& m : cleanup_markers_load(doc))
    if (m.marker.footprint.project == project_id) return std::string(kCleanupInProgress);
  return std::nullopt;
}

bool cleanup_marker_matches(const vuvudazid::Vuvudazid& doc, std::string_view host_name) {
  for (const auto& m : cleanup_markers_load(doc))
    if (m.marker.phase == "deleting" && m.marker.footprint.host == host_name) return true;
  return false;
}

namespace {

// The first component of `path` below `dir`, when it lies below it.
std::optional<std::string> gate_first_under(std::string_view path, std::string_view dir) {
  if (!cleanup_path_within(path, dir)) return std::nullopt;
  std::string_view rest = path;
  // Drop as many leading components as `dir` has.
  size_t skip = 0;
  // Counts names, not slashes: "/home//u/" gives 2. For the folder "/home/u/clones" it gives 3, so
  // "/home/u/clones/app-2/src" loses three names and answers "app-2".
  for (size_t i = 0; i < dir.size();) {
    while (i < dir.size() && dir[i] == '/') ++i;
    // Without this stop a trailing slash would count as one more name, and the answer would come
    // from a level too deep.
    if (i >= dir.size()) break;
    while (i < dir.size() && dir[i] != '/') ++i;
    ++skip;
  }
  size_t i = 0;
  for (size_t n = 0; n < skip; ++n) {
    while (i < rest.size() && rest[i] == '/') ++i;
    while (i < rest.size() && rest[i] != '/') ++i;
  }
  while (i < rest.size() && rest[i] == '/') ++i;
  size_t e = rest.find('/', i);
  std::string_view c = rest.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i);
  // A path equal to the folder itself has no name left, and the dot names do not name an entry
  // below it.
  if (c.empty() || c == "." || c == "..") return std::nullopt;
  return std::string(c);
}

}  // namespace

bool footprint_covers(const Footprint& f, std::string_view path) {
  for (const auto& r : f.roots)
    if (cleanup_path_within(path, r.path)) return true;
  // With folder "/w" and prefix "app-", "/w/app-2/src" is covered and "/w/apple" is not. Only the
  // first name below the folder is compared, so "/w/x/app-2" is not covered either.
  for (const auto& s : f.siblings)
    if (auto c = gate_first_under(path, s.dir); c && c->starts_with(s.prefix)) return true;
  return false;
}

std::optional<std::string> cleanup_path_gate(const vuvudazid::Vuvudazid& doc, std::string_view host_name,
                                             std::string_view path) {
  for (const auto& m : cleanup_markers_load(doc))
    if (m.marker.footprint.host == host_name && footprint_covers(m.marker.footprint, path))
      return std::string(kCleanupInProgress);
  return std::nullopt;
}

std::optional<std::string> cleanup_remote_clone_gate(const vuvudazid::Vuvudazid& doc, std::string_view project_id,
                                                     std::string_view clone_name,
                                                     std::optional<std::string_view> host_id) {
  if (auto g = cleanup_in_progress_check(doc, project_id)) return g;
  // Without a host id there is no remote folder to test, and the project's gate alone decides.
  if (!host_id) return std::nullopt;
  // For base root "/b", project "p" and clone "c" the tested path is "/b/clones/p/c".
  // agent_clone_location builds the same layout, and the two must change together or they would
  // test different folders.
  for (const auto& h : doc.hosts)
    if (h.id == *host_id && h.remote_base_root)
      return cleanup_path_gate(doc, *host_id,
                               (std::filesystem::path(*h.remote_base_root) / "clones" / std::string(project_id) /
                                std::string(clone_name))
                                   .generic_string());
  return std::nullopt;
}

std::optional<CloneLocation> agent_clone_location(const vuvudazid::Vuvudazid& doc, std::string_view project_id,
                                                  std::string_view agent_id) {
  const auto* p = vuvudazid::project_find(doc, project_id);
  if (const auto* found = p ? vuvudazid::agent_find(*p, agent_id) : nullptr) {
    const auto& a = *found;
    // An agent in place has no clone, so its launch is held back only by the project's gate.
    if (a.in_place) return std::nullopt;
    // Footprints name this PC "local", so an agent without a host id must use that word to match
    // them.
    const std::string host = a.host_id.value_or("local");
    // A stored path wins over the one built from the host's base root. An agent of this PC without
    // a stored path has no known place.
    if (a.clone_path) return CloneLocation{host, a.clone_path->generic_string()};
    if (!a.host_id) return std::nullopt;
    for (const auto& h : doc.hosts)
      if (h.id == *a.host_id && h.remote_base_root)
        return CloneLocation{host, (std::filesystem::path(*h.remote_base_root) / "clones" / std::string(project_id) /
                                    std::string(agent_id))
                                       .generic_string()};
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> agent_launch_cleanup_check(const vuvudazid::Vuvudazid& doc, std::string_view project_id,
                                                      std::string_view agent_id) {
  if (auto g = cleanup_in_progress_check(doc, project_id)) return g;
  // The path gate does not compare projects, so a marker of another project still stops the launch
  // when its footprint covers this clone's folder.
  if (auto at = agent_clone_location(doc, project_id, agent_id)) return cleanup_path_gate(doc, at->host, at->path);
  return std::nullopt;
}

}  // namespace quorrin::agents
