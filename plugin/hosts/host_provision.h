// Making an SSH host ready for agents in one run (`host_provision`): the
// provisioning script installs the three harness CLIs, Node (through nvm),
// tmux and mosh where they are missing, makes the host's push key for the
// forge, settles the forge's host key and one managed ssh entry for it;
// then the app writes its tmux configuration and Claude Code hook files
// into "<home>/.quorrin/support", raises Claude's transcript retention,
// pushes the engine, optionally copies this PC's Claude skills, plugins and
// status line, probes the host again, reads the sign-in states and records
// what it found in the host record.
//
// Each installer is the vendor's script, fetched by curl from its HTTPS
// address (a harness's from its install record, nvm's from the host in
// QUORRIN_NVM_INSTALLER_HOST) with curl's certificate checks and piped
// into its shell; one that fails skips that step. Of the forge's host keys
// only those whose SHA-256 fingerprint is one kept as a setting
// (QUORRIN_FORGE_SSH_FINGERPRINTS, by default the forge's published ones)
// go into known_hosts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/kernel/dispatcher.h"

namespace quorrin::agents {

// One installer the script runs: its address and the shell it is piped into.
struct ProvisionInstaller {
  std::string url;
  std::string shell;
};

struct ProvisionInputs {
  std::string key_path;  // the push key on the host
  std::string key_comment;
  std::string forge_host;
  std::vector<std::string> forge_fingerprints;  // "SHA256:..." as ssh-keygen -l prints them
  ProvisionInstaller claude, muse, codex, nvm;
};

// The eight step messages, in the script's order.
std::vector<std::string> host_provision_step_labels(std::string_view forge_host);
std::string host_provision_script(const ProvisionInputs& in);
// The known step messages of "[vuvudazid-provision] " lines, in output order.
std::vector<std::string> host_provision_steps_collect(std::string_view out, std::string_view forge_host);
// The rest of the first "QUORRIN_PROVISION_PUBKEY=" line that is not empty.
std::optional<std::string> host_provision_pubkey_parse(std::string_view out);

// The inputs as this build's settings give them, for a key path and comment.
ProvisionInputs host_provision_inputs(std::string key_path, std::string key_comment);

void host_provision_commands_install(Dispatcher& d);

}  // namespace quorrin::agents
