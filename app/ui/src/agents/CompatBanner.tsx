// The document's compatibility banner: a newer-schema or read-only document
// is announced while it lasts (its state followed by DocBanners).
import { type Compat, compatBanner } from "./compat";

export function CompatBanner({ compat }: { compat: Compat | null }) {
  const b = compatBanner(compat);
  if (!b) return null;
  return (
    <div className="update-banner tone-warn compat-banner" role="status" aria-label="Document compatibility">
      <strong>{b.title}</strong>
      <span>{b.text}</span>
    </div>
  );
}
