// The model pickers' lists and the harness settings sheets of the chat pane.
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstdlib>

#include "base/json/write.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "plugin/engines/distro_commands.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/engines/engines_state.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/kernel/document_edit.h"
#include "plugin/engine_link/requests.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/agents/scans.h"
#include "plugin/chat/claude_settings.h"
#include "plugin/chat/muse_config.h"
#include "plugin/chat/owner_handover.h"
#include "plugin/chat/side_commands.h"
#include "plugin/harness/codex_models.h"
#include "plugin/harness/claude_config.h"
#include "plugin/harness/claude_subset.h"
#include "plugin/harness/descriptor.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/transport.h"
#include "base/text/digits.h"

namespace quorrin::agents::chat {

namespace bj = boost::json;
namespace stdfs = std::filesystem;
namespace pc = protocol::client;

// Answers the model pickers and the harness settings sheets of the chat pane. Model rows come from
// the built-in descriptor for every harness but Codex, whose list is probed live where it runs and
// passes through a cache. Codex's feature flags are listed and set by an exchange with the engine
// client that serves the agent, after checks that it can answer. Claude Code's settings go through
// three steps: an ordered list of scope files, a reader that yields each file's state, and a pick
// that takes the first scope holding a key. The installer at the end binds these runs to their
// command names.
std::chrono::milliseconds codex_config_wait() {
  // The environment is read on the first call and the result kept for the life of the process, so
  // a test has to set the variable before anything asks for the wait.
  static const std::chrono::milliseconds wait = [] {
    if (const char* v = std::getenv("QUORRIN_TEST_CODEX_CONFIG_WAIT_MS")) return std::chrono::milliseconds(std::atoll(v));
    return std::chrono::milliseconds(el::kCodexConfigWait);
  }();
  return wait;
}

namespace {

// ---- the model lists ----

struct HostFound {
  // Kept as an expected inside the result so that a known host that cannot be resolved still
  // yields its label, which the caller needs for its log line.
  std::expected<transport::HostTarget, std::string> target;  // why it cannot be reached
  std::string label;
};

// The host of that id with its printable label: hostUnknown when the
// document has none.
std::expected<HostFound, std::string> side_host_target(AppState& st, std::string_view host_id) {
  auto& cell = st.vuvudazid->document;
  // The host is copied out under the lock, so resolving its target below runs without holding the
  // document's mutex.
  std::optional<vz::Host> host;
  {
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) return std::unexpected(std::string(kDocumentPoisoned));
    for (const auto& h : cell.doc.hosts)
      if (h.id == host_id) host = h;
  }
  if (!host) return std::unexpected(std::string("hostUnknown"));
  // An unreachable target does not fail the look-up; only a poisoned document or an unknown id
  // does. The label falls back to the alias when it is empty.
  return HostFound{transport::host_target_resolve(*host), host->label.empty() ? host->alias : host->label};
}

// The result is a view into the caller's text and lives only as long as that text. Input of
// nothing but blanks gives an empty view.
std::string_view side_trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The transport gives only a text, so the kind of failure is read from its wording: "ssh timed
// out" becomes timeout, while a text with neither phrase, an empty one included, becomes
// unreachable.
harness::CodexModelsFailure host_run_failure(const std::string& err) {
  return err.find("timed out") != std::string::npos || err.find("timeout") != std::string::npos
             ? harness::CodexModelsFailure::timeout
             : harness::CodexModelsFailure::unreachable;
}

bj::value models_answer(std::vector<harness::HarnessModelRow> rows, std::string_view source,
                        std::optional<std::string> version) {
  return answer_value(HarnessModels{std::move(rows), std::string(source), std::move(version)});
}

}  // namespace

