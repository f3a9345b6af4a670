// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { hostSignInText, thisPcSignInText } from "./SignIns";

describe("the Runtime page's sign-in lines", () => {
  it.each([
    [{ signedIn: true, text: "Signed in" }, "Claude: signed in"],
    [{ signedIn: false, text: "Not signed in" }, "Claude: not signed in"],
    [{}, "Claude: not signed in"],
    [null, "Claude: sign-in unknown"],
  ])("This PC %j", (v, want) => expect(thisPcSignInText(v)).toBe(want));
  it.each([
    [{ id: "h", alias: "a", provisioned: true, remoteClaudePath: "/c", claudeAuthed: true }, "Claude: installed, signed in"],
    [{ id: "h", alias: "a", provisioned: true, claudeAuthed: true }, "no agent CLI installed"],
    [{ id: "h", alias: "a", remoteClaudePath: "/c", claudeAuthed: false, remoteCodexPath: "/x", codexAuthed: true }, "Claude: installed, not signed in · Codex: installed, signed in"],
    [{ id: "h", alias: "a", remoteMusePath: "/m", museAuthed: true }, "Rere Doru: installed, signed in"],
    // Never set up: nothing was looked at there yet.
    [{ id: "h", alias: "a" }, "Not connected"],
  ])("host %j", (h, want) => expect(hostSignInText(h)).toBe(want));
});
