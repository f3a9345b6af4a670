#include "plugin/startup.h"
#include "plugin/hosts/host_tailnet.h"

#include "plugin/browser/browser_state.h"
#include "plugin/browser/profile_store.h"
#include "plugin/chat/cli_restart.h"
#include "plugin/chat/mods_check.h"
#include "plugin/chat/thread_requests.h"

#include "plugin/clone/background.h"
#include "plugin/lifecycle/cleanup_resume.h"
#include "plugin/lifecycle/clone_gc.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cerrno>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "kit/thread_error.h"
#include "kit/env.h"
#include "kit/log.h"
#include "plugin/agents/errors.h"
#include "platform/wsl_distro.h"
#include "plugin/engines/distro_create.h"
#include "plugin/tasks/attachments_sweep.h"
#include "plugin/kernel/handler_helpers.h"
#include "plugin/projects/identity_backfill.h"
#include "plugin/projects/project_watch.h"
#include "plugin/tasks/disk_usage.h"
#include "plugin/kernel/events.h"
#include "plugin/lifecycle/reaper.h"
#include "plugin/cli_converge/provider.h"
#include "plugin/engines/cli_sync.h"
#include "plugin/engines/link_services.h"
#include "plugin/engines/vornix.h"
#include "plugin/engines/engine_deploy.h"
#include "plugin/store/decide.h"
#include "plugin/transport/transport.h"
#include "plugin/vuvudazid/watch.h"
#include "plugin/tillerd_io/build_identity.h"
#include "plugin/vuvudazid/instances.h"
#include "plugin/vuvudazid/save.h"
#include "plugin/projects/projects_state.h"
#include "plugin/tasks/task_state.h"
#include "plugin/tasks/thread_audit.h"
#include "plugin/engines/engines_state.h"
#include "plugin/plugin.h"
#include "plugin/lifecycle/lifecycle_state.h"
#include "plugin/browser_mcp/endpoint.h"
#include "base/text/digits.h"
#include "base/text/utf8.h"
#include "plugin/wsl_path/wsl_path.h"
#include "plugin/vuvudazid/settled_copy.h"

