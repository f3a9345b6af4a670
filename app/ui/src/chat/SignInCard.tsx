// The sign-in card of a chat agent whose harness has no usable credential.
import { useEffect, useState } from "react";
import { agents, desktop, errorText, type AgentCommand } from "../client/commands";
import { subscribe } from "../client/listen";
import type { Agent } from "../agents/rules";
import type { Descriptor } from "./harness";

type Step = "idle" | "preparing" | "waiting" | "sending" | "done";

export function signInTexts(desc: Descriptor, bare: boolean): { title: string; body: string } {
  const body =
    desc.kind === "claude"
      ? "This agent's Claude has no usable credential, so its turns can't run. Signing in here fixes it for every agent on the machine this one runs on."
      : `This thread's ${desc.label} has no usable credential, so its turns can't run. Signing in here fixes it for every ${desc.label} thread on this machine.`;
  return {
    title: `Sign in to ${desc.label}`,
    body: bare ? `${body} This bare agent signs in to an auth store of its own, separate from your usual one.` : body,
  };
}

export function SignInCard({ projectId, agent, desc, onSignedIn }: { projectId: string; agent: Agent; desc: Descriptor; onSignedIn: () => void }) {
  const [step, setStep] = useState<Step>("idle");
  const [code, setCode] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const [url, setUrl] = useState<string | null>(null);
  const t = signInTexts(desc, agent.bare === true);

  useEffect(() => {
    const sub = subscribe(desc.login.event, (p) => {
      const v = (p ?? {}) as { agentId?: string; authed?: boolean; retryable?: boolean };
      if (v.agentId !== agent.id) return;
      if (v.authed) {
        setStep("done");
        onSignedIn();
      } else {
        setStep("waiting");
        setNote(desc.kind === "codex" ? "Sign-in didn't finish. Try again." : v.retryable ? "That code wasn't accepted. Check you copied all of it." : "That code wasn't accepted. Start the sign-in again.");
      }
    });
    return () => sub.unlisten();
  }, [agent.id, desc, onSignedIn]);

  const begin = async () => {
    setStep("preparing");
    setNote(null);
    try {
      const u = await agents<string | { url?: string }>(desc.login.begin as AgentCommand, projectId, agent.id);
      const link = typeof u === "string" ? u : u?.url ?? null;
      setUrl(link);
      if (link) desktop.openUrl(link).catch(() => {});
      setStep("waiting");
    } catch (e) {
      setStep("idle");
      setNote(errorText(e) === "notAvailable" ? "Signing in from here is not available in this build." : "Couldn't start the sign-in. Try again.");
    }
  };
  const submit = async () => {
    if (!desc.login.submit || !code.trim()) return;
    setStep("sending");
    try {
      await agents(desc.login.submit as AgentCommand, agent.id, code.trim());
    } catch {
      setStep("waiting");
      setNote("That sign-in expired. Start it again.");
    }
  };
  const cancel = () => {
    agents(desc.login.cancel as AgentCommand, agent.id).catch(() => {});
    setStep("idle");
  };
  if (step === "done") return null;
  return (
    <div className="signin-card" role="region" aria-label={t.title}>
      <h3>{t.title}</h3>
      <p>{t.body}</p>
      {note && <p className="notice-warn">{note}</p>}
      {step === "idle" && (
        <button type="button" className="primary" onClick={() => void begin()}>
          Sign in
        </button>
      )}
      {step === "preparing" && <p className="muted">Preparing your link…</p>}
      {(step === "waiting" || step === "sending") && (
        <>
          <p>
            {agent.hostId
              ? "Sign in in the page that opened. This agent runs on a remote host, so the page you land on afterwards will not load. Paste its address below."
              : "Sign in in the page that opened. This updates on its own once you finish."}
          </p>
          {desc.login.submit && (
            <label>
              {agent.hostId ? "Address of the page after signing in" : "Paste the code, or the address that failed to load"}
              <input value={code} onChange={(e) => setCode(e.target.value)} />
            </label>
          )}
          <div className="prompt-actions">
            {desc.login.submit && (
              <button type="button" className="primary" disabled={step === "sending" || !code.trim()} onClick={() => void submit()}>
                {step === "sending" ? "Sending…" : "Finish sign-in"}
              </button>
            )}
            {url && (
              <button type="button" onClick={() => desktop.openUrl(url).catch(() => {})}>
                Open page again
              </button>
            )}
            <button type="button" onClick={cancel}>
              Cancel
            </button>
          </div>
        </>
      )}
    </div>
  );
}
