// Starts the real quorrin headless in a throw-away sandbox and opens its
// page in Debian's chromium through playwright-core (a fresh profile each
// launch; the sandbox is off only when running as root, where chromium
// refuses it).
//
// Commands of subsystems not built yet are answered in Playwright from
// `ROUTED` in `tests/browser/quorrin.mjs` and events are injected into the
// page's own event socket (`eventSocket`); a command without a handler shows
// its real "notAvailable" answer calmly ("… is not available in this
// build.").
import { spawn, spawnSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { chmodSync, lstatSync, mkdtempSync, mkdirSync, openSync, readFileSync, readdirSync, readlinkSync, rmSync, existsSync, symlinkSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir, userInfo } from "node:os";
import { basename, dirname, join } from "node:path";
import { crc32, deflateSync } from "node:zlib";
import { chromium } from "playwright-core";
import { procStart } from "./run_end.mjs";

// A program of the tree under test, as the test's ctest entry names it: a
// test not given it fails rather than run another tree's.
export function treeGiven(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: run the test through its ctest entry, which names the tree under test`);
  return v;
}
export const QUORRIN_BIN = treeGiven("QUORRIN_BIN");
export const CHROMIUM = process.env.QUORRIN_CHROMIUM ?? "/usr/bin/chromium";
// The wsl.exe stand-in and where a test's pictures go.
export const STANDINS = treeGiven("QUORRIN_STANDINS");
export const OUT = treeGiven("QUORRIN_TEST_OUT");

// Polls `pred` (which may be async) every `every` ms until it answers
// something truthy, that answer; past `ms` an error naming `what` and, when
// given, what `detail()` adds.
export async function waitFor(pred, what, ms = 10000, { every = 50, detail = null } = {}) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${detail ? `\n${detail()}` : ""}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

const until = (pred, limitMs, what) => waitFor(pred, what, limitMs, { every: 25 });

export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Sends `sig` to a process found by a listing, which may have ended since.
export function signal(pid, sig) {
  try {
    process.kill(pid, sig);
  } catch (e) {
    if (e.code !== "ESRCH") throw e;
  }
}

// The harness children working in `dir`.
export function harnessPids(dir) {
  const out = [];
  for (const pid of readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (readlinkSync(`/proc/${pid}/cwd`) === dir && /claude/.test(readFileSync(`/proc/${pid}/cmdline`, "utf8"))) out.push(Number(pid));
    } catch {
      // gone, or not ours
    }
  }
  return out;
}

// A page's screenshots light, then dark (the page's own dark class), then
// back: `${prefix}-light.png` and `${prefix}-dark.png`.
export async function shotsLightDark(p, prefix) {
  await p.screenshot({ path: `${prefix}-light.png` });
  await p.evaluate(() => document.documentElement.classList.add("dark"));
  await p.screenshot({ path: `${prefix}-dark.png` });
  await p.evaluate(() => document.documentElement.classList.remove("dark"));
}

// The screen of the page's terminal emulator under `selector` (the agent's
// pane in front) as text ("" while there is none). The page exposes its
// emulators to browser tests that set "quorrin.test.embedded".
export const terminalScreen = (page, selector = ".pane.on .vuvudazid-terminal") =>
  page.evaluate((selector) => {
    const t = document.querySelector(selector)?.xterm;
    if (!t) return "";
    const b = t.buffer.active;
    const rows = [];
    for (let i = 0; i < b.length; i++) rows.push(b.getLine(i)?.translateToString(true) ?? "");
    return rows.join("\n");
  }, selector);

// Waits until the terminal's screen holds `needle`; the screen.
export async function untilPainted(page, needle, ms, selector = ".pane.on .vuvudazid-terminal") {
  const end = Date.now() + ms;
  for (;;) {
    const s = await terminalScreen(page, selector);
    if (s.includes(needle)) return s;
    if (Date.now() > end) throw new Error(`"${needle}" never painted:\n${s}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// This PC's distribution of the wsl.exe stand-in: its root, its bin folder,
// and tmux run in it as the app runs it.
export const standinRoot = (dirs) => join(dirs.data, "quorrin", "wsl-standin");
export const standinBin = (dirs) => join(standinRoot(dirs), "Quorrin", "usr", "local", "bin");
export function standinTmux(dirs, ...words) {
  const r = spawnSync(join(STANDINS, "wsl.exe"), ["-d", "Quorrin", "-e", "tmux", "-L", "quorrin", ...words], {
    env: { ...process.env, QUORRIN_WSL_STANDIN_ROOT: standinRoot(dirs) },
    encoding: "utf8",
  });
  return r.stdout ?? "";
}
// Writes `script` as the distribution's program `name`; its bin folder.
export function standinScript(dirs, name, script) {
  const bin = standinBin(dirs);
  mkdirSync(bin, { recursive: true });
  writeScript(join(bin, name), script);
  return bin;
}
// What the app this process starts runs its terminals with: the stand-in
// first on PATH (then `bins`), this machine's tmux under `tmuxDir`.
export function useStandins(tmuxDir, ...bins) {
  process.env.PATH = [STANDINS, ...bins, process.env.PATH].join(":");
  process.env.TMUX_TMPDIR = tmuxDir;
  delete process.env.TMUX;
}

// Ends what a suite started, the browser first and the app last: each of
// them that is there.
export async function closeAll({ browser, engine, model, app }) {
  await browser?.close();
  await engine?.stop();
  model?.stop();
  await app?.stop();
}

// Whether something accepts connections on the loopback `port`.
export function accepts(port) {
  return new Promise((resolve) => {
    const c = connect(port, "127.0.0.1");
    c.once("connect", () => {
      c.destroy();
      resolve(true);
    });
    c.once("error", () => resolve(false));
  });
}

// A loopback sshd with keys of its own in `dir`, on a free port; its
// sessions have their tmux sockets in `hostTmux` and their home in
// dir/home, their temporary folder dir/tmp. { proc, port, user, dir, knownHost }.
export async function startSshd(dir, hostTmux, keyComment = "quorrin-test") {
  mkdirSync(join(dir, "home"), { recursive: true });
  mkdirSync(hostTmux, { recursive: true, mode: 0o700 });
  mkdirSync(join(dir, "tmp"), { recursive: true, mode: 0o700 });
  for (const k of ["host_ed25519", "user_ed25519"])
    spawnSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", keyComment, "-f", join(dir, k)]);
  writeFileSync(join(dir, "authorized_keys"), readFileSync(join(dir, "user_ed25519.pub")));
  const port = await freePort();
  const user = userInfo().username;
  writeFileSync(join(dir, "sshd_config"), [
    `Port ${port}`, "ListenAddress 127.0.0.1", `HostKey ${join(dir, "host_ed25519")}`, "PidFile none",
    `AuthorizedKeysFile ${join(dir, "authorized_keys")}`, "PubkeyAuthentication yes", "PasswordAuthentication no",
    "KbdInteractiveAuthentication no", "UsePAM no", "StrictModes no", "PermitRootLogin prohibit-password",
    // As the C++ suites' sshd: sshd's default MaxStartups (10:30:100) drops
    // connections at random once ten are still being authenticated, which
    // the app's parallel ssh runs on a busy machine reach, and each dropped
    // one is a host unreachable over SSH.
    `AllowUsers ${user}`, "MaxSessions 64", "MaxStartups 256", "PrintMotd no", "LogLevel ERROR",
    // The sessions' temporary files (the CLIs' among them) in the test's folder.
    `SetEnv TMUX_TMPDIR=${hostTmux} HOME=${join(dir, "home")} TMPDIR=${join(dir, "tmp")}`, "",
  ].join("\n"));
  const proc = spawn("/usr/sbin/sshd", ["-D", "-e", "-f", join(dir, "sshd_config")], { stdio: "ignore" });
  const end = Date.now() + 10000;
  while (!(await accepts(port))) {
    if (Date.now() > end) throw new Error("sshd did not come up");
    await new Promise((r) => setTimeout(r, 50));
  }
  const [type, key] = readFileSync(join(dir, "host_ed25519.pub"), "utf8").split(" ");
  return { proc, port, user, dir, knownHost: `[127.0.0.1]:${port} ${type} ${key}\n` };
}

// What inside the element under `locator` scrolls or reaches out sideways
// (the terminal's hidden helpers aside): one line per offender, none when
// it fits.
// The ssh configuration of a host the test's sshd serves, named `alias`:
// the sshd's own user key, host keys checked against `knownHosts`.
export function sshHostBlock(alias, sshd, knownHosts) {
  return [
    `Host ${alias}`, "  HostName 127.0.0.1", `  Port ${sshd.port}`, `  User ${sshd.user}`,
    `  IdentityFile ${join(sshd.dir, "user_ed25519")}`, "  IdentitiesOnly yes",
    `  UserKnownHostsFile ${knownHosts}`, "  StrictHostKeyChecking yes",
  ];
}

// A user's ~/.ssh (`sshDir`) that reaches the test's sshd as "box".
export function writeSshBox(sshDir, sshd) {
  mkdirSync(sshDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(sshDir, "known_hosts"), sshd.knownHost);
  writeFileSync(join(sshDir, "config"), [...sshHostBlock("box", sshd, join(sshDir, "known_hosts")), ""].join("\n"));
}

export function sidewaysOverflow(locator) {
  return locator.evaluate((d) => {
    const right = d.getBoundingClientRect().right;
    return [d, ...d.querySelectorAll("*")]
      .filter((e) => !e.closest(".xterm-helpers"))
      .filter((e) => (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== "hidden") || e.getBoundingClientRect().right > right + 0.5)
      .map((e) => `${e.tagName}.${e.className} ${e.scrollWidth}>${e.clientWidth} right ${Math.round(e.getBoundingClientRect().right)}>${Math.round(right)}`);
  });
}

// How many lines the text of the element under `locator` is drawn on.
export function textLines(locator) {
  return locator.evaluate((el) => {
    const r = document.createRange();
    r.selectNodeContents(el);
    return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size;
  });
}

// Writes an executable script.
export function writeScript(path, text) {
  writeFileSync(path, text);
  chmodSync(path, 0o755);
}

// The app's document (agents.json) as it is before the app starts.
export function writeDocument(dirs, doc) {
  const agentsDir = join(dirs.data, "quorrin", "apps", "agents");
  mkdirSync(agentsDir, { recursive: true });
  const file = join(agentsDir, "agents.json");
  writeFileSync(file, JSON.stringify(doc));
  return file;
}

// A PNG of w x h, 8 bits a channel, of `raw` (each row its filter byte,
// then its samples) in colour type `colorType` (0 grey, 6 RGBA).
export function pngEncode(w, h, raw, colorType = 0) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(td) >>> 0);
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = colorType;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

// A repository at `dir` on branch main with one commit of README.md.
export function gitRepo(dir, readme) {
  mkdirSync(dir, { recursive: true });
  git(["init", "-q", "-b", "main"], dir);
  writeFileSync(join(dir, "README.md"), readme);
  git(["add", "README.md"], dir);
  git(["commit", "-q", "-m", "first"], dir);
  return dir;
}

// The tmux servers the stand-in distributions' processes started (their
// sockets in each distribution's own /tmp, gone with the sandbox): ended,
// so no terminal or engine of a test outlives it; and the app's ssh socket
// folders named for the distributions' homes, wherever the app made them.
export async function standinTmuxStop(standinRoot) {
  for (const distro of existsSync(standinRoot) ? readdirSync(standinRoot) : []) {
    sshSocketDirsRemove(join(standinRoot, distro));
    // One folder for each id tmux ran as there (the distribution's root, its
    // user). A distribution too deep for a socket's address links such a
    // folder to a short one in the system's temporary folder: its servers
    // are reached there, and the short folder goes with them.
    const tmp = join(standinRoot, distro, "tmp");
    let names = [];
    try {
      names = readdirSync(tmp).filter((n) => /^tmux-\d+$/.test(n));
    } catch {
      continue;
    }
    const shorts = new Set();
    for (const name of names) {
      const link = join(tmp, name);
      let linked = false;
      try {
        linked = lstatSync(link).isSymbolicLink();
      } catch {
        continue;
      }
      const dir = linked ? readlinkSync(link) : link;
      await tmuxServersEnd(dir);
      if (linked && basename(dirname(dir)).startsWith("qr-wsl-")) shorts.add(dirname(dir));
    }
    for (const d of shorts) rmSync(d, { recursive: true, force: true });
  }
}

// The app's folders of ssh sockets for the distribution at `distro`, in the
// machine's /tmp: "quorrin-<uid>/<12 hex digits of the SHA-256 of the home>"
// (plugin/transport/host_wsl), which the app makes there when the
// distribution's runtime and temporary folders are too long for a socket's
// address. Named for a home of the test's own, they are the test's; one for
// each user of the distribution (its uid inside may be another than this
// process's, the folder still this process's own outside). A link or a
// folder of another user is left alone, and so is "quorrin-<uid>" itself,
// which other runs of this user share.
export function sshSocketDirsRemove(distro) {
  const homes = [join(distro, "root")];
  try {
    for (const n of readdirSync(join(distro, "home"))) homes.push(join(distro, "home", n));
  } catch {
    // no homes
  }
  const tags = homes.map((h) => createHash("sha256").update(h).digest("hex").slice(0, 12));
  const mine = (p) => {
    try {
      const st = lstatSync(p);
      return st.isDirectory() && st.uid === process.getuid();
    } catch {
      return false;
    }
  };
  let tops = [];
  try {
    tops = readdirSync("/tmp").filter((n) => /^quorrin-\d+$/.test(n) && mine(join("/tmp", n)));
  } catch {
    return;
  }
  for (const t of tops) for (const tag of tags) if (mine(join("/tmp", t, tag))) rmSync(join("/tmp", t, tag), { recursive: true, force: true });
}

// The folders of an app the test starts itself under `root` (its data,
// runtime and home folders, and its temporary folder inside the runtime
// one), and the environment that names them.
export function appFolders(root) {
  const dirs = { data: join(root, "data"), run: join(root, "run"), home: join(root, "home") };
  for (const d of [...Object.values(dirs), join(dirs.run, "tmp")]) mkdirSync(d, { recursive: true, mode: 0o700 });
  return { dirs, env: { XDG_DATA_HOME: dirs.data, XDG_RUNTIME_DIR: dirs.run, HOME: dirs.home, TMPDIR: join(dirs.run, "tmp") } };
}

// prepare(dirs) may lay files into the sandbox before the app starts, and
// answer more environment for the app.
// layout "makeRun": the folders as `make run` lays them out (scripts/run.sh):
// a home inside the root as deep as a user's "/home/<name>", the app's data
// folder its ".local/share/quorrin/sandbox", the wsl.exe stand-in's
// distributions under that (its default, found through XDG_DATA_HOME).
// `root`: the folder of an app stopped with `stop({ keep: true })`, for a
// start of the app after its own (its distribution's sessions still live).
export async function startQuorrin(prepare = () => {}, { layout = "flat", bin = QUORRIN_BIN, args = [], root: given = null } = {}) {
  const root = given ?? mkdtempSync(join(tmpdir(), "quorrin-browser-"));
  const home = layout === "makeRun" ? join(root, "home", "quorrin-user") : join(root, "home");
  const dirs = { data: layout === "makeRun" ? join(home, ".local", "share", "quorrin", "sandbox") : join(root, "data"), run: join(root, "run"), home };
  if (layout === "makeRun") dirs.standinRoot = join(dirs.data, "quorrin", "wsl-standin");
  for (const d of [dirs.data, dirs.run, dirs.home]) mkdirSync(d, { recursive: true, mode: 0o700 });
  // The app's temporary files (the elevated runs' scripts, the CLIs'
  // sockets) in a folder of the test's own, not the machine's /tmp.
  const appTmp = join(dirs.run, "tmp");
  mkdirSync(appTmp, { recursive: true, mode: 0o700 });
  const extra = (await prepare(dirs)) ?? {};
  // No engine unless the test starts its own (startEngine's appEnv): the
  // app neither installs nor starts one on this machine's fixed ports.
  // Its two engine slots are ports from the kernel, not the fixed 3044 and
  // 3045, where `make run` or another suite may have an engine.
  const slots = [await freePort(), await freePort()];
  while (slots[1] === slots[0]) slots[1] = await freePort();
  const env = {
    ...process.env,
    XDG_DATA_HOME: dirs.data,
    XDG_RUNTIME_DIR: dirs.run,
    HOME: dirs.home,
    TMPDIR: appTmp,
    QUORRIN_TEST_ENGINE_ATTACH: "1",
    QUORRIN_TEST_ENGINE_PORTS: slots.join(","),
    // The browser MCP listener too, on a port of the kernel's choice.
    QUORRIN_TEST_BROWSER_MCP_PORT: "0",
    // Claude Code's built-in release feed and the built-in installer
    // addresses are the vendors': a port of this machine where nothing
    // answers, unless the test serves them.
    ...(await nobodysAddresses()),
    ...extra,
  };
  // An app that attaches to nothing (port 1) never sees an engine: its store
  // decision, which waits up to 20 s for one, need not wait at all.
  if (env.QUORRIN_TEST_ENGINE_ATTACH === "1" && !("QUORRIN_TEST_STORE_ENGINE_WAIT_MS" in env)) env.QUORRIN_TEST_STORE_ENGINE_WAIT_MS = "1";
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  if (layout === "makeRun" && !("QUORRIN_WSL_STANDIN_ROOT" in extra)) delete env.QUORRIN_WSL_STANDIN_ROOT;
  // `bin` may be a function: the executable `prepare` put in place.
  const child = spawn(typeof bin === "function" ? bin() : bin, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const urlFile = join(dirs.run, "com.quorrin.nightly-window-url");
  if (given) rmSync(urlFile, { force: true });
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
    dirs,
    env,
    pid: child.pid,
    url,
    origin,
    key,
    log: () => (existsSync(logFile) ? readFileSync(logFile, "utf8") : ""),
    // What the app wrote to its standard output and error (a person's terminal).
    output: () => output,
    // The app's own restart: it ends keeping its folders and starts again
    // on them, with the same environment `prepare` gave it (an engine it is
    // attached to keeps running); answers the new start.
    async restart() {
      await this.stop({ keep: true });
      return startQuorrin(() => extra, { layout, bin, args, root });
    },
    // `keep`: only the app ends; its folders and its distribution's tmux
    // servers stay for the next start on the same root.
    async stop({ keep = false } = {}) {
      // SIGTERM ends it as Quit does (its single-instance names go with it).
      const exited = new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once("exit", r)));
      const below = processesOf(descendantsOf(child.pid));
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
      await exited;
      clearTimeout(timer);
      if (keep) return;
      await untilEnded(below);
      await standinTmuxStop(join(dirs.data, "quorrin", "wsl-standin"));
      // A stand-in root the test named, in the test's own folder: its
      // distributions' tmux servers, their short socket folders and the
      // app's ssh socket folders named for their homes (in /tmp when the
      // app's folders were too long) go with the app too.
      const given = env.QUORRIN_WSL_STANDIN_ROOT;
      if (given && given !== join(dirs.data, "quorrin", "wsl-standin")) await standinTmuxStop(given);
      // Its ssh masters: their sockets are in its private folder under the
      // runtime folder.
      endSshMasters(root);
      // This machine's own tmux server (bare agents' shells and terminals)
      // has its socket in the app's runtime folder.
      await tmuxServersEnd(join(dirs.run, "tmux"));
      // A process that ends with the app may still be closing files there,
      // and the engine a test stops after the app may still write in it.
      removeTree(root);
    },
  };
}

