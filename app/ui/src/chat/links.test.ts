import { describe, expect, it } from "vitest";
import { linkKind, linkPath } from "./linkKinds";

describe("conversation links", () => {
  it.each([
    ["https://example.com/a.mp4", "web"],
    ["HTTP://example.com", "web"],
    ["./out/report.html", "html"],
    ["/tmp/Index.HTM", "html"],
    ["./.html", "file"],
    ["./demo.webm", "media"],
    ["~/Videos/Take 1.MOV", "media"],
    ["file:///srv/clip.m4v", "media"],
    ["./a.mp4.txt", "file"],
    ["../notes.txt", "file"],
    ["./dir/", "file"],
    ["demo.webm", "none"],
    ["javascript:alert(1)", "none"],
    ["", "none"],
  ])("%s is %s", (href, kind) => expect(linkKind(href)).toBe(kind));

  it("a file:// link opens the path it names", () => {
    expect(linkPath("file:///srv/clip.m4v")).toBe("/srv/clip.m4v");
    expect(linkPath("./a b.webm")).toBe("./a b.webm");
  });
});
