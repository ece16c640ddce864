// The update strip's model: the application's version and one of eight states, a check now and
// every six hours while the strip is shown, and the install of an offered update followed by
// a restart. It talks only to the shell's app, updater and process plugins.

import type { ShellChannel } from "../channel";

export const CHECK_INTERVAL_MS = 360 * 60 * 1000;

export interface Update {
  version: string;
  rid: number;
}

// Who brings the updates of a copy that does not update itself, as the updater answers it.
export type UpdatedBy = "package" | "build" | "owner";

export type UpdateState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "available"; update: Update }
  | { kind: "current" }
  | { kind: "elsewhere"; by: UpdatedBy }
  | { kind: "error"; message: string }
  | { kind: "installing"; percent: number | null }
  | { kind: "installed" };

export type DownloadEvent =
  | { event: "Started"; data?: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: unknown };

export interface UpdateShell {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  channel<T>(onMessage: (message: T) => void): ShellChannel;
}

function messageOf(e: unknown): string {
  if (e && typeof e === "object" && "message" in e) return String((e as { message: unknown }).message);
  return String(e);
}

export class UpdateChecker {
  version = "";
  state: UpdateState = { kind: "idle" };
  private timer: ReturnType<typeof setInterval> | null = null;
  private generation = 0;
  private installRunning = false;

  constructor(
    private readonly shell: UpdateShell,
    private readonly onChange: () => void,
  ) {}

  get running(): boolean {
    return this.timer !== null;
  }

  // Asks for the version, checks at once, then every six hours until stop().
  start(): void {
    if (this.timer !== null) return;
    this.shell
      .invoke<string>("plugin:app|version")
      .then((v) => {
        this.version = String(v);
        this.onChange();
      })
      .catch(() => {});
    this.timer = setInterval(() => void this.checkNow(), CHECK_INTERVAL_MS);
    void this.checkNow();
  }

  stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  async checkNow(): Promise<void> {
    // While an update installs, a check would bring its button back under the progress.
    if (this.installRunning) return;
    const mine = ++this.generation;
    this.set({ kind: "checking" });
    let next: UpdateState;
    try {
      const reply = await this.shell.invoke<Update | { updatedBy: UpdatedBy } | null>("plugin:updater|check");
      if (reply && "updatedBy" in reply) next = { kind: "elsewhere", by: reply.updatedBy };
      else next = reply ? { kind: "available", update: reply } : { kind: "current" };
    } catch (e) {
      next = { kind: "error", message: messageOf(e) };
    }
    if (mine !== this.generation || this.installRunning) return;
    this.set(next);
  }

  async install(update: Update): Promise<void> {
    if (this.installRunning) return;
    this.installRunning = true;
    ++this.generation;
    let total = 0;
    let received = 0;
    this.set({ kind: "installing", percent: null });
    const channel = this.shell.channel<DownloadEvent>((m) => {
      if (m.event === "Started") {
        total = Number(m.data?.contentLength ?? 0) || 0;
      } else if (m.event === "Progress") {
        received += Number(m.data.chunkLength) || 0;
        const percent = total > 0 ? Math.min(100, Math.round((received / total) * 100)) : null;
        this.set({ kind: "installing", percent });
      } else if (m.event === "Finished") {
        this.set({ kind: "installed" });
      }
    });
    try {
      await this.shell.invoke("plugin:updater|download_and_install", { rid: update.rid, onEvent: channel.id });
      channel.close();
      await this.shell.invoke("plugin:process|restart");
    } catch (e) {
      this.set({ kind: "error", message: messageOf(e) });
    } finally {
      channel.close();
      this.installRunning = false;
    }
  }

  private set(state: UpdateState): void {
    this.state = state;
    this.onChange();
  }
}
