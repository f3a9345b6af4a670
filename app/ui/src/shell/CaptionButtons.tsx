import { useEffect, useRef, useState } from "react";
import { agents, desktop } from "../client/commands";
import { subscribe } from "../client/listen";

const quiet = (p: Promise<unknown>) => void p.catch(() => {});

// Windows draws no title bar: these buttons stand in for it, and the
// maximize button's rectangle is told to the native side so it can lay
// its snap-layout overlay over it.
export function CaptionButtons() {
  const [maximized, setMaximized] = useState(false);
  const [hover, setHover] = useState({ hover: false, pressed: false });
  const max = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    const el = max.current;
    const report = () => {
      if (!el) return;
      const r = el.getBoundingClientRect();
      quiet(agents("titlebar_caption_rect", { rect: { x: r.x, y: r.y, width: r.width, height: r.height }, scale: window.devicePixelRatio || 1 }));
    };
    const reread = () => {
      desktop.isMaximized().then((m) => setMaximized(m === true), () => {});
      report();
    };
    const ro = typeof ResizeObserver === "function" ? new ResizeObserver(report) : null;
    if (el) ro?.observe(el);
    window.addEventListener("resize", reread);
    reread();
    const sub = subscribe<{ hover?: boolean; pressed?: boolean }>("titlebar://maximize-hover", (p) =>
      setHover({ hover: p?.hover === true, pressed: p?.pressed === true }),
    );
    return () => {
      ro?.disconnect();
      window.removeEventListener("resize", reread);
      sub.unlisten();
      quiet(agents("titlebar_caption_rect", { rect: null, scale: window.devicePixelRatio || 1 }));
    };
  }, []);

  useEffect(() => {
    const el = max.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    quiet(agents("titlebar_caption_rect", { rect: { x: r.x, y: r.y, width: r.width, height: r.height }, scale: window.devicePixelRatio || 1 }));
  }, [maximized]);

  return (
    <div className="caption">
      <button type="button" aria-label="Minimize" onClick={() => quiet(desktop.minimize())}>
        {"\uE921"}
      </button>
      <button
        ref={max}
        type="button"
        aria-label={maximized ? "Restore" : "Maximize"}
        data-hover={hover.hover ? "1" : undefined}
        data-pressed={hover.pressed ? "1" : undefined}
        onClick={() => quiet(desktop.toggleMaximize().then(() => desktop.isMaximized().then((m) => setMaximized(m === true))))}
      >
        {maximized ? "\uE923" : "\uE922"}
      </button>
      <button type="button" className="close" aria-label="Close" onClick={() => quiet(desktop.close())}>
        {"\uE8BB"}
      </button>
    </div>
  );
}
