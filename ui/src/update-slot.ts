// The dashboard's last element hosts the update strip. Its module registers how to mount itself
// (and how to leave) before the page starts; without one the host stays empty.

export type PanelMount = (host: HTMLElement) => (() => void) | void;

let mountPanel: PanelMount | null = null;

export function setUpdatePanel(mount: PanelMount): void {
  mountPanel = mount;
}

export function mountUpdatePanel(host: HTMLElement): (() => void) | void {
  return mountPanel ? mountPanel(host) : undefined;
}