// Removes a test's folder. One that something still writes into (an engine
// or harness the test ends after the app) is removed again when the test's
// process exits, so a test's later clean-up steps still run.
const leftTrees = new Set();
function removeTree(dir) {
  try {
    rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  } catch (e) {
    if (leftTrees.size === 0)
      process.once("exit", () => {
        for (const d of leftTrees) {
          try {
            rmSync(d, { recursive: true, force: true, maxRetries: 3, retryDelay: 50 });
          } catch (err) {
            console.error(`could not remove ${d}: ${err.message}`);
          }
        }
      });
    leftTrees.add(dir);
    console.error(`${dir} is removed at exit: ${e.message}`);
  }
}

export async function openBrowser() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: process.getuid?.() !== 0,
    args: ["--disable-gpu", "--disable-dev-shm-usage"],
  });
  // A browser that goes away before the test closes it was ended from
  // outside (a signal, the kernel's memory killer): say so where the test's
  // own error only says the page was closed.
  let closing = false;
  const close = browser.close.bind(browser);
  browser.close = (...a) => ((closing = true), close(...a));
  browser.on("disconnected", () => {
    if (!closing) console.log(`# chromium went away at ${new Date().toISOString()} before the test closed it`);
  });
  await fetchWhenIntercepted(browser);
  return browser;
}

