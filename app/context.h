// The application context: the built-in configuration of this build (the
// nightly flavour), the content security policy, the main window, the
// default window icon, the updater settings, and the permission sets of
// the page's commands. Created once at start-up and never changed.
#pragma once

#include <boost/json/value.hpp>

#include <span>
#include <string>
#include <string_view>

#include "platform/shell/acl.h"
#include "platform/shell/app.h"
#include "platform/shell/assets.h"

namespace quorrin::app {

inline constexpr std::string_view kProductName = "Quorrin Daruziz";
inline constexpr std::string_view kMainBinaryName = "quorrin-nightly";
// The version without its build part; build_version() is the whole.
inline constexpr std::string_view kVersionBase = "0.12.0-nightly.20261027065513";
inline constexpr std::string_view kIdentifier = "com.quorrin.nightly";
inline constexpr std::string_view kFlavour = "nightly";
inline constexpr std::string_view kChannel = "nightly";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kSocketName = "quorrin";
inline constexpr std::string_view kCloneDir = ".quorrin";
inline constexpr std::string_view kStableProductName = "Quorrin";
// The release server's base address, the host of the first update endpoint.
inline constexpr std::string_view kReleaseServer = "https://releases.quorrin.dev";

inline constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "media-src 'self' asset: http://asset.localhost; font-src 'self'; connect-src 'self' ipc: http://ipc.localhost";

// The build's short source revision (eight lower-case hex digits), the one
// the engine of the same build reports too.
std::string_view build_commit();
// The app's version, "<kVersionBase>+<the commit's first seven digits>".
std::string_view build_version();

// The granted command keys with their grants, and the opener's URL scope:
// every declared agents command (agents::command_table()), the module
// commands of the shell's command table (shell_command_table()) and the
// shell's other module commands the main window uses.
platform::shell::Acl permission_sets();

// The 32 x 32 RGBA default window icon.
const platform::shell::Image& default_window_icon();

// The module settings' "updater" object.
boost::json::value updater_settings();

// The embedded web UI (generated at build time).
const platform::shell::AssetSource& embedded_assets();

// The shell's configuration for this app: product name, identifier, the
// policy, the main window (hidden, 1830 x 1116, centred), the icon, the
// assets and the permission sets.
platform::shell::AppConfig app_context_create();

// Semantic version parts, read strictly: the version text is
// "major.minor.patch" (no leading zeros), then "-" and the pre-release
// identifiers (no empty one, no leading zero in an all-digit one), then "+"
// and the build identifiers.
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  std::string build;
};
std::optional<SemVer> semver_parse(std::string_view text);
// Precedence (the build part does not count): <0, 0, >0.
int semver_compare(const SemVer& a, const SemVer& b);
// Precedence, then the build part as the last tie-break (none lowest).
int semver_order(const SemVer& a, const SemVer& b);

}  // namespace quorrin::app
