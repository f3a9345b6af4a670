// Keystroke to echo through the real quorrin, against a bare `tmux attach`
// of the same session on the bench's own pseudo-terminal, in one run, on
// one tmux server and tmux.conf. The harness is a raw `cat`, so each key
// comes straight back. The page side: each key as the terminal view sends
// it (a frame on the page's event socket) and as a fetch of write_to_pty,
// timed until a pty:data event carrying the key arrives.
// Goal: p50 at most 2.5 x the bare attach's, p99 at most 3 x.
// Throughput: a harness that writes 64 MiB of lines when asked, received
// through the app (until its end marker reaches the page) against a lone
// bare attach on a tmux server of its own receiving the same; goal at
// least 0.8 x its rate.
import { spawn, spawnSync } from "node:child_process";
import http from "node:http";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir, userInfo } from "node:os";
import { join } from "node:path";
import { STANDINS, endSshMasters, freePort, openBrowser, startQuorrin, startSshd as startLoopbackSshd, useStandins, writeDocument, writeScript } from "../../tests/browser/quorrin.mjs";
import { plainSocket } from "./plain_ws.mjs";
import { openBenchPage, quantile } from "../support/bench.mjs";

const N = Number(process.env.QUORRIN_TERMINAL_BENCH_N ?? 1000);
const FLOOD_MIB = Number(process.env.QUORRIN_TERMINAL_BENCH_FLOOD_MIB ?? 64);
const HERE = new URL(".", import.meta.url).pathname;
// The tmux servers' socket folder: removed once they and the app have ended.
const tmuxDir = mkdtempSync(join(tmpdir(), "quorrin-bench-tmux-"));
useStandins(tmuxDir);

// Over sshd (figures only): a loopback sshd whose sessions have a tmux
// server of their own, reached by the distribution's ssh as a host agent's
// terminal is. Off with QUORRIN_TERMINAL_BENCH_SSH=0.
const SSH = process.env.QUORRIN_TERMINAL_BENCH_SSH !== "0";
const work = mkdtempSync(join(tmpdir(), "qtb-"));
const hostTmux = join(work, "host-tmux");
const startSshd = () => startLoopbackSshd(join(work, "sshd"), hostTmux, "quorrin-bench");
const sshd = SSH ? await startSshd() : null;
const sshConfig = join(work, "ssh_config");
// Short: the distribution's home holds the ssh master's socket, and a
// socket path has at most 107 bytes.
const standinRoot = join(work, "w");

