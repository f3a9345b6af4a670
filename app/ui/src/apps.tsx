// The apps of this page, each with its root, its settings pages and its
// setup gate: the shell (shell/AppShell) draws whichever it is given.
import { lazy } from "react";
import { preloaded, type AppDescriptor, type SetupGate } from "./shell/apps";
import { thisPcGate } from "./setup/gate";
import { warmUp } from "./shell/warmUp";

function AgentsIcon() {
  return (
    <svg viewBox="0 0 24 24" width="22" height="22" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.8">
      <rect x="4" y="5" width="16" height="12" rx="3" />
      <circle cx="9.5" cy="11" r="1.3" fill="currentColor" />
      <circle cx="14.5" cy="11" r="1.3" fill="currentColor" />
      <path d="M12 2.5v2.5M8 20h8" />
    </svg>
  );
}

const loadSettingsPages = () => import("./agents/settings/SettingsPages");
// The four settings pages live in one chunk, warmed as this one is evaluated.
if (import.meta.env.MODE !== "test")
  warmUp(["agents_settings_models", "agents_settings_runtime", "agents_settings_remote_hosts", "agents_settings_browser"], loadSettingsPages);

// This PC's setup checklist: on Windows until its engine exists.
const agentsGate: SetupGate = thisPcGate;

export const APPS: AppDescriptor[] = [
  {
    id: "agents",
    name: "Agents",
    icon: AgentsIcon,
    Root: preloaded(() => import("./agents/AgentsRoot").then((m) => m.firstLayout().then(() => m)), import.meta.env.MODE !== "test"),
    settingsPages: [
      { id: "models", title: "Models & defaults", description: "What a new agent starts with, and the accounts that run each harness.", sections: ["model-providers"] },
      { id: "runtime", title: "Runtime", description: "The tillerd on this computer and the Claude Code version on every device." },
      { id: "remote-hosts", title: "Remote hosts", description: "The machines this computer runs agents on, and how it reaches them." },
      { id: "browser", title: "Browser", description: "Profiles keep separate logins and cookies. Pick one per thread from the browser toolbar." },
    ],
    Settings: lazy(loadSettingsPages),
    setupGate: agentsGate,
  },
];
