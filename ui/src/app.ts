import { invoke, listen, type UnlistenFn } from "./shell";
import { ACTIVITY_LIMIT } from "./parts/activity";
import { loadingCard } from "./screens/loading";
import { PairingScreen } from "./screens/pairing";
import { SetupScreen } from "./screens/setup";
import { SyncDashboard } from "./screens/dashboard";
import { errorText, FALLBACK_ERROR, type AppContext, type Screen } from "./context";
import type { BusyKey, PageState, SessionView, SyncActivity, SyncProgress, SyncStatus } from "./types";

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

  constructor(private readonly root: HTMLElement) {}

  mount(): void {
    this.render();
    invoke<SessionView>("get_session").then((session) => this.set({ session }), () => {});
    invoke<SyncStatus>("get_sync_status").then((status) => this.set({ status }), () => {});
    this.subscribe<SyncStatus>("sync:status", (status) =>
      this.set(status?.phase === "syncing" ? { status } : { status, progress: null }),
    );
    this.subscribe<SyncActivity>("sync:activity", (a) =>
      this.set({ activity: [a, ...this.state.activity].slice(0, ACTIVITY_LIMIT) }),
    );
    this.subscribe<SyncProgress>("sync:progress", (progress) => this.set({ progress }));
  }

  unmount(): void {
    for (const u of this.unlisten) void u.then((fn) => fn?.()).catch(() => {});
    this.unlisten = [];
    this.screen?.dispose?.();
    this.screen = null;
    this.kind = null;
    this.root.replaceChildren();
  }

  private subscribe<T>(event: string, handle: (payload: T) => void): void {
    this.unlisten.push(listen<T>(event, (e) => handle(e.payload)).catch(() => null));
  }

  set(patch: Partial<PageState>): void {
    this.state = { ...this.state, ...patch };
    this.render();
  }

  async run(key: BusyKey, action: () => Promise<void>): Promise<void> {
    this.set({ busy: key, error: null });
    try {
      await action();
    } catch (failure) {
      this.set({ error: errorText(failure, FALLBACK_ERROR) });
    } finally {
      this.set({ busy: null });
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
