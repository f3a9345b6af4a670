/*
 * Builds JavaScript source by joining embedded script text with values written as quoted literals.
 * The init script is one function expression called at once, with constants declared ahead of the
 * script part they precede, so the order of the appends is the order in which the page runs them.
 * The page agent's text takes its nonce by placeholder substitution instead. Nothing is cached: a
 * call builds its string anew, and just the outermost entry reads the environment.
 */
#include "plugin/browser/page/page_scripts.h"

#include "base/json/write.h"
#include "kit/env.h"
#include "plugin/browser/page/page_scripts_text.h"

namespace quorrin::agents::browser {

namespace {

// Spliced into the script unquoted, since this JSON is also a JavaScript array literal. Tab
// accepts shift "either" way in one entry, while KeyP needs two because shift changes its key from
// "p" to "P".
constexpr std::string_view kChordTable =
    R"([{"code":"Escape","mod":"none","shift":false,"alt":false,"key":"Escape"},)"
    R"({"code":"Tab","mod":"ctrl","shift":"either","alt":false,"key":"Tab"},)"
    R"({"code":"KeyP","mod":"cmd","shift":false,"alt":false,"key":"p"},)"
    R"({"code":"KeyP","mod":"cmd","shift":true,"alt":false,"key":"P"},)"
    R"({"code":"KeyJ","mod":"cmd","shift":false,"alt":false,"key":"j"},)"
    R"({"code":"KeyK","mod":"cmd","shift":false,"alt":false,"key":"k"},)"
    R"({"code":"KeyB","mod":"cmd","shift":true,"alt":false,"key":"B"},)"
    R"({"code":"KeyT","mod":"cmd","shift":true,"alt":false,"key":"T"},)"
    R"({"code":"KeyO","mod":"cmd","shift":true,"alt":false,"key":"O"},)"
    R"({"code":"Digit0","mod":"cmd","shift":false,"alt":false,"key":"0"},)"
    R"({"code":"ArrowUp","mod":"cmd","shift":false,"alt":false,"key":"ArrowUp"},)"
    R"({"code":"ArrowDown","mod":"cmd","shift":false,"alt":false,"key":"ArrowDown"}])";

// "var NAME=<quoted value>;"
void append_var(std::string& out, std::string_view name, std::string_view value) {
  out += "var ";
  out += name;
  out += '=';
  out += browser_script_quote(value);
  out += ';';
}

}  // namespace

std::string_view browser_chord_table_json() { return kChordTable; }
std::string_view browser_chord_functions_js() { return page_js::k_chord_match; }

std::string browser_marker_url(std::string_view path) {
  std::string u = "https://";
  u += kBrowserMarkerHost;
  u += path;
  return u;
}

std::string browser_script_quote(std::string_view v) {
  std::string out;
  out.reserve(v.size() + 2);
  json::StringSink sink{out};
  json::write_string(sink, v);
  return out;
}

std::string_view page_agent_resource() { return page_js::k_page_agent; }

std::string page_agent_script(std::string_view agent_nonce) {
  const std::string quoted = browser_script_quote(agent_nonce);
  const std::string_view src = page_agent_resource();
  std::string out;
  out.reserve(src.size() + 64);
  size_t at = 0;
  // The search resumes after the placeholder in the source, not in the output, so a nonce that
  // happened to contain the placeholder text would not be expanded again.
  for (size_t hit; (hit = src.find(kPageAgentNoncePlaceholder, at)) != std::string_view::npos;
       at = hit + kPageAgentNoncePlaceholder.size()) {
    out.append(src.substr(at, hit - at));
    out += quoted;
  }
  out.append(src.substr(at));
  return out;
}

std::string page_agent_handle(std::string_view agent_nonce) {
  std::string name{kPageAgentGlobalPrefix};
  // Prefix and nonce are joined before quoting, so a quote inside the nonce is escaped and the
  // result stays one property name.
  name += agent_nonce;
  return "window[" + browser_script_quote(name) + "]";
}

std::string browser_init_script_build(std::string_view key_nonce, std::string_view fullscreen_token,
                                      std::string_view agent_nonce, bool trace) {
  std::string s;
  s.reserve(page_agent_resource().size() + 16384);
  s += ";(function(){var CHORDS=";
  s += kChordTable;
  s += ";var NONCE=";
  s += browser_script_quote(key_nonce);
  s += ";\nvar enc=encodeURIComponent;var NONCE_Q='&nonce='+enc(NONCE);\n";
  s += page_js::k_chord_match;
  append_var(s, "MARKER", browser_marker_url(kMarkerPathKey));
  s += '\n';
  append_var(s, "TOK", fullscreen_token);
  s += '\n';
  s += page_js::k_init_fullscreen;
  // Captures window.open now, so a page script that replaces it later does not change what rawOpen
  // calls. It is null when open is not a function or reading it throws.
  s += "var rawOpen=null;try{rawOpen=typeof window.open==='function'?window.open.bind(window):null;}catch(e){}\n";
  s += "var ctrlPending=false;";
  append_var(s, "platform", kChordPlatform);
  s += '\n';
  s += page_js::k_init_keys;
  append_var(s, "PAINT_MARKER", browser_marker_url(kMarkerPathPaint));
  s += '\n';
  s += page_js::k_init_paint;
  append_var(s, "GESTURE_MARKER", browser_marker_url(kMarkerPathGesture));
  s += '\n';
  s += page_js::k_init_gesture;
  // The agent's text ends its own statement and line, so the next declaration can follow without a
  // separator.
  s += page_agent_script(agent_nonce);
  append_var(s, "PASSKEY", browser_marker_url(kMarkerPathPasskey));
  s += '\n';
  s += page_js::k_init_passkey;
  if (trace) {
    append_var(s, "TRACE", browser_marker_url(kMarkerPathTrace));
    s += '\n';
    s += page_js::k_init_tracer;
  }
  s += "})();\n";
  return s;
}

std::string browser_init_script(std::string_view key_nonce, std::string_view fullscreen_token,
                                std::string_view agent_nonce) {
  // The name is given without its QUORRIN_ prefix, which the tests set in full.
  const auto v = kit::kit_env_var("BROWSER_TRACE");
  return browser_init_script_build(key_nonce, fullscreen_token, agent_nonce, v && *v == "1");
}

}  // namespace quorrin::agents::browser
