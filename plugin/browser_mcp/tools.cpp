/*
 * Runs one browser tool by name: the handler reads its arguments, asks the host to act on the tab
 * and words the reply as a tool result. Handlers keep no state between calls; host, agent, tab and
 * arguments all come in through ToolCall. An error the host returns becomes an error result with
 * the host's own message. Page trees, search hits and log lines go back inside the page-content
 * envelope, while click labels and scroll replies stand outside it and have their markers broken
 * up instead.
 */
#include "plugin/browser_mcp/tools.h"

#include <boost/json.hpp>

#include <algorithm>
#include <thread>

#include "base/text/space.h"
#include "plugin/browser_mcp/texts.h"

namespace quorrin::agents::browser_mcp {

namespace bj = boost::json;
using namespace std::chrono;

std::optional<std::string> arg_text(const bj::object& args, std::string_view key) {
  const bj::value* v = args.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so both kinds
// are tried. 5 is accepted; -1, 5.0 and "5" count as absent.
std::optional<uint64_t> arg_unsigned(const bj::object& args, std::string_view key) {
  const bj::value* v = args.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return std::nullopt;
}

std::optional<int64_t> arg_ref(const bj::object& args, std::string_view key) {
  const bj::value* v = args.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_int64() && v->get_int64() >= 0) return v->get_int64();
  // Without this bound a uint64 such as 9223372036854775808 would turn into a negative ref in the
  // cast.
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v->get_uint64());
  return std::nullopt;
}

