// fake_harness: a scripted stand-in for a harness CLI speaking over its
// standard streams. It reads stdin line by line and answers from a scenario,
// so one program can play Claude Code stream-json (control requests), Codex
// app-server or Muse serve JSON-RPC (replies that echo request ids), and the
// misbehaving children the engine must survive.
//
// Usage:  fake_harness --scenario FILE [any other arguments, ignored]
//         fake_harness serve [--scenario FILE | --script TEXT]   (Muse serve mode)
//         fake_harness --script TEXT   [...]
//         QUORRIN_FAKE_HARNESS_SCENARIO=FILE fake_harness [...]
//
// A scenario is lines of text; blank lines and lines starting with "#" are
// skipped. A trigger line opens a rule; the indented lines below it are the
// rule's actions, run in order. An action's text is everything after the
// one space that follows its verb, spaces included.
//
// Triggers
//   start                    once, at start
//   after <ms>               once, <ms> milliseconds after start
//   on <matcher>             every stdin line that matches
//   once <matcher>           the first stdin line that matches, then never again
//   eof                      when stdin ends (without such a rule: exit 0)
//   signal <signal>          each time the signal arrives (it no longer ends
//                            the process)
// The first "on"/"once" rule (in file order) that matches a line runs; a
// line matching none is ignored.
//
// Matchers
//   any                      every line
//   contains <text>          the line contains <text> (rest of the line)
//   json <path>=<value> ...  the line is a JSON object and each dotted path
//                            (array positions as numbers) names a member
//                            equal to <value>: a string member compares with
//                            the text as is, any other with its JSON text
//                            (id=7, flag=true); "<path>=*" only asks that the
//                            member exists
//
// Actions
//   emit <text>              one stdout line (substituted, see below)
//   stderr <text>            one stderr line (substituted)
//   echo                     the matched line, unchanged, on stdout
//   raw <text>               bytes with \n \r \t \\ \xHH escapes, no line feed added
//   record <bytes>           one JSON object line of exactly <bytes> bytes (fewer
//                            than 23 bytes: that many "x", not JSON)
//   flood <count> <bytes>    <count> record lines {"type":"flood","seq":"<n>",...}
//                            of <bytes> bytes each, written as fast as stdout takes them
//   stderr-flood <count> <text>  <count> stderr lines of <text>
//   sleep <ms>
//   exit <code>
//   raise <signal>           send the signal to itself (TERM INT HUP KILL SEGV PIPE USR1 USR2
//                            or a number)
//   grandchild <seconds> [detached]  fork a process that sleeps; it keeps stdout
//                            and stderr open unless detached (then it has its
//                            own session and /dev/null streams)
//   close-stdout             close stdout (the engine sees end of output)
//   stop-reading             stop reading stdin (timed and signal rules still run)
//   resume-reading           read stdin again
//
// Directives (no actions)
//   ignore <signal>          the signal is ignored from the start
//
// Substitution in emit and stderr texts:
//   ${a.b}        the JSON text of that member of the matched line, null when absent
//   ${text:a.b}   the member's string value as is (for use inside a JSON string)
//   ${@pid}       this process's pid          ${@seq}   a counter, +1 per use
//   ${@argv}      the arguments as a JSON array of strings
//   ${@env:NAME}  the environment variable as a JSON string, or null
//   ${@line}      the matched line as a JSON string
//   ${@grandchild} the pid of the last grandchild
//
// Muse serve mode ("serve" as the first argument): lines no rule takes get
// the answers of a well-behaved Muse serve: initialize (schema version 1),
// session/start and session/resume (the proposed id is kept; the session's
// journal is started at
// $XDG_DATA_HOME/muse or $HOME/.local/share/muse, then
// sessions/YYYY/MM/DD/<id>/session.jsonl, the date being the UTC day of the
// time in the id's first 12 hex digits), turn/start (answered, then
// turn/started, an agentMessage item started, a delta, completed, and
// turn/completed, at once), turn/interrupt and the session setters (a
// status), workflow/cancel (then the run's item/completed, cancelled),
// model/list, usage/read, session/read (idle), the client's answers
// approval/respond and userInput/respond (then approval/resolved or
// userInput/settled); receipts and other answers are read and dropped; an
// unknown method is refused with -32601. At the end of stdin it says
// session/closed and exits 0. In this mode:
//   muse                     (action) the built-in answer to the matched line
//   journal <text>           (action) one line appended to the session journal
//   clear-check <seq> <call id>  (action) as Muse does with a journal it cannot
//                            load: while the journal holds a "tool_results_cleared"
//                            record whose cleared list has {"sequence":<seq>,
//                            "call_id":<call id>}, a request is refused (-32000,
//                            "tool-result clear entry did not match exactly one
//                            source result: sequence=<seq> call_id=<call id>");
//                            otherwise it gets the built-in answer
//   ${@session}              the session id as a JSON string, null before one
//   projection-unavailable   (directive) the serve cannot project the session:
//                            its session answers carry an empty viewCursor,
//                            a turn is only answered and written to the
//                            journal (no live notifications), and
//                            session/read serves no items (mode "none")
// Every turn is also written to the journal as the serve's own records
// ("runtime.session": the run started with its prompt, the assistant
// message committed, the run's terminal), and session/read with
// excludeItems false serves the turns done so far (a user message, a tool
// call "call-<n>" and the agent message of turn n, recorded at
// 2024-06-01T10:0<n>:00, :02 and :05 UTC).
//
// Example (a Codex-like handshake):
//   on json method=initialize
//     emit {"id":${id},"result":{"userAgent":"codex_cli_rs/0.161.0"}}
//   on json method=thread/start
//     emit {"id":${id},"result":{"thread":{"id":"thr-1"}}}
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fs/fs.h"
#include "base/json/tape.h"
#include "base/json/write.h"
#include "base/text/ascii.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace json = quorrin::json;

