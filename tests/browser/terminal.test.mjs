// Terminal agents in the page of the real quorrin: the terminal view
// attaches an agent whose harness runs in tmux in this PC's distribution
// (the wsl.exe stand-in), paints its output, sends typed keys, puts tmux
// into copy mode on a wheel turn, shows the end of the session and
// restarts it, and shows the red line for an agent held elsewhere.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";
import { openBrowser, startQuorrin, OUT, STANDINS, standinTmux, standinBin, writeDocument, writeScript, useStandins, terminalScreen, untilPainted, openTerminalAgent, standinScript, waitFor, watchCommands } from "./quorrin.mjs";

// The page's own emulator without a DOM, for replaying what the page received.
const require = createRequire(import.meta.url);
const { Terminal: HeadlessTerminal } = require("@xterm/headless");
const { Unicode11Addon } = require("../../app/ui/node_modules/@xterm/addon-unicode11");


const FAKE_CLAUDE = `#!/bin/sh
printf 'fake-claude ready agent=%s\\n' "$QUORRIN_AGENT_ID"
stty -echo
while IFS= read -r line; do
  printf 'you said: %s\\n' "$line"
  [ "$line" = quit ] && exit 3
done
`;

// Shows every byte it reads, in hex: what reached the harness, exactly.
const RECORDER = `#!/bin/sh
stty raw -echo
printf 'recorder ready\\r\\n'
while :; do
  c=$(dd bs=1 count=1 2>/dev/null | od -An -tx1 | tr -d ' ')
  printf '[%s]' "$c"
done
`;

// A screenful that exercises the emulator: colours, accents, wide
// characters, lines longer than the pane, a scroll past its height, cursor
// moves, erases and a tab; then it echoes what is typed.
const PAINTER = `#!/bin/sh
stty raw -echo
i=1
while [ $i -le 45 ]; do
  printf 'line %s \\033[1;3%sm colour\\033[0m caf\\303\\251 \\346\\274\\242\\345\\255\\227 end\\r\\n' $i $((i % 8))
  i=$((i + 1))
done
printf 'long:'; for j in 1 2 3 4 5 6 7 8 9 10 11 12; do printf 'abcdefghij'; done; printf '\\r\\n'
printf 'tab\\there \\033[7mreverse\\033[0m\\r\\n'
printf '\\033[3;5Hmoved\\033[K\\033[6;1H\\033[2Kerased line\\033[10;8Hmid'
printf '\\033[25;1Hpainter ready\\r\\n'
exec cat
`;

// Keeps the first $SINK_BYTES bytes it reads in a file, then says so: a
// paste too large for the recorder's byte-by-byte loop.
const SINK_BYTES = 2 * 1024 * 1024;
const sinkScript = (file) => `#!/bin/sh
stty raw -echo
printf 'sink ready\\r\\n'
head -c ${SINK_BYTES} > '${file}'
printf 'sink got it\\r\\n'
exec cat > /dev/null
`;

let app;
let browser;
let dirs;
let holder;
const localTmux = mkdtempSync(join(tmpdir(), "quorrin-tmux-"));
// The clipboard stand-in's text, set and read from outside the page.
const clipFile = join(localTmux, "clipboard.txt");
const sinkFile = join(localTmux, "sink.bin");
const clipboard = () => {
  try {
    return readFileSync(clipFile, "utf8");
  } catch {
    return null;
  }
};

const tmux = (...words) => standinTmux(dirs, ...words);

const CLI = new URL("../harness/node_modules/.bin/claude", import.meta.url).pathname;
let model = null;

