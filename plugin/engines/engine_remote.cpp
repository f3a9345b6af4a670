#include "plugin/engines/engine_remote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

#include "base/crypto/crypto.h"
#include "base/text/ascii.h"
#include "base/time/clock.h"
#include "kit/env.h"
#include "kit/log.h"
#include "plugin/engine_link/probe.h"
#include "plugin/transport/exec.h"
#include "plugin/transport/redact.h"
#include "plugin/transport/remote_paths.h"
#include "plugin/vuvudazid/records.h"
#include "base/text/digits.h"
#include "base/text/lines.h"

namespace quorrin::agents::deploy {

namespace tp = transport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kRemoteScriptSecs = 600;
constexpr uint64_t kProbeSecs = 60;

std::string rq(std::string_view s) { return tp::transport_shell_quote(s); }

std::string rjoin(std::string_view base, std::vector<std::string> pieces) {
  return tp::remote_path_join(tp::PathFlavour::Transport, std::filesystem::path(std::string(base)), pieces).string();
}

bool remote_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

constexpr std::string_view kPublishKey = "QUORRIN_TILLERD_PUBLISH";
constexpr std::string_view kReasonKey = "QUORRIN_TILLERD_REASON";
constexpr std::string_view kRepairedKey = "QUORRIN_TILLERD_REPAIRED";
constexpr std::string_view kStateKey = "QUORRIN_TILLERD_STATE";
constexpr std::string_view kTokenKey = "QUORRIN_TILLERD_TOKEN";
constexpr std::string_view kKeptKey = "QUORRIN_TILLERD_KEPT";

// The numbers on a host may be longer than the shell's arithmetic: they are
// compared as decimal texts. qr_cmp A B sets qr_ord to lt, eq or gt. The
// shell's own string operations do it, as qr_rd reads a one-line file with
// the shell's read: a ready host's run starts no program it can spare.
constexpr std::string_view kNumCompare =
    "qr_cmp() {\n"
    "  qr_a=$1; qr_b=$2\n"
    "  while [ \"${qr_a#0}\" != \"$qr_a\" ]; do qr_a=${qr_a#0}; done\n"
    "  while [ \"${qr_b#0}\" != \"$qr_b\" ]; do qr_b=${qr_b#0}; done\n"
    "  if [ ${#qr_a} -gt ${#qr_b} ]; then qr_ord=gt\n"
    "  elif [ ${#qr_a} -lt ${#qr_b} ]; then qr_ord=lt\n"
    "  elif [ \"$qr_a\" = \"$qr_b\" ]; then qr_ord=eq\n"
    "  elif [ \"$qr_a\" \\> \"$qr_b\" ]; then qr_ord=gt\n"
    "  else qr_ord=lt; fi\n"
    "}\n"
    // qr_rd FILE sets qr_v to what $(cat FILE) gives (empty when the file
    // is missing): the first line when there is no other, else cat's.
    "qr_rd() {\n"
    "  qr_v=; qr_x=\n"
    "  { IFS= read -r qr_v; if IFS= read -r qr_x || [ -n \"$qr_x\" ]; then qr_v=$(cat \"$1\"); fi; } 2>/dev/null < \"$1\" || true\n"
    "}\n";

// The perl fallback of flock: descriptor FD of the calling shell, locked
// exclusively within 10 seconds (the lock stays with the shell's descriptor
// after perl exits).
std::string perl_lock(int fd) {
  return "perl -MFcntl=:flock -e 'open(my $fh, \">&=\", " + std::to_string(fd) +
         ") or exit 2; my $t = time; until (flock($fh, LOCK_EX | LOCK_NB)) { exit 1 if time - $t > 10; "
         "select(undef, undef, undef, 0.1); } exit 0;'";
}

// The box's build number as the scripts read it: 0 unless all digits.
std::string box_num_read(const RemoteLayout& l, std::string_view var) {
  std::string v(var);
  return "qr_rd " + rq(l.buildnum) + "\n" + v + "=$qr_v\n" + "case \"$" + v + "\" in ''|*[!0-9]*) " + v +
         "=0;; esac\n";
}

// What a script run on the host comes to, as the transport's script runs
// have it: the host unreachable, the time out and too much output fail; any
// exit status of the script itself is only logged, and its output read.
std::expected<std::string, std::string> remote_script_result(std::expected<kit::RunOutput, std::string> run) {
  if (!run) return std::unexpected(run.error());
  const int32_t code = tp::exit_code_i32(run->exit_code);
  if (code == 255) return std::unexpected(std::string("host is unreachable over SSH"));
  if (run->out.truncated) return std::unexpected(std::string("remote shell printed more output than is read"));
  if (code != 0)
    kit::warn("remote shell non-zero exit")
        .kv("code", std::to_string(code))
        .kv("stderr", tp::transport_log_output_detail(run->err.bytes, run->err.truncated));
  return std::move(run->out.bytes);
}

// Runs a script as the argument of `bash -c` on the host, with `input` on
// its standard input. A shell reading its script from a pipe reads it a
// byte at a time; given as an argument, it is parsed at once.
std::expected<std::string, std::string> remote_script_run(const tp::HostTransport& t, const std::string& script,
                                                          std::optional<std::string_view> input, uint64_t secs) {
  auto cmd = tp::transport_ssh_command(t, {"bash", "-c", script});
  if (!cmd) return std::unexpected(std::string("cannot run a script on a non-SSH transport"));
  return remote_script_result(
      tp::transport_run_bounded(*cmd, input, tp::remote_run_options(std::chrono::seconds(secs)), "remote shell"));
}

// The same with the standard input read from the open file `in_fd`: ssh
// reads the file itself, as `ssh host 'cat > f' < file` does, and no copy
// of it passes through this process.
std::expected<std::string, std::string> remote_script_run_from(const tp::HostTransport& t, const std::string& script,
                                                               int in_fd, uint64_t secs) {
  auto cmd = tp::transport_ssh_command(t, {"bash", "-c", script});
  if (!cmd) return std::unexpected(std::string("cannot run a script on a non-SSH transport"));
  return remote_script_result(tp::transport_run_bounded_from(
      *cmd, in_fd, tp::remote_run_options(std::chrono::seconds(secs)), "remote shell"));
}

}  // namespace

