// The small reads of the chat pane: a session's own title, the user's
// slash commands and skills, the mods' load statuses and the branch.
#include <boost/json/parse.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "base/json/write.h"
#include "base/os/os.h"
#include "base/text/space.h"
#include "base/text/utf8.h"
#include "engine/harness/claude/history/hydrate.h"
#include "kit/log.h"
#include "plugin/agents/drop_folder.h"
#include "plugin/agents/filters.h"
#include "plugin/clone/git.h"
#include "plugin/projects/project_commands.h"
#include "plugin/kernel/typed_args.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/chat/quota.h"
#include "plugin/chat/side_commands.h"
#include "plugin/harness/feature_matrix.h"
#include "plugin/ssh_config/ssh_config.h"
#include "plugin/vuvudazid/find.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/engines/engines_state.h"

namespace quorrin::agents::chat {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

namespace {

// The six ASCII white-space characters are listed here, so the answer does not depend on the C
// locale and a byte above 0x7F never counts as space.
bool side_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
std::string_view side_reads_trim(std::string_view s) {
  while (!s.empty() && side_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && side_space(s.back())) s.remove_suffix(1);
  return s;
}

// At most `cap` bytes of a file, or none when it cannot be read.
std::optional<std::string> side_read_head(const stdfs::path& p, size_t cap) {
  // A file shorter than `cap` ends the read with eof and fail set but not bad, so it is a normal
  // result; `gcount` then cuts the buffer to the bytes that arrived. The full `cap` is allocated
  // up front, so callers pass small caps.
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string buf(cap, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(cap));
  if (in.bad()) return std::nullopt;
  buf.resize(static_cast<size_t>(in.gcount()));
  return buf;
}

// Counts the bytes that do not continue a character (10xxxxxx). "é" is C3 A9: C3 counts, A9 does
// not, so the result is 1. The text is not checked for validity here.
size_t utf8_scalars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// ---- session titles ----

std::optional<SessionTitle> history_session_title(const stdfs::path& projects, const stdfs::path& cwd,
                                                  std::string_view session_id) {
  // The title lives in a folder named like the transcript without its extension: a transcript
  // `p/abc.jsonl` leads to `p/abc/custom-title.json`. Every failure from here on answers none
  // without a log line, so a caller cannot tell a missing title from a malformed one.
  auto transcript = history::find_transcript_for_session(projects, cwd.string(), session_id);
  if (!transcript) return std::nullopt;
  stdfs::path file = stdfs::path(*transcript).replace_extension() / "custom-title.json";
  // One open serves the checks and the read: a link is refused by the open
  // itself, and what is read is the file whose kind and size were checked.
  os::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat meta {};
  constexpr size_t kTitleFileMax = 65536;
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer, and the
  // regular-file test then turns it away. A file of exactly 65536 bytes still passes.
  if (::fstat(fd.get(), &meta) != 0 || !S_ISREG(meta.st_mode) || meta.st_size > static_cast<off_t>(kTitleFileMax))
    return std::nullopt;
  // Read to the end, bounded: a file that grew past the cap since the
  // check is no title.
  std::string text(kTitleFileMax + 1, '\0');
  // The buffer has one byte more than the cap, so that an oversized file shows itself: 65536 bytes
  // read is a full but allowed file, 65537 means there was more than the cap.
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    // A signal may interrupt the read before any byte arrives; that is a retry, while any other
    // error gives up the title.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kTitleFileMax) return std::nullopt;
  text.resize(got);
  boost::system::error_code jec;
  bj::value v = bj::parse(text, jec);
  if (jec || !v.is_object()) return std::nullopt;
  const bj::value* t = v.get_object().if_contains("customTitle");
  if (!t || !t->is_string()) return std::nullopt;
  // Trimmed before counting, so a title of white space alone has length 0 and is refused below.
  std::string_view title = text::trim_unicode_space(std::string_view(t->get_string().data(), t->get_string().size()));
  size_t n = utf8_scalars(title);
  // The limit is in scalar values, not bytes: 200 characters of three bytes each are 600 bytes and
  // still a title.
  if (n < 1 || n > 200) return std::nullopt;
  // The write time comes from the same `fstat` as the checks, so it belongs to the file that was
  // read. It is converted to the file clock because `chat_session_title_run` compares it with a
  // `last_write_time` value.
  auto written = std::chrono::file_clock::from_sys(
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(meta.st_mtim.tv_sec) + std::chrono::nanoseconds(meta.st_mtim.tv_nsec))));
  return SessionTitle{std::string(title), written};
}

