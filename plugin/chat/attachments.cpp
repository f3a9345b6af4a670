/*
 * Moves files pasted into a chat to the engine and reads them back for display. On the way in, a
 * percent-encoded header is decoded and the file name reduced to a plain last component before the
 * engine link sends it. On the way back, the path is first checked as text against the agent's
 * upload folder; then a shell script checks the real files and prints the bytes, locally or over
 * ssh. The script's exit code is the only thing that tells its refusals apart, so its codes and
 * the checks after the run must change together.
 */
#include "plugin/chat/attachments.h"

#include <algorithm>
#include <chrono>

#include "base/text/ascii.h"
#include "base/text/space.h"
#include "base/text/utf8.h"
#include "base/time/clock.h"
#include "kit/log.h"
#include "kit/subprocess.h"
#include "plugin/engine_link/send.h"
#include "plugin/desktop/file_listing.h"
#include "plugin/chat/readiness.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/transport.h"
#include "plugin/tillerd_io/file_checks.h"

namespace quorrin::agents::chat {

namespace {

// `len` is set on every call, also when the answer is false, so the caller can step by it either
// way. `i` must be inside the text.
bool control_at(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x20 || c == 0x7f) return true;
  // U+0080 to U+009F are C2 80 to C2 9F.
  if (c == 0xc2 && i + 1 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    if (d >= 0x80 && d <= 0x9f) {
      len = 2;
      return true;
    }
  }
  return false;
}

// The reader of a pasted file: both folders above it real folders, the
// file a regular file, no link anywhere; 3 for a refusal, 4 past the cap.
constexpr std::string_view kReadScript = R"(set -u
f="$1"
dir="${f%/*}"
git="${dir%/*}"
for d in "$dir" "$git"; do
  if [ -L "$d" ] || [ ! -d "$d" ]; then exit 3; fi
done
if [ -L "$f" ] || [ ! -f "$f" ]; then exit 3; fi
size=$(stat -c %s -- "$f") || exit 5
if [ "$size" -gt 33554432 ]; then exit 4; fi
exec head -c 33554433 -- "$f"
)";

}  // namespace

