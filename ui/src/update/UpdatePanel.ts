// Draws the update strip from the checker's state: one row of text and one control.

import type { UpdateChecker, UpdatedBy } from "./UpdateChecker";

function el<K extends keyof HTMLElementTagNameMap>(tag: K, className?: string, text?: string) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

const suffixes: Partial<Record<string, string>> = {
  checking: " · recherche d'une mise à jour…",
  current: " · à jour",
  error: " · mise à jour injoignable",
};

// A copy that does not update itself: where its updates come from, instead of " · à jour".
const updatedBy: Record<UpdatedBy, string> = {
  package: " · mises à jour par le gestionnaire de paquets du système",
  build: " · mises à jour par une nouvelle compilation de ses sources",
  owner: " · mises à jour par le propriétaire de cette installation",
};

export function renderUpdatePanel(strip: HTMLElement, checker: UpdateChecker): void {
  const s = checker.state;
  const nodes: Node[] = [];
  if (s.kind === "available") {
    const text = el("span", "update-text");
    text.append(el("strong", undefined, `Homvale ${s.update.version}`), ` est disponible — vous avez la ${checker.version}.`);
    const button = el("button", "cta", "Mettre à jour et redémarrer");
    button.type = "button";
    button.addEventListener("click", () => void checker.install(s.update));
    nodes.push(text, button);
  } else if (s.kind === "installing") {
    const text = el("span", "update-text", "Installation…");
    if (s.percent !== null) text.append(" ", el("strong", undefined, `${s.percent} %`));
    const bar = el("div", "bar");
    const fill = el("div", "fill");
    fill.style.width = `${s.percent ?? 0}%`;
    bar.append(fill);
    nodes.push(text, bar);
  } else {
    const suffix = s.kind === "elsewhere" ? (updatedBy[s.by] ?? "") : (suffixes[s.kind] ?? "");
    const text = el("span", "foot", `Homvale ${checker.version}${suffix}`);
    const button = el("button", "ghost quiet", "Vérifier");
    button.type = "button";
    button.disabled = s.kind === "checking";
    button.addEventListener("click", () => void checker.checkNow());
    nodes.push(text, button);
  }
  strip.replaceChildren(...nodes);
}