namespace {

// No folders object and a failed lookup both become none; whether that is worth a log line is left
// to the caller.
std::optional<stdfs::path> side_data_dir(AppState& st) {
  if (!st.folders) return std::nullopt;
  auto d = st.folders->data_dir();
  if (!d) return std::nullopt;
  return *d;
}

// The last rename's time, when the marker is there as a plain file.
std::optional<stdfs::file_time_type> label_intent_marker_time(AppState& st, std::string_view agent_id) {
  // None means "no rename known", and the session's title is then shown. Faults are logged on the
  // way, so a title that reappears after a rename can be traced to an unreadable marker.
  auto data = side_data_dir(st);
  if (!data) {
    kit::warn("gui.label_intent_unavailable").kv("agent", agent_id).kv("err", "no data folder");
    return std::nullopt;
  }
  auto path = label_intent_marker_path(*data, agent_id);
  if (!path) {
    kit::warn("gui.label_intent_unavailable").kv("agent", agent_id).kv("err", path.error());
    return std::nullopt;
  }
  std::error_code ec;
  auto s = stdfs::symlink_status(*path, ec);
  // An absent marker is an ordinary state and stays quiet; only another error, such as a denied
  // permission, gets the WARN line.
  if (ec || s.type() == stdfs::file_type::not_found) {
    if (ec && ec != std::errc::no_such_file_or_directory)
      kit::warn("gui.label_intent_unavailable").kv("agent", agent_id).kv("err", ec.message());
    return std::nullopt;
  }
  // `last_write_time` follows links, so without this test a linked marker would lend the time of
  // its target.
  if (s.type() == stdfs::file_type::directory || s.type() == stdfs::file_type::symlink) return std::nullopt;
  auto t = stdfs::last_write_time(*path, ec);
  if (ec) {
    kit::warn("gui.label_intent_unavailable").kv("agent", agent_id).kv("err", ec.message());
    return std::nullopt;
  }
  return t;
}

}  // namespace

// Only an agent that cannot be loaded or a working folder that fails its check is an error.
// Everything after that answers null, which the page reads as "no title".
CommandResult chat_session_title_run(AppState& st, const std::string& project_id, const std::string& agent_id,
                                    const std::string& session_id) {
  auto ctx = chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(ctx.error());
  if (ctx->agent.host_id) return nullptr;
  auto cwd = chat_check_project_folder(*ctx);
  if (!cwd) return std::unexpected(cwd.error());
  // `projects` is where the transcripts lie and `folder` is the working folder as the harness
  // knows it. Both must come from the same side, since the transcript is looked up by the two
  // together.
  stdfs::path projects, folder = *cwd;
  if (ctx->agent.bare) {
    if (!st.folders) return nullptr;
    auto agents = st.folders->private_dir("agents");
    if (!agents) return nullptr;
    // A bare agent's transcripts are kept in the app's own `bare-claude` folder, so its working
    // folder needs no translation. The folder is created when missing, and a failure to do so
    // answers null.
    stdfs::path dir = *agents / "bare-claude";
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) return nullptr;
    projects = dir / "projects";
  } else {
    auto at = deploy::this_pc_harness_home(*st.get<EnginesState>().removals);
    if (!at) return nullptr;
    projects = at->claude_projects();
    // The harness may run under another home, where the same folder has another path; `cwd_of`
    // gives the form to look the transcript up by.
    folder = at->cwd_of(*cwd);
  }
  auto title = history_session_title(projects, folder, session_id);
  if (!title) return nullptr;
  auto marker = label_intent_marker_time(st, agent_id);
  // A tie goes to the user's own name: marker and title written at the same instant answer null, a
  // title written one second after the marker is shown.
  if (marker && *marker >= title->written) return nullptr;
  return bj::value(title->title);
}