namespace quorrin::agents {

namespace vz = quorrin::vuvudazid;
namespace bj = boost::json;

namespace {

// Runs `fn` on the document under its mutex unless a failed holder left it
// poisoned; a failure inside `fn` poisons it in turn.
template <class F>
bool with_document(AppState& st, F&& fn) {
  auto& cell = st.vuvudazid->document;
  std::lock_guard lk(cell.mutex);
  if (cell.poisoned.load()) return false;
  try {
    fn(cell.doc);
  } catch (...) {
    cell.poisoned.store(true);
    throw;
  }
  return true;
}

}  // namespace

namespace {

struct DeclareError {
  std::string context;
  std::optional<std::error_code> io;
};

std::expected<InstanceDeclaration, DeclareError> declare(AppState& st, const StartupInputs& in) {
  if (!st.folders) return std::unexpected(DeclareError{"resolve data dir", std::nullopt});
  auto dir = vz::vuvudazid_instances_dir(*st.folders);
  if (!dir) return std::unexpected(DeclareError{"resolve data dir", dir.error().code ? std::optional(dir.error().code) : std::nullopt});
  const uint32_t pid = in.pid ? in.pid : static_cast<uint32_t>(::getpid());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(DeclareError{"create instances dir", ec});
  const std::string id = crypto::uuid_v4();
  auto path = *dir / (id + ".json");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(DeclareError{"create declaration", std::error_code(errno, std::system_category())});
  auto fail = [&](std::string context, std::optional<std::error_code> io) {
    ::close(fd);  // the file stays: a peer's scan ignores an unlocked one
    return std::unexpected(DeclareError{std::move(context), io});
  };
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return fail(declaration_lock_error(std::error_code(errno, std::system_category())).message, std::nullopt);
  bj::object o;
  o["instanceId"] = id;
  o["flavor"] = in.flavour;
  o["build"] = "0.1.0";
  o["pid"] = pid;
  const std::string text = bj::serialize(o);
  // The declaration stays open and locked while this instance lives, so it
  // is written in place rather than through a temporary.
  if (auto w = fs::write_all(fd, text); !w) return fail("write declaration", w.error());
  if (::fsync(fd) != 0) return fail("sync declaration", std::error_code(errno, std::system_category()));
  return InstanceDeclaration(path, id, fd);
}

void log_err(const char* event, const std::string& err) { kit::warn(event).kv("err", err); }

}  // namespace

bool instance_declare(AppState& st, const StartupInputs& in) {
  auto d = declare(st, in);
  if (!d) {
    kit::warn("agent.coordination declare_failed").kv("kind", declaration_failure_kind(d.error().io));
    return false;
  }
  {
    auto slot = st.get<LifecycleState>().declaration.lock();
    slot->reset();
    slot->emplace(std::move(*d));
  }
  kit::info("agent.coordination declared").kv("flavor", in.flavour);
  return true;
}

void vuvudazid_path_migrate(AppState& st, const StartupInputs& in) {
  std::expected<std::filesystem::path, std::string> legacy = std::unexpected(std::string("resolve app config dir"));
  if (in.shell_config_dir) legacy = *in.shell_config_dir / "agents.json";
  std::expected<std::filesystem::path, std::string> fresh = std::unexpected(std::string("app folders unavailable"));
  if (st.folders) {
    if (auto dir = st.folders->private_dir("agents")) fresh = *dir / "agents.json";
    else fresh = std::unexpected(dir.error().chain());
  }
  if (!legacy || !fresh) {
    kit::warn("vuvudazid.migrate-path-skipped").kv("err", !legacy ? legacy.error() : fresh.error());
    return;
  }
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(*legacy, ec))) return;
  if (std::filesystem::exists(std::filesystem::symlink_status(*fresh, ec))) {
    kit::warn("vuvudazid.migrate-path-both")
        .kv("legacy", legacy->string())
        .kv("kept", fresh->string())
        .text(" — using the app-private file; the legacy one is ignored");
    return;
  }
  std::filesystem::rename(*legacy, *fresh, ec);
  if (ec) log_err("vuvudazid.migrate-path-failed", ec.message());
  else kit::info("vuvudazid.migrate-path").kv("from", legacy->string()).kv("to", fresh->string());
}

ThreadAuditContext thread_audit_context_with_distro(AppState& st) {
  auto ctx = thread_audit_context_of(st);
  // This PC's agents run in the distribution once it is ready, as their
  // launch decides (chat_spawn_workdir).
  ctx.agents_home = [removals = st.get<EnginesState>().removals] { return deploy::this_pc_harness_home(*removals); };
  return ctx;
}

std::function<void(std::string_view, std::string)> store_events_emitter(std::weak_ptr<vuvudazid::AppEvents> events) {
  return [events = std::move(events)](std::string_view name, std::string payload) {
    auto ev = events.lock();
    if (!ev) return;
    auto r = ev->emit(name, payload);
    if (r) return;
    // Each event's failure under its own name: the compatibility notice's
    // is the one the document's file backend writes too.
    if (name == "agents:vuvudazid-compat") kit::warn("vuvudazid.compat").text(" emit_failed").kv("err", r.error());
    else kit::warn("vuvudazid.changed emit_failed").kv("err", r.error());
  };
}

std::string store_migrate_source(const std::optional<std::string>& distro, const std::filesystem::path& path) {
  const std::string text = text::utf8_lossy(path.native());
  if (!distro) return text;
  return wsl_path::wsl_path_from_windows(*distro, text).value_or(text);
}

