// The chat pane's chunk, loaded once, on first need or as soon as the page
// knows that its first pane is a chat (agents/earlyDoc), so the agents view
// finds it there when it draws that pane.
type ChatPaneType = typeof import("./ChatPane").ChatPane;

let loaded: ChatPaneType | null = null;
let loading: Promise<ChatPaneType> | null = null;

export function loadChatPane(): Promise<ChatPaneType> {
  if (!loading) {
    loading = import("./ChatPane").then((m) => (loaded = m.ChatPane));
    // A failed load is tried again by the next pane that mounts.
    loading.catch(() => (loading = null));
  }
  return loading;
}

// The pane, when its chunk has come.
export function chatPaneNow(): ChatPaneType | null {
  return loaded;
}
