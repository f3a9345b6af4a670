// A test hook: the page shows one terminal view alone, for the agent that
// the browser tests name in the session storage before the page loads.
// Nothing sets it in the app.
import { StrictMode, Suspense } from "react";
import { createRoot } from "react-dom/client";
import { ShellThemeProvider, ShellZoomProvider } from "../shell/providers";
import { LazyTerminalView } from "./index";

export function mountTerminalForTest(spec: string): void {
  const { agentId, projectId, isRemote } = JSON.parse(spec) as { agentId: string; projectId: string; isRemote?: boolean };
  document.body.setAttribute("data-revealed", "1");
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <ShellThemeProvider>
        <ShellZoomProvider>
          <div style={{ position: "fixed", inset: 0 }}>
            <Suspense fallback={null}>
              <LazyTerminalView agentId={agentId} projectId={projectId} active isRemote={!!isRemote} />
            </Suspense>
          </div>
        </ShellZoomProvider>
      </ShellThemeProvider>
    </StrictMode>,
  );
}
