import { brandCard } from "../parts/brand";
import { el } from "../dom";
import type { Screen } from "../context";

export function loadingCard(): Screen {
  return { el: brandCard(el("p", { className: "lede" }, "Chargement…")), update() {} };
}