let dirs;
const app = await startQuorrin((d) => {
  dirs = d;
  const bin = join(standinRoot, "Quorrin", "usr", "local", "bin");
  mkdirSync(bin, { recursive: true });
  const hosts = [];
  const hostAgents = [];
  if (sshd) {
    // The distribution's ssh reads its own user's configuration.
    writeFileSync(join(bin, "ssh"), '#!/bin/sh\nexec /usr/bin/ssh -F "$HOME/.ssh/config" "$@"\n');
    chmodSync(join(bin, "ssh"), 0o755);
    const sshDir = join(standinRoot, "Quorrin", "home", "quorrin", ".ssh");
    mkdirSync(sshDir, { recursive: true, mode: 0o700 });
    writeFileSync(join(sshDir, "known_hosts"), sshd.knownHost);
    const config = [
      "Host box", "  HostName 127.0.0.1", `  Port ${sshd.port}`, `  User ${sshd.user}`,
      `  IdentityFile ${join(sshd.dir, "user_ed25519")}`, "  IdentitiesOnly yes",
      `  UserKnownHostsFile ${join(sshDir, "known_hosts")}`, "  StrictHostKeyChecking yes", "",
    ].join("\n");
    writeFileSync(join(sshDir, "config"), config);
    writeFileSync(sshConfig, config);
    hosts.push({ id: "h1", alias: "box", label: "Box", createdAt: 1, remoteBaseRoot: join(work, "host base"), remoteClaudePath: join(bin, "claude") });
    hostAgents.push({ id: "r1", kind: "claude", label: "r1", createdAt: 1, uiMode: "terminal", hostId: "h1" },
      { id: "r2", kind: "claude", label: "r2", createdAt: 1, uiMode: "terminal", hostId: "h1" });
  }
  writeScript(join(bin, "claude"), [
    "#!/bin/sh",
    "stty raw -echo",
    'if [ "$QUORRIN_AGENT_ID" = a2 ] || [ "$QUORRIN_AGENT_ID" = r2 ]; then',
    "  printf 'flood ready\\r\\n'",
    `  while head -c 1 >/dev/null; do yes 'the quick brown fox jumps over the lazy dog 0123456789' | head -c ${FLOOD_MIB * 1048576}; printf '\\r\\nFLOOD-END\\r\\n'; done`,
    "fi",
    "printf 'echo ready\\r\\n'",
    "exec cat",
    "",
  ].join("\n"));
  const project = join(d.home, "p");
  mkdirSync(project, { recursive: true });
  writeDocument(d, { schemaVersion: 1, projects: [{ id: "p1", name: "P", path: project, createdAt: 1,
    agents: [{ id: "a1", kind: "claude", label: "a1", createdAt: 1, uiMode: "terminal" },
      { id: "a2", kind: "claude", label: "a2", createdAt: 1, uiMode: "terminal" }, ...hostAgents] }], hosts });
  return { QUORRIN_WSL_STANDIN_ROOT: standinRoot, ...(sshd ? { QUORRIN_FORCE_SSH: "1" } : {}) };
});
const browser = await openBrowser();
// The app's own tmux.conf, written when its first terminal started.
function findConf(dir) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    const st = statSync(p, { throwIfNoEntry: false });
    if (st?.isDirectory()) {
      const got = findConf(p);
      if (got) return got;
    } else if (st && name === "tmux.conf" && p.includes("support")) return p;
  }
  return null;
}
try {
  const page = await openBenchPage(browser, app);
  const viaApp = await page.evaluate(async (n) => {
    const key = bench.key;
    const call = (cmd, args) => bench.invoke("plugin:agents|" + cmd, JSON.stringify(args)).then((r) => r.json());
    const ws = await bench.events();
    let seen = "";
    let wake = null;
    ws.onmessage = (m) => {
      const f = JSON.parse(m.data);
      if (f.event === "pty:data:a1") {
        seen += f.payload.chunk;
        wake?.();
      }
    };
    const until = (pred) =>
      new Promise((resolve) => {
        if (pred()) return resolve();
        wake = () => pred() && resolve();
      });
    await call("subscribe_pty", { agentId: "a1" });
    await call("agent_attach", { agentId: "a1", rows: 30, cols: 100 });
    await until(() => seen.includes("echo ready"));
    await new Promise((r) => setTimeout(r, 300));
    const lat = [];
    const answered = [];
    const letters = "abcdefghijklmnopqrstuvwxyz";
    for (let i = 0; i < n; i++) {
      const c = letters[i % 26];
      seen = "";
      const t = performance.now();
      const answer = call("write_to_pty", { agentId: "a1", data: c }).then(() => answered.push(performance.now() - t));
      await until(() => seen.includes(c));
      lat.push(performance.now() - t);
      await answer;
    }
    // The terminal view's road: each key a frame on the event socket, as
    // the page's own write_to_pty (answered by number on the same socket).
    const viaSocket = [];
    for (let i = 0; i < n; i++) {
      const c = letters[i % 26];
      seen = "";
      const t = performance.now();
      ws.send(JSON.stringify({ input: i + 1, agentId: "a1", data: c }));
      await until(() => seen.includes(c));
      viaSocket.push(performance.now() - t);
    }
    // The same frames for an agent that is not attached: answered at once
    // with an error, so the page and the app's IPC without the terminal.
    const answers = new Map();
    const prev = ws.onmessage;
    ws.onmessage = (m) => {
      const f = JSON.parse(m.data);
      if (f.event === "pty:input-answer") answers.get(f.payload.input)?.();
      else prev(m);
    };
    const emptyRoad = [];
    for (let i = 0; i < n; i++) {
      const id = 1000000 + i;
      const t = performance.now();
      await new Promise((resolve) => {
        answers.set(id, resolve);
        ws.send(JSON.stringify({ input: id, agentId: "nobody", data: "x" }));
      });
      answers.delete(id);
      emptyRoad.push(performance.now() - t);
    }
    // The road split: a command that does nothing, there and back on the
    // same IPC, is the page's own share of each key.
    const idle = [];
    for (let i = 0; i < n; i++) {
      const t = performance.now();
      await call("pty_is_alive", { sessionKey: "a1" });
      idle.push(performance.now() - t);
    }
    ws.close();
    const q = bench.quantile;
    return { keys: lat.length, p50: q(lat, 0.5), p99: q(lat, 0.99), answered50: q(answered, 0.5), idle50: q(idle, 0.5), idle99: q(idle, 0.99),
      sockKeys: viaSocket.length, sock50: q(viaSocket, 0.5), sock99: q(viaSocket, 0.99), empty50: q(emptyRoad, 0.5), empty99: q(emptyRoad, 0.99) };
  }, N);
  // The view's road from a plain WebSocket client outside the browser: the
  // app's and tmux's share of a key, without the browser's.
  const plainRoad = await (async () => {
    const key = await page.evaluate(() => sessionStorage.getItem("quorrin.window-key"));
    const ws = await plainSocket(app.url, key);
    let seen = "";
    let wake = null;
    const answered = new Map();
    ws.onText((text) => {
      const f = JSON.parse(text);
      if (f.event === "pty:data:a1") {
        seen += f.payload.chunk;
        wake?.();
      } else if (f.event === "pty:input-answer") answered.get(f.payload.input)?.();
    });
    const until = (pred) => new Promise((resolve) => {
      if (pred()) return resolve();
      wake = () => pred() && resolve();
    });
    const keys = [];
    const empty = [];
    const letters = "abcdefghijklmnopqrstuvwxyz";
    for (let i = 0; i < N; i++) {
      const c = letters[i % 26];
      seen = "";
      const t = performance.now();
      ws.send(JSON.stringify({ input: 2000000 + i, agentId: "a1", data: c }));
      await until(() => seen.includes(c));
      keys.push(performance.now() - t);
    }
    for (let i = 0; i < N; i++) {
      const id = 3000000 + i;
      const t = performance.now();
      await new Promise((resolve) => {
        answered.set(id, resolve);
        ws.send(JSON.stringify({ input: id, agentId: "nobody", data: "x" }));
      });
      answered.delete(id);
      empty.push(performance.now() - t);
    }
    ws.close();
    const q = quantile;
    return { keys: keys.length, p50: q(keys, 0.5), p99: q(keys, 0.99), empty50: q(empty, 0.5), empty99: q(empty, 0.99) };
  })();
  const floodThrough = (agent) => page.evaluate(async (agent) => {
    const key = bench.key;
    const call = (cmd, args) => bench.invoke("plugin:agents|" + cmd, JSON.stringify(args)).then((r) => r.json());
    const ws = await bench.events();
    let tail = "";
    let wake = null;
    let frames = 0;
    ws.onmessage = (m) => {
      const f = JSON.parse(m.data);
      if (f.event === `pty:data:${agent}`) {
        frames++;
        tail = (tail + f.payload.chunk).slice(-64);
        wake?.();
      }
    };
    const until = (pred, ms) =>
      new Promise((resolve) => {
        const timer = setTimeout(() => resolve(false), ms);
        const check = () => pred() && (clearTimeout(timer), resolve(true));
        wake = check;
        check();
      });
    await call("subscribe_pty", { agentId: agent });
    await call("agent_attach", { agentId: agent, rows: 30, cols: 100 });
    await until(() => tail.includes("flood ready"), 20000);
    await new Promise((r) => setTimeout(r, 300));
    tail = "";
    frames = 0;
    const t = performance.now();
    await call("write_to_pty", { agentId: agent, data: "\r" });
    const got = await until(() => tail.includes("FLOOD-END"), 60000);
    const secs = (performance.now() - t) / 1000;
    await call("unsubscribe_pty", { agentId: agent });
    ws.close();
    return got ? { secs, frames } : { missed: tail };
  }, agent);
  const flood = await floodThrough("a2");
  // The same no-op command from a plain keep-alive HTTP client: what the
  // app itself takes, without the browser's fetch.
  const key = await page.evaluate(() => sessionStorage.getItem("quorrin.window-key"));
  const origin = new URL(app.url);
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const body = JSON.stringify({ sessionKey: "a1" });
  const noop = () =>
    new Promise((resolve, reject) => {
      const r = http.request(
        { host: origin.hostname, port: origin.port, path: `/ipc/${encodeURIComponent("plugin:agents|pty_is_alive")}`, method: "POST", agent,
          headers: { "x-quorrin-key": key, "content-type": "application/json", "content-length": Buffer.byteLength(body), origin: origin.origin } },
        (res) => {
          res.resume();
          res.on("end", resolve);
        },
      );
      r.on("error", reject);
      r.end(body);
    });
  const plain = [];
  for (let i = 0; i < N; i++) {
    const t = performance.now();
    await noop();
    plain.push(performance.now() - t);
  }
  agent.destroy();
  plain.sort((a, b) => a - b);
  const plain50 = plain[Math.floor(plain.length / 2)];
  // The flood's baseline: a lone bare attach on a tmux server of its own
  // (the app's tmux.conf, the same harness and window size), no client of
  // the app on it.
  const wslEnv = { ...process.env, QUORRIN_WSL_STANDIN_ROOT: standinRoot };
  const conf = findConf(standinRoot);
  const lone = spawnSync(join(STANDINS, "wsl.exe"), ["-d", "Quorrin", "-e", "env", "QUORRIN_AGENT_ID=a2", "tmux", "-L", "quorrin-lone", ...(conf ? ["-f", conf] : []),
    "new-session", "-d", "-x", "100", "-y", "30", "-s", "lone", "sh", join(standinRoot, "Quorrin", "usr", "local", "bin", "claude")], { env: wslEnv, encoding: "utf8" });
  if (lone.status !== 0) throw new Error(`the lone tmux server: ${lone.stderr}`);
  const bareFlood = spawnSync(
    "python3",
    [join(HERE, "bare_attach.py"), join(STANDINS, "wsl.exe"), "-d", "Quorrin", "-e", "tmux", "-L", "quorrin-lone", "-u", "attach-session", "-t", "=lone"],
    { env: { ...wslEnv, BENCH_FLOOD: "1" }, encoding: "utf8", timeout: 250000 },
  );
  const bf = JSON.parse((bareFlood.stdout || "{}").trim().split("\n").pop() || "{}").flood_s;
  // The baseline: a second client of the same session, attached directly.
  const bare = spawnSync(
    "python3",
    [join(HERE, "bare_attach.py"), join(STANDINS, "wsl.exe"), "-d", "Quorrin", "-e", "tmux", "-L", "quorrin", "-u", "attach-session", "-t", "=quorrin-p1-a1"],
    { env: { ...process.env, QUORRIN_WSL_STANDIN_ROOT: standinRoot, BENCH_KEYS: String(N), NUDGE: "x" }, encoding: "utf8", timeout: 120000 },
  );
  const base = JSON.parse((bare.stdout || "{}").trim().split("\n").pop() || "{}");
  const f = (v) => (v === undefined || v === null ? "-" : `${v.toFixed(2)} ms`);
  console.log(`terminal_bench: ${N} keys each, keystroke to echo, one tmux server and tmux.conf`);
  console.log(`  through quorrin, the view's road (a frame on the event socket -> pty:data)  p50 ${f(viaApp.sock50)}  p99 ${f(viaApp.sock99)}  (${viaApp.sockKeys} keys)`);
  console.log(`  through quorrin, a fetch per key (write_to_pty -> pty:data)  p50 ${f(viaApp.p50)}  p99 ${f(viaApp.p99)}  (${viaApp.keys} keys)`);
  console.log(`  bare tmux attach on the bench's own pty      p50 ${f(base.p50)}  p99 ${f(base.p99)}  (${base.keys} keys)`);
  console.log(`  the view's road from a plain WebSocket client (no browser)  p50 ${f(plainRoad.p50)}  p99 ${f(plainRoad.p99)}  (${plainRoad.keys} keys)`);
  console.log(`  of which: a frame for an agent not attached, answered  page p50 ${f(viaApp.empty50)}  p99 ${f(viaApp.empty99)}; plain client p50 ${f(plainRoad.empty50)}  p99 ${f(plainRoad.empty99)}`);
  console.log(`  of which: write_to_pty answered p50 ${f(viaApp.answered50)}; a no-op command's round trip p50 ${f(viaApp.idle50)}  p99 ${f(viaApp.idle99)}`);
  console.log(`  the same no-op from a plain keep-alive HTTP client p50 ${f(plain50)} (the rest of the round trip is the browser's fetch)`);
  if (base.p50 && base.p99) {
    const r50 = viaApp.sock50 / base.p50, r99 = viaApp.sock99 / base.p99;
    console.log(`  ratio, the view's road: p50 ${r50.toFixed(2)} (goal <= 2.5: ${r50 <= 2.5 ? "met" : "missed"}), p99 ${r99.toFixed(2)} (goal <= 3: ${r99 <= 3 ? "met" : "missed"})`);
    console.log(`  ratio, a fetch per key: p50 ${(viaApp.p50 / base.p50).toFixed(2)}, p99 ${(viaApp.p99 / base.p99).toFixed(2)}`);
  }
  const mib = FLOOD_MIB;
  const rate = (s) => (typeof s === "number" ? `${(mib / s).toFixed(1)} MiB/s (${s.toFixed(2)} s)` : `- (end not seen; last bytes ${JSON.stringify(s?.missed ?? null)})`);
  console.log(`  ${mib} MiB flood through quorrin (pty:data to the page)  ${rate(flood?.secs ?? flood)}${flood?.frames ? `  in ${flood.frames} frames` : ""}`);
  console.log(`  ${mib} MiB flood to a lone bare tmux attach (a server of its own)  ${rate(bf)}`);
  if (typeof flood?.secs !== "number") {
    // What the app said while the page waited.
    const lines = app.log().split("\n").filter((l) => / (WARN|ERROR) /.test(l) && !l.includes("tillerd."));
    console.log(`  app warnings during the run:\n    ${lines.slice(-15).join("\n    ")}`);
  }
  if (typeof flood?.secs === "number" && bf) {
    const r = bf / flood.secs;
    console.log(`  throughput ratio ${r.toFixed(2)} (goal >= 0.8: ${r >= 0.8 ? "met" : "missed"})`);
  }
  if (sshd) {
    // A host agent over the loopback sshd: keys as the view sends them,
    // against keys written into a bare `ssh -tt box tmux attach` of the same
    // session on the bench's own pty; the flood likewise. Figures only.
    const sshKeys = await page.evaluate(async (n) => {
      const call = (cmd, args) => bench.invoke("plugin:agents|" + cmd, JSON.stringify(args)).then((r) => r.json());
      const ws = await bench.events();
      let seen = "";
      let wake = null;
      ws.onmessage = (m) => {
        const f = JSON.parse(m.data);
        if (f.event === "pty:data:r1") {
          seen += f.payload.chunk;
          wake?.();
        }
      };
      const until = (pred, ms = 20000) =>
        new Promise((resolve) => {
          const timer = setTimeout(() => resolve(false), ms);
          const check = () => pred() && (clearTimeout(timer), resolve(true));
          wake = check;
          check();
        });
      await call("subscribe_pty", { agentId: "r1" });
      const attached = await call("agent_attach", { agentId: "r1", rows: 30, cols: 100 });
      if (!(await until(() => seen.includes("echo ready"), 30000))) return { failed: JSON.stringify(attached) };
      await new Promise((r) => setTimeout(r, 300));
      const lat = [];
      const letters = "abcdefghijklmnopqrstuvwxyz";
      for (let i = 0; i < n; i++) {
        const c = letters[i % 26];
        seen = "";
        const t = performance.now();
        ws.send(JSON.stringify({ input: 5000000 + i, agentId: "r1", data: c }));
        if (!(await until(() => seen.includes(c), 5000))) break;
        lat.push(performance.now() - t);
      }
      ws.close();
      const s = [...lat].sort((a, b) => a - b);
      const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
      return { keys: lat.length, p50: q(0.5), p99: q(0.99) };
    }, N);
    const sshFlood = await floodThrough("r2");
    const hostEnv = { ...process.env, TMUX_TMPDIR: hostTmux };
    const bareSsh = (session, extra) =>
      spawnSync("python3", [join(HERE, "bare_attach.py"), "/usr/bin/ssh", "-F", sshConfig, "-tt", "box", "tmux", "-L", "quorrin", "-u", "attach-session", "-t", `=${session}`],
        { env: { ...hostEnv, ...extra }, encoding: "utf8", timeout: 250000 });
    const bsf = JSON.parse((bareSsh("quorrin-p1-r2", { BENCH_FLOOD: "1" }).stdout || "{}").trim().split("\n").pop() || "{}").flood_s;
    const bsk = JSON.parse((bareSsh("quorrin-p1-r1", { BENCH_KEYS: String(N) }).stdout || "{}").trim().split("\n").pop() || "{}");
    console.log(`  over the loopback sshd (figures only):`);
    if (sshKeys.failed) console.log(`    the host agent did not attach: ${sshKeys.failed}`);
    console.log(`    through quorrin, the view's road  p50 ${f(sshKeys.p50)}  p99 ${f(sshKeys.p99)}  (${sshKeys.keys ?? 0} keys)`);
    console.log(`    bare ssh -tt box tmux attach      p50 ${f(bsk.p50)}  p99 ${f(bsk.p99)}  (${bsk.keys ?? 0} keys)`);
    if (sshKeys.p50 && bsk.p50) console.log(`    ratio p50 ${(sshKeys.p50 / bsk.p50).toFixed(2)}, p99 ${(sshKeys.p99 / bsk.p99).toFixed(2)}`);
    console.log(`    ${mib} MiB flood through quorrin  ${rate(sshFlood?.secs ?? sshFlood)}; to a bare ssh attach  ${rate(bsf)}${typeof sshFlood?.secs === "number" && bsf ? `; ratio ${(bsf / sshFlood.secs).toFixed(2)}` : ""}`);
  }
} finally {
  if (sshd) {
    spawnSync("tmux", ["-L", "quorrin", "kill-server"], { env: { ...process.env, TMUX_TMPDIR: hostTmux } });
    sshd.proc.kill("SIGKILL");
  }
  for (const server of ["quorrin-lone", "quorrin"])
    spawnSync(join(STANDINS, "wsl.exe"), ["-d", "Quorrin", "-e", "tmux", "-L", server, "kill-server"], {
      env: { ...process.env, QUORRIN_WSL_STANDIN_ROOT: standinRoot },
    });
  await browser.close();
  await app.stop();
  // The app's ssh master to the bench's host outlives the app (ControlPersist).
  if (sshd) endSshMasters(work);
  rmSync(work, { recursive: true, force: true });
  rmSync(tmuxDir, { recursive: true, force: true });
}
