/*
 * Asks codex app-server for its models, one JSON message per line, and turns the answer into rows.
 * Here codex_models_exchange_local collects output lines up to the reply; for a host a bash script
 * does so and its output is split into lines. Both then go through codex_models_reply_entries and
 * codex_models_build_rows. codex_catalogue_source hands the local version and the cached fetch to
 * the document layer, and LocalProvider turns the resulting catalogue back into rows. Shared state
 * is the model cache under its mutex, and one line channel per local exchange.
 */
#include "plugin/harness/codex_models.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <condition_variable>
#include <deque>
#include <memory>
#include <thread>

#include "base/json/pointer.h"
#include "base/json/tape.h"
#include "base/json/write.h"
#include "base/log/log.h"
#include "base/text/utf8.h"
#include "kit/subprocess.h"
#include "plugin/harness/output_readers.h"
#include "plugin/transport/exec.h"
#include "base/text/lines.h"
#include "base/text/digits.h"

namespace quorrin::harness {

namespace bj = boost::json;

boost::json::value harness_model_row_to_json(const HarnessModelRow& row) { return json::written_value(row); }

std::string_view codex_models_failure_word(CodexModelsFailure f) {
  switch (f) {
    case CodexModelsFailure::notInstalled: return "notInstalled";
    case CodexModelsFailure::unreachable: return "unreachable";
    case CodexModelsFailure::spawnFailed: return "spawnFailed";
    case CodexModelsFailure::timeout: return "timeout";
    case CodexModelsFailure::protocol: return "protocol";
    case CodexModelsFailure::rpc: return "rpc";
  }
  return "protocol";
}

// The id must differ from the 2 of the list request, so that is_reply passes over the answer to
// this one.
std::string codex_models_initialize_request() {
  return R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"quorrin","title":"Quorrin","version":"0.1.0"}}})";
}
std::string codex_models_list_request() { return R"({"id":2,"method":"model/list","params":{"limit":50}})"; }