namespace {

// ---- the user's slash commands and skills ----

std::string local_commands_unquote(std::string_view v) {
  // The size test keeps a lone quote as it is, since it would otherwise match itself as both ends.
  // Only one matching pair is removed and escapes inside are left alone: 'a b' gives a b, while
  // "a' stays unchanged.
  if (v.size() >= 2 && ((v.front() == '\'' && v.back() == '\'') || (v.front() == '"' && v.back() == '"')))
    return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

// The front matter's "description", as one line.
std::optional<std::string> local_command_description(std::string_view text) {
  std::vector<std::string_view> lines;
  // Splits at newlines and drops the carriage return of a CRLF ending. Text after the last newline
  // is a line too, so even an empty text yields one line.
  while (true) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // Front matter counts only when the very first line is the "---" fence; a fence further down is
  // body text.
  if (lines.empty() || side_reads_trim(lines[0]) != "---") return std::nullopt;
  // Engaged only while a block scalar is being collected, so an engaged but empty vector (a block
  // with no lines yet) differs from no description seen.
  std::optional<std::vector<std::string>> block;
  // Literal (`|`) and folded (`>`) blocks are treated alike, joined with single spaces: the lines
  // "  Runs" and "  the tests" become "Runs the tests". A block with nothing but space gives none.
  auto block_result = [&]() -> std::optional<std::string> {
    std::string joined;
    for (const auto& l : *block) {
      if (!joined.empty()) joined += ' ';
      joined += l;
    }
    std::string r(side_reads_trim(joined));
    if (r.empty()) return std::nullopt;
    return r;
  };
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // The closing fence ends the search, so a "description:" in the body is never taken.
    if (side_reads_trim(line) == "---") return block ? block_result() : std::nullopt;
    // The key must start in the first column, which leaves out a nested key of the same name. The
    // 12 skipped characters are "description:" itself.
    if (line.starts_with("description:")) {
      std::string_view value = side_reads_trim(line.substr(12));
      // Anything after the block sign is ignored, so `>-` and `|2` start a block just as `>` does;
      // the text comes from the lines that follow.
      if (!value.empty() && (value.front() == '|' || value.front() == '>')) {
        block.emplace();
        continue;
      }
      std::string d = local_commands_unquote(value);
      // An empty value settles the matter as none; later lines are not searched for a second key.
      if (d.empty()) return std::nullopt;
      return d;
    }
    if (block) {
      // An empty line or one without indentation ends the block, so the description is at most the
      // block's first paragraph.
      if (line.empty() || (line.front() != ' ' && line.front() != '\t')) return block_result();
      block->emplace_back(side_reads_trim(line));
    }
  }
  // Reached when no closing fence was seen, for example because the caller passed only the file's
  // first 8 KiB. A block collected so far still counts.
  if (block) return block_result();
  return std::nullopt;
}

// `is_regular_file` follows links, so a linked command file is accepted. A file called just ".md"
// has no extension in `std::filesystem` and is refused. `name` may be written even when the answer
// is false, so use it only after true.
bool local_md_name(const stdfs::path& p, std::string& name) {
  std::error_code ec;
  if (!stdfs::is_regular_file(p, ec) || p.extension() != ".md") return false;
  name = p.stem().string();
  return !name.empty() && text::utf8_valid(name);
}

// Leaves out hidden folders and names that could not be put into the JSON answer as UTF-8.
bool local_folder_name_ok(const std::string& n) { return !n.empty() && n[0] != '.' && text::utf8_valid(n); }

// A command or skill of the project's or the user's Claude folder.
struct LocalCommand {
  // The name without the slash; a command from a subfolder carries the folder before a colon, as
  // in "git:commit".
  std::string name;
  std::optional<std::string> description;
  std::string scope;  // "project" or "user"
};
constexpr auto json_record(std::type_identity<LocalCommand>) {
  return json::record<LocalCommand>("local command", json::field("name", &LocalCommand::name),
                                    json::field("description", &LocalCommand::description, json::optional,
                                                json::null_absent),
                                    json::field("scope", &LocalCommand::scope));
}

// Collects each root into a map of its own, merges the maps by name and only then opens files for
// descriptions, so shadowed entries are not read.
std::vector<LocalCommand> local_commands_discover(const stdfs::path& project_root,
                                                  const std::optional<stdfs::path>& user_root) {
  // One budget of entries over every folder the discovery lists.
  ssh_config::DirBudget budget{.remaining = 4000};
  // Keyed by name, which removes duplicates and also fixes the answer's order. The value is the
  // file to describe and its scope.
  std::map<std::string, std::pair<stdfs::path, std::string>> merged;
  // The order of the roots is their precedence: the merge below keeps the first entry of a name,
  // so the project must stay before the user.
  std::vector<std::pair<stdfs::path, const char*>> roots{{project_root, "project"}};
  if (user_root) roots.emplace_back(*user_root, "user");
  for (const auto& [root, scope] : roots) {
    // Skills are entered first and commands assigned over them, so within one root a command
    // replaces a skill of the same name.
    std::map<std::string, stdfs::path> mine;
    stdfs::path claude = root / ".claude";
    for (const auto& e : ssh_config::bounded_dir_list(claude / "skills", budget)) {
      std::error_code ec;
      std::string n = e.filename().string();
      // A skill is a folder with a SKILL.md in it, and it takes the folder's name whatever the
      // file says.
      if (!stdfs::is_directory(e, ec) || !local_folder_name_ok(n)) continue;
      if (!stdfs::is_regular_file(e / "SKILL.md", ec)) continue;
      mine[n] = e / "SKILL.md";
    }
    for (const auto& e : ssh_config::bounded_dir_list(claude / "commands", budget)) {
      std::error_code ec;
      auto s = stdfs::status(e, ec);
      if (ec) continue;
      // A file directly in `commands` is a command under its own name; only a folder goes on to
      // the listing below.
      if (s.type() != stdfs::file_type::directory) {
        std::string n;
        if (local_md_name(e, n)) mine[n] = e;
        continue;
      }
      std::string folder = e.filename().string();
      if (!local_folder_name_ok(folder)) continue;
      // Just one level is searched: `commands/git/commit.md` becomes "git:commit", while a folder
      // inside `git` is no regular file and is skipped.
      for (const auto& f : ssh_config::bounded_dir_list(e, budget)) {
        std::string n;
        if (local_md_name(f, n)) mine[folder + ":" + n] = f;
      }
    }
    // `emplace` leaves an existing key alone, so with `review` in both roots the project's file
    // and scope stay.
    for (auto& [n, p] : mine) merged.emplace(n, std::pair{p, std::string(scope)});
  }
  // Taken before the loop cuts the list. Either limit counts: more than 500 names, or a listing
  // budget that ran out and may have hidden entries.
  bool truncated = merged.size() > 500 || budget.truncated;
  std::vector<LocalCommand> out;
  for (const auto& [name, found] : merged) {
    if (out.size() == 500) break;
    std::optional<std::string> desc;
    // The 8 KiB cut can fall inside a multi-byte character, so the text is repaired first. A file
    // that cannot be read stays in the list without a description.
    if (auto head = side_read_head(found.first, 8192)) desc = local_command_description(text::utf8_lossy(*head));
    out.push_back({name, std::move(desc), found.second});
  }
  if (truncated)
    kit::warn("discovery.truncated").kv("kind", "commands").kv("entries", budget.visited).kv("results", out.size());
  return out;
}

}  // namespace

