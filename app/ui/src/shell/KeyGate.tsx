import { useEffect, useState, type ReactNode } from "react";
import { onKeyRefused, windowAddressFile } from "../ipc";

type Props = { missing: boolean; children: ReactNode };

// The page reaches the app only with its window's key. Opened without it
// (an address copied without its "#key=" part), or with a key the app no
// longer knows, it says so and names the file that holds the full address,
// instead of a page whose every call is refused.
export function KeyGate({ missing, children }: Props): ReactNode {
  const [refused, setRefused] = useState(false);
  const [file, setFile] = useState<string | null>(null);
  useEffect(() => (missing ? undefined : onKeyRefused(() => setRefused(true))), [missing]);
  const blocked = missing || refused;
  useEffect(() => {
    if (!blocked) return;
    let live = true;
    void windowAddressFile().then((f) => live && setFile(f));
    return () => {
      live = false;
    };
  }, [blocked]);
  if (!blocked) return children;
  return (
    <div className="fatal" role="alert" aria-label="Window key">
      <p>
        {missing
          ? "This address lacks its window key, so this page cannot reach Quorrin."
          : "Quorrin does not accept this page's window key (the app may have been restarted)."}
      </p>
      {file ? (
        <p>
          The full address, with its key, is in the file <code>{file}</code>. Open that address instead.
        </p>
      ) : (
        <p>Open the address Quorrin printed or wrote when it started, with its key.</p>
      )}
    </div>
  );
}
