/*
 * Handles the new-window requests of a tab's page and turns those addressed to the marker host
 * into key, trace, paint, passkey and gesture signals. A URL is parsed into one marker variant,
 * first by host, then by path, then by query, and the variant picks the handler. Handlers match
 * the marker's agent, tab and nonce against the records in BrowserState before acting, because the
 * page writes the URL itself. Record locks are held for the check alone: events go out to the app
 * after the lock's scope has ended.
 */
#include "plugin/browser/markers.h"

#include <map>
#include <vector>

#include "base/json/write.h"
#include "base/text/ascii.h"
#include "base/text/space.h"
#include "kit/log.h"
#include "plugin/browser/page_events.h"
#include "plugin/browser/tab_open.h"
#include "plugin/kernel/events.h"

namespace quorrin::agents::browser {

namespace {

// application/x-www-form-urlencoded pairs, in order.
std::vector<std::pair<std::string, std::string>> form_pairs(const std::optional<std::string>& query) {
  std::vector<std::pair<std::string, std::string>> out;
  // A missing query and an empty one both give no pairs, so the parsers refuse both for want of a
  // nonce.
  if (!query) return out;
  // Runs on names and values after the split, so an escaped separator stays data: "k=a%26b" gives
  // the value "a&b". A '%' without two hex digits behind it is kept as it stands, so "100%" comes
  // through unchanged.
  auto decode = [](std::string_view s) {
    std::string d;
    d.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '+') {
        d.push_back(' ');
      } else if (c == '%' && i + 2 < s.size() && text::hex_value(s[i + 1]) >= 0 && text::hex_value(s[i + 2]) >= 0) {
        d.push_back(static_cast<char>(text::hex_value(s[i + 1]) * 16 + text::hex_value(s[i + 2])));
        i += 2;
      } else {
        d.push_back(c);
      }
    }
    return d;
  };
  std::string_view rest = *query;
  while (true) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // Empty pairs are skipped and a name without '=' gets an empty value: "a=1&&b" gives (a, 1)
    // and (b, ""). The split is at the first '=', so "a=b=c" has the value "b=c".
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      out.emplace_back(decode(pair.substr(0, eq)), eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// Counts decoded bytes, not characters, from 1 to 64.
bool field_ok(const std::string& v) { return !v.empty() && v.size() <= 64; }

// Names other than "nonce" are ignored here, and of several nonces the last one counts. Moving out
// of the pairs is fine, as the vector is a temporary that lives just for the loop.
BrowserMarker nonce_parse(NonceMarkerKind kind, const std::optional<std::string>& query) {
  std::optional<std::string> nonce;
  for (auto& [k, v] : form_pairs(query))
    if (k == "nonce") nonce = std::move(v);
  if (!nonce || !field_ok(*nonce)) return MarkerMalformed{};
  return NonceMarker{kind, std::move(*nonce)};
}

// Stricter than the other parsers: one unknown name makes the whole marker malformed. The detail
// may be missing and is then empty. It is scrubbed here, so a TraceMarker from this parser carries
// no raw page text on to the log.
BrowserMarker trace_parse(const std::optional<std::string>& query) {
  std::optional<std::string> kind, detail, nonce;
  for (auto& [k, v] : form_pairs(query)) {
    if (k == "k") kind = std::move(v);
    else if (k == "v") detail = std::move(v);
    else if (k == "nonce") nonce = std::move(v);
    else return MarkerMalformed{};
  }
  if (!kind || !nonce || !field_ok(*nonce)) return MarkerMalformed{};
  if (*kind != "err" && *kind != "rej" && *kind != "net") return MarkerMalformed{};
  return TraceMarker{std::move(*kind), browser_trace_scrub(detail.value_or("")), std::move(*nonce)};
}

// Unknown names are ignored, but key, code, nonce and the five flags must all be there. "released"
// may be left out, and a value other than "1" counts as false.
BrowserMarker key_parse(const std::optional<std::string>& query) {
  std::optional<std::string> key, code, nonce;
  // Optional, to tell a flag that was never sent from one sent as "0"; the first makes the marker
  // malformed.
  std::map<std::string, std::optional<bool>> flags{{"ctrl", {}}, {"meta", {}}, {"shift", {}}, {"alt", {}}, {"editable", {}}};
  bool invalid = false, released = false;
  for (auto& [k, v] : form_pairs(query)) {
    if (k == "key") key = std::move(v);
    else if (k == "code") code = std::move(v);
    else if (k == "nonce") nonce = std::move(v);
    else if (k == "released") released = v == "1";
    else if (auto it = flags.find(k); it != flags.end()) {
      // A bad value is remembered in `invalid`, so a later good one does not mend it:
      // "ctrl=x&ctrl=1" is malformed.
      if (v == "1") it->second = true;
      else if (v == "0") it->second = false;
      else invalid = true;
    }
  }
  if (!key || !code || !nonce || !field_ok(*key) || !field_ok(*code) || !field_ok(*nonce) || invalid)
    return MarkerMalformed{};
  for (const auto& [k, v] : flags)
    if (!v) return MarkerMalformed{};
  // The loop above has shown that each flag holds a value, which these dereferences rely on.
  KeyMarker m{std::move(*key), std::move(*code), std::move(*nonce), *flags["ctrl"], *flags["meta"], *flags["shift"],
              *flags["alt"], *flags["editable"], released};
  return m;
}

// For the log: the modifiers in a fixed order, then the code, such as "ctrl+shift+Tab".
std::string chord_name(const KeyMarker& k) {
  std::string s;
  for (auto [on, word] : {std::pair{k.ctrl, "ctrl"}, {k.meta, "cmd"}, {k.shift, "shift"}, {k.alt, "alt"}})
    if (on) s.append(word).push_back('+');
  return s + k.code;
}

// Both ids are needed, as tabs of different agents may have the same tab id.
bool same_tab(const BrowserTab& t, std::string_view agent_id, std::string_view tab_id) {
  return t.agent_id == agent_id && t.tab_id == tab_id;
}

}  // namespace

std::string browser_trace_scrub(std::string_view detail) {
  // URLs first: each from its "http://" or "https://" to the next white
  // space or quote becomes "<url>".
  std::string redacted;
  std::string_view rest = detail;
  while (true) {
    size_t a = rest.find("http://"), b = rest.find("https://");
    // npos is the largest size_t, so the minimum is the earlier match, and npos is left only when
    // neither scheme is found.
    size_t at = std::min(a, b);
    if (at == std::string_view::npos) break;
    redacted.append(rest.substr(0, at)).append("<url>");
    // Starts on the scheme, which holds no space or quote, so each round consumes at least those
    // bytes and the loop comes to an end.
    size_t i = at;
    while (i < rest.size() && rest[i] != '"' && rest[i] != '\'' && text::unicode_space_len(rest, i) == 0) ++i;
    rest.remove_prefix(i);
  }
  redacted.append(rest);
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < redacted.size() && chars < 200;) {
    unsigned char c = static_cast<unsigned char>(redacted[i]);
    size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    // A sequence cut off by the end of the text is clamped to the bytes left: a last byte 0xe2
    // asks for 3 and gets 1.
    len = std::min(len, redacted.size() - i);
    // Dropped without counting towards the 200.
    if (c == '?') {
      ++i;
      continue;
    }
    // Besides the ASCII controls this catches U+0080 to U+009F, which UTF-8 writes as 0xc2 and a
    // second byte. The test of `len` comes first because it keeps the read of that byte inside the
    // string. Both bytes become one space.
    bool control = c < 0x20 || c == 0x7f ||
                   (c == 0xc2 && len == 2 && static_cast<unsigned char>(redacted[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(redacted[i + 1]) <= 0x9f);
    if (control) out.push_back(' ');
    else out.append(redacted, i, len);
    i += len;
    ++chars;
  }
  return out;
}

// MarkerNone means an ordinary URL. An unknown path on the marker host is malformed instead, which
// keeps the new-window handler from announcing it as a popup.
BrowserMarker browser_marker_parse(const ParsedUrl& u) {
  if (!u.host || *u.host != kBrowserMarkerHost) return MarkerNone{};
  const std::string& p = u.path;
  if (p == kMarkerPathKey) return key_parse(u.query);
  if (p == kMarkerPathTrace) return trace_parse(u.query);
  if (p == kMarkerPathPaint) return nonce_parse(NonceMarkerKind::paint, u.query);
  if (p == kMarkerPathPasskey) return nonce_parse(NonceMarkerKind::passkey, u.query);
  if (p == kMarkerPathGesture) return nonce_parse(NonceMarkerKind::gesture, u.query);
  if (p == kMarkerPathTakeover) return nonce_parse(NonceMarkerKind::takeover, u.query);
  return MarkerMalformed{};
}

// Modifiers must match exactly, save that shift is free for Tab and KeyP: ctrl+Tab and
// ctrl+shift+Tab both pass, while cmd+shift+KeyJ is refused.
bool browser_key_chord_allowed(std::string_view code, bool ctrl, bool meta, bool shift, bool alt) {
  if (code == "Escape") return !ctrl && !meta && !shift && !alt;
  if (code == "Tab") return ctrl && !meta && !alt;
  if (code == "KeyP") return meta && !ctrl && !alt;
  if (code == "KeyJ" || code == "KeyK" || code == "Digit0" || code == "ArrowUp" || code == "ArrowDown")
    return meta && !ctrl && !shift && !alt;
  if (code == "KeyB" || code == "KeyO" || code == "KeyT") return meta && shift && !ctrl && !alt;
  return false;
}

// Only the left Control key going up passes, with no other modifier down. `ctrl` must be false
// too, since the keyup of Control no longer reports it as pressed.
bool browser_key_release_allowed(const KeyMarker& k) {
  return k.key == "Control" && k.code == "ControlLeft" && !k.ctrl && !k.meta && !k.shift && !k.alt && !k.editable;
}

platform::shell::NewWindowAnswer browser_tab_new_window_handler(AppState& st, std::string_view agent_id,
                                                                std::string_view tab_id, std::string_view url) {
  // A URL that does not parse becomes MarkerNone, but the popup branch asks for `parsed` again, so
  // it is denied without an event.
  auto parsed = url_parse(url);
  BrowserMarker m = parsed ? browser_marker_parse(*parsed) : BrowserMarker(MarkerNone{});
  if (std::holds_alternative<MarkerNone>(m)) {
    if (parsed && (parsed->scheme == "http" || parsed->scheme == "https") && st.events)
      (void)emit_browser_popup(*st.events, agent_id, parsed->text);
  } else if (std::holds_alternative<MarkerMalformed>(m)) {
    kit::debug("browser.key_refused").kv("reason", "malformedMarker");
  } else if (const auto* k = std::get_if<KeyMarker>(&m)) {
    browser_key_marker_handle(st, agent_id, tab_id, *k);
  } else if (const auto* t = std::get_if<TraceMarker>(&m)) {
    browser_trace_marker_handle(st, agent_id, tab_id, *t);
  } else if (const auto* n = std::get_if<NonceMarker>(&m)) {
    switch (n->kind) {
      case NonceMarkerKind::paint: browser_paint_marker_handle(st, agent_id, tab_id, n->nonce); break;
      case NonceMarkerKind::passkey: browser_passkey_marker_handle(st, agent_id, tab_id, n->nonce); break;
      case NonceMarkerKind::gesture: browser_gesture_marker_handle(st, agent_id, tab_id, n->nonce); break;
      case NonceMarkerKind::takeover:
        // Only a shield may take a tab over; the tab's own page never can.
        kit::debug("browser.key_refused").kv("reason", "notLiveWebview");
        break;
    }
  }
  return platform::shell::NewWindowAnswer::deny;
}

namespace {

// The acceptance both key paths share, under the lock of `shown`.
void key_accept(AppState& st, std::string_view agent_id, std::string_view tab_id, const KeyMarker& k, bool shield) {
  // `shield` selects which nonce must match: the shield's own, or the page's key nonce. A tab
  // without a shield nonce refuses every shield key.
  auto& b = st.get<BrowserState>();
  std::string forward_agent;
  const char* refused = nullptr;
  {
    // The checks run in the order tab, nonce, chord, and the first to fail names the reason. The
    // agent id is copied out, so that forwarding runs after the lock is released.
    auto g = b.shown.lock();
    if (!*g || !same_tab(**g, agent_id, tab_id)) refused = "notLiveWebview";
    else if (shield ? (!(*g)->shield_nonce || *(*g)->shield_nonce != k.nonce) : (*g)->key_nonce != k.nonce)
      refused = "badKeyNonce";
    else if (k.released ? !browser_key_release_allowed(k) : !browser_key_chord_allowed(k.code, k.ctrl, k.meta, k.shift, k.alt))
      refused = "keyNotAllowed";
    else forward_agent = (*g)->agent_id;
  }
  if (refused) {
    kit::debug("browser.key_refused").kv("reason", refused);
    return;
  }
  browser_key_forward(st, forward_agent, k);
}

}  // namespace

void browser_key_marker_handle(AppState& st, std::string_view agent_id, std::string_view tab_id, const KeyMarker& k) {
  key_accept(st, agent_id, tab_id, k, false);
}

void browser_shield_key_marker_handle(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                      const KeyMarker& k) {
  key_accept(st, agent_id, tab_id, k, true);
}

void browser_key_forward(AppState& st, std::string_view agent_id, const KeyMarker& k) {
  std::string payload = "{\"agentId\":";
  // The sink writes into `payload` itself, so escaped strings and plain appends interleave. The
  // ids and key names go through the JSON writer because they may hold quotes; the flag names are
  // constants and need no escaping.
  json::StringSink sink{payload};
  json::write_string(sink, agent_id);
  payload += ",\"key\":";
  json::write_string(sink, k.key);
  payload += ",\"code\":";
  json::write_string(sink, k.code);
  auto flag = [&](const char* name, bool v) {
    payload.append(",\"").append(name).append(v ? "\":true" : "\":false");
  };
  flag("ctrlKey", k.ctrl);
  flag("metaKey", k.meta);
  flag("shiftKey", k.shift);
  flag("altKey", k.alt);
  flag("inEditable", k.editable);
  flag("released", k.released);
  payload += '}';
  // Starts as an error, so a missing event sink ends in the same warning as a failed emit.
  std::expected<void, std::string> r = std::unexpected(std::string("no page"));
  if (st.events) r = st.events->emit("browser:key", payload);
  if (!r) kit::warn("browser.emit_failed").kv("agent", agent_id).kv("err", r.error());
  if (k.released) kit::debug("browser.key_released");
  else kit::debug("browser.key_forwarded").kv("key", chord_name(k));
}

void browser_paint_marker_handle(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                 std::string_view nonce) {
  auto& b = st.get<BrowserState>();
  // The paint of the page before a navigation still to commit says
  // nothing of that navigation (the marker comes in order with the page's
  // commits, so one of the new page follows its commit).
  const bool stale = [&] {
    // Looked up before the holders are locked, so the webview is not queried under either lock.
    auto w = browser_tab_webview(st, agent_id, tab_id);
    return w && w->load_state().pending;
  }();
  // A detained tab is not searched, so its paint ends as notLiveWebview. The holder that has the
  // tab decides alone: a wrong nonce or a stale page returns at once.
  for (auto* holder : {&b.shown, &b.offscreen}) {
    {
      auto g = holder->lock();
      if (!*g || !same_tab(**g, agent_id, tab_id)) continue;
      if ((*g)->key_nonce != nonce) {
        kit::debug("browser.paint_refused").kv("reason", "badKeyNonce");
        return;
      }
      if (stale) {
        kit::debug("browser.paint_refused").kv("reason", "staleDocument");
        return;
      }
      (*g)->committed = true;
      kit::debug("browser.paint").kv("agent", (*g)->agent_id).kv("committed", true);
    }
    // Called once the holder's lock is released, after `committed` is set, so whoever looks again
    // finds the new value.
    browser_load_changed(b);
    return;
  }
  kit::debug("browser.paint_refused").kv("reason", "notLiveWebview");
}

void browser_trace_marker_handle(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                 const TraceMarker& t) {
  auto& b = st.get<BrowserState>();
  bool ok = false;
  {
    // Only the shown tab may write traces; a mismatch is dropped without a log line.
    auto g = b.shown.lock();
    ok = *g && same_tab(**g, agent_id, tab_id) && (*g)->key_nonce == t.nonce;
  }
  if (ok) kit::debug("browser.trace").kv("kind", t.kind).kv("detail", t.detail);
}

void browser_passkey_marker_handle(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                   std::string_view nonce) {
  auto& b = st.get<BrowserState>();
  std::optional<std::string> agent;
  {
    // Taking the agent from the record under the lock doubles as the sign that tab and nonce both
    // matched.
    auto g = b.shown.lock();
    if (*g && same_tab(**g, agent_id, tab_id) && (*g)->key_nonce == nonce) agent = (*g)->agent_id;
  }
  if (!agent) return;
  kit::info("browser.passkey_refused").kv("agent", *agent);
  EmitResult r = std::unexpected(std::string("no page"));
  if (st.events) r = emit_browser_passkey(*st.events, *agent);
  if (!r) kit::warn("browser.emit_failed").kv("err", r.error());
}

// Searches all three places a tab record can be, detained ones included, and returns a copy that
// outlives the lock. Nothing comes back when no record has the tab.
std::optional<std::string> browser_key_nonce_for_tab(BrowserState& b, std::string_view agent_id,
                                                     std::string_view tab_id) {
  for (auto* holder : {&b.shown, &b.offscreen}) {
    auto g = holder->lock();
    if (*g && same_tab(**g, agent_id, tab_id)) return (*g)->key_nonce;
  }
  auto g = b.detained.lock();
  for (const auto& d : *g)
    if (same_tab(d.tab, agent_id, tab_id)) return d.tab.key_nonce;
  return std::nullopt;
}

void browser_gesture_marker_handle(AppState& st, std::string_view agent_id, std::string_view tab_id,
                                   std::string_view nonce) {
  auto& b = st.get<BrowserState>();
  // Unlike keys and paints, a gesture also counts for a detained tab. An unknown tab and a wrong
  // nonce are logged with the same reason.
  auto known = browser_key_nonce_for_tab(b, agent_id, tab_id);
  if (!known || *known != nonce) {
    kit::debug("browser.key_refused").kv("reason", "badKeyNonce");
    return;
  }
  browser_tab_touch_activity(b, agent_id, tab_id, std::chrono::steady_clock::now());
}

}  // namespace quorrin::agents::browser
