#include "plugin/engines/distro_commands.h"
#include "plugin/engines/distro_list.h"

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/json/read.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "kit/log.h"
#include "kit/path_lookup.h"
#include "kit/subprocess.h"
#include "plugin/agents/outside_texts.h"
#include "plugin/agents/payloads.h"
#include "plugin/clone/git_setup.h"
#include "plugin/kernel/app_state.h"
#include "plugin/engines/distro_create.h"
#include "plugin/engines/distro_remove.h"
#include "plugin/engines/engine_keeper.h"
#include "plugin/engines/link_services.h"
#include "plugin/engine_link/client.h"
#include "plugin/transport/transport.h"
#include "plugin/engines/engines_state.h"
#include "platform/wsl_distro.h"
#include "plugin/kernel/typed_args.h"

namespace quorrin::agents {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kRebootStep = "Restart Windows to continue";

// wsl_enable_begin's answer: whether Windows must restart first, and the
// step the page shows for it.
struct WslEnableAnswer {
  bool reboot_required = false;
  std::optional<std::string> step_text;
};
constexpr auto json_record(std::type_identity<WslEnableAnswer>) {
  return json::record<WslEnableAnswer>("wsl enable", json::field("rebootRequired", &WslEnableAnswer::reboot_required),
                                       json::field("stepText", &WslEnableAnswer::step_text, json::optional,
                                                   json::omit_absent));
}

std::string strip_nul(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\0') out += c;
  return out;
}

kit::SubprocessOptions wsl_run_options(std::chrono::nanoseconds timeout) {
  return kit::SubprocessOptions{.timeout = timeout,
                                .grace = 2s,
                                .stdout_cap = 1 << 20,
                                .stderr_cap = 1 << 16,
                                .stderr_keep_tail = true,
                                .stop_on_stdout_overflow = false};
}

// A run of wsl.exe that the caller bounds; none when it did not start or
// did not end in time (then `timed_out`, when given, is set).
std::expected<WslOutput, std::string> wsl_run_bounded(const std::vector<std::string>& words,
                                                      std::chrono::nanoseconds timeout, bool* timed_out = nullptr) {
  platform::Command cmd = transport::spawn_gate_check("wsl.exe");
  cmd.args = words;
  cmd.env.emplace_back("WSL_UTF8", "1");
  auto run = kit::subprocess_run(cmd, std::nullopt, wsl_run_options(timeout));
  if (!run) {
    if (timed_out && run.error().kind == kit::RunError::Kind::Stopped) *timed_out = true;
    return std::unexpected(run.error().text());
  }
  return WslOutput{distro_wsl_output(run->out.bytes), distro_wsl_output(run->err.bytes),
                   static_cast<int>(run->exit_code)};
}

bool wsl_not_installed(const WslOutput& list) {
  std::string t = text::ascii_lower(strip_nul(list.out + "\n" + list.err));
  return t.find("no installed distributions") != std::string::npos ||
         t.find("default_distro_not_found") != std::string::npos ||
         t.find("subsystem for linux is not installed") != std::string::npos;
}

std::vector<std::string> distro_list_names_of(const WslCommandFactory& wsl) {
  auto r = wsl({"-l", "-q"});
  if (!r || r->exit_code != 0) return {};
  return distro_list_parse(r->out);
}

std::string provision_step_of(const std::filesystem::path& record) {
  std::string body;
  if (FILE* f = std::fopen(record.c_str(), "rb")) {
    char buf[256];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    body.assign(buf, n);
    std::fclose(f);
  }
  std::string_view t = text::trim_ascii(body);
  for (std::string_view w : {"userSetup", "provision", "claudeInstall", "marker"})
    if (t == w) return std::string(w);
  return "provision";
}

// "powershell did not run: " and the kind of the start error, as the page
// is told it, in place of the runner's longer text.
std::string start_kind_text(const std::string& run_error) {
  constexpr std::string_view head = "powershell did not run: ";
  if (!run_error.starts_with(head)) return run_error;
  std::string kind;
  if (run_error.find("No such file or directory") != std::string::npos) kind = "entity not found";
  else if (run_error.find("Permission denied") != std::string::npos) kind = "permission denied";
  else return run_error;
  return run_error.substr(0, head.size()) + kind;
}

// The script that turns WSL on: the platform feature, then the newest WSL
// installer from its project's releases, checked to be signed by its maker
// before it runs.
constexpr std::string_view kWslEnableScript =
    "$ErrorActionPreference = 'Stop'\n"
    "$ProgressPreference = 'SilentlyContinue'\n"
    "Enable-WindowsOptionalFeature -Online -FeatureName VirtualMachinePlatform -All -NoRestart | Out-Null\n"
    "$rel = Invoke-RestMethod -UseBasicParsing -Uri 'https://api.github.com/repos/microsoft/WSL/releases/latest'\n"
    "$asset = $rel.assets | Where-Object { $_.name -match '^wsl\\.[0-9.]+\\.x64\\.msi$' } | Select-Object -First 1\n"
    "if (-not $asset) { throw 'no WSL MSI asset in the latest microsoft/WSL release' }\n"
    "$msi = Join-Path $env:TEMP $asset.name\n"
    "Invoke-WebRequest -UseBasicParsing -Uri $asset.browser_download_url -OutFile $msi\n"
    "$sig = Get-AuthenticodeSignature $msi\n"
    "if ($sig.Status -ne 'Valid' -or $sig.SignerCertificate.Subject -notmatch 'O=Microsoft Corporation') "
    "{ throw \"WSL MSI not signed by Microsoft ($($sig.Status))\" }\n"
    "$p = Start-Process msiexec.exe -ArgumentList @('/i', ('\"' + $msi + '\"'), '/qn', '/norestart') -Wait -PassThru\n"
    "Remove-Item $msi -Force -ErrorAction SilentlyContinue\n"
    "if ($p.ExitCode -ne 0 -and $p.ExitCode -ne 3010) "
    "{ throw [System.Runtime.InteropServices.Marshal]::GetExceptionForHR(0x80070000 -bor $p.ExitCode) }\n";

std::expected<void, std::string> wsl_enable_run(std::string_view script, std::string_view label) {
  auto run = powershell_run_elevated(script, label);
  if (!run) return std::unexpected(start_kind_text(run.error().message));
  if (run->success && run->out.find("error=0x") == std::string::npos) return {};
  return std::unexpected(wsl_enable_reason(run->out, run->err));
}

}  // namespace

