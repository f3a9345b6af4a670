import { describe, expect, it } from "vitest";
import { deleteQuestion, MAC_NOTE, profileError, removeProfileError } from "./profileRules";

describe("browser profile texts", () => {
  it.each([
    ["profileNameEmpty", "Name the profile — it can't be empty."],
    ["profileNameTooLong", "Keep the name to 40 characters."],
    ["profileNameTaken", "That name is already taken."],
    ["profilesUnsupported", MAC_NOTE],
    ["other", "Could not save the profile."],
  ])("save %s", (c, t) => expect(profileError(c)).toBe(t));
  it.each([
    ["profileUnknown", "That profile no longer exists — the list just refreshed."],
    ["nameTaken", "Could not remove the profile."],
  ])("remove %s", (c, t) => expect(removeProfileError(c)).toBe(t));
  it("asks before deleting", () => expect(deleteQuestion("Work")).toBe('Delete "Work"? Its logins and cookies are erased.'));
});
