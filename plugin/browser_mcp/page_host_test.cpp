// The page-side operations against a page of the test's own: the call
// expressions as the page agent receives them, the replies it may give, the
// evaluation's wrapper, the log cursors across documents, and the
// screenshot's checks on real PNG pictures.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>
#include <random>

#include "base/image/image.h"
#include "base/testing/log_capture.h"
#include "plugin/browser_mcp/app_host.h"
#include "plugin/browser_mcp/page_host.h"

namespace quorrin::agents::browser_mcp {
namespace {

namespace bj = boost::json;

// A page whose answers the test sets; every script it is given is kept.
class ScriptedPage : public PageToolHost {
 public:
  std::vector<std::string> scripts;
  std::vector<std::string> replies;  // handed out in order, the last one repeated
  std::string live = "";             // "" live, else the reason
  std::optional<std::string> nonce = "n1";
  Or<std::string> capture = std::unexpected(std::string("notLiveWebview"));
  int touches = 0;

  LeaseRelease mcp_lease(const std::string&) override { return {}; }
  Or<bool> resolve_tab(const std::string&, Tab) override { return false; }
  std::vector<ToolTab> list_tabs(const std::string&) override { return {}; }
  Or<std::string> open(const std::string&, const std::optional<std::string>&, const std::string&, bool) override { return "t1"; }
  LoadOutcome wait_load(const std::string&, Tab, uint64_t) override { return LoadOutcome::loaded; }
  std::string tab_title(const std::string&, Tab) override { return {}; }
  std::string tab_host(const std::string&, Tab) override { return "-"; }
  Or<void> check_control(const std::string&, Tab) override { return {}; }
  ReleaseOutcome release_hold(const std::string&, const std::optional<std::string>&, const std::optional<std::string>&) override {
    return {};
  }
  bool is_taken_over(const std::string&, Tab) override { return false; }

