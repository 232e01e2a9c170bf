// The host's memory over a long run of uploads: the real program (the
// WebDriver build), signed in to the fake service, auto upload on, while new
// settled replays of random bytes keep arriving in the folder, a few ahead of
// what has been sent, at the page's own pace (its pause after each upload
// included).
//
//   bench/run.sh soak_memory.mjs [minutes] [KiB a replay, or a range LOW-HIGH]
//
// Defaults: 30 minutes of 2,048 KiB replays. With a range each replay's size
// is drawn from it, as real replays differ: the allocator's retention shows
// with sizes that differ and hides behind one size. The host's resident size
// (VmRSS) is read before auto upload starts and then after every tenth
// upload, 2 s after it arrived (in the pause that follows it, not while a
// body is held); the web process's beside it. The figure is the slope of the
// host's size over the uploads after the first ten (a least-squares line),
// in MB per 100 uploads. Failed uploads (the page tries them again) and
// replays sent more than once are counted and reported beside it.
import { randomBytes } from "node:crypto";
import { mkdirSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { startFakeService } from "../tests/fake-service/server.mjs";
import { Session, removeDir, tempDataHome, waitFor } from "../tests/e2e/harness.mjs";
import { APP_ID, programProcesses, rssKiB, signIn } from "./upload_common.mjs";

const minutes = Number(process.argv[2] ?? 30);
const sizes = String(process.argv[3] ?? "2048");
const [kibLow, kibHigh = kibLow] = sizes.split("-").map(Number);
const replayBytes = () => Math.round(kibLow + Math.random() * (kibHigh - kibLow)) * 1024;
// Enough waiting that a pass always has work when it starts.
const AHEAD = 10;
const WARM_UP = 10;
const GOAL_MB = 1;

const MB = (kib) => (kib * 1024) / 1e6;

const service = await startFakeService({ port: 3000 });
const dataHome = tempDataHome("brenn-soak-");
const folder = join(dataHome, "Brenn", "Saved", "Demos");
mkdirSync(folder, { recursive: true });
mkdirSync(join(dataHome, APP_ID), { recursive: true });
writeFileSync(join(dataHome, APP_ID, "sync-ledger.json"), JSON.stringify({ version: 1, initialized: true, records: {} }, null, 2));

let written = 0;
function writeReplay() {
  written += 1;
  const path = join(folder, `soak-${String(written).padStart(5, "0")}.replay`);
  writeFileSync(path, randomBytes(replayBytes()));
  // Finished a minute ago, so it is settled when the next pass sees it.
  const when = new Date(Date.now() - 60_000);
  utimesSync(path, when, when);
}

const uploads = () => service.received({ path: "/api/process-replay" });

let session;
try {
  session = await Session.start({ dataHome });
  const { program, web } = programProcesses(session.driver.pid);
  await signIn(session);
  await waitFor("the enabled Start auto upload button", () =>
    session.execute(`return [...document.querySelectorAll("button")].some((b) => b.textContent === "Start auto upload" && !b.disabled)`));
  await sleep(3000);
  const samples = [{ uploads: 0, minutes: 0, host: rssKiB(program), web: rssKiB(web) }];
  for (let i = 0; i < AHEAD; i++) writeReplay();
  const t0 = Date.now();
  await session.clickButton("Start auto upload");

  // The log keeps its last hundred lines only, so it is read as the run goes;
  // a line is counted once.
  const failures = new Set();
  const readFailures = async () => {
    for (const e of await session.logTexts())
      if (e.level === "error" || e.level === "warn") failures.add(e.text);
  };
  let count = 0;
  let changedAt = t0;
  while (Date.now() - t0 < minutes * 60_000) {
    await sleep(250);
    const now = uploads().length;
    if (now !== count) {
      count = now;
      changedAt = Date.now();
      while (written - count < AHEAD) writeReplay();
      if (count % 10 === 0) await readFailures();
    }
    if (count % 10 === 0 && count > samples.at(-1).uploads && Date.now() - changedAt >= 2000) {
      samples.push({ uploads: count, minutes: (Date.now() - t0) / 60_000, host: rssKiB(program), web: rssKiB(web) });
      console.error(`${count} uploads in ${samples.at(-1).minutes.toFixed(1)} min: host ${MB(samples.at(-1).host).toFixed(1)} MB`);
    }
  }
  await session.clickButton("Stop auto upload");
  await readFailures();

  const sent = uploads();
  const digests = new Set(sent.map((r) => r.parts?.find((p) => p.name === "file")?.sha256));

  const fit = samples.filter((s) => s.uploads >= WARM_UP);
  if (fit.length < 2) throw new Error(`too few uploads to fit a line: ${sent.length}`);
  const mean = (f) => fit.reduce((sum, s) => sum + f(s), 0) / fit.length;
  const mx = mean((s) => s.uploads);
  const my = mean((s) => MB(s.host));
  const slope = mean((s) => (s.uploads - mx) * (MB(s.host) - my)) / mean((s) => (s.uploads - mx) ** 2);

  console.log(`${sent.length} uploads of ${sizes} KiB in ${minutes} min; ${failures.size} failures logged (the page tries again), ${sent.length - digests.size} replays sent twice`);
  for (const text of [...failures].slice(0, 5)) console.log(`  failed: ${text}`);
  console.log("| uploads | minutes | host | web process |");
  console.log("|---|---|---|---|");
  for (const s of samples.filter((s, i) => i <= 1 || s.uploads % 100 === 0 || i === samples.length - 1))
    console.log(`| ${s.uploads} | ${s.minutes.toFixed(1)} | ${MB(s.host).toFixed(1)} MB | ${MB(s.web).toFixed(1)} MB |`);
  console.log(`host after the first ${WARM_UP} uploads: ${(slope * 100).toFixed(2)} MB per 100 uploads (least squares over ${fit.length} samples); goal under ${GOAL_MB} MB: ${slope * 100 < GOAL_MB ? "met" : "not met"}`);
} finally {
  await session?.close();
  await service.stop();
  removeDir(dataHome);
}
