import { chooseFolder, homeDirectory, invoke } from "../shell";
import { button, el, setDisabled, setPieces, show, type Piece } from "../dom";
import { errorCode, errorText, type AppContext } from "../context";
import type { SessionView } from "../types";

const DIALOG_TITLE = "Choisissez le dossier du coffre";
const OTHER_OWNER = "Ce dossier appartient à un autre compte.";

// The account and the zone of the folder's marker in the program's warning "… compte (account ·
// zone). …": they come from a file the user did not make. The warning's own words hold no "("
// before them and no ")" after them.
export function ownerWarning(message: string): Piece[] {
  const open = message.indexOf("(");
  const close = message.lastIndexOf(")");
  if (open < 0 || close < open) return [message];
  const inside = message.slice(open + 1, close);
  const dot = inside.indexOf(" · ");
  const names: Piece[] =
    dot < 0 ? [{ name: inside }] : [{ name: inside.slice(0, dot) }, " · ", { name: inside.slice(dot + 3) }];
  return [message.slice(0, open + 1), ...names, message.slice(close)];
}

// FolderPicker: the folder dialog, `set_sync_root`, and the offer to adopt a folder that another
// account's mirror has marked (AdoptWarning).
export class FolderPicker {
  readonly warning: HTMLElement;
  private readonly explanation = el("p");
  private readonly adoptButton: HTMLButtonElement;
  private adoptable: { path: string; message: string } | null = null;

  constructor(private readonly app: AppContext) {
    this.adoptButton = button("ghost", "Utiliser ce dossier quand même", () => {
      if (this.adoptable) void this.pick(true, this.adoptable.path);
    });
    this.warning = el("div", { className: "warn" }, this.explanation, this.adoptButton);
    this.warning.setAttribute("role", "alert");
    this.warning.hidden = true;
  }

  pick(adopt: boolean, preset?: string): Promise<void> {
    return this.app.run("folder", async () => {
      let path = preset;
      if (path === undefined) {
        const home = await homeDirectory().catch(() => undefined);
        const chosen = await chooseFolder(DIALOG_TITLE, home);
        if (chosen === null) return;
        path = chosen;
      }
      try {
        const session = await invoke<SessionView>("set_sync_root", { path, adopt });
        this.adoptable = null;
        this.app.set({ session });
      } catch (failure) {
        if (errorCode(failure) !== "wrong_owner") throw failure;
        // Not an error on screen: the warning offers the same folder with adopt.
        this.adoptable = { path, message: errorText(failure, OTHER_OWNER) };
      }
    });
  }

  update(busy: boolean): void {
    show(this.warning, this.adoptable !== null);
    if (this.adoptable) setPieces(this.explanation, ownerWarning(this.adoptable.message));
    setDisabled(this.adoptButton, busy);
  }
}