RemoteLayout remote_layout(std::string_view r) {
  RemoteLayout l;
  l.root = std::string(r);
  l.support = rjoin(r, {"support"});
  const std::string e(kRemoteEngineName);
  l.exe = rjoin(l.support, {e});
  l.buildid = rjoin(l.support, {e + ".buildid"});
  l.buildnum = rjoin(l.support, {e + ".buildnum"});
  l.journal = rjoin(l.support, {e + ".publishing"});
  l.lock = rjoin(l.support, {e + ".install.lock"});
  l.lockdir = rjoin(l.support, {e + ".install.lockdir"});
  l.runtime = rjoin(r, {"runtime"});
  l.socket = rjoin(l.runtime, {"tillerd.sock"});
  l.token = rjoin(l.runtime, {"tillerd-token"});
  l.token_lock = rjoin(l.runtime, {"tillerd-token.lock"});
  l.log = rjoin(l.runtime, {"tillerd.log"});
  l.engine_dir = rjoin(r, {"engine"});
  if (l.engine_dir.empty() || l.engine_dir.back() != '/') l.engine_dir += '/';
  l.cache = rjoin(r, {"cache"});
  return l;
}

std::string engine_remote_failure(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() >= 64) break;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') out += c;
  }
  return out.empty() ? std::string("remoteFailed") : out;
}

RemoteInstallReport remote_report_parse(std::string_view output) {
  RemoteInstallReport r;
  auto value_of = [](std::string_view line, std::string_view key) -> std::optional<std::string_view> {
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=') return std::nullopt;
    return line.substr(key.size() + 1);
  };
  auto trimmed = [](std::string_view v) { return std::string(text::trim_ascii(v)); };
  for (auto line : text::lines(output)) {
    if (auto v = value_of(line, kPublishKey)) r.publish = trimmed(*v);
    else if (auto v = value_of(line, kReasonKey)) r.reason = engine_remote_failure(*v);
    else if (auto v = value_of(line, kRepairedKey)) {
      if (!r.repaired) r.repaired = engine_remote_failure(*v);
    } else if (auto v = value_of(line, kStateKey)) r.state = trimmed(*v);
    else if (auto v = value_of(line, kTokenKey)) r.token = trimmed(*v);
    else if (auto v = value_of(line, kKeptKey)) {
      std::string k = trimmed(*v);
      if (k.empty()) r.kept.reset();
      else r.kept = engine_remote_failure(k);
    }
  }
  return r;
}

// ---- Fragments

std::string engine_remote_unlock_script(std::string_view r) {
  const RemoteLayout l = remote_layout(r);
  return "qr_il=\n"
         "qr_repaired=\n"
         "qr_unlock() {\n"
         "  if [ \"$qr_il\" = dir ]; then rmdir " + rq(l.lockdir) + " 2>/dev/null || true\n"
         "  elif [ \"$qr_il\" = fd ]; then exec 9>&-\n"
         "  fi\n"
         "  qr_il=\n"
         "}\n"
         // Under umask 022 (qr_m644 set) a file this shell creates new is
         // 644 already; any other is made so by chmod.
         "qr_m644=\n"
         "qr_put() {\n"
         "  qr_pt=\"$1.tmp.$$\"\n"
         "  qr_new=\n"
         "  if [ -n \"$qr_m644\" ]; then set -C; printf '%s' \"$2\" 2>/dev/null > \"$qr_pt\" && qr_new=1; set +C; fi\n"
         "  if [ -n \"$qr_new\" ] && mv -f \"$qr_pt\" \"$1\"; then return 0; fi\n"
         "  if [ -z \"$qr_new\" ] && printf '%s' \"$2\" > \"$qr_pt\" && chmod 644 \"$qr_pt\" && mv -f \"$qr_pt\" \"$1\"; then return 0; fi\n"
         "  rm -f \"$qr_pt\"\n"
         "  return 1\n"
         "}\n" +
         std::string(kNumCompare);
}

