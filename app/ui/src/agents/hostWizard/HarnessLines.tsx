// Which harness is installed and signed in on a host: the add-host dialog's
// lines and the Remote hosts page's, one list.
import { type HarnessLine, harnessLineText, harnessListName } from "./rules";

export function HarnessLines({ label, lines }: { label: string | null; lines: HarnessLine[] }) {
  return (
    <ul className="harness-lines" aria-label={harnessListName(label)}>
      {lines.map((l) => (
        <li key={l.name} data-installed={l.installed ? "1" : "0"}>
          <span aria-hidden="true">{l.installed ? "✓" : "✗"}</span> {harnessLineText(l)}
        </li>
      ))}
    </ul>
  );
}
