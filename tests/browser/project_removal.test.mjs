// Removing a project in the page of the real quorrin, on a busy machine:
// This PC's own distribution made from the wsl.exe stand-in's image (every
// command in user and mount namespaces of its own, so none of the
// machine's processes has a folder the distribution may read), a project
// with an agent there and two on an SSH host (a loopback sshd of the
// test, its engine started by the app), removed with delete_forever beside
// eight busy loops and at least 700 processes, all of the test's own. The
// project goes and stays gone, and the scans of the machine's processes
// start no program for each of them. A cleanup that cannot finish its
// checks says so, never that a harness is still shutting down, and
// changes nothing.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { STANDINS, distroEnginePlace, endSshMasters, git, gitRepo, openAgentsPage, openBrowser, standinTmuxStop, startEngine, startModel, startQuorrin, startSshd, tmuxServersEnd, writeSshBox, waitFor, writeDocument, OUT } from "./quorrin.mjs";

mkdirSync(OUT, { recursive: true });
// The distribution's marker as its creation leaves it.
const MARKER = { schemaVersion: 1, provisionRevision: 2, generation: "2", createdAtMs: 1766000000000, image: "Ubuntu-24.04" };
// Short: the distribution's home holds ssh's master socket.
const work = mkdtempSync(join(tmpdir(), "qpr-"));
const standinRoot = join(work, "w");
const hostTmux = join(work, "host-tmux");
const localTmux = join(work, "local-tmux");
const hostBase = join(work, "hostbase");
// One line per run of the distribution's readlink, sed or cut.
const runs = join(work, "runs");
const runCount = () => (existsSync(runs) ? readFileSync(runs, "utf8").split("\n").length - 1 : 0);
let app, browser, page, sshd, distroHome, model, engine;
// The processes this test starts to load the machine, ended by pid.
const load = [];

const wsl = (args, env = {}) =>
  spawnSync(join(STANDINS, "wsl.exe"), args, { env: { ...process.env, QUORRIN_WSL_STANDIN_ROOT: standinRoot, ...env }, encoding: "utf8" });
const must = (r, what) => assert.equal(r.status, 0, `${what}: ${r.stdout}${r.stderr}`);
const processCount = () => readdirSync("/proc").filter((n) => /^\d+$/.test(n)).length;

before(async () => {
  sshd = await startSshd(join(work, "sshd"), hostTmux);
  process.env.PATH = `${STANDINS}:${process.env.PATH}`;
  // The host's relay listens on the port base plus 60 to 67: a base of the
  // test's own, below the kernel's ephemeral range.
  process.env.QUORRIN_PORT_BASE = String(10000 + 100 * (process.pid % 220));
  mkdirSync(localTmux, { recursive: true, mode: 0o700 });
  process.env.TMUX_TMPDIR = localTmux;
  delete process.env.TMUX;
  app = await startQuorrin(async (d) => {
    const root = join(d.home, "..");
    mkdirSync(standinRoot, { recursive: true });
    must(wsl(["--install", "Ubuntu-24.04", "--name", "Quorrin", "--location", join(work, "vhd"), "--web-download", "--no-launch"]), "install");
    must(wsl(["-d", "Quorrin", "-u", "root", "-e", "sh", "-c", `useradd -m -s /bin/bash quorrin && mkdir -p /etc/quorrin && printf '%s' '${JSON.stringify(MARKER)}' > /etc/quorrin/distro.json`]), "user and marker");
    must(wsl(["--manage", "Quorrin", "--set-default-user", "quorrin"]), "default user");
    const distro = join(standinRoot, "Quorrin");
    distroEnginePlace(d);
    // The distribution's ssh reaches the test's sshd as "box".
    const bin = join(distro, "usr", "local", "bin");
    mkdirSync(bin, { recursive: true });
    writeFileSync(join(bin, "ssh"), '#!/bin/sh\nexec /usr/bin/ssh -F "$HOME/.ssh/config" "$@"\n');
    chmodSync(join(bin, "ssh"), 0o755);
    // Its readlink, sed and cut leave a line each time they run: a scan of
    // the machine's processes that starts one per process shows.
    for (const prog of ["readlink", "sed", "cut"]) {
      writeFileSync(join(bin, prog), `#!/bin/sh\necho ${prog} >> '${runs}'\nexec /usr/bin/${prog} "$@"\n`);
      chmodSync(join(bin, prog), 0o755);
    }
    distroHome = join(distro, "home", "quorrin");
    writeSshBox(join(distroHome, ".ssh"), sshd);
    const claude = join(work, "hostbin", "claude");
    mkdirSync(join(work, "hostbin"), { recursive: true });
    writeFileSync(claude, "#!/bin/sh\nexit 0\n");
    chmodSync(claude, 0o755);
    const alpha = gitRepo(join(root, "work", "alpha"), "alpha\n");
    // This PC's agent works in its clone in the distribution, with a file
    // of its own: the review asks for delete_forever.
    const here = join(distroHome, ".quorrin", "clones", "p1", "here-1");
    mkdirSync(join(here, ".."), { recursive: true });
    git(["clone", "-q", alpha, here], root);
    writeFileSync(join(here, "notes.txt"), "mine\n");
    const agent = (id, label, extra) => ({ id, kind: "claude", label, createdAt: 1718000000, model: "opus", effort: "default", uiMode: "gui", permissionMode: "default", ...extra });
    writeDocument(d, {
      schemaVersion: 1,
      projects: [
        { id: "p1", name: "Alpha", path: alpha, createdAt: 1718000000,
          agents: [agent("here-1", "Here", { clonePath: here }), agent("box-1", "Box one", { hostId: "h1" }), agent("box-2", "Box two", { hostId: "h1" })] },
        { id: "p2", name: "Empty", path: gitRepo(join(root, "work", "empty"), "empty\n"), createdAt: 1718000001, agents: [] },
      ],
      hosts: [{ id: "h1", alias: "box", label: "Box", createdAt: 1, provisioned: true, remoteBaseRoot: hostBase, remoteClaudePath: claude, claudeAuthed: true }],
    });
    // This PC's engine, which the cleanup of the project's folders here asks.
    model = await startModel({ rules: [], default: { text: "ok" } }, root);
    engine = await startEngine(d, model);
    return { ...engine.appEnv, QUORRIN_WSL_STANDIN_ROOT: standinRoot, QUORRIN_FORCE_SSH: "1", QUORRIN_TEST_GUI_ENGINE_READY_MS: "30000" };
  });
  browser = await openBrowser();
  page = await openAgentsPage(browser, app);
});