std::string engine_remote_lock_script(std::string_view r, std::string_view failure) {
  const RemoteLayout l = remote_layout(r);
  const std::string f(failure);
  const std::string dir = rq(l.lockdir);
  return "if command -v flock >/dev/null 2>&1 || command -v perl >/dev/null 2>&1; then\n"
         "  exec 9>>" + rq(l.lock) + " || " + f + "\n"
         "  qr_il=fd\n"
         "  if command -v flock >/dev/null 2>&1; then\n"
         "    flock -w 10 9 || " + f + "\n"
         "  else\n"
         "    " + perl_lock(9) + " || " + f + "\n"
         "  fi\n"
         "else\n"
         "  qr_i=0\n"
         "  until mkdir " + dir + " 2>/dev/null; do\n"
         "    qr_i=$((qr_i + 1))\n"
         "    if [ \"$qr_i\" -gt 100 ]; then " + f + "; fi\n"
         "    if [ -n \"$(find " + dir + " -maxdepth 0 -mmin +5 2>/dev/null)\" ]; then\n"
         "      mv " + dir + " " + rq(l.lockdir + ".stale.") + "$$ 2>/dev/null && rm -rf " + rq(l.lockdir + ".stale.") +
         "$$\n"
         "      continue\n"
         "    fi\n"
         "    sleep 0.1\n"
         "  done\n"
         "  qr_il=dir\n"
         "fi\n";
}

std::string engine_remote_repair_script(std::string_view r, std::string_view failure) {
  const RemoteLayout l = remote_layout(r);
  const std::string f(failure);
  const std::string j = rq(l.journal);
  const std::string prefix = std::string(kRemoteEngineName) + ".stage.";
  return "if [ -e " + j + " ]; then\n"
         "  qr_jid=$(sed -n 's/^id=//p' " + j + " | head -n 1)\n"
         "  qr_jnum=$(sed -n 's/^num=//p' " + j + " | head -n 1)\n"
         "  qr_jstage=$(sed -n 's/^stage=//p' " + j + " | head -n 1)\n"
         "  case \"$qr_jnum\" in ''|*[!0-9]*) " + f + ";; esac\n"
         "  case \"$qr_jstage\" in */*) " + f + ";; " + prefix + "*) ;; *) " + f + ";; esac\n"
         "  [ -n \"$qr_jid\" ] || " + f + "\n"
         "  if [ -e " + rq(l.support) + "/\"$qr_jstage\" ]; then\n"
         "    rm -f " + j + " || " + f + "\n"
         "    rm -f " + rq(l.support) + "/\"$qr_jstage\" || " + f + "\n"
         "    qr_repaired=rolledBack\n"
         "  else\n"
         "    qr_put " + rq(l.buildid) + " \"$qr_jid\" || " + f + "\n"
         "    qr_put " + rq(l.buildnum) + " \"$qr_jnum\" || " + f + "\n"
         "    rm -f " + j + " || " + f + "\n"
         "    qr_repaired=rolledForward\n"
         "  fi\n"
         "fi\n";
}

std::string engine_remote_sweep_script(std::string_view r) {
  const RemoteLayout l = remote_layout(r);
  const std::string e(kRemoteEngineName);
  // find runs only when the folder holds a name it could remove (other
  // than the stage of the install that runs this).
  const std::string sup = rq(l.support);
  return "qr_sw=\n"
         "for qr_f in " + sup + "/" + rq(e + ".stage.") + "* " + sup + "/" + rq(e + ".") + "*" + rq(".tmp.") +
         "*; do\n"
         "  if [ -e \"$qr_f\" ] && [ \"$qr_f\" != \"${qr_staged-}\" ]; then qr_sw=1; fi\n"
         "done\n"
         "if [ -n \"$qr_sw\" ]; then find " + sup + " -mindepth 1 -maxdepth 1 -type f \\( -name " + rq(e + ".stage.*") +
         " -o -name " + rq(e + ".*.tmp.*") + " \\) -mmin +60 -exec rm -f {} + 2>/dev/null || true; fi\n";
}

