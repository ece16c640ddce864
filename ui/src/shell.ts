// The page's own client of the desktop shell: commands and events over the WebKit message
// handler "homvale". In the page's main frame the shell's own script marks each message as the
// page's; it answers each message with a JSON envelope {"ok": value} or {"err": value} and calls
// back into the page for events.

type Handler = (event: ShellEvent) => void;

export interface ShellEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

interface ReplyHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ReplyHandler | undefined> };
    __homvaleShellEvent?: (handler: number, event: ShellEvent) => void;
  }
}

const handlers = new Map<number, Handler>();
let nextHandler = 1;

window.__homvaleShellEvent = (handler, event) => {
  const fn = handlers.get(handler);
  if (fn) fn(event);
};

function channel(): ReplyHandler {
  const h = window.webkit?.messageHandlers?.homvale;
  if (!h) throw "canal de commandes indisponible";
  return h;
}

// Resolves with the command's value; rejects with an error object {code, message} or the
// shell's plain-text refusal.
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const raw = await channel().postMessage(JSON.stringify({ cmd, args }));
  const envelope = JSON.parse(String(raw)) as { ok?: T; err?: unknown };
  if ("err" in envelope) throw envelope.err;
  return envelope.ok as T;
}

export type UnlistenFn = () => Promise<void>;

export async function listen<T = unknown>(event: string, cb: (e: ShellEvent<T>) => void): Promise<UnlistenFn> {
  const handler = nextHandler++;
  handlers.set(handler, cb as Handler);
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, handler });
  } catch (e) {
    handlers.delete(handler);
    throw e;
  }
  return async () => {
    handlers.delete(handler);
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}

// The user's home folder, as the folder dialog's starting point.
export function homeDirectory(): Promise<string> {
  return invoke<string>("plugin:path|resolve_directory", { directory: "home" });
}

// One folder, or null when the user cancels.
export async function chooseFolder(title: string, defaultPath?: string): Promise<string | null> {
  const options: Record<string, unknown> = { directory: true, multiple: false, title };
  if (defaultPath) options.defaultPath = defaultPath;
  const chosen = await invoke<unknown>("plugin:dialog|open", { options });
  return typeof chosen === "string" && chosen !== "" ? chosen : null;
}