after(async () => {
  for (const p of load) p.kill("SIGKILL");
  rmSync(join(standinRoot, ".hang"), { force: true });
  await browser?.close();
  await engine?.stop();
  model?.stop();
  await app?.stop();
  wsl(["--terminate", "Quorrin"]);
  await standinTmuxStop(standinRoot);
  for (const dir of [localTmux, hostTmux]) await tmuxServersEnd(join(dir, `tmux-${process.getuid()}`));
  sshd?.proc.kill("SIGKILL");
  endSshMasters(work);
  rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

const tail = () => app.log().split("\n").filter((l) => /remove|cleanup|release|subprocess|refused/.test(l)).slice(-40).join("\n");
const sidebar = () => page.getByRole("navigation", { name: "Projects" });
const banner = () => page.locator(".error-banner");

// The project's removal from its menu, confirmed with the typed word when
// its review asks for it.
async function removeProject(name) {
  const group = sidebar().getByRole("group", { name });
  await group.getByRole("button", { name: `More actions for ${name}` }).click();
  await page.getByRole("menuitem", { name: "Remove", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: /^(Remove project\?|Delete unsaved work\?)$/ });
  const primary = dialog.locator(".dialog-actions .danger");
  const typed = dialog.getByRole("textbox", { name: "Type delete_forever to confirm" });
  await waitFor(async () => {
    if ((await typed.count()) && !(await typed.inputValue())) await typed.fill("delete_forever");
    return (await primary.count()) && (await primary.isEnabled());
  }, `the review of ${name}`, 90000, { detail: tail });
  await primary.click();
  await dialog.waitFor({ state: "detached", timeout: 30000 });
}

// A process another command of the distribution started in the agent's
// clone, one the distribution's own scan may not look into (it made itself
// non-dumpable), keeps the project: the removal is refused and says why;
// once it ends, the removal below goes through.
test("a process that hides its folder in the distribution's clone keeps the project until it ends", async () => {
  const here = join(distroHome, ".quorrin", "clones", "p1", "here-1");
  const hidden = spawn(join(STANDINS, "wsl.exe"), ["-d", "Quorrin", "--cd", here, "-e", "python3", "-c",
    "import ctypes, sys, time; ctypes.CDLL(None).prctl(4, 0, 0, 0, 0); print('ready', flush=True); time.sleep(600)"],
    { env: { ...process.env, QUORRIN_WSL_STANDIN_ROOT: standinRoot }, stdio: ["ignore", "pipe", "inherit"] });
  load.push(hidden);
  let said = "";
  hidden.stdout.on("data", (b) => (said += b));
  await waitFor(() => said.includes("ready"), "the hidden process", 30000);
  const from = app.log().length;
  try {
    await removeProject("Alpha");
    await waitFor(() => /project_remove\.refused project=p1 |agent_remove\.refused agent=here-1 /.test(app.log().slice(from)), "the refusal", 90000, { detail: tail });
    await banner().waitFor({ timeout: 20000 });
    const shown = await banner().locator("span").innerText();
    assert.ok([
      "Couldn't finish checking what still runs in the folders being removed, so nothing was changed. Try again in a moment.",
      "Something is still running in the folder being removed — a terminal, a command, or a process started there — so nothing was changed. Stop it, then try again.",
    ].includes(shown), `${shown}\n${tail()}`);
    await page.screenshot({ path: join(OUT, "project-removal-hidden-process.png") });
    await sidebar().getByRole("group", { name: "Alpha" }).waitFor({ timeout: 20000 });
    assert.equal(existsSync(join(here, "notes.txt")), true, tail());
  } finally {
    hidden.kill("SIGKILL");
  }
  await new Promise((r) => (hidden.exitCode !== null || hidden.signalCode !== null ? r() : hidden.once("exit", r)));
  await banner().getByRole("button", { name: "Dismiss error" }).click();
});

test("a project with agents in the distribution and on an SSH host is removed beside eight busy loops and 700 processes", async () => {
  for (let i = 0; i < 8; i++) load.push(spawn("sh", ["-c", "while :; do :; done"], { stdio: "ignore" }));
  while (processCount() < 720) load.push(spawn("sleep", ["3600"], { stdio: "ignore" }));
  const alive = load.filter((p) => p.exitCode === null && p.signalCode === null).length;
  assert.ok(alive >= 8 && processCount() >= 700, `${alive} of the test's processes, ${processCount()} on the machine`);
  const from = app.log().length;
  const ranBefore = runCount();
  await removeProject("Alpha");
  // The sidebar drops it at once; the removal answers after, and the
  // project does not come back.
  await sidebar().getByRole("group", { name: "Alpha" }).waitFor({ state: "detached", timeout: 20000 });
  await waitFor(() => /project\.removed project_id=p1 |project_remove\.refused project=p1 |agent_remove\.refused agent=/.test(app.log().slice(from)), "the removal's answer", 90000, { detail: tail });
  assert.match(app.log().slice(from), /project\.removed project_id=p1 agent_count=3 /, tail());
  await page.screenshot({ path: join(OUT, "project-removal-busy.png") });
  assert.equal(await banner().count(), 0, await banner().allInnerTexts().then((t) => t.join("\n")));
  assert.equal(await sidebar().getByRole("group", { name: "Alpha" }).count(), 0);
  for (const p of load.splice(0)) p.kill("SIGKILL");
  assert.equal(existsSync(join(distroHome, ".quorrin", "clones", "p1")), false, tail());
  assert.equal(existsSync(join(hostBase, "clones", "p1")), false, tail());
  assert.doesNotMatch(app.log().slice(from), /cleanup\.preflight_refused/, tail());
  // The scans went over at least 700 processes: a handful of runs is the
  // other scripts', never one per process.
  const ran = runCount() - ranBefore;
  assert.ok(ran < 50, `${ran} runs of readlink, sed or cut during the removal`);
});

test("a cleanup whose checks cannot finish says so and changes nothing", async () => {
  // The distribution stops answering: the cleanup's checks there run out.
  await sidebar().getByRole("group", { name: "Empty" }).waitFor({ timeout: 20000 });
  writeFileSync(join(standinRoot, ".hang"), "");
  try {
    await removeProject("Empty");
    const text = "Couldn't finish checking what still runs in the folders being removed, so nothing was changed. Try again in a moment.";
    await waitFor(() => /project_remove\.refused project=p2 /.test(app.log()), "the refusal", 60000, { detail: tail });
    await banner().waitFor({ timeout: 20000 });
    await page.screenshot({ path: join(OUT, "project-removal-refused.png") });
    assert.equal(await banner().locator("span").innerText(), text);
    assert.match(app.log(), /WARN project_remove\.refused project=p2 reason=(scanIncomplete|unreachable) detail=cleanupRefused/);
    await sidebar().getByRole("group", { name: "Empty" }).waitFor({ timeout: 20000 });
  } finally {
    rmSync(join(standinRoot, ".hang"), { force: true });
  }
  await banner().getByRole("button", { name: "Dismiss error" }).click();
  await removeProject("Empty");
  await waitFor(() => /project\.removed project_id=p2 /.test(app.log()), "the empty project removed", 60000, { detail: tail });
  await sidebar().getByText("No projects yet.").waitFor({ timeout: 20000 });
  assert.equal(await banner().count(), 0);
});