[[noreturn]] void die(const std::string& msg) {
  std::string line = "fake_harness: " + msg + "\n";
  (void)quorrin::fs::write_all(2, line);
  std::_Exit(2);
}

struct Action {
  std::string verb;
  std::string arg;  // the rest of the line
};

enum class Trigger { start, after, on, once, eof, signal };

struct Condition {
  std::string path;
  std::optional<std::string> value;  // none: the member must exist
};

struct Rule {
  Trigger trigger = Trigger::start;
  uint64_t after_ms = 0;
  int signal = 0;
  bool fired = false;
  // Matcher.
  enum class Kind { any, contains, json } kind = Kind::any;
  std::string needle;
  std::vector<Condition> conditions;
  std::vector<Action> actions;
};

struct Scenario {
  std::vector<Rule> rules;
  std::vector<int> ignored_signals;
  bool projection_unavailable = false;
};

using quorrin::text::trim_ascii;

std::pair<std::string_view, std::string_view> split_word(std::string_view s) {
  s = trim_ascii(s);
  size_t sp = s.find_first_of(" \t");
  if (sp == std::string_view::npos) return {s, {}};
  return {s.substr(0, sp), trim_ascii(s.substr(sp))};
}

uint64_t to_u64(std::string_view s, const std::string& what) {
  uint64_t v = 0;
  if (s.empty()) die("missing number in " + what);
  for (char c : s) {
    if (c < '0' || c > '9') die("not a number in " + what + ": " + std::string(s));
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

int signal_of(std::string_view s) {
  if (s == "TERM") return SIGTERM;
  if (s == "INT") return SIGINT;
  if (s == "HUP") return SIGHUP;
  if (s == "KILL") return SIGKILL;
  if (s == "SEGV") return SIGSEGV;
  if (s == "PIPE") return SIGPIPE;
  if (s == "USR1") return SIGUSR1;
  if (s == "USR2") return SIGUSR2;
  return static_cast<int>(to_u64(s, "signal"));
}

void parse_matcher(Rule& r, std::string_view rest) {
  auto [kind, args] = split_word(rest);
  if (kind == "any") {
    r.kind = Rule::Kind::any;
  } else if (kind == "contains") {
    r.kind = Rule::Kind::contains;
    r.needle = std::string(args);
  } else if (kind == "json") {
    r.kind = Rule::Kind::json;
    while (!args.empty()) {
      auto [cond, more] = split_word(args);
      args = more;
      size_t eq = cond.find('=');
      if (eq == std::string_view::npos) die("json condition without '=': " + std::string(cond));
      Condition c{std::string(cond.substr(0, eq)), std::string(cond.substr(eq + 1))};
      if (c.value == "*") c.value.reset();
      r.conditions.push_back(std::move(c));
    }
  } else {
    die("unknown matcher: " + std::string(kind));
  }
}

Scenario parse_scenario(std::string_view text) {
  Scenario sc;
  Rule* current = nullptr;
  size_t start = 0;
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    std::string_view raw = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
    std::string_view line = trim_ascii(raw);
    if (line.empty() || line.front() == '#') continue;
    bool indented = raw.front() == ' ' || raw.front() == '\t';
    auto [word, rest] = split_word(line);
    if (indented) {
      if (!current) die("action outside a rule: " + std::string(line));
      // An action's text keeps its spaces: only the one separator after the
      // verb (and a CR of a CR LF file) is removed.
      std::string_view body = raw;
      while (!body.empty() && (body.front() == ' ' || body.front() == '\t')) body.remove_prefix(1);
      body.remove_prefix(word.size());
      if (!body.empty() && (body.front() == ' ' || body.front() == '\t')) body.remove_prefix(1);
      if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
      current->actions.push_back(Action{std::string(word), std::string(body)});
      continue;
    }
    if (word == "projection-unavailable") {
      sc.projection_unavailable = true;
      current = nullptr;
      continue;
    }
    if (word == "ignore") {
      sc.ignored_signals.push_back(signal_of(rest));
      current = nullptr;
      continue;
    }
    Rule r;
    if (word == "start") {
      r.trigger = Trigger::start;
    } else if (word == "after") {
      r.trigger = Trigger::after;
      r.after_ms = to_u64(rest, "after");
    } else if (word == "on" || word == "once") {
      r.trigger = word == "on" ? Trigger::on : Trigger::once;
      parse_matcher(r, rest);
    } else if (word == "eof") {
      r.trigger = Trigger::eof;
    } else if (word == "signal") {
      r.trigger = Trigger::signal;
      r.signal = signal_of(rest);
    } else {
      die("unknown trigger: " + std::string(word));
    }
    sc.rules.push_back(std::move(r));
    current = &sc.rules.back();
  }
  return sc;
}

// ---- Running

struct MuseServe {
  bool on = false;
  std::optional<std::string> session;
  std::optional<std::string> journal;  // path, once a session exists
  uint64_t turns = 0;
  // The turns done so far, as session/read serves them.
  boost::json::array history;
};

struct Harness {
  MuseServe muse;
  Scenario sc;
  std::vector<std::string> argv;
  uint64_t seq = 0;
  long grandchild = 0;
  bool reading = true;
  bool stdout_open = true;
  Clock::time_point started = Clock::now();
};

Harness* g = nullptr;

// Signals with rules of their own: the handler only counts, the main loop runs the rules.
volatile sig_atomic_t g_pending[65] = {};
void on_signal(int s) {
  if (s > 0 && s < 65) g_pending[s] = g_pending[s] + 1;
}

void run_signal_rules();

void out(int fd, std::string_view bytes) {
  if (fd == 1 && !g->stdout_open) return;
  // A closed reader ends this process with SIGPIPE, as it would a real CLI.
  (void)quorrin::fs::write_all(fd, bytes);
}

const boost::json::value* member_at(const boost::json::value* v, std::string_view path) {
  while (v && !path.empty()) {
    size_t dot = path.find('.');
    std::string_view key = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (v->is_object()) {
      v = v->as_object().if_contains(key);
    } else if (v->is_array() && !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      size_t i = static_cast<size_t>(std::stoull(std::string(key)));
      v = i < v->as_array().size() ? &v->as_array()[i] : nullptr;
    } else {
      v = nullptr;
    }
  }
  return v;
}

std::string json_string(std::string_view s) { return json::to_text(std::string(s)); }

std::string substitute(std::string_view tmpl, const std::string* line, const boost::json::value* msg) {
  std::string outs;
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t open = tmpl.find("${", i);
    if (open == std::string_view::npos) {
      outs.append(tmpl.substr(i));
      break;
    }
    outs.append(tmpl.substr(i, open - i));
    size_t close = tmpl.find('}', open);
    if (close == std::string_view::npos) die("unclosed ${ in: " + std::string(tmpl));
    std::string_view key = tmpl.substr(open + 2, close - open - 2);
    i = close + 1;
    if (key == "@pid") {
      outs += std::to_string(::getpid());
    } else if (key == "@seq") {
      outs += std::to_string(g->seq++);
    } else if (key == "@grandchild") {
      outs += std::to_string(g->grandchild);
    } else if (key == "@session") {
      outs += g->muse.session ? json_string(*g->muse.session) : "null";
    } else if (key == "@line") {
      outs += line ? json_string(*line) : "null";
    } else if (key == "@argv") {
      boost::json::array a;
      for (const auto& s : g->argv) a.emplace_back(s);
      outs += json::to_text(boost::json::value(std::move(a)));
    } else if (key.starts_with("@env:")) {
      const char* v = std::getenv(std::string(key.substr(5)).c_str());
      outs += v ? json_string(v) : "null";
    } else if (key.starts_with("text:")) {
      const auto* m = member_at(msg, key.substr(5));
      if (m && m->is_string()) outs += std::string(m->as_string());
    } else {
      const auto* m = member_at(msg, key);
      outs += m ? json::to_text(*m) : "null";
    }
  }
  return outs;
}

