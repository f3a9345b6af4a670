// Whether a chat spawn or send may go ahead on the agent's host, asked
// before anything is changed: an SSH host able to run the engine, this PC
// set up at all, and the agent's harness installed and signed in where it
// runs. Each check runs on the caller's thread and changes nothing.
//
// A send of an agent of this PC that is not bare answers `thisPcNotSetUp` at
// once ("this_pc.not_set_up ... surface=send") while the engine link is down
// and the distribution is missing; otherwise it waits for the engine as
// before.
#pragma once


#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/failure.h"
#include "plugin/kernel/app_state.h"
#include "plugin/agent_place/chat_host.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::agents::chat {

// What one host says about the harnesses installed there.
struct HarnessStatusSource {
  std::function<bool(std::string_view binary)> installed;
  std::function<bool(vz::HarnessKind kind)> signed_in;
  // Where the binary lies on the host, when the source can say.
  std::function<std::optional<std::string>(std::string_view binary)> resolve_path;
  // The source speaks for an SSH host (this PC's never do).
  bool covers_remote = false;
  // A bare agent's own configuration folder, for the probes that need it.
  std::optional<std::filesystem::path> bare_config_dir;
  // "thisPc", "notSetUp", or "host" for a host record's source.
  std::string side;
};

// None for an agent without a host; for one on an SSH host, none when that
// host is provisioned, reachable and of a system the app ships an engine
// for. Every failure is "remoteHostNotReady" (a socket folder this side
// cannot use as well); nothing is logged here.
std::optional<std::string> chat_spawn_host_refusal(AppState& st, const ChatAgentContext& ctx);

// None, or `thisPcNotSetUp` when an agent of this PC that is not bare
// finds this PC's engine link not ready and the app's distribution absent.
// `surface` is "spawn" or "send". The link is looked at once, never waited
// for; a slow or failing presence probe is not a refusal.
std::optional<Failure> chat_engine_ready_for_send(AppState& st, std::string_view agent_id,
                                                 const std::optional<std::string>& host_id, bool bare,
                                                 std::string_view surface);

// None, `harnessNotInstalled` or `harnessLoginRequired`. The message goes
// to `sink` before the word is returned (the whole line, tag included).
std::optional<Failure> chat_harness_ready(const ChatAgentContext& ctx, const HarnessStatusSource& source,
                                         const std::function<void(std::string)>& sink);

// This PC's source: probes inside the app's distribution while it is known
// to exist ("thisPc"), else this process's own checks ("notSetUp"), which
// resolve no path (the engine's side is not this process's).
HarnessStatusSource harness_status_source_local(AppState& st, std::optional<std::filesystem::path> bare_config_dir);

// A host's source, from what its record says was found when it was set up.
// `st` given: a Codex or Rere Doru flag that is not set is checked live on
// the host (host_harness_login_verify) before the answer is no.
HarnessStatusSource harness_status_source_host(const vz::Host& host, AppState* st = nullptr);

// Whether Codex (`codex login status` in the host's login shell) or Rere
// Doru (a non-empty muse/auth.json in its configuration folder) is signed
// in on the host; a yes is kept in the host record (codexAuthed,
// museAuthed) and logged. Claude Code, a host that is gone, an unreachable
// host: false, nothing written.
bool host_harness_login_verify(AppState& st, const std::string& host_id, vz::HarnessKind kind,
                               uint64_t timeout_secs = 60);

// The host record of that id, copied under the document mutex.
std::optional<vz::Host> chat_host_record_find(AppState& st, std::string_view host_id);

// None, or `codexSandboxUnavailable` for a Codex agent on a host whose
// Codex sandbox does not work there in the agent's permission mode; the
// verdict of each (host, Codex version) is probed once and kept.
std::optional<std::string> chat_codex_sandbox_check(AppState& st, const vz::Agent& agent, const vz::Host& host);

// Whether the browser relay can be offered to a spawn: 0 available, 1 or 2
// not (with the reason word). Mode 0 and 2 ask for this PC's engine, mode
// 1 for a host's; `features` are what the engine announced (none while it
// is not connected).
struct RelayAvailability {
  int result = 0;
  std::string word;  // empty when available
};
RelayAvailability browser_relay_availability(int mode, const std::optional<std::vector<std::string>>& features);

// A spawn's argument list with its first word, when it is the harness's
// binary name, replaced by the path the source resolves for it.
void chat_spawn_argv_resolve(std::vector<std::string>& argv, std::string_view binary, const HarnessStatusSource& source);

// The line writer used as the sink by the app's own callers.
void chat_readiness_log_sink(std::string line);

}  // namespace quorrin::agents::chat
