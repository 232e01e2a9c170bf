// The page's side of a 40 MiB upload, in the real web view of the real
// program (the WebDriver build): turning the body's bytes into the text of
// the plugin:http|fetch request.
//
//   DISPLAY=:95 APP_BINARY=build/brenn-didi-rizazuru node bench/upload_encode.mjs [runs]
//
// Ways, each timed in the page and run `runs` times (the naive ones fewer):
// - bridge: the bridge's own encoder. The bridge's script text (read from
//   the shell's source) runs a second time in the same page over a stand-in
//   window whose fetch only notes the time and answers at once, so the
//   clock stops when the encoded body is handed to fetch. Its output buffer
//   is kept between calls, as in the program.
// - bridge_fresh: the same on a new bridge each run, so the output buffer
//   is new memory every time (the program's first upload).
// - join: u8.join(",") (a string only; a request would still need UTF-8).
// - stringify: JSON.stringify(Array.from(u8)) (likewise a string only).
// - real_refused: the real bridge, for context: a command the host refuses
//   (not in its permission table), timed to the refusal; that is the
//   encoding plus the crossing into the host.
// Each way runs in a program of its own. The web process's (and the host's)
// peak resident size is reset after the page has made the body
// (/proc/<pid>/clear_refs) and read after the way's last run (VmHWM).
import { Session, removeDir, tempDataHome } from "../tests/e2e/harness.mjs";
import {
  BODY_BYTES, FILL_SOURCE, MiB, SEED, bridgeScriptText, peakKiB, programProcesses, resetPeak, summary,
} from "./upload_common.mjs";

const runs = Number(process.argv[2] ?? 5);
const naiveRuns = Math.min(runs, 3);

const setup = `
  const done = arguments[arguments.length - 1];
  const [bytes, seed] = arguments;
  ${FILL_SOURCE}
  const state = { sent: 0, body: null };
  const answer = {
    headers: { get: (name) => (name === "Content-Type" ? "application/json" : "ok") },
    json: () => Promise.resolve(1),
  };
  // A bridge over a stand-in window: the same script text, its own closure.
  function standInBridge() {
    const standIn = {
      crypto: window.crypto,
      Blob: window.Blob,
      btoa: (s) => window.btoa(s),
      atob: (s) => window.atob(s),
      fetch(url, init) {
        state.sent = performance.now();
        state.body = init.body;
        return Promise.resolve(answer);
      },
    };
    (function (window) {
      ${bridgeScriptText()}
    })(standIn);
    return standIn.__SHELL_BRIDGE__;
  }
  // The stand-in must encode what the real bridge would: checked on a small body.
  const small = fillBody(new Uint8Array(1024), seed);
  const check = standInBridge();
  check.invoke("plugin:http|fetch", { clientConfig: { method: "POST", url: "x", headers: [], data: small } }).then(() => {
    const parsed = JSON.parse(new TextDecoder().decode(state.body));
    const same = parsed.clientConfig.data.length === small.length && parsed.clientConfig.data.every((v, i) => v === small[i]);
    state.body = null;
    window.__uploadBench = { state, standInBridge, bridge: standInBridge(), body: fillBody(new Uint8Array(bytes), seed) };
    done({ same });
  }, (e) => done({ error: String(e) }));`;

const run = `
  const done = arguments[arguments.length - 1];
  const [way] = arguments;
  const b = window.__uploadBench;
  const body = b.body;
  const args = () => ({ clientConfig: { method: "POST", url: "http://127.0.0.1:3000/api/process-replay", headers: [], data: body } });
  let t0, out;
  (async () => {
    switch (way) {
      case "bridge_fresh":
        b.bridge = null;
        b.bridge = b.standInBridge();
        // falls through
      case "bridge": {
        t0 = performance.now();
        const call = b.bridge.invoke("plugin:http|fetch", args());
        const ms = b.state.sent - t0;
        const size = b.state.body.length;
        b.state.body = null;
        await call;
        return { ms, size };
      }
      case "join": {
        t0 = performance.now();
        out = body.join(",");
        const ms = performance.now() - t0;
        return { ms, size: out.length };
      }
      case "stringify": {
        t0 = performance.now();
        out = JSON.stringify(Array.from(body));
        const ms = performance.now() - t0;
        return { ms, size: out.length };
      }
      case "real_refused": {
        t0 = performance.now();
        let refusal = null;
        try {
          await window.__SHELL_BRIDGE__.invoke("plugin:bench|none", args());
        } catch (e) {
          refusal = String(e);
        }
        return { ms: performance.now() - t0, refusal };
      }
    }
    throw new Error("unknown way " + way);
  })().then((r) => { out = null; done(r); }, (e) => done({ error: String(e) }));`;

// Each way runs in a program of its own, so that memory another way left
// behind (the web process keeps what it once used) does not hide its peak.
async function measureWay(way, count) {
  const dataHome = tempDataHome("brenn-bench-");
  const session = await Session.start({ dataHome });
  try {
    await session.command("POST", "/timeouts", { script: 600000 });
    const { program, web } = programProcesses(session.driver.pid);
    const ready = await session.executeAsync(setup, [BODY_BYTES, SEED], 120000);
    if (!ready.same) throw new Error(`the stand-in bridge does not encode as expected: ${JSON.stringify(ready)}`);
    const base = resetPeak(web);
    const hostBase = resetPeak(program);
    const times = [];
    let last;
    for (let i = 0; i < count; i++) {
      last = await session.executeAsync(run, [way], 600000);
      if (last.error) throw new Error(`${way}: ${last.error}`);
      times.push(last.ms);
    }
    const peak = peakKiB(web);
    const hostRiseMiB = MiB(peakKiB(program) - hostBase);
    return { times, baseMiB: MiB(base), riseMiB: MiB(peak - base), peakMiB: MiB(peak), hostRiseMiB, size: last.size, refusal: last.refusal };
  } finally {
    await session.close();
    removeDir(dataHome);
  }
}

const results = {};
for (const [way, count] of [
  ["bridge", runs + 1],
  ["bridge_fresh", runs],
  ["join", naiveRuns],
  ["stringify", naiveRuns],
  ["real_refused", naiveRuns],
]) {
  const r = await measureWay(way, count);
  // The bridge's first call fills a new buffer; the rest reuse it.
  const timed = way === "bridge" ? r.times.slice(1) : r.times;
  results[way] = { ...r, first: r.times[0], ms: summary(timed) };
  console.error(`${way}: ${JSON.stringify(results[way])}`);
}
const base = results.bridge.ms.median;
console.log(`40 MiB body (${BODY_BYTES} bytes); bridge: ${runs} calls after a first one; ms in the page`);
console.log("way            median ms   min–max ms      first ms   ×bridge   web process peak over start MiB (start)   host peak over start MiB");
for (const [way, r] of Object.entries(results)) {
  console.log(
    `${way.padEnd(14)} ${r.ms.median.toFixed(0).padStart(9)}   ${`${r.ms.min.toFixed(0)}–${r.ms.max.toFixed(0)}`.padEnd(14)} ${r.first.toFixed(0).padStart(8)}  ${(r.ms.median / base).toFixed(1).padStart(7)}   ${`+${r.riseMiB.toFixed(0)} (${r.baseMiB.toFixed(0)})`.padEnd(41)} +${Math.max(0, r.hostRiseMiB).toFixed(0)}`,
  );
}
if (results.real_refused.refusal) console.log(`real_refused answer: ${results.real_refused.refusal}`);
