import { invoke } from "../shell";
import { houseMark } from "../parts/brand";
import { Badge, phaseOf } from "../parts/badge";
import { InfoRow } from "../parts/rows";
import { ProgressLine } from "../parts/progress";
import { ActivityFeed } from "../parts/activity";
import { FolderPicker } from "../parts/folder";
import { mountUpdatePanel } from "../update-slot";
import { button, el, piecesText, setPieces, setDisabled, setText, setTitle, show, shownName } from "../dom";
import { householdKicker, type AppContext, type Screen } from "../context";
import type { PageState, SessionView } from "../types";

export function lastSyncText(lastSync: number | null | undefined): string {
  if (!lastSync) return "jamais";
  return new Date(lastSync * 1000).toLocaleString("fr-FR");
}

export class SyncDashboard implements Screen {
  readonly el: HTMLElement;
  private readonly kicker = el("p", { className: "kicker" });
  private readonly badge = new Badge();
  private readonly folderRow = new InfoRow("Dossier sur cet ordinateur");
  private readonly zoneRow = new InfoRow("Partie du coffre miroitée");
  private readonly lastRow = new InfoRow("Dernière synchronisation");
  private readonly passRow = new InfoRow("Dernière passe");
  private readonly progress = new ProgressLine();
  private readonly sync: HTMLButtonElement;
  private readonly reveal: HTMLButtonElement;
  private readonly change: HTMLButtonElement;
  private readonly disconnect: HTMLButtonElement;
  private readonly error = el("p", { className: "error", hidden: true });
  private readonly feed = new ActivityFeed();
  private readonly picker: FolderPicker;
  private readonly unmountPanel: (() => void) | void;

  constructor(app: AppContext) {
    this.picker = new FolderPicker(app);
    this.sync = button("cta", "Synchroniser maintenant", () => {
      void app.run("sync", async () => {
        await invoke("sync_now");
      });
    });
    this.reveal = button("ghost", "Ouvrir le dossier", () => {
      void app.run("reveal", async () => {
        await invoke("reveal_sync_root");
      });
    });
    this.change = button("ghost", "Changer de dossier…", () => void this.picker.pick(false));
    this.disconnect = button("ghost quiet", "Déconnecter", () => {
      void app.run("disconnect", async () => {
        app.set({ session: await invoke<SessionView>("disconnect") });
      });
    });
    this.error.setAttribute("role", "alert");
    // The update strip mounts itself into the panel's last element.
    const updateHost = el("div", { className: "update-host" });
    const panel = el(
      "main",
      { className: "panel" },
      el(
        "header",
        { className: "head" },
        houseMark(true),
        el("div", { className: "who" }, this.kicker, el("h1", {}, "Coffre synchronisé")),
        this.badge.el,
      ),
      el("div", { className: "rows" }, this.folderRow.el, this.zoneRow.el, this.lastRow.el, this.passRow.el),
      this.progress.el,
      el("div", { className: "actions" }, this.sync, this.reveal, this.change, this.disconnect),
      this.picker.warning,
      this.error,
      this.feed.el,
      updateHost,
    );
    this.el = el("div", { className: "shell wide" }, panel);
    this.unmountPanel = mountUpdatePanel(updateHost);
  }

  // Only the parts that depend on what changed are looked at: a progress record moves the bar
  // and its text, an activity adds its line, a status changes the badge and the lines it names.
  update(s: PageState, changed?: ReadonlySet<keyof PageState>): void {
    const has = (key: keyof PageState) => !changed || changed.has(key);
    const phase = phaseOf(s.status);
    const busy = s.busy !== null;
    if (has("session")) {
      const household = householdKicker(s.session?.org);
      // A long name is broken or cut; the tooltip keeps it whole.
      setPieces(this.kicker, household);
      setTitle(this.kicker, piecesText(household));
      this.folderRow.update(shownName(s.session?.syncRoot || "—"));
      this.zoneRow.update(shownName(s.session?.syncZone || "—"));
    }
    if (has("status")) {
      this.badge.update(phase);
      this.lastRow.update(lastSyncText(s.status?.lastSync));
      // During a pass the last one's outcome stays (rather than leaving and coming back, moving
      // everything below it).
      this.passRow.update(s.lastPass);
      setText(this.sync, phase === "syncing" ? "Synchronisation…" : "Synchroniser maintenant");
    }
    if (has("progress")) this.progress.update(s.progress);
    if (has("status") || has("busy")) setDisabled(this.sync, phase === "syncing" || busy);
    if (has("busy")) {
      setDisabled(this.change, busy);
      setDisabled(this.disconnect, busy);
      this.picker.update(busy);
    }
    if (has("error")) {
      show(this.error, s.error !== null);
      setText(this.error, s.error ?? "");
    }
    if (has("activity")) this.feed.update(s.activity);
  }

  dispose(): void {
    if (this.unmountPanel) this.unmountPanel();
  }
}