// ---- Install

std::string engine_remote_install_script(std::string_view r, std::string_view stage_name, std::string_view build_id,
                                         uint64_t build_number, bool force, std::optional<uint64_t> upload_bytes) {
  const RemoteLayout l = remote_layout(r);
  const std::string stage = rjoin(l.support, {std::string(stage_name)});
  auto snippet = [](std::string_view word) {
    return "{ qr_unlock; rm -f \"$qr_staged\"; echo " + std::string(kPublishKey) + "=failed; echo " +
           std::string(kReasonKey) + "=" + std::string(word) + "; exit 0; }";
  };
  const std::string num = std::to_string(build_number);
  const std::string id = rq(build_id);
  std::string s;
  s += "set -u\numask 022\n";
  s += "qr_staged=" + rq(stage) + "\n";
  if (upload_bytes) {
    // The executable arrives on standard input, before any lock is taken;
    // a stage that did not arrive whole is removed at once.
    s += "if ! { { [ -d " + rq(l.support) + " ] || mkdir -p " + rq(l.support) +
         "; } && cat > \"$qr_staged\" && [ \"$(wc -c < \"$qr_staged\")\" -eq " + std::to_string(*upload_bytes) +
         " ] && chmod 755 \"$qr_staged\"; }; then\n"
         "  rm -f \"$qr_staged\"; echo " + std::string(kPublishKey) + "=failed; echo " + std::string(kReasonKey) +
         "=pushFailed; exit 0\n"
         "fi\n";
  }
  s += engine_remote_unlock_script(r);
  s += "qr_m644=1\n";
  s += engine_remote_lock_script(r, snippet("installLocked"));
  s += engine_remote_repair_script(r, snippet("installInconsistent"));
  s += engine_remote_sweep_script(r);
  s += "qr_why=\n";
  s += box_num_read(l, "qr_box_num");
  s += "qr_rd " + rq(l.buildid) + "\nqr_box_id=$qr_v\n";
  s += "qr_cmp " + num + " \"$qr_box_num\"\nqr_order=$qr_ord\n";
  s += "if [ ! -f \"$qr_staged\" ]; then\n"
       "  qr_result=failed; qr_why=stageMissing\n"
       "elif [ \"$qr_box_id\" = " + id + " ] && [ -f " + rq(l.exe) + " ]; then\n"
       "  qr_result=current; rm -f \"$qr_staged\"\n"
       "elif [ \"$qr_order\" = gt ] || { [ \"$qr_order\" = eq ] && " + std::string(force ? "true" : "false") + "; }; then\n"
       "  qr_jt=" + rq(l.journal + ".tmp.") + "$$\n"
       "  if ! { printf 'id=%s\\nnum=%s\\nstage=%s\\n' " + id + " " + num + " " + rq(stage_name) + " > \"$qr_jt\" && mv -f \"$qr_jt\" " + rq(l.journal) + "; }; then\n"
       "    rm -f \"$qr_jt\"; rm -f \"$qr_staged\"\n"
       "    qr_result=failed; qr_why=journalWriteFailed\n"
       "  elif ! mv -f \"$qr_staged\" " + rq(l.exe) + "; then\n"
       "    qr_result=failed; qr_why=promoteFailed\n"
       "    rm -f " + rq(l.journal) + " && rm -f \"$qr_staged\"\n"
       "  elif qr_put " + rq(l.buildid) + " " + id + " && qr_put " + rq(l.buildnum) + " " + num + " && rm -f " + rq(l.journal) + "; then\n"
       "    qr_result=published\n"
       "  else\n"
       "    qr_result=failed; qr_why=metadataWriteFailed\n"
       "  fi\n"
       "else\n"
       "  qr_result=boxNewer; rm -f \"$qr_staged\"\n"
       "fi\n";
  s += "qr_unlock\n";
  s += "echo " + std::string(kPublishKey) + "=\"$qr_result\"\n";
  s += "if [ -n \"$qr_why\" ]; then echo " + std::string(kReasonKey) + "=\"$qr_why\"; fi\n";
  s += "if [ -n \"$qr_repaired\" ]; then echo " + std::string(kRepairedKey) + "=\"$qr_repaired\"; fi\n";
  s += "exit 0\n";
  return s;
}

std::expected<RemotePublishOutcome, std::string> engine_remote_install_read(std::string_view output) {
  RemoteInstallReport rep = remote_report_parse(output);
  if (rep.repaired) kit::warn("tillerd.remote_install").kv("repaired", *rep.repaired);
  if (rep.publish == "published") return RemotePublishOutcome::published;
  if (rep.publish == "current") return RemotePublishOutcome::current;
  if (rep.publish == "boxNewer") return RemotePublishOutcome::boxNewer;
  if (rep.publish == "failed") return std::unexpected(rep.reason.value_or("publishFailed"));
  return std::unexpected(std::string("publishUnconfirmed"));
}