// Errors are kept for a bad request: an unknown harness word, or a host that cannot be looked up.
// A Codex that is not installed, not reachable or gives no list is still a successful answer, with
// no rows, the source "live" and no version.
std::expected<bj::value, std::string> chat_harness_models_run(AppState& st, std::string_view kind,
                                                             const std::optional<std::string>& host_id) {
  const harness::HarnessDescriptor* d = harness::harness_descriptor_for_id(kind);
  if (!d) return std::unexpected(std::string("harnessInvalidValue"));
  // The other harnesses answer from their descriptor and return here, so `host_id` is neither used
  // nor checked for them.
  if (d->id() != "codex") {
    std::vector<harness::HarnessModelRow> rows;
    std::vector<std::string> efforts;
    // The efforts belong to the harness, not to the model: each row gets the same list, and only
    // the default effort is asked per model.
    for (const auto& e : d->efforts()) efforts.emplace_back(e.id);
    for (const auto& m : d->models()) {
      harness::HarnessModelRow r;
      r.value = m.id;
      r.label = m.label;
      if (m.badge) r.sublabel = std::string(*m.badge);
      r.efforts = efforts;
      r.default_effort = std::string(d->default_effort_for(m.id));
      rows.push_back(std::move(r));
    }
    return models_answer(rows, "static", std::nullopt);
  }

  using harness::CodexModelsFailure;
  std::string label = "local";
  std::expected<std::string, CodexModelsFailure> version = std::unexpected(CodexModelsFailure::notInstalled);
  // Set only once a host's target is resolved, and later decides where `fetch` probes. A host
  // without a target leaves it empty, but then `version` holds an error and the early return below
  // keeps `fetch` from asking this machine in the host's place.
  std::optional<transport::HostTransport> remote;
  if (!host_id) {
    version = harness::codex_version_local();
  } else {
    auto h = side_host_target(st, *host_id);
    if (!h) return std::unexpected(h.error());
    label = h->label;
    std::expected<std::string, std::string> out = std::unexpected(std::string());
    if (h->target) {
      remote = transport::HostTransport{h->target->ssh};
      out = transport::transport_run_script(*remote, "codex --version 2>/dev/null", 600);
    } else {
      // The resolve error takes the place of a script error, so both are sorted by the same
      // wording test just below.
      out = std::unexpected(h->target.error());
    }
    // Three outcomes in order: the script failed, it printed nothing but blanks (stderr is
    // discarded, so this counts as not installed), or its output is searched for the version word,
    // which may fail in turn.
    if (!out) version = std::unexpected(host_run_failure(out.error()));
    else if (side_trim(*out).empty()) version = std::unexpected(CodexModelsFailure::notInstalled);
    else version = harness::codex_version_word(*out);
  }
  // Logs the reason and gives the empty live answer; the page sees no error, only a list without
  // rows.
  auto failed = [&](CodexModelsFailure why) -> bj::value {
    kit::warn("harness_models.failed").kv("harness", d->id()).kv("host", label)
        .kv("reason", harness::codex_models_failure_word(why));
    return models_answer({}, "live", std::nullopt);
  };
  // Has to come before the cache is asked, because the version is dereferenced there.
  if (!version) return failed(version.error());

  // Captures `remote` by reference and is handed to the cache call as the way to obtain rows; an
  // empty optional means the probe gave no list.
  auto fetch = [&]() -> std::optional<std::vector<harness::HarnessModelRow>> {
    return remote ? harness::codex_models_probe_script(*remote) : harness::codex_models_fetch_local();
  };
  auto got = harness::codex_models_cached(label, *version, fetch);
  if (!got) {
    log::write_line(harness::harness_models_failed_line(d->id(), label));
    // The version is known at this point but is left out, so the answer has the same shape as the
    // one `failed` gives.
    return models_answer({}, "live", std::nullopt);
  }
  kit::info("harness_models.read").kv("harness", d->id()).kv("host", label).kv("version", *version)
      .kv("rows", got->rows.size()).kv("cached", got->cached);
  return models_answer(got->rows, "live", *version);
}

