// The document's records as the page reads them (the answer of
// vuvudazid_load and of the commands that edit it); unknown keys are kept.

export type HarnessKind = "claude" | "codex" | "muse";

export type Agent = {
  id: string;
  kind: string;
  label: string;
  createdAt: number;
  order?: number | null;
  important?: boolean;
  preserved?: boolean;
  baselinePending?: boolean;
  uiMode?: string;
  hostId?: string | null;
  claudeSessionId?: string | null;
  clonePath?: string | null;
  browserProfileId?: string | null;
  [k: string]: unknown;
};
export type Project = {
  id: string;
  name: string;
  path: string;
  agents: Agent[];
  tasks?: unknown[];
  available?: boolean;
  promoteIgnoreGlobs?: string[];
  defaultBrowserProfileId?: string | null;
  [k: string]: unknown;
};
export type Host = { id: string; alias: string; label: string };
export type Vuvudazid = { projects: Project[]; tasks?: unknown[]; hosts?: Host[]; browserProfiles?: unknown[] };
