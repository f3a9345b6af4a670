// Readers of command answers more than one view takes apart.

// The paths of gui_list_files' answer (a list of paths or of entries with
// one, bare or under "files").
export function asFileList(v: unknown): string[] {
  const arr = Array.isArray(v) ? v : Array.isArray((v as { files?: unknown } | null)?.files) ? (v as { files: unknown[] }).files : [];
  return arr.map((x) => (typeof x === "string" ? x : typeof (x as { path?: unknown })?.path === "string" ? (x as { path: string }).path : null)).filter((x): x is string => x !== null);
}
