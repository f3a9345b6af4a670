import { expect, test } from "vitest";
import { rehomeAttachments } from "./rehome";

test("a move keeps the files of the clone, at the new clone's paths, and loses the rest", () => {
  const cases: [string[], string, string, ReturnType<typeof rehomeAttachments>][] = [
    [["/c/a/x.png", "/c/a/sub/y.txt"], "/c/a/", "/srv/b", { moved: { "/c/a/x.png": "/srv/b/x.png", "/c/a/sub/y.txt": "/srv/b/sub/y.txt" }, dropped: [], lost: [] }],
    [["/c/ab/x.png", "/tmp/z"], "/c/a", "/srv/b", { moved: {}, dropped: [], lost: ["/c/ab/x.png", "/tmp/z"] }],
    [["/c/a"], "/c/a", "/srv/b", { moved: {}, dropped: ["/c/a"], lost: [] }],
    [["/home/q/clone/d/f.md"], "/home/q/clone", "C:\\Users\\q\\clone", { moved: { "/home/q/clone/d/f.md": "C:\\Users\\q\\clone\\d\\f.md" }, dropped: [], lost: [] }],
  ];
  for (const [paths, from, to, want] of cases) expect(rehomeAttachments(paths, from, to)).toEqual(want);
});
