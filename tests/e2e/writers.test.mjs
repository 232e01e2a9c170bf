// Replays written the ways a game writes them, while the program watches: a
// file opened, appended to and closed again for every chunk, a file written
// under another name and renamed when done, and a finished replay truncated
// and written anew. Finished replays wait ahead of them in the same pass, so
// the pass reaches them long after it listed the folder. Each is sent once,
// whole: no upload holds only part of a replay.
import { createHash, randomBytes } from "node:crypto";
import { appendFileSync, mkdirSync, renameSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import assert from "node:assert/strict";

import { startFakeService } from "../fake-service/server.mjs";
import { Session, removeDir, tempDataHome } from "./harness.mjs";

const CHUNK_EVERY_MS = 2000;
const FINISHED_AHEAD = 6;

let service;
let dataHome;
let replays;
let session;

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
const hourAgo = () => new Date(Date.now() - 3600_000);
const chunksOf = (count, size) => Array.from({ length: count }, () => randomBytes(size));

before(async () => {
  service = await startFakeService({ port: 3000 });
  dataHome = tempDataHome();
  replays = join(dataHome, "Brenn", "Saved", "Demos");
  mkdirSync(replays, { recursive: true });
  // Played before the program watched: the first pass records it as a baseline.
  writeFileSync(join(replays, "rewritten.replay"), randomBytes(300_000));
  utimesSync(join(replays, "rewritten.replay"), hourAgo(), hourAgo());
});

after(async () => {
  await session?.close();
  await service?.stop();
  removeDir(dataHome);
});

// Each chunk opens the file, appends and closes it again, as the game does.
async function appendEach(path, chunks) {
  for (const chunk of chunks) {
    appendFileSync(path, chunk);
    await sleep(CHUNK_EVERY_MS);
  }
}

async function truncateAndRewrite(path, chunks) {
  writeFileSync(path, chunks[0]);
  await sleep(CHUNK_EVERY_MS);
  await appendEach(path, chunks.slice(1));
}

async function writeThenRename(temporary, path, chunks) {
  await appendEach(temporary, chunks);
  renameSync(temporary, path);
}

test("replays being written are sent once each, whole", { timeout: 600_000 }, async () => {
  session = await Session.start({ dataHome });
  await session.clickButton("Start auto upload");
  await session.waitForLog("First run: 1 replay(s) already on disk were left in place. Only new matches will be sent.");

  // The writers outlast the wait for the next pass (up to 12 s) and the uploads ahead (6 × 5 s),
  // so the pass reaches their files while they are still being written.
  const written = {
    "growing.replay": chunksOf(32, 29_000),
    "rewritten.replay": chunksOf(32, 20_000),
    "renamed.replay": chunksOf(32, 20_000),
  };
  for (let i = 1; i <= FINISHED_AHEAD; i++) {
    const path = join(replays, `finished-${i}.replay`);
    writeFileSync(path, randomBytes(64 * 1024));
    utimesSync(path, hourAgo(), hourAgo());
  }
  const writers = Promise.all([
    appendEach(join(replays, "growing.replay"), written["growing.replay"]),
    truncateAndRewrite(join(replays, "rewritten.replay"), written["rewritten.replay"]),
    writeThenRename(join(replays, "renamed.tmp"), join(replays, "renamed.replay"), written["renamed.replay"]),
  ]);

  await writers;
  for (const name of Object.keys(written)) {
    // 20 s to settle after the last chunk, a 12 s tick, and the pauses of the uploads before.
    await session.waitForLog(`${name}: imported`, { timeoutMs: 120_000 });
  }
  for (let i = 1; i <= FINISHED_AHEAD; i++) await session.waitForLog(`finished-${i}.replay: imported`, { timeoutMs: 5000 });

  const uploads = service.received({ path: "/api/process-replay" }).map((r) => r.parts.find((p) => p.name === "file"));
  for (const [name, chunks] of Object.entries(written)) {
    const whole = Buffer.concat(chunks);
    const sent = uploads.filter((part) => part.filename === name).map((part) => [part.size, part.sha256]);
    assert.deepEqual(sent, [[whole.length, sha256(whole)]], name);
  }
  assert.equal(uploads.length, FINISHED_AHEAD + Object.keys(written).length);
});