namespace {

std::optional<bj::value> parse_line(std::string_view line) {
  auto v = json::parse_value(line);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// True for an object whose id is the integer 2, as sent by codex_models_list_request; that
// request, this check and the pattern in the host script must change together. A notification
// without an id, or the string "2", is no reply.
bool is_reply(const bj::value& v) {
  const auto* o = v.if_object();
  if (!o) return false;
  const auto* id = o->if_contains("id");
  if (!id) return false;
  if (id->is_int64()) return id->get_int64() == 2;
  if (id->is_uint64()) return id->get_uint64() == 2;
  return false;
}

// Waits at most five seconds and ignores the outcome, so the caller goes on even if the child has
// not ended by then.
void end_child(platform::Child& child) {
  child.terminate();
  (void)child.wait_for(std::chrono::seconds(5));
}

}  // namespace

std::expected<std::vector<std::string>, CodexModelsFailure> codex_models_exchange_local(
    const CodexExchangeOptions& opts) {
  platform::Command cmd = transport::spawn_gate_check(opts.program);
  cmd.args.push_back("app-server");
  auto child = platform::spawn_piped(cmd);
  if (!child) {
    return std::unexpected(child.error() == std::errc::no_such_file_or_directory ? CodexModelsFailure::notInstalled
                                                                                 : CodexModelsFailure::spawnFailed);
  }
  int stdin_fd = child->in;
  // Setting the descriptor to -1 makes a second call do nothing; otherwise it could close a number
  // the system has since given to another file.
  auto close_stdin = [&] {
    if (stdin_fd >= 0) ::close(stdin_fd);
    stdin_fd = -1;
  };
  std::string request = codex_models_initialize_request() + "\n" + std::string(kCodexModelsInitialized) + "\n" +
                        codex_models_list_request() + "\n";
  // A child that does not read gets what the pipe holds; the deadline ends it.
  (void)platform::pipe_write_all(stdin_fd, request);

  // Ownership is shared because the detached reader may still use the channel after this function
  // has returned.
  auto ch = std::make_shared<LineChannel>();
  try {
    // Never joined: a grandchild that keeps the pipe open cannot hold the caller.
    std::thread(pipe_lines_forward, child->out, ch, opts.output_cap).detach();
  } catch (const std::system_error&) {
    ::close(child->out);
    // No reader took over the output end, so this branch closes both pipe ends itself before it
    // ends the child.
    close_stdin();
    end_child(child->child);
    return std::unexpected(CodexModelsFailure::spawnFailed);
  }
  auto deadline = std::chrono::steady_clock::now() + opts.deadline;
  std::vector<std::string> collected;
  bool replied = false;
  bool overflow = false;
  {
    std::unique_lock lk(ch->mu);
    for (;;) {
      // The clock is read before each line is taken, so a child that keeps sending lines other
      // than the reply cannot stretch the exchange.
      if (std::chrono::steady_clock::now() >= deadline) {
        ch->receiver_gone = true;
        // Unlocked first: end_child can wait for seconds, and the reader needs this mutex to get
        // on.
        lk.unlock();
        end_child(child->child);
        close_stdin();
        return std::unexpected(CodexModelsFailure::timeout);
      }
      ch->cv.wait_until(lk, deadline, [&] { return !ch->lines.empty() || ch->ended; });
      // Queued lines are handled before the end of output counts, so a reply sent just before the
      // child exits is still found.
      if (ch->lines.empty()) {
        overflow = ch->overflow;
        break;
      }
      std::string line = std::move(ch->lines.front());
      ch->lines.pop_front();
      auto v = parse_line(line);
      // Kept even if it is no JSON; codex_models_reply_entries parses the lines again and skips
      // what is not the reply.
      collected.push_back(std::move(line));
      if (v && is_reply(*v)) {
        replied = true;
        break;
      }
    }
    // The channel can live on with the detached reader, so the reader is told that nobody takes
    // lines any more and the queue is emptied.
    ch->receiver_gone = true;
    ch->lines.clear();
  }
  close_stdin();
  end_child(child->child);
  if (overflow) log::warn("codex_models.output_over_cap").kv("cap", opts.output_cap);
  if (!replied) return std::unexpected(CodexModelsFailure::protocol);
  return collected;
}

// Only the name is required. "id" is tried when "model" is absent, not when it is there with a
// type other than string; such an element is dropped. Other fields of an unexpected type keep
// their defaults.
std::optional<CodexModelEntry> codex_model_entry_read(const bj::value& element) {
  const auto* o = element.if_object();
  if (!o) return std::nullopt;
  const bj::value* model = o->if_contains("model");
  if (!model) model = o->if_contains("id");
  if (!model || !model->is_string()) return std::nullopt;
  CodexModelEntry e;
  e.model = std::string(model->get_string());
  if (const auto* efforts = o->if_contains("supportedReasoningEfforts"); efforts && efforts->is_array()) {
    // An effort may be an object with a "reasoningEffort" string or a bare string; anything else
    // is skipped.
    for (const auto& item : efforts->get_array()) {
      if (const auto* io = item.if_object()) {
        if (const auto* r = io->if_contains("reasoningEffort"); r && r->is_string())
          e.efforts.emplace_back(r->get_string());
      } else if (item.is_string()) {
        e.efforts.emplace_back(item.get_string());
      }
    }
  }
  if (const auto* h = o->if_contains("hidden"); h && h->is_bool()) e.hidden = h->get_bool();
  if (const auto* d = o->if_contains("defaultReasoningEffort"); d && d->is_string())
    e.default_effort = std::string(d->get_string());
  return e;
}

// The first line that is_reply accepts decides the result. An "error" member gives rpc, a missing
// "data" array gives protocol, and an empty array is a success without entries. An unreadable
// element is left out and the rest are kept.
std::expected<std::vector<CodexModelEntry>, CodexModelsFailure> codex_models_reply_entries(
    const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    auto v = parse_line(line);
    if (!v || !is_reply(*v)) continue;
    // is_reply has already shown that the value is an object, which get_object requires.
    const auto& o = v->get_object();
    if (o.contains("error")) return std::unexpected(CodexModelsFailure::rpc);
    const auto* data = json::find(*v, "/result/data");
    if (!data || !data->is_array()) return std::unexpected(CodexModelsFailure::protocol);
    std::vector<CodexModelEntry> out;
    for (const auto& el : data->get_array())
      if (auto e = codex_model_entry_read(el)) out.push_back(std::move(*e));
    return out;
  }
  return std::unexpected(CodexModelsFailure::protocol);
}

