import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, existsSync, mkdirSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants } from "node:zlib";
import { Harness, standin, until, assetFiles } from "./harness.mjs";

const h = new Harness();
before(() => h.start());
after(() => h.stop());

const OFF = { connected: false, username: null, org: null, syncRoot: null, syncZone: null, spaceCount: 0 };
const SETUP = { connected: true, username: "marie", org: "Famille Martin", syncRoot: null, syncZone: null, spaceCount: 1 };
const ZONED = { ...SETUP, syncZone: "/Documents" };
const FULL = { ...ZONED, syncRoot: "/home/marie/Coffre" };
const LOCKED =
  "Trousseau système inaccessible : le trousseau est verrouillé et n'a pas été déverrouillé (sa demande de mot de passe n'a pas pu s'ouvrir ou a été refusée). Déverrouillez votre trousseau, puis réessayez ; sans écran, démarrez-en un déverrouillé comme l'explique le README.";
const REFUSED = { ...OFF, username: "marie", org: "Famille Martin", spaceId: "sp-1", spaceCount: 1, keychainError: LOCKED };
const IDLE = { phase: "idle", message: "2 fichiers reçus", lastSync: 1765830000 };
const SYNCING = { phase: "syncing", message: null, lastSync: 1765830000 };
const HOME = "/home/marie";

const ZONE_LEDE = "Quelle partie du coffre voulez-vous garder sur cet ordinateur ?";
const FOLDER_LEDE =
  "Choisissez le dossier de cet ordinateur qui sera le miroir du coffre. Ce qui entre dans ce dossier monte dans le coffre ; ce qui arrive dans le coffre descend ici.";

const ok = (value) => ({ ok: value });
const fail = (code, message) => ({ err: { code, message } });
const text = (page, selector) => page.locator(selector).innerText();
const visibleText = (page, selector) =>
  page.locator(selector).evaluateAll((els) => els.filter((e) => e.offsetParent !== null).map((e) => e.textContent));
const btn = (page, name) => page.getByRole("button", { name, exact: true });
const enabled = (page, name) => btn(page, name).isEnabled();

function dashboard(extra = {}) {
  return { get_session: ok(FULL), get_sync_status: ok(IDLE), ...extra };
}

