// A popup window a page of the dock opened (a `window.open` with a size):
// drawn over the dock's page area at the size it asked for, no bigger than
// the area (the popup's viewport follows), with its title and a close
// button that closes its window. Its page is drawn and used as a tab's is.
import { useEffect, useRef, useState } from "react";
import { agents } from "../client/commands";
import { PageView } from "./PageView";

export type PopupWindow = { label: string; agentId: string; tabId: string; title: string; width: number; height: number };

// Room kept around the popup and for its title bar, in CSS pixels.
const MARGIN = 16;
const TITLE_BAR = 32;

export function PopupView({ agentId, popup, onClose, onUse }: { agentId: string; popup: PopupWindow; onClose: () => void; onUse: () => void }) {
  const layer = useRef<HTMLDivElement>(null);
  const [area, setArea] = useState<{ width: number; height: number } | null>(null);
  useEffect(() => {
    const el = layer.current;
    if (!el) return;
    const read = () => setArea({ width: Math.floor(el.clientWidth), height: Math.floor(el.clientHeight) });
    read();
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(read) : null;
    ro?.observe(el);
    return () => ro?.disconnect();
  }, []);
  const width = area ? Math.max(1, Math.min(popup.width, area.width - 2 * MARGIN)) : popup.width;
  const height = area ? Math.max(1, Math.min(popup.height, area.height - 2 * MARGIN - TITLE_BAR)) : popup.height;
  // The popup's viewport is the drawing's size.
  useEffect(() => {
    if (area && (width !== popup.width || height !== popup.height)) agents("browser_popup_bounds", { label: popup.label, width, height }).catch(() => {});
  }, [area, width, height, popup.label, popup.width, popup.height]);
  const title = popup.title || "Popup";
  return (
    <div className="browser-popup-layer" ref={layer}>
      <section className="browser-popup" role="dialog" aria-label={`Popup: ${title}`} style={{ width }}>
        <header className="browser-popup-bar" style={{ height: TITLE_BAR }}>
          <span className="browser-popup-title">{title}</span>
          <button type="button" className="icon" aria-label="Close popup" onClick={onClose}>
            ×
          </button>
        </header>
        <div className="browser-popup-page" style={{ width, height }}>
          <PageView
            agentId={agentId}
            tabId={popup.label}
            popup
            live={1}
            held={false}
            heldText=""
            notice={null}
            onTakeOver={() => {}}
            onUse={onUse}
            canGoBack={false}
            canGoForward={false}
          />
        </div>
      </section>
    </div>
  );
}