namespace {

// "gpt-<n>[.<n>...]-...-<word>": the word and every number in order.
std::optional<std::pair<std::string, std::vector<uint64_t>>> family_of(std::string_view model) {
  if (!model.starts_with("gpt-")) return std::nullopt;
  // The text after the prefix is cut at each hyphen: "gpt-5.2-codex" leaves "5.2" and "codex", so
  // the result is the word "codex" with {5, 2}.
  std::vector<std::string_view> pieces;
  std::string_view rest = model.substr(4);
  for (size_t at; (at = rest.find('-')) != std::string_view::npos; rest.remove_prefix(at + 1))
    pieces.push_back(rest.substr(0, at));
  pieces.push_back(rest);
  // A single piece, as in "gpt-5", leaves no word to name a family, so the model stands alone.
  if (pieces.size() < 2) return std::nullopt;
  std::string_view word = pieces.back();
  if (word.empty()) return std::nullopt;
  for (char c : word)
    if (c < 'a' || c > 'z') return std::nullopt;
  std::vector<uint64_t> version;
  // Each piece before the word must consist of numbers: "gpt-5-1-codex" gives {5, 1}, while
  // "gpt-5.1-codex-mini" fails at "codex" and has no family.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    std::string_view p = pieces[i];
    for (;;) {
      size_t dot = p.find('.');
      std::string_view part = p.substr(0, dot);
      if (part.empty()) return std::nullopt;
      auto n = text::digits_value(part);
      if (!n) return std::nullopt;
      version.push_back(*n);
      if (dot == std::string_view::npos) break;
      p.remove_prefix(dot + 1);
    }
  }
  return std::make_pair(std::string(word), std::move(version));
}

// Number by number; a longer list with the other as its prefix is greater.
bool version_greater(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  // Compared as numbers, {5, 10} is greater than {5, 9}; {5, 1} is greater than {5} by length.
  // Equal lists are not greater, so the earlier entry keeps its slot.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i]) return a[i] > b[i];
  return a.size() > b.size();
}

}  // namespace

// From gpt-5.1-codex and gpt-5.2-codex comes one row with value "codex", label "Codex" and
// sublabel "gpt-5.2-codex". Rows follow the first appearance of their key, even when a newer
// member replaces the entry later. Hidden entries are skipped before grouping, so they cannot
// become a family's newest.
std::vector<HarnessModelRow> codex_models_build_rows(const std::vector<CodexModelEntry>& entries) {
  struct Slot {
    std::string key;
    // Points into entries, which must stay unchanged until the rows are built.
    const CodexModelEntry* entry;
    std::vector<uint64_t> version;
    bool family;
  };
  std::vector<Slot> slots;
  // Holds positions in slots, not addresses, because the vector may move its elements as it grows.
  std::map<std::string, size_t> index;
  for (const auto& e : entries) {
    if (e.hidden) continue;
    auto fam = family_of(e.model);
    std::string key = fam ? fam->first : e.model;
    auto it = index.find(key);
    if (it == index.end()) {
      index.emplace(key, slots.size());
      slots.push_back(Slot{key, &e, fam ? fam->second : std::vector<uint64_t>{}, fam.has_value()});
    } else if (fam && version_greater(fam->second, slots[it->second].version)) {
      slots[it->second].entry = &e;
      slots[it->second].version = fam->second;
    }
  }
  std::vector<HarnessModelRow> rows;
  for (const auto& s : slots) {
    HarnessModelRow r;
    if (s.family) {
      r.value = s.key;
      r.label = s.key;
      // ASCII capitals lie 32 below their small letters: 'c' is 99 and becomes 'C', 67.
      if (!r.label.empty() && r.label[0] >= 'a' && r.label[0] <= 'z') r.label[0] = static_cast<char>(r.label[0] - 32);
      r.sublabel = s.entry->model;
    } else {
      // No sublabel is set here, so harness_model_lookup answers with the value itself.
      r.value = s.entry->model;
      r.label = s.entry->model;
    }
    r.efforts = s.entry->efforts;
    r.default_effort = s.entry->default_effort;
    rows.push_back(std::move(r));
  }
  return rows;
}

