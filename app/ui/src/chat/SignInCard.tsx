// The sign-in card of a chat agent whose harness has no usable credential.
import { useEffect, useState } from "react";
import { agents, desktop, errorText } from "../client/commands";
import { subscribe } from "../client/listen";
import { refusalFor, refusalText } from "../client/refusals";
import type { Agent } from "../client/document";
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

// Why a sign-in did not start. A refusal with a text of its own says it
// (trying again cannot help while This PC is not set up); any other failure
// asks to try again.
const BEGIN_FAILED = "Couldn't start the sign-in. Try again.";
export function signInBeginRefusal(text: string): string {
  const t = refusalFor(text, { thisPcOnly: refusalText("thisPcNotSetUp") }, BEGIN_FAILED);
  return t === text.trim() ? BEGIN_FAILED : t;
}

export function SignInCard({ projectId, agent, desc, onSignedIn }: { projectId: string; agent: Agent; desc: Descriptor; onSignedIn: () => void }) {
  const [step, setStep] = useState<Step>("idle");
  const [code, setCode] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const [url, setUrl] = useState<string | null>(null);
  // What the sign-in program last asked for: a code to confirm in the page,
  // or one to paste back here.
  const [prompt, setPrompt] = useState<{ confirmCode: string | null; needsCode: boolean } | null>(null);
  const [help, setHelp] = useState(false);
  const t = signInTexts(desc, agent.bare === true);
  // Claude always takes a pasted code; Muse only once its program asks.
  const takesCode = desc.login.submit !== null && (desc.kind === "claude" || prompt?.needsCode === true);

  useEffect(() => {
    const sub = subscribe(desc.login.event, (p) => {
      const v = (p ?? {}) as { agentId?: string; authed?: boolean; retryable?: boolean };
      if (v.agentId !== agent.id) return;
      if (v.authed) {
        setStep("done");
        onSignedIn();
      } else {
        // A code that may be tried again keeps the flow; anything else
        // ended it, and Sign in starts a new one.
        setStep(v.retryable ? "waiting" : "idle");
        setNote(desc.kind === "codex" ? "Sign-in didn't finish. Try again." : v.retryable ? "That code wasn't accepted. Check you copied all of it." : "That code wasn't accepted. Start the sign-in again.");
      }
    });
    return () => sub.unlisten();
  }, [agent.id, desc, onSignedIn]);

  useEffect(() => {
    if (!desc.login.promptEvent) return;
    const sub = subscribe(desc.login.promptEvent, (p) => {
      const v = (p ?? {}) as { agentId?: string; needsCode?: boolean; confirmCode?: string | null; code?: string };
      if (v.agentId !== agent.id) return;
      const confirm = typeof v.confirmCode === "string" && v.confirmCode ? v.confirmCode : null;
      setPrompt({ confirmCode: v.needsCode === true ? null : confirm, needsCode: v.needsCode === true });
    });
    return () => sub.unlisten();
  }, [agent.id, desc]);

  const begin = async () => {
    setStep("preparing");
    setNote(null);
    setPrompt(null);
    setHelp(false);
    try {
      const u = (await agents(desc.login.begin, { projectId, agentId: agent.id })) as string | { url?: string };
      const link = typeof u === "string" ? u : u?.url ?? null;
      setUrl(link);
      if (link) desktop.openUrl(link).catch(() => {});
      setStep("waiting");
    } catch (e) {
      setStep("idle");
      setNote(signInBeginRefusal(errorText(e)));
    }
  };
  const submit = async () => {
    if (!takesCode || !desc.login.submit || !code.trim()) return;
    setStep("sending");
    try {
      await agents(desc.login.submit, { agentId: agent.id, code: code.trim() });
    } catch {
      setStep("idle");
      setNote("That sign-in expired. Start it again.");
    }
  };
  const cancel = () => {
    agents(desc.login.cancel, { agentId: agent.id }).catch(() => {});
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
          {step === "waiting" && !takesCode && <p className="muted">Signing in…</p>}
          {prompt?.confirmCode && (
            <p className="signin-confirm">
              The page asks you to confirm this code <code>{prompt.confirmCode}</code>
            </p>
          )}
          {takesCode && (
            <label>
              {agent.hostId ? "Address of the page after signing in" : "Paste the code, or the address that failed to load"}
              <input value={code} onChange={(e) => setCode(e.target.value)} />
            </label>
          )}
          <div className="prompt-actions">
            {takesCode && (
              <button type="button" className="primary" disabled={step === "sending" || !code.trim()} onClick={() => void submit()}>
                {step === "sending" ? "Sending…" : "Finish sign-in"}
              </button>
            )}
            {url && (
              <button type="button" onClick={() => desktop.openUrl(url).catch(() => {})}>
                Open page again
              </button>
            )}
            <button type="button" aria-expanded={help} onClick={() => setHelp((h) => !h)}>
              Page didn't load?
            </button>
            <button type="button" onClick={cancel}>
              Cancel
            </button>
          </div>
          {help && <p className="muted">This usually closes on its own. If you end up with a code — or on a page that won't load — paste it, or that page's address, here.</p>}
        </>
      )}
    </div>
  );
}