bool arg_true(const bj::object& args, std::string_view key) {
  const bj::value* v = args.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

namespace {

// An absent key becomes an explicit null, so the page call still carries the key; a value of any
// kind is copied unchecked.
bj::value arg_raw(const bj::object& args, std::string_view key) {
  const bj::value* v = args.if_contains(key);
  return v ? *v : bj::value(nullptr);
}

std::string reply_text(const bj::value& reply, std::string_view key) {
  const bj::object* o = reply.if_object();
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool reply_has_text(const bj::value& reply, std::string_view key) {
  const bj::object* o = reply.if_object();
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_string();
}

ToolResult read_tool(const ToolCall& c) {
  std::string mode = arg_text(c.args, "mode").value_or("interactive");
  bj::object a;
  a["mode"] = mode;
  if (auto s = arg_text(c.args, "selector")) a["selector"] = *s;
  else a["selector"] = nullptr;
  uint64_t cursor = arg_unsigned(c.args, "cursor").value_or(0);
  a["cursor"] = cursor;
  auto reply = c.host.page_call(c.agent, c.tab, "read", a);
  if (!reply) return error_result(reply.error());
  std::string tree = reply_text(*reply, "tree");
  std::string host = c.host.tab_host(c.agent, c.tab);
  std::string title = c.host.tab_title(c.agent, c.tab);
  TextWindow w = text_window(tree, cursor);
  // The title is the page's own text, so this status line must stay inside the envelope, where a
  // marker in the title is broken up.
  std::string header = "-- host=" + host + " title=\"" + title + "\" mode=" + mode + " truncated=" + (w.truncated ? "true" : "false");
  // The caller passes this number back as `cursor` to go on reading. For a tree of 50000 ASCII
  // bytes with no line feed, a read from 0 ends with cursor=20480.
  if (w.next) header += " cursor=" + std::to_string(*w.next);
  // An empty window, as from an empty tree, gives the status line alone rather than a blank line
  // above it.
  std::string body = w.text.empty() ? header : w.text + "\n" + header;
  return text_result(page_content_envelope(host, body));
}

ToolResult find_tool(const ToolCall& c) {
  bj::object a;
  a["query"] = arg_text(c.args, "query").value_or("");
  auto reply = c.host.page_call(c.agent, c.tab, "find", a);
  if (!reply) return error_result(reply.error());
  std::string hits = reply_text(*reply, "hits");
  // Hits made only of white space count as none and get a plain answer without an envelope.
  if (text::trim_unicode_space(hits).empty()) return text_result("(no matches)");
  return text_result(page_content_envelope(c.host.tab_host(c.agent, c.tab), hits));
}

ToolResult click_tool(const ToolCall& c) {
  auto ref = arg_ref(c.args, "ref");
  if (!ref) return error_result("Unknown ref");
  bj::object a;
  a["ref"] = *ref;
  auto reply = c.host.page_call(c.agent, c.tab, "click", a);
  if (!reply) return error_result(reply.error());
  std::string label = reply_text(*reply, "label");
  // The label is written by the page and goes out without an envelope, so a marker in it has to be
  // broken up here.
  if (!label.empty()) return text_result("Clicked " + page_markers_neutral(label));
  return text_result("Clicked ref " + std::to_string(*ref));
}

ToolResult type_tool(const ToolCall& c) {
  auto ref = arg_ref(c.args, "ref");
  if (!ref) return error_result("Unknown ref");
  std::string text = arg_text(c.args, "text").value_or("");
  bool submit = arg_true(c.args, "submit");
  bj::object a;
  a["ref"] = *ref;
  a["text"] = text;
  a["submit"] = submit;
  auto reply = c.host.page_call(c.agent, c.tab, "type", a);
  if (!reply) return error_result(reply.error());
  // Counts Unicode scalar values of the text that was asked for, so "é" in its two-byte form is 1
  // char; the page's reply is not consulted.
  std::string out = "Typed " + std::to_string(scalar_count(text)) + " chars into ref " + std::to_string(*ref);
  if (submit) out += " and submitted";
  return text_result(std::move(out));
}

ToolResult press_tool(const ToolCall& c) {
  auto key = arg_text(c.args, "key");
  if (!key || key->empty()) return error_result("Unknown key");
  bj::object a;
  a["key"] = *key;
  // Modifiers go to the page as given, in whatever JSON form they have.
  a["modifiers"] = arg_raw(c.args, "modifiers");
  auto reply = c.host.page_call(c.agent, c.tab, "press", a);
  if (!reply) return error_result(reply.error());
  return text_result("Pressed " + *key);
}

ToolResult scroll_tool(const ToolCall& c) {
  bj::object a;
  a["direction"] = arg_text(c.args, "direction").value_or("down");
  // A negative or non-integer amount counts as absent and scrolls by 800; an explicit 0 is passed
  // on as 0.
  a["amount"] = arg_unsigned(c.args, "amount").value_or(800);
  a["ref"] = arg_raw(c.args, "ref");
  auto reply = c.host.page_call(c.agent, c.tab, "scroll", a);
  if (!reply) return error_result(reply.error());
  if (reply_has_text(*reply, "text")) return text_result(page_markers_neutral(reply_text(*reply, "text")));
  return text_result("Scrolled");
}

ToolResult fill_tool(const ToolCall& c) {
  bj::object a;
  a["fields"] = arg_raw(c.args, "fields");
  // This reference points into `a`, so adding another key to `a` while it is in use could leave it
  // dangling.
  const bj::value& fields = a["fields"];
  // The result reports how many entries were sent, not a number the page confirmed; a value that
  // is no array counts as 0.
  size_t n = fields.is_array() ? fields.get_array().size() : 0;
  auto reply = c.host.page_call(c.agent, c.tab, "fill", a);
  if (!reply) return error_result(reply.error());
  return text_result("Filled " + std::to_string(n) + " fields");
}

uint64_t clamp_between(uint64_t v, uint64_t lo, uint64_t hi) { return std::min(std::max(v, lo), hi); }

ToolResult wait_for_tool(const ToolCall& c) {
  // The limit stays within 1 to 60000 ms: 0 becomes 1 and 90000 becomes 60000.
  const uint64_t t = clamp_between(arg_unsigned(c.args, "timeoutMs").value_or(10000), 1, 60000);
  const std::string timeout = "Timeout after " + std::to_string(t) + " ms";
  // A load wait wins over text and selector, which are then not read, and the host does the
  // waiting instead of the loop below.
  if (arg_text(c.args, "load") == std::optional<std::string>("loaded")) {
    if (c.host.wait_load(c.agent, c.tab, t) == LoadOutcome::loaded) return text_result("Loaded");
    return error_result(timeout);
  }
  auto text = arg_text(c.args, "text");
  auto selector = arg_text(c.args, "selector");
  if (!text && !selector) return error_result("wait_for needs text, selector, or load");
  const auto start = steady_clock::now();
  for (;;) {
    // Either condition is enough, and the selector is probed only when the text was not found.
    // Probing comes before the deadline test, so even a 1 ms limit gets one probe, and a match on
    // a late probe still counts as found.
    bool found = (text && c.host.wait_text(c.agent, c.tab, *text)) ||
                 (selector && c.host.wait_selector(c.agent, c.tab, *selector));
    auto elapsed = duration_cast<milliseconds>(steady_clock::now() - start);
    if (found) return text_result("Found after " + std::to_string(elapsed.count()) + " ms");
    if (static_cast<uint64_t>(elapsed.count()) >= t) return error_result(timeout);
    // The nap is capped by the whole limit, not by the time left. With a limit of 600 and quick
    // probes, they fall at about 0, 250, 500 and 750 ms, and the last one reports the timeout.
    milliseconds nap(std::min<uint64_t>(t, 250));
    // Without a pause function the thread itself sleeps, and any lease the caller holds stays held
    // meanwhile.
    if (c.pause) c.pause(nap);
    else std::this_thread::sleep_for(nap);
  }
}

ToolResult evaluate_tool(const ToolCall& c) {
  auto r = c.host.evaluate(c.agent, c.tab, arg_text(c.args, "expression").value_or(""));
  if (!r) return error_result(r.error());
  return text_result(r->truncated ? r->text + "\n(truncated=true)" : r->text);
}

ToolResult screenshot_tool(const ToolCall& c) {
  // The clamp to 1600 comes before the cast, so a huge maxWidth cannot lose its high bits in the
  // 32-bit type.
  auto width = static_cast<uint32_t>(clamp_between(arg_unsigned(c.args, "maxWidth").value_or(1280), 1, 1600));
  auto shot = c.host.screenshot(c.agent, c.tab, width);
  if (!shot) return error_result(shot.error());
  std::string host = c.host.tab_host(c.agent, c.tab);
  ToolResult r;
  r.content.push_back(ToolContent{ToolContent::image, std::move(shot->png_base64), "image/png"});
  // The size is the one the host reports for the picture, which can differ from the width asked
  // for.
  r.content.push_back(ToolContent{ToolContent::text,
                                  std::to_string(shot->width) + "x" + std::to_string(shot->height) + " png, tab=" + c.tab +
                                      " host=" + page_markers_neutral(host),
                                  {}});
  return r;
}

template <size_t N>
bool one_of(const std::string& s, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

// Serves both console and network; the flag picks the argument names, the allowed filter words and
// the host call. A bad filter or pattern is refused before the host is asked.
ToolResult log_tool(const ToolCall& c, bool console) {
  static constexpr std::string_view kLevels[] = {"log", "info", "warn", "error"};
  static constexpr std::string_view kStatuses[] = {"2xx", "3xx", "4xx", "5xx", "failed"};
  auto filter = arg_text(c.args, console ? "level" : "status");
  if (filter && !(console ? one_of(*filter, kLevels) : one_of(*filter, kStatuses)))
    return error_result(console ? "Unknown level" : "Unknown status");
  auto pattern = arg_text(c.args, console ? "pattern" : "hostPattern");
  if (pattern && !check_pattern(*pattern)) return error_result("Invalid pattern");
  // Any value other than "lastCall" is treated as if `since` were absent, not refused.
  bool since = arg_text(c.args, "since") == std::optional<std::string>("lastCall");
  auto r = console ? c.host.console(c.agent, c.tab, filter, pattern, since) : c.host.network(c.agent, c.tab, filter, pattern, since);
  if (!r) return error_result(r.error());
  return text_result(page_content_envelope(c.host.tab_host(c.agent, c.tab), *r));
}

ToolResult release_tool(const ToolCall& c) {
  auto tab = arg_text(c.args, "tab");
  if (tab) {
    auto tabs = c.host.list_tabs(c.agent);
    // A named tab must be one of this agent's own, so one agent cannot release another's hold.
    // With no tab named, the choice is left to the host.
    if (std::none_of(tabs.begin(), tabs.end(), [&](const ToolTab& t) { return t.id == *tab; })) return error_result("Unknown tab");
  }
  auto message = arg_text(c.args, "message");
  // Keeps the message within 200 scalar values, ellipsis included: 200 pass unchanged, 201 become
  // the first 199 plus the ellipsis. Cutting by scalars never splits a UTF-8 character.
  if (message && scalar_count(*message) > 200) message = std::string(scalar_prefix(*message, 199)) + "\u2026";
  ReleaseOutcome r = c.host.release_hold(c.agent, tab, message);
  // A host may name a tab and still report that nothing was released, so both parts are needed for
  // success.
  if (r.tab && r.released) return text_result("Released tab " + *r.tab);
  return text_result("Tab was not held");
}

}  // namespace

std::optional<ToolResult> tool_run(std::string_view name, const ToolCall& call) {
  if (name == "browser_read") return read_tool(call);
  if (name == "browser_find") return find_tool(call);
  if (name == "browser_click") return click_tool(call);
  if (name == "browser_type") return type_tool(call);
  if (name == "browser_press_key") return press_tool(call);
  if (name == "browser_scroll") return scroll_tool(call);
  if (name == "browser_wait_for") return wait_for_tool(call);
  if (name == "browser_form_fill") return fill_tool(call);
  if (name == "browser_evaluate") return evaluate_tool(call);
  if (name == "browser_screenshot") return screenshot_tool(call);
  if (name == "browser_console") return log_tool(call, true);
  if (name == "browser_network") return log_tool(call, false);
  if (name == "browser_release") return release_tool(call);
  return std::nullopt;
}

}  // namespace quorrin::agents::browser_mcp
