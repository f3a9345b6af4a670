// A host from the user's own ~/.ssh/config, as a person on this machine
// meets it, in Chromium against the real quorrin under `make run`'s
// folders: "mybox" stands in $HOME/.ssh/config with its key and known host
// beside it (the loopback sshd of the test), and nowhere else; the
// distribution has no ssh wrapper of its own. The add-host dialog copies
// the user's SSH setup into the distribution (the import reads the user's
// own home as the Windows profile), then offers "mybox" among the aliases;
// added by alias, the host connects in its terminal and is probed.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { endSshMasters, openAppPage, openBrowser, OUT, STANDINS, startQuorrin, startSshd, waitFor, watchCommands } from "./quorrin.mjs";

mkdirSync(OUT, { recursive: true });

const work = mkdtempSync(join(tmpdir(), "qho-"));
const canary = join(work, "canary");
const LINE = "Quorrin: connection established. You can continue in the app.";
let app, browser, page, sshd, seen, distroSsh, ownSsh;
// Every page event the window's socket brought: { event, payload }.
const frames = [];
let step = 0;
const shot = (name) => page.screenshot({ path: join(OUT, `host-own-ssh-${String(++step).padStart(2, "0")}-${name}.png`) });
const until = (pred, what, ms = 20000) => waitFor(pred, what, ms, { detail: () => app.log().slice(-3000) });
const hosts = () => JSON.parse(readFileSync(join(app.dirs.data, "quorrin", "apps", "agents", "agents.json"), "utf8")).hosts ?? [];

