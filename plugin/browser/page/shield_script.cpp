// The shield's script: the page of the transparent webview laid over a tab
// an agent holds. It draws the veil with the agent's harness named and the
// "Take over" button, forwards the app shortcuts as key markers and opens
// the takeover marker on the user's own click, both with the shield's nonce.
#include "plugin/browser/page/page_scripts.h"
#include "plugin/browser/page/page_scripts_text.h"

namespace quorrin::agents::browser {

std::string browser_shield_script(std::string_view nonce, std::string_view working_text) {
  std::string s;
  s.reserve(4096);
  // Main frame only (the layer runs a script in every frame).
  s += ";(function(){if(window.top!==window)return;var CHORDS=";
  s += browser_chord_table_json();
  s += ";var NONCE=";
  s += browser_script_quote(nonce);
  s += ";\nvar enc=encodeURIComponent;var NONCE_Q='&nonce='+enc(NONCE);\n";
  s += browser_chord_functions_js();
  s += "var MARKER=" + browser_script_quote(browser_marker_url(kMarkerPathKey)) + ";";
  s += "var TAKEOVER=" + browser_script_quote(browser_marker_url(kMarkerPathTakeover)) + ";\n";
  s += "var rawOpen=null;try{rawOpen=typeof window.open==='function'?window.open.bind(window):null;}catch(e){}\n";
  s += "var platform=" + browser_script_quote(kChordPlatform) + ";";
  s += "var WORKING=" + browser_script_quote(working_text) + ";\n";
  s += page_js::k_shield;
  s += "})();\n";
  return s;
}

}  // namespace quorrin::agents::browser