std::string unescape(std::string_view s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      o += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'n') o += '\n';
    else if (c == 'r') o += '\r';
    else if (c == 't') o += '\t';
    else if (c == 'x' && i + 2 < s.size()) {
      o += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else o += c;
  }
  return o;
}

std::string padded_record(std::string_view head, size_t bytes) {
  // head is the start of an object ending in "," (or "{"); "pad" fills the rest.
  std::string r(head);
  r += "\"pad\":\"";
  size_t fixed = r.size() + 2;
  if (bytes > fixed) r.append(bytes - fixed, 'x');
  r += "\"}";
  return r;
}


// ---- Muse serve mode

uint64_t unix_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The journal of a session, dated by the time in its id (or today's date
// when the id holds none).
std::string muse_journal_path(const std::string& id) {
  std::string base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
    base = std::string(x) + "/muse";
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::string(h) + "/.local/share/muse";
  } else {
    base = (std::filesystem::temp_directory_path() / "muse").string();
  }
  uint64_t ms = 0;
  int digits = 0;
  for (char c : id) {
    if (c == '-') continue;
    int v = quorrin::text::hex_value(c);
    if (v < 0) break;
    if (digits++ < 12) ms = ms * 16 + static_cast<uint64_t>(v);
  }
  if (id.size() != 36 || digits != 32) ms = unix_ms();
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(
      std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)))};
  char date[32];
  std::snprintf(date, sizeof date, "%04d/%02u/%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return base + "/sessions/" + date + "/" + id + "/session.jsonl";
}