// A browser on a profile folder that outlives it, as a person's window
// keeps its own across the app's restarts: its first page, and the browser
// ends when that page is closed.
export async function openProfilePage(dir, viewport = { width: 1280, height: 800 }) {
  const ctx = await chromium.launchPersistentContext(dir, {
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: process.getuid?.() !== 0,
    args: ["--disable-gpu", "--disable-dev-shm-usage"],
    viewport,
  });
  const page = ctx.pages()[0] ?? (await ctx.newPage());
  const close = page.close.bind(page);
  page.close = async () => {
    await close();
    await ctx.close();
  };
  return page;
}

// A page on the app's agents view, its commands routed, once the view has
// loaded its document.
export async function openAgentsPage(browser, app) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await routeCommands(page);
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
  return page;
}

// The same with the page's errors logged and its event socket open for
// injected events, once the window is revealed: { page, sock }.
export async function openAgentsView(browser, app, viewport = { width: 1280, height: 800 }) {
  const page = await browser.newPage({ viewport });
  page.on("pageerror", (e) => console.log("pageerror:", e.message));
  await routeCommands(page);
  const sock = await eventSocket(page);
  await page.goto(app.url);
  await page.waitForSelector("body[data-revealed='1']", { timeout: 20000 });
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
  return { page, sock };
}

