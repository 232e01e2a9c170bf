// A small command's round trip, page -> host -> page, in the real program
// (plugin:app|version through the real bridge), beside its floor: the bare
// custom-scheme echo of `ipc_floor` (a POST of a short text answered with
// it), timed the same way under the same automation.
//
//   bench/run.sh ipc_roundtrip.mjs [calls] [ipc_floor] [rounds]
//
// Both windows stay open and take turns, floor then program, round after
// round: on a shared machine the speed drifts by more than the goal's
// margin within a minute, so each round's ratio is taken from two blocks
// run back to back and the report gives the median of those ratios. Each
// round times `calls` sequential awaits and then `calls` calls all at once
// (the load a folder scan puts on the road), and, from /proc, the CPU time
// the web process and the host spent per call in each block.
//
// After the rounds over the IPC scheme, a content security policy added to
// the program's page makes its IPC requests fail, which moves the bridge to
// the script-message channel for good, and the rounds are run again.
import { Session, removeDir, tempDataHome } from "../tests/e2e/harness.mjs";
import { cpuMs, median, programProcesses } from "./upload_common.mjs";

const calls = Number(process.argv[2] ?? 2000);
const floorBinary = process.argv[3];
const rounds = Number(process.argv[4] ?? 7);

const block = `
  const done = arguments[arguments.length - 1];
  const [calls, atOnce, switchChannel] = arguments;
  if (switchChannel) {
    const meta = document.createElement("meta");
    meta.httpEquiv = "Content-Security-Policy";
    meta.content = "connect-src 'self'";
    document.head.appendChild(meta);
  }
  const once = window.__SHELL_BRIDGE__
    ? () => window.__SHELL_BRIDGE__.invoke("plugin:app|version")
    : () => window.echo("0.1.0");
  (async () => {
    const start = performance.now();
    if (atOnce) await Promise.all(Array.from({ length: calls }, once));
    else for (let i = 0; i < calls; i++) await once();
    return (performance.now() - start) / calls;
  })().then(done, (e) => done({ error: String(e) }));`;

async function timed(side, atOnce, switchChannel = false) {
  const before = { host: cpuMs(side.pids.program), web: cpuMs(side.pids.web) };
  const ms = await side.session.executeAsync(block, [calls, atOnce, switchChannel], 600000);
  if (typeof ms !== "number") throw new Error(`${side.name}: ${JSON.stringify(ms)}`);
  const us = (pid, was) => ((cpuMs(pid) - was) * 1000) / calls;
  return { ms, web: us(side.pids.web, before.web), host: us(side.pids.program, before.host) };
}

async function open(name, options) {
  const dataHome = tempDataHome();
  const session = await Session.start({ ...options, dataHome });
  const side = { name, session, dataHome, pids: programProcesses(session.driver.pid) };
  await session.executeAsync(block, [200, false, false], 600000);
  return side;
}

const range = (values) => `${Math.min(...values).toFixed(2)}–${Math.max(...values).toFixed(2)}`;

function report(title, floorRows, rows) {
  console.log(`\n${title}`);
  for (const [label, key] of [["sequential", "seq"], ["all at once", "burst"]]) {
    const mine = rows.map((r) => r[key]);
    console.log(`  ${label}: mean ${median(mine.map((r) => r.ms)).toFixed(3)} ms a call (median of ${rows.length} rounds), web process ${median(mine.map((r) => r.web)).toFixed(0)} µs, host ${median(mine.map((r) => r.host)).toFixed(0)} µs of CPU a call`);
    if (!floorRows) continue;
    const floor = floorRows.map((r) => r[key]);
    console.log(`    floor: mean ${median(floor.map((r) => r.ms)).toFixed(3)} ms a call, web process ${median(floor.map((r) => r.web)).toFixed(0)} µs, host ${median(floor.map((r) => r.host)).toFixed(0)} µs`);
    const ratios = mine.map((r, i) => r.ms / floor[i].ms);
    console.log(`    against the floor, round by round: median ${median(ratios).toFixed(2)} (${range(ratios)})`);
  }
}

const sides = [];
try {
  const floor = floorBinary ? await open("floor", { binary: floorBinary, browserName: "ipc-floor" }) : null;
  if (floor) sides.push(floor);
  const program = await open("program", {});
  sides.push(program);

  const run = async (switchFirst) => {
    const floorRows = [];
    const rows = [];
    for (let round = 0; round < rounds; round++) {
      if (floor) floorRows.push({ seq: await timed(floor, false), burst: await timed(floor, true) });
      rows.push({ seq: await timed(program, false, switchFirst && round === 0), burst: await timed(program, true) });
    }
    return [floor ? floorRows : null, rows];
  };
  console.log(`plugin:app|version, ${rounds} rounds of ${calls} sequential calls and ${calls} at once, after 200 warm-up calls`);
  report("IPC scheme", ...(await run(false)));
  report("script message", ...(await run(true)));
} finally {
  for (const side of sides) {
    await side.session.close();
    removeDir(side.dataHome);
  }
}
