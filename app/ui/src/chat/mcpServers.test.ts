// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { mcpServerOf, signsIn } from "./McpSheet";

describe("the MCP status answer's servers", () => {
  it.each([
    // As the Claude CLI lists a web server: tools counted, reached over http.
    [
      { name: "docs", status: "connected", config: { type: "http", url: "http://x/mcp" }, transport: "http", scope: "user", tools: [{ name: "a" }, { name: "b" }] },
      { name: "docs", status: "connected", toolCount: 2, scope: "user", transport: "http" },
    ],
    // A count given wins over the list; the config's type names the transport.
    [{ name: "s", status: "failed", toolCount: 5, tools: [], config: { type: "sse" } }, { name: "s", status: "failed", toolCount: 5, transport: "sse" }],
    [{ name: "p", status: "pending" }, { name: "p", status: "pending" }],
    [{ name: "q" }, { name: "q", status: "pending" }],
    [{ status: "connected" }, null],
    [null, null],
  ])("%j", (raw, want) => expect(mcpServerOf(raw)).toEqual(want));
});

describe("Sign out is offered", () => {
  it.each([
    ["http", "connected", true],
    ["sse", "failed", true],
    ["http", "needs-auth", false],
    ["http", "disabled", false],
    ["stdio", "connected", false],
    [undefined, "connected", false],
  ])("%s %s: %s", (transport, status, want) => expect(signsIn({ name: "x", status, scope: "user", ...(transport ? { transport } : {}) })).toBe(want));
  it("not for a server the app added for the session", () => expect(signsIn({ name: "quorrin-browser", status: "connected", transport: "http", scope: "dynamic" })).toBe(false));
});