 protected:
  Or<bool> page_live(const std::string&, Tab) override {
    if (live.empty()) return false;
    return std::unexpected(live);
  }
  std::optional<std::string> page_agent_nonce(const std::string&, Tab) override { return nonce; }
  Or<std::string> page_eval(const std::string&, Tab, const std::string& script) override {
    scripts.push_back(script);
    size_t i = std::min(scripts.size() - 1, replies.size() - 1);
    return replies.at(i);
  }
  void page_touch(const std::string&, Tab) override { ++touches; }
  Or<std::string> page_capture(const std::string&, Tab) override { return capture; }
};

TEST(PageCalls, ExpressionsAndReplies) {
  struct Case {
    std::string method, args, expression;
  };
  const std::string w = "window[\"zadovuvazAradOveri_n1\"].";
  for (const Case& c : std::vector<Case>{
           {"read", "{}", w + "read(\"interactive\",null,0)"},
           {"read", R"({"cursor":-1,"selector":"a\"b"})", w + "read(\"interactive\",\"a\\\"b\",0)"},
           {"click", R"({"ref":3.0})", w + "click(-1)"},
           {"click", R"({"ref":"3"})", w + "click(-1)"},
           {"click", R"({"ref":-5})", w + "click(-5)"},
           {"scroll", R"({"amount":-200,"direction":7})", w + "scroll(\"down\",800,null)"},
           {"scroll", R"({"amount":1.5,"ref":{"x":1}})", w + "scroll(\"down\",800,{\"x\":1})"},
           {"type", R"({"ref":2,"text":"hi\n","submit":"true"})", w + "type(2,\"hi\\n\",false)"},
           {"fill", "{}", w + "fill(null)"},
           {"console", R"({"level":"warn","sinceSeq":12})", w + "console(\"warn\",null,12)"},
       }) {
    ScriptedPage p;
    p.replies = {"{}"};
    auto r = p.page_call("a1", "t1", c.method, bj::parse(c.args).as_object());
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(p.scripts.size(), 1u);
    EXPECT_EQ(p.scripts[0], c.expression) << c.method << " " << c.args;
  }
  {
    ScriptedPage p;
    p.replies = {"{}"};
    EXPECT_EQ(p.page_call("a1", "t1", "explode", {}).error(), "unknown page call: explode");
    EXPECT_EQ(p.touches, 0);
    EXPECT_TRUE(p.scripts.empty());
    p.nonce = "";
    EXPECT_TRUE(p.page_call("a1", "t1", "title", {}));
    EXPECT_EQ(p.scripts[0], "window[\"zadovuvazAradOveri_\"].title()");
    p.live = "notLiveWebview";
    EXPECT_EQ(p.page_call("a1", "t1", "title", {}).error(), "Unknown tab");
    EXPECT_FALSE(p.wait_text("a1", "t1", "x"));
  }
  struct Reply {
    std::string text;
    std::optional<std::string> error;
    std::string value;
  };
  for (const Reply& r : std::vector<Reply>{
           {R"({"stale":true})", "Stale ref: the page changed; call browser_read again", ""},
           {R"({"stale":false,"error":"Unknown ref"})", "Unknown ref", ""},
           {R"({"error":""})", "", ""},
           {R"({"error":5})", std::nullopt, R"({"error":5})"},
           {"null", std::nullopt, "null"},
           {"", "Page did not respond within 10 s", ""},
           {R"({} x)", "Page did not respond within 10 s", ""},
           {"{}  \n", std::nullopt, "{}"},
       }) {
    ScriptedPage p;
    p.replies = {r.text};
    auto got = p.page_call("a1", "t1", "type", {{"ref", 1}});
    EXPECT_EQ(p.touches, 1);  // counted before the page answers
    if (r.error) {
      ASSERT_FALSE(got) << r.text;
      EXPECT_EQ(got.error(), *r.error);
    } else {
      ASSERT_TRUE(got) << r.text << " " << got.error();
      EXPECT_EQ(bj::serialize(*got), r.value);
    }
  }
}

TEST(PageCalls, EvaluateAndLogCursors) {
  ScriptedPage p;
  p.replies = {R"("{\"ok\":true,\"value\":\"2\"}")"};
  EXPECT_EQ(p.evaluate("a1", "t1", "1+1")->text, "2");
  EXPECT_EQ(p.scripts[0], evaluate_script("1+1"));
  EXPECT_TRUE(p.scripts[0].ends_with("})(\"1+1\")"));
  p.replies = {R"("{\"ok\":false,\"error\":\"x is not a function\"}")"};
  EXPECT_EQ(p.evaluate("a1", "t1", "x()").error(), "x is not a function");
  p.replies = {"[1]"};
  EXPECT_EQ(p.evaluate("a1", "t1", "x").error(), "evaluation failed");
  std::string long_value(30000, 'v');
  long_value[15000] = '\n';
  p.replies = {bj::serialize(bj::value(bj::serialize(bj::object{{"ok", true}, {"value", long_value}})))};
  auto cut = p.evaluate("a1", "t1", "big");
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->text.size(), 15000u);

  // Console since the last call: the cursor moves with every read, and a new
  // document is read from its start.
  ScriptedPage c;
  c.replies = {R"j({"lines":["[log] a (page:1)"],"nextSeq":12,"gen":"g1"})j"};
  EXPECT_EQ(*c.console("a1", "t1", std::nullopt, std::nullopt, true), "[log] a (page:1)");
  EXPECT_NE(c.scripts.back().find("console(null,null,0)"), std::string::npos);
  c.replies = {R"({"lines":[],"nextSeq":12,"gen":"g1"})"};
  EXPECT_EQ(*c.console("a1", "t1", std::nullopt, std::nullopt, true), "(no console entries)");
  EXPECT_NE(c.scripts.back().find("console(null,null,12)"), std::string::npos);
  c.scripts.clear();
  c.replies = {R"({"lines":[],"nextSeq":3,"gen":"g2"})", R"j({"lines":["[warn] b (page:2)"],"nextSeq":3,"gen":"g2"})j"};
  EXPECT_EQ(*c.console("a1", "t1", std::string("warn"), std::nullopt, true), "[warn] b (page:2)");
  ASSERT_EQ(c.scripts.size(), 2u);
  EXPECT_NE(c.scripts[0].find("console(\"warn\",null,12)"), std::string::npos);
  EXPECT_NE(c.scripts[1].find("console(\"warn\",null,0)"), std::string::npos);
  // The network cursor is its own.
  c.replies = {"null"};
  EXPECT_EQ(*c.network("a1", "t1", std::nullopt, std::nullopt, true), "(no network entries)");
  EXPECT_NE(c.scripts.back().find("network(null,null,0)"), std::string::npos);
}

std::string picture(uint32_t w, uint32_t h, uint8_t alpha, bool noise = false) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 200);
  std::mt19937 rng(7);
  for (size_t i = 0; i < px.size(); ++i) px[i] = (i % 4 == 3) ? alpha : noise ? static_cast<uint8_t>(rng()) : 200;
  return *image::png_encode_rgba(px, w, h);
}