namespace {

// ---- Codex's feature flags, through the engine ----

el::ClientRef codex_serving_client(const el::ClientRef& link, std::string_view agent_id) {
  // The order decides who is asked: a peer that owns the agent, then a retiring client that still
  // holds it, and the link itself only when neither exists.
  if (auto owner = el::engine_link_find_peer_owner(*link, agent_id)) return owner;
  if (auto retiring = engine_link::engine_link_find_retiring_owner(*link, agent_id)) return retiring;
  return link;
}

// The gates before an exchange: the refusal word, or the client to ask.
std::expected<el::ClientRef, std::string> codex_config_gates(AppState& st, const std::string& agent_id,
                                                             const std::function<void(std::string_view)>& refused) {
  // A missing link is returned without calling `refused`, so the callers log only the two refusals
  // further down.
  auto link = engine_link_for_agent(st, agent_id);
  if (!link) return std::unexpected(std::string("tillerd not connected"));
  el::ClientRef client = codex_serving_client(link, agent_id);
  // The features are those of the client that would get the request, not of the link, since the
  // two can be different clients.
  auto features = el::engine_link_features(*client);
  if (std::find(features.begin(), features.end(), "codexConfig") == features.end()) {
    refused("codexConfigUnsupported");
    return std::unexpected(std::string("codexConfigUnsupported"));
  }
  // Knowledge of the agent on either the serving client or the link is enough, as is a retiring
  // owner. With none of them there is no child to ask, and the exchange is refused before anything
  // is sent.
  bool served = el::engine_link_agent_known(*client, agent_id) || el::engine_link_agent_known(*link, agent_id) ||
                engine_link::engine_link_find_retiring_owner(*link, agent_id) != nullptr;
  if (!served) {
    refused("noChild");
    return std::unexpected(std::string("noChild"));
  }
  // The owner is looked up again rather than reusing `client`, so that a handover during the
  // checks is reflected in the client returned.
  return codex_serving_client(link, agent_id);
}

// Waits for the reply up to `codex_config_wait()`, so it belongs on a thread that may block. An
// empty error text is replaced, so the log and the page have a reason to show.
std::expected<bj::value, std::string> codex_exchange(el::EngineClient& c, const std::string& agent_id,
                                                     protocol::CodexConfigOp op) {
  auto r = el::engine_link_codex_config(c, agent_id, std::move(op), codex_config_wait());
  if (!r && r.error().empty()) return std::unexpected(std::string("The request failed."));
  return r;
}

}  // namespace

// The flags of a reply: the elements that carry a name, a state and a stage.
bj::array codex_config_entries(const bj::value& reply) {
  std::vector<CodexConfigEntry> out;
  // A reply that is no object, or whose "data" is missing or not an array, leaves the list empty;
  // it is not treated as an error.
  const bj::value* data = reply.is_object() ? reply.get_object().if_contains("data") : nullptr;
  if (data && data->is_array()) {
    for (auto& e : codex_config_entry_read(data->get_array()))
      out.push_back({std::move(e.name), std::move(e.display_name), std::move(e.description), e.enabled,
                     std::move(e.stage)});
  }
  return answer_value(out).as_array();
}

