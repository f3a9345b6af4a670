// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { signInBeginRefusal } from "./SignInCard";

describe("a sign-in that did not start", () => {
  it.each([
    ["thisPcOnly", "This PC isn't set up. Set up its engine in the setup checklist to run threads here."],
    ["thisPcNotSetUp", "This PC isn't set up. Set up its engine in the setup checklist to run threads here."],
    ["", "Couldn't start the sign-in. Try again."],
    ["could not start the Claude sign-in", "Couldn't start the sign-in. Try again."],
    ["notAvailable", "Couldn't start the sign-in. Try again."],
  ])("%j reads %j", (error, text) => expect(signInBeginRefusal(error)).toBe(text));
});
