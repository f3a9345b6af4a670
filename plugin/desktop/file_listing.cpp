/*
 * Lists the files of an agent's working folder and ranks them against what the user typed. A
 * request checks the query, loads the agent's context and finds its folder; then the listing comes
 * from git, from a folder walk when git gives none, or from a script over ssh for an agent on
 * another host. All three end in the same listing type, with a count and a truncated mark, which
 * is then filtered and cut to the answer's limit. Paths are relative to the folder, and those with
 * "." or ".." components are dropped.
 */
#include "plugin/desktop/file_listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json/write.h"
#include "base/text/ascii.h"
#include "base/text/lower.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/redact.h"
#include "plugin/transport/transport.h"
#include "plugin/kernel/document_edit.h"

namespace quorrin::agents::desktop {

namespace stdfs = std::filesystem;
using ListClock = std::chrono::steady_clock;

namespace {

// Splits on any of `seps`, keeping empty parts.
template <typename F>
void listing_each_part(std::string_view s, std::string_view seps, F&& f) {
  size_t a = 0;
  while (true) {
    size_t b = s.find_first_of(seps, a);
    if (b == std::string_view::npos) {
      f(s.substr(a));
      return;
    }
    f(s.substr(a, b - a));
    a = b + 1;
  }
}

// UTF-8 to code points; the text is already known to be valid.
std::u32string listing_decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t n;
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c >> 5) == 0x6) { cp = c & 0x1f; n = 2; }
    else if ((c >> 4) == 0xe) { cp = c & 0x0f; n = 3; }
    else { cp = c & 0x07; n = 4; }
    // Each following byte adds its low six bits. "é" is C3 A9: the lead gives 3, then 3 * 64 + 41
    // = 233, which is U+00E9. The bound on i + k keeps a short tail from being read past the end.
    for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::u32string listing_lower(std::string_view s) { return listing_decode(text::utf8_lower(s)); }

std::u32string listing_last_part(const std::u32string& s) {
  size_t cut = s.rfind(U'/');
  return cut == std::u32string::npos ? s : s.substr(cut + 1);
}

// git's listing, read as a stream. None when git could not give one (not a
// work tree, not started, failed): the caller walks the folder instead.
std::optional<ChatFileListing> listing_from_git(const stdfs::path& folder) {
  // The clone's config is the agent's to write: an fsmonitor hook there
  // would be a command git runs for us.
  const std::vector<std::string> guard{"-c", "core.fsmonitor=false"};
  {
    platform::Command c = transport::spawn_gate_check("git");
    c.args = guard;
    for (const char* w : {"-C"}) c.args.emplace_back(w);
    c.args.push_back(folder.string());
    for (const char* w : {"rev-parse", "--is-inside-work-tree"}) c.args.emplace_back(w);
    kit::SubprocessOptions o{.timeout = std::chrono::seconds(20),
                             .grace = std::chrono::seconds(2),
                             .stdout_cap = 4096,
                             .stderr_cap = 4096,
                             .stderr_keep_tail = false,
                             .stop_on_stdout_overflow = true};
    auto r = kit::subprocess_run(c, std::nullopt, o);
    // The output is checked as well as the exit code, because inside a .git folder git succeeds
    // but prints "false".
    if (!r || r->exit_code != 0 || text::trim_ascii(r->out.bytes) != "true") return std::nullopt;
  }
  platform::Command c = transport::spawn_gate_check("git");
  c.args = guard;
  c.args.emplace_back("-C");
  c.args.push_back(folder.string());
  for (const char* w : {"ls-files", "-z", "--cached", "--others", "--exclude-standard"}) c.args.emplace_back(w);
  int fds[2];
  // Close-on-exec keeps other children from inheriting the pipe. The parent's write end must also
  // be closed after the spawn, or the read loop would never see the end of the stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  auto child = platform::Child::spawn(c, platform::Stdio::null(), platform::Stdio::from_fd(fds[1]),
                                      platform::Stdio::null());
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    return std::nullopt;
  }
  ChatFileListing out;
  std::string record, previous;
  bool have_previous = false, cut = false;
  char buf[65536];
  // Takes one record, and returns false once the cap is passed. git repeats an unmerged path once
  // per stage, side by side, so comparing with the previous record is enough. The repeat test
  // comes before the cap test: with a cap of 2, "a", "a", "b", "b" is complete and only a
  // following "c" marks it truncated. Paths that are not valid UTF-8 or not plain are counted but
  // not listed.
  auto take = [&](std::string rec) -> bool {
    if (have_previous && rec == previous) return true;
    if (out.count >= kListingCap) {
      out.truncated = true;
      return false;
    }
    ++out.count;
    if (text::utf8_valid(rec) && relpath_is_plain(rec)) out.entries.push_back({rec, false});
    previous = std::move(rec);
    have_previous = true;
    return true;
  };
  while (!cut) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t z = chunk.find('\0');
      // A record may be split between two reads, so the tail without its NUL waits in `record` for
      // the next chunk.
      if (z == std::string_view::npos) {
        record.append(chunk);
        break;
      }
      record.append(chunk.substr(0, z));
      chunk.remove_prefix(z + 1);
      if (!take(std::move(record))) {
        cut = true;
        break;
      }
      record.clear();
    }
  }
  ::close(fds[0]);
  // git may be blocked writing to a pipe nobody reads any more, so it is stopped before the wait.
  if (cut) child->terminate();
  auto code = child->wait_for(std::chrono::seconds(20));
  // Returned before the exit code is looked at, since a child stopped on purpose doesn't exit with
  // 0. Without a cut, a failed or overdue git discards what was read and the caller walks the
  // folder.
  if (cut) return out;
  if (!code || !*code || **code != 0) return std::nullopt;
  return out;
}

