// An agent pane that fails to render shows this in its place; the rest of
// the view keeps working and "Reload pane" mounts the pane afresh.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { log } from "../client/log";

type State = { failed: boolean; generation: number };

export class PaneBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { failed: false, generation: 0 };

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  componentDidCatch(_e: Error, _info: ErrorInfo): void {
    log.error("ui.render_error", { action: "render_error", component: "AgentPane" });
  }

  render(): ReactNode {
    if (this.state.failed)
      return (
        <div className="fatal">
          <p role="alert">Something went wrong</p>
          <button type="button" onClick={() => this.setState((s) => ({ failed: false, generation: s.generation + 1 }))}>
            Reload pane
          </button>
        </div>
      );
    return (
      <div key={this.state.generation} className="boundary">
        {this.props.children}
      </div>
    );
  }
}
