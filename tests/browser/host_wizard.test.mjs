// The add-host dialog in Chromium against the real quorrin: the host is a
// loopback sshd of the test named by aliases in the ssh configuration of
// this PC's distribution (the wsl.exe stand-in). Register, the first
// connection in its terminal, the probe's rows, and Close; a registered host
// that is not connected, connected to again over its master already up; an
// alias the app refuses; a host that is not there, each end of its
// connection probed, unreachable, and connected to again; a host that
// comes up between a failed connection and the next; a host
// whose key ssh asks about, answered in the connection terminal, then set
// up on the host and its Claude signed in by code (the sign-in stand-in
// as the host's claude). The app's folders
// lie as `make run` lays them out, under a home as deep as a user's: the
// distribution's home is too deep for a socket, so the master lives in the
// app's short private folder. Every step leaves a screenshot.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, dirname, join } from "node:path";
import { answerCommands, asWindowsPage, endSshMasters, sshMastersTo, openAppPage, openBrowser, pageInvoke, routeCommands, OUT, STANDINS, sidewaysOverflow, startQuorrin, startSshd, terminalScreen, textLines, waitFor, watchCommands } from "./quorrin.mjs";

mkdirSync(OUT, { recursive: true });

const work = mkdtempSync(join(tmpdir(), "qhw-"));
// The stand-in's root under the app's data folder, as `make run` has it.
let standinRoot;
const hostTmux = join(work, "host-tmux");
const hostbin = join(work, "hostbin");
// The Windows SSH folder the import reads.
const winssh = join(work, "winssh");
const HOSTILE_NAME = "r\x1b]0;t\x07\r\u202efnoc\nHost *\n  ProxyCommand id\n#.conf";
const HOSTILE_SHOWN = String.raw`r\x1b]0;t\x07\x0d\u202efnoc\x0aHost *\x0a  ProxyCommand id\x0a#.conf`;
const LINE = "Quorrin: connection established. You can continue in the app.";
const SIGNIN = join(import.meta.dirname, "..", "fakes", "signin");
const SIGNIN_URL = "https://claude.test/oauth/authorize?code=true&client_id=9d1c&state=st4te&redirect_uri=https%3A%2F%2Fclaude.test%2Fcallback";

let app, browser, page, sshd, seen;
// Every page event the window's socket brought: { event, payload }.
const frames = [];
let step = 0;
const shot = (name) => page.screenshot({ path: join(OUT, `host-wizard-${String(++step).padStart(2, "0")}-${name}.png`) });
const until = (pred, what, ms = 20000) => waitFor(pred, what, ms, { detail: () => app.log().slice(-3000) });
// The "later" host's block: a path that fails at once, or the loopback sshd.
// The failing path takes ssh's greeting before it closes: one that closes
// first makes ssh say "Broken pipe" where it mostly says "Connection closed".
const laterBlock = (up) =>
  up
    ? ["Host later", "  HostName 127.0.0.1", `  Port ${sshd.port}`, `  User ${sshd.user}`, `  IdentityFile ${join(sshd.dir, "user_ed25519")}`, "  IdentitiesOnly yes",
       `  UserKnownHostsFile ${join(standinRoot, "Quorrin", "home", "quorrin", ".ssh", "known_hosts")}`, "  StrictHostKeyChecking yes"]
    : ["Host later", "  HostName 127.0.0.1", "  ProxyCommand sh -c 'echo later is still down >&2; head -c 4 >/dev/null; exit 1'", "  User nobody", "  StrictHostKeyChecking no", "  UserKnownHostsFile /dev/null"];
const ALIASES = ["Choose a host…", "box", "fresh", "gone", "later", "Other…"];
// The socket of the app's master for `alias` once it is there, where the
// master's process says it is: the app picks its short private folder of
// ssh sockets itself ("quorrin-<uid>/<hash of the home>" under its runtime
// folder, its TMPDIR or /tmp, the first short enough).
const masterSocket = (alias) => sshMastersTo(sshd.port).map((m) => m.socket).find((s) => basename(s) === `${alias}.sock` && existsSync(s));
const hosts = () => JSON.parse(readFileSync(join(app.dirs.data, "quorrin", "apps", "agents", "agents.json"), "utf8")).hosts ?? [];

