import "./style.css";
import { WebUiApp } from "./app";

const root = document.getElementById("root");
if (!root) throw new Error("Root element #root introuvable");

new WebUiApp(root).mount();
