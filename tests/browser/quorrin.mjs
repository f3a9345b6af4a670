// Starts the real quorrin headless in a throw-away sandbox and opens its
// page in Debian's chromium through playwright-core (a fresh profile each
// launch; the sandbox is off only when running as root, where chromium
// refuses it).
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const QUORRIN_BIN = process.env.QUORRIN_BIN ?? new URL("../../build/dev/app/quorrin", import.meta.url).pathname;
export const CHROMIUM = process.env.QUORRIN_CHROMIUM ?? "/usr/bin/chromium";

async function until(pred, limitMs, what) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// prepare(dirs) may lay files into the sandbox before the app starts.
export async function startQuorrin(prepare = () => {}) {
  const root = mkdtempSync(join(tmpdir(), "quorrin-browser-"));
  const dirs = { data: join(root, "data"), run: join(root, "run"), home: join(root, "home") };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
  prepare(dirs);
  const env = { ...process.env, XDG_DATA_HOME: dirs.data, XDG_RUNTIME_DIR: dirs.run, HOME: dirs.home };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(QUORRIN_BIN, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const urlFile = join(dirs.run, "com.quorrin.nightly-window-url");
  const url = await until(
    () => (existsSync(urlFile) ? readFileSync(urlFile, "utf8").trim() : null),
    20000,
    "the window address",
  ).catch((e) => {
    throw new Error(`${e.message}\n${output}`);
  });
  const origin = new URL(url).origin;
  const key = new URL(url).hash.replace(/^#key=/, "");
  const logFile = join(dirs.data, "com.quorrin.nightly", "logs", "vuvudazid.log");
  return {
    root,
    url,
    origin,
    key,
    log: () => (existsSync(logFile) ? readFileSync(logFile, "utf8") : ""),
    async stop() {
      // SIGTERM ends it as Quit does (its single-instance names go with it).
      const exited = new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once("exit", r)));
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(timer);
      rmSync(root, { recursive: true, force: true });
    },
  };
}

export async function openBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: process.getuid?.() !== 0,
    args: ["--disable-gpu", "--disable-dev-shm-usage"],
  });
}

// Invokes a command from inside the page, the way its IPC module does.
export function pageInvoke(page, cmd, args = {}) {
  return page.evaluate(
    async ({ cmd, args }) => {
      const key = sessionStorage.getItem("quorrin.window-key");
      const res = await fetch(`/ipc/${encodeURIComponent(cmd)}`, {
        method: "POST",
        headers: { "x-quorrin-key": key, "content-type": "application/json" },
        body: JSON.stringify(args),
      });
      return { status: res.status, ok: res.headers.get("x-quorrin-ipc") === "ok", value: await res.json() };
    },
    { cmd, args },
  );
}
