// The Browser page's words for profile refusals.
export const MAC_NOTE = "Named profiles need macOS 14 or later. On this Mac they would share one set of logins and cookies, so only the Default profile is available.";
const ERASE = "Couldn't erase this profile's logins and cookies, so it was kept. Try again — if it keeps failing, quit and reopen the app first.";
const GONE = "That profile no longer exists — the list just refreshed.";

// Add and rename.
export function profileError(code: string): string {
  switch (code) {
    case "profilesUnsupported":
      return MAC_NOTE;
    case "profileDeleteFailed":
      return ERASE;
    case "profileNameEmpty":
      return "Name the profile — it can't be empty.";
    case "profileNameTooLong":
      return "Keep the name to 40 characters.";
    case "profileNameTaken":
      return "That name is already taken.";
    case "profileUnknown":
      return GONE;
    default:
      return "Could not save the profile.";
  }
}

export function removeProfileError(code: string): string {
  if (code === "profilesUnsupported") return MAC_NOTE;
  if (code === "profileDeleteFailed") return ERASE;
  if (code === "profileUnknown") return GONE;
  return "Could not remove the profile.";
}

export const deleteQuestion = (name: string) => `Delete "${name}"? Its logins and cookies are erased.`;
