import { describe, expect, it } from "vitest";
import { encodedSize, imageParts } from "./imageParts";

const bytes = (n: number) => new Uint8Array(n).fill(65);

describe("a Rere Doru turn's pictures", () => {
  it.each([
    [0, 0],
    [1, 4],
    [3, 4],
    [4, 8],
    [9 * 1024 * 1024, 12 * 1024 * 1024],
  ])("%i bytes take %i once encoded", (n, want) => expect(encodedSize(n)).toBe(want));

  it("keeps to the budget: a picture past it is left out and said, a smaller one after it still goes", async () => {
    const sizes: Record<string, number> = { "/c/a.png": 30, "/c/big.jpg": 60, "/c/b.gif": 30 };
    const warned: [string, Record<string, unknown>][] = [];
    const parts = await imageParts(Object.keys(sizes), async (p) => bytes(sizes[p]), (e, f) => warned.push([e, f]), 80);
    expect(parts.map((p) => ("source" in p ? p.source.media_type : null))).toEqual(["image/png", "image/gif"]);
    expect(warned).toEqual([["image_part_over_budget", { path: "/c/big.jpg", bytes: 80, used: 40, budget: 80 }]]);
    // Exactly at the budget still fits.
    expect(await imageParts(["/c/x.png", "/c/y.png"], async () => bytes(30), () => {}, 80)).toHaveLength(2);
  });

  it("leaves out a picture it cannot read and files that are not pictures, and encodes the rest", async () => {
    const warned: string[] = [];
    const parts = await imageParts(
      ["/c/notes.txt", "/c/gone.png", "/c/ok.webp"],
      async (p) => {
        if (p === "/c/gone.png") throw new Error("attachmentMissing");
        return new TextEncoder().encode("hi!");
      },
      (e) => warned.push(e),
    );
    expect(warned).toEqual(["image_part_unavailable"]);
    expect(parts).toEqual([{ type: "image", source: { type: "base64", media_type: "image/webp", data: "aGkh" } }]);
  });
});
