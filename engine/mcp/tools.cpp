/*
 * Builds the browser tools' definitions from small JSON Schema helpers and turns them into the
 * tools/list answer. The catalogue makes one def call per tool; def takes the name from kNames by
 * index, joins the untrusted-content note to the description and unpacks the hint bits. The list
 * result converts each definition to JSON, while the name check reads kNames alone and builds no
 * catalogue. Nothing is cached and no mutable state is shared, so each call for the catalogue or
 * the list builds it afresh.
 */
#include "engine/mcp/tools.h"

#include <array>
#include <boost/json.hpp>

namespace quorrin::mcp {

namespace bj = boost::json;

namespace {

// The position here is the index passed to def, so a name moved or inserted shifts every later
// tool onto another's schema unless the indices in browser_tool_catalogue move with it.
constexpr std::array<std::string_view, 15> kNames = {
    "browser_tabs",     "browser_navigate", "browser_read",       "browser_find",      "browser_click",
    "browser_type",     "browser_press_key", "browser_scroll",    "browser_wait_for",  "browser_form_fill",
    "browser_evaluate", "browser_screenshot", "browser_console",  "browser_network",   "browser_release"};

using Props = std::vector<std::pair<std::string, bj::value>>;

bj::value type_of(std::string_view t) {
  bj::object o;
  o["type"] = t;
  return o;
}

// A string limited to the listed values: enum_of({"up", "down"}) gives
// {"type":"string","enum":["up","down"]}.
bj::value enum_of(std::initializer_list<std::string_view> values) {
  bj::object o;
  o["type"] = "string";
  bj::array a;
  for (auto v : values) a.emplace_back(v);
  o["enum"] = std::move(a);
  return o;
}

// Only the items' type is stated. For array_of("object"), as used for `fields`, the schema says
// nothing of the members each object should have.
bj::value array_of(std::string_view item) {
  bj::object o;
  o["type"] = "array";
  o["items"] = type_of(item);
  return o;
}

// Every tool takes this property and none lists it as required, so a call may leave the tab out.
std::pair<std::string, bj::value> tab() { return {"tab", type_of("string")}; }

enum Hint : unsigned { R = 1, D = 2, I = 4, O = 8 };

// The index must be below kNames.size(), as the lookup is not a checked one. The name stays a
// view, which is sound because kNames refers to string literals.
BrowserToolDef def(size_t index, std::string_view own, Props props, std::vector<std::string> required, unsigned hints) {
  BrowserToolDef d;
  d.name = kNames[index];
  d.description = std::string(own) + " " + std::string(UNTRUSTED_CONTENT_NOTE);
  d.inputSchema = browser_tool_object_schema(props, required);
  d.readOnlyHint = hints & R;
  d.destructiveHint = hints & D;
  d.idempotentHint = hints & I;
  d.openWorldHint = hints & O;
  return d;
}

constexpr std::string_view kPressKey =
    "Press a key on the focused element, optionally with modifiers. Supported keys: Backspace and Delete (delete the "
    "selection or one character in a text field), Tab and Shift+Tab (move focus in tab order, wrapping), ArrowLeft "
    "and ArrowRight (move the caret in a text field), Enter (submits the focused input's form), Escape, and a single "
    "character (typed into a text field; with Ctrl, Diza or Alt it is delivered to the page as a shortcut only). Any "
    "other key or modifier combination returns `unsupported key: <key>` unless the page handles it by cancelling the "
    "keydown.";

}  // namespace

// Properties keep the order given; a repeated name keeps its first place but takes the last value.
// `required` is written even when empty, and its names are not compared with the properties.
bj::value browser_tool_object_schema(const Props& props, const std::vector<std::string>& required) {
  bj::object o;
  o["type"] = "object";
  bj::object p;
  for (const auto& [k, v] : props) p[k] = v;
  o["properties"] = std::move(p);
  bj::array r;
  for (const auto& n : required) r.emplace_back(n);
  o["required"] = std::move(r);
  return o;
}

McpToolCatalogue browser_tool_catalogue() {
  const auto str = [] { return type_of("string"); };
  const auto num = [] { return type_of("number"); };
  const auto boolean = [] { return type_of("boolean"); };
  McpToolCatalogue c;
  c.push_back(def(0, "List this thread's browser tabs, one per line.", {tab()}, {}, R | I));
  c.push_back(def(1,
                  "Open a URL in a tab (default: the current tab) and wait for it to load. Prefer navigating an "
                  "existing tab; each new tab costs a browser process for the app's lifetime.",
                  {{"url", str()}, tab(), {"newTab", boolean()}}, {"url"}, O));
  c.push_back(def(2, "Read the page as an accessibility-style tree with stable numeric refs.",
                  {tab(), {"mode", enum_of({"interactive", "full", "selector"})}, {"selector", str()}, {"cursor", num()}},
                  {}, R | I));
  c.push_back(def(3, "Find elements by accessible name, text, or `css:` selector.", {tab(), {"query", str()}},
                  {"query"}, R | I));
  c.push_back(def(4, "Click the element with this ref.", {tab(), {"ref", num()}}, {"ref"}, O));
  c.push_back(def(5, "Type text into the editable element with this ref.",
                  {tab(), {"ref", num()}, {"text", str()}, {"submit", boolean()}}, {"ref", "text"}, O));
  c.push_back(def(6, kPressKey, {tab(), {"key", str()}, {"modifiers", array_of("string")}}, {"key"}, O));
  c.push_back(def(7, "Scroll the page or scroll a ref into view.",
                  {tab(), {"direction", enum_of({"up", "down"})}, {"amount", num()}, {"ref", num()}}, {}, O));
  c.push_back(def(8, "Wait for text, a selector, or load, up to `timeoutMs`.",
                  {tab(), {"text", str()}, {"selector", str()}, {"load", enum_of({"loaded"})}, {"timeoutMs", num()}},
                  {}, R | I));
  c.push_back(def(9, "Fill several form fields in one call.", {tab(), {"fields", array_of("object")}}, {"fields"}, O));
  // The only tool marked destructive: the expression is the caller's own, so its effect on the
  // page cannot be known beforehand.
  c.push_back(def(10, "Evaluate a JavaScript expression in the page and return its value.",
                  {tab(), {"expression", str()}}, {"expression"}, D | O));
  c.push_back(def(11, "Capture the tab's page as a PNG image.", {tab(), {"maxWidth", num()}}, {}, R | I));
  c.push_back(def(12, "Read the page's console messages and page errors.",
                  {tab(), {"level", enum_of({"log", "info", "warn", "error"})}, {"pattern", str()},
                   {"since", enum_of({"navigation", "lastCall"})}},
                  {}, R | I));
  c.push_back(def(13, "Read the page's network requests.",
                  {tab(), {"status", enum_of({"2xx", "3xx", "4xx", "5xx", "failed"})}, {"hostPattern", str()},
                   {"since", enum_of({"navigation", "lastCall"})}},
                  {}, R | I));
  c.push_back(def(14, "Hand a tab back to the human mid-turn, with an optional message.", {tab(), {"message", str()}},
                  {}, O));
  return c;
}

bj::value browser_tool_to_json(const BrowserToolDef& d) {
  bj::object o;
  o["name"] = d.name;
  o["description"] = d.description;
  o["inputSchema"] = d.inputSchema;
  // All four hints are written, the false ones too, so a client need not fall back on defaults of
  // its own.
  bj::object a;
  a["readOnlyHint"] = d.readOnlyHint;
  a["destructiveHint"] = d.destructiveHint;
  a["idempotentHint"] = d.idempotentHint;
  a["openWorldHint"] = d.openWorldHint;
  o["annotations"] = std::move(a);
  return o;
}

bj::value browser_tools_list_result() {
  bj::array tools;
  for (const auto& d : browser_tool_catalogue()) tools.push_back(browser_tool_to_json(d));
  bj::object o;
  o["tools"] = std::move(tools);
  return o;
}

bool is_browser_tool_name(std::string_view name) {
  // Rejects by length before comparing. The bounds are those of the shortest and longest names,
  // browser_tabs with 12 characters and browser_screenshot with 18; a new name outside them would
  // be refused until they are widened.
  if (name.size() < 12 || name.size() > 18) return false;
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}

}  // namespace quorrin::mcp
