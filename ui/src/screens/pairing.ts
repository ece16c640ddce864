import { invoke } from "../shell";
import { brandCard } from "../parts/brand";
import { button, el, setDisabled, setPieces, setText, show } from "../dom";
import { householdKicker, type AppContext, type Screen } from "../context";
import type { PageState, SessionView } from "../types";

const KICKER = "Application de bureau";
const LEDE = "Le coffre-fort documentaire de votre foyer, synchronisé sur cet ordinateur — en ligne comme hors ligne.";
const FOOT =
  "Une page Homvale s'ouvre dans votre navigateur pour autoriser cet appareil. Aucun mot de passe n'est transmis à l'application.";
// A paired computer whose token the keychain did not give: not a computer to pair again.
const KEYCHAIN_LEDE =
  "Cet ordinateur est déjà associé à votre compte, mais son jeton n'a pas pu être lu dans le trousseau du système.";
const KEYCHAIN_FOOT =
  "Inutile de connecter cet ordinateur à nouveau : une fois le trousseau accessible, « Réessayer » reprend ce compte.";

export class PairingScreen implements Screen {
  readonly el: HTMLElement;
  private readonly kicker = el("p", { className: "kicker" }, KICKER);
  private readonly lede = el("p", { className: "lede" }, LEDE);
  private readonly connect: HTMLButtonElement;
  private readonly retry: HTMLButtonElement;
  private readonly error = el("p", { className: "error", hidden: true });
  private readonly foot = el("p", { className: "foot" }, FOOT);

  constructor(app: AppContext) {
    this.connect = button("cta", "Connecter cet ordinateur", () => {
      void app.run("pairing", async () => {
        app.set({ session: await invoke<SessionView>("connect_with_browser") });
      });
    });
    // The active space taken up again with its token read anew.
    this.retry = button("cta", "Réessayer", () => {
      const id = app.state.session?.spaceId;
      void app.run("retry", async () => {
        app.set({ session: await invoke<SessionView>(id ? "switch_space" : "get_session", id ? { id } : {}) });
      });
    });
    this.error.setAttribute("role", "alert");
    this.el = brandCard(this.kicker, el("h1", {}, "Homvale"), this.lede, this.connect, this.retry, this.error, this.foot);
  }

  update(s: PageState): void {
    const refusal = s.session?.keychainError ?? null;
    const keychain = typeof refusal === "string" && refusal !== "";
    setPieces(this.kicker, keychain ? householdKicker(s.session?.org) : [KICKER]);
    setText(this.lede, keychain ? KEYCHAIN_LEDE : LEDE);
    setText(this.foot, keychain ? KEYCHAIN_FOOT : FOOT);
    show(this.connect, !keychain);
    show(this.retry, keychain);
    const pairing = s.busy === "pairing";
    setDisabled(this.connect, pairing);
    setText(this.connect, pairing ? "Autorisez dans le navigateur…" : "Connecter cet ordinateur");
    const retrying = s.busy === "retry";
    setDisabled(this.retry, retrying);
    setText(this.retry, retrying ? "Nouvel essai…" : "Réessayer");
    // What the keychain said, until a newer failure says more.
    const shown = s.error ?? (keychain ? refusal : null);
    show(this.error, shown !== null);
    setText(this.error, shown ?? "");
  }
}
