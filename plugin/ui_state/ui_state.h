// The UI state file `ui-state.json` in the agents data folder: what the web
// UI finds again after a restart (active agent, composer drafts, saved
// drafts). Reads never fail and never wait for the lock; a patch is merged
// under `ui-state.json.lock` and written back atomically; a corrupt file is
// moved aside under a new name before it is rewritten, never overwritten; a
// file of a newer schema is left untouched and handed to the UI read-only.
// Every write records its fingerprint so the folder watcher can tell the
// app's own writes from outside edits.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/read.h"
#include "base/json/write.h"
#include "plugin/vuvudazid/failure.h"
#include "plugin/vuvudazid/location.h"

namespace quorrin::ui_state {

using vuvudazid::AppFolders;
using vuvudazid::Failure;

// The only schema this build writes, and the highest it reads.
inline constexpr uint32_t UI_STATE_SCHEMA_VERSION = 1;

struct UiState {
  uint32_t schema_version = UI_STATE_SCHEMA_VERSION;
  std::optional<std::string> active_agent_id;
  std::map<std::string, std::string> composer_drafts;
  std::map<std::string, std::vector<std::string>> saved_drafts;
  boost::json::object extra;  // top-level keys this schema does not name, kept
  bool read_only = false;
};

constexpr auto json_record(std::type_identity<UiState>) {
  using namespace json;
  return unknown_after(record_keeping<UiState>("struct UiState", &UiState::extra,
                                               field("schemaVersion", &UiState::schema_version, defaulted),
                                               field("activeAgentId", &UiState::active_agent_id, optional, null_absent),
                                               field("composerDrafts", &UiState::composer_drafts, defaulted),
                                               field("savedDrafts", &UiState::saved_drafts, defaulted),
                                               field("readOnly", &UiState::read_only, defaulted, only_true)),
                       "savedDrafts");
}

// A member of a patch that may be absent (keep), null (clear) or set.
struct PatchText {
  enum State : uint8_t { absent, null, set } state = absent;
  std::string value;
};

struct UiStatePatch {
  PatchText active_agent_id;
  // Per key: a text to store, or none (null) to remove the key.
  std::optional<std::map<std::string, std::optional<std::string>>> composer_drafts;
  std::optional<std::map<std::string, std::optional<std::vector<std::string>>>> saved_drafts;
};

constexpr auto json_record(std::type_identity<UiStatePatch>) {
  using namespace json;
  return record<UiStatePatch>("struct UiStatePatch", field("activeAgentId", &UiStatePatch::active_agent_id, defaulted),
                              field("composerDrafts", &UiStatePatch::composer_drafts, defaulted),
                              field("savedDrafts", &UiStatePatch::saved_drafts, defaulted));
}

template <class C>
json::Result json_read(const C& c, PatchText& out) {
  if (c.kind() == json::Kind::null) {
    out.state = PatchText::null;
    return {};
  }
  if (c.kind() != json::Kind::string) return std::unexpected(json::Error::invalid_type(c.found(), "a string"));
  out.state = PatchText::set;
  out.value.assign(c.str());
  return {};
}

// The state is an object only; a patch may also be the array of its fields.
template <class C, class T>
  requires std::is_same_v<T, UiState>
json::Result json_read(const C& c, T& out) {
  if (c.kind() != json::Kind::object) return std::unexpected(json::Error::invalid_type(c.found(), json::record_of<T>.name));
  return json::read_record_object(c, out);
}

// The written form: compact, "schemaVersion", "activeAgentId" (null when
// none), "composerDrafts", "savedDrafts", the kept keys, then "readOnly"
// only when true. Also the body of the UI commands that return the state.
std::string ui_state_serialize(const UiState& s);

// The UI's patch argument as the command received it; fails with the
// reader's message (no position: the value was parsed before).
std::expected<UiStatePatch, std::string> ui_state_patch_read(const boost::json::value& patch);

// Fresh state: schema 1, nothing set.
UiState ui_state_default();

enum class UiStateReadKind : uint8_t { Missing, Loaded, Unparseable };
struct UiStateReadOutcome {
  UiStateReadKind kind = UiStateReadKind::Missing;
  UiState state;  // for Loaded
};

// Reads and classifies a state file. A newer schema loads as a read-only
// placeholder. Fails with "ui-state file is unreadable: <path>" (and the I/O
// error), or that text followed by " is not valid UTF-8".
std::expected<UiStateReadOutcome, Failure> ui_state_read_path(const std::filesystem::path& path);

// The stored state, or the default state; never fails.
UiState ui_state_read_file(AppFolders& folders);

// Merges the patch into the stored state under the lock and writes it; a
// read-only state is returned unchanged and nothing is written.
std::expected<UiState, Failure> ui_state_apply_patch(AppFolders& folders, const UiStatePatch& patch);

// How the merge cuts long texts: drafts to their first 100000 characters,
// saved drafts to the last 20 entries of at most 20000 characters each.
inline constexpr size_t kComposerDraftMaxChars = 100000;
inline constexpr size_t kSavedDraftsMax = 20;
inline constexpr size_t kSavedDraftMaxChars = 20000;
void ui_state_merge(UiState& state, const UiStatePatch& patch);

}  // namespace quorrin::ui_state