namespace {

// Context first, then the gates, then the exchange: each step returns its own error text, and
// nothing is sent to the engine until the first two have passed.
std::expected<bj::value, std::string> chat_codex_config_run(AppState& st, const std::string& project_id,
                                                           const std::string& agent_id) {
  auto ctx = chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(ctx.error());
  auto client = codex_config_gates(st, agent_id, [&](std::string_view word) {
    kit::info("gui.codex_config").kv("agent", agent_id).kv("sent", false).kv("outcome", word);
  });
  if (!client) return std::unexpected(client.error());
  auto reply = codex_exchange(**client, agent_id, protocol::codex_config_op::List{});
  if (!reply) {
    kit::warn("gui.codex_config").kv("agent", agent_id).kv("outcome", "refused").kv("reason", reply.error());
    return std::unexpected(reply.error());
  }
  bj::array entries = codex_config_entries(*reply);
  kit::info("gui.codex_config").kv("agent", agent_id).kv("keys", entries.size());
  return entries;
}

std::expected<bj::value, std::string> chat_codex_config_set_run(AppState& st, const std::string& project_id,
                                                               const std::string& agent_id, const std::string& key,
                                                               bool enabled) {
  auto ctx = chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(ctx.error());
  // The key is checked before a client is even looked up, so a refused key never reaches the
  // engine.
  if (!harness::codex_config_feature_key_check(key)) {
    kit::warn("gui.codex_config_set").kv("agent", agent_id).kv("keys", key).kv("outcome", "harnessInvalidValue");
    return std::unexpected(std::string("harnessInvalidValue"));
  }
  auto client = codex_config_gates(st, agent_id, [&](std::string_view word) {
    kit::info("gui.codex_config_set").kv("agent", agent_id).kv("keys", key).kv("outcome", word);
  });
  if (!client) return std::unexpected(client.error());
  auto reply = codex_exchange(**client, agent_id, protocol::codex_config_op::Set{key, enabled});
  if (!reply) {
    kit::warn("gui.codex_config_set").kv("agent", agent_id).kv("keys", key).kv("outcome", "refused")
        .kv("reason", reply.error());
    return std::unexpected(reply.error());
  }
  kit::info("gui.codex_config_set").kv("agent", agent_id).kv("keys", key).kv("outcome", "ok");
  // Success carries no data: null is the answer of a command declared as returning void.
  return nullptr;
}

// ---- Claude Code's settings files ----

const bj::value* claude_path_find(const bj::value& doc, const std::vector<std::string>& path) {
  // The pointer returned leads into `doc` and is valid only while that document lives unchanged.
  // With {"a":{"b":1}} the path a, b gives the 1, the path a, c gives null, and an empty path
  // gives the whole document.
  const bj::value* cur = &doc;
  for (const auto& k : path) {
    // A scalar or array in the middle of the path ends the search as not found, because only
    // objects have members to step into.
    if (!cur->is_object()) return nullptr;
    cur = cur->get_object().if_contains(k);
    if (!cur) return nullptr;
  }
  return cur;
}

}  // namespace

// The order of the list is the precedence: `claude_settings_pick` lets the first scope with a
// value win, so moving an entry changes which file decides. The host script lists its files in
// this same order.
std::vector<ClaudeScopeFile> claude_scope_files(const harness::SettingsFileStore& store,
                                                const std::optional<std::string>& project_folder,
                                                const std::optional<std::string>& config_dir, const std::string& home) {
  std::vector<ClaudeScopeFile> out;
  if (project_folder) {
    out.push_back({store.join(*project_folder, {".claude", "settings.local.json"}), "projectLocal"});
    out.push_back({store.join(*project_folder, {".claude", "settings.json"}), "project"});
  }
  // With a config folder both files sit directly in it. Without one they part: settings.json lies
  // under the home's .claude folder, .claude.json in the home itself.
  if (config_dir) {
    out.push_back({store.join(*config_dir, {"settings.json"}), "user"});
    out.push_back({store.join(*config_dir, {".claude.json"}), "legacy"});
  } else {
    out.push_back({store.join(home, {".claude", "settings.json"}), "user"});
    out.push_back({store.join(home, {".claude.json"}), "legacy"});
  }
  return out;
}

