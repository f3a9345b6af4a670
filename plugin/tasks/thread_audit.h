// The thread audit: once per app start, every agent of the document gets a
// verdict on whether its Claude Code conversation could be resumed (a
// bucket and a reason word), from the transcripts of its clone on this PC
// or on its SSH host (one script per host for all of its agents). The
// result is written whole as "thread-audit.json" in the logs folder and
// summed up in one "audit.threads" line. It only reads: no document field,
// clone or transcript is changed, and nothing reads the file back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin/agent_place/harness_home.h"
#include "plugin/transport/transport.h"
#include "plugin/vuvudazid/records.h"

namespace quorrin::agents {

// One Claude Code transcript of a working folder. `path` is empty for one
// found on a host.
struct SessionFile {
  std::string session_id;
  std::filesystem::path path;
  int64_t modified_secs = 0;  // whole seconds since the epoch (floor)
  bool operator==(const SessionFile&) const = default;
};
// Caller key to its transcripts, newest first; a key only with one at least.
using HostTranscripts = std::map<std::string, std::vector<SessionFile>>;

// One entry of a host probe: the caller's key and the clone folder on the host.
struct ProbeEntry {
  std::string key;
  std::string clone_path;
};

// "$HOME/.claude/projects/" folder name of a working folder: every "/",
// "." and white-space character made "-".
std::string hydrate_project_dir_name(std::string_view path);
std::string audit_host_probe_script(const std::vector<ProbeEntry>& entries);
// The probe's lines read back; a line breaking a rule is dropped alone.
HostTranscripts audit_host_probe_read(std::string_view out);
// One script over the host's transport, 600 s for all entries: the
// transcripts, or "hostUnreachable" (ssh's 255) or "malformed" (anything
// else that failed: time-out, output over the cap, no transport).
std::expected<HostTranscripts, std::string> audit_host_probe(const transport::HostTransport& target,
                                                             const std::vector<ProbeEntry>& entries);
// The same within `timeout_secs`.
std::expected<HostTranscripts, std::string> audit_host_probe_within(const transport::HostTransport& target,
                                                                    const std::vector<ProbeEntry>& entries,
                                                                    uint64_t timeout_secs);

struct ThreadAuditRow {
  std::string agent_id, project_name, label;
  bool remote = false;
  std::string bucket, reason;
  bool operator==(const ThreadAuditRow&) const = default;
};

struct ThreadAuditReport {
  int64_t generated_at = 0;
  std::string flavor;
  std::vector<ThreadAuditRow> agents;
};
// Two-space indented, no newline after the final brace.
std::string thread_audit_json(const ThreadAuditReport& r);

// What the audit needs of the app, so tests give their own.
struct ThreadAuditContext {
  std::string home;  // HOME, bare; empty when unset
  // Where the harness of this PC's agents (not bare ones) runs
  // (`this_pc_harness_home`); unset: beside the app, under `home`. An error
  // when that home cannot be read (their transcripts are then unreadable).
  // Asked once per run, on the audit's thread.
  std::function<std::expected<ThisPcHarnessHome, std::string>()> agents_home;
  // The bare Claude config folder ("bare-claude" in the agents folder), or why not.
  std::expected<std::filesystem::path, std::string> bare_config_dir = std::unexpected(std::string("unknown"));
  // The logs folder, made when missing.
  std::function<std::expected<std::filesystem::path, std::string>()> logs_dir;
  std::function<std::expected<transport::HostTarget, std::string>(const vuvudazid::Host&)> host_target;
  std::function<std::expected<HostTranscripts, std::string>(const transport::HostTransport&,
                                                            const std::vector<ProbeEntry>&)>
      host_probe = audit_host_probe;
  std::string flavor = "nightly";
};

struct AppState;
// The app's own: HOME, the bare config folder, the logs folder of this
// flavour, the hosts' targets. Where this PC's agents run is the caller's
// to add (`agents_home`).
ThreadAuditContext thread_audit_context_of(AppState& st);

// The verdicts of every agent, in document order.
std::vector<ThreadAuditRow> audit_threads_rows(const ThreadAuditContext& ctx, const vuvudazid::Vuvudazid& doc);
// One whole audit: the rows, the file and the summary line (or its WARN).
void audit_threads_run(const ThreadAuditContext& ctx, const vuvudazid::Vuvudazid& doc);

}  // namespace quorrin::agents
