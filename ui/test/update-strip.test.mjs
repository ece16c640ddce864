// The update strip in headless Chromium with a fake clock and a scripted shell.
import { test, before, after, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const SIX_HOURS = 360 * 60 * 1000;
const FLAGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];

let bundle, profile, context, page;

before(async () => {
  const out = await build({
    configFile: false,
    logLevel: "warn",
    root: path.join(here, ".."),
    build: {
      write: false,
      target: "es2022",
      lib: { entry: path.join(here, "update-harness.ts"), formats: ["iife"], name: "UpdateHarness" },
    },
  });
  const files = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output);
  bundle = {
    js: files.find((f) => f.type === "chunk").code,
    css: files.filter((f) => f.type === "asset" && f.fileName.endsWith(".css")).map((f) => String(f.source)).join("\n"),
  };
  profile = await mkdtemp(path.join(tmpdir(), "homvale-ui-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: FLAGS,
  });
});

after(async () => {
  await context?.close();
  if (profile) await rm(profile, { recursive: true, force: true });
});

beforeEach(async () => {
  page = await context.newPage();
  await page.clock.install({ time: new Date("2026-12-01T09:00:00Z") });
  await page.setContent('<main class="panel"><div id="panel"></div></main><p id="elsewhere"></p>');
  await page.addStyleTag({ content: bundle.css });
  await page.addScriptTag({ content: bundle.js });
  await page.evaluate(() => harness.stand("plugin:app|version", { ok: "0.3.0" }));
});

afterEach(async () => {
  await page.close();
});

const h = (fn, arg) => page.evaluate(fn, arg);
const text = () => page.locator(".update").innerText();
const checks = async () => (await h(() => harness.calls())).filter((c) => c.cmd === "plugin:updater|check");
const answerCheck = (reply) => h((r) => harness.answer("plugin:updater|check", r), reply);
const button = () => page.locator(".update button");

async function mountWithUpdate() {
  await h(() => harness.mount());
  await answerCheck({ ok: { rid: 7, version: "0.3.1", currentVersion: "0.3.0" } });
}

async function startInstall() {
  await mountWithUpdate();
  await button().click();
  const call = (await h(() => harness.calls())).find((c) => c.cmd === "plugin:updater|download_and_install");
  assert.ok(call, "download_and_install was called");
  assert.equal(call.args.rid, 7);
  return call.args.onEvent;
}

test("each state's text and control", async () => {
  await h(() => harness.mount());
  assert.equal(await text(), "Homvale 0.3.0 · recherche d'une mise à jour…\nVérifier");
  assert.equal(await button().isDisabled(), true);

  await answerCheck({ ok: null });
  assert.equal(await text(), "Homvale 0.3.0 · à jour\nVérifier");
  assert.equal(await button().isDisabled(), false);
  assert.equal(await page.locator(".update .foot").count(), 1);
  assert.equal(await page.locator(".update button.ghost.quiet").count(), 1);

  await button().click();
  assert.equal((await checks()).length, 2);
  await answerCheck({ ok: { rid: 3, version: "0.4.0" } });
  assert.equal(await text(), "Homvale 0.4.0 est disponible — vous avez la 0.3.0.\nMettre à jour et redémarrer");
  assert.equal(await page.locator(".update strong").innerText(), "Homvale 0.4.0");
});

test("a copy that does not update itself says where its updates come from, never « à jour »", async () => {
  const cases = [
    ["package", "Homvale 0.3.0 · mises à jour par le gestionnaire de paquets du système"],
    ["build", "Homvale 0.3.0 · mises à jour par une nouvelle compilation de ses sources"],
    ["owner", "Homvale 0.3.0 · mises à jour par le propriétaire de cette installation"],
  ];
  for (const [updatedBy, shown] of cases) {
    await h(() => harness.mount());
    await answerCheck({ ok: { updatedBy } });
    assert.equal(await text(), `${shown}\nVérifier`, updatedBy);
    assert.equal(await button().isDisabled(), false);
    // Vérifier asks again, and the answer is shown the same.
    await button().click();
    assert.equal(await text(), "Homvale 0.3.0 · recherche d'une mise à jour…\nVérifier");
    await answerCheck({ ok: { updatedBy } });
    assert.equal(await text(), `${shown}\nVérifier`, updatedBy);
    await h(() => harness.unmount());
  }
});

test("installing shows the percentage, capped at 100, then restarts", async () => {
  const ch = await startInstall();
  assert.equal(await text(), "Installation…");
  assert.equal(await page.locator(".update .bar .fill").evaluate((e) => e.style.width), "0%");
  await h(([id]) => harness.send(id, { event: "Started", data: { contentLength: 200 } }), [ch]);
  await h(([id]) => harness.send(id, { event: "Progress", data: { chunkLength: 50 } }), [ch]);
  assert.equal(await text(), "Installation… 25 %");
  assert.equal(await page.locator(".update strong").innerText(), "25 %");
  assert.equal(await page.locator(".update .bar .fill").evaluate((e) => e.style.width), "25%");
  // A server that sends more than it announced never shows more than 100 %.
  await h(([id]) => harness.send(id, { event: "Progress", data: { chunkLength: 400 } }), [ch]);
  assert.equal(await text(), "Installation… 100 %");
  await h(([id]) => harness.send(id, { event: "Finished" }), [ch]);
  assert.equal(await text(), "Homvale 0.3.0\nVérifier");
  await h(() => harness.answer("plugin:updater|download_and_install", { ok: null }));
  const restart = (await h(() => harness.calls())).filter((c) => c.cmd === "plugin:process|restart");
  assert.equal(restart.length, 1);
  assert.deepEqual(await h(() => harness.openChannels()), []);
});

