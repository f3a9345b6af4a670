// Removing a browser profile: its pages close, its store is deleted (or
// recorded for the sweep when its files are still held), and it leaves the
// vuvudazid document with every reference to it. While a removal runs, and
// after it succeeded, no tab opens with that profile
// (`BrowserState::removing_profiles`).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "plugin/browser/browser_state.h"
#include "plugin/browser/profile_store.h"

namespace quorrin::agents::browser {

// True when the id was not being removed and now is.
bool browser_profile_removal_claim(BrowserState& b, std::string_view id);
void browser_profile_removal_release(BrowserState& b, std::string_view id, bool succeeded);
// Closes every tab webview of the profile (shown, offscreen, detained) and
// its popup windows; answers how many tabs. Its downloads are reported
// interrupted.
uint64_t browser_profile_close_views(AppState& st, std::string_view id);
// Takes the profile out of the document: the projects that had it as their
// default have none, the agents that named it name "default". The number of
// references changed, or "profileIsDefault", "profileUnknown".
std::expected<uint64_t, std::string> browser_profile_row_remove(vuvudazid::Vuvudazid& doc, std::string_view id);
void browser_emit_profiles_changed(AppState& st);
// The whole removal; blocking. The references cleared, or the failure text
// for the page ("profileDeleteFailed", or the document's own failure). The
// page is told to reload in every case.
std::expected<uint64_t, std::string> browser_profile_delete_blocking(AppState& st, std::string_view id,
                                                                     StoreSweepTimings t = {});

}  // namespace quorrin::agents::browser