namespace {

// The store decision's view of this app: the slot, this PC's engine link,
// the distribution probe, the page's events and the document's reload.
std::shared_ptr<store_backend::StoreApp> store_app_build(AppState& st, ThreadSeam& seam, const StartupInputs& in) {
  auto app = std::make_shared<store_backend::StoreApp>();
  auto slot = std::make_shared<store_backend::StoreBackendSlot>();
  app->slot = slot;
  app->state = st.vuvudazid;
  if (st.folders) {
    if (auto dir = st.folders->private_dir("agents")) app->vuvudazid_path = *dir / "agents.json";
    if (auto home = st.folders->home_dir()) app->backup_path = *home / std::string(vz::kBackupFile);
  }
  app->inputs.flavour = in.store_flavour.value_or(in.flavour);
  app->inputs.dev_data_dir = in.dev_data_dir;
  app->inputs.engine_dir = in.engine_dir;
  // The engine folder holds the store's hold mark (found through the
  // distribution).
  std::shared_ptr<keeper::RemovalGate> removals = st.get<EnginesState>().removals;
  if (!app->inputs.engine_dir)
    app->inputs.engine_dir = deploy::engine_dir_for_app(*removals, deploy::flavor_of(app->inputs.flavour, 5000));
  app->inputs.vuvudazid_path = app->vuvudazid_path;
  app->engine_path = [](const std::filesystem::path& p) {
    return store_migrate_source(transport::transport_ssh_distro(), p);
  };
  app->engine_store = [site = st.get<EnginesState>().deploy->site] { return store_backend::store_backend_for_this_pc(site); };
  if (in.store_engine_wait) app->timings.engine_wait = *in.store_engine_wait;
  std::weak_ptr<engine_link::EngineClient> engine = st.engine;
  app->link_features = [engine]() -> std::optional<std::vector<std::string>> {
    auto c = engine.lock();
    if (!c) return std::nullopt;
    return engine_link::engine_link_features_if_ready(*c);
  };
  app->link_engine_id = [engine]() -> std::optional<std::string> {
    auto c = engine.lock();
    if (!c || !engine_link::engine_link_is_ready(*c)) return std::nullopt;
    return c->engine_id.copy();
  };
  app->distro_presence = [removals] {
    const std::string word = deploy::distro_ready_check(*removals).state;
    if (word == "ready") return store_backend::DistroPresence::present;
    if (word == "missing") return store_backend::DistroPresence::absent;
    return store_backend::DistroPresence::unknown;
  };
  app->distro_created_at = [] { return distro_created_known(); };
  app->emit = store_events_emitter(st.events);
  AppState* stp = &st;  // the state outlives the app's threads
  app->reload = [stp] {
    if (auto access = vz::vuvudazid_locate(stp->vuvudazid_context())) vz::vuvudazid_watch_reload(*access);
  };
  app->spawn = seam.spawn;
  store_backend::store_app_attach(app);
  return app;
}

}  // namespace

namespace {

// agents.json missing or damaged, and the app's backup from before the
// cutover: the document may live in the engine's store, and the start-up
// load must not write that older backup over agents.json before the
// decision has looked.
bool damaged_after_cutover(const store_backend::StoreApp& app, const store_backend::CutoverInputs& inputs) {
  using store_backend::FileState;
  if (!app.vuvudazid_path) return false;
  const auto state = inputs.vuvudazid_file.state;
  if (state != FileState::none && state != FileState::unreadable) return false;
  return store_backend::backup_predates_cutover(*app.vuvudazid_path, app.backup_path);
}

}  // namespace

namespace {

using Spawn = decltype(ThreadSeam::spawn);

// The base refresh, the seed plans' warm-up and the thread audit, over the
// document the store decision settled on.
void startup_document_tasks(AppState& st, const Spawn& spawn) {
  auto doc = vz::vuvudazid_settled_copy(st.vuvudazid_context());
  if (!doc) {
    kit::warn("startup base refresh skipped: vuvudazid mutex poisoned");
    kit::warn("startup thread audit skipped: vuvudazid mutex poisoned");
    return;
  }
  // The base refresh of every available project, in the background.
  std::vector<std::string> paths;
  for (const auto& p : doc->projects)
    if (p.available) paths.push_back(p.path.string());
  // One thread, one project after another: origin's default branch into
  // each project's remote-tracking refs, nothing the user works on.
  if (!paths.empty() && !spawn("", [paths] {
        for (const auto& p : paths) clone::base_fetch(p);
      }))
    kit::warn("startup base refresh skipped: threadSpawnFailed");
  // The thread audit over that copy.
  if (!spawn("vuvudazid-thread-audit",
             [ctx = thread_audit_context_with_distro(st), doc = std::move(*doc)] { audit_threads_run(ctx, doc); }))
    kit::warn("audit.threads_failed").kv("err", "threadSpawnFailed");
}

}  // namespace

