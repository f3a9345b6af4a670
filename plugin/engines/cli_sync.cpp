#include "plugin/engines/cli_sync.h"

#include <chrono>
#include <thread>

#include "kit/log.h"
#include "plugin/cli_converge/provider.h"
#include "plugin/cli_converge/run.h"
#include "plugin/engines/distro_commands.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/harness/descriptor.h"
#include "plugin/transport/transport.h"
#include "plugin/engines/engines_state.h"
#include "plugin/kernel/typed_args.h"

namespace quorrin::agents {

namespace cc = quorrin::cli_converge;

namespace {

const harness::HarnessDescriptor* cli_sync_descriptor_of(std::string_view id) { return harness::harness_descriptor_for_id(id); }

void cli_sync_publish(AppState& st, const std::string& harness, const cc::CliSyncStatus& s) {
  CliStatus page = cli_status_of(s);
  if (harness == "claude") {
    {
      auto g = st.get<EnginesState>().claude_cli_last_status.lock();
      *g = page;
    }
    if (!st.events) {
      kit::warn("claude_cli.emit_failed").kv("err", "no page to tell");
      return;
    }
    if (auto r = emit_event(*st.events, "agents:claude-cli-status", cli_status_to_json(page)); !r)
      kit::warn("claude_cli.emit_failed").kv("err", r.error());
    if (auto r = emit_cli_status(*st.events, "claude", page); !r)
      kit::warn("claude_cli.emit_failed").kv("event", "cli-status").kv("err", r.error());
    return;
  }
  kit::info("cli_converge.target")
      .kv("harness", harness)
      .kv("version", s.target.value_or("none"))
      .kv("source", s.target_source == cc::CliTargetSource::latest         ? "latest"
                    : s.target_source == cc::CliTargetSource::newestDevice ? "devices"
                                                                           : "none");
  if (!st.events) {
    kit::warn("cli_converge.emit_failed").kv("harness", harness).kv("err", "no page to tell");
    return;
  }
  if (auto r = emit_cli_status(*st.events, harness, page); !r)
    kit::warn("cli_converge.emit_failed").kv("harness", harness).kv("err", r.error());
}

// Admits one sync per harness; the Claude flag is the one the command reads.
bool cli_sync_admit(AppState& st, const std::string& harness) {
  if (harness == "claude") return !st.get<EnginesState>().claude_cli_syncing.exchange(true);
  auto g = st.get<EnginesState>().cli_syncs_running.lock();
  return g->insert(harness).second;
}

void cli_sync_release(AppState& st, const std::string& harness) {
  if (harness == "claude") {
    st.get<EnginesState>().claude_cli_syncing.store(false);
    return;
  }
  auto g = st.get<EnginesState>().cli_syncs_running.lock();
  g->erase(harness);
}

void cli_sync_detach(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    kit::warn("cli_converge.thread_failed").kv("err", e.what());
  }
}

}  // namespace

CliStatus cli_status_of(const cc::CliSyncStatus& s) {
  CliStatus o;
  o.target = s.target;
  if (s.target_source == cc::CliTargetSource::latest) o.target_source = "latest";
  else if (s.target_source == cc::CliTargetSource::newestDevice) o.target_source = "newestDevice";
  o.syncing = s.syncing;
  o.checked_at_ms = s.checked_at_ms;
  for (const auto& d : s.devices)
    o.devices.push_back(CliDevice{d.id, d.label, d.version, std::string(cc::cli_device_state_word(d.state)), d.error});
  return o;
}

std::vector<cc::CliDevice> cli_sync_devices(AppState& st) {
  std::vector<cc::CliDevice> out{cc::CliDevice{std::nullopt, "", "This PC", std::nullopt}};
  auto& cell = st.vuvudazid->document;
  // A poisoned document is read all the same: the list is only copied.
  std::lock_guard lk(cell.mutex);
  for (const auto& h : cell.doc.hosts)
    if (h.provisioned) out.push_back(cc::CliDevice{h.id, h.alias, h.label, h.remote_claude_path});
  return out;
}

cc::CliLocalSide cli_sync_local_side(AppState&) {
  cc::CliLocalSide side;
  // The same test the agents' launch makes (harness_status_source_local).
  if (distro_created_known()) side.wsl = transport::transport_this_pc_wsl();
  kit::info("claude_cli.local_side").kv("side", side.word());
  return side;
}