// The kind of failure is lost here: no exchange and no usable reply both give none. An empty list
// is still a result.
std::optional<std::vector<HarnessModelRow>> codex_models_fetch_local(const CodexExchangeOptions& opts) {
  auto lines = codex_models_exchange_local(opts);
  if (!lines) return std::nullopt;
  auto entries = codex_models_reply_entries(*lines);
  if (!entries) return std::nullopt;
  return codex_models_build_rows(*entries);
}

// Runs codex as a co-process, sends it the three messages and echoes its lines until one contains
// "id":2, then kills it. That text match only ends the loop; codex_models_reply_entries checks the
// id properly.
std::string codex_models_host_script() {
  auto strip = [](std::string s) {
    // The messages stand between single quotes in the script, where a quote inside one would end
    // the shell word early.
    std::erase(s, '\'');
    return s;
  };
  // printf repeats its format for each argument, so one call sends three lines. IFS= and -r keep
  // leading blanks and backslashes of the output as they are, which the JSON parse afterwards
  // relies on.
  return "coproc codex_ms { codex app-server 2>/dev/null; }; printf '%s\\n' '" +
         strip(codex_models_initialize_request()) + "' '" + strip(std::string(kCodexModelsInitialized)) + "' '" +
         strip(codex_models_list_request()) +
         "' >&\"${codex_ms[1]}\"; while IFS= read -r line <&\"${codex_ms[0]}\"; do printf '%s\\n' \"$line\"; case "
         "\"$line\" in *'\"id\":2'*) break;; esac; done; kill \"$codex_ms_PID\" 2>/dev/null";
}

std::optional<std::vector<HarnessModelRow>> codex_models_probe_script(const transport::HostTransport& target) {
  auto out = transport::transport_run_script(target, codex_models_host_script(), 600);
  if (!out) return std::nullopt;
  std::vector<std::string> lines;
  for (auto line : text::lines(*out)) lines.emplace_back(line);
  auto entries = codex_models_reply_entries(lines);
  if (!entries) return std::nullopt;
  return codex_models_build_rows(*entries);
}

std::expected<std::string, CodexModelsFailure> codex_version_local(const std::string& program) {
  platform::Command cmd = transport::spawn_gate_check(program);
  cmd.args.push_back("--version");
  kit::SubprocessOptions o{std::chrono::seconds(20), std::chrono::seconds(1), 1 << 20, 1 << 20, false, false};
  auto run = kit::subprocess_run(cmd, std::string_view(), o);
  if (!run) {
    // Only a spawn error tells a missing program from one that could not be started; any other run
    // error, and a non-zero exit below, counts as notInstalled.
    if (run.error().kind == kit::RunError::Kind::Spawn)
      return std::unexpected(run.error().error == std::errc::no_such_file_or_directory
                                 ? CodexModelsFailure::notInstalled
                                 : CodexModelsFailure::spawnFailed);
    return std::unexpected(CodexModelsFailure::notInstalled);
  }
  if (run->exit_code != 0) return std::unexpected(CodexModelsFailure::notInstalled);
  return codex_version_word(text::utf8_lossy(run->out.bytes));
}