// Goes breadth first, so when the cap is reached the entries nearest the top are the ones kept. A
// folder that can't be opened is passed over and the rest is still listed.
ChatFileListing listing_walk(const stdfs::path& folder) {
  ChatFileListing out;
  struct Item {
    stdfs::path dir;
    std::string rel;
    unsigned depth;
  };
  std::deque<Item> queue{{folder, "", 1}};
  while (!queue.empty()) {
    Item it = std::move(queue.front());
    queue.pop_front();
    std::error_code ec;
    stdfs::directory_iterator di(it.dir, ec);
    if (ec) continue;
    std::vector<std::pair<std::string, stdfs::file_type>> names;
    for (auto end = stdfs::directory_iterator(); di != end; di.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      auto st = di->symlink_status(sec);
      // An entry whose type can't be read is kept as unknown, which lists it as a file and never
      // descends into it.
      names.emplace_back(di->path().filename().string(), sec ? stdfs::file_type::unknown : st.type());
    }
    // Bytes order, the shorter first on a common prefix: std::string's own.
    std::sort(names.begin(), names.end());
    for (auto& [name, type] : names) {
      if (!text::utf8_valid(name) || name == ".git") continue;
      // Tested before adding, so a folder with exactly the cap's number of entries is not marked
      // truncated.
      if (out.entries.size() >= kListingCap) {
        out.truncated = true;
        return out;
      }
      std::string rel = it.rel.empty() ? name : it.rel + "/" + name;
      // A link is listed as what it is and never followed.
      bool is_dir = type == stdfs::file_type::directory;
      // The folder's direct entries have depth 1. A directory at the depth limit is listed itself
      // but not opened.
      if (is_dir && it.depth < kListingWalkDepth) queue.push_back({it.dir / name, rel, it.depth + 1});
      out.entries.push_back({std::move(rel), is_dir});
      ++out.count;
    }
  }
  return out;
}

std::expected<ChatFileListing, std::string> listing_remote(AppState& st, const std::string& host_id,
                                                          const stdfs::path& folder) {
  // Copies the host out under the document's lock, so the lock is not held during the ssh call,
  // which may take its whole timeout.
  auto host = [&]() -> std::expected<vz::Host, std::string> {
    auto& cell = st.vuvudazid->document;
    std::lock_guard lk(cell.mutex);
    if (cell.poisoned.load()) return std::unexpected(std::string(kDocumentPoisoned));
    for (const auto& h : cell.doc.hosts)
      if (h.id == host_id) return h;
    return std::unexpected(std::string("hostUnknown"));
  }();
  if (!host) return std::unexpected(host.error());
  auto target = transport::host_target_resolve(*host);
  if (!target) return std::unexpected(target.error());
  if (!text::utf8_valid(folder.native())) return std::unexpected(std::string("listFilesFailed"));
  auto cmd = transport::transport_ssh_command(transport::HostTransport{target->ssh},
                                              {"bash", "-c", chat_list_remote_script(), "vuvudazid-list-files",
                                               folder.native()});
  if (!cmd) return std::unexpected(std::string("listFilesFailed"));
  kit::SubprocessOptions o{.timeout = std::chrono::seconds(20),
                           .grace = std::chrono::seconds(2),
                           .stdout_cap = kListingRemoteStdoutCap,
                           .stderr_cap = kListingRemoteStderrCap,
                           .stderr_keep_tail = true,
                           .stop_on_stdout_overflow = true};
  auto run = transport::transport_run_bounded(*cmd, std::nullopt, o, "remote exec");
  if (!run) return std::unexpected(std::string("hostUnreachable"));
  std::string& bytes = run->out.bytes;
  // Checked before the exit code, so a full buffer gives a partial listing whatever the command
  // returned. "f a\0f b" is cut back to "f a\0", because "b" may be only the start of a longer
  // name; without any NUL nothing is kept.
  if (run->out.truncated || bytes.size() >= kListingRemoteStdoutCap) {
    // The last record was cut: parse up to the last whole one.
    size_t z = bytes.rfind('\0');
    bytes.resize(z == std::string::npos ? 0 : z + 1);
    ChatFileListing l = chat_file_listing_parse(bytes);
    l.truncated = true;
    return l;
  }
  // 3 is the script's own code for a folder it can't enter, and 255 is what ssh returns when the
  // connection itself fails.
  switch (transport::exit_code_i32(run->exit_code)) {
    case 0: return chat_file_listing_parse(bytes);
    case 3: return std::unexpected(std::string("cloneNotReady"));
    case 255: return std::unexpected(std::string("hostUnreachable"));
    default: return std::unexpected(std::string("listFilesFailed"));
  }
}

}  // namespace

