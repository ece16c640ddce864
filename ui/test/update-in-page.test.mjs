// The update strip inside the built page: the dashboard's last strip; leaving the dashboard
// (disconnecting) stops its checks, and coming back checks at once. Fake clock, scripted channel.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, mkdtempSync, rmSync } from "node:fs";
import { join, extname, dirname } from "node:path";
import { tmpdir } from "node:os";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const dist = process.env.HOMVALE_PAGE_DIST ?? join(here, "..", "test-dist");
const ORIGIN = "http://homvale.test";
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
const SIX_HOURS = 360 * 60 * 1000;
const FULL = { connected: true, username: "marie", org: "Famille Martin", syncRoot: "/home/marie/Coffre", syncZone: "/Documents", spaceCount: 1 };
const OFF = { connected: false, username: null, org: null, syncRoot: null, syncZone: null, spaceCount: 0 };

let profile, context;
before(async () => {
  profile = mkdtempSync(join(tmpdir(), "homvale-strip-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1180, height: 760 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
});
after(async () => {
  await context?.close();
  rmSync(profile, { recursive: true, force: true });
});

function channel(replies) {
  const s = { calls: [], replies, nextId: 1 };
  window.__calls = s.calls;
  window.webkit = {
    messageHandlers: {
      homvale: {
        postMessage(message) {
          const { cmd, args } = JSON.parse(message);
          s.calls.push(cmd);
          if (cmd === "plugin:event|listen") return Promise.resolve(JSON.stringify({ ok: s.nextId++ }));
          const r = s.replies[cmd];
          return Promise.resolve(JSON.stringify(r === undefined ? { err: `Command ${cmd} not found` } : r));
        },
      },
    },
  };
}

test("the strip ends the dashboard, stops when it goes and checks again when it comes back", async () => {
  const page = await context.newPage();
  await page.clock.install({ time: new Date("2026-12-01T09:00:00Z") });
  await page.route(`${ORIGIN}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    const file = path.startsWith("/assets/") ? join(dist, path) : join(dist, "index.html");
    return route.fulfill({ status: 200, body: readFileSync(file), headers: { "content-type": types[extname(file)] } });
  });
  await page.addInitScript(channel, {
    get_session: { ok: FULL },
    get_sync_status: { ok: { phase: "idle", message: null, lastSync: null } },
    "plugin:app|version": { ok: "0.3.0" },
    "plugin:updater|check": { ok: null },
    disconnect: { ok: OFF },
    connect_with_browser: { ok: FULL },
  });
  await page.goto(`${ORIGIN}/`);
  const checks = async () => (await page.evaluate(() => window.__calls)).filter((c) => c === "plugin:updater|check").length;

  const strip = page.locator(".panel .update");
  await strip.getByText("Homvale 0.3.0 · à jour").waitFor();
  assert.equal(await page.locator(".panel > :last-child .update").count(), 1, "the last strip of the panel");
  assert.equal(await checks(), 1);
  await page.clock.runFor(SIX_HOURS);
  assert.equal(await checks(), 2);

  await page.getByRole("button", { name: "Déconnecter", exact: true }).click();
  await page.getByRole("button", { name: "Connecter cet ordinateur", exact: true }).waitFor();
  assert.equal(await page.locator(".update").count(), 0);
  await page.clock.runFor(3 * SIX_HOURS);
  assert.equal(await checks(), 2, "no check once the dashboard has gone");

  await page.getByRole("button", { name: "Connecter cet ordinateur", exact: true }).click();
  await strip.getByText("Homvale 0.3.0 · à jour").waitFor();
  assert.equal(await checks(), 3, "coming back checks at once");
  await page.close();
});
