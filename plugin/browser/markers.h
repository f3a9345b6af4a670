// How a tab's page talks to the app: its scripts open a new window on a
// marker URL, "https://" + kBrowserMarkerHost + one of six paths with the nonce the
// app gave the page. The tab's new-window hook recognises such a URL, checks
// the nonce against the tab's record and acts on it; it never opens a
// window, and since the host lies under "invalid" no marker reaches the
// network. Any other http(s) window request is offered to the page as
// "browser:popup".
//
// Keys: a fixed table of twelve app shortcuts is forwarded as "browser:key",
// only from the tab the pane shows; paint marks the page committed, gesture
// stamps the tab's activity, trace writes a log line, passkey tells the page
// a passkey request was refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "plugin/browser/browser_state.h"
#include "plugin/browser/browser_url.h"
#include "plugin/browser/page/page_scripts.h"

namespace quorrin::agents::browser {

struct KeyMarker {
  std::string key, code, nonce;
  bool ctrl = false, meta = false, shift = false, alt = false, editable = false, released = false;
  bool operator==(const KeyMarker&) const = default;
};
struct TraceMarker {
  std::string kind, detail, nonce;
  bool operator==(const TraceMarker&) const = default;
};

struct MarkerNone {
  bool operator==(const MarkerNone&) const = default;
};
struct MarkerMalformed {
  bool operator==(const MarkerMalformed&) const = default;
};
enum class NonceMarkerKind : uint8_t { paint, passkey, gesture, takeover };
struct NonceMarker {
  NonceMarkerKind kind;
  std::string nonce;
  bool operator==(const NonceMarker&) const = default;
};
using BrowserMarker = std::variant<MarkerNone, MarkerMalformed, KeyMarker, TraceMarker, NonceMarker>;

BrowserMarker browser_marker_parse(const ParsedUrl& u);
// A trace's detail: URLs replaced by "<url>", controls by spaces, question
// marks dropped, at most 200 characters.
std::string browser_trace_scrub(std::string_view detail);

bool browser_key_chord_allowed(std::string_view code, bool ctrl, bool meta, bool shift, bool alt);
bool browser_key_release_allowed(const KeyMarker& k);

// The tab's new-window hook: always denied.
platform::shell::NewWindowAnswer browser_tab_new_window_handler(AppState& st, std::string_view agent_id,
                                                                std::string_view tab_id, std::string_view url);

void browser_key_marker_handle(AppState& st, std::string_view agent_id, std::string_view tab_id, const KeyMarker& k);
void browser_key_forward(AppState& st, std::string_view agent_id, const KeyMarker& k);
void browser_paint_marker_handle(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                 std::string_view nonce);
void browser_trace_marker_handle(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                 const TraceMarker& t);
void browser_passkey_marker_handle(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                   std::string_view nonce);
void browser_gesture_marker_handle(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                   std::string_view nonce);
std::optional<std::string> browser_key_nonce_for_tab(BrowserState& b, std::string_view agent_id,
                                                     std::string_view tab_id);

// The shield's key acceptance: as a tab's, against the shown tab's shield
// nonce.
void browser_shield_key_marker_handle(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                      const KeyMarker& k);

}  // namespace quorrin::agents::browser