before(async () => {
  sshd = await startSshd(join(work, "sshd"), hostTmux);
  // The host's tools, on its login PATH; a terminal session lingers a
  // moment after its command, as a slow host's logout does, so the line
  // can be seen before the dialog moves on (unless the host's "quick" file
  // says to end at once, as over a master already up).
  mkdirSync(hostbin, { recursive: true });
  // claude: its version, and the sign-in stand-in for its sign-in and status.
  mkdirSync(join(hostbin, "standin"), { recursive: true });
  writeFileSync(join(hostbin, "standin", "claude"), readFileSync(SIGNIN));
  chmodSync(join(hostbin, "standin", "claude"), 0o755);
  writeFileSync(join(hostbin, "claude"), `#!/bin/sh\ncase "$1 $2" in "auth login"|"auth status") exec '${join(hostbin, "standin", "claude")}' "$@" ;; esac\necho 2.0.0 '(Claude Code)'\n`);
  chmodSync(join(hostbin, "claude"), 0o755);
  writeFileSync(join(sshd.dir, "home", ".bash_profile"), `export PATH=${hostbin}:$PATH\n[ -n "$SSH_TTY" ] && [ ! -e "$HOME/quick" ] && trap 'sleep 1.5' EXIT\ntrue\n`);
  mkdirSync(winssh, { recursive: true });
  writeFileSync(join(winssh, "config"), "Include r*\r\nHost win\r\n  HostName win.example\r\n  IdentityFile ~/.ssh/id_rsa\r\n");
  // An Include file ssh would refuse (others can write it), whose name holds
  // controls, a direction override and lines of its own.
  writeFileSync(join(winssh, HOSTILE_NAME), "Host evil\n  ProxyCommand false\n");
  chmodSync(join(winssh, HOSTILE_NAME), 0o666);
  writeFileSync(join(winssh, "known_hosts"), "win.example ssh-ed25519 AAAAwin\r\n");
  writeFileSync(join(winssh, "id_rsa"), "RSA FROM WINDOWS\r\n");
  writeFileSync(join(winssh, "id_ed25519"), "ED FROM WINDOWS\r\n");
  process.env.PATH = `${STANDINS}:${process.env.PATH}`;
  app = await startQuorrin((d) => {
    standinRoot = d.standinRoot;
    const distro = join(standinRoot, "Quorrin");
    const bin = join(distro, "usr", "local", "bin");
    mkdirSync(bin, { recursive: true });
    writeFileSync(join(bin, "ssh"), '#!/bin/sh\nexec /usr/bin/ssh -F "$HOME/.ssh/config" "$@"\n');
    chmodSync(join(bin, "ssh"), 0o755);
    const sshDir = join(distro, "home", "quorrin", ".ssh");
    mkdirSync(sshDir, { recursive: true, mode: 0o700 });
    writeFileSync(join(sshDir, "known_hosts"), sshd.knownHost);
    writeFileSync(join(sshDir, "config"), [
      "Host box", "  HostName 127.0.0.1", `  Port ${sshd.port}`, `  User ${sshd.user}`,
      `  IdentityFile ${join(sshd.dir, "user_ed25519")}`, "  IdentitiesOnly yes",
      `  UserKnownHostsFile ${join(sshDir, "known_hosts")}`, "  StrictHostKeyChecking yes",
      // The same host, its key not yet known here: ssh asks.
      "Host fresh", "  HostName 127.0.0.1", `  Port ${sshd.port}`, `  User ${sshd.user}`,
      `  IdentityFile ${join(sshd.dir, "user_ed25519")}`, "  IdentitiesOnly yes",
      `  UserKnownHostsFile ${join(sshDir, "known_hosts_fresh")}`, "  StrictHostKeyChecking ask",
      // A host whose network path gives up after a second.
      "Host gone", "  HostName 127.0.0.1", "  ProxyCommand sh -c 'sleep 1; exit 1'", "  User nobody", "  StrictHostKeyChecking no", "  UserKnownHostsFile /dev/null",
      // A host not up yet: its block is written again once it is.
      ...laterBlock(false),
      "",
    ].join("\n"));
    // A code the host's sign-in does not take is given up on after 1.5 s.
    return { QUORRIN_FORCE_SSH: "1", QUORRIN_FORGE_SSH_HOST: "gone", QUORRIN_TEST_HOST_LOGIN_SUBMIT_WAIT_MS: "1500", QUORRIN_SSH_IMPORT_DIR: winssh };
  }, { layout: "makeRun" });
  browser = await openBrowser();
  page = await openAppPage(browser, app, frames);
  seen = watchCommands(page);
});

