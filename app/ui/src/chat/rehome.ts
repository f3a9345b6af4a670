// The composer's attachments when the thread moves to another clone folder
// (another machine): a file inside the old clone has its twin in the new
// one; a file elsewhere stays on the old machine and is lost to the thread;
// a file that was the old clone folder itself is dropped.
export type Rehome = { moved: Record<string, string>; dropped: string[]; lost: string[] };

const trimEnd = (p: string) => p.replace(/[\\/]+$/, "");

export function rehomeAttachments(paths: string[], fromCwd: string, toCwd: string): Rehome {
  const from = trimEnd(fromCwd);
  const to = trimEnd(toCwd);
  const out: Rehome = { moved: {}, dropped: [], lost: [] };
  for (const p of paths) {
    if (p === from || p === `${from}/` || p === `${from}\\`) out.dropped.push(p);
    else if (from && (p.startsWith(`${from}/`) || p.startsWith(`${from}\\`))) {
      // The new place's separator: a Windows clone folder joins with "\".
      const rest = p.slice(from.length + 1).split(/[\\/]/);
      const sep = /^[A-Za-z]:\\|^\\\\/.test(to) ? "\\" : "/";
      out.moved[p] = [to, ...rest].join(sep);
    } else out.lost.push(p);
  }
  return out;
}