// Returns the error word, or nothing when the query may be used. Backslashes separate here too, so
// "a\\..\\b" is refused, while "a..b" passes because only a whole ".." part counts.
std::optional<std::string> chat_list_query_check(std::string_view query) {
  if (query.starts_with('/')) return std::string("badRequest");
  bool dotdot = false;
  listing_each_part(query, "/\\", [&](std::string_view p) { dotdot = dotdot || p == ".."; });
  if (dotdot) return std::string("badRequest");
  return std::nullopt;
}

// Only "/" separates here, as a backslash is an ordinary character in a Linux file name. Empty
// parts are accepted, so "a//b" is plain.
bool relpath_is_plain(std::string_view path) {
  if (path.empty() || path.starts_with('/')) return false;
  bool plain = true;
  listing_each_part(path, "/", [&](std::string_view p) { plain = plain && p != "." && p != ".."; });
  return plain;
}

namespace {

bool listing_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The bucket of one path (0 exact, 1 prefix, 2 substring, 3 fuzzy, -1
// none), over bytes or over code points alike.
template <typename S>
int listing_bucket(const S& p, const S& q, const S& q_name) {
  if (p == q) return 0;
  if (p.starts_with(q)) return 1;
  if (p.find(q) != S::npos) return 2;
  // Fuzzy means that the query's characters occur in order with gaps allowed: "dsk" matches
  // "desktop".
  size_t i = 0;
  for (auto c : p)
    if (i < q.size() && c == q[i]) ++i;
  if (i == q.size()) return 3;
  // A query naming the wrong folder can still match by file name: "src/main" finds "lib/main.cpp"
  // through "main". A query ending in "/" has an empty name and is skipped here, as it would match
  // every path.
  if (!q_name.empty()) {
    size_t cut = p.rfind(static_cast<typename S::value_type>('/'));
    auto name = cut == S::npos ? p : p.substr(cut + 1);
    if (name.find(q_name) != S::npos) return 3;
  }
  return -1;
}

}  // namespace

ChatFileListing chat_list_filter_rank(const ChatFileListing& listing, std::string_view query, uint32_t limit) {
  // Most paths and queries are ASCII: those are compared as bytes, the
  // rest as lowercased code points.
  const bool q_ascii = listing_ascii(query);
  const std::string qa = q_ascii ? text::ascii_lower(query) : std::string();
  const std::string qa_name = q_ascii ? qa.substr(qa.rfind('/') == std::string::npos ? 0 : qa.rfind('/') + 1) : "";
  const std::u32string q = listing_lower(query);
  const std::u32string q_name = listing_last_part(q);
  // The buckets point into the caller's listing and keep its order, so equally good matches stay
  // as they were listed. They are valid only while that listing lives.
  std::vector<const ChatFileEntry*> buckets[4];
  std::string pa;
  for (const auto& e : listing.entries) {
    int b;
    if (q_ascii && listing_ascii(e.path)) {
      pa.assign(e.path);
      for (auto& c : pa) c = text::ascii_lower(c);
      b = listing_bucket(pa, qa, qa_name);
    } else {
      b = listing_bucket(listing_lower(e.path), q, q_name);
    }
    if (b >= 0) buckets[b].push_back(&e);
  }
  ChatFileListing out;
  // Count and truncated describe the whole folder, not the matches, and don't change when the
  // limit cuts the answer.
  out.count = listing.count;
  out.truncated = listing.truncated;
  const size_t cap = std::min<size_t>(limit, kListingAnswerCap);
  for (auto& bucket : buckets)
    for (const auto* e : bucket) {
      if (out.entries.size() >= cap) return out;
      out.entries.push_back(*e);
    }
  return out;
}

// Reads NUL-ended records of a kind letter, a space and a path: "d src" is a folder, "f src/a.cpp"
// a file. A last record without its NUL is still taken whole, so a caller with cut output must
// trim it first. Records of another form are ignored and not counted.
ChatFileListing chat_file_listing_parse(std::string_view bytes) {
  ChatFileListing out;
  std::string_view previous;
  bool have_previous = false;
  size_t a = 0;
  while (a < bytes.size()) {
    size_t z = bytes.find('\0', a);
    size_t end = z == std::string_view::npos ? bytes.size() : z;
    std::string_view rec = bytes.substr(a, end - a);
    a = end + 1;
    if (rec.empty()) continue;
    if (have_previous && rec == previous) continue;
    if (out.count >= kListingCap) {
      // Anything new past the cap means the folder held more.
      out.truncated = true;
      break;
    }
    previous = rec;
    have_previous = true;
    if (!text::utf8_valid(rec) || rec.size() < 2 || (rec[1] != ' ') || (rec[0] != 'f' && rec[0] != 'd')) continue;
    ++out.count;
    std::string_view path = rec.substr(2);
    if (relpath_is_plain(path)) out.entries.push_back({std::string(path), rec[0] == 'd'});
  }
  return out;
}

// Both branches print the record form that chat_file_listing_parse reads: sed puts "f " before
// each git path, and find writes the letter itself, with %P leaving out the "./". Links come out
// as "f" because -type d doesn't follow them. The depth limit is the local walk's, and head bounds
// the number of records sent.
std::string chat_list_remote_script() {
  const std::string depth = std::to_string(kListingWalkDepth), records = std::to_string(kListingRemoteRecords);
  return "cd -- \"$1\" 2>/dev/null || exit 3\n"
         "if [ \"$(git rev-parse --is-inside-work-tree 2>/dev/null)\" = true ]; then\n"
         "  git ls-files -z --cached --others --exclude-standard | sed -z 's/^/f /'\n"
         "else\n"
         "  find . -mindepth 1 -maxdepth " + depth +
         " -name .git -prune -o \\( -type d -printf 'd %P\\0' \\) -o -printf 'f %P\\0'\n"
         "fi | head -z -n " + records + "\n";
}

ChatFileListing chat_list_local_folder(const stdfs::path& folder) {
  if (auto g = listing_from_git(folder)) return std::move(*g);
  return listing_walk(folder);
}

std::expected<stdfs::path, std::string> chat_agent_work_folder(const vz::Agent& agent, const stdfs::path& project_path) {
  if (agent.in_place) return project_path;
  // Tested before `bare`, so a bare agent that has a clone works in the clone.
  if (agent.clone_path) return *agent.clone_path;
  // A bare agent made before bare agents got a clone of their own works in
  // the project folder.
  if (agent.bare) return project_path;
  std::error_code ec;
  return std::unexpected(std::string(stdfs::is_directory(project_path, ec) ? "cloneNotReady" : "projectFolderMissing"));
}

std::expected<ChatFileListing, std::string> chat_list_files_execute(AppState& st, const std::string& project_id,
                                                                  const std::string& agent_id, std::string_view query,
                                                                  uint32_t limit) {
  const auto t0 = ListClock::now();
  // Counted in code points, so "é" is 1. Invalid bytes are replaced first because the decoder
  // expects valid text. The log gets this length and not the query itself.
  const size_t query_len = listing_decode(text::utf8_lossy(query)).size();
  auto listed = [&]() -> std::expected<ChatFileListing, std::string> {
    if (auto bad = chat_list_query_check(query)) return std::unexpected(*bad);
    auto ctx = chat::chat_agent_context_load(st, project_id, agent_id);
    if (!ctx) return std::unexpected(ctx.error());
    auto folder = chat_agent_work_folder(ctx->agent, ctx->project_folder);
    if (!folder) return std::unexpected(folder.error());
    // Branches off before the directory test below, because the folder is on the other host and
    // this disk can't tell whether it exists.
    if (ctx->agent.host_id) return listing_remote(st, *ctx->agent.host_id, *folder);
    std::error_code ec;
    if (!stdfs::is_directory(*folder, ec))
      return std::unexpected(
          std::string(stdfs::is_directory(ctx->project_folder, ec) ? "cloneNotReady" : "projectFolderMissing"));
    return chat_list_local_folder(*folder);
  }();
  if (!listed) {
    kit::warn("gui.list_files")
        .kv("agent", agent_id)
        .kv("query_len", query_len)
        .kv("outcome", "failed")
        .kv("reason", listed.error())
        .kv("dur_ms", time::ms_since(t0));
    return listed;
  }
  ChatFileListing out = chat_list_filter_rank(*listed, query, limit);
  kit::info("gui.list_files")
      .kv("agent", agent_id)
      .kv("query_len", query_len)
      .kv("results", out.entries.size())
      .kv("dur_ms", time::ms_since(t0))
      .kv("truncated", out.truncated);
  return out;
}

boost::json::value chat_file_entries_json(const std::vector<ChatFileEntry>& entries) { return json::written_value(entries); }

}  // namespace quorrin::agents::desktop