// Returns one entry for each asked key that has a value, tagged with the scope it came from. Keys
// set nowhere are left out, so the result can be shorter than `keys` and positions do not match.
std::vector<SettingEntry> claude_settings_pick(const ClaudeScopeReader& read,
                                               const std::vector<ClaudeScopeFile>& scopes,
                                               const std::vector<std::string>& keys, const ClaudeStorageMap& storage) {
  // Each file is parsed once for all keys.
  std::vector<std::pair<bj::value, std::string>> docs;
  for (const auto& s : scopes) {
    auto state = read(s.path);
    const auto* text = std::get_if<vz::SettingsText>(&state);
    // A file that is absent, unreadable or not valid JSON is passed over, so a broken project file
    // lets the user scope answer instead of failing the whole read.
    if (!text) continue;
    boost::system::error_code ec;
    bj::value v = bj::parse(text->text, ec);
    if (ec) continue;
    docs.emplace_back(std::move(v), s.scope);
  }
  std::vector<SettingEntry> out;
  // At most 500 keys are looked up; with 620 asked, the last 120 get no entry.
  const size_t n = std::min<size_t>(keys.size(), 500);
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = keys[i];
    auto paths = claude_settings_key_paths(name);
    // The caller's storage map counts only for a key whose built-in path is just its own name. Its
    // path goes in front and the plain name stays as fallback: for key x stored at a, b the paths
    // tried are a.b, then x.
    if (paths.size() == 1 && paths[0] == std::vector<std::string>{name}) {
      if (auto it = storage.find(name);
          it != storage.end() && !it->second.empty() && it->second != std::vector<std::string>{name})
        paths.insert(paths.begin(), it->second);
    }
    bool found = false;
    // Scopes are the outer loop and paths the inner one, so a fallback path in the project file
    // beats the preferred path in the user file.
    for (const auto& [doc, scope] : docs) {
      for (const auto& p : paths) {
        const bj::value* v = claude_path_find(doc, p);
        // A JSON null counts as not set and the search goes on to the next path or scope; false, 0
        // and an empty string are values and end it.
        if (!v || v->is_null()) continue;
        out.push_back(SettingEntry{name, *v, scope});
        found = true;
        break;
      }
      if (found) break;
    }
  }
  return out;
}

// Builds the bash script whose output `claude_scopes_host_parse` takes apart: the home, one status
// line per file, then the contents without separators. Each file is read to one byte past the
// limit, so a longer one shows as BIG and its bytes are not kept. The two functions have to change
// together.
std::string claude_scopes_host_script(const std::optional<std::string>& project_folder) {
  auto q = [](const std::string& p) { return transport::transport_shell_quote(p); };
  std::string list;
  if (project_folder) {
    std::string base = *project_folder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // These come first, as in `claude_scope_files`: the status lines carry no path and are matched
    // to the scopes by position alone.
    list += q(base + "/.claude/settings.local.json") + " " + q(base + "/.claude/settings.json") + " ";
  }
  // The home stays a shell variable because it is known only on the host; the project paths are
  // known here and go in already quoted.
  list += "\"$h\"/'.claude/settings.json' \"$h\"/'.claude.json'";
  // One status line a file (M missing, U there but not a readable file, BIG,
  // FILE <bytes>), then the kept files' bytes one after the other: one
  // round trip, and the shell's own builtins only (bytes counted as bytes).
  return "set -u\nexport LC_ALL=C\nh=$HOME\nprintf '%s\\n' \"$h\"\nL=(" + list +
         ")\no=\nfor f in \"${L[@]}\"; do\n"
         "  if [ -f \"$f\" ] && [ -r \"$f\" ]; then c=; IFS= read -r -N " +
         std::to_string(harness::kRemoteSettingsMaxFile + 1) +
         " c < \"$f\" 2>/dev/null || true\n"
         "    if [ ${#c} -gt " + std::to_string(harness::kRemoteSettingsMaxFile) +
         " ]; then echo BIG; else echo \"FILE ${#c}\"; o+=$c; fi\n"
         "  elif [ -e \"$f\" ]; then echo U; else echo M; fi\ndone\nprintf '%s' \"$o\"\n";
}

