// Rere Doru reads its permission posture from the default profile of its
// settings file, so a fresh Rere Doru session must find the agent's own
// posture there before it starts: read what the file names, decide, and
// write the posture's profile when it differs.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/gui/gui_host.h"
#include "plugin/gui/muse_config.h"

namespace quorrin::agents::gui {

// The agent's posture: its permission mode when that is one of "auto",
// "askMe", "readOnly", "unrestricted", else "askMe".
std::string muse_posture_of(std::string_view permission_mode);

// The posture a settings file's default profile names (none without one),
// or "museSettingsSchema", "museSettingsCorrupt", "museSettingsProfile".
using MuseProfileRead = std::expected<std::optional<std::string>, std::string>;
MuseProfileRead muse_profile_from_text(std::string_view settings);
// A read error the spawn is refused with stays; any other means unread
// (none is returned then).
std::optional<MuseProfileRead> muse_settings_read_judge(MuseProfileRead read);
// Nothing to seed (none), the posture to seed, or the refusal.
std::expected<std::optional<std::string>, std::string> muse_profile_seed_decide(const GuiAgentContext& ctx,
                                                                                const MuseProfileRead& current,
                                                                                bool auto_review_available);

// Whether Rere Doru in this PC's distribution offers its automated
// reviewer: false without a ready distribution; one probe per version.
bool muse_auto_review_this_pc();

// Where the seed reads and writes: the distribution's settings file when
// the local side is this PC, the app's own when it is native.
struct MuseSeedSeam {
  std::function<LocalSide()> side = gui_local_side;
  // Whether the automated reviewer runs where the agent's Rere Doru does.
  std::function<bool()> auto_review = muse_auto_review_this_pc;
};
// Admission's seed for a Rere Doru agent on this PC: nothing, or the
// refusal text.
std::optional<std::string> muse_profile_seed(const GuiAgentContext& ctx, const MuseSeedSeam& seam = {});

}  // namespace quorrin::agents::gui
