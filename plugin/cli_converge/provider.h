// The harness CLIs as providers: their words, the status the page gets, and
// the install of a provider's CLI on the app's own machine (download over
// HTTPS, install, verify), which start-up runs for Rere Doru.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "platform/process.h"
#include "plugin/agents/payloads.h"

namespace quorrin::cli_converge {

enum class ProviderKind : uint8_t { claude = 0, muse = 1, codex = 2 };
std::string_view provider_word(ProviderKind k);
// Exactly one of the three words, or "unknownProvider".
std::expected<ProviderKind, std::string> provider_kind_parse(std::string_view text);

// The page's provider record (written by agents::provider_status_to_json).
using ProviderStatus = agents::ProviderStatus;
// Provider set-up is not offered here: every provider reads as not set up,
// without a look at the machine.
ProviderStatus provider_status_not_set_up(ProviderKind k);

// One provider installed this way, and the lock of its runs.
struct ProviderInstallRecord {
  std::string provider;
  std::string program;
  std::string script_url;
  std::string shell;
  std::mutex lock;
};

bool local_bin_present(const std::filesystem::path& home, std::string_view name);

struct ProviderInstallCommands {
  platform::Command download, install, verify;
};
ProviderInstallCommands provider_install_commands(const ProviderInstallRecord& rec, const std::filesystem::path& home);

struct ProviderInstallFailure {
  std::string code;
  std::string stage;  // "download", "install" or "verify"
};
// The three stages in order; the downloaded script is the install stage's
// standard input, and a failed stage ends the run.
std::expected<void, ProviderInstallFailure> provider_install_run(ProviderInstallRecord& rec,
                                                                 const ProviderInstallCommands& cmds);

}  // namespace quorrin::cli_converge
