// The scripts every agent browser tab runs: the page agent (reads the page
// as numbered lines and drives it, keeps the console and network history)
// and the init script around it (app shortcuts forwarded out of the page,
// the fullscreen flag, paint, gesture and passkey markers, the optional
// tracer). The scripts are JavaScript files beside this header, embedded at
// build time; `browser_init_script` assembles them with one webview's
// nonces. The page reaches the app only by opening marker URLs on
// `kBrowserMarkerHost`, which the tab's new-window handling recognises,
// checks and cancels.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quorrin::agents::browser {

// The marker host: under the reserved "invalid" top-level domain, so a
// marker can never resolve; the page agent skips frames and timing rows on
// it too.
inline constexpr std::string_view kBrowserMarkerHost = "vuvudazid-marker.invalid";
inline constexpr std::string_view kMarkerPathKey = "/__browser_key";
inline constexpr std::string_view kMarkerPathPaint = "/__browser_paint";
inline constexpr std::string_view kMarkerPathTrace = "/__browser_trace";
inline constexpr std::string_view kMarkerPathPasskey = "/__browser_passkey";
inline constexpr std::string_view kMarkerPathGesture = "/__browser_gesture";
inline constexpr std::string_view kMarkerPathTakeover = "/__browser_takeover";

// The page agent's global is this prefix followed by the agent nonce.
inline constexpr std::string_view kPageAgentGlobalPrefix = "zadovuvazAradOveri_";
// Stands in the page agent resource where the agent nonce goes.
inline constexpr std::string_view kPageAgentNoncePlaceholder = "__VUVUDAZID_NONCE__";
// The platform word the key script and the shield script match chords for.
inline constexpr std::string_view kChordPlatform = "windows";

// The twelve app shortcuts forwarded out of pages, as the scripts receive
// them: compact JSON, one object per chord with code, mod, shift, alt, key.
std::string_view browser_chord_table_json();
// The chord matcher `match(event, platform, chords)` and the editable-target
// test `editable(target)`, the same text in the tab page and shield scripts.
std::string_view browser_chord_functions_js();

// "https://" + the marker host + path.
std::string browser_marker_url(std::string_view path);
// A value written into a script: a double-quoted literal with backslash
// escapes for quotes, backslashes and control characters.
std::string browser_script_quote(std::string_view v);

// The page agent as shipped: a leading comment, then one arrow function
// called with `kPageAgentNoncePlaceholder`.
std::string_view page_agent_resource();
// The page agent with every placeholder replaced by the quoted nonce.
std::string page_agent_script(std::string_view agent_nonce);
// The expression that names a page's agent: window["<prefix><nonce>"].
std::string page_agent_handle(std::string_view agent_nonce);

// The init script of one webview, from its key nonce, fullscreen token and
// agent nonce, in that order; the tracer is in it when QUORRIN_BROWSER_TRACE
// is exactly "1" (read on every call). Cannot fail.
std::string browser_init_script(std::string_view key_nonce, std::string_view fullscreen_token,
                                std::string_view agent_nonce);
// The same with the tracer switch given.
std::string browser_init_script_build(std::string_view key_nonce, std::string_view fullscreen_token,
                                      std::string_view agent_nonce, bool trace);

// The shield's script for one shield nonce; `working_text` is the veil's
// line naming the agent's harness ("Claude is working in this tab").
std::string browser_shield_script(std::string_view nonce, std::string_view working_text);
// The shield's first page: an empty document titled "vuvudazid-shield-doc".
inline constexpr std::string_view kShieldInitialUrl =
    "data:text/html;charset=utf-8,%3C%21doctype%20html%3E%3Chtml%3E%3Chead%3E%3Cmeta%20charset%3D%22utf-8%22%3E"
    "%3Ctitle%3Evuvudazid-shield-doc%3C%2Ftitle%3E%3C%2Fhead%3E%3Cbody%3E%3C%2Fbody%3E%3C%2Fhtml%3E";

}  // namespace quorrin::agents::browser