CommandResult chat_local_commands_run(AppState& st, const std::string& project_id, const std::string& agent_id) {
  auto ctx = chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(ctx.error());
  // Tested before the folder check, so a host's agent gets the empty list rather than an error
  // about a folder that is not on this PC.
  if (ctx->agent.host_id) {
    kit::debug("gui.local_commands").kv("agent", agent_id).kv("outcome", "skipped").kv("reason", "remote");
    return bj::array{};
  }
  auto folder = chat_check_project_folder(*ctx);
  if (!folder) return std::unexpected(folder.error());
  // The user's own come from the home the harness runs in; when that home
  // cannot be read only the working folder's are offered.
  auto at = deploy::this_pc_harness_home(*st.get<EnginesState>().removals);
  if (!at) kit::debug("gui.local_commands").kv("agent", agent_id).kv("outcome", "noUserRoot").kv("err", at.error());
  return answer_value(local_commands_discover(*folder, at ? std::optional(at->home) : std::nullopt));
}

// ---- mod statuses ----

std::string mod_status_safe_name(std::string_view s) {
  // Letters, digits and "-" stay, and each other character becomes a single "_" however many bytes
  // it has: "a.b" gives "a_b" and "é1" gives "_1". The result holds no dot, which
  // `mod_status_list` relies on.
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The length is read from the lead byte: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. A stray
    // continuation byte counts as one character.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    bool keep = len == 1 && (std::isalnum(c) || c == '-');
    out += keep ? static_cast<char>(c) : '_';
    // A sequence cut off at the end of the text would step past it; the minimum stops exactly at
    // the end.
    i += std::min(len, s.size() - i);
  }
  return out;
}

