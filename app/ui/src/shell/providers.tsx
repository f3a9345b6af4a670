import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { agents } from "../client/commands";
import { errorName, log } from "../client/log";
import { readTheme, writeTheme, type Theme } from "./theme";
import { clampZoom, readZoom, writeZoom, zoomIn, zoomOut } from "./zoom";

type ThemeApi = { theme: Theme; setTheme: (t: Theme) => void; toggleTheme: () => void };
type ZoomApi = { zoom: number; setZoom: (z: number) => void; zoomIn: () => void; zoomOut: () => void; resetZoom: () => void };

const ThemeCtx = createContext<ThemeApi | null>(null);
const ZoomCtx = createContext<ZoomApi | null>(null);

function storage(): Storage {
  return window.localStorage;
}

export function ShellThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setState] = useState<Theme>(() => readTheme(storage()));
  useEffect(() => {
    document.documentElement.classList.toggle("dark", theme === "dark");
    // Claude Code's own theme follows the UI's, from the first frame on.
    agents("claude_set_theme", { theme }).catch((e: unknown) =>
      log.debug("shell.claude-theme-sync-failed", { theme, error: errorName(e) }),
    );
  }, [theme]);
  const setTheme = useCallback((t: Theme) => {
    setState(t);
    writeTheme(storage(), t);
  }, []);
  const api = useMemo(
    () => ({ theme, setTheme, toggleTheme: () => setTheme(theme === "dark" ? "light" : "dark") }),
    [theme, setTheme],
  );
  return <ThemeCtx.Provider value={api}>{children}</ThemeCtx.Provider>;
}

export function ShellZoomProvider({ children }: { children: ReactNode }) {
  const [zoom, setState] = useState<number>(() => readZoom(storage()));
  useEffect(() => {
    document.documentElement.style.setProperty("--shell-zoom", String(zoom));
  }, [zoom]);
  const setZoom = useCallback((z: number) => {
    const c = clampZoom(z);
    setState(c);
    writeZoom(storage(), c);
  }, []);
  const api = useMemo(
    () => ({ zoom, setZoom, zoomIn: () => setZoom(zoomIn(zoom)), zoomOut: () => setZoom(zoomOut(zoom)), resetZoom: () => setZoom(1) }),
    [zoom, setZoom],
  );
  return <ZoomCtx.Provider value={api}>{children}</ZoomCtx.Provider>;
}

export function useShellTheme(): ThemeApi {
  const v = useContext(ThemeCtx);
  if (!v) throw new Error("useShellTheme must be used within a ShellThemeProvider");
  return v;
}

export function useShellZoom(): ZoomApi {
  const v = useContext(ZoomCtx);
  if (!v) throw new Error("useShellZoom must be used within a ShellZoomProvider");
  return v;
}
