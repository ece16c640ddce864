import { setClass, setText, el } from "../dom";
import { own } from "../records";
import type { SyncPhase, SyncStatus } from "../types";

export const StatusBadge: Record<SyncPhase, { dot: string; label: string }> = {
  disabled: { dot: "idle", label: "En attente" },
  idle: { dot: "ok", label: "À jour" },
  syncing: { dot: "run", label: "Synchronisation…" },
  error: { dot: "bad", label: "Synchronisation interrompue" },
};

export function phaseOf(status: SyncStatus | null): SyncPhase {
  const phase = status?.phase;
  return typeof phase === "string" && own(StatusBadge, phase) ? (phase as SyncPhase) : "disabled";
}

export class Badge {
  readonly el = el("span", { className: "badge idle" });

  update(phase: SyncPhase): void {
    const { dot, label } = StatusBadge[phase];
    setClass(this.el, `badge ${dot}`);
    setText(this.el, label);
  }
}