// The fake model server on loopback, for the real CLI; its port.
async function startModel() {
  const dir = mkdtempSync(join(tmpdir(), "quorrin-fake-model-"));
  const scenario = join(dir, "scenario.json");
  writeFileSync(scenario, JSON.stringify({ rules: [{ when: { lastUserText: "ping from the page" }, reply: { text: "PONG painted in the view" } }], default: { reply: { text: "ok" } } }));
  const proc = spawn("node", [new URL("../fakes/fake_model_server.mjs", import.meta.url).pathname, "--scenario", scenario], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    let out = "";
    proc.stdout.on("data", (d) => {
      out += d;
      const m = /listening (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    proc.once("exit", () => reject(new Error("fake model server ended")));
  });
  return { proc, port, dir };
}

// The app opens a clicked link with xdg-open: this one writes it down.
const opened = join(localTmux, "opened.txt");
before(async () => {
  if (existsSync(CLI)) model = await startModel();
  const bin = join(localTmux, "bin");
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(join(bin, "xdg-open"), 0o755);
  useStandins(localTmux, bin);
  app = await startQuorrin((d) => {
    dirs = d;
    const bin = standinScript(d, "claude", FAKE_CLAUDE);
    // The recorder agent's harness is picked by its id.
    writeScript(join(bin, "recorder"), RECORDER);
    writeScript(join(bin, "painter"), PAINTER);
    writeFileSync(join(bin, "sink"), sinkScript(sinkFile));
    chmodSync(join(bin, "sink"), 0o755);
    writeFileSync(join(bin, "claude"), FAKE_CLAUDE.replace("#!/bin/sh\n", '#!/bin/sh\n[ "$QUORRIN_AGENT_ID" = a3 ] && exec recorder\n[ "$QUORRIN_AGENT_ID" = a4 ] && exec real-claude "$@"\n[ "$QUORRIN_AGENT_ID" = a5 ] && exec painter\n[ "$QUORRIN_AGENT_ID" = a6 ] && exec sink\n'));
    if (model) {
      // a4's harness is the real CLI with its offline environment.
      const home = join(model.dir, "home");
      mkdirSync(join(home, ".claude"), { recursive: true });
      const key = "sk-quorrin-fake-model";
      writeFileSync(
        join(home, ".claude", ".claude.json"),
        JSON.stringify({ hasCompletedOnboarding: true, theme: "light", customApiKeyResponses: { approved: [key.slice(-20)], rejected: [] },
          projects: { [join(d.home, "src", "alpha")]: { hasTrustDialogAccepted: true, hasCompletedProjectOnboarding: true } } }),
      );
      writeFileSync(join(bin, "real-claude"), [
        "#!/bin/sh",
        `export HOME='${home}' CLAUDE_CONFIG_DIR='${join(home, ".claude")}' DISABLE_TELEMETRY=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1`,
        `export ANTHROPIC_BASE_URL='http://127.0.0.1:${model.port}' ANTHROPIC_API_KEY='${key}'`,
        `exec '${CLI}' "$@"`,
        "",
      ].join("\n"));
      chmodSync(join(bin, "real-claude"), 0o755);
    }
    const project = join(d.home, "src", "alpha");
    mkdirSync(project, { recursive: true });
    const agent = (id) => ({ id, kind: "claude", label: id, createdAt: 1, uiMode: "terminal" });
    const doc = { schemaVersion: 1, projects: [{ id: "p1", name: "Alpha", path: project, createdAt: 1, agents: [agent("a1"), agent("a2"), agent("a3"), agent("a4"), agent("a5"), agent("a6")] }] };
    writeDocument(d, doc);
    // Another install holds a2: its lease file is locked and names it.
    const owners = join(d.data, "quorrin", "runtime", "owners");
    mkdirSync(owners, { recursive: true });
    writeFileSync(join(owners, "a2.lock"), "Quorrin");
    return { QUORRIN_TEST_CLIPBOARD_TEXT: clipFile };
  });
  holder = spawn("flock", ["-n", join(dirs.data, "quorrin", "runtime", "owners", "a2.lock"), "sleep", "120"], { stdio: "ignore" });
  browser = await openBrowser();
  mkdirSync(OUT, { recursive: true });
});

after(async () => {
  holder?.kill("SIGKILL");
  model?.proc.stdin.end();
  if (dirs) tmux("kill-server");
  await browser?.close();
  await app?.stop();
  rmSync(localTmux, { recursive: true, force: true });
  if (model) rmSync(model.dir, { recursive: true, force: true });
});

async function openTerminal(agentId, theme = "light", prepare = async () => {}) {
  // Wide enough that the harness's pane, beside the sidebar and the two
  // shells, keeps a typed line of 90 characters on one row.
  const page = await browser.newPage({ viewport: { width: 1800, height: 700 } });
  await prepare(page);
  await page.addInitScript((theme) => {
    sessionStorage.setItem("quorrin.test.embedded", "1");
    localStorage.setItem("shell:theme", theme);
  }, theme);
  await openTerminalAgent(page, app.url, agentId);
  return page;
}

// The emulator's screen as text.
const screen = (page) => terminalScreen(page);
const until = (page, needle, ms = 10000) => untilPainted(page, needle, ms);

test("a terminal agent is painted, typed into, scrolled into copy mode, ends and restarts", async () => {
  const page = await openTerminal("a1");
  await until(page, "fake-claude ready agent=a1");
  assert.equal(tmux("list-panes", "-t", "=quorrin-p1-a1:").trim().split("\n").length, 3);
  await page.click(".pane.on .vuvudazid-terminal");
  await page.keyboard.type("hello from the p\u00e4ge");
  await page.keyboard.press("Enter");
  await until(page, "you said: hello from the p\u00e4ge");
  // Fast typing arrives in order.
  const fast = "the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  await page.keyboard.type(fast, { delay: 0 });
  await page.keyboard.press("Enter");
  await until(page, `you said: ${fast}`);
  await page.screenshot({ path: join(OUT, "terminal-light.png") });

  // The wheel reaches tmux as SGR reports: its pane goes into copy mode.
  const box = await page.locator(".pane.on .vuvudazid-terminal").boundingBox();
  await page.mouse.move(box.x + 100, box.y + 100);
  await page.mouse.wheel(0, -200);
  const end = Date.now() + 5000;
  let mode = "";
  while (Date.now() < end && (mode = tmux("display", "-p", "-t", "=quorrin-p1-a1:^.{top-left}", "#{pane_in_mode}").trim()) !== "1")
    await new Promise((r) => setTimeout(r, 50));
  assert.equal(mode, "1");
  await page.keyboard.press("q");

  // The harness ends with 3: the dialog says so, and Restart brings a fresh one.
  await page.keyboard.type("quit");
  await page.keyboard.press("Enter");
  await page.waitForSelector("[role='alertdialog'][aria-label='Session ended']", { timeout: 10000 });
  // The pty's program is the tmux client, which ends with 0 when its
  // session goes; the status shown is the harness's own, noted by its session.
  assert.match(await page.textContent("[role='alertdialog']"), /Claude exited \(code 3\)\. Restart to resume the conversation\./);
  // The dialog is its title, its text and its buttons (an agent on this PC
  // may reopen as a chat): what the harness printed last is not copied into it.
  assert.deepEqual(
    await page.locator("[role='alertdialog']").evaluate((d) => [...d.children].map((e) => e.innerText.replace(/\s+/g, " ").trim())),
    ["Session ended", "Claude exited (code 3). Restart to resume the conversation.", "Restart Reopen as chat Close agent"],
  );
  await page.screenshot({ path: join(OUT, "terminal-ended.png") });
  await page.locator(".pane.on .vuvudazid-terminal-overlay button", { hasText: "Restart" }).click({ timeout: 5000 });
  await page.waitForSelector("[role='alertdialog']", { state: "detached" });
  await until(page, "fake-claude ready agent=a1");
  await page.click(".pane.on .vuvudazid-terminal");
  await page.keyboard.type("again");
  await page.keyboard.press("Enter");
  await until(page, "you said: again");
  assert.ok(!(await screen(page)).includes("hello from the"), "a fresh harness, not the old screen");
  await page.close();

  // The session's client killed: the dialog gives the code it ended with.
  // (A fresh page: an end its view hears in the 2 s after a restart from
  // the page is taken for the old client's.)
  const next = await openTerminal("a1");
  await until(next, "you said: again");
  const pid = Number(tmux("list-clients", "-t", "=quorrin-p1-a1", "-F", "#{client_pid}").trim().split("\n")[0]);
  assert.ok(pid > 0);
  process.kill(pid, "SIGKILL");
  await next.waitForSelector("[role='alertdialog'][aria-label='Session ended']", { timeout: 10000 });
  assert.match(await next.textContent("[role='alertdialog']"), /Claude exited \(code \d+\)\. Restart to resume the conversation\./);
  await next.screenshot({ path: join(OUT, "terminal-ended-code-light.png") });
  await next.locator(".pane.on .vuvudazid-terminal-overlay button", { hasText: "Restart" }).click({ timeout: 5000 });
  await until(next, "fake-claude ready agent=a1");
  await next.close();
});

test("the dark theme paints the dark palette", async () => {
  const page = await openTerminal("a1", "dark");
  await until(page, "fake-claude ready agent=a1");
  const bg = await page.evaluate(() => document.querySelector(".pane.on .vuvudazid-terminal").xterm.options.theme.background);
  assert.equal(bg, "#0d0d0d");
  await page.screenshot({ path: join(OUT, "terminal-dark.png") });
  // The end of the session, dark.
  const pid = Number(tmux("list-clients", "-t", "=quorrin-p1-a1", "-F", "#{client_pid}").trim().split("\n")[0]);
  process.kill(pid, "SIGKILL");
  await page.waitForSelector("[role='alertdialog'][aria-label='Session ended']", { timeout: 10000 });
  await page.screenshot({ path: join(OUT, "terminal-ended-code-dark.png") });
  await page.close();
  const held = await openTerminal("a2", "dark");
  await until(held, "This agent is already open in Quorrin.");
  await held.waitForSelector(".pane.on .vuvudazid-terminal-cover", { state: "detached" });
  await held.screenshot({ path: join(OUT, "terminal-held-elsewhere-dark.png") });
  await held.close();
});

test("an agent held by another install shows the red line", async () => {
  const page = await openTerminal("a2");
  await until(page, "This agent is already open in Quorrin. Open it there, or quit that app to use it here.");
  assert.equal(await page.getAttribute(".pane.on .vuvudazid-terminal", "data-attach-failed"), "1");
  await page.waitForSelector(".pane.on .vuvudazid-terminal-cover", { state: "detached" });
  await page.screenshot({ path: join(OUT, "terminal-held-elsewhere.png") });
  await page.close();
});

test("Ctrl+Shift+click on a bare domain in parentheses opens it with https://, and nothing elsewhere", async () => {
  const page = await openTerminal("a1");
  await until(page, "fake-claude ready agent=a1");
  await page.click(".pane.on .vuvudazid-terminal");
  await page.keyboard.type("docs at (example.com/docs/a).");
  await page.keyboard.press("Enter");
  await until(page, "you said: docs at (example.com/docs/a).");
  // The cell of "example" on the harness's line, in page pixels.
  const at = (needle) =>
    page.evaluate((needle) => {
      const t = document.querySelector(".pane.on .vuvudazid-terminal").xterm;
      const b = t.buffer.active;
      for (let i = 0; i < b.length; i++) {
        const text = b.getLine(i)?.translateToString(true) ?? "";
        const col = text.indexOf(needle);
        if (text.startsWith("you said:") && col >= 0) {
          const r = document.querySelector(".pane.on .vuvudazid-terminal .xterm-screen").getBoundingClientRect();
          return { x: r.left + (col + 2.5) * (r.width / t.cols), y: r.top + (i - b.viewportY + 0.5) * (r.height / t.rows) };
        }
      }
      return null;
    }, needle);
  const click = async (p) => {
    await page.keyboard.down("Control");
    await page.keyboard.down("Shift");
    await page.mouse.click(p.x, p.y);
    await page.keyboard.up("Shift");
    await page.keyboard.up("Control");
  };
  await click(await at("docs at"));
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(existsSync(opened), false, "a click on plain words opened something");
  await click(await at("example.com"));
  const end = Date.now() + 5000;
  while (!existsSync(opened) && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  assert.equal(readFileSync(opened, "utf8"), "https://example.com/docs/a\n");
  await page.close();
});

test("keys, paste and copies reach the harness and the clipboard byte for byte", async () => {
  const page = await openTerminal("a3");
  await until(page, "recorder ready");
  await page.click(".pane.on .vuvudazid-terminal");
  const pane = () => tmux("capture-pane", "-p", "-J", "-t", "=quorrin-p1-a3:^.{top-left}");
  const waitPane = async (needle) => {
    const end = Date.now() + 8000;
    while (!pane().includes(needle)) {
      if (Date.now() > end) throw new Error(`"${needle}" not in the pane:\n${pane()}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  // Shift+Enter is a raw line feed; Enter a carriage return.
  await page.keyboard.press("Shift+Enter");
  await waitPane("[0a]");
  await page.keyboard.press("Enter");
  await waitPane("[0a][0d]");
  // Ctrl+Shift+V pastes the clipboard's text.
  writeFileSync(clipFile, "hi!");
  await page.keyboard.press("Control+Shift+V");
  await waitPane("[68][69][21]");
  // A copy in tmux reaches the clipboard over OSC 52. It is sent to this
  // pane's client by name: without one, tmux picks the client last active,
  // which on a busy machine can still be an earlier page's, closing.
  const client = tmux("list-clients", "-t", "=quorrin-p1-a3", "-F", "#{client_name}").trim().split("\n")[0];
  assert.ok(client, "the pane has no tmux client");
  tmux("set-buffer", "-w", "-t", client, "copied in tmux \u00e9");
  const end = Date.now() + 5000;
  let clip = "";
  while (Date.now() < end && (clip = clipboard()) !== "copied in tmux \u00e9")
    await new Promise((r) => setTimeout(r, 50));
  assert.equal(clip, "copied in tmux \u00e9");
  // A copy past 1 MiB is dropped, and the log says so.
  const big = join(dirs.home, "big.txt");
  writeFileSync(big, "x".repeat(1_100_000));
  tmux("load-buffer", "-w", "-t", client, big);
  const end3 = Date.now() + 8000;
  while (Date.now() < end3 && !/WARN ui\.clipboard\.osc52 dropped=1 bytes=\d+/.test(app.log()))
    await new Promise((r) => setTimeout(r, 50));
  assert.match(app.log(), /WARN ui\.clipboard\.osc52 dropped=1 bytes=1100000/);
  assert.equal(clipboard(), "copied in tmux \u00e9");
  // Ctrl+Shift+C copies the emulator's selection (the harness's first row).
  await page.evaluate(() => document.querySelector(".pane.on .vuvudazid-terminal").xterm.select(0, 0, 8));
  await page.keyboard.press("Control+Shift+C");
  const end2 = Date.now() + 5000;
  while (Date.now() < end2 && (clip = clipboard()) !== "recorder")
    await new Promise((r) => setTimeout(r, 50));
  assert.equal(clip, "recorder");
  await page.close();
});

// The bytes the page received, replayed into the same emulator without a
// DOM at the pty's size, show the harness's pane as tmux itself holds it.
test("the stream replayed into a headless emulator shows the harness pane as capture-pane does", async () => {
  // Every pty:data chunk and every resize the page sent, in arrival order.
  const steps = [];
  const page = await openTerminal("a5", "light", async (p) => {
    await p.routeWebSocket(/\/events$/, (ws) => {
      const server = ws.connectToServer();
      ws.onMessage((m) => server.send(m));
      server.onMessage((m) => {
        try {
          const f = JSON.parse(String(m));
          if (f.event === "pty:data:a5") steps.push({ data: f.payload.chunk });
        } catch {
          // not an event frame
        }
        ws.send(m);
      });
    });
    p.on("request", (req) => {
      const url = decodeURIComponent(req.url());
      if (/agent_attach$|resize_pty$/.test(url)) {
        const a = JSON.parse(req.postData() ?? "{}");
        steps.push({ rows: a.rows, cols: a.cols });
      }
    });
  });
  await until(page, "painter ready");
  await page.click(".pane.on .vuvudazid-terminal");
  await page.keyboard.type("typed: d\u00e9j\u00e0 \u6f22\u5b57 vu");
  await page.keyboard.press("Enter");
  await until(page, "typed: d\u00e9j\u00e0");
  // Quiet: nothing new for a while, so tmux and the stream agree.
  let n = -1;
  while (n !== steps.length) {
    n = steps.length;
    await new Promise((r) => setTimeout(r, 400));
  }
  const sizes = steps.filter((x) => x.rows);
  assert.ok(sizes.length > 0, "the attach's size was not seen");
  const last = sizes[sizes.length - 1];
  const client = tmux("list-clients", "-t", "=quorrin-p1-a5", "-F", "#{client_width}x#{client_height}").trim().split("\n");
  assert.ok(client.includes(`${last.cols}x${last.rows}`), `the tmux client is ${client}, the page asked ${last.cols}x${last.rows}`);

  const term = new HeadlessTerminal({ rows: sizes[0].rows, cols: sizes[0].cols, allowProposedApi: true, scrollback: 0 });
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = "11";
  for (const x of steps) {
    if (x.rows) term.resize(x.cols, x.rows);
    else await new Promise((r) => term.write(x.data, r));
  }
  const target = "=quorrin-p1-a5:^.{top-left}";
  const [left, top, width, height] = tmux("display", "-p", "-t", target, "#{pane_left} #{pane_top} #{pane_width} #{pane_height}")
    .trim().split(" ").map(Number);
  const b = term.buffer.active;
  const replayed = [];
  for (let y = top; y < top + height; y++) replayed.push((b.getLine(b.viewportY + y)?.translateToString(false, left, left + width) ?? "").trimEnd());
  const captured = tmux("capture-pane", "-p", "-t", target).replace(/\n$/, "").split("\n").map((l) => l.trimEnd());
  while (captured.length < height) captured.push("");
  assert.deepEqual(replayed, captured);
  // The fixture really drew what it means to: the wide characters, the
  // cursor moves and the erase.
  const text = replayed.join("\n");
  for (const needle of ["caf\u00e9 \u6f22\u5b57 end", "moved", "erased line", "mid", "typed: d\u00e9j\u00e0 \u6f22\u5b57 vu"]) assert.ok(text.includes(needle), `"${needle}" not on the screen:\n${text}`);
  term.dispose();
  await page.close();
});

test("a terminal opened again attaches at its emulator's size at once and shows the screen whole, once", async () => {
  // a5's session runs (the test above started it); this page reattaches.
  const asked = [];
  const page = await openTerminal("a5", "light", async (p) => {
    p.on("request", (req) => {
      const url = decodeURIComponent(req.url());
      if (/agent_attach$|resize_pty$/.test(url)) {
        const a = JSON.parse(req.postData() ?? "{}");
        asked.push({ what: url.endsWith("agent_attach") ? "attach" : "resize", rows: a.rows, cols: a.cols });
      }
    });
  });
  await page.waitForSelector(".pane.on .vuvudazid-terminal[data-attached='1']");
  await until(page, "painter ready");
  const size = await page.evaluate(() => {
    const t = document.querySelector(".pane.on .vuvudazid-terminal").xterm;
    return { rows: t.rows, cols: t.cols };
  });
  assert.deepEqual(asked, [{ what: "attach", ...size }]);
  const text = await screen(page);
  for (const needle of ["painter ready", "erased line", "typed: d\u00e9j\u00e0 \u6f22\u5b57 vu"]) assert.equal(text.split(needle).length - 1, 1, `"${needle}" not shown once:\n${text}`);
  await page.close();
});

// Keys ride the page's event socket; a paste too large for one frame takes a
// fetch, and the harness still reads everything in the order it was made.
test("keys go on the event socket, a large paste by fetch, all in order", async () => {
  const fetched = [];
  const page = await openTerminal("a5", "light", async (p) => {
    p.on("request", (req) => {
      if (/write_to_pty$/.test(decodeURIComponent(req.url()))) fetched.push(JSON.parse(req.postData() ?? "{}").data);
    });
  });
  await page.click(".pane.on .vuvudazid-terminal");
  await page.keyboard.type("order:");
  const big = "P".repeat(4500) + "Q";
  writeFileSync(clipFile, big);
  await page.keyboard.press("Control+Shift+V");
  // Typed at once, while the paste is still reading the clipboard: these
  // keys wait behind it.
  await page.keyboard.type("end");
  const want = `order:${big}end`;
  const pane = () => tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "=quorrin-p1-a5:^.{top-left}").replace(/\n/g, "");
  const end = Date.now() + 8000;
  while (!pane().includes(want)) {
    if (Date.now() > end) throw new Error(`not in order in the pane:\n${pane().slice(-300)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  // Only the paste was fetched (with what was typed behind it while it
  // waited, joined to it); every other key went as a frame. The browser's
  // report of the request can reach the test after the pane shows its
  // effect, so it is waited for.
  const seen = Date.now() + 5000;
  while (fetched.length === 0 && Date.now() < seen) await new Promise((r) => setTimeout(r, 50));
  assert.equal(fetched.length, 1);
  assert.ok(fetched[0].startsWith(big) && "end".startsWith(fetched[0].slice(big.length)), fetched[0].slice(-10));
  await page.close();
});

// A 2 MiB paste of UTF-8 and control bytes (no line breaks, which a
// paste turns into carriage returns) reaches the harness byte for byte.
test("a 2 MiB paste reaches the harness byte for byte", async () => {
  const page = await openTerminal("a6");
  await until(page, "sink ready");
  await page.click(".pane.on .vuvudazid-terminal");
  // Characters past ASCII lead the paste, then ASCII makes up its size. tmux
  // reads the paste as keys: a character whose bytes come more than its
  // escape time (10 ms) apart is dropped, which a busy machine makes happen
  // within a paste of many pieces, whatever carried it to tmux.
  const lead = "abc \u00e9\u20ac\u6f22 ".repeat(3);
  const unit = "abc '\"$;\t\u0007|";
  const body = Buffer.from(lead + unit.repeat(Math.ceil(SINK_BYTES / unit.length)));
  const paste = body.subarray(0, SINK_BYTES);
  assert.equal(paste.length, SINK_BYTES);
  writeFileSync(clipFile, paste);
  await page.keyboard.press("Control+Shift+V");
  try {
    await until(page, "sink got it", 60000);
  } catch (e) {
    // How far the paste got: the bytes the harness kept, and the app's words.
    const kept = existsSync(sinkFile) ? readFileSync(sinkFile).length : -1;
    const words = app.log().split("\n").filter((l) => /pty|paste|clipboard|write_to_pty|input/.test(l)).slice(-40).join("\n");
    throw new Error(`${e.message}\nthe harness kept ${kept} of ${SINK_BYTES} bytes\n${words}`);
  }
  assert.ok(readFileSync(sinkFile).equals(paste), "the harness read other bytes than were pasted");
  await page.close();
});

// The real Claude Code CLI in the pane, offline against the fake model server.
test("a prompt typed into the real Claude Code CLI is answered and painted", async (t) => {
  if (!model) return t.skip("the Claude Code CLI of tests/harness is not installed");
  const page = await openTerminal("a4");
  await until(page, "auto mode on", 30000);
  await page.click(".pane.on .vuvudazid-terminal");
  await page.keyboard.type("ping from the page");
  await new Promise((r) => setTimeout(r, 300));
  await page.keyboard.press("Enter");
  await until(page, "PONG painted in the view", 30000);
  await page.screenshot({ path: join(OUT, "terminal-real-claude.png") });
  await page.close();
});

test("a terminal agent chosen in the agents view shows its terminal there", async () => {
  const page = await browser.newPage({ viewport: { width: 1200, height: 720 } });
  await page.goto(app.url);
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^a1/ }).click();
  await page.waitForSelector(".pane.on .terminal-slot .vuvudazid-terminal[data-painted='1']", { timeout: 20000 });
  await page.click(".pane.on .vuvudazid-terminal");
  await page.keyboard.type("typed in the agents view");
  await page.keyboard.press("Enter");
  // The view's emulator is not exposed outside the test mount: the harness's
  // own pane tells what it received.
  const end = Date.now() + 10000;
  let seen = "";
  while (!seen.includes("you said: typed in the agents view")) {
    if (Date.now() > end) throw new Error(`the typed line never reached the harness:\n${seen}`);
    await new Promise((r) => setTimeout(r, 100));
    seen = tmux("capture-pane", "-p", "-t", "=quorrin-p1-a1:^.{top-left}");
  }
  await page.screenshot({ path: join(OUT, "terminal-in-agents-view.png") });
  // Its session ends: the dialog offers to close the agent, which opens the
  // agents view's close review for it.
  const pid = Number(tmux("list-clients", "-t", "=quorrin-p1-a1", "-F", "#{client_pid}").trim().split("\n")[0]);
  process.kill(pid, "SIGKILL");
  const ended = page.locator(".pane.on [role='alertdialog'][aria-label='Session ended']");
  await ended.waitFor({ timeout: 10000 });
  await ended.getByRole("button", { name: "Close agent" }).click();
  await page.locator("[role='dialog'][aria-modal='true']").first().waitFor({ timeout: 10000 });
  assert.match(await page.locator("[role='dialog'][aria-modal='true']").first().textContent(), /^Close agent\?/);
  await page.screenshot({ path: join(OUT, "terminal-ended-close-review.png") });
  await page.close();
});

test("an ended terminal agent on this PC reopens as a chat agent", async () => {
  const page = await browser.newPage({ viewport: { width: 1200, height: 720 } });
  await page.goto(app.url);
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^a3/ }).click();
  await page.waitForSelector(".pane.on .terminal-slot .vuvudazid-terminal[data-attached='1']", { timeout: 20000 });
  // The harness's session ends (its tmux session goes with it).
  tmux("kill-session", "-t", "=quorrin-p1-a3");
  const ended = page.locator(".pane.on [role='alertdialog'][aria-label='Session ended']");
  await ended.waitFor({ timeout: 10000 });
  const reopen = ended.getByRole("button", { name: "Reopen as chat" });
  assert.equal(await reopen.getAttribute("title"), "Continue this same conversation in the chat surface");
  await page.screenshot({ path: join(OUT, "terminal-ended-reopen-light.png") });
  const seen = watchCommands(page);
  await reopen.click();
  await page.locator(".pane.on .chat-pane").waitFor({ timeout: 15000 });
  // The terminal pane is let go: the page leaves its attached terminal, and
  // the app answers.
  await waitFor(() => seen.answered("agent_detach").length > 0, "agent_detach answered", 10000);
  assert.deepEqual(seen.answered("agent_detach").map((c) => c.answer), [null]);
  seen.stop();
  const doc = JSON.parse(readFileSync(join(dirs.data, "quorrin", "apps", "agents", "agents.json"), "utf8"));
  assert.equal(doc.projects[0].agents.find((a) => a.id === "a3").uiMode, "gui");
  await page.close();
});

test("the terminal's toolbar splits the agent's tmux window to the right and below", async () => {
  const page = await browser.newPage({ viewport: { width: 1200, height: 720 } });
  await page.goto(app.url);
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^a5/ }).click();
  await page.waitForSelector(".pane.on .terminal-slot .vuvudazid-terminal[data-attached='1']", { timeout: 20000 });
  const panes = () => tmux("list-panes", "-t", "=quorrin-p1-a5:", "-F", "#{pane_left} #{pane_top}").trim().split("\n");
  const waitPanes = async (n) => {
    const end = Date.now() + 10000;
    let now = panes();
    while (now.length !== n) {
      if (Date.now() > end) throw new Error(`${now.length} panes, not ${n}: ${now}`);
      await new Promise((r) => setTimeout(r, 50));
      now = panes();
    }
    return now;
  };
  const before = panes();
  // The pane is the terminal and its two split buttons: no title line, no
  // way back to the chat while the harness runs there.
  const slot = page.locator(".pane.on .terminal-slot");
  assert.deepEqual(await slot.getByRole("button").allInnerTexts(), ["Split right", "Split down"]);
  assert.equal(await slot.getByText(/in a terminal|Back to the chat|still running/).count(), 0);
  const bar = page.locator(".pane.on").getByRole("toolbar", { name: "Terminal" });
  await bar.getByRole("button", { name: "Split right" }).click();
  const right = await waitPanes(before.length + 1);
  // The new pane stands beside the one it split: it begins further right.
  const added = right.filter((p) => !before.includes(p));
  assert.equal(added.length, 1, `one new pane: ${right}`);
  assert.ok(Number(added[0].split(" ")[0]) > 0, `beside, not at the left edge: ${added[0]}`);
  await bar.getByRole("button", { name: "Split down" }).click();
  const down = await waitPanes(before.length + 2);
  const below = down.filter((p) => !right.includes(p));
  assert.ok(below.some((p) => Number(p.split(" ")[1]) > 0), `a pane under another: ${down}`);
  await page.screenshot({ path: join(OUT, "terminal-split.png") });
  await page.close();
});
