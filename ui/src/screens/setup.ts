import { invoke } from "../shell";
import { brandCard } from "../parts/brand";
import { FolderPicker } from "../parts/folder";
import { button, el, piecesText, setPieces, setDisabled, setText, setTitle, show, shownName } from "../dom";
import { householdKicker, type AppContext, type Screen } from "../context";
import type { PageState, SessionView, ZoneInfo } from "../types";

const ZONE_LEDE = "Quelle partie du coffre voulez-vous garder sur cet ordinateur ?";
const FOLDER_LEDE =
  "Choisissez le dossier de cet ordinateur qui sera le miroir du coffre. Ce qui entre dans ce dossier monte dans le coffre ; ce qui arrive dans le coffre descend ici.";

export class SetupScreen implements Screen {
  readonly el: HTMLElement;
  private readonly kicker = el("p", { className: "kicker" });
  private readonly lede = el("p", { className: "lede" });
  private readonly choices = el("div", { className: "choices", hidden: true });
  private readonly folder: HTMLButtonElement;
  private readonly error = el("p", { className: "error", hidden: true });
  private readonly picker: FolderPicker;
  private zones: ZoneInfo[] | null = null;
  private zoneButtons: { zone: ZoneInfo; button: HTMLButtonElement }[] = [];
  private shownZone: string | null | undefined = undefined;
  private disposed = false;

  constructor(private readonly app: AppContext) {
    this.picker = new FolderPicker(app);
    this.folder = button("cta", "Choisir le dossier…", () => void this.picker.pick(false));
    this.error.setAttribute("role", "alert");
    this.el = brandCard(
      this.kicker,
      el("h1", {}, "Mettons le coffre en place"),
      this.lede,
      this.choices,
      this.folder,
      this.picker.warning,
      this.error,
      el(
        "p",
        { className: "foot" },
        "Rien n'est envoyé tant que vous n'avez pas choisi. Vos fichiers restent sur cette machine.",
      ),
    );
  }

  // The zone list, and the zone itself when only one can be written: no click, no busy state.
  private async loadZones(): Promise<void> {
    try {
      const zones = await invoke<ZoneInfo[]>("list_zones");
      if (this.disposed) return;
      this.setZones(Array.isArray(zones) ? zones : []);
      const writable = this.writable();
      if (writable.length === 1) {
        const session = await invoke<SessionView>("set_sync_zone", { path: writable[0].path });
        if (!this.disposed) this.app.set({ session });
      }
    } catch {
      if (!this.disposed) this.setZones([]);
    }
  }

  private setZones(zones: ZoneInfo[]): void {
    this.zones = zones;
    this.zoneButtons = this.writable().map((zone) => ({
      zone,
      button: button("choice", shownName(zone.name), () => {
        void this.app.run("zone", async () => {
          this.app.set({ session: await invoke<SessionView>("set_sync_zone", { path: zone.path }) });
        });
      }),
    }));
    this.choices.replaceChildren(...this.zoneButtons.map((z) => z.button));
    this.update(this.app.state);
  }

  private writable(): ZoneInfo[] {
    return (this.zones ?? []).filter((z) => z.writable === true);
  }

  update(s: PageState): void {
    const zone = s.session?.syncZone || null;
    if (zone !== this.shownZone) {
      this.shownZone = zone;
      if (!zone) void this.loadZones();
    }
    const working = s.busy === "folder" || s.busy === "zone";
    const choosing = !zone && this.writable().length > 1;
    const household = householdKicker(s.session?.org);
    // A long name is broken or cut; the tooltip keeps it whole.
    setPieces(this.kicker, household);
    setTitle(this.kicker, piecesText(household));
    setText(this.lede, choosing ? ZONE_LEDE : FOLDER_LEDE);
    show(this.choices, choosing);
    for (const z of this.zoneButtons) setDisabled(z.button, working);
    show(this.folder, !choosing);
    setText(this.folder, working ? "Un instant…" : "Choisir le dossier…");
    setDisabled(this.folder, working || !zone);
    this.picker.update(s.busy !== null);
    show(this.error, s.error !== null);
    setText(this.error, s.error ?? "");
  }

  dispose(): void {
    this.disposed = true;
  }
}
