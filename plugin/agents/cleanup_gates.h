// The gates a teardown in progress puts on the rest of the app: while a
// cleanup marker of the document covers a project, creating, merging or
// reusing what belongs to it is refused with "cleanupInProgress".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/agents/records.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::agents {

inline constexpr std::string_view kCleanupInProgress = "cleanupInProgress";

// A document keeps its cleanup markers under its top-level key
// "cleanupMarkers"; files of an earlier version kept them among the
// settings, where they are still read and cleared but no longer written.
inline constexpr std::string_view kCleanupMarkersKey = "cleanupMarkers";

// Every readable marker of the document: the top level's in their order,
// then the settings' under keys the top level does not hold.
std::vector<KeyedMarker> cleanup_markers_load(const vuvudazid::Vuvudazid& doc);
// Puts the marker at the top level under `key`, replacing a value there that
// is not an object; a marker the settings hold under that key goes.
void cleanup_marker_put(vuvudazid::Vuvudazid& doc, const std::string& key, const CleanupMarker& m);
// Removes the key's marker wherever the document holds it; an object it
// leaves empty goes too.
void cleanup_marker_remove(vuvudazid::Vuvudazid& doc, const std::string& key);

// "cleanupInProgress" when a marker's footprint names the project, in any
// phase; none otherwise. Unreadable markers do not count.
std::optional<std::string> cleanup_in_progress_check(const vuvudazid::Vuvudazid& doc, std::string_view project_id);

// Some marker in phase "deleting" names this footprint host ("local" for
// this PC).
bool cleanup_marker_matches(const vuvudazid::Vuvudazid& doc, std::string_view host_name);

// The path lies inside one of the footprint's roots, or its first part
// below a sibling family's folder starts with the family's prefix.
bool footprint_covers(const Footprint& f, std::string_view path);

// "cleanupInProgress" when a marker of that host covers the path (inside a
// root, or in a sibling family), in any phase.
std::optional<std::string> cleanup_path_gate(const vuvudazid::Vuvudazid& doc, std::string_view host_name,
                                             std::string_view path);

// The project's gate, then, for a host with a base root, the path gate on
// the clone's folder there. An unknown host, or one without base root,
// passes the second.
std::optional<std::string> cleanup_remote_clone_gate(const vuvudazid::Vuvudazid& doc, std::string_view project_id,
                                                     std::string_view clone_name,
                                                     std::optional<std::string_view> host_id);

// Where an agent's clone lives: (footprint host, clone path); none for an
// agent in place or one whose clone has no known place.
struct CloneLocation {
  std::string host;
  std::string path;
};
std::optional<CloneLocation> agent_clone_location(const vuvudazid::Vuvudazid& doc, std::string_view project_id,
                                                  std::string_view agent_id);

// The gate of every launch of an agent (its chat session, its terminal,
// its shell pane): the project's gate, then the path gate on the folder its
// clone lives in.
std::optional<std::string> agent_launch_cleanup_check(const vuvudazid::Vuvudazid& doc, std::string_view project_id,
                                                      std::string_view agent_id);

}  // namespace quorrin::agents
