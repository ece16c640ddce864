import { el, shownName } from "../dom";
import { own } from "../records";
import type { ActivityKind, SyncActivity } from "../types";

export const ActivityLabels: Record<ActivityKind, string> = {
  downloaded: "reçu",
  uploaded: "envoyé",
  moved: "renommé",
  folder: "dossier",
  removed: "supprimé ici",
  pushed: "supprimé du coffre",
  conflict: "conflit — votre version est à côté",
};

export const ACTIVITY_LIMIT = 40;
const EMPTY_FEED =
  "Rien n'a bougé depuis l'ouverture de la fenêtre. Le coffre est relu chaque minute, et à chaque fois que vous touchez au dossier.";

const clock = new Intl.DateTimeFormat("fr-FR", { hour: "2-digit", minute: "2-digit" });

function line(a: SyncActivity): HTMLElement {
  const label = own(ActivityLabels, a.kind);
  const tag = el("span", { className: label ? `tag ${a.kind}` : "tag" }, label ?? a.kind);
  // Isolated: a direction mark in a name stays inside it.
  const name = el("bdi", { className: "name", title: shownName(a.path) }, shownName(a.name));
  const when = new Date(a.at * 1000);
  const valid = !Number.isNaN(when.getTime());
  // A malformed time must not take the feed down with it.
  const at = el("time", { className: "at" }, valid ? clock.format(when) : "");
  if (valid) at.dateTime = when.toISOString();
  return el("li", {}, tag, name, at);
}

// The feed keeps one element per record it has shown: a new record adds one line, the others
// stay as they are.
export class ActivityFeed {
  readonly el: HTMLElement;
  private readonly list = el("ul", { className: "lines" });
  private readonly empty = el("p", { className: "foot" }, EMPTY_FEED);
  private lines = new Map<SyncActivity, HTMLElement>();

  constructor() {
    this.el = el("section", { className: "feed" }, el("p", { className: "kicker" }, "Activité"), this.empty, this.list);
    this.list.hidden = true;
  }

  update(activity: SyncActivity[]): void {
    const records = activity.slice(0, ACTIVITY_LIMIT);
    const next = new Map<SyncActivity, HTMLElement>();
    for (const a of records) next.set(a, this.lines.get(a) ?? line(a));
    for (const [a, node] of this.lines) if (!next.has(a)) node.remove();
    let cursor: ChildNode | null = this.list.firstChild;
    for (const node of next.values()) {
      if (node === cursor) cursor = cursor.nextSibling;
      else this.list.insertBefore(node, cursor);
    }
    this.lines = next;
    const none = records.length === 0;
    this.empty.hidden = !none;
    this.list.hidden = none;
  }
}
