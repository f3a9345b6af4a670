// A chat agent's composer attachments: files dropped on the window, and
// pictures pasted or dropped into the page. Pictures are uploaded into the
// agent's own folder and wait for the engine's receipt; other files on this
// PC are attached by their path.
import { useCallback, useEffect, useRef, type Dispatch } from "react";
import { agents, errorText, guiUpload, toBytes } from "../client/commands";
import { log } from "../client/log";
import { subscribe } from "../client/listen";
import type { Action } from "./reducer";
import type { ChatState } from "./state";
import { baseName, isImagePath, newUploadId, pastedName, PENDING_PREVIEW_MS, takeDrops } from "./drops";

type Who = { agentId: string; remote: boolean; phase: string };

// An upload on its way, kept until its receipt so that it can go again
// (under the same upload id) when the harness is started again before the
// receipt came. `attempt` tells a superseded try's late failure from the
// current one's.
type InFlight = { name: string; bytes?: Blob; path?: string; attempt: number };

function blobUrl(bytes: Uint8Array, name: string): string {
  const ext = name.slice(name.lastIndexOf(".") + 1).toLowerCase();
  const type = ext === "jpg" || ext === "jpeg" ? "image/jpeg" : `image/${ext}`;
  return URL.createObjectURL(new Blob([bytes as BlobPart], { type }));
}

export function useAttachments(who: Who, state: ChatState, dispatch: Dispatch<Action>) {
  const whoRef = useRef(who);
  whoRef.current = who;
  const stateRef = useRef(state);
  stateRef.current = state;
  const held = useRef<string[]>([]);
  const inflight = useRef(new Map<string, InFlight>());
  const fail = useCallback(
    (name: string, e: unknown) => dispatch({ type: "localNotice", text: `Couldn't attach ${name}: ${errorText(e)}`, at: Date.now() }),
    [dispatch],
  );

  // A dropped picture goes up through the native side, which reads, scales
  // and uploads it; its thumbnail comes back.
  const sendDropped = useCallback(
    async (agentId: string, key: string, attempt: number) => {
      const f = inflight.current.get(key);
      if (!f?.path) return;
      try {
        const a = await agents("attach_dropped_image", { agentId, localPath: f.path, uploadId: key });
        dispatch({ type: "localPreview", key, previewUrl: blobUrl(toBytes(a.thumbnail), a.filename) });
      } catch (e) {
        if (inflight.current.get(key)?.attempt !== attempt) return;
        inflight.current.delete(key);
        dispatch({ type: "localUploadSettled", key });
        fail(f.name, e);
      }
    },
    [dispatch, fail],
  );
  const sendBytes = useCallback(
    (agentId: string, key: string, attempt: number) => {
      const f = inflight.current.get(key);
      if (!f?.bytes) return;
      guiUpload(f.bytes, f.name, agentId, key).catch((e) => {
        if (inflight.current.get(key)?.attempt !== attempt) return;
        inflight.current.delete(key);
        dispatch({ type: "localUploadSettled", key });
        fail(f.name, e);
      });
    },
    [dispatch, fail],
  );

  const attachPath = useCallback(
    async (path: string) => {
      const { agentId, remote } = whoRef.current;
      const name = baseName(path);
      let isDir = false;
      try {
        isDir = (await agents("stat_dropped_file", { localPath: path }))?.isDir === true;
      } catch (e) {
        return fail(name, e);
      }
      if (!isDir && isImagePath(path)) {
        const key = newUploadId();
        inflight.current.set(key, { name, path, attempt: 1 });
        dispatch({ type: "localUploadStarted", key, name, at: Date.now() });
        // Its thumbnail from the file here, while the upload is on its way
        // (the upload's own thumbnail, when it comes first, stays).
        agents("read_attachment_thumbnail", { localPath: path }).then(
          (v) => {
            const p = stateRef.current.pendingAttachments.find((x) => x.key === key);
            if (p && !p.previewUrl) dispatch({ type: "localPreview", key, previewUrl: blobUrl(toBytes(v), name) });
          },
          (e) => log.warn("attachment_thumbnail_failed", { agent: agentId, error: errorText(e) }),
        );
        await sendDropped(agentId, key, 1);
        return;
      }
      // A path on this PC means nothing to a harness on another machine.
      if (remote) return fail(name, "only pictures can be attached to a thread on another machine");
      dispatch({ type: "localAttachPath", path });
    },
    [dispatch, fail, sendDropped],
  );

  const addPaths = useCallback(
    (paths: string[]) => {
      const kept = paths.filter((p) => p !== "");
      if (whoRef.current.phase !== "ready") {
        held.current.push(...kept);
        return;
      }
      for (const p of kept) void attachPath(p);
    },
    [attachPath],
  );

  // Pictures the page holds as bytes: pasted, or dropped from the page's own
  // drag (which carries no paths).
  const addFiles = useCallback(
    (files: File[]) => {
      const { agentId, phase } = whoRef.current;
      for (const f of files) {
        if (!f.type.startsWith("image/")) continue;
        const name = pastedName(f);
        if (phase !== "ready") {
          fail(name, `uploadNotReady:${phase}`);
          continue;
        }
        const key = newUploadId();
        inflight.current.set(key, { name, bytes: f, attempt: 1 });
        dispatch({ type: "localUploadStarted", key, name, previewUrl: URL.createObjectURL(f), at: Date.now() });
        sendBytes(agentId, key, 1);
      }
    },
    [dispatch, fail, sendBytes],
  );

  // After the harness was started again: every upload without its receipt
  // goes again under its own upload id, so a receipt of either try settles
  // the one preview (a second receipt for the id attaches nothing more).
  const resendUnfinished = useCallback((): number => {
    const agentId = whoRef.current.agentId;
    const waiting = new Set(stateRef.current.pendingAttachments.map((p) => p.key));
    let n = 0;
    for (const [key, f] of inflight.current) {
      if (!waiting.has(key)) {
        inflight.current.delete(key);
        continue;
      }
      f.attempt++;
      n++;
      if (f.bytes) sendBytes(agentId, key, f.attempt);
      else void sendDropped(agentId, key, f.attempt);
    }
    if (n > 0) log.info("uploads_resent", { agent: agentId, count: n });
    return n;
  }, [sendBytes, sendDropped]);
  // The machine refused a new harness: nothing will go again.
  const abandonUnfinished = useCallback(() => inflight.current.clear(), []);

  useEffect(() => takeDrops(who.agentId, addPaths), [who.agentId, addPaths]);
  // Paths that came while the session was not ready go once it is.
  const ready = who.phase === "ready";
  useEffect(() => {
    if (!ready || held.current.length === 0) return;
    const paths = held.current;
    held.current = [];
    for (const p of paths) void attachPath(p);
  }, [ready, attachPath]);
  // Uploads that went with a lost engine socket will never be answered.
  useEffect(() => {
    const sub = subscribe<{ agentId?: string; uploadIds?: unknown[] }>("gui:uploads-lost", (p) => {
      if (p?.agentId !== whoRef.current.agentId || !Array.isArray(p.uploadIds)) return;
      log.warn("uploads_lost_with_socket", { agent: p.agentId, count: p.uploadIds.length });
      for (const id of p.uploadIds) if (typeof id === "string") dispatch({ type: "localUploadSettled", key: id });
    });
    return () => sub.unlisten();
  }, [dispatch]);

  // An upload whose receipt never comes stops showing after a while.
  const pending = state.pendingAttachments;
  // Settled uploads (a receipt, a failure, given up) need no second try.
  useEffect(() => {
    const waiting = new Set(pending.map((p) => p.key));
    for (const key of inflight.current.keys()) if (!waiting.has(key)) inflight.current.delete(key);
  }, [pending]);
  useEffect(() => {
    if (pending.length === 0) return;
    const oldest = Math.min(...pending.map((p) => p.at ?? Date.now()));
    const t = setTimeout(() => {
      for (const p of pending)
        if (Date.now() - (p.at ?? 0) >= PENDING_PREVIEW_MS) {
          log.warn("pending_preview_expired", { agent: whoRef.current.agentId });
          dispatch({ type: "localUploadSettled", key: p.key });
        }
    }, Math.max(0, oldest + PENDING_PREVIEW_MS - Date.now()));
    return () => clearTimeout(t);
  }, [pending, dispatch]);

  return { addPaths, addFiles, resendUnfinished, abandonUnfinished };
}

