// @vitest-environment happy-dom
// The "Interrupt running work?" question's text for each kind of work.
import { describe, expect, it } from "vitest";
import { restartRequestText } from "./AgentsRoot";

describe("restartRequestText", () => {
  it.each([
    [{ busyAgent: true, backgroundProcess: true }, "An agent is still working and a background process is still running. Restarting, shutting down, or logging out now will stop them."],
    [{ busyAgent: true, backgroundProcess: false }, "An agent is still working. Restarting, shutting down, or logging out now will stop it."],
    [{ busyAgent: false, backgroundProcess: true }, "A background process is still running. Restarting, shutting down, or logging out now will stop it."],
  ])("%o", (request, text) => expect(restartRequestText(request)).toBe(text));
});
