// The frame of the chat pane's shell dock: beside the conversation, its
// width a fraction of the pane kept in local storage. The embedded
// terminal goes in its body; until then the body says so.
import { useEffect, useRef, useState } from "react";
import { dockWidth } from "./chips";

const FRACTION_KEY = "quorrin:dockWidthFraction";
function readFraction(): number {
  try {
    const v = Number(localStorage.getItem(FRACTION_KEY));
    return v > 0 && v < 1 ? v : 0.34;
  } catch {
    return 0.34;
  }
}

export function ShellDock({ paneWidth, onClose }: { paneWidth: number; onClose: () => void }) {
  const [fraction, setFraction] = useState(readFraction);
  const width = dockWidth(fraction, paneWidth);
  const drag = useRef<{ x: number; w: number } | null>(null);
  useEffect(() => {
    const move = (e: PointerEvent) => {
      if (!drag.current || paneWidth <= 0) return;
      setFraction(Math.min(0.95, Math.max(0.05, (drag.current.w + drag.current.x - e.clientX) / paneWidth)));
    };
    const up = () => {
      if (!drag.current) return;
      drag.current = null;
      try {
        localStorage.setItem(FRACTION_KEY, String(fraction));
      } catch {
        // kept for this page only
      }
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
    };
  }, [paneWidth, fraction]);
  return (
    <aside className="shell-dock" aria-label="Shell" style={{ width }}>
      <div className="dock-resize" role="separator" aria-orientation="vertical" aria-label="Resize the shell" onPointerDown={(e) => (drag.current = { x: e.clientX, w: width })} />
      <header>
        <span className="muted">Quorrin scratch shell — this agent's vuvudazid.</span>
        <button type="button" className="icon" aria-label="Close the shell" onClick={onClose}>
          ×
        </button>
      </header>
      <p className="muted dock-body">The terminal view is not part of this build yet.</p>
    </aside>
  );
}
