import { describe, expect, it } from "vitest";
import { dropRoute, handDrop, isImagePath, parseDragDrop, pastedName, shellQuote, takeDrops, terminalDropText } from "./drops";
import { reduce } from "./reducer";
import { initialState } from "./state";

describe("dropped files", () => {
  it.each([
    ["plain", "/home/me/shot.png", "/home/me/shot.png"],
    ["every safe character", "a_b.c/d@e%f+g:h,i=j-k", "a_b.c/d@e%f+g:h,i=j-k"],
    ["a blank", "/tmp/my file.txt", "'/tmp/my file.txt'"],
    ["a single quote", "/tmp/it's.txt", "'/tmp/it'\\''s.txt'"],
    ["shell syntax", "/tmp/$(rm -rf ~);`x`", "'/tmp/$(rm -rf ~);`x`'"],
    ["a new line", "/tmp/a\nb", "$'/tmp/a\\x0ab'"],
  ])("shell quoting: %s", (_n, path, want) => expect(shellQuote(path)).toBe(want));

  it("a terminal gets the paths as one bracketed paste with a blank after; empty paths are dropped", () => {
    expect(terminalDropText(["/a", "", "/b c"])).toBe("\x1b[200~/a '/b c' \x1b[201~");
    expect(terminalDropText(["", ""])).toBeNull();
    expect(terminalDropText([])).toBeNull();
  });

  it.each([
    ["shot.PNG", true],
    ["/x/photo.heic", true],
    ["C:\\pics\\a.jpeg", true],
    [".png", false],
    ["notes.txt", false],
    ["/dir.png/file", false],
    ["archive.png.zip", false],
  ])("a picture by its name: %s", (p, want) => expect(isImagePath(p)).toBe(want));

  it("the shell's event is checked; anything else is no drag", () => {
    expect(parseDragDrop({ type: "drop", paths: ["/a", 3], position: { x: 4, y: 5 } })).toEqual({ type: "drop", paths: ["/a"], position: { x: 4, y: 5 } });
    expect(parseDragDrop({ type: "over" })).toEqual({ type: "over", paths: [], position: { x: 0, y: 0 } });
    for (const bad of [null, "drop", { type: "paste" }, []]) expect(parseDragDrop(bad)).toBeNull();
  });

  it("a drop goes to the agent in front, and nowhere while the app is not", () => {
    expect(dropRoute(true, { id: "a1", uiMode: "gui" })).toEqual({ target: "a1", surface: "chat", remote: false, ignored: false });
    expect(dropRoute(true, { id: "t1", uiMode: "terminal", hostId: "h1" })).toEqual({ target: "t1", surface: "terminal", remote: true, ignored: false });
    expect(dropRoute(false, { id: "a1" }).ignored).toBe(true);
    expect(dropRoute(true, null)).toEqual({ target: "none", surface: "none", remote: false, ignored: true });
  });

  it("paths dropped before the composer mounts are handed over once it does", () => {
    handDrop("late", ["/a"]);
    handDrop("late", ["/b"]);
    const got: string[][] = [];
    const stop = takeDrops("late", (p) => got.push(p));
    handDrop("late", ["/c"]);
    stop();
    handDrop("late", ["/d"]);
    expect(got).toEqual([["/a", "/b"], ["/c"]]);
    const again: string[][] = [];
    takeDrops("late", (p) => again.push(p))();
    expect(again).toEqual([["/d"]]);
  });

  it("a pasted picture keeps its own name, else gets one from its type", () => {
    expect(pastedName({ name: "cat.webp", type: "image/webp" }, 0)).toBe("cat.webp");
    expect(pastedName({ name: "image", type: "image/jpeg" }, 35)).toBe("pasted-z.jpg");
    expect(pastedName({ type: "image/svg+xml" }, 35)).toBe("pasted-z.png");
  });
});

describe("upload receipts", () => {
  const started = () => {
    let s = initialState("claude");
    s = reduce(s, { type: "localUploadStarted", key: "u1", name: "one.png", previewUrl: "blob:1", at: 1 });
    s = reduce(s, { type: "localUploadStarted", key: "u2", name: "two.png", at: 2 });
    return s;
  };

  it("settle the upload they name, in any order, and carry its preview to the path", () => {
    let s = started();
    s = reduce(s, { type: "server", msg: { type: "uploaded", uploadId: "u2", path: "/c/.git/p/two.png" }, at: 3 });
    expect(s.pendingAttachments.map((p) => p.key)).toEqual(["u1"]);
    expect(s.attachments).toEqual(["/c/.git/p/two.png"]);
    // The thumbnail that comes after the receipt still finds its file.
    s = reduce(s, { type: "localPreview", key: "u2", previewUrl: "blob:2" });
    s = reduce(s, { type: "server", msg: { type: "uploaded", uploadId: "u1", path: "/c/.git/p/one.png" }, at: 4 });
    expect(s.previews).toEqual({ "/c/.git/p/two.png": "blob:2", "/c/.git/p/one.png": "blob:1" });
    expect(s.pendingAttachments).toEqual([]);
    expect(s.attachments).toEqual(["/c/.git/p/two.png", "/c/.git/p/one.png"]);
  });

  it("a receipt for no upload of this pane attaches nothing; a failure names the file", () => {
    let s = started();
    s = reduce(s, { type: "server", msg: { type: "uploaded", uploadId: "other", path: "/x.png" }, at: 3 });
    expect(s.attachments).toEqual([]);
    s = reduce(s, { type: "server", msg: { type: "error", code: "uploadFailed", message: "upload exceeds 33554432 bytes", uploadId: "u1" }, at: 3 });
    expect(s.pendingAttachments.map((p) => p.key)).toEqual(["u2"]);
    expect(s.messages.at(-1)).toMatchObject({ role: "notice", tone: "error", text: "Couldn't attach one.png: upload exceeds 33554432 bytes" });
  });

  it("a sent turn takes the attachments with it; a removed one is not sent", () => {
    let s = reduce(initialState("claude"), { type: "localAttachPath", path: "/a.txt" });
    s = reduce(s, { type: "localAttachPath", path: "/b.txt" });
    s = reduce(s, { type: "localDropAttachment", path: "/a.txt" });
    expect(s.attachments).toEqual(["/b.txt"]);
    s = reduce(s, { type: "localUserTurn", text: "", attachments: s.attachments, sendId: "s1", at: 5 });
    expect(s.attachments).toEqual([]);
    expect(s.messages.at(-1)).toMatchObject({ role: "user", attachments: ["/b.txt"] });
  });
});
