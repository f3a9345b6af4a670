import { spawnSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import {
  attachFailureText,
  logicalLineAtCell,
  normalizeClickedUrl,
  orderedWriter,
  osc52Decode,
  sessionEndedText,
  shiftEnterSeq,
  terminalFontSizeForZoom,
  textEditingAction,
  themeFor,
  trimTrailingUrlPunctuation,
  urlAtIndex,
  wheelCellTarget,
  wheelDeltaToLines,
  wheelReports,
  wheelSteps,
} from "./helpers";

const key = (k: string, mods: Partial<{ ctrl: boolean; shift: boolean; alt: boolean; meta: boolean }> = {}, type = "keydown") => ({
  type,
  key: k,
  code: k.length === 1 ? `Key${k.toUpperCase()}` : k,
  ctrlKey: !!mods.ctrl,
  shiftKey: !!mods.shift,
  altKey: !!mods.alt,
  metaKey: !!mods.meta,
});

describe("wheel", () => {
  it("turns deltas into whole two-line steps, at most four per event, restarting on a direction change", () => {
    const s = { sum: 0 };
    const px = (deltaY: number) => wheelDeltaToLines({ deltaY, deltaMode: 0, rows: 24, cellHeight: 20 });
    expect(wheelSteps(s, px(30))).toBe(0); // 1.5 lines: nothing yet
    expect(wheelSteps(s, px(20))).toBe(1); // 2.5 lines: one step, 0.5 kept
    expect(wheelSteps(s, px(-20))).toBe(0); // other way: from 0, -1 line
    expect(wheelSteps(s, px(-20))).toBe(-1);
    const fast = { sum: 0 };
    expect(wheelSteps(fast, wheelDeltaToLines({ deltaY: 20, deltaMode: 1, rows: 24, cellHeight: 20 }))).toBe(4);
    expect(wheelDeltaToLines({ deltaY: 1, deltaMode: 2, rows: 30, cellHeight: 0 })).toBe(30);
    expect(wheelDeltaToLines({ deltaY: 32, deltaMode: 0, rows: 30, cellHeight: 0 })).toBe(2);
  });
  it("reports SGR wheel buttons at the 1-based cell under the pointer", () => {
    const rect = { left: 10, top: 20, width: 800, height: 480 };
    expect(wheelCellTarget(10, 20, rect, 80, 24)).toEqual({ col: 1, row: 1 });
    expect(wheelCellTarget(815, 900, rect, 80, 24)).toEqual({ col: 80, row: 24 });
    expect(wheelCellTarget(50, 50, { ...rect, width: 0 }, 80, 24).col).toBe(1);
    expect(wheelReports(-2, 3, 4)).toBe("\x1b[<64;3;4M\x1b[<64;3;4M");
    expect(wheelReports(1, 1, 1)).toBe("\x1b[<65;1;1M");
  });
});

describe("keys", () => {
  const cases: [string, ReturnType<typeof key>, "windows" | "macos" | "linux", boolean, unknown][] = [
    ["Ctrl+C with a selection copies", key("c", { ctrl: true }), "windows", true, { kind: "copy" }],
    ["Ctrl+C without one reaches the session", key("c", { ctrl: true }), "windows", false, null],
    ["Ctrl+Shift+C always copies", key("C", { ctrl: true, shift: true }), "windows", false, { kind: "copy" }],
    ["Ctrl+Shift+V pastes", key("V", { ctrl: true, shift: true }), "windows", false, { kind: "paste" }],
    ["Ctrl+ArrowLeft is a word left", key("ArrowLeft", { ctrl: true }), "windows", false, { kind: "send", data: "\x1bb" }],
    ["Cmd+ArrowRight is the line end", key("ArrowRight", { meta: true }), "macos", false, { kind: "send", data: "\x05" }],
    ["Cmd+Backspace deletes to the line start", key("Backspace", { meta: true }), "macos", false, { kind: "send", data: "\x15" }],
    ["a plain letter is the emulator's", key("a"), "windows", false, null],
  ];
  it.each(cases)("%s", (_name, ev, platform, sel, want) => {
    expect(textEditingAction(ev, platform, sel)).toEqual(want);
  });
  it("sends a raw line feed for Shift+Enter only", () => {
    expect(shiftEnterSeq(key("Enter", { shift: true }))).toBe("\n");
    expect(shiftEnterSeq(key("Enter", { shift: true, ctrl: true }))).toBeNull();
    expect(shiftEnterSeq(key("Enter"))).toBeNull();
    expect(shiftEnterSeq(key("Enter", { shift: true }, "keyup"))).toBeNull();
  });
});

describe("URL finder", () => {
  const cases: [string, number, string | null][] = [
    ["see (example.com/docs/a).", 10, "https://example.com/docs/a"],
    ["go to https://x.io/a?b=1, then", 12, "https://x.io/a?b=1"],
    ["wiki https://en.wikipedia.org/wiki/Foo_(bar) ok", 20, "https://en.wikipedia.org/wiki/Foo_(bar)"],
    ["www.quorrin.dev!", 3, "https://www.quorrin.dev"],
    ["file.txt and notes.md", 3, null],
    ["plain words only", 2, null],
  ];
  it.each(cases)("%s @%d", (text, index, want) => {
    expect(urlAtIndex(text, index)).toBe(want);
  });
  it("trims trailing punctuation and keeps a scheme", () => {
    expect(trimTrailingUrlPunctuation("a.com/x).\"")).toBe("a.com/x");
    expect(trimTrailingUrlPunctuation("a.com/(x)")).toBe("a.com/(x)");
    expect(normalizeClickedUrl("git+ssh://h/x")).toBe("git+ssh://h/x");
    expect(normalizeClickedUrl("h.com")).toBe("https://h.com");
  });
  it("finds a URL wrapped over two rows from either row", () => {
    const rows = [
      { text: "open https://example.com/a/very/lo", wrapped: false },
      { text: "ng/path now", wrapped: true },
    ];
    const buf = { length: 2, line: (i: number) => rows[i] };
    for (const [row, col] of [[0, 10], [1, 3]] as const) {
      const l = logicalLineAtCell(buf, row, col)!;
      expect(urlAtIndex(l.text, l.index)).toBe("https://example.com/a/very/long/path");
    }
  });
});

describe("OSC 52", () => {
  const b64 = (s: string) => btoa(String.fromCharCode(...new TextEncoder().encode(s)));
  it.each([
    ["c;" + b64("héllo"), { kind: "write", text: "héllo" }],
    ["p;" + b64("x"), { kind: "write", text: "x" }],
    ["c;?", { kind: "ignored" }],
    ["c;", { kind: "ignored" }],
    ["x;" + b64("x"), { kind: "ignored" }],
    ["noseparator", { kind: "ignored" }],
    ["c;" + btoa("\xff\xfe"), { kind: "ignored" }],
    ["c;!!!", { kind: "ignored" }],
  ])("%s", (payload, want) => {
    expect(osc52Decode(payload)).toEqual(want);
  });
  it("estimates the size before decoding and drops over 1 MiB", () => {
    const big = "A".repeat(1_398_104) + "=="; // floor(1398106*3/4)-2 = 1048577
    expect(osc52Decode("c;" + big)).toEqual({ kind: "dropped", bytes: 1_048_577 });
    const edge = "A".repeat(1_398_100) + "=="; // 1048574
    expect(osc52Decode("c;" + edge).kind).not.toBe("dropped");
  });
});

describe("texts and sizes", () => {
  it.each([
    ["agentOwnedElsewhere:Quorrin", "This agent is already open in Quorrin. Open it there, or quit that app to use it here."],
    ["agentOwnedElsewhere", "This agent is already open in another Quorrin install. Quit that app to use it here."],
    ["tmux is not installed (install it via your package manager)", "failed to start: tmux is not installed (install it via your package manager)"],
  ])("attach failure %s", (err, want) => {
    expect(attachFailureText(err)).toBe(want);
  });
  it("zoom gives 6 to 24 px fonts", () => {
    expect([0.5, 1, 1.3, 2, 3].map(terminalFontSizeForZoom)).toEqual([6, 12, 16, 24, 24]);
    expect(themeFor("dark").background).toBe("#0d0d0d");
    expect(themeFor("light").selectionBackground).toBe("#b5d5ff");
  });
  it("says how the session ended", () => {
    expect(sessionEndedText(0)).toEqual({ title: "Session ended", body: "Claude exited. Restart to resume the conversation." });
    expect(sessionEndedText(3).body).toBe("Claude exited (code 3). Restart to resume the conversation.");
    expect(sessionEndedText(null, 8).title).toBe("Paused to free memory");
  });
});

describe("ordered writer", () => {
  it("keeps one write in flight and joins what comes meanwhile, in order", async () => {
    const sent: string[] = [];
    const gates: (() => void)[] = [];
    const write = orderedWriter(
      (d) => {
        sent.push(d);
        return new Promise<void>((r) => gates.push(r));
      },
      () => {},
    );
    write("a");
    write("b");
    write("c");
    expect(sent).toEqual(["a"]);
    gates.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(["a", "bc"]);
    gates.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    write("d");
    expect(sent).toEqual(["a", "bc", "d"]);
  });
  it("keeps a reserved place: what is typed after it waits, and its filling goes first", async () => {
    const sent: string[] = [];
    const write = orderedWriter(
      (d) => {
        sent.push(d);
        return Promise.resolve();
      },
      () => {},
    );
    write("a");
    const fill = write.reserve();
    write("b");
    write("c");
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(["a"]);
    // What is written while the place is filled goes there, not after "bc".
    fill(() => write("PASTE"));
    fill(() => write("twice"));
    await new Promise((r) => setTimeout(r, 0));
    expect(sent.join("")).toBe("aPASTEbc");
    // A place filled with nothing lets the rest go.
    const empty = write.reserve();
    write("d");
    empty(() => {});
    await new Promise((r) => setTimeout(r, 0));
    expect(sent.join("")).toBe("aPASTEbcd");
  });
  it("goes on after a refused write", async () => {
    const sent: string[] = [];
    const errors: unknown[] = [];
    let first = true;
    const write = orderedWriter(
      (d) => {
        sent.push(d);
        if (first) {
          first = false;
          return Promise.reject(new Error("ptyBackpressure"));
        }
        return Promise.resolve();
      },
      (e) => errors.push(e),
    );
    write("x");
    write("y");
    await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(["x", "y"]);
    expect(errors).toHaveLength(1);
  });
});

import {
  bracketedPastePaths,
  connectingText,
  embeddedInputAccepted,
  embeddedSessionSize,
  isRemoteImagePasteKey,
  shellQuotePath,
  shouldReattachRemoteOnReveal,
} from "./helpers";

describe("pasted paths", () => {
  it.each([
    ["/tmp/shot-1.png", "/tmp/shot-1.png"],
    ["a b.png", "'a b.png'"],
    ["it's.png", "'it'\\''s.png'"],
    ["$(rm -rf ~).png", "'$(rm -rf ~).png'"],
    ["x;y", "'x;y'"],
    ["user@host:~/a,b=c+d%e", "'user@host:~/a,b=c+d%e'"],
  ])("%s", (p, want) => {
    expect(shellQuotePath(p)).toBe(want);
  });
  // Names that would end the paste early or run a line: no byte of them
  // reaches the terminal raw, and bash reads back the very name.
  const hostile: [string, string, string][] = [
    ["the paste's end and a command", "/tmp/x\x1b[201~\rtouch /tmp/owned\r", "$'/tmp/x\\x1b[201~\\x0dtouch /tmp/owned\\x0d'"],
    ["a line feed", "a\nb", "$'a\\x0ab'"],
    ["a tab, SOH and US", "a\tb\x01\x1f", "$'a\\x09b\\x01\\x1f'"],
    ["DEL", "a\x7fb", "$'a\\x7fb'"],
    ["C1 CSI and NEL", "a\u009b201~\u0085b", "$'a\\xc2\\x9b201~\\xc2\\x85b'"],
    ["quotes and backslashes beside an ESC", "it's \\\x1b $(x) `y`", "$'it\\'s \\\\\\x1b $(x) `y`'"],
    ["a hex digit right after an escape", "\x1bab", "$'\\x1bab'"],
    ["non-ASCII kept as it is", "é\x1b😀", "$'é\\x1b😀'"],
  ];
  it.each(hostile)("a name holding control characters: %s", (_n, p, want) => {
    expect(shellQuotePath(p)).toBe(want);
    const paste = bracketedPastePaths([p])!;
    // Only the paste's own two markers are control characters.
    expect(paste.slice(6, -6)).not.toMatch(/[\u0000-\u001f\u007f-\u009f]/);
    const r = spawnSync("bash", ["-c", `printf %s ${want}`]);
    expect(r.status).toBe(0);
    expect(Buffer.from(r.stdout).equals(Buffer.from(p, "utf8"))).toBe(true);
  });
  it("joins them in one bracketed paste with a trailing blank", () => {
    expect(bracketedPastePaths(["/a", "", "b c"])).toBe("\x1b[200~/a 'b c' \x1b[201~");
    expect(bracketedPastePaths(["", ""])).toBeNull();
  });
  it("takes Ctrl+V (Shift allowed) for the remote image paste, not Alt or Meta", () => {
    const k = (m: Partial<{ ctrlKey: boolean; shiftKey: boolean; altKey: boolean; metaKey: boolean }>, key = "v") => ({ type: "keydown", key, ctrlKey: false, altKey: false, metaKey: false, ...m });
    expect(isRemoteImagePasteKey(k({ ctrlKey: true }))).toBe(true);
    expect(isRemoteImagePasteKey(k({ ctrlKey: true, shiftKey: true }, "V"))).toBe(true);
    expect(isRemoteImagePasteKey(k({ ctrlKey: true, altKey: true }))).toBe(false);
    expect(isRemoteImagePasteKey(k({ ctrlKey: true, metaKey: true }))).toBe(false);
    expect(isRemoteImagePasteKey(k({}))).toBe(false);
  });
});

describe("remote sessions", () => {
  it("reattaches on reveal only for a live remote session that was hidden", () => {
    expect(shouldReattachRemoteOnReveal(false, true, true, false)).toBe(true);
    expect(shouldReattachRemoteOnReveal(true, true, true, false)).toBe(false);
    expect(shouldReattachRemoteOnReveal(false, true, false, false)).toBe(false);
    expect(shouldReattachRemoteOnReveal(false, true, true, true)).toBe(false);
  });
  it("says where it connects", () => {
    expect(connectingText(true).title).toBe("Connecting to your remote host…");
    expect(connectingText(false)).toEqual({ title: "Preparing vuvudazid…", body: "Setting up an isolated copy of your project." });
  });
});

describe("embedded terminal", () => {
  it("asks for at least 24 × 80 and drops input in its first 250 ms", () => {
    expect(embeddedSessionSize(10, 40)).toEqual({ rows: 24, cols: 80 });
    expect(embeddedSessionSize(50, 120)).toEqual({ rows: 50, cols: 120 });
    expect(embeddedInputAccepted(0, 5000)).toBe(false);
    expect(embeddedInputAccepted(1000, 1249)).toBe(false);
    expect(embeddedInputAccepted(1000, 1250)).toBe(true);
  });
});

