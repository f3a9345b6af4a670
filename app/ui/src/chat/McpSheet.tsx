// The harness's MCP servers: asked through gui_mcp, answered as a harness
// record (a control response carrying the request id).
import { useCallback, useEffect, useRef, useState } from "react";
import { agents, desktop, errorText, type ArgsOf } from "../client/commands";
import { log } from "../client/log";

type McpOp = ArgsOf<"gui_mcp">["op"];

export type McpServer = { name: string; status: string; toolCount?: number; scope?: string; error?: string; transport?: string };

// A server of the status answer: its tool count from the tools it lists
// when it gives no count, and how it is reached.
export function mcpServerOf(raw: unknown): McpServer | null {
  const o = (raw ?? {}) as { name?: unknown; status?: unknown; toolCount?: unknown; tools?: unknown; scope?: unknown; error?: unknown; transport?: unknown; config?: { type?: unknown } };
  if (typeof o.name !== "string") return null;
  const count = typeof o.toolCount === "number" ? o.toolCount : Array.isArray(o.tools) ? o.tools.length : undefined;
  const transport = typeof o.transport === "string" ? o.transport : typeof o.config?.type === "string" ? o.config.type : undefined;
  return {
    name: o.name,
    status: typeof o.status === "string" ? o.status : "pending",
    ...(count !== undefined ? { toolCount: count } : {}),
    ...(typeof o.scope === "string" ? { scope: o.scope } : {}),
    ...(typeof o.error === "string" ? { error: o.error } : {}),
    ...(transport ? { transport } : {}),
  };
}

// Servers the user configured that are reached over the web sign in
// there, so they can be signed out; a local process server has no sign-in
// of its own, and one the app added for this session (scope "dynamic",
// such as its built-in browser) is the app's, not a sign-in of the user's.
export const signsIn = (s: McpServer) =>
  (s.transport === "http" || s.transport === "sse") && s.scope !== "dynamic" && s.status !== "needs-auth" && s.status !== "disabled";
export type McpWaiters = Map<string, (response: Record<string, unknown>) => void>;

const TIMEOUT_MS = 15_000;
let seq = 0;

// The control response of an MCP request, or null for any other record.
export function mcpAnswer(payload: unknown): { requestId: string; response: Record<string, unknown> } | null {
  const p = (payload ?? {}) as { type?: unknown; response?: { request_id?: unknown } };
  if (p.type !== "control_response" || typeof p.response?.request_id !== "string") return null;
  return { requestId: p.response.request_id, response: p.response as Record<string, unknown> };
}

// The page a sign-in answer names (the server's own sign-in, or the
// harness vendor's page for a connector managed there).
export function signInPage(response: Record<string, unknown>): string | null {
  const url = (response.response as { authUrl?: unknown } | undefined)?.authUrl;
  return typeof url === "string" && /^https?:\/\//i.test(url) ? url : null;
}

export const MCP_HELD_TEXT = "This thread is open in another install. Take it over to manage its MCP servers.";

