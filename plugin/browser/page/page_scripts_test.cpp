// The init script's assembly: the values written into it, the chord table,
// the tracer switch and the page agent's shape. What the scripts do in a
// page is tested in Chromium (tests/browser/page_agent.test.mjs).
#include "plugin/browser/page/page_scripts.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorrin::agents::browser {
namespace {

// The cases run from plain text through quotes, backslashes and control characters to multi-byte
// UTF-8, which passes unchanged, and text shaped like code, which must stay inside the literal.
// The explicit length 2 keeps the NUL in its case; a view made from the bare literal would stop
// before it.
TEST(PageScripts, QuotesEveryValueAsOneLiteral) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"abc", R"("abc")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"line\nbreak\r\t", R"("line\nbreak\r\t")"},
      {std::string_view("\x1f\0", 2), R"("\u001f\u0000")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"\");alert(1);(\"", R"("\");alert(1);(\"")"},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_script_quote(c.in), c.out) << c.in;
}

TEST(PageScripts, ChordTableIsTheCompactTwelve) {
  const auto t = browser_chord_table_json();
  // Pins the table's byte count: an added space or a thirteenth chord fails here and needs a new
  // number, while an edit that keeps the length passes.
  EXPECT_EQ(t.size(), 802u);
  EXPECT_TRUE(t.starts_with(R"([{"code":"Escape","mod":"none","shift":false,"alt":false,"key":"Escape"},)"));
}

TEST(PageScripts, InitScriptCarriesTheNoncesAndTheAgent) {
  // The quote and the backslash in the nonces make a value written without escaping fail the
  // searches below.
  const std::string s = browser_init_script_build("k\"ey", "tok", "ag\\ent", false);
  EXPECT_TRUE(s.starts_with(";(function(){var CHORDS=[{"));
  EXPECT_TRUE(s.ends_with("})();\n"));
  EXPECT_NE(s.find(R"(var NONCE="k\"ey";)"), std::string::npos);
  EXPECT_NE(s.find(R"(var TOK="tok";)"), std::string::npos);
  EXPECT_NE(s.find(R"(var platform="windows";)"), std::string::npos);
  EXPECT_NE(s.find(R"(})("ag\\ent");)"), std::string::npos);
  EXPECT_EQ(s.find(kPageAgentNoncePlaceholder), std::string::npos);
  for (auto path : {kMarkerPathKey, kMarkerPathPaint, kMarkerPathGesture, kMarkerPathPasskey})
    EXPECT_NE(s.find(browser_script_quote(browser_marker_url(path))), std::string::npos) << path;
  // Looks for the bare path, so a trace marker left in any form is caught, quoted or not.
  EXPECT_EQ(s.find(kMarkerPathTrace), std::string::npos);
  EXPECT_NE(browser_init_script_build("k", "t", "a", true).find(browser_script_quote(browser_marker_url(kMarkerPathTrace))),
            std::string::npos);
}

TEST(PageScripts, TracerOnlyWhenTheSwitchIsExactlyOne) {
  struct Case {
    const char* value;
    bool traced;
  };
  const Case cases[] = {{nullptr, false}, {"1", true}, {"true", false}, {"", false}, {"1 ", false}};
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("QUORRIN_BROWSER_TRACE", c.value, 1);
    else
      ::unsetenv("QUORRIN_BROWSER_TRACE");
    // Works within one process because the variable is read on every call; a value cached from the
    // first case would fail the second.
    EXPECT_EQ(browser_init_script("k", "t", "a").find(kMarkerPathTrace) != std::string::npos, c.traced)
        << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("QUORRIN_BROWSER_TRACE");
}

TEST(PageScripts, PageAgentResourceShape) {
  const auto r = page_agent_resource();
  EXPECT_TRUE(r.starts_with("//"));
  EXPECT_TRUE(r.ends_with("})(__VUVUDAZID_NONCE__);\n"));
  EXPECT_NE(r.find("\"use strict\""), std::string_view::npos);
  // The host the agent skips is the one the markers use.
  EXPECT_NE(r.find(browser_script_quote(kBrowserMarkerHost)), std::string_view::npos);
  // The agent's text spells the prefix itself, and page_agent_handle builds the name from the C++
  // constant, so the two must change together or the handle names nothing.
  EXPECT_NE(r.find(kPageAgentGlobalPrefix), std::string_view::npos);
  EXPECT_EQ(page_agent_handle("0f"), R"(window["zadovuvazAradOveri_0f"])");
}

}  // namespace
}  // namespace quorrin::agents::browser