describe("start", () => {
  test("asks for the session and status once, listens to the three events, keeps the loading card on failure", async () => {
    const page = await h.open({ get_session: { err: "Command get_session not found" }, get_sync_status: fail("other", "x") });
    await until(async () => (await standin.calls(page, "plugin:event|listen")).length === 3);
    const listened = (await standin.calls(page, "plugin:event|listen")).map((c) => c.args.event).sort();
    assert.deepEqual(listened, ["sync:activity", "sync:progress", "sync:status"]);
    assert.equal((await standin.calls(page, "get_session")).length, 1);
    assert.equal((await standin.calls(page, "get_sync_status")).length, 1);
    assert.equal(await text(page, "#root .lede"), "Chargement…");
    assert.equal(await page.locator("#root .card .mark svg path").getAttribute("d"), "M3 21h18M4 21V10l8-6 8 6v11M9 21v-6h6v6");
    assert.equal(await page.locator("#root .mark").getAttribute("aria-hidden"), "true");
    assert.deepEqual(page.problems, [], "no policy violation or script error");
    await page.close();
  });

  test("a document without #root stops with its French text", async () => {
    const page = await h.open({}, { html: (s) => s.replace('<div id="root"></div>', "") });
    await until(() => page.problems.length > 0);
    assert.match(page.problems[0], /Root element #root introuvable/);
    await page.close();
  });

  test("screens follow the session", async () => {
    const page = await h.open({ get_session: "hold" });
    await until(async () => (await standin.held(page)).includes("get_session"));
    await standin.release(page, "get_session", ok(OFF));
    await until(async () => (await text(page, "h1")) === "Homvale");
    assert.equal(await text(page, ".kicker"), "APPLICATION DE BUREAU".toUpperCase());
    assert.equal(await page.locator(".kicker").textContent(), "Application de bureau");
    await page.close();
  });
});

describe("pairing", () => {
  test("the button pairs through the browser and the reply becomes the session", async () => {
    const page = await h.open({ get_session: ok(OFF), connect_with_browser: "hold", list_zones: "hold" });
    await btn(page, "Connecter cet ordinateur").click();
    await until(() => btn(page, "Autorisez dans le navigateur…").isDisabled());
    await standin.release(page, "connect_with_browser", ok(SETUP));
    await until(async () => (await text(page, "h1")) === "Mettons le coffre en place");
    assert.equal(await page.locator(".kicker").textContent(), "Foyer Famille Martin");
    await page.close();
  });

  test("failures: the application's message, or the fallback for the shell's plain text; cleared by the next action", async () => {
    const page = await h.open({ get_session: ok(OFF) });
    await standin.queue(page, "connect_with_browser", fail("network", "Le serveur est injoignable."), {
      err: "invalid args `x` for command `connect_with_browser`",
    }, "hold");
    await btn(page, "Connecter cet ordinateur").click();
    await until(async () => (await text(page, ".error")) === "Le serveur est injoignable.");
    await btn(page, "Connecter cet ordinateur").click();
    await until(async () => (await text(page, ".error")) === "L'opération a échoué.");
    await btn(page, "Connecter cet ordinateur").click();
    await until(async () => !(await page.locator(".error").isVisible()));
    assert.equal(
      await page.locator(".foot").textContent(),
      "Une page Homvale s'ouvre dans votre navigateur pour autoriser cet appareil. Aucun mot de passe n'est transmis à l'application.",
    );
    await page.close();
  });
});

describe("a paired space the keychain refused", () => {
  const GONE =
    "Trousseau système inaccessible : aucun service de trousseau ne répond sur le bus de la session. Démarrez votre trousseau, puis réessayez ; sans écran, démarrez-en un déverrouillé comme l'explique le README.";

  test("says why and what to do, and a retry takes the space up again without pairing anew", async () => {
    const page = await h.open({ get_session: ok(REFUSED) });
    await standin.queue(page, "switch_space", fail("keychain", GONE), "hold");
    await until(async () => (await text(page, ".error")) === LOCKED);
    assert.equal(await btn(page, "Connecter cet ordinateur").count(), 0, "not offered as a first pairing");
    assert.equal(await page.locator(".kicker").textContent(), "Foyer Famille Martin");
    assert.equal(
      await page.locator(".lede").textContent(),
      "Cet ordinateur est déjà associé à votre compte, mais son jeton n'a pas pu être lu dans le trousseau du système.",
    );
    assert.equal(
      await page.locator(".foot").textContent(),
      "Inutile de connecter cet ordinateur à nouveau : une fois le trousseau accessible, « Réessayer » reprend ce compte.",
    );
    assert.equal(await page.locator(".error").getAttribute("role"), "alert");

    // Still refused: the newer text.
    await btn(page, "Réessayer").click();
    await until(async () => (await text(page, ".error")) === GONE);
    // Reachable now: the space comes back with its zone still to choose.
    await btn(page, "Réessayer").click();
    await until(() => btn(page, "Nouvel essai…").isDisabled());
    await standin.release(page, "switch_space", ok(SETUP));
    await until(async () => (await text(page, "h1")) === "Mettons le coffre en place");
    assert.deepEqual(
      (await standin.calls(page, "switch_space")).map((c) => c.args),
      [{ id: "sp-1" }, { id: "sp-1" }],
    );
    assert.equal((await standin.calls(page, "connect_with_browser")).length, 0);
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test("a retry that finds no token at all leaves the first-run card", async () => {
    const page = await h.open({ get_session: ok(REFUSED), switch_space: ok({ ...REFUSED, keychainError: undefined }) });
    await btn(page, "Réessayer").click();
    await until(() => btn(page, "Connecter cet ordinateur").isVisible());
    assert.equal(await btn(page, "Réessayer").count(), 0);
    assert.equal(await page.locator(".error").isVisible(), false);
    assert.equal(await page.locator(".kicker").textContent(), "Application de bureau");
    await page.close();
  });
});

describe("setup", () => {
  const zones = [
    { path: "/Archives", name: "Archives", writable: false },
    { path: "/Documents", name: "Documents", writable: true },
    { path: "/Papiers", name: "Papiers", writable: true },
  ];

  test("exactly one writable zone is chosen without a click, then the folder step", async () => {
    const page = await h.open({
      get_session: ok({ ...SETUP, org: null }),
      list_zones: ok(zones.slice(0, 2)),
      set_sync_zone: "hold",
    });
    await until(async () => (await standin.calls(page, "set_sync_zone")).length === 1);
    assert.deepEqual((await standin.calls(page, "set_sync_zone"))[0].args, { path: "/Documents" });
    assert.equal(await text(page, ".cta"), "Choisir le dossier…", "no busy state while it is chosen");
    await standin.release(page, "set_sync_zone", ok({ ...ZONED, org: null }));
    await until(() => enabled(page, "Choisir le dossier…"));
    assert.equal(await text(page, ".lede"), FOLDER_LEDE);
    assert.equal(await page.locator(".kicker").textContent(), "Votre foyer");
    assert.equal((await standin.calls(page, "list_zones")).length, 1, "a zone is set: no new listing");
    await page.close();
  });

  test("several writable zones: one button each in order, the read-only one left out; a button sets the zone", async () => {
    const page = await h.open({ get_session: ok(SETUP), list_zones: ok(zones), set_sync_zone: "hold" });
    await until(async () => (await page.locator(".choice").count()) === 2);
    assert.deepEqual(await page.locator(".choice").allTextContents(), ["Documents", "Papiers"]);
    assert.equal(await text(page, ".lede"), ZONE_LEDE);
    assert.equal(await btn(page, "Choisir le dossier…").count(), 0);
    await btn(page, "Papiers").click();
    await until(() => btn(page, "Documents").isDisabled());
    assert.deepEqual((await standin.calls(page, "set_sync_zone")).map((c) => c.args), [{ path: "/Papiers" }]);
    await standin.release(page, "set_sync_zone", ok({ ...SETUP, syncZone: "/Papiers" }));
    await until(() => enabled(page, "Choisir le dossier…"));
    assert.equal(await page.locator(".choices").isVisible(), false);
    await page.close();
  });

  test("a zone button's failure shows its text", async () => {
    const page = await h.open({ get_session: ok(SETUP), list_zones: ok(zones), set_sync_zone: fail("state", "Base d'état illisible.") });
    await btn(page, "Documents").click();
    await until(async () => (await text(page, ".error")) === "Base d'état illisible.");
    await page.close();
  });

  for (const [name, replies] of [
    ["no writable zone", { list_zones: ok(zones.slice(0, 1)) }],
    ["a failed listing", { list_zones: fail("network", "Réseau indisponible.") }],
    ["a failed automatic choice", { list_zones: ok(zones.slice(0, 2)), set_sync_zone: fail("state", "Base d'état illisible.") }],
  ]) {
    test(`${name}: the folder button stays disabled and nothing is said`, async () => {
      const page = await h.open({ get_session: ok(SETUP), ...replies });
      await until(async () => (await standin.calls(page, "list_zones")).length === 1);
      await page.waitForTimeout(150);
      assert.equal(await btn(page, "Choisir le dossier…").isDisabled(), true);
      assert.equal(await text(page, ".lede"), FOLDER_LEDE);
      assert.equal(await page.locator(".error").isVisible(), false);
      assert.equal(await page.locator(".choice").count(), 0);
      await page.close();
    });
  }

  test("the folder dialog: folders only, one, its title, from the home folder; cancelling changes nothing", async () => {
    const page = await h.open({
      get_session: ok(ZONED),
      "plugin:path|resolve_directory": ok(HOME),
      "plugin:dialog|open": "hold",
    });
    await btn(page, "Choisir le dossier…").click();
    await until(() => btn(page, "Un instant…").isDisabled());
    const [dialog] = await standin.calls(page, "plugin:dialog|open");
    assert.deepEqual(dialog.args, {
      options: { directory: true, multiple: false, title: "Choisissez le dossier du coffre", defaultPath: HOME },
    });
    assert.deepEqual((await standin.calls(page, "plugin:path|resolve_directory"))[0].args, { directory: "home" });
    await standin.release(page, "plugin:dialog|open", ok(null));
    await until(() => enabled(page, "Choisir le dossier…"));
    assert.equal((await standin.calls(page, "set_sync_root")).length, 0);
    assert.equal(await page.locator(".error").isVisible(), false);
    assert.equal(await page.locator(".warn").isVisible(), false);
    await page.close();
  });

  test("a folder of another account: the warning, then adopt sends the same path without a dialog", async () => {
    const message =
      "Ce dossier tient déjà le miroir d'un autre compte (paul · /Papiers). Ses fichiers seraient envoyés dans le drive de ce compte-ci. Choisissez un autre dossier, ou confirmez.";
    const page = await h.open({
      get_session: ok(ZONED),
      "plugin:path|resolve_directory": ok(HOME),
      "plugin:dialog|open": ok("/home/marie/Ancien"),
    });
    await standin.queue(page, "set_sync_root", fail("wrong_owner", message), "hold");
    await btn(page, "Choisir le dossier…").click();
    await until(() => page.locator(".warn").isVisible());
    assert.equal(await page.locator(".warn p").textContent(), message);
    assert.equal(await page.locator(".error").isVisible(), false, "not an error on screen");
    await btn(page, "Utiliser ce dossier quand même").click();
    await until(() => btn(page, "Utiliser ce dossier quand même").isDisabled());
    assert.equal((await standin.calls(page, "plugin:dialog|open")).length, 1, "no second dialog");
    assert.deepEqual((await standin.calls(page, "set_sync_root")).map((c) => c.args), [
      { path: "/home/marie/Ancien", adopt: false },
      { path: "/home/marie/Ancien", adopt: true },
    ]);
    await standin.release(page, "set_sync_root", ok({ ...ZONED, syncRoot: "/home/marie/Ancien" }));
    await until(async () => (await text(page, "h1")) === "Coffre synchronisé");
    assert.equal(await page.locator(".warn").isVisible(), false);
    await page.close();
  });

  test("wrong_owner without a message uses the page's own text; other failures are errors", async () => {
    const page = await h.open({ get_session: ok(ZONED), "plugin:path|resolve_directory": ok(HOME), "plugin:dialog|open": ok("/x") });
    await standin.queue(page, "set_sync_root", { err: { code: "wrong_owner" } }, fail("other", "Disque plein."));
    await btn(page, "Choisir le dossier…").click();
    await until(async () => (await page.locator(".warn p").textContent()) === "Ce dossier appartient à un autre compte.");
    await btn(page, "Choisir le dossier…").click();
    await until(async () => (await text(page, ".error")) === "Disque plein.");
    await page.close();
  });
});

describe("dashboard", () => {
  test("header, rows and badge follow the status", async () => {
    const page = await h.open(dashboard());
    await until(async () => (await text(page, ".badge")) === "À jour");
    assert.equal(await page.locator(".head .kicker").textContent(), "Foyer Famille Martin");
    const rows = await page.locator(".row:visible").evaluateAll((rs) =>
      rs.map((r) => [r.querySelector(".label").textContent, r.querySelector(".value").textContent, r.querySelector(".value").title]),
    );
    const when = await page.evaluate((t) => new Date(t * 1000).toLocaleString("fr-FR"), IDLE.lastSync);
    assert.deepEqual(rows, [
      ["Dossier sur cet ordinateur", "/home/marie/Coffre", "/home/marie/Coffre"],
      ["Partie du coffre miroitée", "/Documents", "/Documents"],
      ["Dernière synchronisation", when, when],
      ["Dernière passe", "2 fichiers reçus", "2 fichiers reçus"],
    ]);
    // A pass under way has no outcome yet: the last pass's stays.
    for (const [status, label, dot, pass] of [
      [{ phase: "syncing", message: null, lastSync: null }, "Synchronisation…", "run", "2 fichiers reçus"],
      [{ phase: "error", message: "Accès refusé.", lastSync: 0 }, "Synchronisation interrompue", "bad", "Accès refusé."],
      [{ phase: "disabled", message: "", lastSync: null }, "En attente", "idle", null],
      [{ phase: "syncing", message: null, lastSync: null }, "Synchronisation…", "run", null],
      [IDLE, "À jour", "ok", "2 fichiers reçus"],
    ]) {
      await standin.emit(page, "sync:status", status);
      assert.equal(await text(page, ".badge"), label);
      assert.equal(await page.locator(".badge").getAttribute("class"), `badge ${dot}`);
      assert.deepEqual(await visibleText(page, ".row:nth-child(4) .value"), pass === null ? [] : [pass]);
      if (!status.lastSync) {
        assert.deepEqual(await visibleText(page, ".row .label"), [
          "Dossier sur cet ordinateur",
          "Partie du coffre miroitée",
          "Dernière synchronisation",
          ...(pass ? ["Dernière passe"] : []),
        ]);
        assert.equal(await page.locator(".row .value").nth(2).textContent(), "jamais");
      }
    }
    await page.close();
  });

  test("no status at all counts as waiting", async () => {
    const page = await h.open({ get_session: ok(FULL) });
    await until(async () => (await text(page, ".badge")) === "En attente");
    assert.equal(await page.locator(".row .value").nth(2).textContent(), "jamais");
    assert.equal(await page.locator(".row").nth(3).isVisible(), false);
    await page.close();
  });

  test("the feed: newest first, at most 40, labels by kind, lines kept in place", async () => {
    const page = await h.open(dashboard());
    await until(() => page.locator(".feed .foot").isVisible());
    assert.equal(
      await page.locator(".feed .foot").textContent(),
      "Rien n'a bougé depuis l'ouverture de la fenêtre. Le coffre est relu chaque minute, et à chaque fois que vous touchez au dossier.",
    );
    const kinds = ["downloaded", "uploaded", "moved", "folder", "removed", "pushed", "conflict"];
    const base = 1765830000;
    for (let i = 0; i < 40; i++) {
      await standin.emit(page, "sync:activity", { kind: kinds[i % 7], name: `f${i}.pdf`, path: `/Documents/f${i}.pdf`, at: base + i * 60 });
    }
    // Mark every line: a new record must leave them as they are.
    await page.evaluate(() => document.querySelectorAll(".feed li").forEach((li) => (li.dataset.seen = "1")));
    await standin.emit(page, "sync:activity", { kind: "uploaded", name: "f40.pdf", path: "/Documents/f40.pdf", at: base + 40 * 60 });
    const lines = await page.locator(".feed li").evaluateAll((ls) =>
      ls.map((l) => [l.querySelector(".tag").className, l.querySelector(".tag").textContent, l.querySelector(".name").textContent, l.dataset.seen ?? ""]),
    );
    assert.equal(lines.length, 40);
    assert.deepEqual(lines[0], ["tag uploaded", "envoyé", "f40.pdf", ""]);
    assert.equal(lines[39][2], "f1.pdf", "the oldest record left");
    assert.ok(lines.slice(1).every((l) => l[3] === "1"), "existing lines not re-created");
    const labels = Object.fromEntries(lines.map((l) => [l[0].split(" ")[1], l[1]]));
    assert.deepEqual(labels, {
      downloaded: "reçu",
      uploaded: "envoyé",
      moved: "renommé",
      folder: "dossier",
      removed: "supprimé ici",
      pushed: "supprimé du coffre",
      conflict: "conflit — votre version est à côté",
    });
    const clock = await page.evaluate(
      (t) => new Intl.DateTimeFormat("fr-FR", { hour: "2-digit", minute: "2-digit" }).format(new Date(t * 1000)),
      base + 40 * 60,
    );
    assert.equal(await page.locator(".feed li .at").first().textContent(), clock);
    assert.match(clock, /^\d\d:\d\d$/);
    assert.equal(await page.locator(".feed .foot").isVisible(), false);
    const list = await page.locator(".feed ul").evaluate((u) => [getComputedStyle(u).maxHeight, getComputedStyle(u).overflowY]);
    assert.deepEqual(list, ["210px", "auto"]);
    await page.close();
  });

  test("progress: the line, the percentage capped at 100, no percentage without a total, one bar throughout", async () => {
    const page = await h.open(dashboard());
    await until(() => page.locator(".badge").isVisible());
    assert.equal(await page.locator(".progress").isVisible(), false);
    const line = () => page.locator(".progress .line").textContent();
    const width = () => page.locator(".bar .fill").evaluate((f) => f.style.width);
    await standin.emit(page, "sync:status", SYNCING);
    await standin.emit(page, "sync:progress", { name: "gros.pdf", direction: "down", done: 1, total: 3 });
    assert.equal(await line(), "Réception · gros.pdf 33 %");
    assert.equal(await page.locator(".progress strong").textContent(), "33 %");
    assert.equal(await width(), "33%");
    await page.evaluate(() => (window.__bar = document.querySelector(".bar .fill")));
    for (let done = 2; done <= 30; done++) {
      await standin.emit(page, "sync:progress", { name: "gros.pdf", direction: "down", done, total: 40 });
    }
    const kept = await page.evaluate(() => {
      const fill = document.querySelector(".bar .fill");
      return [fill === window.__bar, fill.getAnimations().some((a) => a.transitionProperty === "width")];
    });
    assert.deepEqual(kept, [true, true], "same bar element, its width transition running");
    for (const [record, expected, w] of [
      [{ name: "a.txt", direction: "up", done: 5, total: null }, "Envoi · a.txt", "0%"],
      [{ name: "b.txt", direction: "up", done: 5, total: 0 }, "Envoi · b.txt", "0%"],
      [{ name: "c.txt", direction: "down", done: 150, total: 100 }, "Réception · c.txt 100 %", "100%"],
      [{ name: "d.txt", direction: "down", done: 995, total: 1000 }, "Réception · d.txt 100 %", "100%"],
      [{ name: "e.txt", direction: "down", done: 994, total: 1000 }, "Réception · e.txt 99 %", "99%"],
    ]) {
      await standin.emit(page, "sync:progress", record);
      assert.equal(await line(), expected);
      assert.equal(await width(), w);
    }
    await standin.emit(page, "sync:status", { phase: "syncing", message: null, lastSync: null });
    assert.equal(await page.locator(".progress").isVisible(), true, "syncing keeps it");
    for (const phase of ["idle", "error"]) {
      await standin.emit(page, "sync:status", SYNCING);
      await standin.emit(page, "sync:progress", { name: "f.txt", direction: "down", done: 1, total: 2 });
      assert.equal(await page.locator(".progress").isVisible(), true);
      await standin.emit(page, "sync:status", { phase, message: null, lastSync: null });
      assert.equal(await page.locator(".progress").isVisible(), false, `${phase} clears it`);
    }
    assert.equal(await page.evaluate(() => document.querySelector(".bar .fill") === window.__bar), true);
    await page.close();
  });

  test("during sync_now every guarded button is disabled, the folder still opens", async () => {
    const page = await h.open(dashboard({ sync_now: "hold", reveal_sync_root: ok(null) }));
    await btn(page, "Synchroniser maintenant").click();
    await until(() => btn(page, "Déconnecter").isDisabled());
    await standin.emit(page, "sync:status", { phase: "syncing", message: null, lastSync: IDLE.lastSync });
    assert.equal(await btn(page, "Synchronisation…").isDisabled(), true);
    assert.equal(await btn(page, "Changer de dossier…").isDisabled(), true);
    assert.equal(await btn(page, "Ouvrir le dossier").isEnabled(), true);
    await btn(page, "Ouvrir le dossier").click();
    await until(async () => (await standin.calls(page, "reveal_sync_root")).length === 1);
    await standin.emit(page, "sync:status", IDLE);
    await standin.release(page, "sync_now", ok(null));
    await until(() => enabled(page, "Synchroniser maintenant"));
    assert.equal(await enabled(page, "Déconnecter"), true);
    assert.equal(await enabled(page, "Changer de dossier…"), true);
    assert.equal(await page.locator(".error").isVisible(), false);
    await page.close();
  });

  test("failures of sync_now and reveal_sync_root show their texts", async () => {
    const page = await h.open(dashboard({ sync_now: { err: "Command sync_now not found" }, reveal_sync_root: fail("other", "Aucun dossier local choisi.") }));
    await btn(page, "Synchroniser maintenant").click();
    await until(async () => (await text(page, ".error")) === "L'opération a échoué.");
    await btn(page, "Ouvrir le dossier").click();
    await until(async () => (await text(page, ".error")) === "Aucun dossier local choisi.");
    await page.close();
  });

  test("changing the folder goes through the same picker; wrong_owner shows the warning on the dashboard", async () => {
    const page = await h.open(dashboard({ "plugin:path|resolve_directory": ok(HOME), "plugin:dialog|open": ok("/home/marie/Autre") }));
    await standin.queue(page, "set_sync_root", fail("wrong_owner", "Ce dossier tient déjà le miroir d'un autre compte (paul · /)."), ok({ ...FULL, syncRoot: "/home/marie/Autre" }));
    await btn(page, "Changer de dossier…").click();
    await until(() => page.locator(".warn").isVisible());
    await btn(page, "Utiliser ce dossier quand même").click();
    await until(async () => (await page.locator(".row .value").first().textContent()) === "/home/marie/Autre");
    assert.equal(await page.locator(".warn").isVisible(), false);
    assert.deepEqual((await standin.calls(page, "set_sync_root")).map((c) => c.args.adopt), [false, true]);
    await page.close();
  });

  test("disconnecting brings pairing back; a failure stays on the dashboard", async () => {
    const page = await h.open(dashboard());
    await standin.queue(page, "disconnect", fail("keychain", "Trousseau indisponible."), ok(OFF));
    await btn(page, "Déconnecter").click();
    await until(async () => (await text(page, ".error")) === "Trousseau indisponible.");
    await btn(page, "Déconnecter").click();
    await until(async () => (await text(page, "h1")) === "Homvale");
    assert.equal(await page.locator(".error").isVisible(), false);
    await page.close();
  });
});

describe("busy state", () => {
  const guarded = async (page) => [
    await btn(page, "Changer de dossier…").isDisabled(),
    await btn(page, "Déconnecter").isDisabled(),
    await page.locator(".actions .cta").isDisabled(),
  ];

  test("opening the folder during sync_now leaves the pass's busy state alone, whether it works or fails", async () => {
    const page = await h.open(dashboard({ sync_now: "hold" }));
    await standin.queue(page, "reveal_sync_root", ok(null), fail("other", "Aucun dossier local choisi."));
    await btn(page, "Synchroniser maintenant").click();
    await until(() => btn(page, "Déconnecter").isDisabled());
    await btn(page, "Ouvrir le dossier").click();
    await until(async () => (await standin.calls(page, "reveal_sync_root")).length === 1);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
    assert.deepEqual(await guarded(page), [true, true, true], "after the folder opened");
    await btn(page, "Ouvrir le dossier").click();
    await until(async () => (await text(page, ".error")) === "Aucun dossier local choisi.");
    assert.deepEqual(await guarded(page), [true, true, true], "after the folder failed to open");
    await standin.release(page, "sync_now", ok(null));
    await until(() => enabled(page, "Déconnecter"));
    assert.deepEqual(await guarded(page), [false, false, false]);
    await page.close();
  });

  test("a folder still opening when the pass ends keeps the buttons until it is done", async () => {
    const page = await h.open(dashboard({ sync_now: "hold", reveal_sync_root: "hold" }));
    await btn(page, "Synchroniser maintenant").click();
    await until(() => btn(page, "Déconnecter").isDisabled());
    await btn(page, "Ouvrir le dossier").click();
    await until(async () => (await standin.held(page)).includes("reveal_sync_root"));
    await standin.release(page, "sync_now", ok(null));
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.deepEqual(await guarded(page), [true, true, true]);
    await standin.release(page, "reveal_sync_root", ok(null));
    await until(() => enabled(page, "Déconnecter"));
    assert.deepEqual(await guarded(page), [false, false, false]);
    await page.close();
  });
});

describe("robustness", () => {
  const AT = 1765830000;
  const bad = {
    "sync:status": [null, "idle", 7, [], {}, { phase: 3 }, { phase: "idle", lastSync: "hier" }, { phase: "idle", message: 5 }],
    "sync:activity": [
      null,
      "uploaded",
      [],
      {},
      { kind: "uploaded", path: "/a", at: AT },
      { kind: "uploaded", name: null, path: "/a", at: AT },
      { kind: 4, name: "a", path: "/a", at: AT },
      { kind: "uploaded", name: "a", path: "/a", at: "midi" },
    ],
    "sync:progress": [null, {}, { name: "a", direction: "sideways", done: 1, total: 2 }, { name: "a", direction: "up", done: "1" }],
  };

  test("payloads without the record's shape are ignored; later renders and buttons keep working", async () => {
    const page = await h.open(dashboard({ reveal_sync_root: ok(null) }));
    await until(async () => (await text(page, ".badge")) === "À jour");
    await standin.emit(page, "sync:status", SYNCING);
    for (const [event, payloads] of Object.entries(bad)) {
      for (const p of payloads) await standin.emit(page, event, p);
    }
    assert.equal(await text(page, ".badge"), "Synchronisation…", "the last good status stays");
    assert.equal(await page.locator(".feed li").count(), 0);
    assert.equal(await page.locator(".progress .line").isVisible(), false);
    await standin.emit(page, "sync:activity", { kind: "uploaded", name: "ok.pdf", path: "/ok.pdf", at: AT });
    await standin.emit(page, "sync:progress", { name: "ok.pdf", direction: "up", done: 1, total: 2 });
    await standin.emit(page, "sync:status", IDLE);
    assert.deepEqual(await page.locator(".feed .name").allTextContents(), ["ok.pdf"]);
    await btn(page, "Ouvrir le dossier").click();
    await until(async () => (await standin.calls(page, "reveal_sync_root")).length === 1);
    await until(() => enabled(page, "Déconnecter"));
    assert.equal(await enabled(page, "Synchroniser maintenant"), true);
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test("kinds and phases named like inherited properties are unknown ones", async () => {
    const page = await h.open(dashboard());
    await until(async () => (await text(page, ".badge")) === "À jour");
    for (const kind of ["toString", "constructor", "__proto__"]) {
      await standin.emit(page, "sync:activity", { kind, name: `${kind}.txt`, path: `/${kind}.txt`, at: AT });
    }
    const tags = await page.locator(".feed .tag").evaluateAll((ts) => ts.map((t) => [t.className, t.textContent]));
    assert.deepEqual(tags, [
      ["tag", "__proto__"],
      ["tag", "constructor"],
      ["tag", "toString"],
    ]);
    await standin.emit(page, "sync:status", { phase: "toString", message: null, lastSync: AT });
    assert.equal(await page.locator(".badge").getAttribute("class"), "badge idle");
    assert.equal(await text(page, ".badge"), "En attente");
    await page.close();
  });

  test("a status reply asked for before a newer event is dropped; one with no event meanwhile is taken", async () => {
    const page = await h.open({ get_session: ok(FULL), get_sync_status: "hold" });
    await until(async () => (await standin.held(page)).includes("get_sync_status"));
    await until(async () => (await text(page, ".badge")) === "En attente");
    await standin.emit(page, "sync:status", SYNCING);
    await standin.release(page, "get_sync_status", ok(IDLE));
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal(await text(page, ".badge"), "Synchronisation…");
    await page.close();

    const quiet = await h.open({ get_session: ok(FULL), get_sync_status: "hold" });
    await until(async () => (await standin.held(quiet)).includes("get_sync_status"));
    await standin.release(quiet, "get_sync_status", ok(IDLE));
    await until(async () => (await text(quiet, ".badge")) === "À jour");
    await quiet.close();
  });

  test("progress only while the phase is syncing", async () => {
    const page = await h.open(dashboard());
    await until(async () => (await text(page, ".badge")) === "À jour");
    const record = { name: "tard.pdf", direction: "down", done: 1, total: 2 };
    await standin.emit(page, "sync:progress", record);
    assert.equal(await page.locator(".progress .line").isVisible(), false, "before the pass");
    await standin.emit(page, "sync:status", SYNCING);
    await standin.emit(page, "sync:progress", record);
    assert.equal(await page.locator(".progress .line").isVisible(), true);
    await standin.emit(page, "sync:status", IDLE);
    await standin.emit(page, "sync:progress", record);
    assert.equal(await page.locator(".progress .line").isVisible(), false, "after the pass's last status");
    await standin.emit(page, "sync:status", SYNCING);
    assert.equal(await page.locator(".progress .line").isVisible(), false, "the next pass starts without the old line");
    await page.close();
  });

  test("a long household name without spaces breaks on the setup card and is cut on the dashboard, whole in its title", async () => {
    const org = "Famille" + "Martin".repeat(40);
    const full = `Foyer ${org}`;
    const setup = await h.open({ get_session: ok({ ...ZONED, org }) });
    await until(() => setup.locator(".kicker").isVisible());
    const card = await setup.evaluate(() => {
      const k = document.querySelector(".kicker").getBoundingClientRect();
      const c = document.querySelector(".card").getBoundingClientRect();
      const s = document.querySelector(".shell");
      return {
        page: document.documentElement.scrollWidth - window.innerWidth,
        shell: s.scrollWidth - s.clientWidth,
        inside: k.left >= c.left && k.right <= c.right,
        title: document.querySelector(".kicker").title,
      };
    });
    assert.deepEqual(card, { page: 0, shell: 0, inside: true, title: full });
    await setup.close();

    const page = await h.open(dashboard({ get_session: ok({ ...FULL, org }) }));
    await until(() => page.locator(".badge").isVisible());
    const head = await page.evaluate(() => {
      const k = document.querySelector(".head .kicker");
      const b = document.querySelector(".badge").getBoundingClientRect();
      const s = document.querySelector(".shell");
      return {
        page: document.documentElement.scrollWidth - window.innerWidth,
        shell: s.scrollWidth - s.clientWidth,
        clear: k.getBoundingClientRect().right <= b.left,
        ellipsis: getComputedStyle(k).textOverflow === "ellipsis" && k.scrollWidth > k.clientWidth,
        title: k.title,
      };
    });
    assert.deepEqual(head, { page: 0, shell: 0, clear: true, ellipsis: true, title: full });
    await page.close();
  });

  test("every file name shown is isolated from the text around it, its direction overrides shown as marks", async () => {
    const name = "facture\u202Efdp.exe";
    const page = await h.open(
      dashboard({ get_session: ok({ ...FULL, syncRoot: `/home/marie/${name}`, syncZone: `/Documents/${name}` }) }),
    );
    await until(() => page.locator(".badge").isVisible());
    await standin.emit(page, "sync:status", SYNCING);
    await standin.emit(page, "sync:progress", { name, direction: "down", done: 1, total: 4 });
    await standin.emit(page, "sync:activity", { kind: "downloaded", name, path: `/Documents/${name}`, at: AT });
    const holders = await page.evaluate(() => {
      const out = [];
      const walk = document.createTreeWalker(document.getElementById("root"), NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        if (/[\u202A-\u202E\u2066-\u2069]/.test(n.data)) out.push(["override shown as such", false]);
        if (!n.data.includes("facture\uFFFDfdp.exe")) continue;
        const e = n.parentElement;
        out.push([e.className || e.tagName, e.tagName === "BDI" || getComputedStyle(e).unicodeBidi === "isolate"]);
      }
      return out;
    });
    assert.deepEqual(holders.map((x) => x[1]), [true, true, true, true], JSON.stringify(holders));
    // The override itself is shown as a mark, so the name cannot pass for a PDF.
    const title = await page.locator(".feed .name").getAttribute("title");
    assert.equal(title, "/Documents/facture\uFFFDfdp.exe");
    // The percentage keeps its place after the name.
    const order = await page.evaluate(() => {
      const what = document.querySelector(".progress .name").getBoundingClientRect();
      return document.querySelector(".progress strong").getBoundingClientRect().left >= what.right - 0.5;
    });
    assert.equal(order, true);
    await page.close();
  });
  test("the names in another account's warning and the household name are isolated, their direction overrides shown as marks", async () => {
    const user = "paul\u202Elitu";
    const zone = "/Papiers\u202Efdp.exe";
    const org = "Martin\u202Etnemiv";
    const shown = (s) => s.replace(/\u202E/g, "\uFFFD");
    const message = (u, z) =>
      `Ce dossier tient déjà le miroir d'un autre compte (${u} · ${z}). Ses fichiers seraient envoyés dans le drive de ce compte-ci. Choisissez un autre dossier, ou confirmez.`;
    // Each text node that holds one of the names, with whether it is isolated; any override left.
    const holders = (page, names) =>
      page.evaluate((names) => {
        const out = [];
        const walk = document.createTreeWalker(document.getElementById("root"), NodeFilter.SHOW_TEXT);
        for (let n = walk.nextNode(); n; n = walk.nextNode()) {
          if (/[\u202A-\u202E\u2066-\u2069]/.test(n.data)) out.push(["override shown as such", n.data]);
          const e = n.parentElement;
          for (const name of names)
            if (n.data.includes(name)) out.push([name, n.data === name && e.tagName === "BDI" && e.parentElement.tagName === "P"]);
        }
        return out;
      }, names);
    const isolated = (names) => names.map((n) => [n, true]);

    // On the setup card: the header, then the warning of set_sync_root.
    const page = await h.open({
      get_session: ok({ ...ZONED, org }),
      "plugin:path|resolve_directory": ok(HOME),
      "plugin:dialog|open": ok("/home/marie/Ancien"),
    });
    await until(() => page.locator(".kicker").isVisible());
    await standin.queue(page, "set_sync_root", fail("wrong_owner", message(user, zone)));
    await btn(page, "Choisir le dossier…").click();
    await until(() => page.locator(".warn").isVisible());
    const names = [shown(org), shown(user), shown(zone)];
    assert.deepEqual(await holders(page, names), isolated(names));
    assert.equal(await page.locator(".warn p").textContent(), message(shown(user), shown(zone)));
    assert.equal(await page.locator(".kicker").textContent(), `Foyer ${shown(org)}`);
    assert.equal(await page.locator(".kicker").getAttribute("title"), `Foyer ${shown(org)}`);
    // Isolated, the account reads before the zone and the sentence goes on after both.
    const order = await page.evaluate(() => {
      const [a, z] = [...document.querySelectorAll(".warn p bdi")].map((b) => b.getBoundingClientRect());
      return a.top < z.top || (a.top === z.top && a.right <= z.left + 0.5);
    });
    assert.equal(order, true);
    await page.close();

    // On the dashboard: the header.
    const board = await h.open(dashboard({ get_session: ok({ ...FULL, org }) }));
    await until(() => board.locator(".badge").isVisible());
    assert.deepEqual(await holders(board, [shown(org)]), isolated([shown(org)]));
    assert.equal(await board.locator(".head .kicker").getAttribute("title"), `Foyer ${shown(org)}`);
    await board.close();
  });
});

describe("a pass repaints what changed", () => {
  test("nothing moves while a pass runs: the progress line keeps its place", async () => {
    const page = await h.open(dashboard());
    await until(async () => (await text(page, ".badge")) === "À jour");
    const places = () =>
      page.evaluate(() =>
        [".progress", ".actions", ".feed", ".update-host"].map((s) => {
          const r = document.querySelector(s).getBoundingClientRect();
          return `${s} ${r.top} ${r.height}`;
        }),
      );
    const idle = await places();
    await standin.emit(page, "sync:status", SYNCING);
    assert.deepEqual(await places(), idle, "pass started");
    await standin.emit(page, "sync:progress", { name: "gros.pdf", direction: "down", done: 1, total: 3 });
    assert.equal(await page.locator(".progress").isVisible(), true);
    assert.deepEqual(await places(), idle, "transfer shown");
    await standin.emit(page, "sync:progress", { name: "sans-total.pdf", direction: "up", done: 1, total: null });
    assert.deepEqual(await places(), idle, "transfer without a percentage");
    await standin.emit(page, "sync:status", IDLE);
    assert.equal(await page.locator(".progress").isVisible(), false);
    assert.deepEqual(await places(), idle, "pass ended");
    await page.close();
  });

  // Pixels of the window, compared in the page itself.
  const windowPixels = async (page) => (await page.screenshot()).toString("base64");
  const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

  // The pairing cards, the dashboard, and the dashboard scrolled to its end in the smallest
  // window (the shell scrolls under the glass, which takes its backdrop from the window's box).
  const refused = { get_session: ok(REFUSED) };
  const filled = async (page) => {
    for (let i = 0; i < 8; i++) {
      await standin.emit(page, "sync:activity", { kind: "downloaded", name: `f${i}.pdf`, path: `/f${i}.pdf`, at: 1765830000 + i });
    }
  };
  const glassCases = [
    { name: "pairing card", glass: ".card", replies: { get_session: ok(OFF) }, ready: "h1" },
    { name: "dashboard", glass: ".panel", replies: dashboard(), ready: ".badge", fill: filled },
    { name: "refused pairing card", glass: ".card", replies: refused, ready: "h1", viewport: { width: 940, height: 600 } },
    { name: "dashboard, scrolled", glass: ".panel", replies: dashboard(), ready: ".badge", fill: filled, viewport: { width: 940, height: 600 }, scrolled: true },
  ];

  for (const c of glassCases) {
    test(`the glass is painted with the page, not by the compositor, and looks as a live backdrop blur does: ${c.name}`, async () => {
      const page = await h.open(c.replies, { viewport: c.viewport });
      await until(() => page.locator(c.ready).isVisible());
      if (c.fill) await c.fill(page);
      const glass = await page.evaluate((sel) => {
        const box = getComputedStyle(document.querySelector(sel));
        const under = getComputedStyle(document.querySelector(sel), "::before");
        return [box.backdropFilter, under.filter, under.backgroundAttachment];
      }, c.glass);
      assert.deepEqual(glass.slice(0, 2), ["none", "blur(8px)"]);
      assert.match(glass[2], /^fixed(, fixed)*$/);
      if (c.scrolled) {
        const moved = await page.evaluate(() => {
          const s = document.querySelector(".shell");
          s.scrollTop = s.scrollHeight;
          return [s.scrollTop, document.scrollingElement.scrollTop];
        });
        assert.ok(moved[0] > 0, "the shell scrolls in the smallest window");
        assert.equal(moved[1], 0, "the page itself does not");
      }
      await frames(page);
      const painted = await windowPixels(page);
      // The same box with the compositor's backdrop blur, as the look is defined.
      await page.addStyleTag({
        content: `${c.glass} { background: var(--card); border-color: var(--border); backdrop-filter: blur(8px); }
          ${c.glass}::before, ${c.glass}::after { display: none; }`,
      });
      await frames(page);
      const live = await windowPixels(page);
      const diff = await page.evaluate(async ([a, b]) => {
        const load = (s) => new Promise((r) => {
          const i = new Image();
          i.onload = () => r(i);
          i.src = `data:image/png;base64,${s}`;
        });
        const pixels = (img) => {
          const c = document.createElement("canvas");
          c.width = img.width;
          c.height = img.height;
          const g = c.getContext("2d");
          g.drawImage(img, 0, 0);
          return g.getImageData(0, 0, c.width, c.height).data;
        };
        const [pa, pb] = [pixels(await load(a)), pixels(await load(b))];
        let max = 0;
        for (let i = 0; i < pa.length; i++) max = Math.max(max, Math.abs(pa[i] - pb[i]));
        return { max, same: pa.length === pb.length };
      }, [painted, live]);
      assert.equal(diff.same, true);
      assert.ok(diff.max <= 10, `largest difference of a colour channel: ${diff.max}`);
      await page.close();
    });
  }
});

describe("a burst of events", () => {
  // Spreads `batches` over about a second, one task each, and samples the page's render count at
  // every frame until two frames after the last one; resolves with the samples.
  const burst = (page, batches) =>
    page.evaluate(
      (batches) =>
        new Promise((done) => {
          const s = window.__standin;
          const samples = [];
          let left = batches.length;
          let after = -1;
          const frame = () => {
            samples.push(window.__homvaleRenders ?? 0);
            if (left === 0 && ++after >= 2) done(samples);
            else s.frame(frame);
          };
          s.frame(frame);
          batches.forEach((batch, i) =>
            setTimeout(() => {
              for (const [event, payload] of batch) s.emit(event, payload);
              left--;
            }, (i * 1000) / batches.length),
          );
        }),
      batches,
    );

  test("thousands of progress records and hundreds of activities: one render a frame at most, the last of each shown, the newest lines in order", async () => {
    const page = await h.open(dashboard());
    await until(async () => (await text(page, ".badge")) === "À jour");
    const T = 1765830000;
    const batches = [];
    let done = 0;
    let n = 0;
    for (let b = 0; b < 50; b++) {
      // Each batch ends a pass and starts the next in one task: both statuses reach the same frame.
      const batch = [
        ["sync:status", { phase: "idle", message: `Passe ${b}`, lastSync: T + b }],
        ["sync:status", { phase: "syncing", message: null, lastSync: T + b }],
      ];
      for (let i = 0; i < 60; i++) batch.push(["sync:progress", { name: `gros-${b}.pdf`, direction: "down", done: ++done, total: 3001 }]);
      for (let i = 0; i < 6; i++) batch.push(["sync:activity", { kind: "downloaded", name: `a${n}.pdf`, path: `/a${n++}.pdf`, at: T }]);
      batches.push(batch);
    }
    const before = await page.evaluate(() => window.__homvaleRenders);
    const samples = await burst(page, batches);
    const steps = samples.slice(1).map((v, i) => v - samples[i]);
    assert.ok(steps.every((d) => d <= 1), `renders between two frames: ${steps.join(" ")}`);
    const renders = samples.at(-1) - before;
    assert.ok(renders >= 1 && renders < samples.length, `${renders} renders in ${samples.length} frames`);

    assert.equal(await text(page, ".badge"), "Synchronisation…");
    assert.equal(await page.locator(".progress .line").textContent(), "Réception · gros-49.pdf 100 %");
    assert.equal(await page.locator(".bar .fill").evaluate((f) => f.style.width), "100%");
    const when = await page.evaluate((t) => new Date(t * 1000).toLocaleString("fr-FR"), T + 49);
    assert.equal(await page.locator(".row .value").nth(2).textContent(), when);
    assert.equal(await page.locator(".row .value").nth(3).textContent(), "Passe 49", "the pass that ended with the next one's start");
    const names = await page.locator(".feed li .name").allTextContents();
    assert.deepEqual(names, Array.from({ length: 40 }, (_, i) => `a${299 - i}.pdf`));
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test("each event changes only its own part of the panel", async () => {
    const page = await h.open(dashboard());
    await until(async () => (await text(page, ".badge")) === "À jour");
    await standin.emit(page, "sync:status", SYNCING);
    for (let i = 0; i < 45; i++)
      await standin.emit(page, "sync:activity", { kind: "uploaded", name: `f${i}.pdf`, path: `/f${i}.pdf`, at: 1765830000 });
    await standin.emit(page, "sync:progress", { name: "gros.pdf", direction: "up", done: 1, total: 10 });
    // The parts of the panel each mutation falls in, by the closest named element.
    const touched = async (event, payload) => {
      await page.evaluate(() => {
        window.__touched = new Set();
        const parts = ".progress, .feed, .badge, .row, .actions";
        window.__watch = new MutationObserver((ms) => {
          for (const m of ms) {
            const e = m.target.nodeType === 1 ? m.target : m.target.parentElement;
            const part = e.closest(parts);
            window.__touched.add(part ? part.className.split(" ")[0] + (part.classList.contains("row") ? [...part.parentElement.children].indexOf(part) : "") : e.className || e.tagName);
          }
        });
        window.__watch.observe(document.querySelector(".panel"), { subtree: true, childList: true, attributes: true, characterData: true });
      });
      await standin.emit(page, event, payload);
      return page.evaluate(() => {
        window.__watch.takeRecords();
        window.__watch.disconnect();
        return [...window.__touched].sort();
      });
    };
    assert.deepEqual(await touched("sync:progress", { name: "gros.pdf", direction: "up", done: 5, total: 10 }), ["progress"]);
    assert.deepEqual(await touched("sync:activity", { kind: "removed", name: "n.pdf", path: "/n.pdf", at: 1765830000 }), ["feed"]);
    const added = await page.locator(".feed li").evaluateAll((ls) => [ls.length, ls[0].querySelector(".name").textContent]);
    assert.deepEqual(added, [40, "n.pdf"]);
    assert.deepEqual(await touched("sync:status", { phase: "syncing", message: null, lastSync: 1765830600 }), ["row2"]);
    assert.deepEqual(await touched("sync:status", { phase: "idle", message: "1 fichier envoyé", lastSync: 1765830600 }), [
      "actions",
      "badge",
      "progress",
      "row3",
    ]);
    await page.close();
  });

  test("a hidden window that gets no frames still shows the events", async () => {
    const page = await h.open(dashboard());
    await until(async () => (await text(page, ".badge")) === "À jour");
    await page.evaluate(() => {
      Object.defineProperty(document, "visibilityState", { get: () => "hidden", configurable: true });
      window.requestAnimationFrame = () => 0;
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await standin.emit(page, "sync:status", SYNCING);
    await standin.emit(page, "sync:progress", { name: "caché.pdf", direction: "down", done: 1, total: 4 });
    await until(async () => (await page.locator(".progress .line").textContent()) === "Réception · caché.pdf 25 %");
    assert.equal(await text(page, ".badge"), "Synchronisation…");
    await page.close();
  });
});

describe("look", () => {
  test("colours as document properties, fonts, no selection, tags and badge colours", async () => {
    const page = await h.open(dashboard());
    await standin.emit(page, "sync:activity", { kind: "conflict", name: "c.txt", path: "/c.txt", at: 1765830000 });
    const look = await page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      const props = ["--slate", "--deep-slate", "--brass", "--light-brass", "--ink", "--muted"].map((p) => root.getPropertyValue(p).trim());
      const body = getComputedStyle(document.body);
      const shell = getComputedStyle(document.querySelector(".shell"));
      const panel = getComputedStyle(document.querySelector(".panel"), "::before");
      const tag = getComputedStyle(document.querySelector(".tag.conflict"));
      return { props, font: body.fontFamily, select: body.userSelect || body.webkitUserSelect, bg: shell.backgroundImage, blur: panel.filter, tag: [tag.color, tag.backgroundColor] };
    });
    assert.deepEqual(look.props, ["#1d3a57", "#0f2137", "#a9812f", "#c9a24a", "#eef2f8", "#9fb0c6"]);
    assert.match(look.font, /^Montserrat, system-ui/);
    assert.equal(look.select, "none");
    assert.match(look.bg, /radial-gradient\(1000px 600px at 50% 0(px|%)?, rgb\(38, 73, 111\), (rgba\(0, 0, 0, 0\)|transparent) 60%\), linear-gradient\(160deg/);
    assert.equal(look.blur, "blur(8px)");
    assert.deepEqual(look.tag, ["rgb(240, 208, 138)", "rgba(201, 162, 74, 0.16)"]);
    await page.close();
  });

  test("reduced motion: the main button and the bar do not animate", async () => {
    const page = await h.open(dashboard());
    await page.emulateMedia({ reducedMotion: "reduce" });
    await standin.emit(page, "sync:status", SYNCING);
    await standin.emit(page, "sync:progress", { name: "x", direction: "down", done: 1, total: 2 });
    const durations = await page.evaluate(() =>
      [".bar .fill", ".cta"].map((s) => getComputedStyle(document.querySelector(s)).transitionDuration),
    );
    assert.deepEqual(durations, ["0s", "0s"]);
    await page.close();
  });

  for (const [name, replies] of [
    ["pairing", { get_session: ok(OFF) }],
    ["keychain", { get_session: ok(REFUSED) }],
    ["setup", { get_session: ok(SETUP), list_zones: ok([1, 2, 3, 4].map((i) => ({ path: `/Zone ${i}`, name: `Une partie assez longue du coffre ${i}`, writable: true }))) }],
    ["dashboard", dashboard({ get_session: ok({ ...FULL, syncRoot: "/home/marie/" + "Documents de la maison/".repeat(8) }) })],
  ]) {
    test(`${name} fits the smallest window: no overflow, real buttons, visible focus`, async () => {
      const page = await h.open(replies, { viewport: { width: 940, height: 600 } });
      await until(async () => (await page.locator("button").count()) > 0);
      if (name === "setup") await until(async () => (await page.locator(".choice").count()) === 4);
      if (name === "dashboard") {
        await standin.emit(page, "sync:status", SYNCING);
        await standin.emit(page, "sync:progress", { name: "un nom de fichier très long ".repeat(10), direction: "down", done: 1, total: 2 });
        await standin.emit(page, "sync:activity", { kind: "conflict", name: "nom ".repeat(60), path: "/p", at: 1765830000 });
      }
      const overflow = await page.evaluate(() => {
        const out = [];
        if (document.documentElement.scrollWidth > window.innerWidth) out.push("page");
        for (const e of document.querySelectorAll("#root *")) {
          const r = e.getBoundingClientRect();
          if (r.width && (r.right > window.innerWidth + 0.5 || r.left < -0.5)) out.push(e.className || e.tagName);
          if (e.tagName === "BUTTON" && e.scrollWidth > e.clientWidth + 1 && !e.classList.contains("choice")) out.push(`cut ${e.textContent}`);
        }
        return out;
      });
      assert.deepEqual(overflow, []);
      assert.equal(await page.locator("#root [onclick], #root [role=button]").count(), 0);
      await page.keyboard.press("Tab");
      const focus = await page.evaluate(() => {
        const a = document.activeElement;
        const s = getComputedStyle(a);
        return [a.tagName, s.outlineStyle, s.outlineWidth];
      });
      assert.deepEqual(focus, ["BUTTON", "solid", "2px"]);
      await page.close();
    });
  }
});

test("script and style stay under 60 KB after Brotli", () => {
  const files = assetFiles();
  assert.deepEqual(files.map((f) => f.split(".").pop()).sort(), ["css", "js"]);
  const size = files.reduce((n, f) => n + brotliCompressSync(readFileSync(f), { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length, 0);
  console.log(`# page assets after Brotli: ${size} bytes`);
  assert.ok(size < 60 * 1024, `${size} bytes`);
});

// The screens the real window's end-to-end run does not stop on (the loading card is gone before
// a driver can look; one writable zone there is chosen at once), saved beside its screenshots.
test("screenshots of the loading card and the zone choice", async (t) => {
  const build = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "build");
  const dir = process.env.HOMVALE_SCREENSHOT_DIR ?? join(build, "screenshots");
  if (!process.env.HOMVALE_SCREENSHOT_DIR && !existsSync(build)) return t.skip("no build folder");
  mkdirSync(dir, { recursive: true });
  const zones = ["Documents", "Papiers", "Factures"].map((n) => ({ path: `/${n}`, name: n, writable: true }));
  for (const [name, replies] of [
    ["loading", { get_session: "hold" }],
    ["zones", { get_session: ok(SETUP), list_zones: ok(zones) }],
  ]) {
    for (const viewport of [{ width: 1180, height: 760 }, { width: 940, height: 600 }]) {
      const page = await h.open(replies, { viewport });
      await until(async () => (await page.locator(name === "zones" ? ".choice" : ".lede").count()) > 0);
      await page.screenshot({ path: join(dir, `${name}-${viewport.width}x${viewport.height}.png`) });
      await page.close();
    }
  }
});