// Loads the page and opens the terminal agent whose row in the Projects
// list is `label`, as a person does, once the view has its document; waits
// until its pane has painted.
export async function openTerminalAgent(page, url, label) {
  await page.goto(url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
  const name = new RegExp(`^${label.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}(?!\\w)`);
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name }).first().click();
  await page.waitForSelector("body[data-revealed='1'] .pane.on .terminal-slot .vuvudazid-terminal[data-painted='1']", { timeout: 20000 });
}

// Opens the chat of the agent whose row in the Projects list begins with
// `label`, and (unless `ready` is false) waits until its pane is connected:
// on a time-out the error carries `detail()` (the app's log tail, say), and
// a screenshot is kept at `shot` when one is named. Returns the pane.
export async function openChat(page, label, { ready = true, ms = 40000, detail = null, shot = null } = {}) {
  const name = new RegExp(`^${label.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}`);
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name }).click();
  if (ready) {
    await page.waitForSelector(".pane.on .chat-pane[data-phase='ready']", { timeout: ms }).catch(async (e) => {
      if (shot) await page.screenshot({ path: shot });
      throw new Error(`the pane did not connect: ${e.message}${detail ? `\n${detail()}` : ""}`);
    });
  }
  return page.locator(".pane.on .chat-pane");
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

