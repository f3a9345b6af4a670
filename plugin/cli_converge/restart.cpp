#include "plugin/cli_converge/restart.h"

#include <set>

#include "kit/env.h"
#include "kit/log.h"

namespace quorrin::cli_converge {

namespace {

std::optional<std::chrono::milliseconds> ms_setting(std::string_view name) {
  auto v = kit::kit_env_var(name);
  if (!v || v->empty() || v->size() > 12 || v->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::chrono::milliseconds(std::stoll(*v));
}

}  // namespace

RestartTimings RestartTimings::from_env() {
  RestartTimings t;
  if (auto d = ms_setting("TEST_CLI_RESTART_DEADLINE_MS")) t.deadline = *d;
  if (auto p = ms_setting("TEST_CLI_RESTART_PAUSE_MS")) t.pause = *p;
  return t;
}

void cli_restart_worker(const std::string& harness, const std::string& device, const RestartServices& svc,
                        const RestartTimings& timings) {
  const bool claude = harness == "claude";
  const std::string family = claude ? "claude_cli." : "cli_converge.";
  auto line = [&](log::Line& l) -> log::Line& {
    if (!claude) l.kv("harness", harness);
    return l.kv("device", device);
  };
  const auto deadline = std::chrono::steady_clock::now() + timings.deadline;
  std::set<std::pair<std::string, std::string>> restarted, ineffective;
  uint64_t restarted_count = 0;
  for (;;) {
    auto target = svc.target();
    if (!target) return;
    const std::string target_text = cli_version_text(*target);
    uint64_t busy = 0;
    auto agents = svc.served();
    // Another harness's child reports its own CLI's version, which says
    // nothing of this one's: compared with this target it would be
    // restarted, and then warned ineffective, after every sync.
    std::erase_if(agents, [&](const RestartAgent& a) { return a.harness != harness; });
    if (!agents.empty()) {
      auto children = svc.children(agents.front());
      if (!children) {
        auto l = kit::warn(family + "restart_wait");
        line(l).kv("agents", agents.size()).kv("reason", "ready_unreadable");
        busy = agents.size();
      } else {
        for (const auto& a : agents) {
          auto it = children->find(a.agent_id);
          std::optional<std::string> running;
          if (it != children->end()) running = it->second.cli_version;
          auto reason = svc.blocking(a);
          const bool child_busy = it != children->end() && it->second.busy;
          if (!running) continue;
          auto rv = cli_version_parse(*running);
          if (!rv || cli_version_compare(*rv, *target) >= 0) continue;
          if (child_busy || reason) {
            auto l = kit::debug(family + "restart_wait");
            line(l).kv("agent", a.agent_id).kv("reason", claude ? (reason ? *reason : std::string("daemon")) : "busy");
            ++busy;
            continue;
          }
          std::pair key{a.agent_id, target_text};
          if (ineffective.contains(key)) continue;
          if (restarted.contains(key)) {
            auto l = kit::warn(family + "restart_ineffective");
            line(l).kv("agent", a.agent_id).kv("running", *running).kv("target", target_text);
            ineffective.insert(key);
            continue;
          }
          restarted.insert(key);
          std::string outcome = svc.release(a);
          {
            auto l = kit::info(family + "restart");
            line(l).kv("agent", a.agent_id).kv("from", *running).kv("to", target_text).kv("release", outcome);
          }
          svc.respawn(a, outcome);
          ++restarted_count;
        }
      }
    }
    const bool past = std::chrono::steady_clock::now() >= deadline;
    if (past || busy == 0) {
      if (!svc.finish(*target, past)) continue;  // a newer target came: another pass at once
      if (past && busy > 0) {
        auto l = kit::warn(family + "restart_gave_up");
        line(l).kv("busy", busy).kv("restarted", restarted_count);
      } else if (restarted_count > 0) {
        auto l = kit::info(family + "restart_done");
        line(l).kv("version", target_text).kv("restarted", restarted_count);
      }
      return;
    }
    {
      auto l = kit::info(family + "restart_deferred");
      line(l).kv("busy", busy).kv("restarted", restarted_count);
    }
    svc.sleep(timings.pause);
  }
}

}  // namespace quorrin::cli_converge