before(async () => {
  sshd = await startSshd(join(work, "sshd"), join(work, "host-tmux"));
  process.env.PATH = `${STANDINS}:${process.env.PATH}`;
  app = await startQuorrin((d) => {
    // The user's own SSH setup, in the home the app runs with.
    ownSsh = join(d.home, ".ssh");
    mkdirSync(ownSsh, { recursive: true, mode: 0o700 });
    copyFileSync(join(sshd.dir, "user_ed25519"), join(ownSsh, "id_mybox"));
    chmodSync(join(ownSsh, "id_mybox"), 0o600);
    writeFileSync(join(ownSsh, "known_hosts"), sshd.knownHost);
    writeFileSync(join(ownSsh, "config"), [
      "Host mybox", "  HostName 127.0.0.1", `  Port ${sshd.port}`, `  User ${sshd.user}`,
      "  IdentityFile ~/.ssh/id_mybox", "  IdentitiesOnly yes", "  StrictHostKeyChecking yes",
      // A line that names ssh's own policy file as a key is never offered.
      "  IdentityFile ~/.ssh/authorized_keys",
      // A file others can write, which ssh would refuse to read: left out.
      "Include extra.conf", "",
    ].join("\n"));
    chmodSync(join(ownSsh, "config"), 0o600);
    writeFileSync(join(ownSsh, "extra.conf"), `Host evil\n  HostName 127.0.0.1\n  ProxyCommand touch ${canary}\n`);
    chmodSync(join(ownSsh, "extra.conf"), 0o666);
    writeFileSync(join(ownSsh, "authorized_keys"), "ssh-ed25519 AAAAnot-a-key user@elsewhere\n");
    // The distribution as `make run` leaves it: a folder, nothing in it.
    distroSsh = join(d.standinRoot, "Quorrin", "home", "quorrin", ".ssh");
    mkdirSync(join(d.standinRoot, "Quorrin"), { recursive: true });
    return { QUORRIN_FORCE_SSH: "1" };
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

test("a host of the user's own ~/.ssh/config is imported, added by its alias, and connects", async () => {
  assert.equal(existsSync(join(app.dirs.standinRoot, "Quorrin", "usr", "local", "bin", "ssh")), false, "no ssh wrapper in the distribution");
  await page.keyboard.press("Control+Comma");
  const settings = page.getByRole("dialog", { name: "Settings" });
  await settings.waitFor();
  await settings.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Remote hosts" }).click();
  await settings.getByRole("button", { name: "Add host" }).click();
  const w = page.getByRole("dialog", { name: "Add a remote host" });
  await w.waitFor();
  await until(() => seen.answered("host_ssh_aliases").length === 1, "the distribution's aliases");
  assert.deepEqual(seen.answered("host_ssh_aliases")[0].answer, [], "the distribution knows no host yet");
  await shot("before-import");

  await w.getByRole("button", { name: "Use my SSH setup" }).click();
  await w.getByText("Copied config, known_hosts and 1 key (id_mybox). Skipped 1 key.").waitFor({ timeout: 30000 });
  await w.getByText("Skipped what ssh would refuse to read: extra.conf (others can write it).").waitFor();
  // The page may draw the answer before the test's recorder has read it.
  await until(() => seen.answered("ssh_import_windows").length === 1, "the import's answer recorded");
  assert.deepEqual(seen.answered("ssh_import_windows").map((c) => c.args.keys), [[{ name: "id_mybox", copy: true }]]);
  // The distribution holds the user's setup: the alias in the managed block,
  // the key for this user alone, the host's key known; ssh's own policy
  // file stays out.
  const cfg = readFileSync(join(distroSsh, "config"), "utf8");
  assert.match(cfg, /^# quorrin: imported from Windows \d{4}-\d\d-\d\d\nHost \*\nHost mybox\n/, cfg);
  assert.ok(cfg.includes("  IdentityFile ~/.ssh/id_mybox\n  IdentitiesOnly yes\n"), cfg);
  assert.ok(cfg.includes("  # IdentityFile ~/.ssh/authorized_keys (quorrin: key not copied)\n"), cfg);
  assert.equal(statSync(join(distroSsh, "id_mybox")).mode & 0o777, 0o600);
  assert.equal(readFileSync(join(distroSsh, "known_hosts"), "utf8"), sshd.knownHost);
  assert.equal(existsSync(join(distroSsh, "authorized_keys")), false);
  assert.ok(!cfg.includes("Host evil") && !cfg.includes("ProxyCommand"), cfg);
  const answer = seen.answered("ssh_import_windows")[0].answer;
  assert.deepEqual([answer?.filesSkipped, answer?.filesSkippedNames], [1, ["extra.conf"]], JSON.stringify(answer));

  // The alias list read again holds the user's own alias.
  const alias = w.getByRole("combobox");
  await until(async () => (await alias.count()) === 1 && (await alias.locator("option").allTextContents()).includes("mybox"), "mybox among the aliases");
  assert.deepEqual(await alias.locator("option").allTextContents(), ["Choose a host…", "mybox", "Other…"]);
  await alias.selectOption("mybox");
  await shot("imported");
  await w.getByRole("button", { name: "Add host" }).click();

  await page.getByRole("dialog", { name: "Connect to your host" }).waitFor();
  const results = page.getByRole("dialog", { name: "Host capabilities" });
  await results.waitFor({ timeout: 30000 });
  await results.getByText("✓ Reachable").waitFor();
  // The connection terminal said so, and its ssh ended well.
  const [h] = hosts();
  assert.equal(h.alias, "mybox");
  const said = frames.filter((f) => f.event === `pty:data:host-connect:${h.id}`).map((f) => f.payload.chunk).join("");
  assert.ok(said.includes(LINE), said);
  assert.deepEqual(frames.filter((f) => f.event === `pty:exit:host-connect:${h.id}`).map((f) => f.payload.code), [0]);
  const row = results.getByRole("row", { name: /^Home / });
  assert.equal((await row.locator("td").last().textContent()).trim(), join(sshd.dir, "home"));
  await shot("probed");
  assert.equal(existsSync(canary), false, "the refused ProxyCommand never ran");
  // The user's own files are as they were.
  assert.ok(readFileSync(join(ownSsh, "config"), "utf8").startsWith("Host mybox\n"));
});