test("a download without a length shows no percentage and an empty bar", async () => {
  const ch = await startInstall();
  await h(([id]) => harness.send(id, { event: "Started", data: {} }), [ch]);
  await h(([id]) => harness.send(id, { event: "Progress", data: { chunkLength: 4096 } }), [ch]);
  await h(([id]) => harness.send(id, { event: "Progress", data: { chunkLength: 4096 } }), [ch]);
  assert.equal(await text(), "Installation…");
  assert.equal(await page.locator(".update strong").count(), 0);
  assert.equal(await page.locator(".update .bar .fill").evaluate((e) => e.style.width), "0%");
});

test("failures end in the error state, and Vérifier tries again", async () => {
  for (const err of [{ code: "network", message: "Réseau indisponible" }, "Command plugin:updater|check not found"]) {
    await h(() => harness.mount());
    await answerCheck({ err });
    assert.equal(await text(), "Homvale 0.3.0 · mise à jour injoignable\nVérifier");
    assert.equal(await button().isDisabled(), false);
    await button().click();
    assert.equal(await text(), "Homvale 0.3.0 · recherche d'une mise à jour…\nVérifier");
    await answerCheck({ ok: null });
    await h(() => harness.unmount());
  }
  // A failed install, and a failed restart.
  for (const failing of ["plugin:updater|download_and_install", "plugin:process|restart"]) {
    await startInstall();
    if (failing === "plugin:process|restart") await h(() => harness.answer("plugin:updater|download_and_install", { ok: null }));
    await h((cmd) => harness.answer(cmd, { err: "signature de la mise à jour invalide" }), failing);
    assert.equal(await text(), "Homvale 0.3.0 · mise à jour injoignable\nVérifier");
    await h(() => harness.unmount());
  }
});

test("a failed version query leaves the version empty", async () => {
  await h(() => harness.stand("plugin:app|version", { err: "no" }));
  await h(() => harness.mount());
  await answerCheck({ ok: null });
  assert.equal(await page.locator(".update .foot").textContent(), "Homvale  · à jour");
});

test("checks every six hours while shown; a periodic check during an install keeps its progress", async () => {
  await h(() => harness.mount());
  await answerCheck({ ok: null });
  await page.clock.runFor(SIX_HOURS - 1000);
  assert.equal((await checks()).length, 1);
  await page.clock.runFor(1000);
  assert.equal((await checks()).length, 2);
  await answerCheck({ ok: { rid: 9, version: "0.3.1" } });
  await button().click();
  const ch = (await h(() => harness.calls())).find((c) => c.cmd === "plugin:updater|download_and_install").args.onEvent;
  await h(([id]) => harness.send(id, { event: "Started", data: { contentLength: 10 } }), [ch]);
  await h(([id]) => harness.send(id, { event: "Progress", data: { chunkLength: 5 } }), [ch]);
  await page.clock.runFor(SIX_HOURS);
  assert.equal(await text(), "Installation… 50 %");
  assert.equal(await page.locator(".update button").count(), 0);
  // A second click cannot start a second install either.
  const installs = (await h(() => harness.calls())).filter((c) => c.cmd === "plugin:updater|download_and_install");
  assert.equal(installs.length, 1);
});

test("a periodic check replaces an offer or an error with its own outcome", async () => {
  await h(() => harness.mount());
  await answerCheck({ ok: { rid: 1, version: "0.3.1" } });
  await page.clock.runFor(SIX_HOURS);
  assert.match(await text(), /recherche d'une mise à jour…/);
  await answerCheck({ err: "down" });
  assert.match(await text(), /mise à jour injoignable/);
  await page.clock.runFor(SIX_HOURS);
  await answerCheck({ ok: null });
  assert.match(await text(), /· à jour/);
});

test("leaving the dashboard stops the timer; coming back checks at once", async () => {
  await h(() => harness.mount());
  await answerCheck({ ok: null });
  // The dashboard replaces its content: the strip goes with it.
  await h(() => document.getElementById("panel").replaceChildren());
  await page.clock.runFor(3 * SIX_HOURS);
  assert.equal((await checks()).length, 1);
  await h(() => harness.mount());
  assert.equal((await checks()).length, 2);
  assert.match(await text(), /recherche d'une mise à jour…/);
  // Unmounting through the returned function stops it too.
  await answerCheck({ ok: null });
  await h(() => harness.unmount());
  await page.clock.runFor(2 * SIX_HOURS);
  assert.equal((await checks()).length, 2);
  assert.equal(await page.locator(".update").count(), 0);
});
