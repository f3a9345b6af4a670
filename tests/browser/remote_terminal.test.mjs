// A terminal agent on an SSH host, in the page of the real quorrin: the
// host is a loopback sshd of the test (its sessions see a tmux server of
// their own), reached by the ssh of this PC's distribution (the wsl.exe
// stand-in). The view attaches, the host's harness is painted, typed keys
// reach it over ssh, and a reattach after the view is closed finds the same
// session.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { createServer, connect } from "node:net";
import { tmpdir, userInfo } from "node:os";
import { join } from "node:path";
import { existsSync } from "node:fs";
import { alive, descendantsOf, endProcessesUnder, endSshMasters, sshMastersTo, openBrowser, startModel, startQuorrin, OUT, STANDINS, terminalScreen, untilPainted, openTerminalAgent, writeDocument, accepts, startSshd as startLoopbackSshd, waitFor, signal, writeSshBox } from "./quorrin.mjs";


const CLI = new URL("../harness/node_modules/.bin/claude", import.meta.url).pathname;
let model = null;

// r2's harness on the host is the real Claude Code CLI, offline against
// the fake model server (the host is this machine, so its loopback too).
const FAKE_CLAUDE = `#!/bin/sh
[ "$QUORRIN_AGENT_ID" = r2 ] && exec "$(dirname "$0")/real-claude" "$@"
[ "$QUORRIN_AGENT_ID" = w1 ] && exec "$(dirname "$0")/recorder"
printf 'host harness ready agent=%s port=%s\\n' "$QUORRIN_AGENT_ID" "$QUORRIN_PORT_BASE"
stty -echo
while IFS= read -r line; do printf 'the host heard: %s\\n' "$line"; done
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

let app;
let browser;
let sshd;
// Short: the distribution's home holds the master's socket, and a socket
// path has at most 107 bytes.
const work = mkdtempSync(join(tmpdir(), "qrt-"));
const standinRoot = join(work, "w");
const hostTmux = join(work, "host-tmux");
const localTmux = join(work, "local-tmux");
// The host's base root has a blank, so the clones seeded under it do too
// and every path typed into a pane must arrive quoted.
const hostBase = join(work, "host base");
const hostClone = (agent) => join(hostBase, "clones", "p1", agent);
const picture = join(work, "clip.png");
const dropHook = join(work, "drop-hook");

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const startSshd = () => startLoopbackSshd(join(work, "sshd"), hostTmux);

function hostTmuxRun(...words) {
  const r = spawnSync("tmux", ["-L", "quorrin", ...words], { env: { ...process.env, TMUX_TMPDIR: hostTmux }, encoding: "utf8" });
  return r.stdout ?? "";
}

before(async () => {
  sshd = await startSshd();
  if (existsSync(CLI)) {
    mkdirSync(join(work, "model"), { recursive: true });
    model = await startModel({ rules: [{ when: { lastUserText: "ping from the host" }, reply: { text: "PONG from the host's Claude" } }], default: { reply: { text: "ok" } } }, join(work, "model"));
  }
  process.env.PATH = `${STANDINS}:${process.env.PATH}`;
  mkdirSync(localTmux, { recursive: true });
  process.env.TMUX_TMPDIR = localTmux;
  delete process.env.TMUX;
  app = await startQuorrin((d) => {
    const distro = join(standinRoot, "Quorrin");
    const bin = join(distro, "usr", "local", "bin");
    mkdirSync(bin, { recursive: true });
    // The distribution's ssh reads its own user's configuration.
    writeFileSync(join(bin, "ssh"), '#!/bin/sh\nexec /usr/bin/ssh -F "$HOME/.ssh/config" "$@"\n');
    chmodSync(join(bin, "ssh"), 0o755);
    writeSshBox(join(distro, "home", "quorrin", ".ssh"), sshd);
    const claude = join(work, "hostbin", "claude");
    mkdirSync(join(work, "hostbin"), { recursive: true });
    writeFileSync(claude, FAKE_CLAUDE);
    chmodSync(claude, 0o755);
    writeFileSync(join(work, "hostbin", "recorder"), RECORDER);
    chmodSync(join(work, "hostbin", "recorder"), 0o755);
    if (model) {
      const home = join(work, "claude-home");
      mkdirSync(join(home, ".claude"), { recursive: true });
      const key = "sk-quorrin-fake-model";
      writeFileSync(join(home, ".claude", ".claude.json"), JSON.stringify({
        hasCompletedOnboarding: true, theme: "light", customApiKeyResponses: { approved: [key.slice(-20)], rejected: [] },
        projects: { [hostClone("r2")]: { hasTrustDialogAccepted: true, hasCompletedProjectOnboarding: true } },
      }));
      writeFileSync(join(work, "hostbin", "real-claude"), [
        "#!/bin/sh",
        `export HOME='${home}' CLAUDE_CONFIG_DIR='${join(home, ".claude")}' DISABLE_TELEMETRY=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1`,
        `export ANTHROPIC_BASE_URL='${model.url}' ANTHROPIC_API_KEY='${key}' PATH="/usr/local/bin:/usr/bin:/bin:$PATH"`,
        `exec '${CLI}' "$@"`,
        "",
      ].join("\n"));
      chmodSync(join(work, "hostbin", "real-claude"), 0o755);
    }
    // A picture on the clipboard stand-in: 1×1 PNG.
    writeFileSync(picture, Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64"));
    const project = join(d.home, "src", "alpha");
    mkdirSync(project, { recursive: true });
    const doc = {
      schemaVersion: 1,
      projects: [{ id: "p1", name: "Alpha", path: project, createdAt: 1,
        agents: [
          { id: "r1", kind: "claude", label: "On the box", createdAt: 1, uiMode: "terminal", hostId: "h1" },
          { id: "r2", kind: "claude", label: "Real on the box", createdAt: 1, uiMode: "terminal", hostId: "h1" },
          { id: "r3", kind: "claude", label: "Pasted on the box", createdAt: 1, uiMode: "terminal", hostId: "h1" },
        ] }],
      hosts: [{ id: "h1", alias: "box", label: "Box", createdAt: 1, remoteBaseRoot: hostBase, remoteClaudePath: claude, provisioned: true }],
    };
    writeDocument(d, doc);
    return { QUORRIN_FORCE_SSH: "1", QUORRIN_WSL_STANDIN_ROOT: standinRoot, QUORRIN_TEST_CLIPBOARD_PICTURE: picture, QUORRIN_TEST_DROP: dropHook };
  });
  browser = await openBrowser();
  mkdirSync(OUT, { recursive: true });
});

after(async () => {
  await browser?.close();
  await app?.stop();
  sshd?.proc.kill("SIGKILL");
  endSshMasters(work);
  // Last: an app still up could start the host's engine again in it.
  hostTmuxRun("kill-server");
  await endProcessesUnder(work);
  model?.stop();
  // A host CLI the ended tmux server hung up on may still write as it ends.
  rmSync(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
});

// What each page handed to its terminal's session: the input frames of its
// socket and the input sent by command when there is none.
const sentInput = new WeakMap();
// The agents' rows in the Projects list.
const LABELS = { r1: "On the box", r2: "Real on the box", r3: "Pasted on the box", w1: "Recorder over mosh" };
async function openTerminal(agentId, theme = "light", { url = app.url } = {}) {
  const page = await browser.newPage({ viewport: { width: 1800, height: 700 } });
  const sent = [];
  sentInput.set(page, sent);
  page.on("websocket", (ws) => ws.on("framesent", ({ payload }) => {
    try {
      const m = JSON.parse(String(payload));
      if (typeof m.input === "number" && typeof m.data === "string") sent.push(m.data);
    } catch {
      // not an input frame
    }
  }));
  page.on("request", (req) => {
    if (!/write_to_pty$/.test(req.url())) return;
    try {
      sent.push(JSON.parse(req.postData() ?? "{}").data ?? "");
    } catch {
      // not a write
    }
  });
  await page.addInitScript((theme) => {
    sessionStorage.setItem("quorrin.test.embedded", "1");
    localStorage.setItem("shell:theme", theme);
  }, theme);
  await openTerminalAgent(page, url, LABELS[agentId] ?? agentId);
  return page;
}

// (Between a rebuild's teardown and its emulator there is none.)
const screen = (page) => terminalScreen(page);
const until = (page, needle, ms = 15000) => untilPainted(page, needle, ms);

test("a host agent's terminal is painted from the host and typed into over ssh", async () => {
  const page = await openTerminal("r1");
  await until(page, "host harness ready agent=r1 port=5000");
  assert.equal(hostTmuxRun("list-panes", "-t", "=quorrin-p1-r1:").trim().split("\n").length, 3);
  await page.click(".pane.on .vuvudazid-terminal");
  await page.keyboard.type("hello, h\u00f6st");
  await page.keyboard.press("Enter");
  await until(page, "the host heard: hello, h\u00f6st");
  await page.screenshot({ path: join(OUT, "terminal-remote.png") });
  await page.close();

  // Another view of the same agent reattaches to the session as it is.
  const again = await openTerminal("r1");
  await until(again, "the host heard: hello, h\u00f6st");
  await again.close();
});

// "Add a remote agent": once the host has it, the new agent is first in its
// project and the one in view, its terminal attached on the host.
test("a remote agent added from the sidebar is first in its project and opened", async () => {
  const page = await browser.newPage({ viewport: { width: 1200, height: 700 } });
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
  const sidebar = page.getByRole("navigation", { name: "Projects" });
  await sidebar.getByRole("button", { name: "Add agent to Alpha" }).click();
  await page.getByRole("menuitem", { name: "Add a remote agent to Alpha" }).click();
  const dlg = page.getByRole("dialog", { name: "Add a remote agent to Alpha" });
  await dlg.getByRole("button", { name: "Run a new agent on Box" }).click();
  await dlg.waitFor({ state: "detached", timeout: 20000 });
  const doc = JSON.parse(readFileSync(join(app.dirs.data, "quorrin", "apps", "agents", "agents.json"), "utf8"));
  const added = doc.projects[0].agents[0];
  assert.equal(added.hostId, "h1");
  assert.equal(added.label, "agent 1");
  const rows = sidebar.locator(".agent-row .agent-label");
  await waitFor(async () => (await rows.first().textContent()) === "agent 1", "the new agent's row first", 10000);
  assert.deepEqual(await rows.allTextContents(), ["agent 1", "On the box", "Real on the box", "Pasted on the box"]);
  assert.equal(await sidebar.locator("[aria-current='page'] .agent-label").textContent(), "agent 1");
  // Opened: its session runs on the host, and the pane is its terminal
  // attached there (a terminal agent's pane has no title line).
  await waitFor(() => hostTmuxRun("list-sessions", "-F", "#{session_name}").split("\n").includes(`quorrin-p1-${added.id}`), "its session on the host", 30000);
  await page.waitForSelector(".pane.on .terminal-slot .vuvudazid-terminal[data-attached='1']", { timeout: 30000 });
  await page.screenshot({ path: join(OUT, "remote-agent-added.png") });
  await page.close();
});

// The project's removal reviews its agents on the connected host: their
// clones there (copies of a project that is no repository) are read, and
// each is said as what it is, never as unverified. A clone holding nothing
// the project does not is no unsaved work; a file of its own is.
test("removing the project reviews its agents on the connected host as verified", async () => {
  const page = await browser.newPage({ viewport: { width: 1200, height: 700 } });
  await page.goto(app.url);
  await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
  const group = page.getByRole("navigation", { name: "Projects" }).getByRole("group", { name: "Alpha" });
  const review = async (title) => {
    await group.getByRole("button", { name: "More actions for Alpha" }).click();
    await page.getByRole("menuitem", { name: "Remove", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: title });
    await dialog.getByRole("button", { name: "Cancel" }).waitFor({ timeout: 30000 });
    await dialog.locator(".dialog-actions .danger").waitFor({ timeout: 30000 });
    return dialog;
  };
  const closeLog = () => app.log().split("\n").filter((l) => /close_assessment/.test(l)).join("\n");
  let dialog = await review("Remove project?");
  await dialog.getByText(/^Closing removes all \d+ agents\. Nothing will be permanently lost\.$/).waitFor({ timeout: 30000 }).catch((e) => {
    throw new Error(`${e.message}\n${closeLog()}`);
  });
  await page.screenshot({ path: join(OUT, "remove-project-host-agents-unchanged.png") });
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "detached" });

  writeFileSync(join(hostClone("r1"), "notes.txt"), "mine\n");
  dialog = await review("Delete unsaved work?");
  const items = () => dialog.getByRole("listitem").allInnerTexts();
  assert.deepEqual(await items(), ["On the box — no remote — can never be pushed"], closeLog());
  assert.equal(await dialog.getByText(/couldn't verify/).count(), 0, (await items()).join("\n"));
  await page.screenshot({ path: join(OUT, "remove-project-host-agents.png") });
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "detached" });
  rmSync(join(hostClone("r1"), "notes.txt"));
  await page.close();
});

// The ssh master goes: the session's client ends with it, the host still has
// the session, so the view says it is reconnecting and attaches again.
test("killing the ssh master shows the reconnecting overlay and the same session comes back", async () => {
  const page = await openTerminal("r1", "dark");
  await until(page, "host harness ready agent=r1");
  await page.waitForSelector(".pane.on .vuvudazid-terminal[data-attached='1']", { timeout: 15000 });
  await page.evaluate(() => {
    window.__overlays = [];
    new MutationObserver(() => {
      const o = document.querySelector("[data-overlay]");
      if (o && window.__overlays.at(-1) !== o.textContent) window.__overlays.push(o.textContent);
    }).observe(document.body, { subtree: true, childList: true });
  });
  await page.click(".pane.on .vuvudazid-terminal");
  await page.keyboard.type("before the drop");
  await page.keyboard.press("Enter");
  await until(page, "the host heard: before the drop");
  // The app's master for the host: the one it opens itself, or the first
  // connection that became the master of the app's control socket (a probe
  // at start may come before the terminal's own), wherever the app put
  // that socket.
  const masters = sshMastersTo(sshd.port).map((m) => m.pid);
  assert.ok(masters.length >= 1, `no ssh master of this test is running:\n${spawnSync("ps", ["-eo", "pid=,args="], { encoding: "utf8" }).stdout.split("\n").filter((l) => /ssh/.test(l)).join("\n")}`);
  for (const pid of masters) signal(pid, "SIGKILL");
  await waitFor(() => masters.every((pid) => !alive(pid)), "the killed masters gone", 10000, { detail: () => masters.filter(alive).join(" ") });
  await page.waitForFunction(() => window.__overlays.some((t) => t.includes("Reconnecting over ssh…")), null, { timeout: 15000 });
  await page.screenshot({ path: join(OUT, "terminal-remote-reconnecting-dark.png") });
  await page.waitForSelector("[data-overlay='reconnecting']", { state: "detached", timeout: 15000 });
  // What is typed before the new attach is done goes nowhere.
  await page.waitForSelector(".pane.on .vuvudazid-terminal[data-attached='1']", { timeout: 15000 });
  await page.click(".pane.on .vuvudazid-terminal");
  await page.keyboard.type("after the drop");
  await page.keyboard.press("Enter");
  await until(page, "the host heard: after the drop");
  assert.ok((await screen(page)).includes("the host heard: before the drop"), "the same session, not a new harness");
  assert.equal(await page.locator("[role='alertdialog']").count(), 0);
  await page.close();
});

test("a prompt typed into the real Claude Code CLI on the host is answered and painted", async (t) => {
  if (!model) return t.skip("the Claude Code CLI of tests/harness is not installed");
  const page = await openTerminal("r2");
  await until(page, "auto mode on", 30000);
  await page.click(".pane.on .vuvudazid-terminal");
  await page.keyboard.type("ping from the host");
  await new Promise((r) => setTimeout(r, 300));
  await page.keyboard.press("Enter");
  await until(page, "PONG from the host's Claude", 30000);
  await page.screenshot({ path: join(OUT, "terminal-remote-real-claude.png") });
  await page.close();
});

// Ctrl+V on a host agent: the clipboard's picture is stored on the host and
// its path there typed into the harness as a bracketed paste.
test("a picture pasted with Ctrl+V reaches the host and its path is typed into the harness", async () => {
  const page = await openTerminal("r3");
  await until(page, "host harness ready agent=r3");
  await page.click(".pane.on .vuvudazid-terminal");
  await page.keyboard.press("Control+v");
  // The pasted path, whole, handed to the session before the line is ended
  // (the keys after it go the same ordered way).
  await waitFor(() => /quorrin-pasted-images\/[0-9a-f]{32}\.png/.test(sentInput.get(page).join("")), "the pasted path sent to the session", 30000);
  await page.keyboard.press("Enter");
  await until(page, "the host heard:");
  // The whole line, from the host's pane: quoted, since the path has a blank.
  const line = hostTmuxRun("capture-pane", "-p", "-J", "-t", "=quorrin-p1-r3:^.{top-left}").split("\n").find((l) => l.includes("the host heard:")) ?? "";
  const m = /the host heard: '([^']+)' *$/.exec(line);
  assert.ok(m, line);
  const path = m[1];
  assert.ok(path.startsWith(join(hostClone("r3"), ".git", "quorrin-pasted-images")), path);
  assert.ok(existsSync(path), path);
  await page.close();
});

// A picture file dropped on the window while the real Claude Code CLI of a
// host agent is in front: the picture is copied into the agent's clone on
// the host and its path there typed into the CLI, which sends it on.
test("a picture dropped on a host agent running the real CLI lands in its clone on the host and reaches the model", async (t) => {
  if (!model) return t.skip("the Claude Code CLI of tests/harness is not installed");
  const page = await browser.newPage({ viewport: { width: 1200, height: 720 } });
  await page.goto(app.url);
  await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^Real on the box/ }).click();
  await page.waitForSelector(".pane.on .terminal-slot .vuvudazid-terminal[data-attached='1']", { timeout: 20000 });
  const pane = () => hostTmuxRun("capture-pane", "-p", "-J", "-t", "=quorrin-p1-r2:^.{top-left}");
  const wait = async (what, pred, ms = 30000) => {
    const end = Date.now() + ms;
    while (!pred() && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
    assert.ok(pred(), `${what}:\n${pane()}`);
  };
  await wait("the CLI's prompt", () => pane().includes("auto mode on"));
  const dropped = join(work, "dropped shot.png");
  writeFileSync(dropped, readFileSync(picture));
  const tmp = dropHook + ".tmp";
  writeFileSync(tmp, JSON.stringify({ type: "drop", paths: [dropped], position: { x: 600, y: 360 } }) + "\n");
  renameSync(tmp, dropHook);
  const folder = join(hostClone("r2"), ".git", "quorrin-pasted-images");
  await wait("the picture on the host", () => existsSync(folder) && readdirSync(folder).some((n) => /^[0-9a-f]{32}\.png$/.test(n)));
  const [name] = readdirSync(folder).filter((n) => /^[0-9a-f]{32}\.png$/.test(n));
  const landed = join(folder, name);
  assert.deepEqual(readFileSync(landed), readFileSync(picture), "the picture is stored byte for byte");
  assert.match(app.log(), /file_drop files=1 active=true target=r2 surface=terminal remote=true/);
  assert.match(app.log(), new RegExp(`remote_paste\\.image agent_id=r2 bytes=${readFileSync(picture).length} ext=png`));
  const before = model.requests().length;
  await page.waitForTimeout(500);
  await page.click(".pane.on .vuvudazid-terminal");
  await page.keyboard.type(" what is in it");
  await wait("the typed words in the CLI's prompt", () => pane().includes(" what is in it"));
  await page.keyboard.press("Enter");
  const asked = () => model.requests().slice(before).map((r) => JSON.stringify(r)).join("\n");
  // The CLI takes the typed path as a picture of its own and names its source.
  await wait("the model asked about the picture", () => asked().includes(landed));
  assert.ok(asked().includes("[Image #1] what is in it"), asked().slice(0, 2000));
  await page.screenshot({ path: join(OUT, "terminal-remote-dropped-picture.png") });
  await page.close();
});

// The host stops answering while the agents view shows its agent: the
// sidebar row says so while the view asks the host about the session, and
// clears once the host is back (asked again at once when the window comes
// back) and the same session is attached again.
test("the sidebar shows a host agent as unreachable while its host does not answer, and clears when it is back", async () => {
  const page = await browser.newPage({ viewport: { width: 1200, height: 720 } });
  await page.goto(app.url);
  const row = page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^On the box/ });
  await row.click();
  await page.waitForSelector(".pane.on .terminal-slot .vuvudazid-terminal[data-attached='1']", { timeout: 20000 });
  await page.evaluate(() => {
    window.__labels = [];
    const seen = () => {
      const t = document.querySelector("nav[aria-label='Projects']")?.textContent ?? "";
      for (const w of ["Reconnecting", "Can't reach host"]) if (t.includes(w) && window.__labels.at(-1) !== w) window.__labels.push(w);
    };
    new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  // The host stops answering. Its listener is stopped first, so that it
  // accepts and forks nothing more; then every sshd of a connection it took
  // (these outlive the listener, and one being set up at the kill would carry
  // the app's next ssh to a host that is meant to be down); then the listener
  // and the app's masters, listed while they still ran.
  const old = sshd.proc;
  const gone = new Promise((r) => old.once("exit", r));
  process.kill(old.pid, "SIGSTOP");
  // The app's own master, or the one an attach opened (shown as "[mux]",
  // its socket in the app's short private folder).
  const masters = sshMastersTo(sshd.port).map((m) => m.pid);
  for (const pid of [...descendantsOf(old.pid), ...masters]) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {}
  }
  old.kill("SIGKILL");
  await gone;
  // Counted once gone, not as listed: a master that outlived its kill
  // would still carry the app's next ssh to the host.
  assert.ok(masters.length >= 1, "no ssh master of this test was running");
  await waitFor(() => masters.every((pid) => !alive(pid)), "the killed masters gone", 10000, { detail: () => masters.filter(alive).join(" ") });
  await page.waitForFunction(() => window.__labels.includes("Can't reach host"), null, { timeout: 20000 }).catch(async (e) => {
    throw new Error(`the row never said the host is unreachable: ${await row.textContent()} ${await page.evaluate(() => window.__labels)}\n${e.message}\n${app.log().slice(-3000)}`);
  });
  assert.deepEqual(await page.evaluate(() => window.__labels.slice(0, 2)), ["Reconnecting", "Can't reach host"]);
  const probes = () => app.log().split("\n").filter((l) => /agent_probe_session|agent_attach|transport.master/.test(l)).slice(-20).join("\n");
  assert.match(await row.textContent(), /Can't reach host/, probes());
  assert.equal(await page.locator(".pane.on [role='alertdialog']").count(), 0, "an unreachable host is not an ended session");
  await page.screenshot({ path: join(OUT, "terminal-remote-unreachable-light.png") });
  await page.getByRole("button", { name: "Switch to dark mode" }).click();
  await page.waitForTimeout(300);
  assert.match(await row.textContent(), /Can't reach host/, probes());
  await page.screenshot({ path: join(OUT, "terminal-remote-unreachable-dark.png") });

  // The host is back on the same port; the window coming back asks again.
  sshd.proc = spawn("/usr/sbin/sshd", ["-D", "-e", "-f", join(sshd.dir, "sshd_config")], { stdio: "ignore" });
  for (const end = Date.now() + 10000; !(await accepts(sshd.port)); ) {
    if (Date.now() > end) throw new Error("sshd did not come back");
    await new Promise((r) => setTimeout(r, 50));
  }
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.waitForFunction(() => !/Can't reach host|Reconnecting/.test(document.querySelector("nav[aria-label='Projects']")?.textContent ?? ""), null, { timeout: 15000 });
  await page.waitForSelector(".pane.on .terminal-slot .vuvudazid-terminal[data-attached='1']", { timeout: 15000 });
  assert.ok(hostTmuxRun("list-sessions", "-F", "#{session_name}").split("\n").includes("quorrin-p1-r1"), "the same session");
  await page.close();
});

test("a mosh attach that gets no UDP through falls back to ssh: the agents view shows the reconnecting overlay and attaches again over ssh", async () => {
  // A second app on the same host and distribution that always tries mosh
  // first; the distribution's mosh client never hears from the server.
  const fake = join(standinRoot, "Quorrin", "usr", "local", "bin", "mosh");
  writeFileSync(fake, "#!/bin/sh\nprintf 'mosh: Nothing received from server on UDP port 60001. \\033[0mPlease verify '\nsleep 0.2\nprintf 'that UDP port 60001 is not firewalled.\\r\\n'\nsleep 30\n");
  chmodSync(fake, 0o755);
  const claude = join(work, "hostbin", "claude");
  const second = await startQuorrin((d) => {
    const project = join(d.home, "src", "mosh");
    mkdirSync(project, { recursive: true });
    const agentsDir = join(d.data, "quorrin", "apps", "agents");
    mkdirSync(agentsDir, { recursive: true });
    writeFileSync(join(agentsDir, "agents.json"), JSON.stringify({
      schemaVersion: 1,
      projects: [{ id: "pm", name: "Mosh", path: project, createdAt: 1,
        agents: [{ id: "m1", kind: "claude", label: "Over mosh", createdAt: 1, uiMode: "terminal", hostId: "h1" }] }],
      hosts: [{ id: "h1", alias: "box", label: "Box", createdAt: 1, remoteBaseRoot: hostBase, remoteClaudePath: claude, remoteMoshServerPath: "/usr/bin/mosh-server" }],
    }));
    return { QUORRIN_FORCE_MOSH: "1", QUORRIN_WSL_STANDIN_ROOT: standinRoot };
  });
  const page = await browser.newPage({ viewport: { width: 1200, height: 720 } });
  try {
    await page.goto(second.url);
    await page.evaluate(() => {
      window.__overlays = [];
      // The overlay may come and go between two callbacks when the ssh
      // attach is quick, so the records' own nodes are looked at too, not
      // only the pane as it stands when the callback runs.
      const seen = (text) => {
        if (text.includes("Reconnecting over ssh…") && !window.__overlays.includes("reconnecting")) window.__overlays.push("reconnecting");
      };
      new MutationObserver((records) => {
        seen(document.querySelector(".pane.on .terminal-slot")?.textContent ?? "");
        for (const r of records) {
          if (!r.target.closest?.(".terminal-slot") && !r.target.parentElement?.closest(".terminal-slot")) continue;
          if (r.type === "characterData") seen(r.target.textContent ?? "");
          for (const n of r.addedNodes) seen(n.textContent ?? "");
        }
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.getByRole("navigation", { name: "Projects" }).getByRole("button", { name: /^Over mosh/ }).click();
    await page.waitForFunction(() => window.__overlays.includes("reconnecting"), null, { timeout: 20000 }).catch((e) => {
      throw new Error(`${e.message}\n${second.log().slice(-3000)}`);
    });
    assert.match(second.log(), /INFO mosh\.watchdog agent=m1 flipped mosh_reachable=false, evicted hung session/);
    await page.screenshot({ path: join(OUT, "terminal-mosh-fallback-light.png") });
    // Attached again, over ssh this time: the host's session has a client.
    await page.waitForSelector(".pane.on .terminal-slot .vuvudazid-terminal[data-attached='1']", { timeout: 20000 });
    const end = Date.now() + 15000;
    while (!hostTmuxRun("list-clients", "-t", "=quorrin-pm-m1").trim()) {
      if (Date.now() > end) throw new Error(`no client on the host's session\n${second.log().slice(-3000)}`);
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.match(second.log(), /agent_attach\.transport agent_id=m1 transport=ssh reason=watchdog-tripped/);
  } finally {
    await page.close();
    await second.stop();
    rmSync(fake, { force: true });
    hostTmuxRun("kill-session", "-t", "=quorrin-pm-m1");
  }
});

