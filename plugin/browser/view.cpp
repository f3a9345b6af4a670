/*
 * Carries the picture of a browser tab or popup out to the dock and the person's actions back in.
 * Outward, a frame hook turns each screencast frame into one JSON event, and the ack commands
 * answer it by number. Inward, commands take typed arguments, find the webview (a shown tab's by
 * agent and tab id, a popup's by label) and hand it to helpers that both command families share.
 * Helpers that wait on the page are called from the blocking pool; acks, sizes and take-over run
 * on the main thread. Refusals go back as short words such as "badInput" or "notShown".
 */
#include "plugin/browser/view.h"

#include <boost/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>

#include "base/json/write.h"
#include "kit/log.h"
#include "plugin/browser/popups.h"
#include "plugin/browser/shield.h"
#include "plugin/browser/tab_open.h"
#include "plugin/kernel/typed_args.h"

namespace quorrin::agents::browser {

namespace bj = boost::json;
namespace sh = platform::shell;

// Builds a head whose brace stays open, for example {"agentId":"a1","tabId":"t2", and leaves it to
// browser_frame_hook_emit to add the rest for each frame.
void browser_tab_frame_hook(sh::WebviewHooks& hooks, AppState& st, std::string agent_id, std::string tab_id) {
  // The ids' JSON text, made once for every frame of the tab.
  std::string head = "{\"agentId\":";
  {
    // The ids go through the JSON writer instead of being appended raw, since a quote or backslash
    // in one would break the object.
    json::StringSink sink{head};
    json::write_string(sink, agent_id);
    head += ",\"tabId\":";
    json::write_string(sink, tab_id);
  }
  browser_frame_hook_emit(hooks, st, "browser:frame", std::move(head));
}

// The hook owns its copies of the event name and head, but holds the app state by plain pointer,
// so the state must outlive the hook. With ack 7, a frame's text is the head followed by
// ,"ack":7,"data":"...", and the closing brace.
void browser_frame_hook_emit(sh::WebviewHooks& hooks, AppState& st, std::string event, std::string head) {
  AppState* s = &st;
  hooks.screencast_frame = [s, event = std::move(event), head = std::move(head)](sh::ScreencastFrame& f) {
    // Read once into a local, so the null test and the call below work on the same value; when
    // there is none, the frame is dropped.
    auto events = s->events;
    if (!events) return;
    (void)events->emit_written(event, head.size() + f.jpeg_base64.size() + 48,
                               [&](std::string& out) -> std::expected<void, std::string> {
                                 // The 48 in the size passed above covers the fixed text, 18
                                 // characters in all, and leaves 30 for the digits of the ack.
                                 out += head;
                                 out += ",\"ack\":";
                                 out += std::to_string(f.ack);
                                 // Base64 needs no escaping.
                                 out += ",\"data\":\"";
                                 out += f.jpeg_base64;
                                 out += "\"}";
                                 return {};
                               });
  };
}

namespace {

const bj::value* member(const bj::object& o, std::string_view k) { return o.if_contains(k); }

// A missing key, a value that is not a number and a non-finite number all read as 0, so a sparse
// input still parses.
double num(const bj::object& o, std::string_view k) {
  const bj::value* v = member(o, k);
  if (!v || !v->is_number()) return 0;
  double d = v->to_number<double>();
  return std::isfinite(d) ? d : 0;
}

// A missing key and a value of another type both read as empty text, which then matches none of
// the type or button words.
std::string txt(const bj::object& o, std::string_view k) {
  const bj::value* v = member(o, k);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Out of range gives 0, not the nearest bound: -3 and 2000000 both become 0, while 1000000 is kept
// and 2.9 is cut to 2. The range test must stay before the cast, which is undefined for a double
// that does not fit the integer.
int32_t i32(const bj::object& o, std::string_view k) {
  double d = num(o, k);
  if (d < 0 || d > 1e6) return 0;
  return static_cast<int32_t>(d);
}

}  // namespace

// The type word picks the kind, and only that kind's members are filled; the others keep their
// defaults, so a reader must go by the kind first. Just a non-object or an unknown type word is
// refused, as bad members fall back to 0 or empty text.
std::expected<ViewInput, std::string> browser_view_input_parse(const bj::value& v) {
  if (!v.is_object()) return std::unexpected(std::string("badInput"));
  const auto& o = v.get_object();
  const std::string type = txt(o, "type");
  ViewInput in;
  using M = sh::MouseInput;
  using K = sh::KeyInput;
  if (type == "mouseMoved" || type == "mousePressed" || type == "mouseReleased" || type == "mouseWheel") {
    in.kind = ViewInput::Kind::mouse;
    M& m = in.mouse;
    // The test above lets in four words, so the last branch can only be "mouseMoved".
    m.type = type == "mousePressed" ? M::Type::pressed : type == "mouseReleased" ? M::Type::released
             : type == "mouseWheel" ? M::Type::wheel : M::Type::moved;
    m.x = num(o, "x");
    m.y = num(o, "y");
    const std::string button = txt(o, "button");
    // An unknown or missing button word is not refused; it counts as no button.
    m.button = button == "left" ? M::Button::left : button == "middle" ? M::Button::middle
               : button == "right" ? M::Button::right : M::Button::none;
    // Only the low three bits are kept, so 9 becomes 1. The value is never negative here, because
    // i32 has turned that into 0.
    m.buttons = static_cast<uint32_t>(i32(o, "buttons")) & 7u;
    // Capped at 3: a fifth quick click is still sent as a triple one.
    m.click_count = std::min(i32(o, "clickCount"), 3);
    m.modifiers = static_cast<uint32_t>(i32(o, "modifiers")) & 15u;
    m.delta_x = num(o, "deltaX");
    m.delta_y = num(o, "deltaY");
    return in;
  }
  if (type == "keyDown" || type == "rawKeyDown" || type == "keyUp" || type == "char") {
    in.kind = ViewInput::Kind::key;
    K& k = in.key;
    // As with the mouse, the test above leaves only "char" for the last branch.
    k.type = type == "keyDown" ? K::Type::key_down : type == "rawKeyDown" ? K::Type::raw_key_down
             : type == "keyUp" ? K::Type::key_up : K::Type::character;
    k.key = txt(o, "key");
    k.code = txt(o, "code");
    k.text = txt(o, "text");
    k.modifiers = static_cast<uint32_t>(i32(o, "modifiers")) & 15u;
    k.windows_virtual_key_code = i32(o, "keyCode");
    const bj::value* rep = member(o, "autoRepeat");
    // Only a real JSON true counts; 1 or the text "true" reads as false.
    k.auto_repeat = rep && rep->is_bool() && rep->get_bool();
    return in;
  }
  if (type == "insertText" || type == "compose") {
    in.kind = type == "insertText" ? ViewInput::Kind::text : ViewInput::Kind::compose;
    in.text = txt(o, "text");
    // Filled for both kinds, but send_inputs passes the selection on for compose only.
    in.selection_start = i32(o, "selectionStart");
    in.selection_end = i32(o, "selectionEnd");
    return in;
  }
  return std::unexpected(std::string("badInput"));
}

}  // namespace quorrin::agents::browser

namespace quorrin::agents {

namespace bj = boost::json;
namespace sh = platform::shell;
using namespace browser;

namespace {

// The ack is taken as a double so that ack_of can itself refuse a fraction or a number out of
// range.
struct ViewAckArgs {
  std::string agent_id;
  std::string tab_id;
  double ack = 0;
};
// The type_identity parameter carries no data and only selects the overload for this struct. The
// quoted keys are the names the page sends, so a field can be renamed freely, but a changed key
// must change on the page too.
constexpr auto json_record(std::type_identity<ViewAckArgs>) {
  return json::record<ViewAckArgs>("view ack", json::field("agentId", &ViewAckArgs::agent_id),
                                   json::field("tabId", &ViewAckArgs::tab_id), json::field("ack", &ViewAckArgs::ack));
}
// The default of 0 lies outside the range the command accepts, so it can never be applied as a
// scale.
struct ViewScaleArgs {
  double scale = 0;
};
constexpr auto json_record(std::type_identity<ViewScaleArgs>) {
  return json::record<ViewScaleArgs>("view scale", json::field("scale", &ViewScaleArgs::scale));
}
// The inputs stay raw JSON here; inputs_of checks their shape and number and gives the refusal
// word.
struct ViewInputArgs {
  std::string agent_id;
  std::string tab_id;
  bj::value inputs;
};
constexpr auto json_record(std::type_identity<ViewInputArgs>) {
  return json::record<ViewInputArgs>("view input", json::field("agentId", &ViewInputArgs::agent_id),
                                     json::field("tabId", &ViewInputArgs::tab_id),
                                     json::field("inputs", &ViewInputArgs::inputs));
}
// With cut set, the page's script deletes the selection after reading it, in the same evaluation.
struct ViewCopyArgs {
  std::string agent_id;
  std::string tab_id;
  bool cut = false;
};
constexpr auto json_record(std::type_identity<ViewCopyArgs>) {
  return json::record<ViewCopyArgs>("view copy", json::field("agentId", &ViewCopyArgs::agent_id),
                                    json::field("tabId", &ViewCopyArgs::tab_id), json::field("cut", &ViewCopyArgs::cut));
}
// Shared by the cursor and the page menu commands. For the cursor the point goes to
// elementFromPoint, so it is in CSS pixels from the top left of the page's viewport.
struct ViewPointArgs {
  std::string agent_id;
  std::string tab_id;
  double x = 0;
  double y = 0;
};
constexpr auto json_record(std::type_identity<ViewPointArgs>) {
  return json::record<ViewPointArgs>("view point", json::field("agentId", &ViewPointArgs::agent_id),
                                     json::field("tabId", &ViewPointArgs::tab_id), json::field("x", &ViewPointArgs::x),
                                     json::field("y", &ViewPointArgs::y));
}
// An open popup window, by its label.
struct PopupArgs {
  std::string label;
};
constexpr auto json_record(std::type_identity<PopupArgs>) {
  return json::record<PopupArgs>("popup", json::field("label", &PopupArgs::label));
}
struct PopupAckArgs {
  std::string label;
  double ack = 0;
};
constexpr auto json_record(std::type_identity<PopupAckArgs>) {
  return json::record<PopupAckArgs>("popup ack", json::field("label", &PopupAckArgs::label),
                                    json::field("ack", &PopupAckArgs::ack));
}
// A size only: the command keeps the position the popup's webview already has.
struct PopupBoundsArgs {
  std::string label;
  double width = 0;
  double height = 0;
};
constexpr auto json_record(std::type_identity<PopupBoundsArgs>) {
  return json::record<PopupBoundsArgs>("popup bounds", json::field("label", &PopupBoundsArgs::label),
                                       json::field("width", &PopupBoundsArgs::width),
                                       json::field("height", &PopupBoundsArgs::height));
}
// Read by the same inputs_of as a tab's inputs, so the same limit and the same all-or-nothing rule
// hold.
struct PopupInputArgs {
  std::string label;
  bj::value inputs;
};
constexpr auto json_record(std::type_identity<PopupInputArgs>) {
  return json::record<PopupInputArgs>("popup input", json::field("label", &PopupInputArgs::label),
                                      json::field("inputs", &PopupInputArgs::inputs));
}
struct PopupCopyArgs {
  std::string label;
  bool cut = false;
};
constexpr auto json_record(std::type_identity<PopupCopyArgs>) {
  return json::record<PopupCopyArgs>("popup copy", json::field("label", &PopupCopyArgs::label),
                                     json::field("cut", &PopupCopyArgs::cut));
}
struct PopupPointArgs {
  std::string label;
  double x = 0;
  double y = 0;
};
constexpr auto json_record(std::type_identity<PopupPointArgs>) {
  return json::record<PopupPointArgs>("popup point", json::field("label", &PopupPointArgs::label),
                                      json::field("x", &PopupPointArgs::x), json::field("y", &PopupPointArgs::y));
}

// One entry of the page's menu as the dock draws it; a separator has an
// empty name and label.
struct MenuEntry {
  std::string name;
  std::string label;
};
// This record is written into an answer instead of being read from a call, so its keys are what
// the dock looks up.
constexpr auto json_record(std::type_identity<MenuEntry>) {
  return json::record<MenuEntry>("menu entry", json::field("name", &MenuEntry::name), json::field("label", &MenuEntry::label));
}
// An open popup window as the dock lists it.
struct PopupWindowAnswer {
  std::string label;
  std::string agent_id;
  std::string tab_id;
  std::string title;
  int64_t width = 0;
  int64_t height = 0;
};
constexpr auto json_record(std::type_identity<PopupWindowAnswer>) {
  return json::record<PopupWindowAnswer>(
      "popup window", json::field("label", &PopupWindowAnswer::label), json::field("agentId", &PopupWindowAnswer::agent_id),
      json::field("tabId", &PopupWindowAnswer::tab_id), json::field("title", &PopupWindowAnswer::title),
      json::field("width", &PopupWindowAnswer::width), json::field("height", &PopupWindowAnswer::height));
}

// The shown tab's webview when the pane shows this tab; its held flag.
std::shared_ptr<sh::Webview> view_shown(AppState& st, const std::string& agent, const std::string& tab,
                                        bool* held = nullptr) {
  {
    // The slot is empty or names one tab, and both ids must match it. The held flag is copied
    // under the same lock, so it belongs to the tab just compared; on a mismatch the caller's
    // variable is left as it was.
    auto g = st.get<BrowserState>().shown.lock();
    if (!*g || (*g)->agent_id != agent || (*g)->tab_id != tab) return nullptr;
    if (held) *held = (*g)->held;
  }
  // Looked up once the lock is released. The lookup's own null reaches the caller like a mismatch
  // does, and the commands answer "notShown" for both.
  return browser_tab_webview(st, agent, tab);
}

// The selection of the page's focused field, else of its document.
constexpr std::string_view kSelectionScript =
    "(() => { const a = document.activeElement;"
    " const field = a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA') && typeof a.selectionStart === 'number';"
    " const t = field ? a.value.slice(a.selectionStart, a.selectionEnd) : String(getSelection());"
    " if (CUT && t) document.execCommand('delete'); return t; })()";

// The cursor the page shows at a point: the CSS cursor of the element
// there ("auto" resolved as a browser does for links and fields).
constexpr std::string_view kCursorScript =
    "(() => { const e = document.elementFromPoint(X, Y); if (!e) return 'default';"
    " let c = getComputedStyle(e).cursor.split(',').pop().trim();"
    " if (c === 'auto') c = e.closest('a[href]') ? 'pointer'"
    " : e.closest('textarea, [contenteditable=\"\"], [contenteditable=\"true\"], input:not([type=button]):not([type=submit])"
    ":not([type=reset]):not([type=checkbox]):not([type=radio]):not([type=range]):not([type=color])') ? 'text' : 'default';"
    " return c; })()";

// The cursors the dock may show (a page's own pictures are not).
bool cursor_known(std::string_view c) {
  // Compared exactly, case included. A name missing here reaches the dock as "default", so a
  // cursor the dock learns to show must be added to this list.
  static constexpr std::string_view known[] = {
      "default", "pointer", "text", "vertical-text", "crosshair", "move", "grab", "grabbing", "not-allowed",
      "no-drop", "help", "wait", "progress", "cell", "copy", "alias", "context-menu", "none", "zoom-in",
      "zoom-out", "col-resize", "row-resize", "n-resize", "s-resize", "e-resize", "w-resize", "ne-resize",
      "nw-resize", "se-resize", "sw-resize", "ew-resize", "ns-resize", "nesw-resize", "nwse-resize", "all-scroll"};
  for (auto k : known)
    if (k == c) return true;
  return false;
}

// All or nothing: the whole list is parsed before the caller sends any of it, so one bad entry
// refuses the batch and the page sees no half of it.
std::expected<std::vector<ViewInput>, std::string> inputs_of(const bj::value& list) {
  // A list of 256 passes and one of 257 is refused; an empty list is accepted and sends nothing.
  if (!list.is_array() || list.get_array().size() > 256) return std::unexpected(std::string("badInput"));
  std::vector<ViewInput> ins;
  for (const auto& v : list.get_array()) {
    auto in = browser_view_input_parse(v);
    if (!in) return std::unexpected(in.error());
    ins.push_back(std::move(*in));
  }
  return ins;
}

// Sends in list order, which keeps a press before its release. The results are dropped, so one
// input the webview rejects does not stop those after it.
void send_inputs(sh::Webview& w, const std::vector<ViewInput>& ins) {
  for (const auto& in : ins) {
    switch (in.kind) {
      case ViewInput::Kind::mouse: (void)w.send_mouse(in.mouse); break;
      case ViewInput::Kind::key: (void)w.send_key(in.key); break;
      case ViewInput::Kind::text: (void)w.insert_text(in.text); break;
      case ViewInput::Kind::compose: (void)w.set_composition(in.text, in.selection_start, in.selection_end); break;
    }
  }
}

// Reads the selection by running a script in the page and blocks for its answer, up to five
// seconds, so it must not be called on the main thread.
CommandResult copy_of(sh::Webview& w, bool cut) {
  std::string script(kSelectionScript);
  // CUT occurs once in the script, as a bare word in its condition, so putting true or false there
  // leaves valid JavaScript.
  script.replace(script.find("CUT"), 3, cut ? "true" : "false");
  auto f = w.evaluate(std::move(script), std::chrono::milliseconds(2000));
  // The wait is longer than the two seconds given to the evaluation, so the evaluation's own
  // result normally comes first and "timeout" is the last resort.
  if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::unexpected(std::string("timeout"));
  auto v = f.get();
  if (!v) return std::unexpected(v.error());
  // A result that is not a string is answered as empty text, which keeps to the declared string
  // type.
  return bj::value(v->is_string() ? v->get_string() : bj::string());
}

// Only a bad point is an error. A slow page, a failed script or an unlisted cursor all give
// "default", so the dock has something to show in each case.
CommandResult cursor_of(sh::Webview& w, double x, double y) {
  // Must come before the script is built: to_string would write "nan" or "inf" into it, which are
  // not JavaScript numbers.
  if (!std::isfinite(x) || !std::isfinite(y)) return std::unexpected(std::string("badPoint"));
  std::string script(kCursorScript);
  // The first capital X and Y in the script are the two arguments, and the digits put in for X
  // hold no Y, so the second search still finds its own. For 12.5 and 40 the call reads
  // elementFromPoint(12.500000, 40.000000).
  script.replace(script.find('X'), 1, std::to_string(x));
  script.replace(script.find('Y'), 1, std::to_string(y));
  auto f = w.evaluate(std::move(script), std::chrono::milliseconds(500));
  // The waits are shorter than for a copy, half a second for the script and two seconds here; a
  // late answer is given up.
  if (f.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return bj::value("default");
  auto v = f.get();
  // The text comes from the page's own style, so it is passed on only when it is a listed name;
  // the url of a cursor picture does not get through.
  if (!v || !v->is_string() || !cursor_known(v->get_string())) return bj::value("default");
  return bj::value(v->get_string());
}

// The page's menu at a point as the dock draws it: its entries in order,
// separators as {"name": "", "label": ""}.
CommandResult menu_of(sh::Webview& w, double x, double y) {
  // The webview's own error text goes back unchanged, unlike cursor_of, which hides failures
  // behind a default.
  auto items = w.context_menu(x, y);
  if (!items) return std::unexpected(items.error());
  std::vector<MenuEntry> out;
  for (const auto& it : *items) {
    if (it.kind == sh::ContextMenuItem::Kind::submenu) continue;  // none the dock draws
    out.push_back(MenuEntry{it.name, it.label});
  }
  return answer_value(out);
}

// Accepts whole numbers from 0 to 2^53 - 1, the range in which a double holds each integer
// exactly; 7 passes, while 2.5 and -1 are "badAck". The range test is written as a negated
// "inside", so NaN, for which each comparison is false, is refused too.
std::expected<int64_t, std::string> ack_of(double n) {
  if (!(n >= 0 && n <= 9007199254740991.0) || std::floor(n) != n) return std::unexpected(std::string("badAck"));
  return static_cast<int64_t>(n);
}

}  // namespace

// Registers the tab commands and, at its end, the popup ones. The handlers run later, on the
// thread named in each declaration, and get their state from the call.
void browser_view_commands_install(Dispatcher& d) {
  d.declare<ViewAckArgs>("browser_frame_ack", RunOn::Main,
            [](const Call& call, ViewAckArgs a) -> CommandResult {
              // The number is checked before the lookup, so a bad ack is refused whether or not
              // the tab has a webview.
              auto n = ack_of(a.ack);
              if (!n) return std::unexpected(n.error());
              // Any webview of the tab: a frame may come before the pane's
              // slot holds it (while it opens), and one left unanswered
              // holds its next frames back.
              if (auto w = browser_tab_webview(call.state, a.agent_id, a.tab_id)) (void)w->ack_frame(*n);
              // A tab with no webview is answered as success too, since there is then nothing to
              // acknowledge.
              return nullptr;
            })
      .returns<void>();
  d.declare<ViewScaleArgs>("browser_device_scale", RunOn::Main,
            [](const Call& call, ViewScaleArgs a) -> CommandResult {
              const double scale = a.scale;
              // Negated in the same way as in ack_of, so NaN is refused along with 0 and anything
              // above 8.
              if (!(scale > 0 && scale <= 8)) return std::unexpected(std::string("badScale"));
              auto& b = call.state.get<BrowserState>();
              // Stored even when no tab is shown; the webview call below only brings the shown tab
              // up to date at once.
              b.device_scale.store(scale);
              std::optional<std::pair<std::string, std::string>> ids;
              {
                // The ids are copied out so that the lock is gone before the webview is looked up
                // and called.
                auto g = b.shown.lock();
                if (*g) ids.emplace((*g)->agent_id, (*g)->tab_id);
              }
              if (ids)
                if (auto w = browser_tab_webview(call.state, ids->first, ids->second)) (void)w->set_device_scale(scale);
              return nullptr;
            })
      .returns<void>();
  // The page sends its next inputs once this call answered: they stay in
  // order on the blocking pool.
  d.declare<ViewInputArgs>("browser_input", RunOn::AsyncBlocking,
            [](const Call& call, ViewInputArgs a) -> CommandResult {
              // Parsed before the tab is looked up, so a malformed list is "badInput" even for a
              // tab that is not shown.
              auto ins = inputs_of(a.inputs);
              if (!ins) return std::unexpected(ins.error());
              bool held = false;
              auto w = view_shown(call.state, a.agent_id, a.tab_id, &held);
              if (!w) return std::unexpected(std::string("notShown"));
              // The agent's page: the person's input waits for "Take over".
              if (held) return std::unexpected(std::string("tabHeld"));
              send_inputs(*w, *ins);
              return nullptr;
            },
            Dispatcher::Body::Blocking)
      .returns<void>();
  d.declare<ViewCopyArgs>("browser_copy", RunOn::AsyncBlocking,
            [](const Call& call, ViewCopyArgs a) -> CommandResult {
              // A copy is refused on a held tab just as input is, since a cut changes the page.
              bool held = false;
              auto w = view_shown(call.state, a.agent_id, a.tab_id, &held);
              if (!w) return std::unexpected(std::string("notShown"));
              if (held) return std::unexpected(std::string("tabHeld"));
              return copy_of(*w, a.cut);
            },
            Dispatcher::Body::Blocking)
      .returns<std::string>();
  d.declare<ViewPointArgs>("browser_cursor", RunOn::AsyncBlocking,
            [](const Call& call, ViewPointArgs p) -> CommandResult {
              // The held flag is not asked for here: finding the cursor only reads the page, so it
              // also works while the agent holds the tab.
              auto w = view_shown(call.state, p.agent_id, p.tab_id);
              if (!w) return std::unexpected(std::string("notShown"));
              return cursor_of(*w, p.x, p.y);
            },
            Dispatcher::Body::Blocking)
      .returns<std::string>();
  d.declare<ViewPointArgs>("browser_page_menu", RunOn::AsyncBlocking,
            [](const Call& call, ViewPointArgs p) -> CommandResult {
              bool held = false;
              auto w = view_shown(call.state, p.agent_id, p.tab_id, &held);
              if (!w) return std::unexpected(std::string("notShown"));
              if (held) return std::unexpected(std::string("tabHeld"));
              return menu_of(*w, p.x, p.y);
            },
            Dispatcher::Body::Blocking)
      .returns<std::vector<MenuEntry>>();
  d.declare<AgentTabArgs>("browser_take_over", RunOn::Main,
            [](const Call& call, AgentTabArgs at) -> CommandResult {
              const std::string &a = at.agent_id, &t = at.tab_id;
              bool held = false;
              {
                // The match and the held flag are read under one lock, so both speak of the same
                // tab; the lock is released before the take-over itself runs.
                auto g = call.state.get<BrowserState>().shown.lock();
                if (!*g || (*g)->agent_id != a || (*g)->tab_id != t) return std::unexpected(std::string("notShown"));
                held = (*g)->held;
              }
              // Kept apart from "notShown", so the dock can tell a tab that needs no take-over
              // from one it no longer shows.
              if (!held) return std::unexpected(std::string("notHeld"));
              browser_tab_take_over(call.state, a, t);
              return nullptr;
            })
      .returns<void>();
  browser_popup_commands_install(d);
}

// A popup window is drawn and used over its agent's dock as the shown tab
// is, addressed by its label; "unknownPopup" for a label that is no open
// popup.
void browser_popup_commands_install(Dispatcher& d) {
  // This lambda and the next capture nothing, and the handlers below copy them. Capturing them by
  // reference would leave the handlers with dangling references once this function returns.
  auto popup = [](const Call& call, const std::string& label) { return browser_popup_webview(call.state, label); };
  const auto unknown = [] { return std::unexpected(std::string("unknownPopup")); };
  d.declare<AgentIdArgs>("browser_popups", RunOn::Main,
            [](const Call&, AgentIdArgs a) -> CommandResult {
              // An agent without popups gets an empty list, not an error.
              std::vector<PopupWindowAnswer> out;
              for (const auto& w : browser_popup_windows_of(a.agent_id))
                out.push_back(PopupWindowAnswer{w.label, w.agent_id, w.tab_id, w.title, w.width, w.height});
              return answer_value(out);
            })
      .returns<std::vector<PopupWindowAnswer>>();
  d.declare<PopupAckArgs>("browser_popup_ack", RunOn::Main,
            [popup, unknown](const Call& call, PopupAckArgs a) -> CommandResult {
              auto n = ack_of(a.ack);
              if (!n) return std::unexpected(n.error());
              // A tab's ack passes over a missing webview, but here an unknown label is an error,
              // as in the other commands that take one.
              auto w = popup(call, a.label);
              if (!w) return unknown();
              (void)w->ack_frame(*n);
              return nullptr;
            })
      .returns<void>();
  d.declare<PopupBoundsArgs>("browser_popup_bounds", RunOn::Main,
            [popup, unknown](const Call& call, PopupBoundsArgs a) -> CommandResult {
              const double wd = a.width, ht = a.height;
              // Both sides must lie in 1 to 16384, and NaN fails the test. This also keeps the
              // rounding below within range and its result at least 1.
              if (!(wd >= 1 && wd <= 16384 && ht >= 1 && ht <= 16384)) return std::unexpected(std::string("badBounds"));
              auto w = popup(call, a.label);
              if (!w) return unknown();
              // Read for the position alone, which is handed back unchanged with the new size. If
              // the bounds cannot be read, a default WebviewBounds supplies it.
              const auto b = w->bounds().value_or(sh::WebviewBounds{});
              const auto width = std::llround(wd), height = std::llround(ht);
              // The new size is reported to browser_popup_resized only after the webview has
              // accepted it, so a failed resize leaves the earlier record alone.
              if (auto r = w->set_bounds({b.x, b.y, width, height}); !r) return std::unexpected(r.error());
              browser_popup_resized(a.label, width, height);
              return nullptr;
            })
      .returns<void>();
  d.declare<PopupInputArgs>("browser_popup_input", RunOn::AsyncBlocking,
            [popup, unknown](const Call& call, PopupInputArgs a) -> CommandResult {
              // The list is checked before the label, so with both wrong the answer is "badInput".
              auto ins = inputs_of(a.inputs);
              if (!ins) return std::unexpected(ins.error());
              auto w = popup(call, a.label);
              if (!w) return unknown();
              send_inputs(*w, *ins);
              return nullptr;
            },
            Dispatcher::Body::Blocking)
      .returns<void>();
  d.declare<PopupCopyArgs>("browser_popup_copy", RunOn::AsyncBlocking,
            [popup, unknown](const Call& call, PopupCopyArgs a) -> CommandResult {
              auto w = popup(call, a.label);
              if (!w) return unknown();
              // The same helper as for a tab, so the timeout and the empty answer for a non-string
              // are the same too.
              return copy_of(*w, a.cut);
            },
            Dispatcher::Body::Blocking)
      .returns<std::string>();
  d.declare<PopupPointArgs>("browser_popup_cursor", RunOn::AsyncBlocking,
            [popup, unknown](const Call& call, PopupPointArgs a) -> CommandResult {
              auto w = popup(call, a.label);
              if (!w) return unknown();
              // An unknown label is an error, but once the popup is found, a failure in its page
              // still yields "default".
              return cursor_of(*w, a.x, a.y);
            },
            Dispatcher::Body::Blocking)
      .returns<std::string>();
  d.declare<PopupPointArgs>("browser_popup_menu", RunOn::AsyncBlocking,
            [popup, unknown](const Call& call, PopupPointArgs a) -> CommandResult {
              auto w = popup(call, a.label);
              if (!w) return unknown();
              // Entries come back in the same form as for a tab, with submenus left out.
              return menu_of(*w, a.x, a.y);
            },
            Dispatcher::Body::Blocking)
      .returns<std::vector<MenuEntry>>();
  // Closing the popup in the dock closes its window: the page's target
  // goes, and its closing is told as any other ("browser:popup_window").
  d.declare<PopupArgs>("browser_popup_close", RunOn::Main,
            [popup, unknown](const Call& call, PopupArgs a) -> CommandResult {
              auto w = popup(call, a.label);
              if (!w) return unknown();
              // A failed close returns here, so the log line below is written only for a close the
              // webview accepted.
              if (auto r = w->close(); !r) return std::unexpected(r.error());
              kit::info("browser.popup_close").kv("label", a.label).kv("reason", "closedInDock");
              return nullptr;
            })
      .returns<void>();
}

}  // namespace quorrin::agents
