// What a browser test run left running in its folder, ended: every process
// whose environment or working folder lies under it (the file's own
// children carry it as TMPDIR, and what they start as HOME, TMUX_TMPDIR or
// the like, tmux servers and ssh masters that left their parents among
// them). Asked to end, killed after 5 s; run again while something new
// shows up. With `remove` the folder goes too. Answers "pid name" of each.
import { readdirSync, readFileSync, readlinkSync, rmSync } from "node:fs";

function under(pid, dir) {
  try {
    const cwd = readlinkSync(`/proc/${pid}/cwd`);
    if (cwd === dir || cwd.startsWith(`${dir}/`)) return true;
  } catch {
    return false; // gone, or not ours to read
  }
  try {
    const env = readFileSync(`/proc/${pid}/environ`, "latin1");
    return env.includes(`${dir}/`) || env.includes(`=${dir}\0`);
  } catch {
    return false;
  }
}

// The process's start time, so a number handed out again later is not taken
// for it; null once it has ended (a zombie has).
export function procStart(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return f[0] === "Z" ? null : f[19];
  } catch {
    return null;
  }
}

function name(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "?";
  }
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

export async function endRun(dir, { remove = false } = {}) {
  const ended = [];
  for (let round = 0; round < 5; round++) {
    const procs = readdirSync("/proc")
      .filter((d) => /^\d+$/.test(d) && Number(d) !== process.pid)
      .map(Number)
      .filter((pid) => under(pid, dir))
      .map((pid) => ({ pid, start: procStart(pid), name: name(pid) }))
      .filter((p) => p.start !== null);
    if (procs.length === 0) break;
    const alive = () => procs.filter((p) => procStart(p.pid) === p.start);
    const signal = (sig) => {
      for (const p of alive()) {
        try {
          process.kill(p.pid, sig);
        } catch {
          // ended meanwhile
        }
      }
    };
    signal("SIGTERM");
    for (let t = 0; alive().length && t < 100; t++) await pause(50);
    signal("SIGKILL");
    for (let t = 0; alive().length && t < 100; t++) await pause(50);
    ended.push(...procs.map((p) => `${p.pid} ${p.name}`));
  }
  if (remove) rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  return ended;
}
