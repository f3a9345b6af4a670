import "./agents/earlyStart";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./style.css";
import { errorName, log } from "./client/log";
import { hasWindowKey } from "./ipc";
import { APPS } from "./apps";
import { AppShell } from "./shell/AppShell";
import { KeyGate } from "./shell/KeyGate";
import { ErrorBoundary } from "./shell/ErrorBoundary";
import { ShellThemeProvider, ShellZoomProvider } from "./shell/providers";

const w = window as Window & { __vuvudazidRejections?: boolean };
if (!w.__vuvudazidRejections) {
  w.__vuvudazidRejections = true;
  window.addEventListener("unhandledrejection", (e) =>
    log.error("ui.unhandled_rejection", { action: "unhandled_rejection", reason: errorName(e.reason) }),
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ErrorBoundary name="App">
      <KeyGate missing={!hasWindowKey}>
        <ShellThemeProvider>
          <ShellZoomProvider>
            <AppShell apps={APPS} />
          </ShellZoomProvider>
        </ShellThemeProvider>
      </KeyGate>
    </ErrorBoundary>
  </StrictMode>,
);
