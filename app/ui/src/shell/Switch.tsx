// An on/off switch with its accessible name.
export function Switch({ label, on, onChange, disabled }: { label: string; on: boolean; onChange: (v: boolean) => void; disabled?: boolean }) {
  return (
    <button type="button" role="switch" className="switch" aria-label={label} aria-checked={on} disabled={disabled} onClick={() => onChange(!on)}>
      <span />
    </button>
  );
}