void muse_journal_open(const std::string& path) {
  g->muse.journal = path;
  std::string dir = path.substr(0, path.rfind('/'));
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0700);
  }
}

void muse_journal_append(const std::string& line) {
  if (!g->muse.journal) return;
  int fd = ::open(g->muse.journal->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)quorrin::fs::write_all(fd, line + "\n");
  ::close(fd);
}

void muse_out(boost::json::object o) {
  boost::json::object framed{{"jsonrpc", "2.0"}};
  for (auto& kv : o) framed[kv.key()] = std::move(kv.value());
  out(1, json::to_text(boost::json::value(std::move(framed))) + "\n");
}

void muse_result(const boost::json::value& id, boost::json::value result) {
  muse_out(boost::json::object{{"id", id}, {"result", std::move(result)}});
}

void muse_note(std::string_view method, boost::json::object params) {
  muse_out(boost::json::object{{"method", method}, {"params", std::move(params)}});
}

boost::json::value muse_session_value() {
  return g->muse.session ? boost::json::value(*g->muse.session) : boost::json::value();
}

// A turn as the serve's journal records it, and as session/read serves it.
void muse_journal_turn(const std::string& turn, const std::string& item, const boost::json::value* params) {
  std::string prompt;
  if (const auto* in = params && params->is_object() ? params->as_object().if_contains("input") : nullptr; in && in->is_array()) {
    for (const auto& part : in->as_array()) {
      const auto* t = part.is_object() ? part.as_object().if_contains("text") : nullptr;
      if (t && t->is_string()) prompt += std::string(t->as_string());
    }
  }
  auto record = [&](std::string rec_id, boost::json::object event) {
    boost::json::object payload{{"kind", "run"}, {"run_id", turn}, {"event", std::move(event)}};
    boost::json::object r{{"id", std::move(rec_id)}, {"payload_type", "runtime.session"}, {"recorded_at", unix_ms() * 1000},
                          {"payload", std::move(payload)}};
    muse_journal_append(json::to_text(boost::json::value(std::move(r))));
  };
  record("rec-" + turn + "-a", {{"kind", "started"}, {"prompt", prompt}});
  record("rec-" + turn + "-b", {{"kind", "assistant_message_committed"}, {"message_id", item}, {"text", "ok"}, {"phase", "final"}});
  record("rec-" + turn + "-c", {{"kind", "terminal"}, {"terminal", "completed"}, {"turn_duration_ms", 5}});
  const uint64_t n = g->muse.turns;
  auto at = [&](int sec) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "2024-06-01T10:%02u:%02d.000000Z", static_cast<unsigned>(n % 60), sec);
    return std::string(buf);
  };
  auto it = [&](std::string_view item_id, std::string_view kind, int sec) {
    return boost::json::object{{"itemId", item_id}, {"kind", kind}, {"turnId", turn}, {"recordedAt", at(sec)}};
  };
  auto user = it("u-" + std::to_string(n), "userMessage", 0);
  user["text"] = prompt;
  auto tool = it("tool-" + std::to_string(n), "toolCall", 2);
  tool["callId"] = "call-" + std::to_string(n);
  auto agent = it(item, "agentMessage", 5);
  agent["text"] = "ok";
  g->muse.history.push_back(std::move(user));
  g->muse.history.push_back(std::move(tool));
  g->muse.history.push_back(std::move(agent));
}

