// The pictures of a Rere Doru turn travel inside the turn, base64-encoded.
// A turn carries at most 12 MiB of them once encoded; a picture that would
// take it past that is left out (and said in the log), the rest still go.
import type { ContentPart } from "./harness";
import { isImagePath } from "./drops";

export const IMAGE_PART_BUDGET = 12 * 1024 * 1024;

// The encoded size of n bytes: 4 for every 3, the last group padded.
export function encodedSize(n: number): number {
  return Math.ceil(n / 3) * 4;
}

const TYPES: Record<string, string> = { png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", gif: "image/gif", webp: "image/webp", bmp: "image/bmp" };

export function mediaType(path: string): string | null {
  const ext = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
  return TYPES[ext] ?? null;
}

function base64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

type Warn = (event: string, fields: Record<string, string | number>) => void;

// The image parts of the attachments, in their order. A picture that cannot
// be read is left out; the turn goes without it.
export async function imageParts(paths: readonly string[], read: (path: string) => Promise<Uint8Array>, warn: Warn, budget = IMAGE_PART_BUDGET): Promise<ContentPart[]> {
  const out: ContentPart[] = [];
  let used = 0;
  for (const path of paths) {
    const type = isImagePath(path) ? mediaType(path) : null;
    if (!type) continue;
    let bytes: Uint8Array;
    try {
      bytes = await read(path);
    } catch (e) {
      warn("image_part_unavailable", { path, error: e instanceof Error ? e.message : String(e) });
      continue;
    }
    const size = encodedSize(bytes.length);
    if (used + size > budget) {
      warn("image_part_over_budget", { path, bytes: size, used, budget });
      continue;
    }
    used += size;
    out.push({ type: "image", source: { type: "base64", media_type: type, data: base64(bytes) } });
  }
  return out;
}