after(async () => {
  await browser?.close();
  await app?.stop();
  sshd?.proc.kill("SIGKILL");
  endSshMasters(work);
  // A host CLI the ended tmux server hung up on may still write as it ends.
  rmSync(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
});

async function openWizard() {
  await page.keyboard.press("Control+Comma");
  const settings = page.getByRole("dialog", { name: "Settings" });
  await settings.waitFor();
  await settings.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Remote hosts" }).click();
  await settings.getByRole("button", { name: "Add host" }).click();
  const w = page.getByRole("dialog", { name: "Add a remote host" });
  await w.waitFor();
  return w;
}

// An alias of the configuration registered through the dialog: its
// connecting step.
async function addHost(name) {
  const w = await openWizard();
  const alias = w.getByRole("combobox");
  await until(async () => (await alias.locator("option").count()) === ALIASES.length, "the aliases");
  await alias.selectOption(name);
  await w.getByRole("button", { name: "Add host" }).click();
  const connect = page.getByRole("dialog", { name: "Connect to your host" });
  await connect.waitFor();
  return connect;
}

// The agents view's error banner, and its dismissal when it shows.
const banner = () => page.locator(".error-banner");
async function dismissBanner() {
  if ((await banner().count()) === 0) return;
  // Under the open dialogs: clicked as the page would take it.
  await banner().getByRole("button", { name: "Dismiss error" }).dispatchEvent("click");
  await banner().waitFor({ state: "detached" });
}

async function closeSettings() {
  const settings = page.getByRole("dialog", { name: "Settings" });
  if ((await settings.count()) > 0) {
    await page.keyboard.press("Escape");
    await settings.waitFor({ state: "detached" });
  }
}

// At 1200 × 700 the dialog scrolls only up and down, never sideways;
// `oneLine` buttons keep their words on one line.
async function fitsNarrowWindow(dialog, oneLine = []) {
  await page.setViewportSize({ width: 1200, height: 700 });
  try {
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.deepEqual(await sidewaysOverflow(dialog), [], "a sideways scroll");
    for (const b of oneLine) assert.equal(await textLines(b), 1, `${await b.textContent()} wraps`);
  } finally {
    await page.setViewportSize({ width: 1200, height: 820 });
  }
}

// The connection terminal's screen once it shows `needle`.
async function connectionScreen(needle) {
  const sel = "[aria-label='Remote host connection terminal'] .vuvudazid-terminal";
  let screen = "";
  await waitFor(async () => (screen = await terminalScreen(page, sel)).includes(needle), `"${needle}" in the connection terminal`, 20000, {
    detail: () => `screen:\n${screen}\nevents: ${JSON.stringify(frames.filter((f) => String(f.event).startsWith("pty:")))}`,
  });
  return screen;
}

// The results of a probe that found the host unreachable, with their
// advice. When they do not come, what the dialog, its terminal, the page's
// pty events and the app's log showed goes with the failure.
const UNREACHABLE_ADVICE = "Couldn't reach this host. Use Connect interactively to accept a new host key, or check the alias resolves and the box is online.";
async function unreachable() {
  const results = page.getByRole("dialog", { name: "Host capabilities" });
  try {
    await results.getByText("✗ Unreachable", { exact: true }).waitFor({ timeout: 30000 });
    await results.getByText(UNREACHABLE_ADVICE, { exact: true }).waitFor();
  } catch (e) {
    const sel = "[aria-label='Remote host connection terminal'] .vuvudazid-terminal";
    const screen = await terminalScreen(page, sel).catch((err) => `(no screen: ${err})`);
    const dialog = await page.getByRole("dialog").allInnerTexts().catch((err) => `(no dialog: ${err})`);
    const events = JSON.stringify(frames.filter((f) => String(f.event).startsWith("pty:")));
    throw new Error(`${e.message}\ndialog:\n${dialog}\nscreen:\n${screen}\nevents: ${events}\nlog:\n${app.log().slice(-4000)}`);
  }
  return results;
}

test("a loopback host is registered, connected to once, probed, and closed", async () => {
  const w = await openWizard();
  const alias = w.getByRole("combobox");
  await until(async () => (await alias.locator("option").count()) === ALIASES.length, "the aliases of the distribution's ssh configuration");
  assert.deepEqual(await alias.locator("option").allTextContents(), ALIASES);
  assert.equal(await w.getByRole("button", { name: "Add host" }).isDisabled(), true);
  await alias.selectOption("box");
  await w.getByRole("textbox").fill("Box one");
  await shot("register");
  await w.getByRole("button", { name: "Add host" }).click();

  // The first connection, in its terminal, over the host's master.
  const connect = page.getByRole("dialog", { name: "Connect to your host" });
  await connect.waitFor();
  await connectionScreen(LINE);
  await shot("connecting");
  await fitsNarrowWindow(connect);
  const [h] = hosts();
  assert.equal(h.alias, "box");
  assert.equal(h.label, "Box one");
  const opened = seen.answered("host_connect");
  assert.equal(opened.length, 1);
  assert.equal(opened[0].answer, `host-connect:${h.id}`);
  assert.ok(opened[0].args.rows >= 24 && opened[0].args.cols >= 80, JSON.stringify(opened[0].args));

  // Its end probes the host: the rows of what the host has.
  const results = page.getByRole("dialog", { name: "Host capabilities" });
  await results.waitFor({ timeout: 30000 });
  await results.getByText("✓ Reachable").waitFor();
  const row = (name) => results.getByRole("row", { name: new RegExp(`^${name} `) });
  const value = async (name) => (await row(name).locator("td").last().textContent()).trim();
  assert.match(await value("git"), /\/git$/);
  assert.match(await value("tmux"), /\/tmux \((tmux )?\d+\.\d+[a-z]?\)$/);
  assert.equal(await value("claude"), join(hostbin, "claude"));
  assert.equal(await value("Home"), join(sshd.dir, "home"));
  assert.match(await value("OS / arch"), /^Linux \/ /);
  assert.equal(await value("GitHub SSH"), "unreachable");
  assert.equal(seen.of("host_probe").length, 1, "the connection's end probes once");
  assert.deepEqual(frames.filter((f) => f.event === `pty:exit:host-connect:${h.id}`).map((f) => f.payload.code), [0]);
  assert.equal(hosts()[0].remoteBaseRoot, join(sshd.dir, "home", ".quorrin"));
  assert.equal(await results.getByRole("button", { name: "Close" }).count(), 1, "the capabilities can be closed before set-up");
  // Where Claude Code lies is recorded by the set-up, not by the probe.
  assert.equal(hosts()[0].remoteClaudePath ?? null, null);
  // The master lives in the app's private socket folder, not under the
  // distribution's home, which is too deep for a socket.
  const home = join(standinRoot, "Quorrin", "home", "quorrin");
  assert.ok(join(home, ".quorrin", "ssh", "box.sock").length > 107);
  const socket = masterSocket("box");
  assert.ok(socket, "the master's socket");
  assert.ok(socket.length <= 107 && !socket.startsWith(`${home}/`), socket);
  const folder = dirname(dirname(socket));
  assert.equal(basename(folder), `quorrin-${process.getuid()}`);
  for (const d of [folder, dirname(socket)]) assert.equal(statSync(d).mode & 0o777, 0o700, d);
  await shot("results");

  await results.getByRole("button", { name: "Close" }).click();
  await results.waitFor({ state: "detached" });
  await closeSettings();
  assert.equal(hosts().length, 1);
});

test("a registered host not set up yet lists no Connect of its own; resumed from a project's remote hosts, over its master already up the dialog moves on at once", async () => {
  seen.clear();
  const [h] = hosts();
  const key = `host-connect:${h.id}`;
  assert.ok(masterSocket("box"), "the master of the first connection is up");
  writeFileSync(join(sshd.dir, "home", "quick"), "");
  // host_connect's answer held until the session has ended, as on a page
  // slower than ssh over a master: the page subscribes only after the end.
  const connectCall = /\/ipc\/plugin(%3A|:)agents(%7C|\|)host_connect$/;
  const holdAnswer = async (route) => {
    const res = await route.fetch();
    const session = await res.json();
    await until(async () => (await pageInvoke(page, "plugin:agents|pty_is_alive", { sessionKey: session })).value === false, "the session's end");
    await route.fulfill({ response: res });
  };
  await page.route(connectCall, holdAnswer);
  try {
    await page.keyboard.press("Control+Comma");
    const settings = page.getByRole("dialog", { name: "Settings" });
    await settings.waitFor();
    await settings.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Remote hosts" }).click();
    const row = settings.getByRole("list", { name: "Registered hosts" }).getByRole("listitem").filter({ hasText: "Box one" });
    await row.getByText("Not connected").waitFor();
    await shot("not-connected");
    // The row holds its label, its connection, Remove, its harness lines and
    // its history: no button but Remove.
    assert.deepEqual(await row.locator(":scope > button").allInnerTexts(), ["Remove"]);
    await closeSettings();
    // A project's remote hosts resume the host's set-up on its connecting step.
    const proj = join(work, "resume");
    mkdirSync(proj, { recursive: true });
    const added = await pageInvoke(page, "plugin:agents|project_add", { path: proj });
    assert.ok(added.ok, JSON.stringify(added));
    await page.reload();
    await page.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
    const remote = page.getByRole("button", { name: "Remote hosts for resume" });
    await remote.waitFor({ timeout: 20000 });
    await remote.click();
    await page.getByRole("dialog", { name: "Remote hosts for resume" }).getByRole("button", { name: "Finish setup of Box one" }).click();
    // The connecting step may be gone before it is seen: the session ends
    // before the page has subscribed, its end is replayed, so the probe is
    // asked for as soon as the session is (8 s is room for a loaded
    // machine, not a wait of the dialog's own).
    await until(() => seen.of("host_probe").length === 1, "the probe asked for", 8000);
    const results = page.getByRole("dialog", { name: "Host capabilities" });
    await results.waitFor({ timeout: 30000 });
    await results.getByText("✓ Reachable").waitFor();
    assert.deepEqual(frames.filter((f) => f.event === `pty:exit:${key}`).slice(-1).map((f) => f.payload.code), [0]);
    assert.equal(seen.of("host_probe").length, 1);
    assert.equal(seen.answered("host_connect").length, 1);
    await shot("quick-results");
    await results.getByRole("button", { name: "Close" }).click();
    await results.waitFor({ state: "detached" });
  } finally {
    await page.unroute(connectCall, holdAnswer);
    rmSync(join(sshd.dir, "home", "quick"), { force: true });
  }
  await closeSettings();
});

// What the dialog says of each refused alias typed by hand: the app's own
// reason, and for a typed port how to give one; the view's banner says the
// refusal too.
const ALIAS_REFUSED = "host alias cannot start with '-' or contain whitespace or ':'";
const REFUSED = [
  ["-oProxyCommand=touch pwned", `Couldn't add that host: ${ALIAS_REFUSED}.`, ALIAS_REFUSED],
  ["root@127.0.0.1:47585", `Couldn't add that host: ${ALIAS_REFUSED}. To reach a host on another port, give it a Host entry with its HostName, Port and User in your SSH config and add that alias.`, ALIAS_REFUSED],
  ["box", "Couldn't add that host: a host with this alias is already registered.", "a host with this alias is already registered"],
];
test("an alias the app refuses is said so with the app's reason, in the dialog and the view's banner, and nothing is registered", async () => {
  const w = await openWizard();
  const alias = w.getByRole("combobox");
  await until(async () => (await alias.locator("option").count()) === ALIASES.length, "the aliases");
  assert.equal(await alias.locator("option", { hasText: "box (already added)" }).evaluate((o) => o.disabled), true);
  await alias.selectOption({ label: "Other…" });
  const typed = w.getByPlaceholder("my-vps");
  for (const [text, said, refusal] of REFUSED) {
    await dismissBanner();
    await typed.fill(text);
    await w.getByRole("button", { name: "Add host" }).click();
    await w.getByRole("alert").getByText(said, { exact: true }).waitFor();
    await banner().getByText(`Failed to add host: ${refusal}`, { exact: true }).waitFor();
  }
  await shot("refused");
  await dismissBanner();
  assert.equal(hosts().length, 1, "the document is as it was");
  assert.equal(existsSync(join(sshd.dir, "home", "pwned")), false);
  await w.getByRole("button", { name: "Cancel" }).click();
  await w.waitFor({ state: "detached" });
  await closeSettings();
});

test("a host that is not there: each end of its connection probes it once, the results say Unreachable; Connect interactively tries again; closed, it is listed as not connected", async () => {
  seen.clear();
  const connect = await addHost("gone");
  await until(() => seen.answered("host_connect").length === 1, "host_connect");
  const key = seen.answered("host_connect")[0].answer;
  // The connection's end, a failed one too, probes the host: its results.
  let results = await unreachable();
  await connect.waitFor({ state: "detached" });
  assert.equal(seen.of("host_probe").length, 1, "the connection's end probes once");
  assert.deepEqual(await results.getByRole("button").allTextContents(), ["Probe again", "Connect interactively", "Close"]);
  assert.equal(await page.getByText(/Couldn't connect to/).count(), 0);
  await shot("connect-unreachable");
  await results.getByRole("button", { name: "Connect interactively" }).click();
  await page.getByRole("dialog", { name: "Connect to your host" }).waitFor();
  await until(() => frames.filter((f) => f.event === `pty:exit:${key}`).length === 2, "the second connection's end");
  results = await unreachable();
  const gone = hosts().find((x) => x.alias === "gone");
  assert.ok(gone, JSON.stringify(hosts()));
  assert.equal(key, `host-connect:${gone.id}`);
  const ends = frames.filter((f) => f.event === `pty:exit:host-connect:${gone.id}`).map((f) => f.payload.code);
  assert.deepEqual(ends, [255, 255], "each connection ended with ssh's failure");
  assert.deepEqual(seen.answered("host_connect").map((c) => c.answer), [key, key]);
  await until(() => seen.answered("host_probe").length === 2, "the second probe's answer");
  assert.deepEqual(seen.answered("host_probe").map((c) => c.answer.reachable), [false, false]);
  assert.match(app.log(), new RegExp(`INFO host.connect_pruned_dead host_id=${gone.id}`));
  await results.getByRole("button", { name: "Close" }).click();
  await results.waitFor({ state: "detached" });
  // The host stays registered, and its row says it never connected.
  await page.keyboard.press("Control+Comma");
  const settings = page.getByRole("dialog", { name: "Settings" });
  await settings.waitFor();
  await settings.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Remote hosts" }).click();
  const row = settings.getByRole("list", { name: "Registered hosts" }).getByRole("listitem").filter({ hasText: "gone" });
  await row.getByText("Not connected", { exact: true }).waitFor();
  await shot("gone-not-connected");
  await closeSettings();
});

test("a host that comes up after its first connection failed: Connect interactively connects, probes it, and the capabilities close", async () => {
  seen.clear();
  await addHost("later");
  const down = await unreachable();
  // The host comes up.
  const cfgPath = join(standinRoot, "Quorrin", "home", "quorrin", ".ssh", "config");
  const cfg = readFileSync(cfgPath, "utf8");
  writeFileSync(cfgPath, cfg.replace(laterBlock(false).join("\n"), laterBlock(true).join("\n")));
  await down.getByRole("button", { name: "Connect interactively" }).click();
  await page.getByRole("dialog", { name: "Connect to your host" }).waitFor();
  const results = page.getByRole("dialog", { name: "Host capabilities" });
  await results.getByText("✓ Reachable").waitFor({ timeout: 30000 });
  const later = hosts().find((x) => x.alias === "later");
  assert.deepEqual(frames.filter((f) => f.event === `pty:exit:host-connect:${later.id}`).map((f) => f.payload.code), [255, 0]);
  assert.equal(seen.of("host_probe").length, 2);
  await shot("retry-connected");
  await results.getByRole("button", { name: "Close" }).click();
  await results.waitFor({ state: "detached" });
  await closeSettings();
});

test("a host whose key is not known yet: ssh asks in the connection terminal, the answer typed there lets the probe in; the host is set up and Claude signed in by code", async () => {
  seen.clear();
  const connect = await addHost("fresh");
  await connectionScreen("Are you sure you want to continue connecting");
  await shot("host-key-asked");
  await page.waitForTimeout(300);
  await connect.locator(".vuvudazid-terminal").click();
  await page.keyboard.type("yes");
  await page.keyboard.press("Enter");
  const results = page.getByRole("dialog", { name: "Host capabilities" });
  await results.waitFor({ timeout: 30000 });
  await results.getByText("✓ Reachable").waitFor();
  const fresh = hosts().find((x) => x.alias === "fresh");
  assert.ok(fresh, JSON.stringify(hosts()));
  assert.deepEqual(frames.filter((f) => f.event === `pty:exit:host-connect:${fresh.id}`).map((f) => f.payload.code), [0]);
  const said = frames.filter((f) => f.event === `pty:data:host-connect:${fresh.id}`).map((f) => f.payload.chunk).join("");
  assert.ok(said.includes(LINE), said);
  const known = readFileSync(join(standinRoot, "Quorrin", "home", "quorrin", ".ssh", "known_hosts_fresh"), "utf8");
  assert.ok(known.includes(`[127.0.0.1]:${sshd.port}`), known);
  await shot("host-key-accepted");

  // Set-up runs on the host while its Claude Code is missing (its
  // installer cannot be fetched here): the row says tools are missing, with
  // a "Try again" that sets it up again, and no sign-in is offered for a
  // CLI that is not there.
  // A set-up refused first (the app's word for a host it lost) says so in
  // the dialog and in the view's banner; "Try again" then sets it up.
  const refuse = await answerCommands(page, (name) => (name === "host_provision" ? { ok: false, value: "host is unreachable over SSH" } : undefined));
  await results.getByRole("button", { name: "Set up this host" }).click();
  const setup = page.getByRole("dialog", { name: "Host set up" });
  await setup.getByText("Couldn't provision fresh: host is unreachable over SSH", { exact: true }).waitFor();
  await banner().getByText("Failed to provision host: host is unreachable over SSH", { exact: true }).waitFor();
  await shot("setup-refused");
  await refuse.stop();
  await dismissBanner();
  seen.clear();
  const cli = join(hostbin, "claude");
  renameSync(cli, `${cli}.away`);
  await setup.getByRole("button", { name: "Try again" }).click();
  await page.getByRole("dialog", { name: "Setting up this host" }).waitFor();
  await shot("provisioning");
  const install = setup.getByRole("row", { name: /^Install / });
  await install.filter({ hasText: "Some tools are still missing. Try again" }).waitFor({ timeout: 120000 }).catch(async (e) => {
    throw new Error(`${e.message}\ndialog: ${await page.getByRole("dialog").allInnerTexts()}\nanswers: ${JSON.stringify(seen.answered("host_provision"))}`);
  });
  assert.equal(seen.answered("host_provision")[0].answer.provisioned, false);
  assert.equal((await install.locator("td").innerText()).trim(), "Some tools are still missing. Try again");
  await setup.getByText("Claude: not installed").waitFor();
  assert.equal(await setup.getByRole("button", { name: "Log in to Claude" }).count(), 0);
  await shot("setup-tools-missing");
  // Claude Code installed meanwhile where its own installer puts it, in the
  // host's ~/.local/bin, which no login file of that home puts on the
  // PATH: Try again finds it there.
  const localBin = join(sshd.dir, "home", ".local", "bin");
  mkdirSync(localBin, { recursive: true });
  renameSync(`${cli}.away`, join(localBin, "claude"));
  assert.equal(existsSync(join(sshd.dir, "home", ".profile")), false);
  await setup.getByRole("button", { name: "Try again" }).click();
  await setup.getByText("Claude, Node & tmux ready").waitFor({ timeout: 120000 });
  await until(() => seen.answered("host_provision").length === 2, "the set-up's answer");
  const [, done] = seen.answered("host_provision");
  assert.equal(done.args.hostId, fresh.id);
  assert.equal(done.answer.provisioned, true, JSON.stringify(done.answer));
  assert.equal(done.answer.claudePath, join(localBin, "claude"));
  assert.match(done.answer.deployPublicKey, /^ssh-ed25519 \S+ quorrin-nightly-fresh$/);
  const support = join(sshd.dir, "home", ".quorrin", "support");
  for (const [f, mode] of [["tmux.conf", 0o644], ["quorrin-claude-hooks.sh", 0o755], ["quorrin-hooks-settings.json", 0o644]])
    assert.equal(statSync(join(support, f)).mode & 0o777, mode, f);
  assert.equal(hosts().find((x) => x.id === fresh.id).provisioned, true);
  // Claude on the host is not signed in yet.
  const login = setup.getByRole("button", { name: "Log in to Claude" });
  await until(async () => !(await login.isDisabled()), "the readiness check");
  await shot("setup-done");
  // The host's Claude gives no sign-in URL at first: the dialog and the
  // view's banner say the sign-in did not start.
  const ctl = join(sshd.dir, "home", "signin");
  mkdirSync(ctl, { recursive: true });
  writeFileSync(join(ctl, "nourl"), "");
  await login.click();
  const signIn = page.getByRole("dialog", { name: "Sign in to Claude on your host" });
  await signIn.getByText("Couldn't start the sign-in on this host. Try again.", { exact: true }).waitFor({ timeout: 30000 });
  await banner().getByText("Couldn't start the sign-in: no sign-in URL from the host's Claude", { exact: true }).waitFor();
  await shot("signin-not-started");
  await dismissBanner();
  rmSync(join(ctl, "nourl"));
  await signIn.getByRole("button", { name: "Get a fresh link" }).click();

  // The sign-in by code: the host's Claude gives its URL; a code the app
  // refuses is said so in the banner too; a wrong code is refused, a fresh
  // link asked for, the right one signs Claude in.
  await signIn.getByRole("link", { name: SIGNIN_URL }).waitFor({ timeout: 30000 });
  await shot("signin-link");
  await fitsNarrowWindow(signIn, [signIn.getByRole("button", { name: "Copy", exact: true })]);
  const code = signIn.getByRole("textbox", { name: "Paste the code" });
  await code.fill("n0\u0001pe");
  await code.press("Enter");
  await signIn.getByText("That code didn't work. Get a fresh link and try again.").waitFor({ timeout: 60000 });
  await banner().getByText("Sign-in failed: a sign-in code cannot hold control characters", { exact: true }).waitFor();
  await shot("signin-code-refused");
  await dismissBanner();
  await code.fill("  n0pe ");
  await code.press("Enter");
  await until(() => seen.answered("host_login_submit").length === 2, "the wrong code's answer", 60000);
  await signIn.getByText("That code didn't work. Get a fresh link and try again.").waitFor();
  assert.deepEqual(seen.of("host_login_submit").map((c) => c.args), [{ hostId: fresh.id, code: "n0\u0001pe" }, { hostId: fresh.id, code: "n0pe" }]);
  // A code the host's sign-in only turned down is no failure of the app's.
  assert.equal(await banner().count(), 0, await banner().allInnerTexts().then(String));
  await signIn.getByRole("button", { name: "Get a fresh link" }).click();
  await until(() => seen.answered("host_login_begin").length === 3, "the fresh link");
  assert.equal(seen.of("host_login_cancel").length, 2);
  await signIn.getByRole("link", { name: SIGNIN_URL }).waitFor();
  await code.fill("GOOD#st4te");
  await signIn.getByRole("button", { name: "Sign in" }).click();
  const ready = page.getByRole("dialog", { name: "Host ready" });
  await ready.getByText("Claude is authenticated on this host. You can now add remote agents to it.").waitFor({ timeout: 60000 });
  assert.equal(hosts().find((x) => x.id === fresh.id).claudeAuthed, true);
  assert.ok(existsSync(join(sshd.dir, "home", ".claude", ".credentials.json")));
  await shot("signed-in");
  await ready.getByRole("button", { name: "Done" }).click();
  await ready.waitFor({ state: "detached" });
  await closeSettings();

  // Set up now, the host joins the devices of Claude Code's version at the
  // next check (launch, the six-hourly one, or one asked for): a set-up
  // starts none of its own. "Check now" brings it in.
  await page.keyboard.press("Control+Comma");
  const settings = page.getByRole("dialog", { name: "Settings" });
  await settings.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Runtime" }).click();
  const devices = settings.getByRole("list", { name: "Devices" });
  const check = settings.getByRole("button", { name: "Check now" });
  await check.waitFor({ timeout: 60000 });
  await devices.getByRole("listitem").first().waitFor({ timeout: 60000 });
  assert.equal(await devices.getByText(/^fresh — /).count(), 0, (await devices.allInnerTexts()).join("\n"));
  assert.equal(app.log().split("trigger=").length - 1, app.log().split("trigger=launch").length - 1, "only the launch syncs ran");
  await check.click();
  await devices.getByText(/^fresh — 2\.0\.0 · /).waitFor({ timeout: 60000 });
  // A host never reached reads as not connected, its CLIs not installed.
  await settings.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Remote hosts" }).click();
  const gone = settings.getByRole("list", { name: "Registered hosts" }).getByRole("listitem").filter({ has: page.getByText("gone", { exact: true }) });
  await gone.getByText("Not connected", { exact: true }).waitFor({ timeout: 30000 });
  await closeSettings();
});

test("on Windows the dialog copies the Windows SSH setup into the distribution, each key asked for; twice gives one managed block", async () => {
  const wp = await browser.newPage({ viewport: { width: 1100, height: 760 } });
  try {
    await asWindowsPage(wp);
    await routeCommands(wp);
    const wseen = watchCommands(wp);
    await wp.goto(app.url);
    await wp.waitForSelector(".agents-view[data-initializing='0']", { timeout: 20000 });
    const sshDir = join(standinRoot, "Quorrin", "home", "quorrin", ".ssh");
    const knownBefore = readFileSync(join(sshDir, "known_hosts"), "utf8");
    for (const round of [1, 2]) {
      await wp.evaluate(() => window.dispatchEvent(new CustomEvent("agents:open-add-host")));
      const ww = wp.getByRole("dialog", { name: "Add a remote host" });
      await ww.getByRole("button", { name: "Choose keys…" }).click();
      for (const [key, answer] of [["id_rsa", "Skip"], ["id_ed25519", "Copy"]]) {
        const ask = ww.getByRole("alertdialog", { name: "Copy private key" });
        await ask.getByText(new RegExp(`^Copy private key ${key} into .+'s Linux environment\\?$`)).waitFor();
        await ask.getByRole("button", { name: answer }).click();
      }
      await ww.getByText("Copied config, known_hosts and 1 key (id_ed25519). Skipped 1 key.").waitFor({ timeout: 30000 });
      // The refused file is named as it is, escaped, on one line of its own.
      assert.equal(
        await ww.locator(".import-summary").textContent(),
        "Copied config, known_hosts and 1 key (id_ed25519). Skipped 1 key.\n" +
          `Skipped what ssh would refuse to read: ${HOSTILE_SHOWN} (others can write it).`,
      );
      if (round === 1) await wp.screenshot({ path: join(OUT, "host-wizard-windows-import.png") });
      await ww.getByRole("button", { name: "Cancel" }).click();
      await ww.waitFor({ state: "detached" });
    }
    assert.deepEqual(wseen.answered("ssh_import_windows").map((c) => c.args.keys), [
      [{ name: "id_rsa", copy: false }, { name: "id_ed25519", copy: true }],
      [{ name: "id_rsa", copy: false }, { name: "id_ed25519", copy: true }],
    ]);
    const cfg = readFileSync(join(sshDir, "config"), "utf8");
    assert.equal(cfg.split("# quorrin: imported from Windows ").length, 2, cfg);
    assert.ok(cfg.includes("Host win\n  HostName win.example\n  # IdentityFile ~/.ssh/id_rsa (quorrin: key not copied)\n"), cfg);
    assert.ok(cfg.includes(`\n# quorrin: left out, as ssh would refuse to read it: ${HOSTILE_SHOWN} (others can write it)\nHost win\n`), cfg);
    assert.ok(!cfg.includes("Host evil") && !cfg.includes("\n  ProxyCommand id"), cfg);
    assert.ok(cfg.startsWith("Host box\n"), "the distribution's own lines stay first");
    assert.equal(readFileSync(join(sshDir, "known_hosts"), "utf8"), knownBefore.replace(/\s*$/, "\n") + "win.example ssh-ed25519 AAAAwin\n");
    assert.equal(readFileSync(join(sshDir, "id_ed25519"), "utf8"), "ED FROM WINDOWS\n");
    assert.equal(statSync(join(sshDir, "id_ed25519")).mode & 0o777, 0o600);
    assert.equal(statSync(sshDir).mode & 0o777, 0o700);
    assert.equal(existsSync(join(sshDir, "id_rsa")), false);
  } finally {
    await wp.close();
  }
});