// A status record, or none when the text is not one.
std::optional<ModStatus> mod_status_record_read(std::string_view text) {
  auto r = json::from_text<ModStatus>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::vector<ModStatus> mod_status_list(const stdfs::path& dir, const std::string& agent_id) {
  // The dot closes the name, so agent "a1" does not pick up "a12.x.json".
  std::string prefix = mod_status_safe_name(agent_id) + ".";
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that is not there gives an empty list, and an error midway ends the loop with the
  // names found so far.
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (!mod_status_candidate(n) || !n.starts_with(prefix)) continue;
    names.push_back(n);
  }
  // Directory order is unspecified. Sorting here, with the stable sort below, gives records of
  // equal plugin and time the order of their file names.
  std::sort(names.begin(), names.end());
  std::vector<ModStatus> kept;
  for (const auto& n : names) {
    auto text = mod_status_file_read(dir / n);
    if (!text) {
      if (text.error() == ModFileFault::oversize) kit::warn("mod_status.oversize").kv("file", n);
      continue;
    }
    auto rec = mod_status_record_read(*text);
    // Two ids can share a safe name ("a.b" and "a_b" both give "a_b"), so the id inside the record
    // decides whose it is.
    if (!rec || rec->agent_id != agent_id) continue;
    kept.push_back(std::move(*rec));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const ModStatus& a, const ModStatus& b) {
    return std::tie(a.plugin, a.at) < std::tie(b.plugin, b.at);
  });
  return kept;
}

bool mod_status_candidate(std::string_view name) {
  return text::utf8_valid(name) && !name.starts_with('.') && name.ends_with(".json");
}

std::optional<stdfs::path> mod_status_agent_folder(AppState& st, const std::string& agent_id) {
  // Statuses count only for a local agent whose harness loads project mods
  // and whose folder is there.
  std::optional<vz::Agent> agent;
  std::string project_id;
  {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) return std::nullopt;
    if (const auto* p = vuvudazid::agent_project_find(cell.doc, agent_id)) {
      // A copy is taken, so nothing points into the document once the mutex is released. Both
      // lookups run under the same lock, so the agent is still in the project just found.
      agent = *vuvudazid::agent_find(*p, agent_id);
      project_id = p->id;
    }
  }
  if (!agent || agent->kind == vz::HarnessKind::unknown || agent->host_id) return std::nullopt;
  // Loading the context and checking the folder come last, after the tests that need only the
  // copied record.
  if (!harness::harness_feature_supported(agent->kind, "projectMods")) return std::nullopt;
  auto ctx = chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::nullopt;
  auto folder = chat_check_project_folder(*ctx);
  if (!folder) return std::nullopt;
  return *folder;
}