// The fake model server of tests/fakes with one scenario; its request log
// is read back with requests().
export async function startModel(scenario, dir) {
  const file = join(dir, "model-scenario.json");
  const logFile = join(dir, "model-requests.jsonl");
  writeFileSync(file, JSON.stringify(scenario));
  const server = new URL("../fakes/fake_model_server.mjs", import.meta.url).pathname;
  const child = spawn(process.execPath, [server, "--scenario", file, "--log", logFile], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    let buf = "";
    child.stdout.on("data", (d) => {
      buf += d;
      const m = /^listening (\d+)/m.exec(buf);
      if (m) resolve(Number(m[1]));
    });
    child.once("exit", () => reject(new Error("the fake model server ended")));
  });
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    // A line the server is still writing has no line feed yet: only whole
    // lines are read.
    requests: () => (existsSync(logFile) ? readFileSync(logFile, "utf8").split("\n").slice(0, -1).filter(Boolean).map((l) => JSON.parse(l)) : []),
    stop: () => child.stdin.end(),
  };
}

export const TILLERD_BIN = treeGiven("TILLERD_BIN");

// This PC's engine as its install leaves it in the distribution (whose
// XDG_DATA_HOME is the app's): bin/ holds the build under its name and
// current.json names it. The relay of an SSH host's engine runs it.
export function distroEnginePlace(dirs, exe = TILLERD_BIN) {
  const dir = join(dirs.data, "quorrin", "engines", "channels");
  mkdirSync(join(dir, "bin"), { recursive: true });
  rmSync(join(dir, "bin", "quorrin-engine-1-e2ebuild"), { force: true });
  symlinkSync(exe, join(dir, "bin", "quorrin-engine-1-e2ebuild"));
  writeFileSync(join(dir, "current.json"), JSON.stringify({ build: 1, buildId: "e2ebuild", file: "quorrin-engine-1-e2ebuild" }));
}
const HARNESS_BIN = new URL("../harness/node_modules/.bin/", import.meta.url).pathname;

