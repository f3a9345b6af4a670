import { beforeEach, describe, expect, it, vi } from "vitest";

// The transport needs a window; the client's logic is tested through its
// injection points instead.
vi.mock("../ipc", () => ({
  invoke: vi.fn(),
  listen: vi.fn(),
  IpcError: class IpcError extends Error {
    constructor(public readonly value: unknown) {
      super(String(value));
    }
  },
}));

import { IpcError } from "../ipc";
import { agentArgs, agents, desktop, errorText, folderPicker, guiUpload, hostLoginVerify, setInvoker, shell, toBytes, uploadHeaders } from "./commands";
import { setListenBackend, subscribe, UNLISTEN_RETRY_MS } from "./listen";
import { formatDetail, log, setLogSender } from "./log";
import { refusalText } from "./refusals";

type Call = [string, unknown];
let calls: Call[] = [];
let answer: (cmd: string) => unknown = () => null;
beforeEach(() => {
  calls = [];
  answer = () => null;
  const inv = async (cmd: string, args?: unknown) => {
    calls.push([cmd, args]);
    return answer(cmd);
  };
  setInvoker(inv);
  setLogSender(inv);
});

describe("command arguments", () => {
  it.each([
    ["vuvudazid_load", {}, {}],
    ["project_relocate", { projectId: "p1", path: "/x" }, { projectId: "p1", path: "/x" }],
    ["gui_hydrate", { projectId: "p1", agentId: "a1" }, { projectId: "p1", agentId: "a1", beforeByte: null }],
    ["gui_hydrate", { agentId: "a1", beforeByte: 4096, projectId: "p1" }, { projectId: "p1", agentId: "a1", beforeByte: 4096 }],
    ["gui_set_model", { projectId: "p1", agentId: "a1", model: undefined, effort: "high" }, { projectId: "p1", agentId: "a1", model: null, effort: "high" }],
    ["history_query", { query: "q" }, { query: "q", limit: null, currentProjectId: null, refresh: null }],
    ["agent_add", { projectId: "p1", label: undefined, uiMode: "gui", bare: false, kind: "claude" }, { projectId: "p1", uiMode: "gui", bare: false, kind: "claude" }],
    ["titlebar_caption_rect", { rect: null, scale: 2 }, { rect: null, scale: 2 }],
    ["browser_history", { agentId: "a1", tabId: "t1", delta: -1 }, { agentId: "a1", tabId: "t1", delta: -1 }],
  ] as const)("%s %j", (cmd, given, want) => {
    const got = agentArgs(cmd, given as never);
    expect(got).toEqual(want);
    expect(Object.keys(got)).toEqual(Object.keys(want));
  });
  it("sends only the table's keys", () => expect(agentArgs("agent_focus", { agentId: "a", extra: 1 } as never)).toEqual({ agentId: "a" }));
  it("addresses agents commands through the plugin and shell commands bare", async () => {
    await agents("gui_send", { agentId: "a1", content: "hi", messageId: "m1" });
    await shell.setAppEnabled("agents", false);
    await shell.revealWindow();
    await hostLoginVerify("h1", "claude");
    await hostLoginVerify("h1", "codex");
    await desktop.pickFolder();
    await desktop.isMaximized();
    await desktop.readText();
    await folderPicker.list("folder-picker-1", "/");
    expect(calls).toEqual([
      ["plugin:agents|gui_send", { agentId: "a1", content: "hi", messageId: "m1" }],
      ["shell_set_app_enabled", { appId: "agents", enabled: false }],
      ["shell_reveal_window", undefined],
      ["plugin:agents|host_login_verify", { hostId: "h1", kind: "claude" }],
      ["plugin:agents|host_login_verify", { hostId: "h1", kind: "codex" }],
      ["plugin:dialog|open", { options: { directory: true, multiple: false } }],
      ["plugin:window|is_maximized", { label: "main" }],
      ["plugin:clipboard-manager|read_text", undefined],
      ["folder_picker|list", { dialog: "folder-picker-1", path: "/" }],
    ]);
  });
});

