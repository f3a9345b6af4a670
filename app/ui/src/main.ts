// The first screen: minimal until the UI shell is built. It shows what the
// native side says about this build, follows the updater's state, and
// reveals the window once it can be shown.
import "./style.css";
import { eventsReady, invoke, listen } from "./ipc";

type AppInfo = { version: string; channel: string; commit: string };
type UpdateStatus = { state: string; current: string; message?: string };

const root = document.getElementById("root")!;
root.innerHTML = `
  <main class="shell">
    <h1>Quorrin Daruziz</h1>
    <p class="mono" id="app-info">…</p>
    <p class="mono" id="update-state"></p>
  </main>`;

function showUpdate(s: UpdateStatus): void {
  const el = document.getElementById("update-state")!;
  el.textContent = `update: ${s.state}${s.message ? ` (${s.message})` : ""}`;
  el.dataset.state = s.state;
}

async function start(): Promise<void> {
  listen("shell:update-state", (p) => showUpdate(p as UpdateStatus));
  await eventsReady();
  document.body.dataset.events = "ready";
  try {
    const info = await invoke<AppInfo>("shell_app_info");
    const el = document.getElementById("app-info")!;
    el.textContent = `${info.version} · ${info.channel} · ${info.commit}`;
    el.dataset.version = info.version;
    showUpdate(await invoke<UpdateStatus>("shell_update_state"));
  } catch (e) {
    void invoke("log_event", { level: "warn", event: "start.failed", detail: `error=${String(e)}` });
  }
  await invoke("shell_reveal_window");
  document.body.dataset.revealed = "1";
}

void start();
