import type { Piece } from "./dom";
import type { BusyKey, PageState } from "./types";

// What every screen gets from the root: the state, a way to change it, and `run`.
export interface AppContext {
  readonly state: PageState;
  set(patch: Partial<PageState>): void;
  run(key: BusyKey, action: () => Promise<void>): Promise<void>;
}

export interface Screen {
  readonly el: HTMLElement;
  // `changed` names the parts of the state changed since the last update; none: all of them.
  update(state: PageState, changed?: ReadonlySet<keyof PageState>): void;
  dispose?(): void;
}

export const FALLBACK_ERROR = "L'opération a échoué.";

// Error objects of the program carry a French `message`; the shell's own refusals are plain text.
export function errorText(failure: unknown, fallback: string): string {
  if (failure && typeof failure === "object" && typeof (failure as { message?: unknown }).message === "string") {
    return (failure as { message: string }).message;
  }
  return fallback;
}

export function errorCode(failure: unknown): string | null {
  if (failure && typeof failure === "object" && typeof (failure as { code?: unknown }).code === "string") {
    return (failure as { code: string }).code;
  }
  return null;
}

export function householdKicker(org: string | null | undefined): Piece[] {
  return org ? ["Foyer ", { name: org }] : ["Votre foyer"];
}