describe("raw bodies and byte answers", () => {
  it("percent-encodes the upload headers and leaves out a missing upload id", async () => {
    expect(uploadHeaders("my photo ü.png", "a/1")).toEqual({
      "x-vuvudazid-filename": "my%20photo%20%C3%BC.png",
      "x-vuvudazid-agent-id": "a%2F1",
    });
    const body = new Uint8Array([1, 2, 3]);
    await guiUpload(body, "a\r\nb", "a1", "u 1");
    expect(calls[0]).toEqual([
      "plugin:agents|gui_upload",
      { body, headers: { "x-vuvudazid-filename": "a%0D%0Ab", "x-vuvudazid-agent-id": "a1", "x-vuvudazid-upload-id": "u%201" } },
    ]);
  });
  it.each([
    [[1, 2, 255], [1, 2, 255]],
    [new Uint8Array([9]).buffer, [9]],
    [new Uint8Array([7, 8]), [7, 8]],
  ])("%j becomes bytes", (v, want) => expect(Array.from(toBytes(v))).toEqual(want));
  it("rejects an answer that is no byte array", () => expect(() => toBytes("abc")).toThrow("not a byte array"));
});

describe("log_event", () => {
  it.each([
    [{}, ""],
    [{ a: 1, b: "x y\t z", c: null, d: undefined, e: false }, "a=1 b=x_y_z e=false"],
    [{ reason: "line\nbreak" }, "reason=line_break"],
  ])("%j", (fields, detail) => expect(formatDetail(fields)).toBe(detail));
  it("is the only path and swallows failures", async () => {
    setLogSender(async () => {
      throw new Error("down");
    });
    expect(() => log.warn("x", { a: 1 })).not.toThrow();
    setLogSender(() => {
      throw new Error("sync");
    });
    expect(() => log.error("x")).not.toThrow();
  });
  it("sends level, event and detail", async () => {
    log.info("shell.app-switch", { app: "agents" });
    expect(calls).toEqual([["log_event", { level: "info", event: "shell.app-switch", detail: "app=agents" }]]);
  });
});

describe("refusal words", () => {
  it.each([
    ["thisPcNotSetUp", "This PC isn't set up. Set up its engine in the setup checklist to run threads here."],
    ["distroBroken", "This PC isn't set up. Set up its engine in the setup checklist to run threads here."],
    ["historyIo", "Couldn't copy the conversation into the new thread. Nothing was changed."],
    ["promotionIncomplete:garbage", "promotionIncomplete:garbage"],
    ["agentOwnedElsewhere:Quorrin Dev", "This thread is open in Quorrin Dev. Close it there, or quit that app, then try again."],
    ["agentOwnedElsewhere:", "This thread is open in another Quorrin install. Quit that app, then try again."],
    ["agentOwnedElsewhere", "This thread is open in another Quorrin install. Quit that app, then try again."],
    ["Command plugin:agents|x not allowed by ACL", "Command plugin:agents|x not allowed by ACL"],
    ["Command shell_foo not found", "Command shell_foo not found"],
    ["somethingNew", "somethingNew"],
    // Inside a sentence, the code is found as a whole word wherever it stands.
    ["save agents.json: vuvudazidNewerSchema", "This vuvudazid was saved by a newer version of the app. Update this app to continue."],
    ["vuvudazidNewerSchema:found=9", "This vuvudazid was saved by a newer version of the app. Update this app to continue."],
    ["vuvudazidUnreadable kind=io", "Couldn't read the vuvudazid file, so nothing was saved. Check the file's permissions, then retry."],
    ["rename (vuvudazidReadOnly)", "This vuvudazid is read-only for now: Quorrin's engine is not answering, so nothing was saved. It reconnects by itself."],
    ["close: agentOwnedElsewhere:Quorrin Dev", "This thread is open in Quorrin Dev. Close it there, or quit that app, then try again."],
    ['remove: promotionIncomplete:{"failed":3}', "3 files couldn't be copied into the project, so nothing was deleted. The thread and its files are kept — fix the problem, then retry."],
    // A refused cleanup says what refused it: no harness was shutting down.
    ["cleanupRefused:unreachable", "Couldn't finish checking what still runs in the folders being removed, so nothing was changed. Try again in a moment."],
    ["cleanupRefused:scanIncomplete", "Couldn't finish checking what still runs in the folders being removed, so nothing was changed. Try again in a moment."],
    ["cleanupRefused:rootEscapes", "A folder to be removed lies outside Quorrin's own folders, so nothing was changed."],
    ["cleanupRefused:peerNotCoordinating", "Couldn't confirm that no other running Quorrin uses these folders, so nothing was changed. Try again in a moment."],
    ["switch: cleanupRefused:interrupted", "The folders being removed couldn't be cleaned up, so nothing was changed. Try again in a moment."],
    // A release refused for a process still in the folder names the process, not a Claude.
    ["childReleaseUnconfirmed:processRunning", "Something is still running in the folder being removed — a terminal, a command, or a process started there — so nothing was changed. Stop it, then try again."],
    ["remove: childReleaseUnconfirmed:processRunning", "Something is still running in the folder being removed — a terminal, a command, or a process started there — so nothing was changed. Stop it, then try again."],
    ["childReleaseUnconfirmed", "This thread's Claude is still shutting down, so nothing was changed. Try again in a moment."],
    ["childReleaseUnconfirmed:timeout", "This thread's Claude is still shutting down, so nothing was changed. Try again in a moment."],
    // Part of a longer word is no code.
    ["xvuvudazidReadOnly", "xvuvudazidReadOnly"],
    ["historyIoError at line 3", "historyIoError at line 3"],
  ])("%s", (code, text) => expect(refusalText(code)).toBe(text));
  it("reads the text of any rejection", () => {
    expect(errorText(new IpcError("notAvailable"))).toBe("notAvailable");
    expect(errorText(new IpcError({ a: 1 }))).toBe('{"a":1}');
    expect(errorText(new Error("x"))).toBe("x");
  });
});

