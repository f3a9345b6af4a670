#include "plugin/cli_converge/run.h"

#include <chrono>
#include <optional>
#include <thread>

#include "base/time/clock.h"
#include "kit/log.h"

namespace quorrin::cli_converge {

namespace {

using RunMono = std::chrono::steady_clock;

std::string_view run_source_word(CliTargetSource s) {
  return s == CliTargetSource::latest ? "latest" : s == CliTargetSource::newestDevice ? "newestDevice" : "none";
}

struct RunUpdated {
  std::optional<std::string> error;
  CliPresence reading = Unreachable{};
  uint64_t ms = 0;
};

}  // namespace

CliSyncStatus cli_sync_run(const CliSyncOps& ops, const std::vector<CliDevice>& devices) {
  const auto t0 = RunMono::now();
  std::optional<CliVersion> latest;
  if (auto l = ops.fetch_latest()) latest = *l;
  else kit::warn("claude_cli.latest_failed").kv("reason", log::quoted(l.error()));

  auto readings = cli_batches<CliPresence>(
      devices.size(), ops.batch, [&](size_t i) { return ops.read(devices[i]); }, [] { return CliPresence(Unreachable{}); });
  for (size_t i = 0; i < devices.size(); ++i)
    kit::info("claude_cli.read").kv("device", devices[i].name()).kv("reading", cli_presence_text(readings[i]));

  auto target = cli_version_newest(latest, readings);
  CliSyncStatus st;
  st.syncing = true;
  st.target_source = !target ? CliTargetSource::none
                             : (target->from_devices ? CliTargetSource::newestDevice : CliTargetSource::latest);
  if (target) st.target = cli_version_text(target->version);
  kit::info("claude_cli.target").kv("version", st.target.value_or("none")).kv("source", run_source_word(st.target_source));
  std::optional<CliVersion> tv = target ? std::optional(target->version) : std::nullopt;
  for (size_t i = 0; i < devices.size(); ++i) st.devices.push_back(cli_version_entry_build(devices[i], readings[i], tv));
  ops.publish(st);

  std::vector<size_t> behind;
  if (tv)
    for (size_t i = 0; i < devices.size(); ++i)
      if (st.devices[i].state == CliDeviceState::behind) behind.push_back(i);
  if (!behind.empty()) {
    for (size_t i : behind) {
      st.devices[i].state = CliDeviceState::updating;
      kit::info("cli_converge.install_start")
          .kv("harness", ops.harness)
          .kv("device", devices[i].name())
          .kv("from", st.devices[i].version.value_or("?"))
          .kv("to", *st.target);
    }
    ops.publish(st);
    auto outcomes = cli_batches<RunUpdated>(
        behind.size(), ops.batch,
        [&](size_t k) {
          const auto& d = devices[behind[k]];
          auto u0 = RunMono::now();
          RunUpdated u;
          if (auto r = ops.update(d, *tv); !r) {
            u.error = r.error();
            return u;
          }
          u.reading = ops.read(d);
          u.ms = time::ms_since(u0);
          return u;
        },
        [] { return RunUpdated{std::string("the update crashed"), Unreachable{}, 0}; });
    for (size_t k = 0; k < behind.size(); ++k) {
      size_t i = behind[k];
      auto& e = st.devices[i];
      const auto& u = outcomes[k];
      if (u.error) {
        kit::warn("cli_converge.install_failed")
            .kv("harness", ops.harness)
            .kv("device", devices[i].name())
            .kv("code", log::quoted(*u.error));
        e.state = CliDeviceState::failed;
        e.error = *u.error;
        continue;
      }
      auto fresh = cli_version_entry_build(devices[i], u.reading, tv);
      if (fresh.state == CliDeviceState::current || fresh.state == CliDeviceState::ahead) {
        kit::info("cli_converge.installed")
            .kv("harness", ops.harness)
            .kv("device", devices[i].name())
            .kv("version", fresh.version.value_or("?"))
            .kv("duration_ms", u.ms);
        e = fresh;
      } else {
        kit::warn("cli_converge.install_failed")
            .kv("harness", ops.harness)
            .kv("device", devices[i].name())
            .kv("code", "unchanged")
            .kv("reading", cli_presence_text(u.reading));
        fresh.error = "Still on " + fresh.version.value_or("an unknown version") + " after the update";
        fresh.state = CliDeviceState::failed;
        e = fresh;
      }
    }
  }

  if (ops.handoff)
    for (size_t i = 0; i < devices.size(); ++i) {
      const auto& e = st.devices[i];
      if (e.state != CliDeviceState::current && e.state != CliDeviceState::ahead) continue;
      if (!e.version) continue;
      if (auto v = cli_version_parse(*e.version)) ops.handoff(devices[i], *v);
    }

  st.syncing = false;
  st.checked_at_ms = time::unix_ms_now();
  ops.publish(st);
  kit::info("claude_cli.sync_done").kv("devices", devices.size()).kv("duration_ms", time::ms_since(t0));
  return st;
}

}  // namespace quorrin::cli_converge
