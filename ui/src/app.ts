import { invoke, listen, type UnlistenFn } from "./shell";
import { ACTIVITY_LIMIT } from "./parts/activity";
import { loadingCard } from "./screens/loading";
import { PairingScreen } from "./screens/pairing";
import { SetupScreen } from "./screens/setup";
import { SyncDashboard } from "./screens/dashboard";
import { errorText, FALLBACK_ERROR, type AppContext, type Screen } from "./context";
import { isSyncActivity, isSyncProgress, isSyncStatus } from "./records";
import type { BusyKey, PageState, SessionView, SyncStatus } from "./types";

declare global {
  interface Window {
    // Renders that changed the screen so far: the page's tests count them against frames.
    __homvaleRenders?: number;
  }
}

// A frame's worth of time, for a hidden window whose web view sends no frames.
const FRAME_MS = 16;

type ScreenKind = "loading" | "pairing" | "setup" | "dashboard";

export function screenFor(s: PageState): ScreenKind {
  if (!s.session) return "loading";
  if (!s.session.connected) return "pairing";
  if (s.session.syncZone && s.session.syncRoot) return "dashboard";
  return "setup";
}

// WebUiApp: the page's state, the one screen it shows, and the three event subscriptions. A
// screen is built when it comes up and then changed in place, only in the parts of the state
// that changed. The program's events change the state at once and the screen at most once a
// frame: a pass sends a hundred progress records a file.
export class WebUiApp implements AppContext {
  state: PageState = { session: null, status: null, activity: [], progress: null, lastPass: null, busy: null, error: null };
  private kind: ScreenKind | null = null;
  private screen: Screen | null = null;
  // The parts of the state changed since the screen was last brought up to date.
  private changed = new Set<keyof PageState>();
  private frame: { request: number; timer: number | null } | null = null;
  private unlisten: Promise<UnlistenFn | null>[] = [];
  // Actions under way, oldest first: busy shows the oldest, and each one removes only itself.
  private running: { key: BusyKey }[] = [];
  // Counts the status events applied, so that a reply asked for before one of them is dropped.
  private statusEvents = 0;

  constructor(private readonly root: HTMLElement) {}

  mount(): void {
    document.addEventListener("visibilitychange", this.onVisibility);
    this.render();
    invoke<SessionView>("get_session").then((session) => this.set({ session }), () => {});
    const asked = this.statusEvents;
    invoke<SyncStatus>("get_sync_status").then((status) => {
      // Every change after the reply was read comes as an event: once one is applied, the reply
      // can only be as new or older.
      if (asked === this.statusEvents && isSyncStatus(status)) this.applyStatus(status);
    }, () => {});
    this.subscribe("sync:status", (status) => {
      if (!isSyncStatus(status)) return;
      this.statusEvents++;
      this.applyStatus(status);
    });
    this.subscribe("sync:activity", (a) => {
      if (isSyncActivity(a)) this.change({ activity: [a, ...this.state.activity].slice(0, ACTIVITY_LIMIT) });
    });
    // A transfer outside a pass (a record that came after the pass's last status) is not shown.
    this.subscribe("sync:progress", (progress) => {
      if (isSyncProgress(progress) && this.state.status?.phase === "syncing") this.change({ progress });
    });
  }

  // Taken as it comes: the screen may see only the last of several statuses, and the outcome of
  // a pass that ended between two frames must not be lost with the others.
  private applyStatus(status: SyncStatus): void {
    const message = status.message ? status.message : null;
    if (status.phase === "syncing") this.change({ status, lastPass: message ?? this.state.lastPass });
    else this.change({ status, progress: null, lastPass: message });
  }

  unmount(): void {
    for (const u of this.unlisten) void u.then((fn) => fn?.()).catch(() => {});
    this.unlisten = [];
    document.removeEventListener("visibilitychange", this.onVisibility);
    this.cancelFrame();
    this.changed.clear();
    this.screen?.dispose?.();
    this.screen = null;
    this.kind = null;
    this.root.replaceChildren();
  }

  private subscribe(event: string, handle: (payload: unknown) => void): void {
    this.unlisten.push(listen(event, (e) => handle(e.payload)).catch(() => null));
  }

  // A change of the page's own (an action, a reply): on screen at once.
  set(patch: Partial<PageState>): void {
    this.patch(patch);
    this.render();
  }

  // A change from an event: on screen with the next frame, with every other one until then.
  private change(patch: Partial<PageState>): void {
    this.patch(patch);
    if (this.frame) return;
    this.frame = { request: requestAnimationFrame(this.draw), timer: null };
    this.onVisibility();
  }

  private patch(patch: Partial<PageState>): void {
    this.state = { ...this.state, ...patch };
    for (const key of Object.keys(patch) as (keyof PageState)[]) this.changed.add(key);
  }

  private readonly draw = (): void => this.render();

  // Hidden, the web view sends no frames: a frame's worth of time stands in for the one asked for.
  private readonly onVisibility = (): void => {
    if (this.frame && this.frame.timer === null && document.visibilityState === "hidden")
      this.frame.timer = window.setTimeout(this.draw, FRAME_MS);
  };

  private cancelFrame(): void {
    if (!this.frame) return;
    cancelAnimationFrame(this.frame.request);
    if (this.frame.timer !== null) clearTimeout(this.frame.timer);
    this.frame = null;
  }

  async run(key: BusyKey, action: () => Promise<void>): Promise<void> {
    const mine = { key };
    this.running.push(mine);
    this.set({ busy: this.running[0].key, error: null });
    try {
      await action();
    } catch (failure) {
      this.set({ error: errorText(failure, FALLBACK_ERROR) });
    } finally {
      this.running.splice(this.running.indexOf(mine), 1);
      this.set({ busy: this.running[0]?.key ?? null });
    }
  }

  private render(): void {
    this.cancelFrame();
    // Drawn already (an action's change took the events' with it): the frame has nothing to do.
    if (this.changed.size === 0 && this.screen) return;
    const kind = screenFor(this.state);
    const changed = this.changed;
    this.changed = new Set();
    if (kind !== this.kind || !this.screen) {
      this.screen?.dispose?.();
      this.kind = kind;
      this.screen = this.build(kind);
      this.root.replaceChildren(this.screen.el);
      // A new screen shows the whole state.
      this.screen.update(this.state);
    } else {
      this.screen.update(this.state, changed);
    }
    window.__homvaleRenders = (window.__homvaleRenders ?? 0) + 1;
  }

  private build(kind: ScreenKind): Screen {
    switch (kind) {
      case "loading":
        return loadingCard();
      case "pairing":
        return new PairingScreen(this);
      case "setup":
        return new SetupScreen(this);
      case "dashboard":
        return new SyncDashboard(this);
    }
  }
}