// "codex-cli 0.42.1" with a newline after it gives "0.42.1"; "1.2", "1..2" and "1.2.3-beta" give
// "unparsed".
std::string codex_version_word(std::string_view output) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t end = output.size();
  while (end > 0 && space(output[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !space(output[start - 1])) --start;
  std::string_view word = output.substr(start, end - start);
  if (word.empty()) return "unparsed";
  int dots = 0;
  size_t run = 0;
  for (char c : word) {
    if (c == '.') {
      if (run == 0) return "unparsed";
      ++dots;
      run = 0;
    } else if (c >= '0' && c <= '9') {
      ++run;
    } else {
      return "unparsed";
    }
  }
  // The loop has checked the digits before each dot; the run after the last dot is checked here,
  // which rejects "1.2.".
  if (dots != 2 || run == 0) return "unparsed";
  return std::string(word);
}

CodexModelCache& codex_model_cache() {
  static CodexModelCache* cache = new CodexModelCache();  // outlives every caller
  return *cache;
}

std::optional<CachedModels> codex_models_cached(const std::string& host_key, const std::string& version,
                                                const CodexModelsFetch& fetch, CodexModelCache& cache) {
  auto key = std::make_pair(host_key, version);
  {
    // A hit is copied while the lock is held, so later changes to the map do not reach the
    // caller's rows.
    std::lock_guard lk(cache.mu);
    if (auto it = cache.rows.find(key); it != cache.rows.end()) return CachedModels{it->second, true};
  }
  // Two callers that miss at the same time both fetch, and the later store replaces the earlier
  // one.
  auto rows = fetch();
  if (!rows) return std::nullopt;
  {
    std::lock_guard lk(cache.mu);
    // Stored as a copy, since the return below moves the rows out.
    cache.rows[key] = *rows;
  }
  return CachedModels{std::move(*rows), false};
}

namespace {

// Gives none for a null as well as for a missing key, because harness_model_row_to_json writes an
// absent optional as null.
std::optional<std::string> row_text(const bj::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return std::nullopt;
}

// A row back from the catalogue entry harness_model_row_to_json made.
HarnessModelRow model_row_of_entry(const std::string& id, const bj::value& entry) {
  HarnessModelRow r;
  r.value = id;
  if (const auto* o = entry.if_object()) {
    r.label = row_text(*o, "label").value_or(id);
    r.sublabel = row_text(*o, "sublabel");
    r.default_effort = row_text(*o, "defaultEffort");
    if (const auto* e = o->if_contains("efforts"); e && e->is_array())
      for (const auto& x : e->as_array())
        if (x.is_string()) r.efforts.emplace_back(x.as_string());
  }
  return r;
}

// This PC's list, through the document layer's provider over the cache.
class LocalProvider final : public ModelListProvider {
 public:
  std::optional<std::vector<HarnessModelRow>> models(const std::optional<std::string>& host_id) const override {
    // Passes on only whether a host was named, not which one.
    auto catalogue = vuvudazid::codex_models_local(host_id.has_value(), codex_catalogue_source());
    if (!catalogue) return std::nullopt;
    std::vector<HarnessModelRow> rows;
    for (const auto& [id, entry] : *catalogue) rows.push_back(model_row_of_entry(id, entry));
    return rows;
  }
};

}  // namespace

const ModelListProvider& codex_models_local_provider() {
  static const LocalProvider provider;
  return provider;
}

std::optional<std::string> harness_model_lookup(const ModelListProvider& provider,
                                                const std::optional<std::string>& host_id, std::string_view model_id) {
  auto rows = provider.models(host_id);
  if (!rows) return std::nullopt;
  // With the rows above, "codex" gives "gpt-5.2-codex", and a standalone "gpt-5" gives "gpt-5".
  for (const auto& r : *rows)
    if (r.value == model_id) return r.sublabel ? *r.sublabel : r.value;
  return std::nullopt;
}

std::string harness_models_failed_line(std::string_view harness_id, std::string_view host_key) {
  return log::line_head(log::Level::warn, "harness_models.failed") + " harness=" + std::string(harness_id) +
         " host=" + log::word(host_key) + " reason=exchange";
}

vuvudazid::CodexCatalogueSource codex_catalogue_source() {
  vuvudazid::CodexCatalogueSource s;
  // Any failure to get the version becomes none, while "unparsed" passes through as a version.
  s.local_version = []() -> std::optional<std::string> {
    auto v = codex_version_local();
    if (!v) return std::nullopt;
    return *v;
  };
  // The label is the host part of the cache key. A changed version misses the cache and asks Codex
  // again.
  s.cached = [](std::string_view label, std::string_view version) -> std::optional<vuvudazid::CodexModelCatalogue> {
    auto got = codex_models_cached(std::string(label), std::string(version), [] { return codex_models_fetch_local(); });
    if (!got) return std::nullopt;
    vuvudazid::CodexModelCatalogue out;
    // Keyed by value, which model_row_of_entry takes back as the row's id.
    for (const auto& r : got->rows) out.emplace(r.value, harness_model_row_to_json(r));
    return out;
  };
  return s;
}

}  // namespace quorrin::harness
