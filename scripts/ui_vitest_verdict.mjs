// A Vitest reporter for scripts/ui_vitest.mjs: the files the run was given,
// each file's end state and the run's unhandled errors, written as JSON to
// the file QUORRIN_UI_VITEST_VERDICT names.
import { writeFileSync } from "node:fs";

export default class UiVitestVerdict {
  specs = [];
  onTestRunStart(specifications) {
    this.specs = specifications.map((s) => s.moduleId);
  }
  onTestRunEnd(modules, errors, reason) {
    const verdict = {
      reason,
      specs: this.specs,
      modules: modules.map((m) => ({ file: m.moduleId, state: m.state() })),
      errors: errors.map((e) => String(e?.message ?? e)),
    };
    writeFileSync(process.env.QUORRIN_UI_VITEST_VERDICT, JSON.stringify(verdict));
  }
}
