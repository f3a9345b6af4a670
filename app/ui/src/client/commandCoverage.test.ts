// The page's command coverage, both ways: every native command is invoked
// somewhere in the page's sources or stands in the list below with its
// reason, and every command the page calls is a native one. The sources are
// read as text: a command counts as called where the code names it as a
// whole string (agents("x", …), a "plugin:agents|x" address, a shell
// command's name, a table of names its callers read), never in a comment or
// a test.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { AGENT_COMMANDS } from "./agent_commands";
import { SHELL_COMMANDS as SHELL_TABLE } from "./shell_commands";

// The native commands: those of the two generated tables, the agents
// commands and the app shell's (with the platform's the page calls).
const SHELL_COMMANDS = Object.keys(SHELL_TABLE);
const NATIVE = [...Object.keys(AGENT_COMMANDS), ...SHELL_COMMANDS];

// Native commands the page does not invoke in this build, each with its reason.
const NOT_INVOKED: Record<string, string> = {
  agent_resolve_baseline: "close review: the page offers no baseline decision; an agent whose decision is open closes as any other",
  browser_close_all: "an agent's tabs are closed one at a time from the dock; the native side closes them all when the agent goes",
  capture_split_ratio: "terminal view: no view reads a terminal's split ratio in this build",
  claude_subset_sync: "no view starts the copy of the Claude subset into the distribution in this build",
  distro_remove: "the distribution is removed by the uninstall road of the app, not from a view",
  git_init: "projects: project_add gives an empty folder its git repository itself",
  gui_tillerd_status: "settings read the engine through gui_engine_status and gui_tillerd_update",
  host_login: "host wizard: signs in through host_login_begin; no view opens the host's interactive sign-in terminal",
  path_is_git_repo: "projects: project_add checks the folder itself",
};

const ROOT = join(__dirname, "..");

function sources(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) sources(p, out);
    else if (/\.tsx?$/.test(name) && !/\.(test|bench)\.tsx?$/.test(name) && name !== "agent_commands.ts" && name !== "shell_commands.ts") out.push(p);
  }
  return out;
}

// The code without its comments (strings are kept whole, so a "//" inside
// one is not taken for a comment).
function code(text: string): string {
  return text.replace(/("(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'|`(?:[^`\\]|\\.)*`)|\/\*[\s\S]*?\*\/|\/\/[^\n]*/g, (_m, s: string | undefined) => s ?? "");
}

function called(all: string, cmd: string): boolean {
  const q = "[\"'`]";
  const re = new RegExp(`${q}(?:plugin:agents\\|)?${cmd.replace(/[|]/g, "\\|")}${q}`);
  return re.test(all);
}

// The names the page's code calls as commands: the first argument of a
// call of `agents`, `shellCommand`, `invoke` or `call`, and every
// "plugin:agents|" address.
function calls(all: string): string[] {
  const out = new Set<string>();
  for (const m of all.matchAll(/\b(?:agents|shellCommand|invoke|call)\(\s*"(?!plugin:agents\|)([a-z_]+(?::[a-z-]+\|[a-z_]+|\|[a-z_]+)?)"/g)) out.add(m[1]);
  for (const m of all.matchAll(/"plugin:agents\|([a-z_]+)"/g)) out.add(m[1]);
  return [...out].sort();
}

describe("the page's command coverage", () => {
  const all = sources(ROOT).map((p) => code(readFileSync(p, "utf8"))).join("\n");

  it("calls every native command, or names it with a reason", () => {
    const missing = NATIVE.filter((c) => !called(all, c) && !(c in NOT_INVOKED));
    expect(missing.sort()).toEqual([]);
    // A listed command that is called after all leaves the list.
    expect(Object.keys(NOT_INVOKED).filter((c) => called(all, c))).toEqual([]);
  });

  it("calls only native commands, and lists only native ones", () => {
    expect(SHELL_COMMANDS.length).toBeGreaterThan(5);
    expect(calls(all).length).toBeGreaterThan(150);
    expect(calls(all).filter((c) => !NATIVE.includes(c))).toEqual([]);
    expect(Object.keys(NOT_INVOKED).filter((c) => !NATIVE.includes(c))).toEqual([]);
  });

  it("tells a call from a mention", () => {
    expect(called(code('agents<X>("gui_send", a)'), "gui_send")).toBe(true);
    expect(called(code('call("plugin:agents|gui_upload", {})'), "gui_upload")).toBe(true);
    expect(called(code('const x = "gui_quota_more";\n// agents("gui_quota")'), "gui_quota")).toBe(false);
    expect(called(code('/* agents("gui_quota") */ const u = "http://x"; // agents("gui_quota")'), "gui_quota")).toBe(false);
    expect(calls(code('agents("gui_send", {}); call("shell_app_info"); x.invoke("state_poll"); "plugin:agents|gui_upload"; // agents("nope")'))).toEqual([
      "gui_send", "gui_upload", "shell_app_info", "state_poll",
    ]);
    expect(calls(code('shellCommand("plugin:window|close", {}); shellCommand("folder_picker|list", {})'))).toEqual([
      "folder_picker|list", "plugin:window|close",
    ]);
  });
});