// The app's answer to a page script: the value it gave, null when it threw
// or had none; a script that could not be sent is logged, and nothing
// else: not the browser's own error answer.
TEST(PageCalls, TheAppsEvalAnswerAndItsFailureLine) {
  test_support::LogCapture logs;
  using Answer = std::expected<bj::value, std::string>;
  auto ready = [](Answer a) {
    std::promise<Answer> p;
    p.set_value(std::move(a));
    return p.get_future();
  };
  struct Case {
    Answer given;
    std::string want;  // the text, or the error
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{
           {bj::parse(R"({"v":{"a":[1,"x"]}})"), R"({"a":[1,"x"]})", true},
           {bj::parse(R"({"v":"s"})"), R"("s")", true},
           {bj::object(), "null", true},
           {bj::value(nullptr), "null", true},
       }) {
    auto r = page_eval_answer(ready(c.given), std::chrono::milliseconds(100));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_TRUE(logs.lines().empty());
  std::promise<Answer> never;
  EXPECT_EQ(page_eval_answer(never.get_future(), std::chrono::milliseconds(50)).error(), "Page did not respond within 10 s");
  std::future<Answer> dropped = std::promise<Answer>().get_future();
  EXPECT_EQ(page_eval_answer(std::move(dropped), std::chrono::milliseconds(50)).error(), "Page did not respond within 10 s");
  EXPECT_EQ(page_eval_answer(ready(std::unexpected(std::string("SyntaxError: Unexpected token ')'"))),
                             std::chrono::milliseconds(50)).error(),
            "Page did not respond within 10 s");
  EXPECT_TRUE(logs.matching("eval_failed").empty());
  EXPECT_EQ(page_eval_answer(ready(std::unexpected(std::string(platform::shell::kWebviewClosed))), std::chrono::milliseconds(50)).error(),
            "Page did not respond within 10 s");
  auto lines = logs.matching("browser.mcp.eval_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(R"(WARN browser.mcp.eval_failed err="webviewClosed")")) << lines[0];
  EXPECT_EQ(page_eval_script("1 // c"), "(async()=>{try{return {v:await (1 // c\n)};}catch(e){return null;}})()");
}

TEST(PageScreenshot, FittedCheckedAndCapped) {
  struct Case {
    uint32_t w, h, max;
    uint32_t want_w, want_h;
  };
  for (const Case& c : std::vector<Case>{{2560, 1440, 1280, 1280, 720}, {1000, 333, 500, 498, 166}, {1000, 500, 1, 1, 1}}) {
    auto r = screenshot_prepare(picture(c.w, c.h, 255), c.max);
    ASSERT_TRUE(r) << c.w;
    EXPECT_EQ(r->second, std::make_pair(c.want_w, c.want_h)) << c.w << "x" << c.h;
    auto head = image::header_read(r->first);
    EXPECT_EQ(head->width, c.want_w);
  }
  const std::string exact = picture(1280, 800, 255);
  EXPECT_EQ(screenshot_prepare(exact, 1280)->first, exact);  // as wide as wanted: the bytes as captured
  EXPECT_EQ(screenshot_prepare(picture(64, 64, 0), 1280).error(), "captureFailed");
  EXPECT_EQ(screenshot_prepare("not a picture", 1280).error(), "captureFailed");
  // Sides past the browser's largest texture are refused from the header.
  EXPECT_TRUE(screenshot_prepare(picture(16384, 1, 255), 1280));
  EXPECT_EQ(screenshot_prepare(picture(16385, 1, 255), 1280).error(), "captureFailed");
  EXPECT_EQ(screenshot_prepare(picture(1, 16385, 255), 1280).error(), "captureFailed");

  const std::string noisy = picture(300, 200, 255, true);
  EXPECT_EQ(screenshot_cap(noisy, 300, 200, noisy.size())->first, noisy);  // exactly at the cap: kept
  auto halved = screenshot_cap(noisy, 300, 200, noisy.size() - 1);
  ASSERT_TRUE(halved);
  EXPECT_EQ(halved->second, std::make_pair(150u, 100u));
  EXPECT_EQ(screenshot_cap(noisy, 300, 200, 100).error(), "Screenshot too large");

  ScriptedPage p;
  test_support::LogCapture cap;
  p.capture = picture(2560, 1600, 255);
  auto shot = p.screenshot("a1", "t1", 1280);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->width, 1280u);
  EXPECT_EQ(shot->height, 800u);
  EXPECT_TRUE(shot->png_base64.starts_with("iVBORw0KGgo"));
  p.capture = picture(10, 10, 0);
  EXPECT_EQ(p.screenshot("a1", "t1", 1280).error(), "Screenshot failed");
  p.capture = std::unexpected(std::string("the view is gone"));
  EXPECT_EQ(p.screenshot("a1", "t1", 1280).error(), "Screenshot failed");
  EXPECT_TRUE(cap.has("WARN browser.capture_native outcome=failed err="));
  EXPECT_EQ(cap.matching("browser.capture agent=a1 tab=t1 outcome=ok layout=hidden").size(), 1u);
  EXPECT_EQ(cap.matching("browser.capture agent=a1 tab=t1 outcome=failed layout=hidden").size(), 2u);
  p.live = "notLiveWebview";
  EXPECT_EQ(p.screenshot("a1", "t1", 1280).error(), "Screenshot failed");
  EXPECT_EQ(cap.matching("INFO browser.capture ").size(), 3u);  // an unknown tab writes no line
}

}  // namespace
}  // namespace quorrin::agents::browser_mcp
