import "./style.css";
import { WebUiApp } from "./app";
import { mountUpdateStrip } from "./update";
import { setUpdatePanel } from "./update-slot";

const root = document.getElementById("root");
if (!root) throw new Error("Root element #root introuvable");

setUpdatePanel((host) => mountUpdateStrip(host));
const app = new WebUiApp(root);
app.mount();
// A reload ends this page's subscriptions before the next page makes its own.
window.addEventListener("pagehide", () => app.unmount(), { once: true });