std::string distro_wsl_output(std::string_view bytes) {
  size_t zeros = std::count(bytes.begin(), bytes.end(), '\0');
  if (bytes.size() >= 4 && zeros > bytes.size() / 4) {
    return text::utf16le_to_utf8(bytes);
  }
  return text::utf8_lossy(bytes);
}

std::vector<std::string> distro_list_parse(std::string_view text) {
  std::vector<std::string> out;
  DistroListCursor cursor{text};
  while (auto name = distro_list_next_name(cursor)) out.push_back(std::move(*name));
  return out;
}

std::expected<WslOutput, std::string> distro_wsl_command(const std::vector<std::string>& words) {
  // No limit of its own; the runner still needs one, so a day stands for none.
  return wsl_run_bounded(words, 24h);
}

WslReadiness distro_wsl_needs_reboot(const std::optional<WslOutput>& run) {
  if (!run) return WslReadiness::missing;
  std::string t = text::ascii_lower(run->out + "\n" + run->err);
  if (t.find("reboot") != std::string::npos || t.find("restart your") != std::string::npos)
    return WslReadiness::needsReboot;
  return run->exit_code != 0 ? WslReadiness::missing : WslReadiness::fine;
}

constexpr auto json_record(std::type_identity<DistroMarker>) {
  using namespace json;
  return record<DistroMarker>("struct Marker", field("schemaVersion", &DistroMarker::schema_version),
                              field("provisionRevision", &DistroMarker::provision_revision),
                              field("generation", &DistroMarker::generation),
                              field("createdAtMs", &DistroMarker::created_at_ms), field("image", &DistroMarker::image));
}

