// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { signInBeginRefusal } from "./SignInCard";

describe("a sign-in that did not start", () => {
  it.each([
    ["notAvailable", "Signing in from here is not available in this build."],
    ["thisPcOnly", "This PC isn't set up. Set up its engine in the setup checklist to run threads here."],
    ["", "Couldn't start the sign-in. Try again."],
    ["could not start the Claude sign-in", "Couldn't start the sign-in: could not start the Claude sign-in"],
    ["host not found for remote agent", "Couldn't start the sign-in: host not found for remote agent"],
  ])("%j reads %j", (error, text) => expect(signInBeginRefusal(error)).toBe(text));
});
