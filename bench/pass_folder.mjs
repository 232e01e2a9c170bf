// One pass of the watcher over a folder of already-recorded replays, in the
// real program (the WebDriver build): 1,000 small .replay files, each with a
// matching record in sync-ledger.json (same size and modifiedAt, the
// ledger initialized), so the pass looks at every file and sends nothing.
//
//   DISPLAY=:95 APP_BINARY=build/brenn-didi-rizazuru node bench/pass_folder.mjs [files] [passes]
//
// The floor, measured after the passes in the same program: the same
// plugin:path|join and plugin:fs|stat commands from a bare script through
// the bridge, every file at once.
//
// Counting the commands: the page's bridge object is frozen, sits on a
// non-configurable window property and holds its fetch in a closure, and
// the web view keeps no resource-timing entries for the ipc:// scheme, so
// the page cannot count them. The host's answers are counted instead:
// pass_count_shim.c (built here with cc) is preloaded into the program and
// writes the time and URI of every custom-scheme answer to a file; each
// page command is one ipc://localhost/<command> request with one answer.
// A pass starts with the click on "Start auto upload" (the page's clock,
// whole ms) and ends with the answer to its last command (the host's
// clock, same wall clock); it is taken as over when every file's
// plugin:fs|stat has been answered and nothing more has come for a second.
// Between passes the button is clicked again ("Stop auto upload"); the
// watcher's own 12-second tick is far off.
import { execFileSync } from "node:child_process";
import { randomBytes, createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { join } from "node:path";
import { Session, removeDir, tempDataHome, waitFor } from "../tests/e2e/harness.mjs";

const files = Number(process.argv[2] ?? 1000);
const passes = Number(process.argv[3] ?? 5);

const dataHome = tempDataHome("brenn-pass-");
const folder = join(dataHome, "Brenn", "Saved", "Demos");
const appData = join(dataHome, "com.veravazuvideraved.app");
mkdirSync(folder, { recursive: true });
mkdirSync(appData, { recursive: true });

// Played over the last day.
const records = {};
const start = Date.now() - 86400_000;
for (let i = 0; i < files; i++) {
  const name = `match-${String(i + 1).padStart(4, "0")}.replay`;
  const bytes = randomBytes(1024 + (i % 97) * 16);
  const path = join(folder, name);
  writeFileSync(path, bytes);
  const when = new Date(start + i * 60_000 + (i % 1000));
  utimesSync(path, when, when);
  // Read back: the time passes through a floating-point number of seconds on
  // its way in, and the host gives whole milliseconds rounded down.
  const modifiedAt = Number(statSync(path, { bigint: true }).mtimeNs / 1_000_000n);
  records[name] = {
    digest: createHash("sha256").update(bytes).digest("hex"),
    recordedAt: modifiedAt + 30_000,
    note: "imported",
    size: bytes.length,
    modifiedAt,
  };
}
writeFileSync(join(appData, "sync-ledger.json"), JSON.stringify({ version: 1, initialized: true, records }, null, 2));

const shim = join(dataHome, "pass_count_shim.so");
execFileSync("cc", ["-shared", "-fPIC", "-O2", "-o", shim, fileURLToPath(new URL("./pass_count_shim.c", import.meta.url)), "-ldl"]);
const answersLog = join(dataHome, "answers.log");
const PREFIX = "ipc://localhost/";

function answers() {
  if (!existsSync(answersLog)) return [];
  // The shim may be half-way through a line: only whole lines count.
  const text = readFileSync(answersLog, "utf8");
  return text.slice(0, text.lastIndexOf("\n") + 1).split("\n").filter(Boolean).map((line) => {
    const space = line.indexOf(" ");
    const uri = line.slice(space + 1);
    return { at: Number(line.slice(0, space)) * 1000, uri, name: uri.startsWith(PREFIX) ? decodeURIComponent(uri.slice(PREFIX.length)) : null };
  });
}

const click = (text) => `
  const b = [...document.querySelectorAll("button")].find((b) => b.textContent === ${JSON.stringify(text)} && !b.disabled);
  if (!b) return null;
  const t0 = Date.now();
  b.click();
  return t0;`;

async function onePass(session) {
  const from = answers().length;
  const t0 = await session.execute(click("Start auto upload"));
  if (t0 === null) throw new Error("no enabled Start auto upload button");
  const deadline = Date.now() + 300000;
  for (;;) {
    await new Promise((r) => setTimeout(r, 50));
    const mine = answers().slice(from);
    const commands = mine.filter((a) => a.name !== null);
    const stats = commands.filter((a) => a.name === "plugin:fs|stat").length;
    const last = commands.length ? commands.at(-1).at : t0;
    if (stats >= files && Date.now() - last > 1000) {
      // The page's own work for the click (the WebDriver call) answers too.
      const counts = {};
      for (const a of commands) counts[a.name] = (counts[a.name] || 0) + 1;
      if (await session.execute(click("Stop auto upload")) === null) throw new Error("no Stop auto upload button");
      const log = (await session.logTexts()).map((e) => e.text);
      return { wallMs: last - t0, commands: commands.length, counts, log, other: mine.length - commands.length };
    }
    if (Date.now() > deadline) throw new Error(`the pass did not end: ${stats} stat answers`);
  }
}

// The driver passes its environment to the program, and the shim with it.
process.env.LD_PRELOAD = shim;
process.env.PASS_COUNT_LOG = answersLog;
let session;
try {
  session = await Session.start({ dataHome });
} finally {
  delete process.env.LD_PRELOAD;
}
try {
  // The controls are enabled once the page knows the folder's path.
  await waitFor("the enabled Start auto upload button", () =>
    session.execute(`return [...document.querySelectorAll("button")].some((b) => b.textContent === "Start auto upload" && !b.disabled)`));
  const results = [];
  for (let i = 0; i < passes; i++) {
    const r = await onePass(session);
    results.push(r);
    console.error(`pass ${i + 1}: ${r.wallMs.toFixed(0)} ms, ${r.commands} commands ${JSON.stringify(r.counts)}`);
    if (i === 0) console.error(`log after the first pass: ${JSON.stringify(r.log)}`);
    await new Promise((r) => setTimeout(r, 500));
  }
  // The floor, in the same program: the same joins and stats sent by a bare
  // script through the bridge, every file at once, timed in the page.
  const floors = [];
  for (let i = 0; i < 3; i++) {
    floors.push(await session.executeAsync(
      `const done = arguments[arguments.length - 1];
       const bridge = window.__SHELL_BRIDGE__;
       const folder = arguments[0];
       bridge.invoke("plugin:fs|read_dir", { path: folder }).then(async (entries) => {
         const t0 = performance.now();
         await Promise.all(entries.map(async (e) => {
           const path = await bridge.invoke("plugin:path|join", { paths: [folder, e.name] });
           await bridge.invoke("plugin:fs|stat", { path });
         }));
         done(performance.now() - t0);
       }, (error) => done(String(error)));`,
      [folder], 300000,
    ));
    if (typeof floors.at(-1) !== "number") throw new Error(`the floor failed: ${floors.at(-1)}`);
  }
  const last = results.at(-1).log;
  if (last.some((t) => /candidate|uploaded|imported|skipped|Scan failed|First run/.test(t)))
    throw new Error(`the passes did more than look: ${JSON.stringify(last)}`);
  const walls = results.map((r) => r.wallMs).sort((a, b) => a - b);
  const median = walls[Math.floor(walls.length / 2)];
  const commands = results.map((r) => r.commands);
  console.log(`${files} recorded replays, ${passes} passes in one program`);
  console.log(`wall time: median ${median.toFixed(0)} ms (${walls[0].toFixed(0)}–${walls.at(-1).toFixed(0)}), ${(median / files).toFixed(2)} ms per file`);
  console.log(`commands per pass: ${[...new Set(commands)].join(", ")} (${(commands[0] / files).toFixed(3)} per file)`);
  console.log(`by name (first pass): ${JSON.stringify(results[0].counts)}`);
  const floor = [...floors].sort((a, b) => a - b)[1];
  console.log(`floor, every file's join and stat at once: median ${floor.toFixed(0)} ms (${Math.min(...floors).toFixed(0)}–${Math.max(...floors).toFixed(0)}); pass / floor ${(median / floor).toFixed(2)}`);
} finally {
  await session.close();
  removeDir(dataHome);
}