std::optional<DistroMarker> distro_marker_parse(std::string_view text) {
  std::string_view t = text::trim_ascii(text);
  // The object, or the array of its five fields in order.
  if (t.empty() || (t.front() != '{' && t.front() != '[')) return std::nullopt;
  auto r = json::from_text<DistroMarker>(t);
  if (!r) return std::nullopt;
  return *r;
}

std::optional<uint64_t> distro_created_known() {
  std::optional<uint64_t> at;
  // The marker is read through wsl.exe: without it nothing is known.
  std::optional<std::string> text;
  if (kit::kit_program_on_path("wsl.exe")) text = platform::wsl_distro_root_file(transport::distro_name(), kDistroMarkerPath);
  if (auto m = text ? distro_marker_parse(*text) : std::nullopt; m && m->created_at_ms >= 0)
    at = static_cast<uint64_t>(m->created_at_ms);
  kit::info("distro.created").kv("known", at.has_value());
  return at;
}

std::filesystem::path distro_creating_path() {
  std::filesystem::path root;
  if (const char* l = std::getenv("LOCALAPPDATA"); l && *l) root = l;
  else {
    std::error_code ec;
    root = std::filesystem::temp_directory_path(ec);
  }
  return transport::distro_path(root, transport::distro_name());
}

transport::DistroStatus distro_state_read(const WslCommandFactory& wsl, const std::filesystem::path& creating_record) {
  const std::string name = transport::distro_name();
  transport::DistroStatus s;
  s.distro = name;
  std::optional<WslOutput> status;
  if (auto r = wsl({"--status"})) status = std::move(*r);
  switch (distro_wsl_needs_reboot(status)) {
    case WslReadiness::needsReboot: s.state = "wslNeedsReboot"; return s;
    case WslReadiness::missing: s.state = "wslMissing"; return s;
    case WslReadiness::fine: break;
  }
  auto names = distro_list_names_of(wsl);
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    s.state = "absent";
    return s;
  }
  std::optional<DistroMarker> marker;
  if (auto text = platform::wsl_distro_root_file(name, kDistroMarkerPath)) marker = distro_marker_parse(*text);
  if (!marker) {
    std::error_code ec;
    s.state = "broken";
    s.reason = std::filesystem::symlink_status(creating_record, ec).type() != std::filesystem::file_type::not_found && !ec
                   ? provision_step_of(creating_record)
                   : std::string("foreignDistro");
    return s;
  }
  s.state = "ready";
  s.revision = marker->provision_revision;
  s.generation = marker->generation;
  if (auto who = wsl({"-d", name, "--cd", "~", "-e", "whoami"}); who && who->exit_code == 0) {
    std::string u = strip_nul(who->out);
    std::string_view t = text::trim_ascii(u);
    if (!t.empty()) s.user = std::string(t);
  }
  return s;
}

std::string distro_presence_probe(const WslCommandFactory& wsl) {
  auto r = wsl({"-l", "-q"});
  if (!r) return "unknown";
  if (r->exit_code == 0) {
    auto names = distro_list_parse(r->out);
    return std::find(names.begin(), names.end(), transport::distro_name()) != names.end() ? "present" : "absent";
  }
  return wsl_not_installed(*r) ? "absent" : "unknown";
}

std::string distro_presence_probe_capped() {
  bool timed_out = false;
  auto p = distro_presence_probe([&](const std::vector<std::string>& w) { return wsl_run_bounded(w, 3s, &timed_out); });
  if (timed_out)
    kit::warn("distro.presence").kv("probe", "list").kv("outcome", "timeout").kv("timeout_ms", 3000).kv("killed", 1);
  return p;
}