void cli_sync_start(AppState& st, std::string_view harness_sv, std::string_view trigger,
                    const cc::CliTimings& timings) {
  const std::string harness(harness_sv);
  const auto* desc = cli_sync_descriptor_of(harness);
  if (!desc) return;
  if (!cli_sync_admit(st, harness)) return;
  struct Release {
    AppState& st;
    const std::string& h;
    ~Release() { cli_sync_release(st, h); }
  } release_at_end{st, harness};
  try {
    auto devices = cli_sync_devices(st);
    if (harness == "claude")
      kit::info("claude_cli.sync_start").kv("trigger", trigger).kv("devices", devices.size());
    else
      kit::info("cli_converge.sync_start").kv("harness", harness).kv("trigger", trigger).kv("devices", devices.size());
    const auto side = cli_sync_local_side(st);
    const harness::CliInstallSpec rec = desc->install_spec();
    cc::CliSyncOps ops;
    ops.harness = harness;
    ops.fetch_latest = [&]() -> std::expected<cc::CliVersion, std::string> {
      if (harness == "claude") return cc::claude_cli_fetch_latest(rec.version_source, timings);
      if (harness == "codex") return cc::cli_converge_fetch_latest_codex(rec.version_source, timings);
      return std::unexpected(std::string(cc::kNoReleaseFeed));
    };
    ops.read = [&](const cc::CliDevice& d) { return cc::cli_read_version(rec, side, d, timings); };
    ops.update = [&](const cc::CliDevice& d, const cc::CliVersion& v) {
      return cc::cli_update_device(rec, side, d, v, timings);
    };
    ops.publish = [&](const cc::CliSyncStatus& s) { cli_sync_publish(st, harness, s); };
    if (st.get<EnginesState>().cli_restart_handoff)
      ops.handoff = [&](const cc::CliDevice& d, const cc::CliVersion& v) {
        st.get<EnginesState>().cli_restart_handoff(harness, d.host_id, cc::cli_version_text(v));
      };
    (void)cc::cli_sync_run(ops, devices);
    if (harness != "claude") kit::info("cli_converge.sync_done").kv("harness", harness).kv("devices", devices.size());
  } catch (const std::exception& e) {
    kit::error("cli_converge.sync_crashed").kv("harness", harness).kv("err", e.what());
  }
}

void cli_sync_loops_start(AppState& st, ThreadSeam& seam) {
  for (const char* h : {"claude", "codex", "muse"}) {
    std::string harness = h;
    if (!seam.spawn("cli-sync-" + harness, [&st, harness] {
          auto timings = cc::CliTimings::from_env();
          if (timings.launch_run) cli_sync_start(st, harness, "launch", timings);
          for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(timings.schedule_secs));
            cli_sync_start(st, harness, "scheduled", timings);
          }
        }))
      kit::warn("startup cli sync skipped").kv("harness", harness).text(": threadSpawnFailed");
  }
}

void cli_sync_commands_install(Dispatcher& d) {
  d.declare("harness_cli_sync", RunOn::Main, {}, [](const Call& c) -> CommandResult {
    kit::info("cli_converge.setup_sync").kv("harnesses", "claude,codex,muse");
    // One sync of every harness, each on a thread of its own; a harness
    // whose sync runs already is left to it.
    AppState* st = &c.state;
    for (const char* h : {"claude", "codex", "muse"}) {
      std::string harness = h;
      cli_sync_detach([st, harness] { cli_sync_start(*st, harness, "setup"); });
    }
    return boost::json::value(nullptr);
  }).returns<void>();
  d.declare("claude_cli_sync", RunOn::Main, {}, [](const Call& c) -> CommandResult {
    if (c.state.get<EnginesState>().claude_cli_syncing.load()) return boost::json::value(false);
    AppState* st = &c.state;
    cli_sync_detach([st] { cli_sync_start(*st, "claude", "manual"); });
    return boost::json::value(true);
  }).returns<bool>();
  d.declare("claude_cli_status", RunOn::Main, {}, [](const Call& c) -> CommandResult {
    CliStatus copy;
    {
      auto g = c.state.get<EnginesState>().claude_cli_last_status.lock();
      copy = *g;
    }
    return cli_status_to_json(copy);
  }).returns<CliStatus>();
}

namespace {

struct ProviderArgs {
  std::string provider;
};
constexpr auto json_record(std::type_identity<ProviderArgs>) {
  return json::record<ProviderArgs>("provider", json::field("provider", &ProviderArgs::provider));
}

}  // namespace

void provider_commands_install(Dispatcher& d) {
  d.declare<ProviderArgs>("provider_status", RunOn::AsyncBlocking, [](const Call&, ProviderArgs a) -> CommandResult {
    auto k = cc::provider_kind_parse(a.provider);
    if (!k) return std::unexpected(k.error());
    auto e = provider_status_to_json(cc::provider_status_not_set_up(*k));
    if (!e) return std::unexpected(e.error());
    return boost::json::parse(*e);
  }).returns<ProviderStatus>();
  d.declare<ProviderArgs>("provider_install", RunOn::AsyncBlocking, [](const Call&, ProviderArgs a) -> CommandResult {
    auto k = cc::provider_kind_parse(a.provider);
    if (!k) return std::unexpected(k.error());
    kit::info("provider.this_pc_only").kv("provider", cc::provider_word(*k)).kv("op", "install");
    return std::unexpected(std::string("thisPcOnly"));
  }).returns<void>();
}

void muse_startup_install(const std::filesystem::path& home) {
  static cc::ProviderInstallRecord record;
  const auto* desc = harness::harness_descriptor_for_id("muse");
  if (!desc) return;
  {
    std::lock_guard lk(record.lock);
    auto spec = desc->install_spec();
    record.provider = "muse";
    record.program = "muse";
    record.script_url = spec.installer_url;
    record.shell = "bash";
  }
  (void)cc::provider_install_run(record, cc::provider_install_commands(record, home));
}

}  // namespace quorrin::agents
