import { el } from "../dom";

const SVG = "http://www.w3.org/2000/svg";
const HOUSE = "M3 21h18M4 21V10l8-6 8 6v11M9 21v-6h6v6";

// The rounded square with the line drawing of a house.
export function houseMark(small = false): HTMLElement {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("width", "26");
  svg.setAttribute("height", "26");
  svg.setAttribute("fill", "none");
  svg.setAttribute("stroke", "currentColor");
  svg.setAttribute("stroke-width", "2");
  svg.setAttribute("stroke-linecap", "round");
  svg.setAttribute("stroke-linejoin", "round");
  svg.setAttribute("aria-hidden", "true");
  const path = document.createElementNS(SVG, "path");
  path.setAttribute("d", HOUSE);
  svg.append(path);
  const mark = el("div", { className: small ? "mark small" : "mark" });
  mark.setAttribute("aria-hidden", "true");
  mark.append(svg);
  return mark;
}

// BrandCard: the full-window background with one centred card, the mark on top.
export function brandCard(...content: Node[]): HTMLElement {
  const card = el("main", { className: "card" }, houseMark(), ...content);
  return el("div", { className: "shell" }, card);
}
