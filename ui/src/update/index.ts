// The update strip as one component: mountUpdateStrip(container) appends the strip, starts its
// checks and returns the function that removes it. The periodic check also ends by itself once
// the strip has left the document (the dashboard went away).

import "./update.css";
import { openChannel } from "../channel";
import { invoke } from "../shell";
import { UpdateChecker, type UpdateShell } from "./UpdateChecker";
import { renderUpdatePanel } from "./UpdatePanel";

export { CHECK_INTERVAL_MS, UpdateChecker } from "./UpdateChecker";
export type { Update, UpdateShell, UpdateState } from "./UpdateChecker";

export const desktopShell: UpdateShell = { invoke, channel: openChannel };

export function mountUpdateStrip(container: HTMLElement, shell: UpdateShell = desktopShell): () => void {
  const strip = document.createElement("div");
  strip.className = "update";
  container.append(strip);
  let stopped = false;
  // The host may be built before it is put in the document: the strip has gone only once it
  // has been in the document and is no longer.
  let shown = false;
  const gone = () => {
    if (strip.isConnected) shown = true;
    return shown && !strip.isConnected;
  };
  const checker = new UpdateChecker(shell, () => {
    if (stopped) return;
    if (gone()) return unmount();
    renderUpdatePanel(strip, checker);
  });
  // Watches for the strip leaving the document, however the page removes it.
  const observer = new MutationObserver(() => {
    if (gone()) unmount();
  });
  function unmount() {
    if (stopped) return;
    stopped = true;
    checker.stop();
    observer.disconnect();
    strip.remove();
  }
  observer.observe(document.body, { childList: true, subtree: true });
  renderUpdatePanel(strip, checker);
  checker.start();
  return unmount;
}
