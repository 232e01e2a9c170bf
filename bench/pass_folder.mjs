// One pass of the watcher over a folder of already-recorded replays, in the
// real program (the WebDriver build): 1,000 small .replay files, each with a
// matching record in sync-ledger.json (same size and modifiedAt, the
// ledger initialized), so the pass looks at every file and sends nothing.
//
//   bench/run.sh pass_folder.mjs [files] [passes]
//
// The floor, measured after each pass in the same program: the same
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
import { closeSync, existsSync, openSync, readSync, statSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { join } from "node:path";
import { Session, removeDir, tempDataHome, waitFor } from "../tests/e2e/harness.mjs";
import { median, recordedFolder } from "./upload_common.mjs";

const files = Number(process.argv[2] ?? 1000);
const passes = Number(process.argv[3] ?? 5);

const dataHome = tempDataHome("brenn-pass-");
const { folder } = recordedFolder(dataHome, files);

const shim = join(dataHome, "pass_count_shim.so");
execFileSync("cc", ["-shared", "-fPIC", "-O2", "-o", shim, fileURLToPath(new URL("./pass_count_shim.c", import.meta.url)), "-ldl"]);
const answersLog = join(dataHome, "answers.log");
const PREFIX = "ipc://localhost/";

// Read as they come: only what the shim has added since the last look, and
// only its whole lines (it may be half-way through one).
const seen = [];
let readUpTo = 0;
function answers() {
  if (!existsSync(answersLog)) return seen;
  const size = statSync(answersLog).size;
  if (size <= readUpTo) return seen;
  const bytes = Buffer.alloc(size - readUpTo);
  const fd = openSync(answersLog, "r");
  try {
    readSync(fd, bytes, 0, bytes.length, readUpTo);
  } finally {
    closeSync(fd);
  }
  const end = bytes.lastIndexOf(0x0a) + 1;
  if (end === 0) return seen;
  for (const line of bytes.subarray(0, end).toString("utf8").split("\n")) {
    if (line === "") continue;
    const space = line.indexOf(" ");
    const uri = line.slice(space + 1);
    seen.push({ at: Number(line.slice(0, space)) * 1000, uri, name: uri.startsWith(PREFIX) ? decodeURIComponent(uri.slice(PREFIX.length)) : null });
  }
  readUpTo += end;
  return seen;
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
      // Where the pass's time went, by the host's answers: up to the ledger's
      // text, up to the folder's listing (the ledger read in between), the scan.
      const at = (name) => commands.find((a) => a.name === name)?.at ?? t0;
      const steps = { ledger: at("plugin:fs|read_text_file") - t0, listing: at("plugin:fs|read_dir") - at("plugin:fs|read_text_file"), scan: last - at("plugin:fs|read_dir") };
      return { wallMs: last - t0, steps, commands: commands.length, counts, log, other: mine.length - commands.length };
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
  // The floor, in the same program: the same joins and stats sent by a bare
  // script through the bridge, every file at once, timed in the page. It is
  // taken after every pass, so that each pass has a floor of its own moment.
  const floorOnce = async () => {
    const ms = await session.executeAsync(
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
    );
    if (typeof ms !== "number") throw new Error(`the floor failed: ${ms}`);
    return ms;
  };
  const results = [];
  for (let i = 0; i < passes; i++) {
    const r = await onePass(session);
    await new Promise((r) => setTimeout(r, 500));
    r.floorMs = await floorOnce();
    results.push(r);
    const steps = Object.entries(r.steps).map(([k, v]) => `${k} ${v.toFixed(0)}`).join(", ");
    console.error(`pass ${i + 1}: ${r.wallMs.toFixed(0)} ms (${steps} ms), floor ${r.floorMs.toFixed(0)} ms, ${r.commands} commands ${JSON.stringify(r.counts)}`);
    if (i === 0) console.error(`log after the first pass: ${JSON.stringify(r.log)}`);
    await new Promise((r) => setTimeout(r, 500));
  }
  const last = results.at(-1).log;
  if (last.some((t) => /candidate|uploaded|imported|skipped|Scan failed|First run/.test(t)))
    throw new Error(`the passes did more than look: ${JSON.stringify(last)}`);
  const spread = (values) => `${Math.min(...values).toFixed(0)}–${Math.max(...values).toFixed(0)}`;
  const walls = results.map((r) => r.wallMs);
  const floors = results.map((r) => r.floorMs);
  const ratios = results.map((r) => r.wallMs / r.floorMs);
  const commands = results.map((r) => r.commands);
  console.log(`${files} recorded replays, ${passes} passes in one program`);
  console.log(`wall time: median ${median(walls).toFixed(0)} ms (${spread(walls)}), ${(median(walls) / files).toFixed(2)} ms per file`);
  for (const step of Object.keys(results[0].steps))
    console.log(`  ${step}: median ${median(results.map((r) => r.steps[step])).toFixed(0)} ms (${spread(results.map((r) => r.steps[step]))})`);
  console.log(`commands per pass: ${[...new Set(commands)].join(", ")} (${(commands[0] / files).toFixed(3)} per file)`);
  console.log(`by name (first pass): ${JSON.stringify(results[0].counts)}`);
  console.log(`floor, every file's join and stat at once, after each pass: median ${median(floors).toFixed(0)} ms (${spread(floors)})`);
  console.log(`pass / floor, pass by pass: median ${median(ratios).toFixed(2)} (${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)})`);
} finally {
  await session.close();
  removeDir(dataHome);
}
