// The terminal font, loaded once per page before any emulator measures it:
// the view waits for both sizes (or gives up after 3 s) and then counts the
// fonts as ready whatever the outcome.
import { useEffect, useState } from "react";
import { FONT_POLL_MS, FONT_WAIT_MS } from "./helpers";

let ready = false;
let waiting: Promise<void> | null = null;

export function terminalFontsReady(): boolean {
  return ready;
}

async function one(size: number): Promise<void> {
  const start = performance.now();
  const listed = () => [...document.fonts].some((f) => f.family.replace(/"/g, "") === "QuorrinMono");
  while (!listed() && performance.now() - start < FONT_WAIT_MS) await new Promise((r) => setTimeout(r, FONT_POLL_MS));
  try {
    await document.fonts.load(`${size}px "QuorrinMono"`);
  } catch (e) {
    console.warn("terminal font load failed", e);
  }
  await document.fonts.ready;
  const ms = Math.round(performance.now() - start);
  console.info(listed() ? `terminal font loaded in ${ms} ms` : `terminal font missing after ${ms} ms`);
}

export function ensureTerminalFontsLoaded(): Promise<void> {
  if (!waiting)
    waiting = Promise.all([one(12), one(24)]).then(() => {
      ready = true;
    });
  return waiting;
}

// Whether the terminal font is ready (loaded, or given up on), for a view
// that builds its emulator only then.
export function useTerminalFontsReady(): boolean {
  // Loaded ahead (the view's code was fetched with it): no render waits.
  const [fontsReady, setFontsReady] = useState(ready);
  useEffect(() => {
    let live = true;
    void ensureTerminalFontsLoaded().then(() => live && setFontsReady(true));
    return () => {
      live = false;
    };
  }, []);
  return fontsReady;
}
