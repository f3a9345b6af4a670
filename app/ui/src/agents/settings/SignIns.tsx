// Where each agent CLI is signed in: Claude inside This PC's distribution,
// and every harness of every registered host as its record holds it. Each
// set-up host is looked at again on the host once per showing (its CLIs
// where its agents' launch finds them, and Claude's sign-in as that CLI
// says it), so a CLI removed or signed in on the host since is said as it
// is. Read when the page opens, after those checks, and after any sign-in.
import { useEffect, useState } from "react";
import { agents } from "../../client/commands";
import { subscribe } from "../../client/listen";
import { recheckHosts } from "./hostRecheck";
import { noteThisPcClaudeSignedIn } from "../../setup/gate";
import { harnessLinesFromRecord, harnessLineText, type HostRecord } from "../hostWizard/rules";

export type PlaceRow = { id: string; place: string; text: string };

// This PC's line from distro_claude_login_status's answer (null: unread).
export function thisPcSignInText(v: unknown): string {
  if (v === null || typeof v !== "object") return "Claude: sign-in unknown";
  return (v as { signedIn?: unknown }).signedIn === true ? "Claude: signed in" : "Claude: not signed in";
}

// A host's line: its installed harnesses with their sign-in state. A host
// never set up has not been looked at yet: what it has is not known.
export function hostSignInText(h: HostRecord): string {
  const lines = harnessLinesFromRecord(h).filter((l) => l.installed);
  if (lines.length) return lines.map(harnessLineText).join(" · ");
  return h.provisioned ? "no agent CLI installed" : "Not connected";
}

export function SignInsBlock() {
  const [thisPc, setThisPc] = useState<string | null>(null);
  const [hosts, setHosts] = useState<PlaceRow[] | null>(null);
  useEffect(() => {
    let on = true;
    const read = () => {
      agents("distro_claude_login_status").then(
        (v) => {
          if ((v as { signedIn?: unknown } | null)?.signedIn === true) noteThisPcClaudeSignedIn();
          if (on) setThisPc(thisPcSignInText(v));
        },
        () => on && setThisPc(thisPcSignInText(null)),
      );
      agents("host_list").then(
        (v) => on && setHosts((Array.isArray(v) ? (v as HostRecord[]) : []).map((h) => ({ id: h.id, place: h.label || h.alias || h.id, text: hostSignInText(h) }))),
        () => on && setHosts([]),
      );
    };
    read();
    // One host after the other, as the Remote hosts page re-checks them.
    void agents("host_list").then(
      async (v) => {
        await recheckHosts(Array.isArray(v) ? (v as HostRecord[]) : [], () => on, true);
        if (on) read();
      },
      () => {},
    );
    const subs = ["claude:login", "codex:login", "muse:login", "agents:vuvudazid-changed"].map((e) => subscribe(e, () => read()));
    return () => {
      on = false;
      for (const s of subs) s.unlisten();
    };
  }, []);
  return (
    <ul aria-label="Sign-ins">
      <li>{`This PC — ${thisPc ?? "Checking…"}`}</li>
      {(hosts ?? []).map((h) => (
        <li key={h.id}>{`${h.place} — ${h.text}`}</li>
      ))}
    </ul>
  );
}