// Fails only when the first line is not an absolute home path. Any trouble after that shows per
// file, as a state in `files`, and the result is still returned.
std::expected<ClaudeHostScopes, Failure> claude_scopes_host_parse(std::string_view out,
                                                                 const std::optional<std::string>& project_folder) {
  ClaudeHostScopes r;
  size_t nl = out.find('\n');
  if (nl == std::string_view::npos) return std::unexpected(Failure("remoteHomeUnknown"));
  r.home = std::string(side_trim(out.substr(0, nl)));
  if (r.home.empty() || r.home.front() != '/') return std::unexpected(Failure("remoteHomeUnknown"));
  out.remove_prefix(nl + 1);
  harness::ThisPcSettingsStore joiner;  // plain "/" joins, as the host's paths are
  // No config folder is passed, since the script looks only under the home. `project_folder` has
  // to be the value the script was built with, or the lines would be matched to the wrong files.
  r.scopes = claude_scope_files(joiner, project_folder, std::nullopt, r.home);
  std::vector<std::optional<size_t>> sizes;
  for (const auto& s : r.scopes) {
    size_t e = out.find('\n');
    std::string_view line = out.substr(0, e);
    // With no newline left the rest is taken as the last line. Further scopes then read an empty
    // line and stay unreadable.
    out.remove_prefix(e == std::string_view::npos ? out.size() : e + 1);
    std::optional<size_t> size;
    // "FILE " is 5 characters, so a length of 6 to 24 leaves 1 to 19 digits, a number that fits in
    // 64 bits. "FILE 12" gives 12; BIG and U give no size.
    if (line.starts_with("FILE ") && line.size() > 5 && line.size() < 25) {
      size = text::digits_value(line.substr(5));
    }
    // Unreadable until its bytes are taken below.
    if (line == "M") r.files[s.path] = vz::SettingsAbsent{};
    else r.files[s.path] = vz::SettingsUnreadable{};
    sizes.push_back(size);
  }
  // A file that changed between its size and its bytes makes the split
  // unsure: every file counts as unreadable then.
  size_t total = 0;
  for (const auto& n : sizes)
    if (n) total += *n;
  // With sizes 12 and 30 exactly 42 bytes have to remain. With 41 or 43 no text is taken, files
  // marked M stay absent and the others stay unreadable.
  if (total != out.size()) return r;
  for (size_t i = 0; i < r.scopes.size() && i < sizes.size(); ++i) {
    if (!sizes[i]) continue;
    std::string text(out.substr(0, *sizes[i]));
    // The bytes are dropped from the front whether or not the text proves valid, so the next file
    // starts at its own first byte. Text that is not UTF-8 leaves its file unreadable.
    out.remove_prefix(*sizes[i]);
    if (text::utf8_valid(text)) r.files[r.scopes[i].path] = vz::SettingsText{std::move(text)};
  }
  return r;
}

