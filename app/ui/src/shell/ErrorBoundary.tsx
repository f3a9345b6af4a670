import { Component, type ErrorInfo, type ReactNode } from "react";
import { log } from "../client/log";

type Props = { name: string; children: ReactNode };
type State = { failed: boolean; generation: number };

// A render error below shows a full-window fallback; reset remounts the
// children under a fresh key.
export class ErrorBoundary extends Component<Props, State> {
  state: State = { failed: false, generation: 0 };

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  componentDidCatch(_e: Error, _info: ErrorInfo): void {
    log.error("ui.render_error", { action: "render_error", component: this.props.name });
  }

  reset = (): void => this.setState((s) => ({ failed: false, generation: s.generation + 1 }));

  render(): ReactNode {
    if (this.state.failed) {
      return (
        <div className="fatal">
          <p role="alert">Something went wrong</p>
          <button type="button" onClick={() => window.location.reload()}>
            Reload
          </button>
        </div>
      );
    }
    return <div key={this.state.generation} className="boundary">{this.props.children}</div>;
  }
}
