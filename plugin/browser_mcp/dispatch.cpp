/*
 * Runs one browser tool call for an agent and wraps the outcome as a JSON-RPC reply. A message
 * enters at browser_mcp_rpc_dispatch, which answers non-tool methods through the engine and passes
 * a known tool name to browser_mcp_call_tool. That function takes the agent's lock first and the
 * lease second, runs the tool against the BrowserToolHost, then gives the lease back before it
 * logs. Tool failures travel as ToolResult errors, so they reach the peer inside a normal result
 * and not as a JSON-RPC error.
 */
#include "plugin/browser_mcp/dispatch.h"

#include <boost/json.hpp>

#include <chrono>
#include <thread>

#include "base/json/write.h"
#include "base/text/space.h"
#include "engine/mcp/http.h"
#include "engine/mcp/tools.h"
#include "kit/log.h"
#include "plugin/browser/browser_url.h"
#include "plugin/browser_mcp/texts.h"
#include "plugin/browser_mcp/tools.h"

namespace quorrin::agents::browser_mcp {

namespace bj = boost::json;
using namespace std::chrono;

// With a source set, its locks are used and the map stays empty. The mutex is handed out as a
// shared_ptr, so a caller still holding it keeps it alive after forget has erased the entry.
std::shared_ptr<std::mutex> AgentLockRegistry::lock_for(const std::string& agent) {
  if (source_) return source_(agent);
  std::lock_guard lk(mu_);
  auto& l = locks_[agent];
  if (!l) l = std::make_shared<std::mutex>();
  return l;
}

void AgentLockRegistry::forget(const std::string& agent) {
  std::lock_guard lk(mu_);
  locks_.erase(agent);
}

// The id comes from the peer, so white space is replaced to keep it one field of the key=value log
// line: "a b" becomes "a_b". n is the byte length of the white space at i, so a multi-byte space
// becomes a single underscore.
std::string rpc_id_log_text(const bj::value& id) {
  if (id.is_number()) return json::to_text(id);
  if (!id.is_string()) return "-";
  std::string_view s = scalar_prefix(id.get_string(), 64);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = text::unicode_space_len(s, i)) {
      out += '_';
      i += n;
    } else {
      out += s[i++];
    }
  }
  return out;
}