void plugin_startup_first(AppState& st, ThreadSeam& seam, const StartupInputs& in) {
  instance_declare(st, in);
  vuvudazid_path_migrate(st, in);
  // Where the vuvudazid lives: settled here when the inputs already say,
  // else on a decision thread while the start-up goes on.
  bool keep_primary = false;
  {
    auto app = store_app_build(st, seam, in);
    const store_backend::CutoverInputs inputs = store_backend::cutover_inputs_read(app->inputs);
    const bool stamped = inputs.vuvudazid_file.state == store_backend::FileState::stamped;
    auto begin = [&] {
      app->slot->deciding_begin();
      st.store = app->slot;
      st.get<EnginesState>().store_app = app;
    };
    if (inputs.held) {
      kit::info("store.cutover decision=stayFile").kv("reason", "held");
      kit::info("store.backend kind=file").kv("reason", "held");
    } else if (stamped || inputs.cutover_enabled()) {
      begin();
      if (!seam.spawn("store-cutover", [app, inputs] { store_backend::store_cutover_thread(app, inputs); })) {
        log_err("store.cutover spawn_failed", kit::thread_start_error());
        app->slot->backend_set(nullptr);
      } else {
        // The backup from before the cutover is shown until the decision
        // settles, but not written over agents.json: the decision may find
        // the data in the store and put the stamp back.
        keep_primary = damaged_after_cutover(*app, inputs);
      }
    } else {
      kit::info("store.cutover decision=stayFile").kv("reason", "cutoverNotEnabled");
      if (inputs.dev_flavour) {
        begin();
        if (!seam.spawn("store-select", [app] { store_backend::engine_store_backend_decide(app, true, false); })) {
          log_err("store.select spawn_failed", kit::thread_start_error());
          app->slot->backend_set(nullptr);
        }
      } else {
        kit::info("store.backend kind=file").kv("reason", "cutoverNotEnabled");
      }
    }
  }
  // Load and install the document: from the engine store when a decision
  // already put it in force, else from the file.
  bool loaded_ok = false;
  std::optional<uint32_t> newer;
  std::shared_ptr<vz::EngineStore> engine_now =
      st.store && !st.store->file_override() ? st.store->engine_store() : nullptr;
  auto load = [&]() -> std::expected<vz::LoadedVuvudazid, vz::Failure> {
    if (engine_now) {
      vz::LoadedVuvudazid from_store;
      if (auto r = engine_now->read_checked(from_store.document); !r) return std::unexpected(std::move(r.error()));
      return from_store;
    }
    return vz::vuvudazid_file_load(*st.folders, st.vuvudazid, st.notifier, !keep_primary);
  };
  if (!st.folders && !engine_now) {
    kit::warn("vuvudazid load failed: app folders unavailable");
  } else if (auto loaded = load(); !loaded) {
    kit::warn("vuvudazid load failed: " + loaded.error().chain());
  } else {
    loaded_ok = true;
    size_t preserved = 0;
    for (const auto& p : loaded->document.projects)
      for (const auto& a : p.agents) preserved += a.preserved ? 1 : 0;
    if (preserved != 0)
      kit::info(std::to_string(preserved) +
                " preserved agent clone(s) from the old close model remain on disk and are hidden from the UI. They "
                "are never auto-deleted; run scripts/reset to reclaim that space.");
    newer = loaded->newer_schema;
    if (loaded->newer_schema) st.newer_schema_found().exchange(*loaded->newer_schema);
    if (!with_document(st, [&](vz::Vuvudazid& d) { d = std::move(loaded->document); }))
      kit::warn("vuvudazid mutex poisoned at startup");
  }
  // The reconcile of projects with their folders, unless a newer schema
  // makes the document read-only.
  if (loaded_ok && !newer) {
    auto heals = project_startup_heal(st);
    if (st.store && st.store->decision_pending()) seam.spawn("", [&st, heals] { project_reconcile(st, heals); });
    else project_reconcile(st, heals);
  }
  // What the disk usage snapshot still holds that counts.
  if (st.folders) {
    if (auto dir = st.folders->data_dir()) disk_usage_startup(*st.get<TaskState>().disk_usage, *dir);
    else kit::warn("disk_usage.snapshot_unavailable").kv("err", dir.error().message);
  }
  // Profile stores whose deletion an earlier run had to leave for later.
  if (st.folders) {
    if (auto dir = st.folders->data_dir(); dir && !browser::browser_pending_removals_read(*dir).empty()) {
      std::filesystem::path local = *dir;
      auto mark = st.get<browser::BrowserState>().store_sweep;
      if (!seam.spawn("browser-store-sweep-start", [mark, local] { browser::browser_store_sweep_start(mark, local); }))
        kit::warn("browser.profile_store_sweep").kv("outcome", "notStarted");
    }
  }
  // The browser MCP listeners of the agents with a port slot.
  std::vector<std::string> listeners;
  (void)with_document(st, [&](vz::Vuvudazid& d) {
    for (const auto& p : d.projects)
      for (const auto& a : p.agents)
        if (a.port_slot) listeners.push_back(a.id);
  });
  for (const auto& id : listeners) (void)browser_mcp::browser_mcp_listen(st, id);
  // The tasks over the document work on the one the store decision settles
  // on: until it is made the app's copy may be a stamped agents.json's, of
  // before the cutover. So they start from a thread that waits for it.
  if (!seam.spawn("", [&st, spawn = seam.spawn] { startup_document_tasks(st, spawn); })) {
    kit::warn("startup base refresh skipped: threadSpawnFailed");
    kit::warn("startup seed plans skipped: threadSpawnFailed");
    kit::warn("audit.threads_failed").kv("err", "threadSpawnFailed");
  }
}

