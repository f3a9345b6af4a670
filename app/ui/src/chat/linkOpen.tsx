// Opening the links of a conversation: web pages in the user's browser,
// HTML files of an agent on this PC in the system's HTML application,
// its videos in a viewer over the pane, other files revealed in their
// folder (offered only for files that are there). Of a remote agent's files only its HTML pages are offered: served
// on loopback and opened as a tab of the agent's browser dock.
import { useCallback, useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { dockDispatch } from "../browser/dockBus";
import { agents, desktop, errorText, guiAllowMedia } from "../client/commands";
import { log } from "../client/log";
import { linkKind, linkPath } from "./linkKinds";

// The chat pane of that agent shows its browser dock.
export const SHOW_BROWSER_DOCK = "vuvudazid:show-browser-dock";

type Media = { url: string; name: string } | { error: string; name: string };

export function useLinkOpener(projectId: string, agentId: string, local: boolean): { open: (href: string) => void; viewer: ReactNode } {
  const [media, setMedia] = useState<Media | null>(null);
  const open = useCallback(
    (href: string) => {
      const kind = linkKind(href);
      const path = linkPath(href);
      if (kind === "web") desktop.openUrl(href).catch(() => log.warn("ui.open_url_failed", {}));
      else if (!local) {
        if (kind !== "html") return;
        agents("gui_serve_html", { projectId, agentId, path }).then(
          (url) => {
            if (typeof url !== "string" || !url) return;
            dockDispatch(agentId, { type: "openLink", url, id: crypto.randomUUID() });
            window.dispatchEvent(new CustomEvent(SHOW_BROWSER_DOCK, { detail: { agentId } }));
          },
          (e) => log.warn("ui.serve_html_failed", { error: errorText(e) }),
        );
      }
      else if (kind === "html") agents("gui_open_html", { projectId, agentId, path }).catch((e) => log.warn("ui.open_html_failed", { error: errorText(e) }));
      else if (kind === "media") {
        const name = path.split("/").pop() ?? path;
        guiAllowMedia(projectId, agentId, path).then(
          (url) => setMedia({ url, name }),
          (e) => {
            log.warn("ui.allow_media_failed", { error: errorText(e) });
            setMedia({ error: mediaRefusal(errorText(e)), name });
          },
        );
      } else if (kind === "file")
        agents("gui_reveal_path", { projectId, agentId, path: href }).catch(() => log.warn("ui.reveal_path_failed", {}));
    },
    [projectId, agentId, local],
  );
  const viewer = media ? (
    <div className="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && setMedia(null)}>
      <div
        role="dialog"
        aria-modal="true"
        aria-label={media.name}
        className="dialog media-viewer"
        onKeyDown={(e) => e.key === "Escape" && setMedia(null)}
      >
        <h2>{media.name}</h2>
        {"url" in media ? <video src={media.url} controls autoPlay aria-label={media.name} /> : <p role="alert">{media.error}</p>}
        <div className="dialog-actions">
          <button type="button" autoFocus onClick={() => setMedia(null)}>
            Close
          </button>
        </div>
      </div>
    </div>
  ) : null;
  return { open, viewer };
}

function mediaRefusal(word: string): string {
  if (word === "notVideo") return "This file is not a video that can be shown here.";
  if (word === "missing") return "This video is not there.";
  return word;
}

// Paths asked in one check at most (the native side answers false past it).
export const PATHS_PER_CHECK = 64;
export const MISSING_TITLE = "Not found in this agent's folder";
// Links drawn within this long of each other are checked together (a reply
// whose first words are drawn before the rest of its frame's text).
export const CHECK_GATHER_MS = 100;

// The file links of an agent on this PC, checked as their rows are drawn
// (the links of one moment in one check):
// one that names no file there is shown as plain text, not offered to be
// revealed. Answers are kept per path for the pane's life; a failed check
// leaves the links as they are.
export function useFileLinkChecks(projectId: string, agentId: string, local: boolean, root: RefObject<HTMLElement | null>): void {
  const known = useRef(new Map<string, boolean>());
  const asked = useRef(new Set<string>());
  useEffect(() => {
    const el = root.current;
    if (!local || !el) return;
    let live = true;
    const mark = (a: Element, exists: boolean) => {
      a.setAttribute("data-path-state", exists ? "found" : "missing");
      if (exists) return;
      a.removeAttribute("role");
      a.removeAttribute("tabindex");
      a.setAttribute("title", MISSING_TITLE);
    };
    const scan = () => {
      const waiting: string[] = [];
      for (const a of el.querySelectorAll("[data-href]:not([data-path-state])")) {
        const href = a.getAttribute("data-href") ?? "";
        if (linkKind(href) !== "file") continue;
        const got = known.current.get(href);
        if (got !== undefined) mark(a, got);
        else if (!asked.current.has(href) && !waiting.includes(href)) waiting.push(href);
      }
      for (let i = 0; i < waiting.length; i += PATHS_PER_CHECK) {
        const paths = waiting.slice(i, i + PATHS_PER_CHECK);
        for (const p of paths) asked.current.add(p);
        agents("gui_paths_exist", { projectId, agentId, paths }).then(
          (ans) => {
            if (!Array.isArray(ans)) return;
            paths.forEach((p, k) => known.current.set(p, ans[k] === true));
            if (live) scan();
          },
          (e) => {
            for (const p of paths) asked.current.delete(p);
            log.warn("ui.paths_exist_failed", { error: errorText(e) });
          },
        );
      }
    };
    scan();
    let soon: ReturnType<typeof setTimeout> | null = null;
    const mo = new MutationObserver(() => {
      if (soon === null)
        soon = setTimeout(() => {
          soon = null;
          if (live) scan();
        }, CHECK_GATHER_MS);
    });
    mo.observe(el, { childList: true, subtree: true });
    return () => {
      live = false;
      if (soon !== null) clearTimeout(soon);
      mo.disconnect();
    };
  }, [projectId, agentId, local, root]);
}
