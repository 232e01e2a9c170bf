// What watching costs the player while there is nothing to send: the real
// program (the WebDriver build), signed in to the fake service, auto upload
// on over a folder of replays that are all in the ledger already, beside a
// native watcher doing the same pass work (native_watcher.c, built here with
// cc) in the same run.
//
//   bench/run.sh idle_watch.mjs [seconds a minute] [rounds] [replays,...]
//
// Defaults: a minute of 60 s, 3 rounds, 1,000 and then 10,000 replays. A
// shorter "minute" (a multiple of the watcher's 12-second tick) makes a
// smoke run: 12 is one pass a round.
//
// For each folder size a new program is started and signed in, watches once
// untimed, and then runs the rounds; each round is, in turn:
//   native  the native watcher's passes on the same tick, its own CPU time
//           and context switches taken by getrusage around them;
//   rest    the program with auto upload off, over a window as long as the
//           watching one;
//   watch   "Start auto upload" clicked, "Stop auto upload" clicked by the
//           page itself half a second before the tick that would start the
//           next minute's pass, and the window held open until the pass
//           under way is over.
// CPU time is utime+stime from /proc/<pid>/stat of the host, its web process
// and its network process; context switches are voluntary+involuntary of
// their threads. The program's figure is its watch window minus its rest
// rate over the same length; the ratio is that over the native watcher's.
import { execFile, execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { startFakeService } from "../tests/fake-service/server.mjs";
import { Session, removeDir, tempDataHome, waitFor } from "../tests/e2e/harness.mjs";
import { SwitchCounter, cpuMs, median, programProcesses, recordedFolder, signIn } from "./upload_common.mjs";

const TICK_MS = 12000;
const GOAL = 10;

const minuteSeconds = Number(process.argv[2] ?? 60);
const rounds = Number(process.argv[3] ?? 3);
const sizes = (process.argv[4] ?? "1000,10000").split(",").map(Number);
const passes = Math.max(1, Math.round((minuteSeconds * 1000) / TICK_MS));
// Every figure is given for a minute of watching: five passes.
const perMinute = 60000 / (passes * TICK_MS);

// The processes' pids by name, and their context switch counters, polled
// every 200 ms for as long as the program runs.
function watchProcesses(pids) {
  const counters = Object.fromEntries(Object.entries(pids).map(([name, pid]) => [name, new SwitchCounter(pid)]));
  const timer = setInterval(() => Object.values(counters).forEach((c) => c.poll()), 200);
  return { pids, counters, stop: () => clearInterval(timer) };
}

function sample({ pids, counters }) {
  const out = {};
  for (const [name, pid] of Object.entries(pids)) out[name] = { cpu: cpuMs(pid), switches: counters[name].poll() };
  out.at = Date.now();
  return out;
}

function spent(from, to) {
  const out = { ms: to.at - from.at };
  for (const name of Object.keys(from)) {
    if (name === "at") continue;
    out[name] = { cpu: to[name].cpu - from[name].cpu, switches: to[name].switches - from[name].switches };
  }
  return out;
}

// The page clicks the button now and, when `stopAfter` is given, clicks
// "Stop auto upload" that many ms later on its own clock, so that the
// watcher's ticks and the stop share one clock. The rest window runs the
// same script without the clicks, so both pay the same WebDriver call.
const SCHEDULE = `
  const [click, stopAfter] = arguments;
  const press = (text) => {
    const b = [...document.querySelectorAll("button")].find((b) => b.textContent === text && !b.disabled);
    if (b) b.click();
    return !!b;
  };
  if (click && !press("Start auto upload")) return false;
  setTimeout(() => { if (click) press("Stop auto upload"); }, stopAfter);
  return true;`;

async function quiet({ pids }) {
  // The pass under way at the stop is over once the web process, which runs
  // the page, has had no more than a clock tick or two in a second.
  const deadline = Date.now() + 60000;
  for (;;) {
    const before = cpuMs(pids.web);
    await sleep(1000);
    if (cpuMs(pids.web) - before <= 20 || Date.now() > deadline) return;
  }
}

async function measureWindow(session, probe, watch) {
  const length = passes * TICK_MS;
  const from = sample(probe);
  if (!(await session.execute(SCHEDULE, [watch, length - 500]))) throw new Error("no enabled Start auto upload button");
  await sleep(length + TICK_MS);
  if (watch) await quiet(probe);
  const to = sample(probe);
  if (watch) {
    const stopped = await session.execute(
      `return [...document.querySelectorAll("button")].some((b) => b.textContent === "Start auto upload")`);
    if (!stopped) throw new Error("auto upload did not stop");
  }
  return spent(from, to);
}

async function native(binary, folder, ledger, files) {
  const { stdout } = await promisify(execFile)(binary, [folder, ledger, String(passes), String(TICK_MS)], { encoding: "utf8" });
  const out = JSON.parse(stdout);
  if (out.files !== files) throw new Error(`the native watcher saw ${out.files} replays of ${files}`);
  return out;
}

const loadAverage = () => readFileSync("/proc/loadavg", "utf8").split(" ")[0];
const ms = (x) => (x >= 1000 ? `${(x / 1000).toFixed(2)} s` : `${x.toFixed(x < 10 ? 1 : 0)} ms`);
const spread = (xs, digits = 0) => `${Math.min(...xs).toFixed(digits)}–${Math.max(...xs).toFixed(digits)}`;

async function measure(nativeBinary, files) {
  const dataHome = tempDataHome("brenn-idle-");
  let session;
  let probe;
  try {
    const { folder, ledger } = recordedFolder(dataHome, files);
    session = await Session.start({ dataHome });
    const pids = programProcesses(session.driver.pid);
    if (pids.network === null) delete pids.network;
    probe = watchProcesses(pids);
    await signIn(session);
    await waitFor("the enabled Start auto upload button", () =>
      session.execute(`return [...document.querySelectorAll("button")].some((b) => b.textContent === "Start auto upload" && !b.disabled)`));
    const loadBefore = loadAverage();
    await measureWindow(session, probe, true);

    const rows = [];
    for (let round = 0; round < rounds; round++) {
      // The native watcher first: its minute lets the program settle after
      // the watching before, so the rest is the program's own.
      const nat = await native(nativeBinary, folder, ledger, files);
      const rest = await measureWindow(session, probe, false);
      const watch = await measureWindow(session, probe, true);
      // Above rest, and for a minute of watching.
      const above = {};
      for (const name of Object.keys(pids)) {
        const scale = watch.ms / rest.ms;
        above[name] = {
          cpu: (watch[name].cpu - rest[name].cpu * scale) * perMinute,
          switches: (watch[name].switches - rest[name].switches * scale) * perMinute,
          restCpu: (rest[name].cpu * 60000) / rest.ms,
          restSwitches: (rest[name].switches * 60000) / rest.ms,
        };
      }
      const total = (key) => Object.values(above).reduce((sum, p) => sum + p[key], 0);
      const row = { above, cpu: total("cpu"), switches: total("switches"), restCpu: total("restCpu"), restSwitches: total("restSwitches"),
        nativeCpu: nat.cpuMs * perMinute, nativeSwitches: (nat.voluntary + nat.involuntary) * perMinute };
      row.ratio = row.cpu / row.nativeCpu;
      rows.push(row);
      console.error(`${files} replays, round ${round + 1}: program ${ms(row.cpu)} above a rest of ${ms(row.restCpu)}, native ${ms(row.nativeCpu)}, ratio ${row.ratio.toFixed(1)}`);
    }
    const log = (await session.logTexts()).map((e) => e.text).filter((t) => !/^Auto-upload (started|stopped)\.$/.test(t));
    if (log.length > 0) throw new Error(`the passes did more than look: ${JSON.stringify(log.slice(0, 5))}`);
    return { files, rows, pids: Object.keys(pids), load: `${loadBefore}–${loadAverage()}` };
  } finally {
    probe?.stop();
    await session?.close();
    removeDir(dataHome);
  }
}

function report({ files, rows, pids, load }) {
  const names = { program: "host", web: "web process", network: "network process" };
  console.log(`\n${files.toLocaleString("en")} recorded replays, nothing to send; ${rows.length} rounds of ${passes} pass(es); load average ${load}`);
  console.log("Each cell is the median of the rounds' figures, so the processes' cells need not add up to the program's.");
  console.log("| | at rest, CPU a minute | watching, CPU a minute above rest | context switches a minute: at rest / above rest |");
  console.log("|---|---|---|---|");
  const med = (f) => median(rows.map(f));
  for (const name of pids) {
    const p = (key) => med((r) => r.above[name][key]);
    console.log(`| ${names[name]} | ${ms(p("restCpu"))} | ${ms(p("cpu"))} | ${p("restSwitches").toFixed(0)} / ${p("switches").toFixed(0)} |`);
  }
  console.log(`| the program | ${ms(med((r) => r.restCpu))} | ${ms(med((r) => r.cpu))} | ${med((r) => r.restSwitches).toFixed(0)} / ${med((r) => r.switches).toFixed(0)} |`);
  console.log(`| native watcher | — | ${ms(med((r) => r.nativeCpu))} | — / ${med((r) => r.nativeSwitches).toFixed(0)} |`);
  const ratios = rows.map((r) => r.ratio);
  const ratio = median(ratios);
  console.log(`program / native, round by round: median ${ratio.toFixed(1)}× (${spread(ratios, 1)}); goal at most ${GOAL}×: ${ratio <= GOAL ? "met" : "not met"}`);
  return ratio;
}

const nativeBinary = join(tempDataHome("brenn-native-"), "native_watcher");
execFileSync("cc", ["-O2", "-o", nativeBinary, fileURLToPath(new URL("./native_watcher.c", import.meta.url))]);
const service = await startFakeService({ port: 3000 });
try {
  const results = [];
  for (const files of sizes) results.push(await measure(nativeBinary, files));
  console.log(`A minute of watching is ${passes} pass(es) of the 12-second tick${passes === 5 ? "" : `, scaled to five`}.`);
  for (const result of results) report(result);
} finally {
  await service.stop();
  removeDir(join(nativeBinary, ".."));
}
