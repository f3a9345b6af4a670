// The agents view's root; its own issue fills it.
export default function AgentsRoot({ active }: { active: boolean }) {
  return (
    <section className="placeholder" aria-label="Agents" data-active={active ? "1" : "0"}>
      <div className="drag" />
      <p>The agents view is not part of this build yet.</p>
    </section>
  );
}