// Loopback ports free when asked, below the kernel's ephemeral range: a port
// the kernel hands out can be taken again at any moment as the source port
// of another connection on the machine before the program listens on it.
// `count` ports in a row (a program that takes a port and its neighbour):
// every one is bound while the next is tried, then all are let go.
async function freePortsInARow(count) {
  const net = await import("node:net");
  const listen = (port) =>
    new Promise((resolve) => {
      const s = net.createServer();
      s.once("error", () => resolve(null));
      s.listen(port, "127.0.0.1", () => resolve(s));
    });
  const close = (s) => new Promise((resolve) => s.close(() => resolve()));
  let low = 32768;
  try {
    low = Math.max(12000, parseInt(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8"), 10) || low);
  } catch {}
  for (let i = 0; i < 500; i++) {
    const base = 10000 + Math.floor(Math.random() * (low - 10000 - count));
    const held = [];
    for (let k = 0; k < count; k++) {
      const s = await listen(base + k);
      if (!s) break;
      held.push(s);
    }
    for (const s of held) await close(s);
    if (held.length === count) return base;
  }
  throw new Error(`no ${count} free loopback ports in a row below the ephemeral range`);
}

// The vendors' built-in addresses (Claude Code's release feed, the
// installers) moved to a port of this machine where nothing answers.
export async function nobodysAddresses() {
  const nobody = `127.0.0.1:${await freePort()}`;
  return {
    QUORRIN_CLAUDE_RELEASE_FEED_URL: `https://${nobody}/claude-code-releases/latest`,
    QUORRIN_CLAUDE_INSTALLER_URL: `https://${nobody}/install.sh`,
    QUORRIN_NVM_INSTALLER_HOST: nobody,
  };
}

export async function freePort() {
  return freePortsInARow(1);
}

// Two ports in a row (a port and the next one), for a program that takes a
// port and its neighbour.
export async function freePortPair() {
  return freePortsInARow(2);
}

// The real engine on a loopback port, running the real Claude Code and
// Codex CLIs of tests/harness against `model`. Its token is written where
// the app reads it (the app's data folder), readable by this user only,
// and handed to the engine as a file, never on a command line.
// `opts.name` makes a second engine beside the first (its own folder and
// log, the same token), `opts.env` adds to its environment, and
// `opts.legacy` starts it as an older build ran: without an engine folder,
// so it has no engine id; `opts.engineDir` names its engine folder.
export async function startEngine(dirs, model, atPort = null, opts = {}) {
  const port = atPort ?? (await freePort());
  const agentsDir = join(dirs.data, "quorrin", "apps", "agents");
  mkdirSync(agentsDir, { recursive: true });
  const tokenFile = join(agentsDir, "tillerd-token");
  if (!opts.name || !existsSync(tokenFile)) writeFileSync(tokenFile, randomBytes(24).toString("hex"), { mode: 0o600 });
  const bin = join(dirs.home, "..", "bin");
  mkdirSync(bin, { recursive: true });
  for (const cli of ["claude", "codex"]) if (existsSync(join(HARNESS_BIN, cli)) && !existsSync(join(bin, cli))) symlinkSync(join(HARNESS_BIN, cli), join(bin, cli));
  const codexHome = join(dirs.home, ".codex");
  mkdirSync(codexHome, { recursive: true });
  const engineTmp = join(dirs.run, "tmp");
  mkdirSync(engineTmp, { recursive: true, mode: 0o700 });
  writeFileSync(
    join(codexHome, "config.toml"),
    `model = "gpt-fake"\nmodel_provider = "quorrin_fake"\ncheck_for_update_on_startup = false\n\n[model_providers.quorrin_fake]\nname = "quorrin fake"\nbase_url = "${model.url}/v1"\nwire_api = "responses"\nenv_key = "QUORRIN_FAKE_OPENAI_KEY"\nrequest_max_retries = 0\nstream_max_retries = 0\n\n[features]\nplugins = false\n`,
  );
  // A sign-in record for the app's check; the CLI itself uses the provider's key.
  writeFileSync(join(codexHome, "auth.json"), JSON.stringify({ OPENAI_API_KEY: "sk-quorrin-fake-model" }));
  const env = {
    PATH: `${bin}:${process.env.PATH}`,
    HOME: dirs.home,
    CLAUDE_CONFIG_DIR: join(dirs.home, ".claude"),
    DISABLE_TELEMETRY: "1",
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
    DISABLE_AUTOUPDATER: "1",
    ANTHROPIC_BASE_URL: model.url,
    // The fake server's placeholder keys, not secrets.
    ANTHROPIC_API_KEY: "sk-quorrin-fake-model",
    CODEX_HOME: codexHome,
    QUORRIN_FAKE_OPENAI_KEY: "sk-quorrin-fake-model",
    QUORRIN_TILLERD_TOKEN_FILE: tokenFile,
    // Its harnesses' temporary files and sockets in the test's folder, not
    // the machine's /tmp.
    TMPDIR: engineTmp,
    // The machine's harness count holds those of every other test and run
    // of this user beside it: a test about the count sets its own.
    QUORRIN_MAX_CLAUDE_PROCS: "100000",
    ...(opts.env ?? {}),
  };
  const suffix = opts.name ? `-${opts.name}` : "";
  const logFile = join(dirs.home, "..", `engine${suffix}.log`);
  const out = openSync(logFile, "a", 0o600);
  const folder = opts.legacy ? [] : ["--engine-dir", opts.engineDir ?? join(dirs.home, "..", `engine${suffix}`)];
  const child = spawn(TILLERD_BIN, ["serve", "--port", String(port), ...folder], { env, stdio: ["ignore", out, out] });
  const end = Date.now() + 20000;
  for (;;) {
    const ok = await fetch(`http://127.0.0.1:${port}/health`).then((r) => r.status < 500, () => false);
    if (ok) break;
    if (Date.now() > end || child.exitCode !== null) throw new Error(`the engine did not start:\n${readFileSync(logFile, "utf8")}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    port,
    log: () => readFileSync(logFile, "utf8"),
    // The test's own engine: the app installs and starts none.
    // The app checks the harnesses are there (on its PATH) and Codex signed
    // in before a spawn.
    appEnv: { QUORRIN_TEST_ENGINE_ATTACH: String(port), QUORRIN_TEST_ENGINE_TOKEN_FILE: tokenFile, PATH: env.PATH, CODEX_HOME: codexHome },
    // Back once its harnesses have ended too: they write in the test's home.
    async stop() {
      if (child.exitCode !== null) return;
      const exited = new Promise((r) => child.once("exit", r));
      const below = processesOf(descendantsOf(child.pid));
      child.kill("SIGTERM");
      const t = setTimeout(() => child.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(t);
      await untilEnded(below);
    },
  };
}

// A page that takes itself for the Windows app, its This PC set-up done but
// for the steps `left` names with their status ({ claude: "todo" }). With
// `keep`, a set-up record the page already holds stays; with `left` null
// the page keeps no set-up record of this test's.
export async function asWindowsPage(p, left = {}, { keep = false } = {}) {
  await p.addInitScript(
    ([left, keep]) => {
      Object.defineProperty(navigator, "platform", { get: () => "Win32" });
      Object.defineProperty(navigator, "userAgentData", { get: () => ({ platform: "Windows" }) });
      const key = "agents:first-run-this-pc";
      if (left === null || (keep && localStorage.getItem(key) !== null)) return;
      const done = { status: "done", reason: null, rebootRequired: false, progress: null, note: null };
      const steps = { wsl: done, engine: done, claude: done, git: done };
      for (const [step, status] of Object.entries(left)) steps[step] = { ...done, status };
      localStorage.setItem(key, JSON.stringify({ ...steps, updatedAtMs: 1 }));
    },
    [left, keep],
  );
}

// Commands of subsystems this build does not have yet, answered in the
// page from one table: name → {ok, value}. Every other command reaches the
// real quorrin. A row goes when its subsystem's handler lands.
export const ROUTED = {};

// The page sends its calls on its event socket when it can; a test that
// answers or watches them as requests has them sent by fetch instead, in
// this page (or context) from now on and at its next loads. Every page and
// context of `openBrowser` does so by itself as soon as the test routes
// requests or listens for them (`page.route`, `context.route`, `page.on`
// of a request event), so the tests that do not still take the socket.
// The page's flag is set first, in the same tick as the call, so a click
// the test makes next goes after it; a load waits for the flag's init script.
export function callsByFetch(p) {
  if (p.__callsByFetch) return p.__callsByFetch;
  const set = () => void (window.__quorrinCallsByFetch = true);
  const pages = typeof p.evaluate === "function" ? [p] : p.pages?.() ?? [];
  const now = pages.map((pg) => pg.evaluate(set).catch(() => {}));
  return (p.__callsByFetch = Promise.all([...now, p.addInitScript(set)]));
}
let interceptsPatched = false;
async function fetchWhenIntercepted(browser) {
  if (interceptsPatched) return;
  interceptsPatched = true;
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  const pageProto = Object.getPrototypeOf(page);
  for (const name of ["goto", "reload"]) {
    const load = pageProto[name];
    pageProto[name] = async function (...a) {
      if (this.__callsByFetch) await this.__callsByFetch;
      return load.apply(this, a);
    };
  }
  for (const proto of [pageProto, Object.getPrototypeOf(ctx)]) {
    const route = proto.route;
    proto.route = async function (...a) {
      await callsByFetch(this);
      return route.apply(this, a);
    };
    // Each page's `on` is its `addListener`, taken as the page is made.
    const on = proto.addListener;
    proto.addListener = function (ev, fn) {
      // Sent ahead of whatever the test does next on this page, so in order.
      if (/^request|^response/.test(String(ev))) void callsByFetch(this);
      return on.call(this, ev, fn);
    };
  }
  await ctx.close();
}

// The app's window as a page of 1200 x 820 in `browser`, its commands
// routed and every event of its socket pushed onto `frames` ({ event,
// payload }), once the agents view is up; the embedded terminals hand the
// test their emulator, so their screen can be read.
export async function openAppPage(browser, app, frames) {
  const page = await browser.newPage({ viewport: { width: 1200, height: 820 } });
  page.on("pageerror", (e) => console.log("pageerror:", e.message));
  page.on("websocket", (ws) =>
    ws.on("framereceived", ({ payload }) => {
      try {
        frames.push(JSON.parse(String(payload)));
      } catch {
        // not an event
      }
    }),
  );
  await routeCommands(page);
  await page.goto(app.url);
  await page.waitForSelector("body[data-revealed='1']", { timeout: 20000 });
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
  await page.evaluate(() => sessionStorage.setItem("quorrin.test.embedded", "1"));
  return page;
}

export async function routeCommands(page, table = ROUTED) {
  await page.route(/\/ipc\/plugin(%3A|:)agents(%7C|\|)[a-z_]+$/, async (route) => {
    const name = decodeURIComponent(new URL(route.request().url()).pathname.split("/").pop()).split("|")[1];
    const row = table[name];
    if (!row) return route.continue();
    await route.fulfill({
      status: 200,
      headers: { "content-type": "application/json", "x-quorrin-ipc": row.ok ? "ok" : "error" },
      body: JSON.stringify(row.value),
    });
  });
}

// A test's own answers, laid over ROUTED: `answer(name, args)` gives
// {ok, value} or undefined (then ROUTED, then the real quorrin), and every
// answered call is recorded so the test sees what the page sent.
export async function answerCommands(p, answer) {
  const calls = [];
  const re = /\/ipc\/plugin(%3A|:)agents(%7C|\|)[a-z_]+$/;
  const handler = async (route) => {
    const name = decodeURIComponent(new URL(route.request().url()).pathname.split("/").pop()).split("|")[1];
    let args = {};
    try {
      args = JSON.parse(route.request().postData() ?? "{}");
    } catch {
      // a raw-body upload
    }
    // Recorded when asked, so a call still being answered counts.
    const entry = { name, args };
    calls.push(entry);
    const row = await answer(name, args);
    if (row === undefined) {
      calls.splice(calls.indexOf(entry), 1);
      return route.fallback();
    }
    await route.fulfill({
      status: 200,
      headers: { "content-type": "application/json", "x-quorrin-ipc": row.ok === false ? "error" : "ok" },
      body: JSON.stringify(row.value ?? null),
    });
  };
  await p.route(re, handler);
  return {
    calls,
    stop: () => p.unroute(re, handler),
    of: (name) => calls.filter((c) => c.name === name),
    clear: () => calls.splice(0),
  };
}

// What the page sends to the real quorrin and what it answers, seen on the
// way and never answered here: calls (in the order sent) and answered(name),
// each with its JSON answer once it came.
export function watchCommands(p) {
  const calls = [];
  const re = /\/ipc\/plugin(%3A|:)agents(%7C|\|)([a-z_]+)$/;
  const onRequest = (req) => {
    const m = re.exec(req.url());
    if (!m) return;
    let args = {};
    try {
      args = JSON.parse(req.postData() ?? "{}");
    } catch {
      // a raw-body upload
    }
    const entry = { name: m[3], args, answer: undefined };
    calls.push(entry);
    req.response().then(
      async (res) => {
        entry.answer = res ? await res.json().catch(() => null) : null;
      },
      () => {},
    );
  };
  p.on("request", onRequest);
  return {
    calls,
    of: (name) => calls.filter((c) => c.name === name),
    answered: (name) => calls.filter((c) => c.name === name && c.answer !== undefined),
    clear: () => calls.splice(0),
    stop: () => p.off("request", onRequest),
  };
}

// The page's event socket: events the test makes up, injected beside the
// real ones (inject(event, payload)), the real app's own as they reach the
// page (of(event): their payloads, in order), and close().
export async function eventSocket(page) {
  let client = null;
  const waiting = [];
  const seen = [];
  await page.routeWebSocket(/\/events$/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => server.send(m));
    server.onMessage((m) => {
      try {
        seen.push(JSON.parse(String(m)));
      } catch {
        // not an event
      }
      ws.send(m);
    });
    client = ws;
    for (const f of waiting.splice(0)) f();
  });
  return {
    async inject(event, payload) {
      if (!client) await new Promise((r) => waiting.push(r));
      client.send(JSON.stringify({ event, payload }));
    },
    of: (event) => seen.filter((e) => e?.event === event).map((e) => e.payload),
    // Closes the page's socket, as the app's server does to a page that
    // stops reading; the page opens another, which inject() then waits for.
    close() {
      client?.close();
      client = null;
    },
  };
}

export function git(args, cwd) {
  const r = spawnSync("git", ["-c", "user.name=t", "-c", "user.email=t@t", ...args], { cwd, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`git ${args.join(" ")}: ${r.stderr}`);
  return r.stdout;
}

// Ends the ssh masters an app opened to a test's host, found by the test's
// own work folder in their command lines: they outlive the app
// (ControlPersist), and with them their sessions on the test's stopped sshd.
// Every process below `root` (its children, theirs, and so on), from /proc.
export function descendantsOf(root) {
  const children = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, "utf8");
    } catch {
      continue; // gone meanwhile
    }
    const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(name));
  }
  const out = [];
  for (const todo = [root]; todo.length; )
    for (const c of children.get(todo.pop()) ?? []) {
      out.push(c);
      todo.push(c);
    }
  return out;
}

// `pids` with their start times, so that a number the kernel hands out again
// later is not taken for one of them.
export function processesOf(pids) {
  return pids.map((pid) => ({ pid, start: procStart(pid) })).filter((p) => p.start !== null);
}

// Waits until each of `procs` (processesOf) has ended, so that none still
// writes in a folder the test removes next: one still there after `ms` is
// asked to end, and killed 5 s after that.
export async function untilEnded(procs, ms = 10000) {
  const start = Date.now();
  let asked = false;
  for (let left = procs; ; ) {
    left = left.filter((p) => procStart(p.pid) === p.start);
    if (left.length === 0) return;
    const waited = Date.now() - start;
    if (waited > ms + 10000) throw new Error(`still running: ${left.map((p) => p.pid).join(" ")}`);
    if (waited > ms + 5000) for (const p of left) signal(p.pid, "SIGKILL");
    else if (waited > ms && !asked) {
      asked = true;
      for (const p of left) signal(p.pid, "SIGTERM");
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The processes of a tmux server's panes and theirs: what goes on writing
// for a moment after kill-server hung up on them.
function tmuxPaneProcesses(socket) {
  const r = spawnSync("tmux", ["-S", socket, "list-panes", "-a", "-F", "#{pane_pid}"], { encoding: "utf8" });
  const panes = (r.stdout ?? "").split("\n").filter((l) => /^\d+$/.test(l)).map(Number);
  return processesOf(panes.flatMap((p) => [p, ...descendantsOf(p)]));
}

// Ends the tmux servers on the sockets in `dir`, then waits for their panes'
// processes to end.
export async function tmuxServersEnd(dir) {
  const sockets = existsSync(dir) ? readdirSync(dir).map((name) => join(dir, name)) : [];
  const procs = sockets.flatMap(tmuxPaneProcesses);
  for (const s of sockets) spawnSync("tmux", ["-S", s, "kill-server"], { stdio: "ignore" });
  await untilEnded(procs);
}

// The ssh masters connected to the sshd on `port` of this machine, each with
// the control socket its command line names: a master forked off by
// ControlPersist names it in its title ("ssh: <path> [mux]"), one started
// with -M in its ControlPath option. The app picks the folder of its
// sockets itself (its runtime folder, its TMPDIR or /tmp, whichever is
// short enough), and the title overwrites the master's environment: which
// host it serves is what tells a test's masters from others'.
export function sshMastersTo(port) {
  const peers = new Set();
  for (const f of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    let table = "";
    try {
      table = readFileSync(f, "utf8");
    } catch {
      continue;
    }
    for (const row of table.split("\n").slice(1)) {
      const w = row.trim().split(/\s+/);
      if (w.length > 9 && w[3] === "01" && parseInt(w[2].split(":").pop(), 16) === port) peers.add(w[9]);
    }
  }
  const connected = (pid) => {
    try {
      return readdirSync(`/proc/${pid}/fd`).some((fd) => {
        try {
          return peers.has(/^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`))?.[1]);
        } catch {
          return false;
        }
      });
    } catch {
      return false; // gone
    }
  };
  const masters = [];
  for (const l of (spawnSync("ps", ["-eo", "pid=,args="], { encoding: "utf8" }).stdout ?? "").split("\n")) {
    const [, pid, args] = /^\s*(\d+) (.*)$/.exec(l) ?? [];
    const socket = /^ssh: (.*) \[mux\]$/.exec(args ?? "")?.[1] ?? (/ -M -N -f \S+$/.test(args ?? "") ? / -o ControlPath=(\S+)/.exec(args)?.[1]?.replaceAll("%%", "%") : null);
    if (socket && connected(Number(pid))) masters.push({ pid: Number(pid), socket });
  }
  return masters;
}

