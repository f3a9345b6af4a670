// What the chat pane asks of the view that holds it: the agents view's
// controller answers it (the pane names no part of that view).
import type { Vuvudazid } from "../client/document";

export type PaneController = {
  get(): { doc: Vuvudazid; facts: { background: ReadonlyMap<string, { running: boolean }> } };
  subscribe(fn: () => void): () => void;
  fail(cmd: string, prefix: string, e: unknown): void;
  reload(): Promise<boolean>;
  renameAgent(projectId: string, agentId: string, label: string, syncSession?: boolean): Promise<void>;
  setModel(projectId: string, agentId: string, model: string | undefined, effort: string | undefined): Promise<void>;
  setTarget(projectId: string, agentId: string, hostId: string | null): Promise<boolean>;
  switchToTerminal(projectId: string, agentId: string): Promise<boolean>;
  // The composer drafts the view keeps.
  ui: {
    subscribe(fn: () => void): () => void;
    draft(agentId: string): string;
    setDraft(agentId: string, text: string): void;
    saveDraft(agentId: string, text: string): boolean;
  };
};
