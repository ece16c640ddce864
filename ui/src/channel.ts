// A one-call message channel of the shell: the page opens it, passes its id as a command
// argument, and the shell sends messages to it while the command runs (download progress).

declare global {
  interface Window {
    __homvaleShellChannel?: (id: number, message: unknown) => void;
  }
}

export interface ShellChannel {
  readonly id: number;
  close(): void;
}

const channels = new Map<number, (message: unknown) => void>();
let nextChannel = 1;

window.__homvaleShellChannel = (id, message) => {
  const fn = channels.get(id);
  if (fn) fn(message);
};

export function openChannel<T>(onMessage: (message: T) => void): ShellChannel {
  const id = nextChannel++;
  channels.set(id, onMessage as (message: unknown) => void);
  return { id, close: () => void channels.delete(id) };
}
