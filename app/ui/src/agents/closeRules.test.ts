import { describe, expect, test } from "vitest";
import { closeRowText, dialogText, lossyReason, mayDelete, promotionFailures, recheck, reconcileText, typedOk, type Assessment } from "./closeRules";

const a = (over: Partial<Assessment>): Assessment => ({ case: "landed", hasRemote: true, localFiles: [], ...over });

describe("close review", () => {
  test("an agent that gains an uncommitted file after it was shown is not deleted", () => {
    const seen = a({ case: "landed" });
    const fresh = a({ case: "onlyLocal", dirty: true });
    expect(mayDelete(seen, fresh)).toBe(false);
    expect(recheck(seen, fresh)).toBe("worse");
    expect(dialogText(fresh).title).toBe("Delete unsaved work?");
  });
  test("a new local file stops the delete; one inside a tmp folder does not count", () => {
    const seen = a({ localFiles: [{ file: "notes.md", collision: false }] });
    expect(mayDelete(seen, a({ localFiles: [{ file: "notes.md", collision: false }, { file: "build/tmp/x.log", collision: false }] }))).toBe(true);
    expect(mayDelete(seen, a({ localFiles: [{ file: "notes.md", collision: false }, { file: "new.md", collision: false }] }))).toBe(false);
    expect(mayDelete(seen, a({ case: "noWork", localFiles: [{ file: "notes.md", collision: false }] }))).toBe(true);
  });
  test.each<[Partial<Assessment>, string, string]>([
    [{ case: "noWork" }, "Close agent?", "Nothing to save — this just removes the agent."],
    [{ case: "pushedNoPr", branch: "fix" }, "Open a PR before closing?", 'Branch "fix" is pushed to origin, but has no PR yet.'],
    [{ case: "pushedNoPr", branch: null }, "Open a PR before closing?", "Your branch is pushed to origin, but has no PR yet."],
    [{ case: "onlyLocal", couldNotVerify: true }, "Delete unsaved work?", "Couldn't read this agent's clone, so its unsaved work is unknown — closing deletes whatever is there."],
    [{ case: "onlyLocal", nestedUnsafe: ["a", "b"] }, "Delete unsaved work?", "Nested git repos (a, b) have uncommitted or unpushed changes tracked in their own history — closing this agent deletes what isn't committed and pushed there."],
    [{ case: "onlyLocal", hasRemote: false }, "Delete unsaved work?", "No remote configured — this work can never be pushed anywhere."],
    // Verified, with a remote and no nested repository: the title says it all.
    [{ case: "onlyLocal", dirty: true }, "Delete unsaved work?", ""],
    [{ case: "onlyLocal", ahead: 1, skippedDirs: [{ dir: "node_modules", files: 2 }] }, "Delete unsaved work?", "Not checked, too large to be hand-made work: node_modules (2 files). Closing deletes it."],
    [{ case: "landed", skippedDirs: [{ dir: "node_modules", files: 12345 }] }, "Close agent?", "Work has landed — this only deletes the local clone. Not checked, too large to be hand-made work: node_modules (12,345 files). Closing deletes it."],
  ])("%j", (over, title, body) => {
    const t = dialogText(a(over));
    expect([t.title, t.body]).toEqual([title, body]);
  });
  test("typed confirmation, lossy reasons, reconcile text", () => {
    expect(typedOk("DELETE_FOREVER")).toBe(true);
    expect(typedOk("delete forever")).toBe(false);
    expect(lossyReason(a({ case: "onlyLocal", dirty: true }))).toBe("uncommitted changes");
    expect(lossyReason(a({ case: "onlyLocal", ahead: 2 }))).toBe("unpushed commits");
    expect(lossyReason(a({ case: "onlyLocal" }))).toBe("unsaved local work");
    expect(lossyReason(a({ case: "onlyLocal", hasRemote: false }))).toBe("no remote — can never be pushed");
    expect(lossyReason(a({ case: "landed" }), true)).toBe("couldn't verify — treating as unsaved");
    expect(lossyReason(a({ case: "pushedNoPr" }))).toBe(null);
    expect(reconcileText("/c\nx", "/p", ["a", "b"])).toContain("between my clone (/c x) and the project (/p) — not only these known collisions: a, b.");
  });
  test.each<["checking" | "deleting" | "ready", string]>([
    ["checking", "Checking whether fix it is safe to close"],
    ["deleting", "Deleting fix it"],
    ["ready", "fix it is ready to close — switch to it to review"],
  ])("the row of an agent under review while %s", (mark, text) => expect(closeRowText("fix it", mark)).toBe(text));
  test.each<[string, { file: string; reason: string }[] | null]>([
    [
      'promotionIncomplete:{"failed":["a.txt","d/x.txt"],"reasons":{"a.txt":"symlinkEscape","d/x.txt":"ioError"}}',
      [
        { file: "a.txt", reason: "it links outside the agent's clone" },
        { file: "d/x.txt", reason: "it couldn't be read or written" },
      ],
    ],
    // A file without a reason, an unknown word and a word that names a property of every object.
    [
      'promotionIncomplete:{"failed":["a","b","c"],"reasons":{"b":"diskFull","c":"constructor"}}',
      [
        { file: "a", reason: "it couldn't be read or written" },
        { file: "b", reason: "diskFull" },
        { file: "c", reason: "constructor" },
      ],
    ],
    // A detail without the failed list.
    ['promotionIncomplete:{".env":"transferFailed"}', null],
    ['promotionIncomplete:{"failed":1}', null],
    ["promotionIncomplete:garbage", null],
    ["promotionIncomplete", null],
    ["folderInUse", null],
  ])("files not promoted: %s", (refusal, failed) => expect(promotionFailures(refusal)).toEqual(failed));
});