std::expected<std::string, std::string> upload_header(const std::map<std::string, std::string>& headers,
                                                      std::string_view name) {
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::unexpected("missing " + std::string(name) + " header");
  const std::string& v = it->second;
  // This tests the raw value before decoding, so other characters are accepted only in
  // percent-encoded form. A tab is the one control character let through here.
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::unexpected(std::string(name) + " header is not ASCII");
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    // A digit past the end reads as -1, so "%4" at the end is refused just like "%zz".
    int hi = i + 1 < v.size() ? text::hex_value(v[i + 1]) : -1;
    int lo = i + 2 < v.size() ? text::hex_value(v[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::unexpected(std::string(name) + " header is not valid percent-encoded UTF-8");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // One character may be spread over several escapes, so validity is judged on the whole result:
  // "%C3%A9" gives "é", while "%C3" alone passes the loop and fails here.
  if (!text::utf8_valid(out)) return std::unexpected(std::string(name) + " header is not valid percent-encoded UTF-8");
  return out;
}

// Works in a fixed order: last path component, dots at both ends, outer white space, then control
// characters. "../x/.env" becomes "env", "a\nb.png" with a real line feed becomes "a_b.png", and a
// name with nothing left, such as "..", becomes "pasted".
std::string upload_stored_name(std::string_view filename) {
  std::string_view s = filename;
  // Both separators count on every platform, since the sender's system may differ from this one.
  if (auto cut = s.find_last_of("/\\"); cut != std::string_view::npos) s.remove_prefix(cut + 1);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  s = text::trim_unicode_space(s);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    if (control_at(s, i, len)) out.push_back('_');
    else out.append(s.substr(i, 1));
    i += len;
  }
  return out.empty() ? std::string("pasted") : out;
}

std::optional<Failure> chat_upload_execute(AppState& st, const std::string& agent_id, std::string_view filename,
                                           std::optional<std::string> upload_id, std::string body) {
  auto link = engine_link_for_agent(st, agent_id);
  if (!link) return Failure("tillerd not connected");
  // The size is taken now because the body is moved away in the next call.
  size_t bytes = body.size();
  if (auto err = el::engine_link_upload(*link, agent_id, upload_stored_name(filename), std::move(body), std::move(upload_id)))
    return err;
  kit::info("gui.upload").kv("agent", agent_id).kv("bytes", bytes);
  return std::nullopt;
}

bool attachment_path_readable(std::string_view working_folder, std::string_view path) {
  std::string root(working_folder);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // A text comparison only; the file system is not asked, so links and file types are left to the
  // script. The closing slash keeps a sibling folder with a longer name from matching.
  std::string prefix = root + "/.git/quorrin-pasted-images/";
  if (!path.starts_with(prefix)) return false;
  // The name must be its own final component read as a Windows path too
  // (so "c:x" is refused), by the one check of an uploaded file's name.
  std::string_view name = path.substr(prefix.size());
  auto accepted = tillerd_io::safe_file_name(name);
  // The name must come back unchanged: one the check would accept only in an altered form is
  // refused.
  return accepted && *accepted == name;
}

std::expected<std::string, std::string> chat_read_attachment_execute(AppState& st, const std::string& project_id,
                                                                    const std::string& agent_id, const std::string& path) {
  auto ctx = chat_agent_context_load(st, project_id, agent_id);
  if (!ctx) return std::unexpected(ctx.error());
  const bool remote = ctx->agent.host_id.has_value();
  // A host agent's folder is on the host, as recorded, in its "/" form.
  auto folder = remote ? desktop::chat_agent_work_folder(ctx->agent, ctx->project_folder) : chat_check_project_folder(*ctx);
  if (!folder) return std::unexpected(folder.error());
  std::string host_form = folder->string();
  if (remote) std::replace(host_form.begin(), host_form.end(), '\\', '/');
  // This runs before any process starts, so a path outside the upload folder never reaches bash or
  // the host.
  if (!attachment_path_readable(host_form, path)) {
    kit::warn("gui.read_attachment").kv("agent", agent_id).kv("remote", remote).kv("outcome", "refused").kv("reason", "notAnUpload");
    return std::unexpected(std::string("notAnUpload"));
  }
  auto started = std::chrono::steady_clock::now();
  // Failures from here on pass through this one place, so each is logged with its reason and the
  // time taken.
  auto fail = [&](std::string reason) -> std::expected<std::string, std::string> {
    kit::warn("gui.read_attachment").kv("agent", agent_id).kv("remote", remote).kv("outcome", "failed").kv("reason", reason).kv("took_ms", time::ms_since(started));
    return std::unexpected(std::move(reason));
  };
  std::expected<kit::RunOutput, std::string> run;
  if (remote) {
    // The same script over ssh, the path one quoted word of its own.
    auto host = chat_host_record_find(st, *ctx->agent.host_id);
    if (!host) return fail("attachmentUnreadable");
    auto target = transport::host_target_resolve(*host);
    if (!target) return fail("attachmentUnreadable");
    // The path is an argument of its own and never part of the script text, so spaces or quotes in
    // it are not run as shell code. The word before it fills $0, which makes the path $1.
    run = transport::transport_exec_bounded(transport::HostTransport{target->ssh},
                                            {"bash", "-c", std::string(kReadScript), "vuvudazid-read-attachment", path}, 60);
  } else {
    platform::Command cmd{"bash", {"-c", std::string(kReadScript), "vuvudazid-read-attachment", path}};
    // The extra byte above the cap leaves room to tell a file that is too large from one exactly
    // at the cap.
    auto local = kit::subprocess_run(cmd, std::nullopt,
                                     {std::chrono::seconds(60), std::chrono::seconds(2), kAttachmentMax + 1, 4096, false, true});
    if (local) run = std::move(*local);
    else run = std::unexpected(std::string("not run"));
  }
  if (!run) return fail("attachmentUnreadable");
  if (run->exit_code == 3) return fail("notAnUpload");
  // Exit code 4 covers the size seen by stat; the byte count catches a file that grew between stat
  // and head, since head may read one byte past the script's limit.
  if (run->exit_code == 4 || run->out.bytes.size() > kAttachmentMax) return fail("attachmentTooLarge");
  // ssh uses 255 for its own failures, such as a refused connection, while the script's own
  // refusals use 3, 4 and 5. This must come before the general test below, which would hide the
  // difference.
  if (run->exit_code == 255) return fail("hostUnreachable");
  if (run->exit_code != 0) return fail("attachmentUnreadable");
  kit::info("gui.read_attachment").kv("agent", agent_id).kv("remote", remote).kv("outcome", "read").kv("bytes", run->out.bytes.size()).kv("took_ms", time::ms_since(started));
  return std::move(run->out.bytes);
}

}  // namespace quorrin::agents::chat