// A working mosh session end to end: the distribution's real mosh client
// reaches a loopback mosh-server through the host's sshd, and the
// mosh-server's own tmux client is the one attached to the host's session.
// Keys typed in the page reach the harness byte for byte, its output is
// painted, and a smaller window reaches the host's pane.
test("over a working mosh session the page's keys reach the pane, its output is painted and a resize reaches the host", async () => {
  const claude = join(work, "hostbin", "claude");
  const moshApp = await startQuorrin((d) => {
    const project = join(d.home, "src", "udp");
    mkdirSync(project, { recursive: true });
    const agentsDir = join(d.data, "quorrin", "apps", "agents");
    mkdirSync(agentsDir, { recursive: true });
    writeFileSync(join(agentsDir, "agents.json"), JSON.stringify({
      schemaVersion: 1,
      projects: [{ id: "pw", name: "Udp", path: project, createdAt: 1,
        agents: [{ id: "w1", kind: "claude", label: "Recorder over mosh", createdAt: 1, uiMode: "terminal", hostId: "h1" }] }],
      hosts: [{ id: "h1", alias: "box", label: "Box", createdAt: 1, remoteBaseRoot: hostBase, remoteClaudePath: claude, remoteMoshServerPath: "/usr/bin/mosh-server" }],
    }));
    return { QUORRIN_FORCE_MOSH: "1", QUORRIN_WSL_STANDIN_ROOT: standinRoot };
  });
  const session = "=quorrin-pw-w1";
  let page;
  try {
    page = await openTerminal("w1", "light", { url: moshApp.url });
    await until(page, "recorder ready", 30000).catch((e) => {
      throw new Error(`${e.message}\n${moshApp.log().slice(-3000)}`);
    });
    assert.match(moshApp.log(), /INFO agent_attach\.transport agent_id=w1 transport=mosh reason=force-mosh-env/);
    assert.doesNotMatch(moshApp.log(), /mosh\.watchdog agent=w1/);
    // The host's session has exactly one client, and it is a child of a
    // mosh-server: the terminal really runs over mosh, not ssh.
    const clients = hostTmuxRun("list-clients", "-t", session, "-F", "#{client_pid}").trim().split("\n").filter(Boolean);
    assert.equal(clients.length, 1, `clients: ${clients}`);
    const ppid = readFileSync(`/proc/${clients[0]}/stat`, "utf8").replace(/^.*\) /, "").split(" ")[1];
    assert.equal(readFileSync(`/proc/${ppid}/comm`, "utf8").trim(), "mosh-server");
    assert.equal(hostTmuxRun("list-panes", "-t", `${session}:`).trim().split("\n").length, 3);

    const pane = () => hostTmuxRun("capture-pane", "-p", "-J", "-t", `${session}:^.{top-left}`);
    const waitPane = async (needle) => {
      const end = Date.now() + 10000;
      while (!pane().includes(needle)) {
        if (Date.now() > end) throw new Error(`"${needle}" not in the host's pane:\n${pane()}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    };
    await page.click(".pane.on .vuvudazid-terminal");
    // ASCII, a two-byte and a three-byte character, a quote and a dollar,
    // Shift+Enter as a raw line feed, Enter as a carriage return, Ctrl+C.
    await page.keyboard.type("hi é€'$");
    await page.keyboard.press("Shift+Enter");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Control+c");
    const want = "[68][69][20][c3][a9][e2][82][ac][27][24][0a][0d][03]";
    await waitPane(want);
    // What the harness printed came back over UDP and is painted.
    await until(page, want);

    // A smaller window: the view's new size reaches the host's tmux client
    // through mosh, and the harness's pane shrinks with it.
    const size = () => page.evaluate(() => {
      const t = document.querySelector(".pane.on .vuvudazid-terminal").xterm;
      return `${t.cols}x${t.rows}`;
    });
    const hostSize = () => hostTmuxRun("list-clients", "-t", session, "-F", "#{client_width}x#{client_height}").trim();
    const paneWidth = () => Number(hostTmuxRun("display-message", "-p", "-t", `${session}:^.{top-left}`, "#{pane_width}").trim());
    const waitHost = async (what) => {
      const end = Date.now() + 10000;
      while (hostSize() !== what) {
        if (Date.now() > end) throw new Error(`the host's client is ${hostSize()}, the view ${what}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    };
    const before = await size();
    await waitHost(before);
    const widthBefore = paneWidth();
    await page.setViewportSize({ width: 640, height: 420 });
    const end = Date.now() + 10000;
    while ((await size()) === before && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    const after = await size();
    assert.notEqual(after, before, "the view did not fit the smaller window");
    await waitHost(after);
    assert.ok(paneWidth() < widthBefore, `the harness's pane is ${paneWidth()} wide, was ${widthBefore}`);
    // Still typed into after the resize.
    await page.click(".pane.on .vuvudazid-terminal");
    await page.keyboard.type("z");
    await waitPane(want + "[7a]");
    await page.screenshot({ path: join(OUT, "terminal-mosh-recorder-light.png") });
  } finally {
    await page?.close();
    await moshApp.stop();
    hostTmuxRun("kill-session", "-t", session);
  }
});
