/*
 * Turns each tool call on a tab into a script, runs it through the virtual functions that a
 * browser supplies, and reads the JSON reply back as a value, a text or an error. Calls of the
 * page agent are built from one method table, and the presence probes and log queries go through
 * `page_call`; `evaluate` and `screenshot` take their own paths. Each path asks `page_live` first
 * and goes no further when it fails. The state kept between calls is the map of log cursors,
 * guarded by its own mutex. Failures travel as texts in the `expected` results, not as exceptions.
 */
#include "plugin/browser_mcp/page_host.h"

#include <boost/json.hpp>

#include <chrono>
#include <cmath>

#include "base/crypto/crypto.h"
#include "base/image/image.h"
#include "base/json/write.h"
#include "kit/log.h"
#include "plugin/browser/capture.h"
#include "plugin/browser/page/page_scripts.h"
#include "plugin/browser_mcp/texts.h"

namespace quorrin::agents::browser_mcp {

namespace bj = boost::json;
using namespace std::chrono;

namespace {

// Also given for a reply that is not valid JSON, so the caller sees one text for a silent page and
// an unreadable answer.
constexpr std::string_view kNoAnswer = "Page did not respond within 10 s";

// How an argument is checked and written. A missing or wrongly typed one does not fail the call:
// `text` and `unsigned_` take the spec's default, `opt_text` becomes null, `ref` -1 and `boolean`
// false, while `raw` passes on whatever JSON was given.
enum class Arg : uint8_t { text, opt_text, unsigned_, ref, boolean, raw };
struct ArgSpec {
  std::string_view key;
  Arg kind;
  std::string_view text_default = {};
  uint64_t number_default = 0;
};
// `args` is in the order of the method's parameters, since the call is positional: moving an entry
// changes what the page receives. `touches` marks the methods that `page_call` notes as activity
// on the tab.
struct MethodSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  bool touches = false;
};

const std::vector<MethodSpec>& methods() {
  static const std::vector<MethodSpec> t = {
      {"read", {{"mode", Arg::text, "interactive"}, {"selector", Arg::opt_text}, {"cursor", Arg::unsigned_}}},
      {"find", {{"query", Arg::text, ""}}},
      {"type", {{"ref", Arg::ref}, {"text", Arg::text, ""}, {"submit", Arg::boolean}}, true},
      {"fill", {{"fields", Arg::raw}}, true},
      {"click", {{"ref", Arg::ref}}, true},
      {"press", {{"key", Arg::text, ""}, {"modifiers", Arg::raw}}, true},
      {"title", {}},
      {"scroll", {{"direction", Arg::text, "down"}, {"amount", Arg::unsigned_, {}, 800}, {"ref", Arg::raw}}, true},
      {"console", {{"level", Arg::opt_text}, {"pattern", Arg::opt_text}, {"sinceSeq", Arg::unsigned_}}},
      {"network", {{"status", Arg::opt_text}, {"hostPattern", Arg::opt_text}, {"sinceSeq", Arg::unsigned_}}},
      {"text_present", {{"text", Arg::text, ""}}},
      {"selector_present", {{"selector", Arg::text, ""}}},
  };
  return t;
}

// The pointer leads into the static table, so it stays valid after the call; null means an unknown
// name.
const MethodSpec* method_of(std::string_view name) {
  for (const auto& m : methods())
    if (m.name == name) return &m;
  return nullptr;
}

std::string render(const ArgSpec& a, const bj::object& args) {
  const bj::value* v = args.if_contains(a.key);
  switch (a.kind) {
    case Arg::text: return json_quote(v && v->is_string() ? std::string_view(v->get_string()) : a.text_default);
    case Arg::opt_text:
      return json_quote_or_null(v && v->is_string() ? std::optional<std::string_view>(v->get_string()) : std::nullopt);
    // Boost.JSON parses a whole number as int64 when it fits and as uint64 only above that, so
    // both are tried. A negative or fractional number takes the default: an `amount` of -5 scrolls
    // by 800.
    case Arg::unsigned_:
      if (v && v->is_uint64()) return std::to_string(v->get_uint64());
      if (v && v->is_int64() && v->get_int64() >= 0) return std::to_string(v->get_int64());
      return std::to_string(a.number_default);
    case Arg::ref:
      if (v && v->is_int64()) return std::to_string(v->get_int64());
      if (v && v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(INT64_MAX)) return std::to_string(v->get_uint64());
      // Stands for a ref that is missing, not a whole number or beyond int64. A negative int64 is
      // passed on as it came.
      return "-1";
    case Arg::boolean: return v && v->is_bool() && v->get_bool() ? "true" : "false";
    case Arg::raw: return v ? json::to_text(*v) : "null";
  }
  return "null";
}

// Strict: nothing but white space may follow the value.
std::optional<bj::value> parse_strict(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

// A failed call, a reply that is no object and a `present` that is no boolean all count as absent,
// so the waits get a plain no instead of an error.
bool present(const BrowserToolHost::Or<bj::value>& r) {
  if (!r || !r->is_object()) return false;
  const bj::value* p = r->get_object().if_contains("present");
  return p && p->is_bool() && p->get_bool();
}

using Shot = std::pair<std::string, std::pair<uint32_t, uint32_t>>;

// The size returned is that of the resized picture, so it matches the PNG beside it.
std::expected<Shot, std::string> fitted(const image::Rgba& img, uint32_t bw, uint32_t bh) {
  auto [nw, nh] = fit_into_box(img.width, img.height, bw, bh);
  image::Rgba out = image::resize_rgba(img.pixels, img.width, img.height, nw, nh);
  auto png = image::png_encode_rgba(out.pixels, out.width, out.height);
  if (!png) return std::unexpected(png.error());
  return Shot{std::move(*png), {out.width, out.height}};
}

}  // namespace

// Every parameter in the table is written, given or not, so later ones keep their place: `scroll`
// with only direction "up" ends in `.scroll("up",800,null)`.
std::optional<std::string> page_call_expression(std::string_view nonce, std::string_view method, const bj::object& args) {
  const MethodSpec* m = method_of(method);
  if (!m) return std::nullopt;
  std::string e = browser::page_agent_handle(nonce) + "." + std::string(method) + "(";
  for (size_t i = 0; i < m->args.size(); ++i) {
    if (i) e += ',';
    e += render(m->args[i], args);
  }
  return e + ")";
}

// The expression goes in as a quoted string for `eval`, so a syntax error in it is caught by the
// `try` and does not break the wrapper. Strings come back as they are, other values as JSON: `1+1`
// gives "2", null gives "null" and undefined an empty text. A value that cannot be stringified,
// such as a cyclic object, ends in the error branch.
std::string evaluate_script(std::string_view expression) {
  return "(function(expr){try{var v=eval(expr);var s=(typeof v==='string')?v:JSON.stringify(v);return "
         "JSON.stringify({ok:true,value:String(s==null?'':s)});}catch(e){return "
         "JSON.stringify({ok:false,error:String((e&&e.message)||e)});}})(" +
         json_quote(expression) + ")";
}

std::pair<uint32_t, uint32_t> fit_into_box(uint32_t w, uint32_t h, uint32_t bw, uint32_t bh) {
  if (w == bw && h == bh) return {w, h};
  // Returns before the divisions below; the box plays no part for an empty picture.
  if (w == 0 || h == 0) return {std::max<uint32_t>(w, 1), std::max<uint32_t>(h, 1)};
  // The smaller ratio keeps both sides within the box: 1000 × 500 into 800 × 800 gives 0.8 and so
  // 800 × 400. A ratio above 1 enlarges.
  double f = std::min(static_cast<double>(bw) / w, static_cast<double>(bh) / h);
  // The floor of 1 keeps thin pictures alive: 4000 × 1 into 400 × 400 gives a height of 0.1, which
  // rounds to 0 and is raised to 1.
  auto side = [f](uint32_t v) { return std::max<uint32_t>(1, static_cast<uint32_t>(std::round(v * f))); };
  return {side(w), side(h)};
}

// Bounds the memory of a decode: at four bytes a pixel, the largest square allowed takes 1 GiB.
constexpr uint32_t kShotMaxSide = 16384;

std::expected<Shot, std::string> screenshot_prepare(const std::string& png, uint32_t max_width) {
  auto head = image::header_read(png);
  if (!head || head->format != image::Format::png) return std::unexpected(std::string("captureFailed"));
  // The size the header claims is checked before anything is decoded: no
  // capture the browser makes is wider or taller than its largest texture.
  if (head->width == 0 || head->height == 0 || head->width > kShotMaxSide || head->height > kShotMaxSide)
    return std::unexpected(std::string("captureFailed"));
  auto img = image::decode_rgba(png);
  if (!img || img->width == 0 || img->height == 0) return std::unexpected(std::string("captureFailed"));
  // A picture that is narrow enough keeps its original bytes and is not encoded again.
  Shot kept{png, {img->width, img->height}};
  image::Rgba checked = std::move(*img);
  if (checked.width > max_width) {
    // The division rounds down, so the height can become the tighter limit: 1000 × 333 at a width
    // of 500 gets a box of 500 × 166 and comes out as 498 × 166.
    auto box_h = static_cast<uint32_t>(static_cast<uint64_t>(checked.height) * max_width / checked.width);
    auto scaled = fitted(checked, max_width, box_h);
    if (!scaled) return std::unexpected(std::string("captureFailed"));
    kept = std::move(*scaled);
    // Decoded again so that the test below looks at the picture that is handed out, not at its
    // source.
    auto again = image::decode_rgba(kept.first);
    if (!again) return std::unexpected(std::string("captureFailed"));
    checked = std::move(*again);
  }
  bool seen = false;
  // Reads the alpha bytes alone, at offsets 3, 7, 11 and so on, and stops at the first that is not
  // 0. A picture of one opaque colour passes.
  for (size_t i = 3; i < checked.pixels.size() && !seen; i += 4) seen = checked.pixels[i] != 0;
  if (!seen) return std::unexpected(std::string("captureFailed"));
  return kept;
}

std::expected<Shot, std::string> screenshot_cap(std::string png, uint32_t w, uint32_t h, size_t cap) {
  // A PNG of exactly `cap` bytes is kept. `w` and `h` are used only here; past the cap the sizes
  // come from the decoded picture.
  if (png.size() <= cap) return Shot{std::move(png), {w, h}};
  auto img = image::decode_rgba(png);
  if (!img) return std::unexpected(std::string("Screenshot too large"));
  // Odd sides round down, so 1281 × 721 gets a box of 640 × 360, and a side of 1 stays 1.
  auto half = fitted(*img, std::max<uint32_t>(1, img->width / 2), std::max<uint32_t>(1, img->height / 2));
  if (!half || half->first.size() > cap) return std::unexpected(std::string("Screenshot too large"));
  return half;
}

BrowserToolHost::Or<bj::value> PageToolHost::page_call(const std::string& agent, Tab tab, const std::string& method,
                                                       const bj::object& args) {
  if (auto live = page_live(agent, tab); !live)
    return std::unexpected(live.error() == "notLiveWebview" ? std::string("Unknown tab") : live.error());
  // Asked after `page_live`, which may have made the webview again: the nonce must be that of the
  // webview the script will run in.
  auto nonce = page_agent_nonce(agent, tab);
  if (!nonce) return std::unexpected(std::string("Unknown tab"));
  auto expr = page_call_expression(*nonce, method, args);
  if (!expr) return std::unexpected("unknown page call: " + method);
  // `method_of` cannot be null here, because the expression above was built from the same table.
  // The touch comes before the script, so it is noted even when the script fails.
  if (method_of(method)->touches) page_touch(agent, tab);
  auto reply = page_eval(agent, tab, *expr);
  if (!reply) return std::unexpected(reply.error());
  auto v = parse_strict(*reply);
  if (!v) return std::unexpected(std::string(kNoAnswer));
  // Only objects are searched for failures; other values go through as the result. `stale` is
  // tested first and wins over an `error` in the same reply.
  if (const bj::object* o = v->if_object()) {
    if (const bj::value* s = o->if_contains("stale"); s && s->is_bool() && s->get_bool())
      return std::unexpected(std::string("Stale ref: the page changed; call browser_read again"));
    if (const bj::value* e = o->if_contains("error"); e && e->is_string()) return std::unexpected(std::string(e->get_string()));
  }
  return std::move(*v);
}

bool PageToolHost::wait_text(const std::string& agent, Tab tab, const std::string& text) {
  return present(page_call(agent, tab, "text_present", {{"text", text}}));
}

bool PageToolHost::wait_selector(const std::string& agent, Tab tab, const std::string& selector) {
  return present(page_call(agent, tab, "selector_present", {{"selector", selector}}));
}

BrowserToolHost::Or<EvalText> PageToolHost::evaluate(const std::string& agent, Tab tab, const std::string& expression) {
  if (auto live = page_live(agent, tab); !live)
    return std::unexpected(live.error() == "notLiveWebview" ? std::string("Unknown tab") : live.error());
  page_touch(agent, tab);
  // Needs no nonce, as the wrapper does not call the page agent.
  auto reply = page_eval(agent, tab, evaluate_script(expression));
  if (!reply) return std::unexpected(reply.error());
  auto v = parse_strict(*reply);
  if (!v) return std::unexpected(std::string(kNoAnswer));
  // The wrapper returns JSON text, and `page_eval` gives that string as JSON once more, so the
  // first parse yields a string and the second the object. A reply that is already an object is
  // taken as it is.
  if (v->is_string())
    if (auto inner = parse_strict(v->get_string())) v = std::move(*inner);
  const bj::object* o = v->if_object();
  if (!o) return std::unexpected(std::string("evaluation failed"));
  if (const bj::value* ok = o->if_contains("ok"); ok && ok->is_bool() && ok->get_bool()) {
    const bj::value* val = o->if_contains("value");
    TextWindow w = text_window(val && val->is_string() ? std::string_view(val->get_string()) : std::string_view(), 0);
    return EvalText{std::move(w.text), w.truncated};
  }
  if (const bj::value* e = o->if_contains("error"); e && e->is_string()) return std::unexpected(std::string(e->get_string()));
  return std::unexpected(std::string("evaluation failed"));
}

std::pair<std::string, uint64_t> PageToolHost::log_cursor_get(const std::string& agent, Tab tab, std::string_view kind) {
  // Held for the map access alone, not while the page answers, so a slow tab does not hold up the
  // cursors of others.
  std::lock_guard lk(cursors_mu_);
  auto it = cursors_.find({agent, tab, std::string(kind)});
  // An empty generation with sequence 0 means nothing has been read yet, and the query starts at
  // the beginning.
  return it == cursors_.end() ? std::pair<std::string, uint64_t>{} : it->second;
}

void PageToolHost::log_cursor_set(const std::string& agent, Tab tab, std::string_view kind, std::pair<std::string, uint64_t> c) {
  std::lock_guard lk(cursors_mu_);
  cursors_[{agent, tab, std::string(kind)}] = std::move(c);
}

BrowserToolHost::Or<std::string> PageToolHost::log_query(const std::string& agent, Tab tab, std::string_view kind,
                                                         const std::optional<std::string>& filter,
                                                         const std::optional<std::string>& pattern, bool since) {
  const bool console = kind == "console";
  // Without `since` the query starts at 0, yet the cursor is still stored below, so a later call
  // with `since` goes on from this one.
  std::pair<std::string, uint64_t> cursor = since ? log_cursor_get(agent, tab, kind) : std::pair<std::string, uint64_t>{};
  auto call = [&](uint64_t since_seq) {
    bj::object a = console ? browser::browser_console_query_args(filter, pattern, since_seq)
                           : browser::browser_network_query_args(filter, pattern, since_seq);
    return page_call(agent, tab, std::string(kind), a);
  };
  auto reply = call(cursor.second);
  if (!reply) return std::unexpected(reply.error());
  LogReply r = log_reply_read(*reply);
  // Another document since the cursor: read this one from its start.
  if (!r.gen.empty() && r.gen != cursor.first && cursor.second != 0) {
    // With a cursor at 40 from an earlier document, the first reply could lack the new document's
    // early entries, so it is dropped and asked again from 0. A cursor at 0 needs no second call.
    reply = call(0);
    if (!reply) return std::unexpected(reply.error());
    r = log_reply_read(*reply);
  }
  // A reply that names no generation keeps the known one. The cursor moves even when no lines
  // matched the filter.
  log_cursor_set(agent, tab, kind, {r.gen.empty() ? cursor.first : r.gen, r.next_seq});
  if (r.lines.empty()) return std::string(console ? "(no console entries)" : "(no network entries)");
  std::string out;
  for (const auto& l : r.lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

BrowserToolHost::Or<std::string> PageToolHost::console(const std::string& agent, Tab tab, const std::optional<std::string>& level,
                                                       const std::optional<std::string>& pattern, bool since) {
  return log_query(agent, tab, "console", level, pattern, since);
}

BrowserToolHost::Or<std::string> PageToolHost::network(const std::string& agent, Tab tab, const std::optional<std::string>& status,
                                                       const std::optional<std::string>& host_pattern, bool since) {
  return log_query(agent, tab, "network", status, host_pattern, since);
}

BrowserToolHost::Or<Screenshot> PageToolHost::screenshot(const std::string& agent, Tab tab, uint32_t max_width) {
  if (auto live = page_live(agent, tab); !live)
    return std::unexpected(live.error() == "notLiveWebview" ? std::string("Screenshot failed") : live.error());
  const auto start = steady_clock::now();
  // Only the presence of a nonce matters here; the capture does not use its value.
  if (!page_agent_nonce(agent, tab)) return std::unexpected(std::string("Screenshot failed"));
  // Starts as a failure, so a capture that gave no picture reaches the same log line and error as
  // one that was refused.
  std::expected<Shot, std::string> shot = std::unexpected(std::string("captureFailed"));
  auto png = page_capture(agent, tab);
  if (!png) {
    if (png.error() != "notLiveWebview" && png.error() != "captureTimeout")
      kit::warn("browser.capture_native").kv("outcome", "failed").kv("err", png.error());
  } else {
    shot = screenshot_prepare(*png, max_width);
  }
  // Logged before the cap is applied: an outcome of "ok" can still end in "Screenshot too large".
  // The time covers capture, checks and scaling.
  kit::info("browser.capture")
      .kv("agent", agent)
      .kv("tab", tab)
      .kv("outcome", shot ? "ok" : "failed")
      .kv("layout", "hidden")
      .kv("took_ms", duration_cast<milliseconds>(steady_clock::now() - start).count());
  if (!shot) return std::unexpected(std::string("Screenshot failed"));
  auto capped = screenshot_cap(std::move(shot->first), shot->second.first, shot->second.second);
  if (!capped) return std::unexpected(capped.error());
  // The cap counts PNG bytes, not the encoded text: 3,145,728 bytes become 4,194,304 base64
  // characters.
  return Screenshot{crypto::base64_encode(capped->first), capped->second.first, capped->second.second};
}

}  // namespace quorrin::agents::browser_mcp
