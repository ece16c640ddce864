// Runs the built page in headless Chromium with a scripted stand-in of the program's command
// channel: the same WebKit message-handler shape and event callback the window shell provides.
import { readFileSync, readdirSync } from "node:fs";
import { join, extname, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const dist = process.env.HOMVALE_PAGE_DIST ?? join(here, "..", "test-dist");
const policy = readFileSync(join(here, "..", "..", "config", "csp.txt"), "utf8").trim();
const ORIGIN = "http://homvale.test";
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

export function assetFiles() {
  return readdirSync(join(dist, "assets")).map((f) => join(dist, "assets", f));
}

// Installed before the page's own script: every call is recorded; replies come from `replies`
// (kept) or `queued` (used once, first); the reply "hold" waits until the test releases it.
function installStandin(initial) {
  const s = { calls: [], replies: { ...initial }, queued: {}, held: [], listeners: [], nextId: 1 };
  s.emit = (event, payload) => {
    for (const l of s.listeners)
      if (l.event === event) window.__homvaleShellEvent(l.handler, { event, id: l.id, payload });
  };
  s.release = (cmd, envelope) => {
    const i = s.held.findIndex((h) => h.cmd === cmd);
    if (i < 0) throw new Error(`nothing held for ${cmd}`);
    const [h] = s.held.splice(i, 1);
    h.resolve(JSON.stringify(envelope));
  };
  // Kept apart from the page's own: a test may take the page's frames away.
  s.frame = window.requestAnimationFrame.bind(window);
  window.__standin = s;
  window.webkit = {
    messageHandlers: {
      homvale: {
        postMessage(message) {
          const { cmd, args } = JSON.parse(message);
          s.calls.push({ cmd, args });
          if (cmd === "plugin:event|listen") {
            const id = s.nextId++;
            s.listeners.push({ event: args.event, handler: args.handler, id });
            return Promise.resolve(JSON.stringify({ ok: id }));
          }
          if (cmd === "plugin:event|unlisten") {
            s.listeners = s.listeners.filter((l) => l.id !== args.eventId);
            return Promise.resolve(JSON.stringify({ ok: null }));
          }
          const q = s.queued[cmd];
          let envelope = q && q.length ? q.shift() : s.replies[cmd];
          if (envelope === undefined) envelope = { err: `Command ${cmd} not found` };
          if (envelope === "hold") return new Promise((resolve) => s.held.push({ cmd, args, resolve }));
          return Promise.resolve(JSON.stringify(envelope));
        },
      },
    },
  };
}

export class Harness {
  async start() {
    this.profile = mkdtempSync(join(tmpdir(), "homvale-page-"));
    this.context = await chromium.launchPersistentContext(this.profile, {
      executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
      headless: true,
      viewport: { width: 1180, height: 760 },
      locale: "fr-FR",
      timezoneId: "Europe/Paris",
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
    for (const p of this.context.pages()) await p.close();
  }

  async stop() {
    await this.context?.close();
    if (this.profile) rmSync(this.profile, { recursive: true, force: true });
  }

  // A fresh page with the stand-in's initial replies; `html` may rewrite the document.
  async open(replies = {}, { viewport, html } = {}) {
    const page = await this.context.newPage();
    if (viewport) await page.setViewportSize(viewport);
    page.problems = [];
    page.on("pageerror", (e) => page.problems.push(e.message));
    page.on("console", (m) => {
      if (m.type() === "error") page.problems.push(m.text());
    });
    await page.route(`${ORIGIN}/**`, (route) => {
      const path = new URL(route.request().url()).pathname;
      let file = join(dist, path);
      if (!path.startsWith("/assets/")) file = join(dist, "index.html");
      let body = readFileSync(file);
      const type = types[extname(file)] ?? "application/octet-stream";
      if (html && type === "text/html") body = html(body.toString());
      return route.fulfill({ status: 200, body, headers: { "content-type": type, "content-security-policy": policy } });
    });
    await page.addInitScript(installStandin, replies);
    await page.goto(`${ORIGIN}/`);
    return page;
  }
}

export const standin = {
  calls: (page, cmd) => page.evaluate((c) => window.__standin.calls.filter((x) => !c || x.cmd === c), cmd),
  // The page draws the program's events with the next frame: resolves once that frame has come.
  emit: (page, event, payload) =>
    page.evaluate(([e, p]) => {
      window.__standin.emit(e, p);
      return new Promise((r) => window.__standin.frame(() => r()));
    }, [event, payload]),
  reply: (page, cmd, envelope) => page.evaluate(([c, e]) => (window.__standin.replies[c] = e), [cmd, envelope]),
  queue: (page, cmd, ...envelopes) =>
    page.evaluate(([c, es]) => (window.__standin.queued[c] = [...(window.__standin.queued[c] ?? []), ...es]), [
      cmd,
      envelopes,
    ]),
  release: (page, cmd, envelope) => page.evaluate(([c, e]) => window.__standin.release(c, e), [cmd, envelope]),
  held: (page) => page.evaluate(() => window.__standin.held.map((h) => h.cmd)),
};

// Polls until `check` returns a truthy value (or throws its last failure), waiting long enough
// for a headless browser on a loaded machine: a condition met returns at once.
export async function until(check, ms = 30000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw last ?? new Error("condition not met in time");
    await new Promise((r) => setTimeout(r, 25));
  }
}