std::expected<RemoteInstalled, std::string> engine_remote_install(const tp::HostTransport& t, std::string_view r,
                                                                  const std::filesystem::path& exe,
                                                                  std::string_view build_id, uint64_t build_number,
                                                                  bool force) {
  const int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("pushFailed"));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("pushFailed"));
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::string id = crypto::uuid_v4();
  std::erase(id, '-');
  const std::string stage_name = std::string(kRemoteEngineName) + ".stage." + id;
  const RemoteLayout l = remote_layout(r);
  const std::string stage = rjoin(l.support, {stage_name});
  // One command uploads the stage and publishes it: the file is the
  // script's standard input, and the script takes exactly its size.
  const std::string script = engine_remote_install_script(r, stage_name, build_id, build_number, force, size);
  auto out = remote_script_run_from(t, script, fd, kRemoteScriptSecs);
  ::close(fd);
  std::optional<std::expected<RemotePublishOutcome, std::string>> outcome;
  if (out) outcome = engine_remote_install_read(*out);
  if (!outcome || (!*outcome && outcome->error() == "publishUnconfirmed")) {
    // The script did not answer (the link broke, the time ran out): the
    // stage may be there in part; removing it is all that is left to do.
    (void)tp::transport_run_script(t, "rm -f " + rq(stage) + "\n", kRemoteScriptSecs);
    return std::unexpected(std::string(out ? "publishUnconfirmed" : "pushFailed"));
  }
  if (!*outcome) return std::unexpected(outcome->error());
  return RemoteInstalled{**outcome, size};
}

// ---- Launch

