// "Browser profile for new threads…" of a project: the profiles as the
// browser settings list them, the project's default marked; picking one
// makes it the profile new threads of the project start with; a refusal is
// told in the dialog, which stays open.
import { useEffect, useRef, useState } from "react";
import { agents } from "../client/commands";
import { subscribe } from "../client/listen";
import type { AgentsController } from "./controller";
import type { Project } from "./rules";

type Profile = { id: string; name: string };
const DEFAULT_ID = "default";

// The name of the project's default profile ("Default" when none is set
// or the one set is gone).
export function defaultProfileName(project: Project, list: readonly Profile[]): string {
  const id = project.defaultBrowserProfileId ?? DEFAULT_ID;
  return list.find((p) => p.id === id)?.name ?? list.find((p) => p.id === DEFAULT_ID)?.name ?? "Default";
}

export function BrowserProfileFor({ project, controller, onClose }: { project: Project; controller: AgentsController; onClose: () => void }) {
  const [list, setList] = useState<Profile[] | "unreadable" | null>(null);
  const [busy, setBusy] = useState(false);
  const [refused, setRefused] = useState<string | null>(null);
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    let live = true;
    const read = () =>
      agents("browser_profiles_list").then(
        (v) => live && setList(Array.isArray(v) ? (v as Profile[]).filter((p) => p && typeof p.id === "string" && typeof p.name === "string") : []),
        () => live && setList("unreadable"),
      );
    void read();
    const sub = subscribe("agents:vuvudazid-changed", () => void read());
    return () => {
      live = false;
      sub.unlisten();
    };
  }, []);
  useEffect(() => first.current?.focus(), [list]);
  const current = project.defaultBrowserProfileId ?? DEFAULT_ID;
  const own = Array.isArray(list) ? list.filter((p) => p.id !== DEFAULT_ID) : [];
  // The stored project shows in the sidebar as soon as the call answers; a
  // refusal stays here, in the dialog the person is looking at.
  const choose = async (id: string) => {
    if (busy) return;
    setBusy(true);
    setRefused(null);
    const refusal = await controller.setProjectBrowserProfile(project.id, id === DEFAULT_ID ? null : id);
    setBusy(false);
    if (refusal === null) onClose();
    else setRefused(refusal);
  };
  const title = `Browser profile for new threads in ${project.name}`;
  return (
    <div className="dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()} onKeyDown={(e) => e.key === "Escape" && (e.stopPropagation(), onClose())}>
      <div role="dialog" aria-modal="true" aria-label={title} className="dialog">
        <h2>{title}</h2>
        {list === null && <p className="muted">Checking…</p>}
        {list === "unreadable" && <p className="muted">Couldn't read the browser profiles. Try again in a moment.</p>}
        {Array.isArray(list) && (
          <>
            <p role="status">{`Default browser profile: ${defaultProfileName(project, list)}`}</p>
            {own.length === 0 ? (
              <p className="muted">No browser profiles yet — new threads use the Default profile. Add profiles in Settings, under Browser.</p>
            ) : (
              <ul className="host-list" aria-label="Browser profiles">
                {[{ id: DEFAULT_ID, name: defaultProfileName({ ...project, defaultBrowserProfileId: null }, list) }, ...own].map((p, i) => (
                  <li key={p.id}>
                    <button type="button" ref={i === 0 ? first : undefined} aria-pressed={p.id === current} disabled={busy} onClick={() => void choose(p.id)}>
                      {p.name}
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </>
        )}
        {refused && <p className="muted refusal">{refused}</p>}
        <div className="dialog-actions">
          <button type="button" ref={Array.isArray(list) && own.length > 0 ? undefined : first} onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
