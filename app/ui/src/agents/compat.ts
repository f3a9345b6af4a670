// The document's compatibility as the page words it: a document of a newer
// schema, or one the engine cannot back right now, is shown but not saved.
export type Compat =
  | { state: "ok" }
  | { state: "newerSchema"; found: number | null; readable: number | null }
  | { state: "readOnly"; reason: string };

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);

// The answer of vuvudazid_compat or the "agents:vuvudazid-compat" payload;
// null for anything else, so a malformed payload changes nothing.
export function compatOf(p: unknown): Compat | null {
  if (!p || typeof p !== "object") return null;
  const o = p as Record<string, unknown>;
  if (o.state === "ok") return { state: "ok" };
  if (o.state === "newerSchema") return { state: "newerSchema", found: num(o.found), readable: num(o.readable) };
  if (o.state === "readOnly") return { state: "readOnly", reason: typeof o.reason === "string" ? o.reason : "" };
  return null;
}

export type CompatBannerText = { title: string; text: string };

const READ_ONLY_REASONS: Record<string, string> = {
  engineStoreMissing: "Quorrin's thread store is missing — run scripts/engine-store recover",
  engineTooOld: "The engine is older than this app's data — update or clear the engine pin",
  engineMismatch:
    "This vuvudazid was moved into another engine's thread store (its data was copied from another machine). Nothing has been modified.",
};

export function compatBanner(c: Compat | null): CompatBannerText | null {
  if (!c || c.state === "ok") return null;
  if (c.state === "newerSchema")
    return {
      title: "This vuvudazid needs a newer version of the app",
      text: "This vuvudazid was saved by a newer version of the app. Update this app to make changes. Nothing has been modified.",
    };
  return {
    title: "This vuvudazid is read-only",
    text:
      (Object.prototype.hasOwnProperty.call(READ_ONLY_REASONS, c.reason) ? READ_ONLY_REASONS[c.reason] : null) ??
      "Quorrin's engine is not answering, so its thread store cannot be read. Nothing has been modified.",
  };
}
