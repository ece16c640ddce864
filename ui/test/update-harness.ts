// The update strip alone on a blank page, with a scripted shell: every call waits until the
// test answers it, except those given a standing answer.

import { mountUpdateStrip, type UpdateShell } from "../src/update/index";

interface Call {
  cmd: string;
  args: Record<string, unknown>;
  settle?: { ok?: unknown; err?: unknown };
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

const calls: Call[] = [];
const standing = new Map<string, { ok?: unknown; err?: unknown }>();
const channels = new Map<number, (m: unknown) => void>();
let nextChannel = 1;

const shell: UpdateShell = {
  invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const call: Call = { cmd, args, resolve: resolve as (v: unknown) => void, reject };
      calls.push(call);
      const s = standing.get(cmd);
      if (s) answer(calls.length - 1, s);
    });
  },
  channel<T>(onMessage: (m: T) => void) {
    const id = nextChannel++;
    channels.set(id, onMessage as (m: unknown) => void);
    return { id, close: () => void channels.delete(id) };
  },
};

function answer(index: number, reply: { ok?: unknown; err?: unknown }) {
  const call = calls[index];
  if (!call || call.settle) throw new Error(`no open call ${index}`);
  call.settle = reply;
  if ("err" in reply) call.reject(reply.err);
  else call.resolve(reply.ok ?? null);
}

let unmount: (() => void) | null = null;

const harness = {
  mount() {
    const panel = document.getElementById("panel")!;
    unmount = mountUpdateStrip(panel, shell);
  },
  unmount() {
    unmount?.();
  },
  stand(cmd: string, reply: { ok?: unknown; err?: unknown }) {
    standing.set(cmd, reply);
  },
  calls: () => calls.map((c, i) => ({ i, cmd: c.cmd, args: c.args, open: !c.settle })),
  // Answers the oldest open call of that command.
  answer(cmd: string, reply: { ok?: unknown; err?: unknown }) {
    const i = calls.findIndex((c) => c.cmd === cmd && !c.settle);
    if (i < 0) throw new Error(`no open ${cmd}`);
    answer(i, reply);
  },
  send(id: number, message: unknown) {
    channels.get(id)?.(message);
  },
  openChannels: () => [...channels.keys()],
};

(window as unknown as { harness: typeof harness }).harness = harness;
