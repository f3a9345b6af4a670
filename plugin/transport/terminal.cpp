#include "plugin/transport/terminal.h"

#include <stdexcept>

#include "plugin/transport/tmux_control.h"

namespace quorrin::transport {


namespace {

// ssh for a terminal, inside the distribution where ssh runs, with the
// master words.
PtyCommand ssh_pty_prefix(const Ssh& s) {
  PtyCommand c;
  std::vector<std::string> words;
  auto distro = transport_ssh_distro();
  if (distro) words.emplace_back("ssh");
  for (auto& w : transport_ssh_master_options(s.control_path)) words.push_back(std::move(w));
  if (distro) return transport_wsl_pty_command(*distro, words);
  c.program = "ssh";
  c.args = std::move(words);
  return c;
}

}  // namespace

std::expected<PtyCommand, std::string> transport_ssh_tmux_command(const HostTransport& t,
                                                                  const std::array<std::string, 6>& tmux_words) {
  if (std::holds_alternative<Local>(t)) {
    auto w = transport_tmux_local_words({tmux_words.begin(), tmux_words.end()});
    if (!w) return std::unexpected(w.error());
    return PtyCommand{"tmux", std::move(*w), {}, {}};
  }
  if (const auto* w = std::get_if<Wsl>(&t)) {
    std::vector<std::string> all{"tmux"};
    all.insert(all.end(), tmux_words.begin(), tmux_words.end());
    return transport_wsl_pty_command(w->distro, all);
  }
  const auto& s = std::get<Ssh>(t);
  PtyCommand c = ssh_pty_prefix(s);
  for (const char* w : {"-o", "LogLevel=ERROR", "-t"}) c.args.emplace_back(w);
  c.args.push_back(s.target);
  c.args.emplace_back("--");
  c.args.emplace_back("tmux");
  for (const auto& w : tmux_words) c.args.push_back(transport_shell_quote(w));
  return c;
}

PtyCommand transport_interactive_command(const HostTransport& t, const std::vector<std::string>& words) {
  if (words.empty()) throw std::invalid_argument("interactive_command_builder requires a non-empty argv");
  if (std::holds_alternative<Local>(t)) return PtyCommand{words.front(), {words.begin() + 1, words.end()}, {}, {}};
  if (const auto* w = std::get_if<Wsl>(&t)) return transport_wsl_pty_command(w->distro, words);
  const auto& s = std::get<Ssh>(t);
  PtyCommand c = ssh_pty_prefix(s);
  c.args.emplace_back("-t");
  c.args.push_back(s.target);
  c.args.emplace_back("--");
  c.args.push_back(words.front());
  for (size_t i = 1; i < words.size(); ++i) c.args.push_back(transport_shell_quote(words[i]));
  return c;
}

std::optional<PtyCommand> transport_mosh_command(const HostTransport& t, const std::optional<std::string>& ssh_distro,
                                                 const std::vector<std::string>& words, const MoshServerSpec& server) {
  const auto* s = std::get_if<Ssh>(&t);
  if (s == nullptr) return std::nullopt;
  PtyCommand c;
  std::vector<std::string> args;
  if (ssh_distro) {
    for (const char* w : {"env", "-u", "LC_ALL", "LANG=C.UTF-8", "LC_CTYPE=C.UTF-8", "mosh"}) args.emplace_back(w);
  }
  // mosh splits this text as a shell would; the control path is one
  // quoted word in it (in the form ssh's own option parser reads back).
  std::string ssh_arg = "--ssh=ssh";
  for (const auto& w : transport_ssh_master_options(s->control_path)) {
    ssh_arg += ' ';
    if (w.starts_with("ControlPath="))
      ssh_arg += "ControlPath=" + transport_shell_quote(w.substr(12));
    else
      ssh_arg += w;
  }
  ssh_arg += " -o LogLevel=ERROR";
  args.push_back(std::move(ssh_arg));
  args.push_back("--server=env LC_ALL=" + server.locale + " " + transport_shell_quote(server.server_path));
  args.push_back(s->target);
  args.emplace_back("--");
  args.insert(args.end(), words.begin(), words.end());
  if (ssh_distro) {
    c = transport_wsl_pty_command(*ssh_distro, args);
  } else {
    c.program = "mosh";
    c.args = std::move(args);
    c.env_set = {{"LANG", "en_US.UTF-8"}, {"LC_CTYPE", "en_US.UTF-8"}};
    c.env_remove = {"LC_ALL"};
  }
  return c;
}

}  // namespace quorrin::transport
