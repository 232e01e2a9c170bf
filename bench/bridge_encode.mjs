// The page bridge's own work for a small call, in the web view the program
// uses: the encoding of a call's argument (what the bridge does before it
// hands the request to fetch) for the arguments a folder scan sends, beside
// its floor, JSON.stringify of the same argument, in the same page and run.
// The bridge is the one this tree's shell/bridge/scripts.mjs puts together
// (and another tree's, given as its scripts.mjs, timed after this one's),
// run in the bare page of `ipc_floor` against a window of its own, so
// nothing is sent; its encoder is reached through a name added to that copy
// only.
//
//   xvfb-run -a node bench/bridge_encode.mjs build-test/bench/ipc_floor [other/shell/bridge/scripts.mjs]
import { resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { Session, removeDir, tempDataHome } from "../tests/e2e/harness.mjs";

const floorBinary = process.argv[2];
const sources = [new URL("../shell/bridge/scripts.mjs", import.meta.url).href, ...process.argv.slice(3).map((f) => pathToFileURL(resolve(f)).href)];
if (!floorBinary) throw new Error("usage: node bench/bridge_encode.mjs <ipc_floor> [scripts.mjs]");

async function bridgeScript(url) {
  const { bridgeScript: made } = await import(url);
  const marker = "var bridge = Object.freeze({";
  const script = made("k".repeat(64));
  if (!script.includes(marker)) throw new Error(`${url}: the bench finds no place to reach the encoder`);
  return script.replace(marker, `window.encodeBody = encodeBody;\n  ${marker}`);
}

const measure = `
  const done = arguments[arguments.length - 1];
  const own = { crypto: window.crypto, btoa: window.btoa, atob: window.atob, Blob: window.Blob, fetch: () => new Promise(() => {}) };
  new Function("window", arguments[0])(own);
  const args = {
    "plugin:app|version": undefined,
    "plugin:path|join": { paths: ["/home/player/.local/share/Brenn/Saved/Demos", "match-0001.replay"] },
    "plugin:fs|stat": { path: "/home/player/.local/share/Brenn/Saved/Demos/match-0001.replay" },
  };
  // The web view's clock ticks in whole milliseconds: each figure is the mean
  // over 20,000 encodings, after 2,000 to warm up.
  const time = (f) => {
    for (let i = 0; i < 2000; i++) f();
    const t = performance.now();
    for (let i = 0; i < 20000; i++) f();
    return ((performance.now() - t) / 20000) * 1000;
  };
  const out = {};
  for (const [name, value] of Object.entries(args))
    out[name] = { floor: time(() => JSON.stringify(value === undefined ? {} : value)), bridge: time(() => own.encodeBody(value, {})) };
  done(out);`;

const dataHome = tempDataHome();
const session = await Session.start({ binary: floorBinary, dataHome, browserName: "ipc-floor" });
try {
  for (const file of sources) {
    const result = await session.executeAsync(measure, [await bridgeScript(file)], 300000);
    console.log(file);
    for (const [name, { floor, bridge }] of Object.entries(result))
      console.log(`  ${name.padEnd(20)} JSON.stringify ${floor.toFixed(2)} µs  bridge ${bridge.toFixed(2)} µs  ${(bridge / floor).toFixed(1)}×`);
  }
} finally {
  await session.close();
  removeDir(dataHome);
}
