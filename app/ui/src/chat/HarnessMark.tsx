// The harness mark beside an agent's name: Rere Doru's is its picture (the
// blue scribble, an asset of the page), the others a dot of their colour.
import museMark from "./assets/muse.png";

export function HarnessMark({ kind, working = false, title }: { kind: string; working?: boolean; title?: string }) {
  const className = `mark mark-${kind}${working ? " working" : ""}`;
  if (kind === "muse") return <img className={className} src={museMark} alt="" aria-hidden="true" title={title} />;
  return <span className={className} aria-hidden="true" title={title} />;
}