void muse_default(const boost::json::value* msg) {
  if (!msg || !msg->is_object()) return;
  const auto& o = msg->as_object();
  const boost::json::value* idp = o.if_contains("id");
  const boost::json::value* mp = o.if_contains("method");
  if (!mp || !mp->is_string()) return;  // answers and receipts
  std::string method(mp->as_string());
  const boost::json::value id = idp ? *idp : boost::json::value();
  const boost::json::value* params = o.if_contains("params");
  auto param = [&](std::string_view k) -> std::string {
    const auto* v = params && params->is_object() ? params->as_object().if_contains(k) : nullptr;
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  if (method == "initialize") {
    muse_result(id, boost::json::object{{"schema", boost::json::object{{"version", 1}}}, {"sessionDurability", "journal"}});
  } else if (method == "initialized") {
  } else if (method == "session/start" || method == "session/resume") {
    g->muse.session = param("sessionId");
    muse_journal_open(muse_journal_path(*g->muse.session));
    muse_journal_append(json::to_text(boost::json::value(boost::json::object{
        {"type", method == "session/start" ? "session_started" : "session_resumed"}, {"sessionId", *g->muse.session}, {"at", unix_ms()}})));
    muse_result(id, boost::json::object{{"session", boost::json::object{{"sessionId", *g->muse.session}, {"status", "idle"}}},
                                        {"viewCursor", g->sc.projection_unavailable ? "" : "c1"}});
  } else if (method == "turn/start") {
    std::string turn = "turn-" + std::to_string(++g->muse.turns);
    std::string item = "msg-" + std::to_string(g->muse.turns);
    muse_result(id, boost::json::object{{"turnId", turn}});
    muse_journal_turn(turn, item, params);
    if (g->sc.projection_unavailable) return;
    muse_note("turn/started", {{"sessionId", muse_session_value()}, {"turnId", turn}});
    muse_note("item/started", {{"sessionId", muse_session_value()}, {"item", boost::json::object{{"kind", "agentMessage"}, {"id", item}}}});
    muse_note("item/delta", {{"sessionId", muse_session_value()}, {"itemId", item}, {"delta", "ok"}});
    muse_note("item/completed",
              {{"sessionId", muse_session_value()}, {"item", boost::json::object{{"kind", "agentMessage"}, {"id", item}, {"text", "ok"}}}});
    muse_note("turn/completed", {{"sessionId", muse_session_value()}, {"turnId", turn}, {"terminal", "completed"}});
    muse_journal_append(json::to_text(boost::json::value(boost::json::object{{"type", "turn_completed"}, {"turnId", turn}})));
  } else if (method == "turn/interrupt") {
    muse_result(id, boost::json::object{{"status", "interrupted"}});
  } else if (method == "session/setModel" || method == "session/setReasoningEffort" ||
             method == "session/setApprovalMode" || method == "session/rename") {
    muse_result(id, boost::json::object{{"status", "ok"}});
  } else if (method == "workflow/cancel") {
    std::string run = param("workflowRunId");
    muse_result(id, boost::json::object{{"status", "cancelling"}});
    muse_note("item/completed", {{"sessionId", muse_session_value()},
                                 {"item", boost::json::object{{"kind", "workflow"}, {"workflowRunId", run}, {"status", "cancelled"}}}});
  } else if (method == "model/list") {
    boost::json::array models{boost::json::object{{"modelId", "muse-large"}, {"displayLabel", "Muse Large"}},
                              boost::json::object{{"modelId", "muse-small"}, {"displayLabel", ""}}};
    muse_result(id, boost::json::object{{"models", std::move(models)}});
  } else if (method == "usage/read") {
    muse_result(id, boost::json::object{{"usage", boost::json::object{{"window", boost::json::object{{"usedPct", 12}}},
                                                                      {"weekly", boost::json::object{{"usedPct", 3}}}}}});
  } else if (method == "session/read") {
    boost::json::object result{{"session", boost::json::object{{"sessionId", muse_session_value()},
                                                               {"status", "idle"},
                                                               {"activeTurnId", nullptr}}}};
    const auto* exclude = params && params->is_object() ? params->as_object().if_contains("excludeItems") : nullptr;
    if (exclude && exclude->is_bool() && !exclude->as_bool()) {
      if (g->sc.projection_unavailable) {
        result["history"] = boost::json::object{{"mode", "none"}, {"noneReason", "projectionUnavailable"}, {"items", boost::json::array{}}};
      } else {
        result["history"] = boost::json::object{{"mode", "inline"}, {"items", g->muse.history}};
      }
    }
    muse_result(id, std::move(result));
  } else if (method == "approval/respond") {
    muse_note("approval/resolved", {{"approvalId", param("approvalId")}, {"decision", param("decision")}});
  } else if (method == "userInput/respond") {
    muse_note("userInput/settled", {{"userInputId", param("userInputId")}});
  } else if (idp && !idp->is_null()) {
    muse_out(boost::json::object{{"id", id}, {"error", boost::json::object{{"code", -32601}, {"message", "method not found: " + method}}}});
  }
}

// Whether the session journal holds the cleared entry (seq, call id).
bool muse_journal_has_cleared(uint64_t seq, std::string_view call_id) {
  if (!g->muse.journal) return false;
  auto text = quorrin::fs::read_file(*g->muse.journal);
  if (!text) return false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.find("tool_results_cleared") == std::string_view::npos) continue;
    auto v = json::parse_value(line);
    if (!v) continue;
    const auto* cleared = member_at(&*v, "payload.event.cleared");
    if (!cleared || !cleared->is_array()) continue;
    for (const auto& e : cleared->as_array()) {
      const auto* s = member_at(&e, "sequence");
      const auto* c = member_at(&e, "call_id");
      if (s && c && c->is_string() && c->as_string() == call_id && json::to_text(*s) == std::to_string(seq)) return true;
    }
  }
  return false;
}