// The images among a paste's or a page drop's files.
export function imageFiles(list: DataTransfer | null): File[] {
  if (!list) return [];
  return Array.from(list.files ?? []).filter((f) => f.type.startsWith("image/"));
}

export function AttachmentTray({ state, dispatch, onAttachImage }: { state: ChatState; dispatch: Dispatch<Action>; onAttachImage: () => void }) {
  const none = state.attachments.length === 0 && state.pendingAttachments.length === 0;
  return (
    <div className="attachment-tray" aria-label="Attachments" role="group">
      {state.pendingAttachments.map((p) => (
        <span key={p.key} className="attachment pending" data-upload-id={p.key}>
          {p.previewUrl && <img src={p.previewUrl} alt="" />}
          <span>{`Uploading ${p.name}…`}</span>
        </span>
      ))}
      {state.attachments.map((path) => (
        <span key={path} className="attachment" title={path}>
          {state.previews[path] && <img src={state.previews[path]} alt="" />}
          <span>{baseName(path)}</span>
          <button type="button" className="icon" aria-label={`Remove ${baseName(path)}`} onClick={() => dispatch({ type: "localDropAttachment", path })}>
            ×
          </button>
        </span>
      ))}
      {none && (
        <button type="button" className="link muted" onClick={onAttachImage}>
          Attach an image by pasting it
        </button>
      )}
    </div>
  );
}
