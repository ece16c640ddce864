import { el, setText, shownName, show } from "../dom";
import type { SyncProgress } from "../types";

export function percentOf(p: SyncProgress): number | null {
  if (p.total === null || p.total === undefined || p.total === 0) return null;
  return Math.min(100, Math.round((p.done / p.total) * 100));
}

// The transfer line and its bar, built once: each record only changes texts and the fill's
// width, so the width transition runs between records. Without a record it keeps its place,
// unseen, so that a pass moves nothing below it.
export class ProgressLine {
  readonly el: HTMLElement;
  private readonly label = el("span", { className: "what" });
  // Isolated: a direction mark in a name stays inside it.
  private readonly name = el("bdi", { className: "name" });
  private readonly gap = document.createTextNode("");
  private readonly percent = el("strong");
  private readonly fill = el("div", { className: "fill" });

  constructor() {
    const line = el("p", { className: "line" }, this.label, this.name, this.gap, this.percent);
    this.el = el("div", { className: "progress off" }, line, el("div", { className: "bar" }, this.fill));
  }

  update(p: SyncProgress | null): void {
    this.el.classList.toggle("off", p === null);
    if (!p) {
      this.fill.style.width = "0%";
      return;
    }
    const pct = percentOf(p);
    setText(this.label, `${p.direction === "up" ? "Envoi" : "Réception"} · `);
    setText(this.name, shownName(p.name));
    setText(this.gap, pct === null ? "" : " ");
    setText(this.percent, pct === null ? "" : `${pct} %`);
    show(this.percent, pct !== null);
    const width = `${pct ?? 0}%`;
    if (this.fill.style.width !== width) this.fill.style.width = width;
  }
}