export function endSshMasters(work) {
  const out = spawnSync("ps", ["-eo", "pid=,args="], { encoding: "utf8" }).stdout ?? "";
  // A master whose socket is in the runtime folder names no path of the
  // suite's: its environment (the suite's HOME) still does.
  const environ = (pid) => {
    try {
      return readFileSync(`/proc/${pid}/environ`, "latin1");
    } catch {
      return "";
    }
  };
  for (const l of out.split("\n"))
    if ((/ -M -N -f \S+$/.test(l) || / \[mux\]$/.test(l)) && (l.includes(`${work}/`) || environ(Number(l.trim().split(/\s+/)[0])).includes(`${work}/`)))
      try {
        process.kill(Number(l.trim().split(/\s+/)[0]), "SIGTERM");
      } catch {
        // already gone
      }
}

// Ends what is left of the suite's own processes, the ones whose
// environment names its folder (a host CLI that its tmux server hung up on
// and that still writes as it ends): asked at once, killed after 5 s; back
// once none is left or after 10 s.
export async function endProcessesUnder(work) {
  const mine = readdirSync("/proc").filter((d) => /^[0-9]+$/.test(d) && Number(d) !== process.pid).map(Number).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/environ`, "latin1").includes(`${work}/`);
    } catch {
      return false;
    }
  });
  await untilEnded(processesOf(mine), 0).catch(() => {});
}

// The top-level windows on an X display (xwininfo): each one's name, class
// and geometry.
export function xWindows(display) {
  const r = spawnSync("xwininfo", ["-root", "-children"], { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
  const out = [];
  for (const line of (r.stdout ?? "").split("\n")) {
    const m = /^\s+0x[0-9a-f]+ (?:"(.*)"|\(has no name\)): \((.*)\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/.exec(line);
    if (m) out.push({ name: m[1] ?? "", class: m[2], w: Number(m[3]), h: Number(m[4]), x: Number(m[5]), y: Number(m[6]) });
  }
  return out;
}
