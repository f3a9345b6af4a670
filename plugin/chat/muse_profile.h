// Rere Doru reads its permission posture from the default profile of its
// settings file, so a fresh Rere Doru session must find the agent's own
// posture there before it starts: read what the file names, decide, and
// write the posture's profile when it differs.
//
// A fresh Rere Doru session of an agent on this PC starts under the agent's
// posture (`muse_profile`): admission reads the default profile of the
// distribution's `settings.json` in `${XDG_CONFIG_HOME:-$HOME/.config}/muse`
// (the machine's own variables, expanded by its shell) through the settings
// store, refuses on a schema other than 1, a corrupt file or an unknown
// profile, and writes the posture's profile when it differs (the file's other
// members kept; `museSettingsBusy` while another writer holds its lock).
// Without the distribution the spawn goes on unjudged
// ("gui.muse_box_settings_unread"). A fresh agent in the "auto" posture first
// asks the distribution's Rere Doru for its automated reviewer
// (`muse_auto_review_this_pc`, the probe of `gui_muse_permission_state`, one
// verdict kept per version); without it, or without a ready distribution, the
// spawn is refused `museAutoReviewUnavailable` and nothing is written.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/failure.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/chat/muse_config.h"
#include "plugin/chat/muse_pty.h"

namespace quorrin::agents::chat {

// The agent's posture: its permission mode when that is one of "auto",
// "askMe", "readOnly", "unrestricted", else "askMe".
std::string muse_posture_of(std::string_view permission_mode);

// The posture a settings file's default profile names (none without one),
// or "museSettingsSchema", "museSettingsCorrupt", "museSettingsProfile".
using MuseProfileRead = std::expected<std::optional<std::string>, Failure>;
MuseProfileRead muse_profile_from_text(std::string_view settings);
// A read error the spawn is refused with stays; any other means unread
// (none is returned then).
std::optional<MuseProfileRead> muse_settings_read_judge(MuseProfileRead read);
// Nothing to seed (none), the posture to seed, or the refusal.
std::expected<std::optional<std::string>, Failure> muse_profile_seed_decide(const ChatAgentContext& ctx,
                                                                            const MuseProfileRead& current,
                                                                            bool auto_review_available);

// Whether Rere Doru in this PC's distribution offers its automated
// reviewer: false without a ready distribution; one probe per version.
bool muse_auto_review_this_pc(AppState& st);

// Where the seed reads and writes: the distribution's settings file when
// the local side is this PC, the app's own when it is native.
struct MuseSeedSeam {
  std::function<LocalSide()> side = chat_local_side;
  // Whether the automated reviewer runs where the agent's Rere Doru does.
  std::function<bool(AppState&)> auto_review = muse_auto_review_this_pc;
};
// Admission's seed for a Rere Doru agent on this PC: nothing, or the
// refusal.
std::optional<Failure> muse_profile_seed(AppState& st, const ChatAgentContext& ctx, const MuseSeedSeam& seam = {});

// Sets (none removes) `permissions.default_profile` of the Muse settings
// on a Linux machine, by scripts over its transport, and answers the
// profile that stood there before. `exe` is the machine's Muse (the
// settings folder is its own, so it is only named here); `label` names the
// machine in the log. Refusals: "museSettingsBusy", "museSettingsTooLarge",
// "museSettingsCorrupt", "museSettingsSchema", "museSettingsUnreadable",
// "harnessInvalidValue", or the transport's failure. What it wrote is kept
// in `ChatState::muse_written`.
std::expected<std::optional<std::string>, Failure> muse_box_write_profile(AppState& st, const transport::HostTransport& t,
                                                                         std::string_view exe, std::string_view label,
                                                                         const std::optional<std::string>& profile);

// Replaces the default permission profile of the Muse settings where the
// agent's Rere Doru runs (this PC's own file when it runs natively, else
// its machine's, by script) and answers the one it replaced (none when
// there was none). Nothing is written when the standing file cannot be
// read. "noVuvudazid" for an agent no project holds.
std::expected<std::optional<std::string>, Failure> chat_muse_profile(
    AppState& st, std::string_view agent_id, const std::optional<std::string>& profile,
    const std::function<LocalSide()>& side = chat_local_side);

}  // namespace quorrin::agents::chat
