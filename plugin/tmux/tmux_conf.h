// The dedicated tmux server's configuration file: its default text, the
// migrations that bring an older file up to date, the personal keybindings
// block kept at its end, and the reload into a running server once per
// launch. Rewrites go through a temporary file and a rename under a lock
// file, so a tmux started meanwhile never reads a torn file.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace quorrin::tmux {

std::string tmux_conf_default_text();
std::string tmux_conf_keybindings_block();
// Every migration in order; each leaves its own result unchanged.
std::string tmux_conf_migrate(std::string text);
std::string tmux_conf_sync_keybindings(std::string_view text);

struct TmuxConfContext {
  std::filesystem::path config_dir;
  // Serialises this process's writers; the lock file serialises processes.
  std::mutex* lock = nullptr;
  std::atomic<bool>* reloaded = nullptr;
  // Run once per launch on its own thread with the file's path.
  std::function<void(std::filesystem::path)> reload;
};
// The file's path; writes the default when missing, else applies the
// migrations and the keybindings sync; starts the reload the first time.
std::expected<std::filesystem::path, std::string> tmux_conf_write_default(const TmuxConfContext& ctx);

// The reload body: source-file into a running server, then `after` (the
// theme push) whether or not it worked.
void tmux_conf_live_reload(const std::filesystem::path& path, const std::function<void()>& after);

}  // namespace quorrin::tmux
