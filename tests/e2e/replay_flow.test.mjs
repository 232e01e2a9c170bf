// The whole road of a replay in the real program: the first-run baseline, an
// upload once a file has settled, a retry after a 503, a duplicate under a
// new name, a file too large, sign-in with the bearer token on uploads, a
// restart that keeps the session and sends nothing twice, and sign-out.
import { randomBytes, createHash } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, readFileSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { startFakeService } from "../fake-service/server.mjs";
import { APP_ID, Session, removeDir, tempDataHome, waitFor } from "./harness.mjs";

const SETTLE_WAIT_MS = 60000; // 20 s to settle plus a 12 s tick, with room

let service;
let dataHome;
let replays;
let ledgerPath;
let session;

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
const readLedger = () => JSON.parse(readFileSync(ledgerPath, "utf8"));
const uploads = (filename) =>
  service.received({ path: "/api/process-replay" }).filter((r) => r.parts?.some((p) => p.filename === filename));

before(async () => {
  service = await startFakeService({ port: 3000 });
  dataHome = tempDataHome();
  replays = join(dataHome, "Brenn", "Saved", "Demos");
  ledgerPath = join(dataHome, APP_ID, "sync-ledger.json");
  mkdirSync(replays, { recursive: true });
  // Two matches played before the program ever watched.
  const hourAgo = new Date(Date.now() - 3600_000);
  for (const name of ["old-1.replay", "old-2.replay"]) {
    writeFileSync(join(replays, name), randomBytes(2048));
    utimesSync(join(replays, name), hourAgo, hourAgo);
  }
});

after(async () => {
  await session?.close();
  await service?.stop();
  removeDir(dataHome);
});

test("a replay's whole road, across a restart", { timeout: 600_000 }, async (t) => {
  session = await Session.start({ dataHome });

  await t.test("the first start records what is on disk as a baseline", async () => {
    await session.clickButton("Start auto upload");
    await session.waitForLog("First run: 2 replay(s) already on disk were left in place. Only new matches will be sent.");
    const ledger = readLedger();
    assert.equal(ledger.version, 1);
    assert.equal(ledger.initialized, true);
    assert.deepEqual(Object.keys(ledger.records), ["old-1.replay", "old-2.replay"]);
    for (const record of Object.values(ledger.records)) {
      assert.equal(record.digest, null);
      assert.equal(record.note, "present before watching started");
    }
    assert.equal(readFileSync(ledgerPath, "utf8").endsWith("\n"), false);
    assert.equal(service.received({ path: "/api/process-replay" }).length, 0);
  });

  await t.test("e-mail sign-in shows the signed-in view", async () => {
    await session.type('input[type="email"]', "ann@example.org");
    await session.type('input[type="password"]', "correct horse");
    await session.execute(`document.querySelector("form.form").requestSubmit()`);
    await waitFor("the signed-in view", () =>
      session.execute(`return document.querySelector("section.pane-auth h1")?.textContent === "Signed in"
        && document.querySelector("section.pane-auth p.lede")?.textContent === "ann@example.org"`));
    assert.equal(await session.execute(`return !!document.querySelector(".lock-note")`), false);
  });

  const fresh = randomBytes(64 * 1024);
  await t.test("a new replay is sent once it settles, after a 503 first", async () => {
    service.script("/api/process-replay", { status: 503 });
    writeFileSync(join(replays, "match-1.replay"), fresh);
    writeFileSync(join(replays, "huge.replay"), Buffer.alloc(41943041, 7));

    await session.waitForLog("huge.replay: skipped (too large)", { timeoutMs: 20000 });
    await session.waitForLog(/^match-1\.replay: /, { timeoutMs: SETTLE_WAIT_MS });
    const first = (await session.logTexts()).find((e) => e.text.startsWith("match-1.replay: "));
    assert.equal(first.level, "error");
    assert.equal(readLedger().records["match-1.replay"], undefined);

    const ok = await waitFor("the retried upload", async () =>
      (await session.logTexts()).find((e) => e.level === "ok" && e.text.startsWith("match-1.replay: ")),
      { timeoutMs: 30000, intervalMs: 250 });
    const sent = uploads("match-1.replay");
    assert.equal(sent.length, 2);
    const part = sent[1].parts.find((p) => p.name === "file");
    assert.equal(part.filename, "match-1.replay");
    assert.equal(part.contentType, "application/octet-stream");
    assert.equal(part.size, fresh.length);
    assert.equal(part.sha256, sha256(fresh));

    const token = await session.execute(
      `return JSON.parse(localStorage.getItem("brenn-didi-rizazuru-session")).accessToken`);
    assert.equal(sent[1].headers.authorization, `Bearer ${token}`);

    const record = readLedger().records["match-1.replay"];
    assert.equal(record.digest, sha256(fresh));
    assert.equal(ok.text, `match-1.replay: ${record.note}`);
    assert.equal(readLedger().records["huge.replay"].note, "too large");
    assert.equal(uploads("huge.replay").length, 0);
  });

  await t.test("a renamed copy is recorded as a duplicate and not sent", async () => {
    copyFileSync(join(replays, "match-1.replay"), join(replays, "match-1-copy.replay"));
    const line = await session.waitForLog("match-1-copy.replay: already sent under another name", {
      timeoutMs: SETTLE_WAIT_MS,
    });
    assert.equal(line.level, "warn");
    assert.equal(readLedger().records["match-1-copy.replay"].note, "duplicate contents");
    assert.equal(uploads("match-1-copy.replay").length, 0);
    assert.equal(uploads("match-1.replay").length, 2);
  });

  await t.test("after a restart the session is kept and nothing is sent twice", async () => {
    const before = service.received({ path: "/api/process-replay" }).length;
    await session.close();
    session = await Session.start({ dataHome });
    await waitFor("the stored session", () =>
      session.execute(`return document.querySelector("section.pane-auth p.lede")?.textContent === "ann@example.org"`));
    await session.clickButton("Start auto upload");
    await session.waitForLog("Auto-upload started.");
    // The pass runs at once; give it time to look at every file.
    await new Promise((resolve) => setTimeout(resolve, 4000));
    assert.equal(service.received({ path: "/api/process-replay" }).length, before);
    assert.ok(existsSync(ledgerPath));
  });

  await t.test("sign-out returns to the sign-in form", async () => {
    await session.clickButton("Sign out");
    await waitFor("the sign-in form", () =>
      session.execute(`return document.querySelector("section.pane-auth h1")?.textContent === "Sign in"`));
    await waitFor("the sign-out request", () => service.received({ path: "/api/auth/sign-out" }).length === 1);
    assert.equal(await session.execute(`return localStorage.getItem("brenn-didi-rizazuru-session")`), null);
  });
});