std::string engine_remote_launch(std::string_view r, std::string_view build_id, uint64_t build_number, bool force) {
  const RemoteLayout l = remote_layout(r);
  auto fail = [](std::string_view word, bool unlock) {
    return std::string("{ ") + (unlock ? "qr_unlock; " : "") + "echo " + std::string(kStateKey) + "=failed; echo " +
           std::string(kReasonKey) + "=" + std::string(word) + "; exit 0; }";
  };
  const std::string num = std::to_string(build_number);
  const std::string tok = rq(l.token);
  std::string s;
  const std::string server = std::string(kRemoteTmuxServer);
  const std::string session = std::string(kRemoteEngineSession);
  s += "set -u\numask 077\n";
  // The engine's session is asked for at once, and its answer waited for
  // only before the start: the probe runs beside the lock and the token.
  s += "tmux -L " + server + " has-session -t " + rq("=" + session) + " </dev/null >/dev/null 2>&1 &\n";
  s += "qr_hp=$!\n";
  // A token already in place is listed beside the rest too (bash reads the
  // listing later from descriptor 6); it is listed again when this run
  // makes the token.
  s += "qr_early=\n";
  s += "if [ -f " + tok + " ] && [ ! -L " + tok + " ] && [ -s " + tok + " ]; then exec 6< <(exec ls -ln " + tok +
       " 2>/dev/null); qr_early=1; fi\n";
  s += "[ -d " + rq(l.runtime) + " ] || mkdir -p " + rq(l.runtime) + "\n";
  s += "[ -d " + rq(l.support) + " ] || mkdir -p " + rq(l.support) + "\n";
  s += engine_remote_unlock_script(r);
  s += engine_remote_lock_script(r, fail("installLocked", true));
  s += engine_remote_repair_script(r, fail("installInconsistent", true));
  s += engine_remote_sweep_script(r);
  // The decision reads only the two metadata files.
  s += box_num_read(l, "box_num");
  s += "qr_rd " + rq(l.buildid) + "\nbox_id=$qr_v\n"
       "qr_cmp " + num + " \"$box_num\"\n"
       "qr_decision=\n"
       "if [ \"$box_id\" = " + rq(build_id) + " ]; then :\n"
       "elif [ \"$qr_ord\" = gt ] || { [ \"$qr_ord\" = eq ] && " + std::string(force ? "true" : "false") + "; }; then\n"
       "  qr_decision=" + std::string(kStateKey) + "=needPush\n"
       "else\n"
       "  qr_decision=" + std::string(kKeptKey) + "=boxNewer\n"
       "fi\n";
  s += "qr_unlock\n";
  s += "if [ -n \"$qr_repaired\" ]; then echo " + std::string(kRepairedKey) + "=\"$qr_repaired\"; fi\n";
  s += "if [ -n \"$qr_decision\" ]; then printf '%s\\n' \"$qr_decision\"; fi\n";
  s += "case \"$qr_decision\" in *" + std::string(kStateKey) + "=needPush*) exit 0;; esac\n";
  // The token: made once on the host, never rewritten while it holds one.
  // Its lock serialises the making, so it is taken only when there is none
  // yet; a token in place is read as it is (it appears whole, by a link or
  // a rename).
  const std::string insecure = "if [ -L " + tok + " ] || { [ -e " + tok + " ] && [ ! -f " + tok + " ]; }; then " +
                               fail("tillerdTokenInsecure", false) + "; fi\n";
  s += insecure;
  s += "qr_made=\n";
  s += "if [ ! -s " + tok + " ]; then\n";
  s += "qr_made=1\n";
  s += "exec 8>>" + rq(l.token_lock) + " || " + fail("tokenLocked", false) + "\n";
  s += "if command -v flock >/dev/null 2>&1; then\n"
       "  flock -w 10 8 || " + fail("tokenLocked", false) + "\n"
       "elif command -v perl >/dev/null 2>&1; then\n"
       "  " + perl_lock(8) + " || " + fail("tokenLocked", false) + "\n"
       "fi\n";
  s += insecure;
  s += "if [ ! -s " + tok + " ]; then\n"
       "  qr_tt=" + rq(l.runtime + "/.tillerd-token.") + "$$.tmp\n"
       "  rm -f \"$qr_tt\"\n"
       "  if (set -C; head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \\n' > \"$qr_tt\") && [ -s \"$qr_tt\" ]; then\n"
       "    if [ -e " + tok + " ]; then mv -f \"$qr_tt\" " + tok + "; else ln \"$qr_tt\" " + tok + " 2>/dev/null || true; fi\n"
       "  fi\n"
       "  rm -f \"$qr_tt\"\n"
       "fi\n";
  s += "[ -s " + tok + " ] || " + fail("tokenCreateFailed", false) + "\n";
  s += "exec 8>&-\n";
  s += "fi\n";
  // Read write for the owner only: made so when it is not (chmod of a file
  // that is already 600 changes nothing).
  s += "qr_ls=\n";
  s += "if [ -n \"$qr_early\" ]; then\n"
       "  if [ -z \"$qr_made\" ]; then IFS= read -r qr_ls <&6 || true; fi\n"
       "  exec 6<&-\n"
       "fi\n";
  s += "if [ -n \"$qr_made\" ] || [ -z \"$qr_early\" ]; then qr_ls=$(ls -ln " + tok + " 2>/dev/null); fi\n";
  s += "case \"$qr_ls\" in -rw-------*) ;; *)\n"
       "  chmod 600 " + tok + " 2>/dev/null || true\n"
       "  case \"$(ls -ln " + tok + " 2>/dev/null)\" in -rw-------*) ;; *) " + fail("tillerdTokenInsecure", false) +
       ";; esac;;\n"
       "esac\n";
  // The engine, in its own session of the app's tmux server, so it
  // outlives this connection and the app.
  std::string cmd;
  for (const auto& [name, value] :
       {kit::kit_env_pair("TILLERD_TOKEN_FILE", l.token), kit::kit_env_pair("TILLERD_FLAVOR", "nightly"),
        kit::kit_env_pair("TILLERD_ROLE", "host"), kit::kit_env_pair("TILLERD_CACHE_DIR", l.cache)})
    cmd += name + "=" + rq(value) + " ";
  cmd += "exec " + rq(l.exe) + " --socket " + rq(l.socket) + " --engine-dir " + rq(l.engine_dir) + " --log-file " +
         rq(l.log) + " >>" + rq(l.log) + " 2>&1";
  s += "if ! wait \"$qr_hp\"; then\n"
       "  tmux -L " + server + " new-session -d -s " + rq(session) + " sh -c " + rq(cmd) + " >/dev/null 2>&1\n"
       "fi\n";
  s += "qr_w=0\n"
       "while [ ! -S " + rq(l.socket) + " ]; do\n"
       "  qr_w=$((qr_w + 1))\n"
       "  if [ \"$qr_w\" -ge 50 ]; then " + fail("socketTimeout", false) + "; fi\n"
       "  sleep 0.1\n"
       "done\n";
  s += "echo " + std::string(kStateKey) + "=ready\n";
  s += "qr_rd " + tok + "\n";
  s += "printf '" + std::string(kTokenKey) + "=%s\\n' \"$qr_v\"\n";
  s += "exit 0\n";
  return s;
}

RemoteLaunchState engine_remote_markers_parse(std::string_view output) {
  RemoteInstallReport rep = remote_report_parse(output);
  RemoteLaunchState st;
  if (rep.state == "ready") {
    if (!rep.token || rep.token->empty()) {
      st.kind = RemoteLaunchState::Failed;
      st.reason = "missingToken";
      return st;
    }
    st.kind = RemoteLaunchState::Ready;
    st.token = *rep.token;
    st.kept = rep.kept;
    return st;
  }
  if (rep.state == "failed") {
    st.kind = RemoteLaunchState::Failed;
    st.reason = rep.reason.value_or("remoteFailed");
    return st;
  }
  if (rep.state == "needPush") {
    st.kind = RemoteLaunchState::NeedPush;
    return st;
  }
  st.kind = RemoteLaunchState::Failed;
  st.reason = "missingState";
  return st;
}