// Takes one of three roads: an agent on a host is read by script there, a bare one from this
// machine's files directly, any other by the same script in this PC's distribution. All three end
// in `claude_settings_pick`, so precedence is the same everywhere.
std::expected<std::vector<SettingEntry>, Failure> chat_claude_config_read(AppState& st, const std::string& project_id,
                                                                         const std::string& agent_id,
                                                                         const std::vector<std::string>& keys,
                                                                         const ClaudeStorageMap& storage) {
  auto ctx = chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(Failure(ctx.error()));
  const vz::Agent& a = ctx->agent;
  // An empty `host` means this PC's distribution and only changes which warning is logged; the
  // script, its parsing and the pick are the same.
  auto over_host = [&](transport::HostTransport t, std::string_view host,
                       std::optional<std::string> folder) -> std::expected<std::vector<SettingEntry>, Failure> {
    auto out = transport::transport_run_script(t, claude_scopes_host_script(folder), 20);
    std::expected<ClaudeHostScopes, Failure> read = std::unexpected(Failure(out ? std::string() : out.error()));
    if (out) read = claude_scopes_host_parse(*out, folder);
    if (!read) {
      // This PC's distribution has its own line; a host's names the host.
      if (host.empty()) kit::warn("gui.config_this_pc").kv("outcome", "failed").kv("error", read.error().chain());
      else kit::warn("gui.config_remote").kv("host", host).kv("outcome", "failed").kv("error", read.error().chain());
      return std::unexpected(read.error());
    }
    // Serves the states fetched by the one script run, so picking causes no further round trips. A
    // path not in the map reads as absent.
    auto reader = [&](const std::string& path) -> vz::SettingsFileState {
      auto it = read->files.find(path);
      return it == read->files.end() ? vz::SettingsFileState(vz::SettingsAbsent{}) : it->second;
    };
    return claude_settings_pick(reader, read->scopes, keys, storage);
  };
  // Tested before `bare`, so an agent with a host id is read on its host whatever its bare flag
  // says.
  if (a.host_id) {
    auto h = gui_config_host_transport(st, *a.host_id);
    if (!h) return std::unexpected(Failure(h.error()));
    // Without a clone path the project scopes are left out, and only the user and legacy files of
    // the host's home are read.
    std::optional<std::string> folder;
    if (a.clone_path) folder = a.clone_path->string();
    return over_host(h->transport, *a.host_id, folder);
  }
  // This PC's Linux side counts only once the app's distribution is known made.
  LocalSide side = distro_created_known() ? LocalSide::thisPc : LocalSide::notSetUp;
  kit::info("claude_cli.local_side").kv("side", local_side_word(side));
  // Comes before the check for the distribution, so a bare agent's settings can be read while no
  // distribution is set up.
  if (a.bare) {
    auto folder = chat_check_project_folder(*ctx);
    // A bare agent has to have its project folder; for the distribution's road below, a missing
    // one only narrows the scopes.
    if (!folder) return std::unexpected(Failure("projectFolderMissing"));
    std::optional<std::string> config_dir;
    if (st.folders) {
      if (auto agents = st.folders->private_dir("agents")) {
        stdfs::path dir = *agents / "bare-claude";
        std::error_code ec;
        // The private folder is created even though this is a read. If that fails, `config_dir`
        // stays empty and the user scopes come from HOME instead.
        stdfs::create_directories(dir, ec);
        if (!ec) config_dir = dir.string();
      }
    }
    const char* home = std::getenv("HOME");
    harness::ThisPcSettingsStore store;
    auto scopes = claude_scope_files(store, folder->string(), config_dir, home ? home : "");
    return claude_settings_pick([&](const std::string& path) { return store.read(path); }, scopes, keys, storage);
  }
  if (side != LocalSide::thisPc) return std::unexpected(Failure("thisPcOnly"));
  std::optional<std::string> folder;
  // The checked project folder is preferred and the clone path is second. With neither, the script
  // covers the home's two files only.
  if (auto f = chat_check_project_folder(*ctx)) folder = f->string();
  else if (a.clone_path) folder = a.clone_path->string();
  return over_host(transport::transport_this_pc_wsl(), {}, folder);
}

namespace {

struct HarnessModelsArgs {
  std::string kind;
  // Left out, it means this machine; the Codex branch then runs the local version check and the
  // local fetch.
  std::optional<std::string> host_id;
};
// Ties the JSON names the page sends to the members: `hostId` may be absent, `kind` may not.
constexpr auto json_record(std::type_identity<HarnessModelsArgs>) {
  return json::record<HarnessModelsArgs>("gui_harness_models", json::field("kind", &HarnessModelsArgs::kind),
                                         json::field("hostId", &HarnessModelsArgs::host_id, json::optional));
}

struct CodexConfigSetArgs {
  std::string project_id;
  std::string agent_id;
  std::string key;
  bool enabled = false;
};
// All four fields are required, `enabled` included, so the false it starts with does not stand in
// for a value left out of the request.
constexpr auto json_record(std::type_identity<CodexConfigSetArgs>) {
  return json::record<CodexConfigSetArgs>("gui_codex_config_set",
                                          json::field("projectId", &CodexConfigSetArgs::project_id),
                                          json::field("agentId", &CodexConfigSetArgs::agent_id),
                                          json::field("key", &CodexConfigSetArgs::key),
                                          json::field("enabled", &CodexConfigSetArgs::enabled));
}

struct ClaudeConfigArgs {
  std::string project_id;
  std::string agent_id;
  std::vector<std::string> keys;
  // The page's own paths for keys the built-in table does not place; without it an empty map is
  // used.
  std::optional<ClaudeStorageMap> storage;
};
constexpr auto json_record(std::type_identity<ClaudeConfigArgs>) {
  return json::record<ClaudeConfigArgs>("gui_claude_config", json::field("projectId", &ClaudeConfigArgs::project_id),
                                        json::field("agentId", &ClaudeConfigArgs::agent_id),
                                        json::field("keys", &ClaudeConfigArgs::keys),
                                        arg_field(json::field("storage", &ClaudeConfigArgs::storage, json::optional), ArgKind::TextPathsOpt));
}

}  // namespace

