import { invoke } from "../shell";
import { brandCard } from "../parts/brand";
import { button, el, setDisabled, setText, show } from "../dom";
import type { AppContext, Screen } from "../context";
import type { PageState, SessionView } from "../types";

export class PairingScreen implements Screen {
  readonly el: HTMLElement;
  private readonly connect: HTMLButtonElement;
  private readonly error = el("p", { className: "error", hidden: true });

  constructor(app: AppContext) {
    this.connect = button("cta", "Connecter cet ordinateur", () => {
      void app.run("pairing", async () => {
        app.set({ session: await invoke<SessionView>("connect_with_browser") });
      });
    });
    this.error.setAttribute("role", "alert");
    this.el = brandCard(
      el("p", { className: "kicker" }, "Application de bureau"),
      el("h1", {}, "Homvale"),
      el(
        "p",
        { className: "lede" },
        "Le coffre-fort documentaire de votre foyer, synchronisé sur cet ordinateur — en ligne comme hors ligne.",
      ),
      this.connect,
      this.error,
      el(
        "p",
        { className: "foot" },
        "Une page Homvale s'ouvre dans votre navigateur pour autoriser cet appareil. Aucun mot de passe n'est transmis à l'application.",
      ),
    );
  }

  update(s: PageState): void {
    const pairing = s.busy === "pairing";
    setDisabled(this.connect, pairing);
    setText(this.connect, pairing ? "Autorisez dans le navigateur…" : "Connecter cet ordinateur");
    show(this.error, s.error !== null);
    setText(this.error, s.error ?? "");
  }
}