std::optional<std::string> engine_remote_repaired_marker(std::string_view output) {
  return remote_report_parse(output).repaired;
}

// ---- Platform

std::optional<std::string> host_engine_target(const std::optional<std::string>& os,
                                              const std::optional<std::string>& arch) {
  if (!os || !arch || *os != "Linux") return std::nullopt;
  if (*arch == "x86_64" || *arch == "amd64") return std::string("x86_64-unknown-linux-musl");
  if (*arch == "aarch64" || *arch == "arm64") return std::string("aarch64-unknown-linux-musl");
  return std::nullopt;
}

std::expected<RemotePlatform, std::string> host_probe_parse(std::string_view output) {
  constexpr std::string_view key = "QUORRIN_PROBE_UNAME=";
  size_t pos = 0;
  while (pos <= output.size()) {
    size_t nl = output.find('\n', pos);
    std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.starts_with(key)) {
      line.remove_prefix(key.size());
      RemotePlatform p;
      std::vector<std::string> words;
      size_t i = 0;
      while (i < line.size() && words.size() < 2) {
        while (i < line.size() && remote_space(line[i])) ++i;
        size_t b = i;
        while (i < line.size() && !remote_space(line[i])) ++i;
        if (i > b) words.emplace_back(line.substr(b, i - b));
      }
      if (words.size() > 0) p.os = words[0];
      if (words.size() > 1) p.arch = words[1];
      return p;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::unexpected(std::string("no QUORRIN_PROBE_UNAME line in the probe's output"));
}

std::optional<RemotePlatform> engine_remote_platform_cached(RemotePlatformCache* cache, const vuvudazid::Host& host) {
  if (host.os && host.arch) return RemotePlatform{host.os, host.arch};
  if (!cache) return std::nullopt;
  std::lock_guard g(cache->mu);
  auto it = cache->known.find(host.id);
  if (it == cache->known.end()) return std::nullopt;
  return it->second;
}

std::expected<RemotePlatform, std::string> engine_remote_platform(RemotePlatformCache* cache,
                                                                  const tp::HostTransport& t,
                                                                  const vuvudazid::Host& host) {
  if (auto p = engine_remote_platform_cached(cache, host)) return *p;
  std::unique_lock<std::mutex> probe;
  if (cache) probe = std::unique_lock(cache->probe_mu);
  if (auto p = engine_remote_platform_cached(cache, host)) return *p;
  const auto began = Clock::now();
  auto out = tp::transport_run_script(t, "printf 'QUORRIN_PROBE_UNAME=%s\\n' \"$(uname -sm 2>/dev/null)\"; true\n",
                                      kProbeSecs);
  if (!out) return std::unexpected(out.error());
  auto p = host_probe_parse(*out);
  if (!p) return std::unexpected(p.error());
  kit::info("tillerd.remote_platform")
      .kv("host_id", host.id)
      .kv("source", "probe")
      .kv("os", p->os ? engine_remote_failure(*p->os) : std::string("-"))
      .kv("arch", p->arch ? engine_remote_failure(*p->arch) : std::string("-"))
      .kv("dur_ms", time::ms_since(began));
  if (cache && p->os && p->arch) {
    std::lock_guard g(cache->mu);
    cache->known[host.id] = *p;
  }
  return *p;
}

// ---- Push

std::optional<std::string> engine_remote_push(const std::optional<std::filesystem::path>& bundled,
                                              uint64_t app_build_number, const tp::HostTransport& t,
                                              std::string_view r, std::string_view host_id) {
  if (!bundled) {
    kit::info("tillerd.remote_push").kv("host_id", host_id).kv("outcome", "noBinary");
    return std::nullopt;
  }
  auto build_id = engine_link::engine_binary_build_id(bundled->string());
  if (!build_id) return std::string("buildIdUnavailable");
  const RemoteLayout l = remote_layout(r);
  std::optional<uint64_t> box;
  if (auto out = tp::transport_run_script(t, "cat " + rq(l.buildnum) + " 2>/dev/null\n", kRemoteScriptSecs)) {
    std::string_view v = text::trim_ascii(*out);
    if (v.size() <= 20) box = text::digits_value(v);
  }
  if (box && *box > app_build_number) {
    kit::info("tillerd.remote_push").kv("host_id", host_id).kv("outcome", "skippedBoxNewer");
    return std::nullopt;
  }
  auto inst = engine_remote_install(t, r, *bundled, *build_id, app_build_number, true);
  if (!inst) {
    std::string word = engine_remote_failure(inst.error());
    kit::warn("tillerd.remote_push").kv("host_id", host_id).kv("outcome", "failed").kv("reason", word);
    return word;
  }
  std::string outcome = inst->outcome == RemotePublishOutcome::published ? "pushed"
                        : inst->outcome == RemotePublishOutcome::current ? "current"
                                                                         : "skippedBoxNewer";
  kit::info("tillerd.remote_push").kv("host_id", host_id).kv("outcome", outcome).kv("bytes", inst->bytes);
  return std::nullopt;
}

// ---- The ensure

std::string engine_remote_ensure_log(std::string_view host_id, Clock::time_point began, std::string_view reason) {
  std::string word = engine_remote_failure(reason);
  // The ensure's and the install's lines carry no time stamp, unlike the
  // connector's own tillerd lines.
  log::Line(log::Level::warn, "tillerd.remote_ensure", log::Unstamped{})
      .kv("host_id", host_id)
      .kv("outcome", "failed")
      .kv("dur_ms", time::ms_since(began))
      .kv("reason", word);
  return word;
}

std::expected<RemoteEnsured, std::string> engine_remote_ensure(const RemoteEnsureInput& in) {
  const auto began = Clock::now();
  const vuvudazid::Host& host = *in.host;
  auto failed = [&](std::string_view reason) -> std::expected<RemoteEnsured, std::string> {
    return std::unexpected(engine_remote_ensure_log(host.id, began, reason));
  };
  if (!host.remote_base_root) return failed("remoteBaseRootMissing");
  const std::string r = host.remote_base_root->string();
  // The engine binds its socket under the root and sshd connects to it
  // there: past a socket address's bytes (under a long home) neither can,
  // and the launch would only wait for a socket that never comes.
  if (remote_layout(r).socket.size() > tp::kSunPathMax) return failed("socketPathTooLong");
  auto platform = engine_remote_platform(in.platforms, in.transport, host);
  if (!platform) return failed("probeFailed");
  auto triple = host_engine_target(platform->os, platform->arch);
  if (!triple) return failed("unsupportedPlatform");
  auto exe = in.exe_for ? in.exe_for(*triple) : std::nullopt;
  if (!exe) return failed("noBinary");
  auto build_id = engine_link::engine_binary_build_id(exe->string());
  if (!build_id) return failed("buildIdUnavailable");
  const std::string script = engine_remote_launch(r, *build_id, in.build_number, false);
  // In the host's open shell when it can run there, else as one command.
  auto launch = [&]() -> std::expected<std::string, std::string> {
    if (in.shells) {
      if (auto ran = in.shells->run(host.id, in.transport, script, std::chrono::seconds(kRemoteScriptSecs))) {
        if (!*ran) return std::unexpected((*ran).error());
        if ((*ran)->code != 0) kit::warn("remote shell non-zero exit").kv("code", std::to_string((*ran)->code));
        return std::move((*ran)->out);
      }
    }
    return remote_script_run(in.transport, script, std::nullopt, kRemoteScriptSecs);
  };
  auto out = launch();
  if (!out) return failed("probeFailed");
  if (auto rep = engine_remote_repaired_marker(*out))
    log::Line(log::Level::warn, "tillerd.remote_install", log::Unstamped{}).kv("host_id", host.id).kv("repaired", *rep);
  RemoteLaunchState st = engine_remote_markers_parse(*out);
  RemoteEnsured done;
  done.outcome = "ready";
  if (st.kind == RemoteLaunchState::Failed) return failed(st.reason);
  if (st.kind == RemoteLaunchState::NeedPush) {
    auto inst = engine_remote_install(in.transport, r, *exe, *build_id, in.build_number, false);
    if (!inst) return failed(inst.error());
    auto again = launch();
    if (!again) return failed("probeFailed");
    st = engine_remote_markers_parse(*again);
    if (st.kind == RemoteLaunchState::Failed) return failed(st.reason);
    if (st.kind == RemoteLaunchState::NeedPush) return failed("pushNotObserved");
    done.outcome = inst->outcome == RemotePublishOutcome::published ? "pushed" : "ready";
    done.bytes = inst->bytes;
  }
  done.kept = st.kept;
  done.token = std::move(st.token);
  done.socket = remote_layout(r).socket;
  log::Line line(log::Level::info, "tillerd.remote_ensure", log::Unstamped{});
  line.kv("host_id", host.id).kv("outcome", done.outcome).kv("dur_ms", time::ms_since(began)).kv("bytes", done.bytes);
  if (done.kept) line.kv("kept", *done.kept);
  return done;
}

}  // namespace quorrin::agents::deploy
