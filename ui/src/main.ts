import "./style.css";
import { invoke, listen } from "./shell";

interface SessionView {
  connected: boolean;
  username: string | null;
  org: string | null;
}

interface SyncStatus {
  phase: "disabled" | "idle" | "syncing" | "error";
  message: string | null;
  lastSync: number | null;
}

const root = document.getElementById("root");
if (!root) throw new Error("Root element #root introuvable");

const card = document.createElement("main");
card.className = "card";
const title = document.createElement("h1");
title.textContent = "Homvale";
const lede = document.createElement("p");
lede.className = "lede";
lede.textContent = "Chargement…";
const status = document.createElement("p");
status.className = "foot";
card.append(title, lede, status);
root.append(card);

const phases: Record<SyncStatus["phase"], string> = {
  disabled: "En attente",
  idle: "À jour",
  syncing: "Synchronisation…",
  error: "Synchronisation interrompue",
};

function showStatus(s: SyncStatus) {
  status.textContent = phases[s.phase] ?? "";
}

invoke<SessionView>("get_session")
  .then((s) => {
    lede.textContent = s.connected ? `Connecté${s.org ? ` — ${s.org}` : ""}` : "Aucun compte connecté.";
  })
  .catch(() => {});
invoke<SyncStatus>("get_sync_status").then(showStatus).catch(() => {});
listen<SyncStatus>("sync:status", (e) => showStatus(e.payload)).catch(() => {});