// Every handler registered here has a blocking body, since the runs wait on hosts, engines or
// files. The type given to `returns` has to match what the run answers.
void harness_config_commands_install(Dispatcher& d) {
  // A live list may wait long for a host's codex: off the main thread.
  d.declare<HarnessModelsArgs>(
      "gui_harness_models", RunOn::Main,
      [](const Call& c, HarnessModelsArgs a) -> CommandResult {
        return chat_harness_models_run(c.state, a.kind, a.host_id);
      },
      Dispatcher::Body::Blocking)
      .returns<HarnessModels>();

  d.declare<ProjectAgentArgs>(
      "gui_codex_config", RunOn::AsyncBlocking,
      [](const Call& c, ProjectAgentArgs a) -> CommandResult {
        return chat_codex_config_run(c.state, a.project_id, a.agent_id);
      },
      Dispatcher::Body::Blocking)
      .returns<std::vector<CodexConfigEntry>>();

  d.declare<CodexConfigSetArgs>(
      "gui_codex_config_set", RunOn::AsyncBlocking,
      [](const Call& c, CodexConfigSetArgs a) -> CommandResult {
        return chat_codex_config_set_run(c.state, a.project_id, a.agent_id, a.key, a.enabled);
      },
      Dispatcher::Body::Blocking)
      .returns<void>();

  // The settings keys and their choices live in the page.
  // The Windows user's skills, plugins and status line into the
  // distribution's ~/.claude.
  d.declare(
      "claude_subset_sync", RunOn::AsyncBlocking, {},
      [](const Call&) -> CommandResult {
        auto n = harness::claude_subset_sync_run(transport::transport_this_pc_wsl());
        // The error is passed on as it stands; a successful run answers with its counts.
        if (!n) return std::unexpected(n.error());
        return answer_value(*n);
      },
      Dispatcher::Body::Blocking)
      .returns<harness::ClaudeSubsetCount>();
  // Answers null to every call and reads nothing.
  d.declare(
      "gui_claude_config_schema", RunOn::AsyncBlocking, {}, [](const Call&) -> CommandResult { return nullptr; }, Dispatcher::Body::Blocking).returns<void>();

  d.declare<ClaudeConfigArgs>(
      "gui_claude_config", RunOn::AsyncBlocking,
      [](const Call& c, ClaudeConfigArgs a) -> CommandResult {
        auto r = chat_claude_config_read(c.state, a.project_id, a.agent_id, a.keys, a.storage.value_or(ClaudeStorageMap{}));
        // The command's error is a plain text, so the whole chain of the failure is flattened into
        // it, causes included.
        if (!r) return std::unexpected(r.error().chain());
        // The entries are written as text first and parsed back into the JSON value that the
        // command answers with; a failure to write them is returned as the command's error.
        auto text = setting_entries_to_json(*r);
        if (!text) return std::unexpected(text.error());
        boost::system::error_code ec;
        return bj::parse(*text, ec);
      },
      Dispatcher::Body::Blocking)
      .returns<std::vector<SettingEntry>>();
}

}  // namespace quorrin::agents::chat