describe("listening", () => {
  const flush = () => new Promise((r) => setTimeout(r, 0));
  let slept: number[];
  const sleep = async (ms: number) => void slept.push(ms);
  beforeEach(() => (slept = []));

  it("retries removal at 16, 100, 500 and 2000 ms, then logs", async () => {
    const un = vi.fn(async () => {
      throw new TypeError("gone");
    });
    setListenBackend(async () => un, sleep);
    const s = subscribe("x:y", () => {});
    await s.ready;
    s.unlisten();
    for (let i = 0; i < 10; i++) await flush();
    expect(un).toHaveBeenCalledTimes(5);
    expect(slept).toEqual(UNLISTEN_RETRY_MS);
    expect(calls).toEqual([["log_event", { level: "warn", event: "event_unlisten_failed", detail: "event=x:y attempts=5 error=TypeError" }]]);
  });
  it("stops retrying once removal works", async () => {
    let n = 0;
    const un = vi.fn(async () => {
      if (++n < 3) throw new Error("busy");
    });
    setListenBackend(async () => un, sleep);
    const s = subscribe("e", () => {});
    await s.ready;
    s.unlisten();
    for (let i = 0; i < 10; i++) await flush();
    expect(un).toHaveBeenCalledTimes(3);
    expect(slept).toEqual([16, 100]);
    expect(calls).toEqual([]);
  });
  it("removes a listener taken away before it stood, and never calls it after", async () => {
    let deliver: (p: unknown) => void = () => {};
    let release: (u: () => void) => void = () => {};
    const un = vi.fn();
    setListenBackend((_e, fn) => {
      deliver = fn;
      return new Promise((r) => (release = r));
    }, sleep);
    const seen: unknown[] = [];
    const s = subscribe("e", (p) => seen.push(p));
    s.unlisten();
    release(un);
    expect(await s.ready).toBe(true);
    await flush();
    expect(un).toHaveBeenCalledTimes(1);
    deliver("late");
    expect(seen).toEqual([]);
  });
  it("logs a registration failure unless the caller handles it", async () => {
    setListenBackend(async () => {
      throw "nope";
    }, sleep);
    expect(await subscribe("e1", () => {}).ready).toBe(false);
    const handled: unknown[] = [];
    expect(await subscribe("e2", () => {}, { onError: (e) => handled.push(e) }).ready).toBe(false);
    expect(handled).toEqual(["nope"]);
    expect(calls).toEqual([["log_event", { level: "warn", event: "event_listen_failed", detail: "event=e1 error=string" }]]);
  });
});