std::optional<uint64_t> reap_sweep_secs_parse(std::string_view t) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  auto n = text::decimal_value(t);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

harness::EffortDefaultsTask effort_defaults_task_of(AppState& st) {
  harness::EffortDefaultsTask t;
  if (st.folders)
    if (auto dir = st.folders->data_dir()) t.dir = *dir;
  // The table effort_defaults_get reads.
  t.store = [&st](const harness::EffortModelMap& fresh) {
    return harness::effort_defaults_cache_replace(st.get<ProjectsState>().effort_defaults, fresh);
  };
  t.emit = [&st](const harness::EffortModelMap& models) -> std::expected<void, std::string> {
    if (!st.events) return std::unexpected(std::string("no page to tell"));
    return emit_effort_defaults_changed(*st.events, models);
  };
  t.url_setting = [] { return kit::kit_env_var("EFFORT_DEFAULTS_URL"); };
  return t;
}

void plugin_startup_second(AppState& st, ThreadSeam& seam, std::optional<std::string> reap_sweep_secs,
                           std::optional<std::string> home) {
  // The root commits missing from project identities, asked of git once.
  std::vector<IdentityBackfillItem> backfill;
  if (!with_document(st, [&](vz::Vuvudazid& d) { backfill = identity_backfill_items(d); }))
    kit::warn("project.identity_backfill skipped").kv("reason", "mutex-poisoned");
  else if (!backfill.empty() &&
           !seam.spawn("", [&st, items = std::move(backfill)]() mutable { identity_backfill_task(st, std::move(items)); }))
    kit::warn("project.identity_backfill skipped").text(": threadSpawnFailed");
  // The vornix export's folder: none on Windows, which the notice says once.
  (void)vornix_dir();
  // Lives for the process: named, so a seam that runs short bodies in place
  // can tell it from them.
  if (!seam.spawn("tailnet-refresh", [&st] {
        const tailnet::TailnetApp app = host_tailnet_app(st);
        tailnet::tailnet_refresh_thread(host_tailnet_shared(), app);
      }))
    kit::warn("startup tailnet refresh skipped").text(": threadSpawnFailed");
  if (!seam.spawn("effort-defaults", [&st] { harness::effort_defaults_thread(effort_defaults_task_of(st)); }))
    kit::warn("startup effort defaults skipped").text(": threadSpawnFailed");
  // Agents are brought onto the CLI a sync leaves on their device.
  st.get<EnginesState>().cli_restart_handoff = [&st](const std::string& harness, const std::optional<std::string>& host_id,
                                 const std::string& version) { chat::cli_restart_handoff(st, harness, host_id, version); };
  cli_sync_loops_start(st, seam);
  reaper_threads_start(st, seam, reap_sweep_secs ? reap_sweep_secs_parse(*reap_sweep_secs) : std::nullopt);
  // The live reload, for the life of the process.
  if (!seam.spawn("vuvudazid-watch", [&st] { vuvudazid_watch_task(st); }))
    kit::warn("vuvudazid.watch").text(" start_failed").kv("err", "threadSpawnFailed");
  // The clone sweep: orphans listed, stale spares and warming folders gone,
  // spares topped up, seed plans computed ahead.
  // Its plan is made on its thread, from the document the store decision
  // settles on.
  if (st.get<LifecycleState>().clone_gc_at_startup) {
    if (!seam.spawn("", [&st] {
          if (auto gc = gc_sweep_plan(st)) (void)clone_gc_sweep_task(st, std::move(*gc));
        }))
      kit::warn("startup maintenance skipped").text(": threadSpawnFailed");
  }
  seam.spawn("project-watch", [&st] { project_folder_watch(st, ProjectWatchTimings::from_env()); });
  seam.spawn("mod-status", [&st] { chat::mod_status_watch_task(st); });
  // Teardowns of this PC's clones that stopped part-way are finished.
  if (!seam.spawn("", [&st] { cleanup_resume_startup(st); }))
    kit::warn("startup cleanup resume skipped").text(": threadSpawnFailed");
  // Thread requests other programs drop, for the life of the process.
  if (!seam.spawn("thread-requests", [&st] { chat::thread_requests_watch_task(st); }))
    kit::warn("thread_requests.watch").text(" start_failed").kv("err", "threadSpawnFailed");
  // The Muse provider check: its CLI is installed into HOME's local bin
  // when Rere Doru is in use and the program is missing.
  kit::info("local claude check skipped: Windows uses This PC's engine");
  if (home && !home->empty()) {
    const bool installed = cli_converge::local_bin_present(*home, "muse");
    bool wanted = false;
    if (!with_document(st, [&](vz::Vuvudazid& d) {
          bool used = d.settings.harness == "muse";
          for (const auto& p : d.projects)
            for (const auto& a : p.agents) used = used || a.kind == vz::HarnessKind::muse;
          wanted = !installed && used;
        }))
      kit::warn("provider.startup_check_skipped").kv("provider", "muse").kv("reason", "mutex");
    else if (wanted && !seam.spawn("provider-install-muse", [home = std::filesystem::path(*home)] { muse_startup_install(home); }))
      kit::warn("startup provider install skipped").kv("provider", "muse").text(": threadSpawnFailed");
  }
  if (st.link_services) {
    if (seam.link_start) seam.link_start(st);
    else engine_link_start(st);
  }
  auto& engines = st.get<EnginesState>();
  if (!seam.spawn("distro-startup", [deps = DistroCreateDeps{engines.distro, engines.keeper, distro_host_provision_script()}] {
        distro_startup_check(deps);
      }))
    kit::warn("startup distro check skipped").text(": threadSpawnFailed");
  const auto sweep_start = std::chrono::system_clock::now();
  if (!seam.spawn("", [ctx = SweepContext::of(st), sweep_start] { attachments_sweep_task(ctx, sweep_start); }))
    kit::warn("startup attachments sweep skipped").text(": threadSpawnFailed");
}

}  // namespace quorrin::agents