namespace {

std::string_view state_word(const ToolTab& t) {
  if (t.active) return t.held ? "active+held" : "active";
  return t.held ? "held" : "idle";
}

// One line per tab, for example [t1] a.test "A" active. Host and title come from the page, so both
// go through page_markers_neutral before they enter the text.
ToolResult listing(BrowserToolHost& host, const std::string& agent) {
  auto tabs = host.list_tabs(agent);
  if (tabs.empty()) return text_result("(no tabs)");
  std::string out;
  for (const ToolTab& t : tabs) {
    if (!out.empty()) out += '\n';
    out += "[" + t.id + "] " + page_markers_neutral(t.host) + " \"" + page_markers_neutral(t.title) + "\" " +
           std::string(state_word(t));
  }
  return text_result(std::move(out));
}

// tab is both input and output: empty on entry lets the host choose, and on success it holds the
// id that was opened, which the caller then logs.
ToolResult navigate(BrowserToolHost& host, const std::string& agent, std::string& tab, const bj::object& args,
                    std::string_view own_origin) {
  // Only a URL that begins with its http or https scheme as written; then
  // the URL as the browser reads it (tabs and line feeds dropped), so what
  // is checked is what opens.
  const std::string given = arg_text(args, "url").value_or("");
  auto parsed = given.starts_with("http://") || given.starts_with("https://") ? browser::url_parse(given) : std::nullopt;
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return error_result("Refused: only http and https URLs");
  const std::string& url = parsed->text;
  // An agent's tab never shows the app's own page.
  if (!own_origin.empty() && url_same_origin(url, own_origin)) return error_result("Refused: the app's own origin");
  bool new_tab = arg_true(args, "newTab");
  auto opened = host.open(agent, tab.empty() ? std::nullopt : std::optional<std::string>(tab), url, new_tab);
  if (!opened) return error_result(opened.error());
  tab = *opened;
  // Control is checked on the id that open returned, which may differ from the one passed in,
  // before any time is spent waiting on it.
  if (auto ok = host.check_control(agent, tab); !ok) return error_result(ok.error());
  LoadOutcome w = host.wait_load(agent, tab, 10000);
  // A loaded page's title may follow its load by a moment.
  if (w == LoadOutcome::loaded) {
    // Polls every 25 ms for at most a second. A page that has no title costs the whole second and
    // is still reported as loaded, with an empty title.
    const auto first = std::chrono::steady_clock::now();
    while (host.tab_title(agent, tab).empty() && std::chrono::steady_clock::now() - first < std::chrono::seconds(1))
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::string h = host.tab_host(agent, tab);
  std::string title = host.tab_title(agent, tab);
  std::string_view word = w == LoadOutcome::loaded ? "loaded" : w == LoadOutcome::failed ? "failed" : "timeout";
  std::string text = "Navigated. tab=" + tab + " host=" + page_markers_neutral(h) + " title=\"" + page_markers_neutral(title) +
                     "\" status=" + std::string(word);
  // Only a failed load is an error. A timeout is a normal result with status=timeout, so the agent
  // still learns the tab id and can go on with it.
  return w == LoadOutcome::failed ? error_result(std::move(text)) : text_result(std::move(text));
}

// Waits for a rebuilt page: false (with the timeout result) when it did
// not load within 10 s.
bool activation_wait(BrowserToolHost& host, const std::string& agent, const std::string& tab) {
  auto start = steady_clock::now();
  LoadOutcome w = host.wait_load(agent, tab, 10000);
  auto ms = duration_cast<milliseconds>(steady_clock::now() - start).count();
  // A failure that took 10 s or more also counts as a timeout: 9999 ms divides to 9 and does not,
  // 10000 ms divides to 10 and does. A quicker failure returns true, and the tool then runs on the
  // tab as it is.
  bool timeout = w == LoadOutcome::timedOut || (w == LoadOutcome::failed && ms / 1000 > 9);
  kit::info("browser.mcp.activate").kv("agent", agent).kv("tab", tab).kv("outcome", timeout ? "timeout" : "rebuilt").kv("took_ms", ms);
  return !timeout;
}

}  // namespace

ToolResult browser_mcp_call_tool(BrowserToolHost& host, AgentLockRegistry& locks, const std::string& agent,
                                 const std::string& name, const bj::object& args, const bj::value& id,
                                 std::string_view own_origin) {
  // The shared_ptr is declared before the guard, so the guard unlocks first and the mutex cannot
  // be destroyed while locked.
  auto agent_lock = locks.lock_for(agent);
  std::lock_guard held(*agent_lock);
  const auto start = steady_clock::now();
  std::string tab = "-";
  // Declared outside the lambda so that it outlives run() and every early return, and is given
  // back in one place below.
  LeaseRelease lease;
  auto run = [&]() -> ToolResult {
    if (!mcp::is_browser_tool_name(name)) return error_result("unknown tool: " + name);
    if (name == "browser_tabs") return listing(host, agent);
    const auto wanted = arg_text(args, "tab");
    if (name == "browser_release") {
      // Release works from the tab list alone and skips tool_start, so it takes no lease; its
      // ToolCall therefore carries an empty pause.
      auto picked = browser::browser_tool_tab_pick(host.list_tabs(agent), wanted, true);
      if (!picked) return error_result(picked.error());
      tab = *picked;
      ToolCall call{host, agent, tab, args, {}};
      return *tool_run(name, call);
    }
    const bool navigating = name == "browser_navigate";
    ToolStart s = host.tool_start(agent, wanted, navigating ? ToolCallKind::navigate : ToolCallKind::page,
                                  navigating && arg_true(args, "newTab"));
    // The lease and the tab are stored before the refusal is looked at, so a refused call also
    // gives its lease back and its log line names the tab.
    lease = std::move(s.lease);
    if (s.start.tab) tab = *s.start.tab;
    if (s.start.refusal) return error_result(*s.start.refusal);
    if (navigating) return navigate(host, agent, tab, args, own_origin);
    if (s.start.rebuilt) {
      if (!activation_wait(host, agent, tab)) return error_result("Page did not respond within 10 s");
      if (auto ok = host.check_control(agent, tab); !ok) return error_result(ok.error());
    }
    // Between two probes of a wait the lease goes back, so a long wait
    // delays this agent only.
    auto pause = [&](milliseconds nap) {
      // The order matters: the lease must be back before the sleep, and a fresh one is held again
      // before the tool touches the page. The agent's own lock stays held throughout.
      lease.run();
      std::this_thread::sleep_for(nap);
      lease = host.mcp_lease(agent);
    };
    ToolCall call{host, agent, tab, args, pause};
    return *tool_run(name, call);
  };
  ToolResult result = run();
  lease.run();
  const std::string host_word = tab == "-" ? std::string("-") : host.tab_host(agent, tab);
  auto line = kit::info("browser.mcp.tool");
  line.kv("agent", agent).kv("tool", name).kv("tab", tab).kv("host", host_word).kv("outcome", result.is_error ? "error" : "ok");
  // Only the size of the text and its truncation mark are logged for a read, not the page text
  // itself.
  if (name == "browser_read" && !result.content.empty() && result.content.front().kind == ToolContent::text) {
    const std::string& t = result.content.front().body;
    line.kv("chars", t.size()).kv("truncated", t.find("truncated=true") != std::string::npos);
  }
  line.kv("took_ms", duration_cast<milliseconds>(steady_clock::now() - start).count()).kv("id", rpc_id_log_text(id));
  return result;
}

bj::value browser_mcp_rpc_response(const bj::value& id, int64_t code, std::string_view message) {
  return mcp::mcp_http_rpc_error(id, code, message);
}

RpcReply browser_mcp_rpc_dispatch(BrowserToolHost& host, AgentLockRegistry& locks, const std::string& agent,
                                  const bj::value& message, std::string_view own_origin) {
  const bj::object* o = message.if_object();
  const bj::value* idp = o ? o->if_contains("id") : nullptr;
  // A message that is no object, or has no id or a null one, gets an empty 202 and nothing is run,
  // even when it is a tools/call.
  if (!idp || idp->is_null()) return {};
  const bj::value id = *idp;
  const bj::value* m = o->if_contains("method");
  const bool call = m && m->is_string() && m->get_string() == "tools/call";
  if (!call) {
    // Everything but a tool call is answered the way the engine answers it.
    mcp::McpRpcOutcome out = mcp::mcp_http_rpc(message);
    return {200, std::move(out.body)};
  }
  const bj::value* params = o->if_contains("params");
  const bj::object* p = params ? params->if_object() : nullptr;
  const bj::value* n = p ? p->if_contains("name") : nullptr;
  // An unknown tool is answered as a JSON-RPC error with HTTP status 200, before the agent's lock
  // is taken. Past this check n is set, and so p is too.
  if (!n || !n->is_string() || !mcp::is_browser_tool_name(n->get_string()))
    return {200, browser_mcp_rpc_response(id, -32602, "unknown tool")};
  bj::object args;
  // Missing or non-object arguments become an empty object, so the tool itself decides what it
  // lacks.
  if (const bj::value* a = p->if_contains("arguments"); a && a->is_object()) args = a->get_object();
  ToolResult r = browser_mcp_call_tool(host, locks, agent, std::string(n->get_string()), args, id, own_origin);
  bj::object out;
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = tool_result_json(r);
  return {200, bj::value(std::move(out))};
}

}  // namespace quorrin::agents::browser_mcp