// `held`: the thread is open in another install, whose harness alone could
// answer; nothing is asked until it is taken over.
export function McpSheet({ agentId, harness, label, held = false, waiters, onClose }: { agentId: string; harness: string; label: string; held?: boolean; waiters: McpWaiters; onClose: () => void }) {
  const [servers, setServers] = useState<McpServer[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  // The server whose sign-out waits for its confirmation.
  const [signingOut, setSigningOut] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const ask = useCallback(
    (op: McpOp): Promise<Record<string, unknown>> => {
      const requestId = `mcp-${Date.now().toString(36)}-${++seq}`;
      return new Promise((resolve, reject) => {
        const t = setTimeout(() => {
          waiters.delete(requestId);
          log.warn("ui.mcp_timeout", { agent: agentId, op: String(op.kind) });
          reject(new Error("timeout"));
        }, TIMEOUT_MS);
        waiters.set(requestId, (r) => {
          clearTimeout(t);
          waiters.delete(requestId);
          resolve(r);
        });
        agents("gui_mcp", { agentId, requestId, op }).catch((e) => {
          clearTimeout(t);
          waiters.delete(requestId);
          log.warn("ui.mcp_send_failed", { agent: agentId });
          reject(e);
        });
      });
    },
    [agentId, waiters],
  );

  const refresh = useCallback(async () => {
    setServers(null);
    setError(null);
    for (let attempt = 0; attempt < 2; attempt++) {
      try {
        const r = await ask({ kind: "status" });
        if (!live.current) return;
        if (r.subtype === "error") {
          setError(typeof r.error === "string" && r.error ? r.error : "The request failed.");
          return;
        }
        const raw = (r.response as { mcpServers?: unknown } | undefined)?.mcpServers;
        const list = (Array.isArray(raw) ? raw : []).map(mcpServerOf).filter((x): x is McpServer => x !== null);
        setServers(list);
        return;
      } catch (e) {
        if (!live.current) return;
        if (e instanceof Error && e.message === "timeout" && attempt === 0) continue;
        const t = e instanceof Error && e.message === "timeout" ? `${label} did not answer.` : errorText(e);
        setError(t);
        return;
      }
    }
  }, [ask, label]);

  useEffect(() => {
    if (!held) void refresh();
  }, [refresh, held]);

  const act = async (op: McpOp): Promise<Record<string, unknown> | null> => {
    try {
      const r = await ask(op);
      if (r.subtype === "error") {
        setError(typeof r.error === "string" && r.error ? r.error : "The request failed.");
        return null;
      }
      await refresh();
      return r;
    } catch (e) {
      setError(e instanceof Error && e.message === "timeout" ? `${label} did not answer.` : errorText(e));
      return null;
    }
  };

  // "Log in": the sign-in is finished in the page that opens; the server
  // is connected again once the person comes back to the window.
  const [awaiting, setAwaiting] = useState<string | null>(null);
  const logIn = async (serverName: string) => {
    const r = await act({ kind: "authenticate", serverName });
    if (!r || !live.current) return;
    const page = signInPage(r);
    if (page) desktop.openUrl(page).catch((e: unknown) => console.warn("failed to open the sign-in page", e));
    setAwaiting(serverName);
  };
  const actRef = useRef(act);
  actRef.current = act;
  useEffect(() => {
    if (!awaiting) return;
    const back = () => {
      if (document.visibilityState === "hidden") return;
      setAwaiting(null);
      void actRef.current({ kind: "reconnect", serverName: awaiting });
    };
    window.addEventListener("focus", back);
    document.addEventListener("visibilitychange", back);
    return () => {
      window.removeEventListener("focus", back);
      document.removeEventListener("visibilitychange", back);
    };
  }, [awaiting]);

  return (
    <div className="dialog-backdrop" onKeyDown={(e) => e.key === "Escape" && onClose()}>
      <div role="dialog" aria-modal="true" aria-label="MCP servers" className="dialog mcp-sheet">
        <h2>MCP servers</h2>
        {held && <p>{MCP_HELD_TEXT}</p>}
        {!held && servers === null && !error && <p className="muted">Reading MCP servers…</p>}
        {error && <p className="error">{error}</p>}
        {servers && servers.length === 0 && (
          <p>{harness === "codex" ? "No MCP servers are configured for Codex." : <>No MCP servers are configured. Add one with <code>claude mcp add</code></>}</p>
        )}
        {servers && servers.length > 0 && (
          <ul className="mcp-list">
            {servers.map((s) => (
              <li key={s.name} data-status={s.status}>
                <span className={`dot dot-${s.status}`} aria-label={s.status} />
                <strong>{s.name}</strong>
                <span className="muted">{` ${s.status}${s.toolCount !== undefined ? ` · ${s.toolCount} tools` : ""}${s.scope ? ` · ${s.scope}` : ""}`}</span>
                <span className="mcp-actions">
                  <button type="button" onClick={() => void act({ kind: "toggle", serverName: s.name, enabled: s.status === "disabled" })}>
                    {s.status === "disabled" ? "Enable" : "Disable"}
                  </button>
                  <button type="button" onClick={() => void act({ kind: "reconnect", serverName: s.name })}>
                    Reconnect
                  </button>
                  {s.status === "needs-auth" && (
                    <button type="button" onClick={() => void logIn(s.name)}>
                      Log in
                    </button>
                  )}
                  {signsIn(s) && signingOut !== s.name && (
                    <button type="button" onClick={() => setSigningOut(s.name)}>
                      Sign out
                    </button>
                  )}
                </span>
                {signingOut === s.name && (
                  <span className="mcp-confirm" role="group" aria-label="Sign out everywhere?">
                    <span>Sign out everywhere?</span>
                    <button
                      type="button"
                      className="danger"
                      onClick={() => {
                        setSigningOut(null);
                        void act({ kind: "clearAuth", serverName: s.name });
                      }}
                    >
                      {`Confirm sign out ${s.name}`}
                    </button>
                    <button type="button" onClick={() => setSigningOut(null)}>
                      {`Keep ${s.name} signed in`}
                    </button>
                  </span>
                )}
              </li>
            ))}
          </ul>
        )}
        <div className="dialog-actions">
          {!held && (
            <button type="button" onClick={() => void refresh()}>
              Refresh
            </button>
          )}
          <button type="button" aria-label="Close MCP servers" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
