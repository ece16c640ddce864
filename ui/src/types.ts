// Records the page receives from the program's commands and events.

export interface SessionView {
  connected: boolean;
  username: string | null;
  org: string | null;
  webdavUrl?: string;
  appUrl?: string;
  deviceName?: string;
  syncRoot: string | null;
  syncZone: string | null;
  notifications?: boolean;
  spaceId?: string | null;
  spaceKind?: string | null;
  spaceCount?: number;
  // Only while unconnected: the keychain's refusal that keeps the paired space so, with what to do.
  keychainError?: string | null;
}

export type SyncPhase = "disabled" | "idle" | "syncing" | "error";

export interface SyncStatus {
  phase: SyncPhase;
  message: string | null;
  lastSync: number | null;
}

export type ActivityKind = "downloaded" | "uploaded" | "moved" | "folder" | "removed" | "pushed" | "conflict";

export interface SyncActivity {
  kind: ActivityKind;
  name: string;
  path: string;
  at: number;
}

export interface SyncProgress {
  name: string;
  direction: "down" | "up";
  done: number;
  total: number | null;
}

export interface ZoneInfo {
  path: string;
  name: string;
  writable: boolean;
}

export type BusyKey = "pairing" | "retry" | "folder" | "zone" | "sync" | "reveal" | "disconnect";

export interface PageState {
  session: SessionView | null;
  status: SyncStatus | null;
  activity: SyncActivity[];
  progress: SyncProgress | null;
  // The outcome of the last finished pass: a pass under way has none of its own, and the
  // last one's stays until it ends.
  lastPass: string | null;
  busy: BusyKey | null;
  error: string | null;
}
