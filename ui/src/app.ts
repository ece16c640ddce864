import { invoke, listen, type UnlistenFn } from "./shell";
import { ACTIVITY_LIMIT } from "./parts/activity";
import { loadingCard } from "./screens/loading";
import { PairingScreen } from "./screens/pairing";
import { SetupScreen } from "./screens/setup";
import { SyncDashboard } from "./screens/dashboard";
import { errorText, FALLBACK_ERROR, type AppContext, type Screen } from "./context";
import { isSyncActivity, isSyncProgress, isSyncStatus } from "./records";
import type { BusyKey, PageState, SessionView, SyncStatus } from "./types";

type ScreenKind = "loading" | "pairing" | "setup" | "dashboard";

export function screenFor(s: PageState): ScreenKind {
  if (!s.session) return "loading";
  if (!s.session.connected) return "pairing";
  if (s.session.syncZone && s.session.syncRoot) return "dashboard";
  return "setup";
}

// WebUiApp: the page's state, the one screen it shows, and the three event subscriptions. A
// screen is built when it comes up and then changed in place on every state change.
export class WebUiApp implements AppContext {
  state: PageState = { session: null, status: null, activity: [], progress: null, busy: null, error: null };
  private kind: ScreenKind | null = null;
  private screen: Screen | null = null;
  private unlisten: Promise<UnlistenFn | null>[] = [];
  // Actions under way, oldest first: busy shows the oldest, and each one removes only itself.
  private running: { key: BusyKey }[] = [];
  // Counts the status events applied, so that a reply asked for before one of them is dropped.
  private statusEvents = 0;

  constructor(private readonly root: HTMLElement) {}

  mount(): void {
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
      if (isSyncActivity(a)) this.set({ activity: [a, ...this.state.activity].slice(0, ACTIVITY_LIMIT) });
    });
    // A transfer outside a pass (a record that came after the pass's last status) is not shown.
    this.subscribe("sync:progress", (progress) => {
      if (isSyncProgress(progress) && this.state.status?.phase === "syncing") this.set({ progress });
    });
  }

  private applyStatus(status: SyncStatus): void {
    this.set(status.phase === "syncing" ? { status } : { status, progress: null });
  }

  unmount(): void {
    for (const u of this.unlisten) void u.then((fn) => fn?.()).catch(() => {});
    this.unlisten = [];
    this.screen?.dispose?.();
    this.screen = null;
    this.kind = null;
    this.root.replaceChildren();
  }

  private subscribe(event: string, handle: (payload: unknown) => void): void {
    this.unlisten.push(listen(event, (e) => handle(e.payload)).catch(() => null));
  }

  set(patch: Partial<PageState>): void {
    this.state = { ...this.state, ...patch };
    this.render();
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
    const kind = screenFor(this.state);
    if (kind !== this.kind || !this.screen) {
      this.screen?.dispose?.();
      this.kind = kind;
      this.screen = this.build(kind);
      this.root.replaceChildren(this.screen.el);
    }
    this.screen.update(this.state);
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