void run_actions(const std::vector<Action>& actions, const std::string* line, const boost::json::value* msg) {
  for (const auto& a : actions) {
    if (a.verb == "emit") {
      out(1, substitute(a.arg, line, msg) + "\n");
    } else if (a.verb == "muse") {
      muse_default(msg);
    } else if (a.verb == "journal") {
      muse_journal_append(substitute(a.arg, line, msg));
    } else if (a.verb == "clear-check") {
      auto [seq_s, call_id] = split_word(a.arg);
      uint64_t seq = to_u64(seq_s, "clear-check");
      const boost::json::value* id = msg && msg->is_object() ? msg->as_object().if_contains("id") : nullptr;
      if (id && muse_journal_has_cleared(seq, call_id)) {
        muse_out(boost::json::object{
            {"id", *id},
            {"error", boost::json::object{{"code", -32000},
                                          {"message", "tool-result clear entry did not match exactly one source result: sequence=" +
                                                          std::to_string(seq) + " call_id=" + std::string(call_id)}}}});
      } else {
        muse_default(msg);
      }
    } else if (a.verb == "stderr") {
      out(2, substitute(a.arg, line, msg) + "\n");
    } else if (a.verb == "echo") {
      if (line) out(1, *line + "\n");
    } else if (a.verb == "raw") {
      out(1, unescape(a.arg));
    } else if (a.verb == "record") {
      size_t n = to_u64(a.arg, "record");
      std::string rec = n < 23 ? std::string(n, 'x') : padded_record("{\"type\":\"pad\",", n);
      out(1, rec + "\n");
    } else if (a.verb == "flood") {
      auto [count_s, bytes_s] = split_word(a.arg);
      uint64_t count = to_u64(count_s, "flood"), bytes = to_u64(bytes_s, "flood");
      // Records carry a fixed-width sequence so every one has the same size.
      std::string proto = padded_record("{\"type\":\"flood\",\"seq\":\"0000000000\",", bytes);
      const size_t seq_at = proto.find("0000000000");
      std::string buf;
      buf.reserve(1 << 17);
      for (uint64_t k = 0; k < count; ++k) {
        uint64_t v = k;
        for (size_t d = 10; d-- > 0; v /= 10) proto[seq_at + d] = static_cast<char>('0' + v % 10);
        buf += proto;
        buf += '\n';
        if (buf.size() >= (1 << 16)) {
          out(1, buf);
          buf.clear();
        }
      }
      out(1, buf);
    } else if (a.verb == "stderr-flood") {
      auto [count_s, text] = split_word(a.arg);
      uint64_t count = to_u64(count_s, "stderr-flood");
      std::string buf;
      for (uint64_t k = 0; k < count; ++k) {
        buf += text;
        buf += '\n';
      }
      out(2, buf);
    } else if (a.verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(to_u64(a.arg, "sleep")));
    } else if (a.verb == "exit") {
      std::_Exit(static_cast<int>(to_u64(a.arg, "exit")));
    } else if (a.verb == "raise") {
      ::kill(::getpid(), signal_of(a.arg));
    } else if (a.verb == "grandchild") {
      auto [secs, mode] = split_word(a.arg);
      unsigned s = static_cast<unsigned>(to_u64(secs, "grandchild"));
      pid_t p = ::fork();
      if (p == 0) {
        if (mode == "detached") {
          ::setsid();
          int null = ::open("/dev/null", O_RDWR);
          ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
        }
        ::sleep(s);
        std::_Exit(0);
      }
      g->grandchild = p;
    } else if (a.verb == "close-stdout") {
      ::close(1);
      g->stdout_open = false;
    } else if (a.verb == "stop-reading") {
      g->reading = false;
    } else if (a.verb == "resume-reading") {
      g->reading = true;
    } else {
      die("unknown action: " + a.verb);
    }
  }
}

