// Markdown itself is checked in Chromium (tests/browser/agents.test.mjs):
// happy-dom lets DOMPurify pass event handlers through.
import { describe, expect, test } from "vitest";
import { failureActions, failureText, knownFailureText, alwaysAllowLabel, requestSubject, placeholder } from "./paneTexts";

describe("pane texts", () => {
  test.each([
    ["respawnExhausted", "claude", "Claude could not be restarted after 3 attempts. Your unsent message and attachments are kept — Retry to try again."],
    ["agentOwnedElsewhere:Quorrin Nightly", "claude", "This thread is open in Quorrin Nightly. Close it there, or quit that app, then try again."],
    ["harnessLoginRequired", "codex", "Codex is not signed in. Run codex login in a terminal, then try again."],
    ["harnessLoginRequired", "muse", "Rere Doru isn't signed in. Sign in, then retry."],
    ["harnessNotInstalled", "muse", "Rere Doru is not installed. Install it, then retry:"],
    ["harnessNotInstalled", "codex", "Codex is not installed. Install it with: npm install -g @openai/codex"],
    ["museDaemonTooOld", "muse", "The tillerd needs an update to run Rere Doru."],
    ["harnessTerminalUnsupported", "muse", "Rere Doru runs only on the chat surface."],
    ["harnessTerminalUnsupported", "codex", "Codex runs only on the chat surface."],
    ["thisPcNotSetUp", "claude", "This PC isn't set up. Set up its engine in the setup checklist to run threads here."],
    // No words of its own: a host whose target cannot be had is one not ready.
    ["hostSocketUnavailable:the engine socket path /s is 120 bytes long", "claude", "Could not reach the Claude agent host. Is the daemon running?"],
    ["whatever", "claude", "Could not reach the Claude agent host. Is the daemon running?"],
  ])("%s (%s)", (code, h, want) => expect(failureText(code, h)).toBe(want));
  test("a failure is known by its code, whatever the fallback's words", () => {
    expect(knownFailureText("whatever", "claude")).toBeNull();
    expect(knownFailureText("save agents.json: vuvudazidNewerSchema", "claude")).toMatch(/newer version/);
    expect(knownFailureText("respawnExhausted", "codex", "Codex")).toMatch(/^Codex could not be restarted/);
    // Codex's sandbox names the host and the posture when the pane knows them.
    expect(failureText("codexSandboxUnavailable", "codex", "Codex", { host: "build box", posture: "Read only" })).toBe(
      "Codex can't sandbox commands on build box, so this thread can't start in Read only. Pick Full Access, or fix sandboxing on the host.",
    );
    expect(failureText("codexSandboxUnavailable", "codex", "Codex")).toBe(
      "Codex can't sandbox commands on this host, so this thread can't start in its posture. Pick Full Access, or fix sandboxing on the host.",
    );
  });
  test("subjects and labels", () => {
    expect(requestSubject("Write", { file_path: "/a/b" })).toBe("/a/b");
    expect(requestSubject("Bash", { command: "ls -la" })).toBe("ls -la");
    expect(requestSubject("Glob", { pattern: "*.ts" })).toBe("*.ts");
    expect(alwaysAllowLabel("Bash")).toBe("Always allow Bash (all commands)");
    expect(alwaysAllowLabel("mcp__browser__open_tab")).toBe("Always allow open_tab (browser)");
    expect(alwaysAllowLabel("Write")).toBe("Always allow Write");
    const f = { blocking: false, ghost: false, connecting: false, limitedUntil: null, busy: false, name: "Claude" };
    expect(placeholder(f)).toBe("Message Claude…");
    expect(placeholder({ ...f, busy: true })).toBe("Claude is working — send anyway");
    expect(placeholder({ ...f, connecting: true, busy: true })).toBe("Message Claude — sends when connected");
    expect(placeholder({ ...f, blocking: true })).toBe("Answer the request above to continue…");
  });
});

describe("failure banner actions", () => {
  test.each<[string, string[]]>([
    ["harnessDaemonTooOld", ["updateDaemon", "retry", "dismiss"]],
    ["museDaemonTooOld", ["updateDaemon", "retry", "dismiss"]],
    ["thisPcNotSetUp", ["setUpThisPc", "retry", "dismiss"]],
    ["harnessInvalidValue", ["openSettings", "retry", "dismiss"]],
    ["harnessNotInstalled", ["openSettings", "retry", "dismiss"]],
    ["codexSandboxUnavailable:box:read-only", ["openSettings", "retry", "dismiss"]],
    ["projectFolderMissing", ["retry", "dismiss"]],
    ["something the app never heard of", ["retry", "dismiss"]],
  ])("%s offers %j", (code, actions) => expect(failureActions(code)).toEqual(actions));
});
