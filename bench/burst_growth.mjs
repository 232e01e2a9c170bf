// The web process's memory over a burst of uploads, in the real program (the
// WebDriver build): N settled .replay files of S bytes each (random) in the
// replay folder, an initialized ledger without records, "Start auto upload"
// clicked once, and a loopback server on 127.0.0.1:3000 (the test build's
// service address) that takes every upload and answers "imported". The
// watcher's 5-second pause after each upload is cut to nothing by wrapping
// the page's setTimeout for that one delay, so the burst runs at the road's
// own speed; nothing else of the page is touched.
//
//   bench/run.sh burst_growth.mjs [files] [KiB each]
//
// Port 3000 must be free: run it in a network namespace of its own.
//
// The floor is the same web process at rest before the burst (the page
// loaded, the folder known), measured in the same run. The resident size
// (VmRSS of the WebKitWebProcess child) is sampled after every tenth of the
// burst; the peak (VmHWM, reset before the click), the size at the end and
// after 20 s at rest are reported beside it, and the host's likewise.
import { createHash, randomBytes } from "node:crypto";
import http from "node:http";
import { mkdirSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { APP_ID, Session, removeDir, tempDataHome, waitFor } from "../tests/e2e/harness.mjs";
import { MiB, peakKiB, programProcesses, resetPeak, rssKiB } from "./upload_common.mjs";

const files = Number(process.argv[2] ?? 500);
const kib = Number(process.argv[3] ?? 512);
const UPLOAD_PAUSE_MS = 5000;

// ---- The loopback service -------------------------------------------------

const digests = new Set();
let received = 0;
const server = http.createServer((req, res) => {
  const hash = createHash("sha256");
  req.on("data", (chunk) => hash.update(chunk));
  req.on("end", () => {
    if (req.method === "POST" && req.url === "/api/process-replay") {
      received += 1;
      digests.add(hash.digest("hex"));
    }
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ status: "imported", message: "Imported" }));
  });
});
await new Promise((resolve, reject) => {
  server.once("error", reject);
  server.listen(3000, "127.0.0.1", resolve);
});

// ---- The folder and the ledger ------------------------------------------

const dataHome = tempDataHome("brenn-burst-");
const folder = join(dataHome, "Brenn", "Saved", "Demos");
const appData = join(dataHome, APP_ID);
mkdirSync(folder, { recursive: true });
mkdirSync(appData, { recursive: true });
const playedFrom = Date.now() - 86400_000;
for (let i = 0; i < files; i++) {
  const path = join(folder, `match-${String(i + 1).padStart(4, "0")}.replay`);
  writeFileSync(path, randomBytes(kib * 1024));
  const when = new Date(playedFrom + i * 60_000);
  utimesSync(path, when, when);
}
writeFileSync(join(appData, "sync-ledger.json"), JSON.stringify({ version: 1, initialized: true, records: {} }, null, 2));

// ---- The burst -------------------------------------------------------------

const row = (label, web, host) => ({ label, webMiB: Math.round(MiB(web)), hostMiB: Math.round(MiB(host)) });
let session;
try {
  session = await Session.start({ dataHome });
  const { program, web } = programProcesses(session.driver.pid);
  await waitFor("the enabled Start auto upload button", () =>
    session.execute(`return [...document.querySelectorAll("button")].some((b) => b.textContent === "Start auto upload" && !b.disabled)`));
  await sleep(3000);
  const rows = [row("at rest before (floor)", rssKiB(web), rssKiB(program))];
  const floorWeb = rssKiB(web);
  resetPeak(web);
  resetPeak(program);

  await session.execute(
    `const pause = arguments[0];
     const plain = window.setTimeout.bind(window);
     window.setTimeout = (fn, ms, ...rest) => plain(fn, ms === pause ? 0 : ms, ...rest);`,
    [UPLOAD_PAUSE_MS],
  );
  const t0 = Date.now();
  await session.clickButton("Start auto upload");
  const step = Math.max(1, Math.floor(files / 10));
  for (let next = step; next <= files; next += step) {
    await waitFor(`${next} uploads`, () => received >= next, { timeoutMs: 600000, intervalMs: 50 });
    rows.push(row(`after ${next} uploads`, rssKiB(web), rssKiB(program)));
  }
  // The last upload's record and log line follow its answer.
  await waitFor("the last upload's log line", async () =>
    (await session.logTexts()).some((e) => e.level === "ok" && e.text.startsWith(`match-${String(files).padStart(4, "0")}.replay: `)), { timeoutMs: 60000 });
  const burstMs = Date.now() - t0;
  const peaks = { web: peakKiB(web), host: peakKiB(program) };
  await session.clickButton("Stop auto upload");
  await sleep(20000);
  rows.push(row("20 s at rest after", rssKiB(web), rssKiB(program)));
  rows.push(row("peak during the burst", peaks.web, peaks.host));

  const log = await session.logTexts();
  const failed = log.filter((e) => e.level === "error" || e.level === "warn");
  if (received !== files || digests.size !== files || failed.length > 0)
    throw new Error(`the burst went wrong: ${received} uploads, ${digests.size} distinct, ${JSON.stringify(failed.slice(0, 3))}`);

  console.log(`${files} replays of ${kib} KiB, uploaded in ${(burstMs / 1000).toFixed(1)} s (${(burstMs / files).toFixed(0)} ms each)`);
  console.log("| when | web process | against the floor | host |");
  console.log("|---|---|---|---|");
  for (const r of rows) console.log(`| ${r.label} | ${r.webMiB} MiB | ${(r.webMiB / MiB(floorWeb)).toFixed(2)}× | ${r.hostMiB} MiB |`);
} finally {
  await session?.close();
  server.close();
  removeDir(dataHome);
}