bool matches(const Rule& r, const std::string& line, const std::optional<boost::json::value>& msg) {
  switch (r.kind) {
    case Rule::Kind::any: return true;
    case Rule::Kind::contains: return line.find(r.needle) != std::string::npos;
    case Rule::Kind::json:
      if (!msg || !msg->is_object()) return false;
      for (const auto& c : r.conditions) {
        const auto* m = member_at(&*msg, c.path);
        if (!m) return false;
        if (!c.value) continue;
        std::string have = m->is_string() ? std::string(m->as_string()) : json::to_text(*m);
        if (have != *c.value) return false;
      }
      return true;
  }
  return false;
}

void handle_line(const std::string& line) {
  std::optional<boost::json::value> msg;
  if (auto v = json::parse_value(line)) msg = std::move(*v);
  for (auto& r : g->sc.rules) {
    if (r.trigger != Trigger::on && r.trigger != Trigger::once) continue;
    if (r.fired || !matches(r, line, msg)) continue;
    if (r.trigger == Trigger::once) r.fired = true;
    run_actions(r.actions, &line, msg ? &*msg : nullptr);
    return;
  }
  if (g->muse.on) muse_default(msg ? &*msg : nullptr);
}

void run_signal_rules() {
  for (int s = 1; s < 65; ++s) {
    while (g_pending[s] > 0) {
      g_pending[s] = g_pending[s] - 1;
      for (auto& r : g->sc.rules)
        if (r.trigger == Trigger::signal && r.signal == s) run_actions(r.actions, nullptr, nullptr);
    }
  }
}

void handle_eof() {
  for (auto& r : g->sc.rules) {
    if (r.trigger != Trigger::eof) continue;
    run_actions(r.actions, nullptr, nullptr);
    return;
  }
  if (g->muse.on) {
    muse_note("session/closed", {{"sessionId", muse_session_value()}, {"reason", "stdinClosed"}});
    muse_journal_append(R"({"type":"session_closed"})");
  }
  std::_Exit(0);
}

}  // namespace