std::optional<stdfs::path> mod_status_dir(AppState& st) {
  // The mods' reports become what the page shows: a folder of this user's
  // alone, never a shared one another user could make first.
  if (auto data = side_data_dir(st)) return *data / "mod-status";
  return drop_folder_runtime_fallback("quorrin-mod-status");
}

std::optional<stdfs::path> chat_mod_status_dir_prepare(AppState& st) {
  // The folder comes from `mod_status_dir`, as it does for the reader, so launches and
  // `chat_mod_statuses_run` agree on the place. Change it there, not here.
  auto dir = mod_status_dir(st);
  if (!dir) {
    kit::warn("mod_status.dir_unavailable").kv("err", "no private folder");
    return std::nullopt;
  }
  if (auto ok = drop_folder_prepare(*dir); !ok) {
    kit::warn("mod_status.dir_unavailable").kv("dir", dir->string()).kv("err", ok.error());
    return std::nullopt;
  }
  return dir;
}

namespace {

bj::array chat_mod_statuses_run(AppState& st, const std::string& agent_id) {
  // Only whether a folder exists matters here; its path is not used, since the reports lie in the
  // mod-status folder.
  if (!mod_status_agent_folder(st, agent_id)) return {};
  auto dir = mod_status_dir(st);
  if (!dir) return {};
  bj::array out;
  for (const auto& r : mod_status_list(*dir, agent_id)) out.push_back(json::to_value(r));
  return out;
}

// ---- the branch ----

std::optional<std::string> branch_fallback(const stdfs::path& folder) {
  // Runs in the folder first asked about, not where the walk upwards ended, so git does its own
  // search for the repository.
  auto out = clone::clone_git_run(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!out) return std::nullopt;
  std::string_view t = side_reads_trim(*out);
  // git prints the word HEAD for a detached head, which is no branch name.
  if (t.empty() || t == "HEAD") return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<std::string> chat_branch_of_folder(const stdfs::path& folder) {
  // Climbs from the folder to the nearest `.git`, as git does, so a subfolder of a repository
  // answers too. `folder` itself is kept for the fallback.
  stdfs::path at = folder;
  stdfs::path git_dir;
  while (true) {
    stdfs::path dot = at / ".git";
    std::error_code ec;
    auto s = stdfs::status(dot, ec);
    // A `.git` that cannot be examined is treated like an absent one and the climb goes on.
    if (!ec && s.type() != stdfs::file_type::not_found) {
      if (s.type() == stdfs::file_type::directory) {
        git_dir = dot;
        break;
      }
      // A `.git` file, as linked worktrees and submodules have, holds a line such as "gitdir:
      // ../main/.git/worktrees/x" naming the real folder.
      auto text = side_read_head(dot, 1 << 16);
      if (!text) return branch_fallback(folder);
      std::string_view t = side_reads_trim(*text);
      if (t.size() <= 6 || !t.starts_with("gitdir:")) return branch_fallback(folder);
      stdfs::path target(std::string(side_reads_trim(t.substr(7))));
      // A relative target counts from the folder that holds the `.git` file, not from the
      // process's working folder.
      git_dir = target.is_absolute() ? target : at / target;
      break;
    }
    // The root is its own parent, which would loop forever without the second test. Reaching the
    // top means no repository, and git is not asked.
    if (!at.has_parent_path() || at.parent_path() == at) return std::nullopt;
    at = at.parent_path();
  }
  auto head = side_read_head(git_dir / "HEAD", 1 << 16);
  if (!head) return branch_fallback(folder);
  std::string_view h = side_reads_trim(*head);
  if (h.size() > 3 && h.starts_with("ref:")) {
    // "ref: refs/heads/feature/x" gives "feature/x": only the 11 characters of "refs/heads/" go
    // and later slashes stay. Another ref loses just "refs/", so "refs/remotes/o/m" gives
    // "remotes/o/m".
    std::string_view ref = side_reads_trim(h.substr(4));
    if (ref.starts_with("refs/heads/") && ref.size() > 10) ref.remove_prefix(11);
    else if (ref.starts_with("refs/")) ref.remove_prefix(5);
    // "refs/heads/" with nothing after it leaves an empty name, which git is asked to settle.
    if (ref.empty()) return branch_fallback(folder);
    return std::string(ref);
  }
  // Must come before the hex test, since `all_of` is true for an empty range and an empty HEAD
  // would pass for a detached one.
  if (h.empty()) return branch_fallback(folder);
  // Hex digits alone are a commit id, so the head is detached and there is no branch. The length
  // is not tested, so longer object ids work as well.
  if (std::all_of(h.begin(), h.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
    return std::nullopt;
  return branch_fallback(folder);
}

namespace {

CommandResult chat_branch_run(AppState& st, const std::string& project_id, const std::string& agent_id) {
  auto ctx = chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(ctx.error());
  const vz::Agent& a = ctx->agent;
  stdfs::path folder;
  // An agent working in place shares the project's folder, so its branch is the project's. Any
  // other agent needs a clone, and without one the answer is null, not an error.
  if (a.in_place) folder = ctx->project_folder;
  else if (a.clone_path) folder = *a.clone_path;
  else return nullptr;
  auto b = chat_branch_of_folder(folder);
  if (!b) return nullptr;
  return bj::value(*b);
}

struct SessionTitleArgs {
  std::string project_id;
  std::string agent_id;
  std::string session_id;
};
constexpr auto json_record(std::type_identity<SessionTitleArgs>) {
  return json::record<SessionTitleArgs>("gui_session_title", json::field("projectId", &SessionTitleArgs::project_id),
                                        json::field("agentId", &SessionTitleArgs::agent_id),
                                        json::field("sessionId", &SessionTitleArgs::session_id));
}

// ---- a workflow's script ----

CommandResult chat_workflow_script_run(AppState& st, const std::string& project_id, const std::string& agent_id,
                                      const std::string& path) {
  auto ctx = chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(ctx.error());
  if (ctx->agent.host_id) {
    kit::debug("gui.workflow_script").kv("agent", agent_id).kv("outcome", "skipped").kv("reason", "remote");
    return nullptr;
  }
  auto folder = chat_check_project_folder(*ctx);
  if (!folder) return std::unexpected(folder.error());
  constexpr uintmax_t kScriptMax = 524288;
  // Every refusal gives the same null and the same WARN line, which names the agent but neither
  // the path nor the reason.
  auto refused = [&]() -> CommandResult {
    kit::warn("gui.workflow_script").kv("outcome", "refused").kv("agent", agent_id);
    return nullptr;
  };
  std::error_code ec;
  // Both paths are made canonical before they are compared, so links and ".." are resolved and the
  // comparison is between real places. `canonical` fails for a file that does not exist, which is
  // refused as well.
  stdfs::path root = stdfs::canonical(*folder, ec);
  if (ec) return refused();
  stdfs::path file = stdfs::canonical(stdfs::path(path), ec);
  if (ec) return refused();
  // Whole components: a sibling whose name extends the folder's is outside.
  auto rel = file.lexically_relative(root);
  // With root /w/app, /w/app/x.js gives "x.js" and passes; /w/app2/x.js gives "../app2/x.js" and
  // is refused, as is the root itself, which gives ".".
  if (rel.empty() || *rel.begin() == ".." || rel == ".") return refused();
  auto status = stdfs::symlink_status(file, ec);
  if (ec || status.type() != stdfs::file_type::regular) return refused();
  // The size is tested before reading, and the read asks for one byte over the cap so that growth
  // in between is noticed. 524288 bytes pass, 524289 do not.
  auto size = stdfs::file_size(file, ec);
  if (ec || size > kScriptMax) return refused();
  auto text = side_read_head(file, kScriptMax + 1);
  // Text that is not UTF-8 cannot go into the JSON answer; these last cases answer null without
  // the WARN line.
  if (!text || text->size() > kScriptMax || !text::utf8_valid(*text)) return nullptr;
  return bj::value(*text);
}

struct WorkflowScriptArgs {
  std::string project_id;
  std::string agent_id;
  std::string path;
};
constexpr auto json_record(std::type_identity<WorkflowScriptArgs>) {
  return json::record<WorkflowScriptArgs>("gui_workflow_script",
                                          json::field("projectId", &WorkflowScriptArgs::project_id),
                                          json::field("agentId", &WorkflowScriptArgs::agent_id),
                                          path_arg(json::field("path", &WorkflowScriptArgs::path)));
}

struct QuotaArgs {
  std::optional<std::string> config_dir;
};
constexpr auto json_record(std::type_identity<QuotaArgs>) {
  return json::record<QuotaArgs>("gui_quota", path_arg(json::field("configDir", &QuotaArgs::config_dir, json::optional)));
}

}  // namespace

void side_reads_install(Dispatcher& d) {
  // Answers at once from memory and one small file; the refresh runs on a
  // thread of its own.
  d.declare<QuotaArgs>("gui_quota", RunOn::Main, [](const Call& c, QuotaArgs a) -> CommandResult {
    QuotaDeps deps;
    deps.table = &quota_table();
    deps.clock = quota_clock_system();
    deps.refresher = &quota_refresher_default();
    deps.start = quota_thread_start_system;
    // `quota_dir` is set only once the folder exists. Without it the command still runs, with the
    // rest of `deps` filled in.
    if (auto data = side_data_dir(c.state)) {
      std::error_code ec;
      stdfs::create_directories(*data / "quota", ec);
      if (!ec) deps.quota_dir = *data / "quota";
    }
    return chat_quota_run(deps, a.config_dir);
  }).returns<std::optional<QuotaSnapshot>>();
  // Each reads files or starts git: off the main thread, same answers.
  d.declare<SessionTitleArgs>(
      "gui_session_title", RunOn::Main,
      [](const Call& c, SessionTitleArgs a) -> CommandResult {
        return chat_session_title_run(c.state, a.project_id, a.agent_id, a.session_id);
      },
      Dispatcher::Body::Blocking)
      .returns<std::optional<std::string>>();
  d.declare<WorkflowScriptArgs>(
      "gui_workflow_script", RunOn::Main,
      [](const Call& c, WorkflowScriptArgs a) -> CommandResult {
        return chat_workflow_script_run(c.state, a.project_id, a.agent_id, a.path);
      },
      Dispatcher::Body::Blocking)
      .returns<std::optional<std::string>>();
  d.declare<ProjectAgentArgs>(
      "gui_local_commands", RunOn::Main,
      [](const Call& c, ProjectAgentArgs a) -> CommandResult {
        return chat_local_commands_run(c.state, a.project_id, a.agent_id);
      },
      Dispatcher::Body::Blocking)
      .returns<std::vector<LocalCommand>>();
  d.declare<ProjectAgentArgs>(
      "gui_branch", RunOn::Main,
      [](const Call& c, ProjectAgentArgs a) -> CommandResult {
        return chat_branch_run(c.state, a.project_id, a.agent_id);
      },
      Dispatcher::Body::Blocking)
      .returns<std::optional<std::string>>();
  d.declare<AgentIdArgs>(
      "gui_mod_statuses", RunOn::AsyncBlocking,
      [](const Call& c, AgentIdArgs a) -> CommandResult {
        return chat_mod_statuses_run(c.state, a.agent_id);
      },
      Dispatcher::Body::Blocking)
      .returns<std::vector<ModStatus>>();
  // Statuses that cannot be read are none, never an error in the pane.
  d.set_join_fallback("gui_mod_statuses", [](std::string_view) -> CommandResult {
    kit::warn("mod_status.read_failed").kv("outcome", "join_error");
    return bj::array{};
  });
}

}  // namespace quorrin::agents::chat
