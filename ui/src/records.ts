import type { SyncActivity, SyncProgress, SyncStatus } from "./types";

// Events and replies come from another process: a payload that is not the record it claims to
// be is dropped before it reaches the state, where it would break every later render.

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

const optional = (v: unknown, type: "string" | "number") => v === undefined || v === null || typeof v === type;

export function isSyncStatus(v: unknown): v is SyncStatus {
  return isObject(v) && typeof v.phase === "string" && optional(v.message, "string") && optional(v.lastSync, "number");
}

export function isSyncActivity(v: unknown): v is SyncActivity {
  return (
    isObject(v) &&
    typeof v.kind === "string" &&
    typeof v.name === "string" &&
    typeof v.path === "string" &&
    typeof v.at === "number"
  );
}

export function isSyncProgress(v: unknown): v is SyncProgress {
  return (
    isObject(v) &&
    typeof v.name === "string" &&
    (v.direction === "down" || v.direction === "up") &&
    typeof v.done === "number" &&
    optional(v.total, "number")
  );
}

// Table lookups by a name from outside: own entries only, never `toString` and the like.
export function own<T>(table: Record<string, T>, key: string): T | undefined {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}
