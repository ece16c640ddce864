import { el, setText, show } from "../dom";

// InfoRow: label on the left, value on the right, the value also as its tooltip.
export class InfoRow {
  readonly el: HTMLElement;
  private readonly value: HTMLElement;

  constructor(label: string) {
    this.value = el("span", { className: "value" });
    this.el = el("div", { className: "row" }, el("span", { className: "label" }, label), this.value);
  }

  update(value: string | null): void {
    show(this.el, value !== null);
    if (value === null) return;
    setText(this.value, value);
    if (this.value.title !== value) this.value.title = value;
  }
}