std::string firstrun_sanitize(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) len = 1;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    bool keep = len == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == ':' || c == '_');
    out += keep ? static_cast<char>(c) : '-';
    i += len;
  }
  return out;
}

std::string firstrun_step_pairs(std::string_view step, std::string_view outcome, uint64_t dur_ms) {
  return " step=" + firstrun_sanitize(step) + " outcome=" + firstrun_sanitize(outcome) + " dur_ms=" + std::to_string(dur_ms);
}

std::string wsl_enable_reason(std::string_view out, std::string_view err) {
  std::string t = text::ascii_lower(std::string(out) + "\n" + std::string(err));
  for (std::string_view w : {"0x800704c7", "1223", "cancel", "declined"})
    if (t.find(w) != std::string::npos) return "elevationDeclined";
  for (std::string_view w : {"0x80070659", "0x8007066b", "0x800704ec", "0x80073d01", "policy"})
    if (t.find(w) != std::string::npos) return "wslBlockedByPolicy";
  return "wslEnableFailed";
}

namespace {

struct DistroRemoveArgs {
  std::string confirm;
};
constexpr auto json_record(std::type_identity<DistroRemoveArgs>) {
  return json::record<DistroRemoveArgs>("distro remove", json::field("confirm", &DistroRemoveArgs::confirm));
}

}  // namespace