// Muse resumed interactively to commit a permission profile
// ("--trust-vuvudazid --permission-profile P resume ID", on a terminal):
// the session's journal gets one committed record of P, its epoch one above
// the highest already there, then it waits for "/quit" and ends. Without a
// terminal it refuses, as the real one would not start.
int muse_resume_main(const std::vector<std::string>& args) {
  if (args.size() != 5 || args[1] != "--permission-profile" || args[3] != "resume") {
    std::fprintf(stderr, "fake muse: unexpected arguments\n");
    return 2;
  }
  if (!::isatty(0) || !::isatty(1)) {
    std::fprintf(stderr, "fake muse: not a terminal\n");
    return 3;
  }
  const std::string& profile = args[2];
  const std::string& id = args[4];
  const std::string path = muse_journal_path(id);
  uint64_t epoch = 0;
  if (auto t = quorrin::fs::read_file(path)) {
    const std::string key = "\"permission_epoch\":";
    for (size_t at = t->find(key); at != std::string::npos; at = t->find(key, at + 1))
      epoch = std::max<uint64_t>(epoch, std::strtoull(t->c_str() + at + key.size(), nullptr, 10));
  }
  // QUORRIN_FAKE_MUSE_NO_COMMIT: "exit" ends at once, "other" commits
  // another profile than asked, any other value commits nothing.
  const char* hold_env = std::getenv("QUORRIN_FAKE_MUSE_NO_COMMIT");
  const std::string_view hold = hold_env ? hold_env : "";
  if (hold == "exit") return 0;
  const std::string committed = hold == "other" ? (profile == ":unrestricted" ? ":read-only" : ":unrestricted") : profile;
  if (hold.empty() || hold == "other") {
    const std::string dir = path.substr(0, path.rfind('/'));
    for (size_t i = 1; i <= dir.size(); ++i)
      if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0700);
    boost::json::object rec{{"payload_type", "runtime.session.permission_profile_committed"},
                            {"permission_epoch", epoch + 1},
                            {"source", boost::json::object{{"id", committed}}},
                            {"recorded_at", unix_ms()}};
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 4;
    (void)quorrin::fs::write_all(fd, quorrin::json::to_text(boost::json::value(std::move(rec))) + "\n");
    ::close(fd);
  }
  std::printf("Rere Doru (resumed %s) profile %s\r\n> ", id.c_str(), profile.c_str());
  std::fflush(stdout);
  std::string line;
  char c;
  while (::read(0, &c, 1) == 1) {
    if (c == '\r' || c == '\n') {
      if (line == "/quit") return 0;
      line.clear();
    } else {
      line += c;
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--trust-vuvudazid")
    return muse_resume_main(std::vector<std::string>(argv + 1, argv + argc));
  Harness h;
  g = &h;
  std::optional<std::string> scenario_text;
  for (int i = 1; i < argc; ++i) h.argv.emplace_back(argv[i]);
  for (int i = 1; i + 1 < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--scenario") {
      auto t = quorrin::fs::read_file(argv[i + 1]);
      if (!t) die(std::string("cannot read scenario ") + argv[i + 1]);
      scenario_text = *t;
    } else if (a == "--script") {
      scenario_text = argv[i + 1];
    }
  }
  if (!scenario_text) {
    if (const char* f = std::getenv("QUORRIN_FAKE_HARNESS_SCENARIO")) {
      auto t = quorrin::fs::read_file(f);
      if (!t) die(std::string("cannot read scenario ") + f);
      scenario_text = *t;
    }
  }
  h.muse.on = !h.argv.empty() && h.argv[0] == "serve";
  if (!scenario_text && h.muse.on) scenario_text = "";
  if (!scenario_text) die("no scenario: give --scenario FILE, --script TEXT or QUORRIN_FAKE_HARNESS_SCENARIO");
  h.sc = parse_scenario(*scenario_text);
  for (int s : h.sc.ignored_signals) ::signal(s, SIG_IGN);
  for (auto& r : h.sc.rules) {
    if (r.trigger != Trigger::signal) continue;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(r.signal, &sa, nullptr);
  }

  for (auto& r : h.sc.rules)
    if (r.trigger == Trigger::start) run_actions(r.actions, nullptr, nullptr);

  std::string buf;
  bool at_eof = false;
  char chunk[65536];
  while (true) {
    run_signal_rules();
    // Lines already read but held while reading was stopped.
    if (h.reading) {
      size_t pos = 0;
      while (h.reading) {
        size_t lf = buf.find('\n', pos);
        if (lf == std::string::npos) break;
        std::string line = buf.substr(pos, lf - pos);
        pos = lf + 1;
        handle_line(line);
      }
      buf.erase(0, pos);
    }
    // Timed rules due now.
    auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto& r : h.sc.rules) {
      if (r.trigger != Trigger::after || r.fired) continue;
      auto due = h.started + std::chrono::milliseconds(r.after_ms);
      if (due <= now) {
        r.fired = true;
        run_actions(r.actions, nullptr, nullptr);
      } else if (!next || due < *next) {
        next = due;
      }
    }
    bool want_stdin = h.reading && !at_eof;
    // A signal that lands just before poll is seen at the next short tick.
    int timeout = 50;
    if (next) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 50));
    }
    pollfd pfd{0, POLLIN, 0};
    int r = ::poll(want_stdin ? &pfd : nullptr, want_stdin ? 1 : 0, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || !want_stdin) continue;
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      at_eof = true;
      if (!buf.empty()) {
        std::string last = std::move(buf);
        buf.clear();
        handle_line(last);
      }
      handle_eof();
      continue;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
}
