#include "plugin/browser/view.h"

#include <boost/json.hpp>

#include <chrono>
#include <cmath>
#include <limits>

#include "base/json/write.h"
#include "kit/log.h"
#include "plugin/browser/shield.h"
#include "plugin/browser/tab_open.h"
#include "plugin/kernel/typed_args.h"

namespace quorrin::agents::browser {

namespace bj = boost::json;
namespace sh = platform::shell;

void browser_tab_frame_hook(sh::WebviewHooks& hooks, AppState& st, std::string agent_id, std::string tab_id) {
  // The ids' JSON text, made once for every frame of the tab.
  std::string head = "{\"agentId\":";
  {
    json::StringSink sink{head};
    json::write_string(sink, agent_id);
    head += ",\"tabId\":";
    json::write_string(sink, tab_id);
  }
  AppState* s = &st;
  hooks.screencast_frame = [s, head = std::move(head), agent_id](sh::ScreencastFrame& f) {
    auto events = s->events;
    if (!events) return;
    auto r = events->emit_written("browser:frame", head.size() + f.jpeg_base64.size() + 48,
                                  [&](std::string& out) -> std::expected<void, std::string> {
                                    out += head;
                                    out += ",\"ack\":";
                                    out += std::to_string(f.ack);
                                    // Base64 needs no escaping.
                                    out += ",\"data\":\"";
                                    out += f.jpeg_base64;
                                    out += "\"}";
                                    return {};
                                  });
    if (!r) kit::debug("browser.frame_dropped").kv("agent", agent_id).kv("err", r.error());
  };
}

namespace {

const bj::value* member(const bj::object& o, std::string_view k) { return o.if_contains(k); }

double num(const bj::object& o, std::string_view k) {
  const bj::value* v = member(o, k);
  if (!v || !v->is_number()) return 0;
  double d = v->to_number<double>();
  return std::isfinite(d) ? d : 0;
}

std::string txt(const bj::object& o, std::string_view k) {
  const bj::value* v = member(o, k);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

int32_t i32(const bj::object& o, std::string_view k) {
  double d = num(o, k);
  if (d < 0 || d > 1e6) return 0;
  return static_cast<int32_t>(d);
}

}  // namespace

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
    m.type = type == "mousePressed" ? M::Type::pressed : type == "mouseReleased" ? M::Type::released
             : type == "mouseWheel" ? M::Type::wheel : M::Type::moved;
    m.x = num(o, "x");
    m.y = num(o, "y");
    const std::string button = txt(o, "button");
    m.button = button == "left" ? M::Button::left : button == "middle" ? M::Button::middle
               : button == "right" ? M::Button::right : M::Button::none;
    m.buttons = static_cast<uint32_t>(i32(o, "buttons")) & 7u;
    m.click_count = std::min(i32(o, "clickCount"), 3);
    m.modifiers = static_cast<uint32_t>(i32(o, "modifiers")) & 15u;
    m.delta_x = num(o, "deltaX");
    m.delta_y = num(o, "deltaY");
    return in;
  }
  if (type == "keyDown" || type == "rawKeyDown" || type == "keyUp" || type == "char") {
    in.kind = ViewInput::Kind::key;
    K& k = in.key;
    k.type = type == "keyDown" ? K::Type::key_down : type == "rawKeyDown" ? K::Type::raw_key_down
             : type == "keyUp" ? K::Type::key_up : K::Type::character;
    k.key = txt(o, "key");
    k.code = txt(o, "code");
    k.text = txt(o, "text");
    k.modifiers = static_cast<uint32_t>(i32(o, "modifiers")) & 15u;
    k.windows_virtual_key_code = i32(o, "keyCode");
    const bj::value* rep = member(o, "autoRepeat");
    k.auto_repeat = rep && rep->is_bool() && rep->get_bool();
    return in;
  }
  if (type == "insertText" || type == "compose") {
    in.kind = type == "insertText" ? ViewInput::Kind::text : ViewInput::Kind::compose;
    in.text = txt(o, "text");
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

struct ViewAckArgs {
  std::string agent_id;
  std::string tab_id;
  double ack = 0;
};
constexpr auto json_record(std::type_identity<ViewAckArgs>) {
  return json::record<ViewAckArgs>("view ack", json::field("agentId", &ViewAckArgs::agent_id),
                                   json::field("tabId", &ViewAckArgs::tab_id), json::field("ack", &ViewAckArgs::ack));
}
struct ViewScaleArgs {
  double scale = 0;
};
constexpr auto json_record(std::type_identity<ViewScaleArgs>) {
  return json::record<ViewScaleArgs>("view scale", json::field("scale", &ViewScaleArgs::scale));
}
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
struct ViewCopyArgs {
  std::string agent_id;
  std::string tab_id;
  bool cut = false;
};
constexpr auto json_record(std::type_identity<ViewCopyArgs>) {
  return json::record<ViewCopyArgs>("view copy", json::field("agentId", &ViewCopyArgs::agent_id),
                                    json::field("tabId", &ViewCopyArgs::tab_id), json::field("cut", &ViewCopyArgs::cut));
}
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

// The shown tab's webview when the pane shows this tab; its held flag.
std::shared_ptr<sh::Webview> view_shown(AppState& st, const std::string& agent, const std::string& tab,
                                        bool* held = nullptr) {
  {
    auto g = st.get<BrowserState>().shown.lock();
    if (!*g || (*g)->agent_id != agent || (*g)->tab_id != tab) return nullptr;
    if (held) *held = (*g)->held;
  }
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
  static constexpr std::string_view known[] = {
      "default", "pointer", "text", "vertical-text", "crosshair", "move", "grab", "grabbing", "not-allowed",
      "no-drop", "help", "wait", "progress", "cell", "copy", "alias", "context-menu", "none", "zoom-in",
      "zoom-out", "col-resize", "row-resize", "n-resize", "s-resize", "e-resize", "w-resize", "ne-resize",
      "nw-resize", "se-resize", "sw-resize", "ew-resize", "ns-resize", "nesw-resize", "nwse-resize", "all-scroll"};
  for (auto k : known)
    if (k == c) return true;
  return false;
}

}  // namespace

void browser_view_commands_install(Dispatcher& d) {
  d.declare<ViewAckArgs>("browser_frame_ack", RunOn::Main,
            [](const Call& call, ViewAckArgs a) -> CommandResult {
              const double n = a.ack;
              if (!(n >= 0 && n <= 9007199254740991.0) || std::floor(n) != n) return std::unexpected(std::string("badAck"));
              // Any webview of the tab: a frame may come before the pane's
              // slot holds it (while it opens), and one left unanswered
              // holds its next frames back.
              if (auto w = browser_tab_webview(call.state, a.agent_id, a.tab_id))
                (void)w->ack_frame(static_cast<int64_t>(n));
              return nullptr;
            })
      .returns<void>();
  d.declare<ViewScaleArgs>("browser_device_scale", RunOn::Main,
            [](const Call& call, ViewScaleArgs a) -> CommandResult {
              const double scale = a.scale;
              if (!(scale > 0 && scale <= 8)) return std::unexpected(std::string("badScale"));
              auto& b = call.state.get<BrowserState>();
              b.device_scale.store(scale);
              std::optional<std::pair<std::string, std::string>> ids;
              {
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
              const auto& list = a.inputs;
              if (!list.is_array() || list.get_array().size() > 256) return std::unexpected(std::string("badInput"));
              std::vector<ViewInput> ins;
              for (const auto& v : list.get_array()) {
                auto in = browser_view_input_parse(v);
                if (!in) return std::unexpected(in.error());
                ins.push_back(std::move(*in));
              }
              bool held = false;
              auto w = view_shown(call.state, a.agent_id, a.tab_id, &held);
              if (!w) return std::unexpected(std::string("notShown"));
              // The agent's page: the person's input waits for "Take over".
              if (held) return std::unexpected(std::string("tabHeld"));
              for (const auto& in : ins) {
                switch (in.kind) {
                  case ViewInput::Kind::mouse: (void)w->send_mouse(in.mouse); break;
                  case ViewInput::Kind::key: (void)w->send_key(in.key); break;
                  case ViewInput::Kind::text: (void)w->insert_text(in.text); break;
                  case ViewInput::Kind::compose: (void)w->set_composition(in.text, in.selection_start, in.selection_end); break;
                }
              }
              return nullptr;
            },
            Dispatcher::Body::Blocking)
      .returns<void>();
  d.declare<ViewCopyArgs>("browser_copy", RunOn::AsyncBlocking,
            [](const Call& call, ViewCopyArgs a) -> CommandResult {
              bool held = false;
              auto w = view_shown(call.state, a.agent_id, a.tab_id, &held);
              if (!w) return std::unexpected(std::string("notShown"));
              if (held) return std::unexpected(std::string("tabHeld"));
              std::string script(kSelectionScript);
              script.replace(script.find("CUT"), 3, a.cut ? "true" : "false");
              auto f = w->evaluate(std::move(script), std::chrono::milliseconds(2000));
              if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::unexpected(std::string("timeout"));
              auto v = f.get();
              if (!v) return std::unexpected(v.error());
              return bj::value(v->is_string() ? v->get_string() : bj::string());
            },
            Dispatcher::Body::Blocking)
      .returns<std::string>();
  d.declare<ViewPointArgs>("browser_cursor", RunOn::AsyncBlocking,
            [](const Call& call, ViewPointArgs p) -> CommandResult {
              const double x = p.x, y = p.y;
              if (!std::isfinite(x) || !std::isfinite(y)) return std::unexpected(std::string("badPoint"));
              auto w = view_shown(call.state, p.agent_id, p.tab_id);
              if (!w) return std::unexpected(std::string("notShown"));
              std::string script(kCursorScript);
              script.replace(script.find('X'), 1, std::to_string(x));
              script.replace(script.find('Y'), 1, std::to_string(y));
              auto f = w->evaluate(std::move(script), std::chrono::milliseconds(500));
              if (f.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return bj::value("default");
              auto v = f.get();
              if (!v || !v->is_string() || !cursor_known(v->get_string())) return bj::value("default");
              return bj::value(v->get_string());
            },
            Dispatcher::Body::Blocking)
      .returns<std::string>();
  d.declare<AgentTabArgs>("browser_take_over", RunOn::Main,
            [](const Call& call, AgentTabArgs at) -> CommandResult {
              const std::string &a = at.agent_id, &t = at.tab_id;
              bool held = false;
              {
                auto g = call.state.get<BrowserState>().shown.lock();
                if (!*g || (*g)->agent_id != a || (*g)->tab_id != t) return std::unexpected(std::string("notShown"));
                held = (*g)->held;
              }
              if (!held) return std::unexpected(std::string("notHeld"));
              browser_tab_take_over(call.state, a, t);
              return nullptr;
            })
      .returns<void>();
}

}  // namespace quorrin::agents
