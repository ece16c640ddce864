import { defineConfig } from "vite";

// One script and one style sheet under /assets/, no inline script: the program embeds them.
export default defineConfig({
  base: "/",
  build: {
    target: "es2022",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    emptyOutDir: true,
  },
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
});
