// Small helpers for building elements once and changing them in place afterwards.

type Props = Partial<{ className: string; type: string; title: string; hidden: boolean; id: string }>;

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: Props = {},
  ...children: (Node | string)[]
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  Object.assign(node, props);
  node.append(...children);
  return node;
}

export function button(className: string, label: string, onClick: () => void): HTMLButtonElement {
  const b = el("button", { className, type: "button" }, label);
  b.addEventListener("click", onClick);
  return b;
}

// Writes only on change, so that a frequent update leaves untouched nodes alone.
export function setText(node: Node, text: string): void {
  if (node.textContent !== text) node.textContent = text;
}

// Embedding, override and isolate controls inside a name are shown as a replacement mark: an
// override would otherwise make "facture\u202Efdp.exe" read as a PDF.
const DIRECTION_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;
export function shownName(name: string): string {
  return name.replace(DIRECTION_CONTROLS, "\uFFFD");
}

// A text with names from outside in it: the texts as they stand, each name isolated from the
// text around it, its direction controls shown as marks.
export type Piece = string | { name: string };

const shownPieces = new WeakMap<Node, string>();

// Writes only on change, like setText.
export function setPieces(node: HTMLElement, pieces: Piece[]): void {
  const key = JSON.stringify(pieces);
  if (shownPieces.get(node) === key) return;
  shownPieces.set(node, key);
  node.replaceChildren(...pieces.map((p) => (typeof p === "string" ? p : el("bdi", {}, shownName(p.name)))));
}

// The same text flat, for a tooltip: the names' direction controls shown as marks.
export function piecesText(pieces: Piece[]): string {
  return pieces.map((p) => (typeof p === "string" ? p : shownName(p.name))).join("");
}

export function setDisabled(b: HTMLButtonElement, disabled: boolean): void {
  if (b.disabled !== disabled) b.disabled = disabled;
}

export function show(node: HTMLElement, shown: boolean): void {
  if (node.hidden === shown) node.hidden = !shown;
}

export function setClass(node: HTMLElement, className: string): void {
  if (node.className !== className) node.className = className;
}

export function setTitle(node: HTMLElement, title: string): void {
  if (node.title !== title) node.title = title;
}
