// The page's commands over what the built-in browser keeps for the user:
// the downloads of its tabs (the size of one in flight, letting a blocked
// one through) and the browser profiles (list, add, rename, remove, and the
// one an agent's tabs open under).
//
// Progress answers only for a path a download in flight has reserved: the
// page names the path, so any other path, an existing file included,
// answers 0 and never its size. An unblock takes the block out of the map
// before it acts, so a second unblock of one id is refused; when the tab's
// webview is gone or the navigation fails the block goes back unchanged,
// to be tried again within its lifetime. Profile edits go through the
// document's one edit; the checks, edit, commit, log line and page event
// come in the order the page relies on (a refusal changes nothing on disk).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/json/fields.h"
#include "plugin/browser/browser_state.h"
#include "plugin/kernel/dispatcher.h"

namespace quorrin::agents {

void browser_store_commands_install(Dispatcher& d);

}  // namespace quorrin::agents

namespace quorrin::agents::browser {

// Null on success, else "unknownBlock", "notLiveWebview" or "navigateFailed".
std::expected<void, std::string> browser_download_unblock_run(AppState& st, std::string_view agent_id,
                                                              std::string_view block_id);

// The list the page shows: Default first, then the stored ones in order.
std::expected<boost::json::array, std::string> browser_profiles_list_run(AppState& st);
std::expected<boost::json::value, std::string> browser_profile_add_run(AppState& st, std::string_view name);
std::expected<boost::json::value, std::string> browser_profile_rename_run(AppState& st, std::string_view id,
                                                                          std::string_view name);
// The answer of a profile's removal.
struct ProfileRemoved {
  bool store_wiped = false;
};
constexpr auto json_record(std::type_identity<ProfileRemoved>) {
  return json::record<ProfileRemoved>("profile removed", json::field("storeWiped", &ProfileRemoved::store_wiped));
}
// Blocking: closes the profile's tabs and deletes its store.
std::expected<boost::json::value, std::string> browser_profile_remove_run(AppState& st, std::string_view id);
// The updated agent as the document writes it.
std::expected<boost::json::value, std::string> browser_agent_profile_set(AppState& st, std::string_view project_id,
                                                                         std::string_view agent_id,
                                                                         std::string_view profile_id);

}  // namespace quorrin::agents::browser
