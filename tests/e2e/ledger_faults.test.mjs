// The real program on a real disk when the ledger cannot be trusted: a ledger
// file that reads as empty is kept aside before it is replaced, and while the
// program's data folder cannot be written a replay is sent once and recorded
// as soon as it can be. What the player sees, what the ledger holds and how
// many uploads reached the service, at each step.
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { startFakeService } from "../fake-service/server.mjs";
import { APP_ID, Session, removeDir, tempDataHome, waitFor } from "./harness.mjs";

const DAMAGED = '{"version":1,"initialized":true,"records":{"old.replay":{"digest":"ab';
const TICK_MS = 12_000;

let service;
let dataHome;
let appData;
let replays;
let session;
let locked = false;

const ledgerPath = () => join(appData, "sync-ledger.json");
const uploads = (filename) =>
  service.received({ path: "/api/process-replay" }).filter((r) => r.parts?.some((p) => p.filename === filename));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function putSettledReplay(name) {
  writeFileSync(join(replays, name), `the match ${name}`);
  const hourAgo = new Date(Date.now() - 3600_000);
  utimesSync(join(replays, name), hourAgo, hourAgo);
}

// No new entry can be made in the folder, so the ledger's replacing write fails.
// The superuser ignores permission bits, so it gets the immutable flag instead.
function lockFolder(dir, on) {
  if (process.getuid?.() === 0) execFileSync("chattr", [on ? "+i" : "-i", dir]);
  else chmodSync(dir, on ? 0o555 : 0o755);
  locked = on;
}

before(async () => {
  service = await startFakeService({ port: 3000 });
  dataHome = tempDataHome();
  appData = join(dataHome, APP_ID);
  replays = join(dataHome, "Brenn", "Saved", "Demos");
  mkdirSync(replays, { recursive: true });
  mkdirSync(appData, { recursive: true });
  putSettledReplay("old.replay");
  writeFileSync(ledgerPath(), DAMAGED);
});

after(async () => {
  if (locked) lockFolder(appData, false);
  await session?.close();
  await service?.stop();
  removeDir(dataHome);
});

test("the ledger under faults of the disk", { timeout: 300_000 }, async (t) => {
  session = await Session.start({ dataHome });

  await t.test("a damaged ledger is kept aside once, with a warning, and replaced by the first run's baseline", async () => {
    await session.clickButton("Start auto upload");
    await session.waitForLog(/^First run: 1 replay/);
    const lines = await session.logTexts();
    assert.deepEqual(lines.filter((l) => l.level === "warn"), [
      { level: "warn", text: "sync-ledger.json could not be read as a ledger; its text was kept in sync-ledger.json.damaged." },
    ]);
    assert.equal(readFileSync(join(appData, "sync-ledger.json.damaged"), "utf8"), DAMAGED);
    const ledger = JSON.parse(readFileSync(ledgerPath(), "utf8"));
    assert.equal(ledger.initialized, true);
    assert.equal(ledger.records["old.replay"].note, "present before watching started");
    assert.equal(service.received({ path: "/api/process-replay" }).length, 0);
  });

  await t.test("with the data folder not writable a new replay is sent once, and the player is told", async () => {
    lockFolder(appData, true);
    const before = readFileSync(ledgerPath(), "utf8");
    putSettledReplay("new.replay");
    await session.waitForLog(/^Scan failed: /, { timeoutMs: 3 * TICK_MS });
    const lines = await session.logTexts();
    assert.deepEqual(lines.find((l) => l.text.startsWith("new.replay: ")), { level: "ok", text: "new.replay: imported" });
    const failed = lines.find((l) => l.text.startsWith("Scan failed: "));
    assert.equal(failed.level, "error");
    assert.match(failed.text, /^Scan failed: failed to (open file|write bytes to file) at path: .*sync-ledger\.json with error: /);

    // Two more passes while it stays so: nothing is sent again and the ledger is as it was.
    await sleep(2 * TICK_MS + 2000);
    assert.equal(uploads("new.replay").length, 1);
    assert.equal(readFileSync(ledgerPath(), "utf8"), before);
    assert.equal(existsSync(join(appData, "sync-ledger.json.damaged")), true);
  });

  await t.test("once the folder can be written again the held record is written, and still nothing is sent twice", async () => {
    lockFolder(appData, false);
    const record = await waitFor("the held record in the ledger", () => {
      const ledger = JSON.parse(readFileSync(ledgerPath(), "utf8"));
      return ledger.records["new.replay"];
    }, { timeoutMs: 2 * TICK_MS, intervalMs: 250 });
    assert.equal(record.note, "imported");
    assert.match(record.digest, /^[0-9a-f]{64}$/);
    assert.equal(uploads("new.replay").length, 1);
    assert.equal(uploads("old.replay").length, 0);
  });
});
