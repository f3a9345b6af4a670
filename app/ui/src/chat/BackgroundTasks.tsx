// "Background tasks" under the conversation: sub-agents and background
// work with their states; a task in doubt is flagged until the user says
// they know about it.
import { useState } from "react";
import type { Task } from "./state";
import { shownTasks, taskView } from "./tasks";

export function BackgroundTasks({ tasks }: { tasks: readonly Task[] }) {
  const [known, setKnown] = useState<ReadonlySet<string>>(new Set());
  const shown = shownTasks(tasks);
  if (shown.length === 0) return null;
  return (
    <details className="background-tasks">
      <summary>{`Background tasks (${shown.length})`}</summary>
      <ul aria-label="Background tasks">
        {shown.map((t) => {
          const v = taskView(t);
          const flagged = v.warn && !known.has(t.toolUseId);
          return (
            <li key={t.toolUseId} data-state={v.state} className={flagged ? "flagged" : undefined}>
              <span className="task-name">{t.description || t.subagentType || t.taskType}</span> <span className="task-state">{v.state}</span>
              {v.explanation && <p className="muted task-explain">{v.explanation}</p>}
              {flagged && (
                <button type="button" onClick={() => setKnown((k) => new Set(k).add(t.toolUseId))}>
                  I know about this one — stop flagging it
                </button>
              )}
            </li>
          );
        })}
      </ul>
    </details>
  );
}