void distro_commands_install(Dispatcher& d, HostProvisionScript host_script) {
  distro_create_install(d, std::move(host_script));
  d.declare(
      "distro_status", RunOn::AsyncBlocking, {},
      [](const Call& call) -> CommandResult {
        // A creation of this process says its step, listed or not.
        transport::DistroStatus s;
        if (auto step = distro_creation_step(*call.state.get<EnginesState>().distro)) {
          s.state = *step;
          s.distro = transport::distro_name();
        } else {
          s = distro_state_read(distro_wsl_command, distro_creating_path());
        }
        auto e = distro_status_to_json(s);
        if (!e) return std::unexpected(e.error());
        return bj::parse(*e);
      },
      Dispatcher::Body::Blocking).returns<transport::DistroStatus>();

  d.declare(
      "distro_presence", RunOn::AsyncBlocking, {},
      [](const Call& call) -> CommandResult {
        // A link that is up says the distribution is there without asking WSL.
        if (call.state.engine && engine_link::engine_link_status_snapshot(*call.state.engine).kind == "ready")
          return bj::value("present");
        std::string p = distro_presence_probe_capped();
        if (p == "absent") keeper::keeper_sweep_spawn(call.state.get<EnginesState>().keeper);
        return bj::value(p);
      },
      Dispatcher::Body::Blocking).returns_one_of({"present", "absent", "unknown"});

  d.declare(
      "distro_git_setup", RunOn::AsyncBlocking, {},
      [](const Call&) -> CommandResult {
        auto r = clone::git_setup_run();
        if (!r) return std::unexpected(r.error());
        return answer_value(*r);
      },
      Dispatcher::Body::Blocking).returns<clone::GitSetupResult>();

  d.declare<DistroRemoveArgs>(
      "distro_remove", RunOn::AsyncBlocking,
      [](const Call& call, DistroRemoveArgs a) -> CommandResult {
        std::expected<std::filesystem::path, std::string> path = std::unexpected(std::string("vuvudazidUnresolved"));
        if (call.state.folders) {
          if (auto dir = call.state.folders->private_dir("agents")) path = *dir / "agents.json";
          else path = std::unexpected(dir.error().chain());
        }
        deploy::EnsureSettings ensure;
        if (auto svc = std::dynamic_pointer_cast<AppLinkServices>(call.state.link_services)) ensure = svc->settings().ensure;
        DistroRemoveDeps deps;
        deps.removals = call.state.get<EnginesState>().removals;
        deps.keeper = keeper_task_ops_this_pc(call.state.get<EnginesState>().keeper);
        deps.marker_read = [](const std::string& name) { return platform::wsl_distro_root_file(name, kDistroMarkerPath); };
        auto hook = rehome_hook_for(std::move(path),
                                    store_file_reader_in_distro(deploy::flavor_of(ensure.channel_word, ensure.port_base)));
        auto r = distro_remove_run(deps, distro_context_new(), a.confirm, hook);
        // The data came home (or stayed home after a failed undo): the file
        // serves the vuvudazid from now on.
        if ((r || r.error() == "unregisterFailedCatalogHome") && call.state.get<EnginesState>().store_app)
          store_backend::store_backend_distro_removed(*call.state.get<EnginesState>().store_app);
        if (!r) return std::unexpected(r.error());
        auto e = distro_status_to_json(*r);
        if (!e) return std::unexpected(e.error());
        return bj::parse(*e);
      },
      Dispatcher::Body::Blocking).returns<transport::DistroStatus>();

  d.declare(
      "wsl_enable_begin", RunOn::AsyncBlocking, {},
      [](const Call&) -> CommandResult {
        transport::DistroStatus s = distro_state_read(distro_wsl_command, distro_creating_path());
        if (s.state == "wslMissing") {
          auto r = wsl_enable_run(kWslEnableScript, "wsl-enable");
          if (!r) return std::unexpected(r.error());
        } else if (s.state != "wslNeedsReboot") {
          return answer_value(WslEnableAnswer{});
        }
        // Every enabling asks for a restart, whatever the feature step said.
        return answer_value(WslEnableAnswer{true, std::string(kRebootStep)});
      },
      Dispatcher::Body::Blocking).returns<WslEnableAnswer>();

  d.declare(
      "firstrun_arm_runonce", RunOn::AsyncBlocking, {},
      [](const Call&) -> CommandResult {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::unexpected(ec.message());
        auto r = runonce_register(kFirstRunValueName, "\"" + exe.string() + "\"");
        if (!r) return std::unexpected(start_kind_text(r.error()));
        return nullptr;
      },
      Dispatcher::Body::Blocking).returns<void>();

  d.declare(
      "firstrun_restart_now", RunOn::AsyncBlocking, {},
      [](const Call&) -> CommandResult {
        auto r = powershell_run_encoded("Restart-Computer -Force\n");
        if (!r) return std::unexpected(start_kind_text(r.error().message));
        if (!r->success) return std::unexpected(std::string("restartFailed"));
        return nullptr;
      },
      Dispatcher::Body::Blocking).returns<void>();

  d.declare("firstrun_log", RunOn::Async, {{"kind", ArgKind::Text}, {"step", ArgKind::TextOpt}, {"outcome", ArgKind::TextOpt}, {"durMs", ArgKind::IntOpt}}, [](const Call& call) -> CommandResult {
    const auto& a = call.args;
    auto text_of = [&](std::string_view k) -> std::string {
      const auto& v = a.at(k);
      return v.is_string() ? std::string(v.get_string()) : std::string();
    };
    const std::string kind = text_of("kind");
    if (kind == "step") {
      const auto& d = a.at("durMs");
      uint64_t ms = d.is_uint64() ? d.get_uint64() : d.is_int64() ? static_cast<uint64_t>(d.get_int64()) : 0;
      kit::info("firstrun.step").text(firstrun_step_pairs(text_of("step"), text_of("outcome"), ms));
    } else if (kind == "reboot") {
      kit::info("firstrun.reboot_requested");
    } else if (kind == "resumed") {
      kit::info("firstrun.resumed").text(" step=" + firstrun_sanitize(text_of("step")));
    }
    return nullptr;
  }).returns<void>();
}

}  // namespace quorrin::agents
