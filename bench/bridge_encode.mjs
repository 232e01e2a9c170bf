// The page bridge's own work for a small call, in the web view the program
// uses: the encoding of a call's argument (what the bridge does before it
// hands the request to fetch) for the arguments a folder scan sends, beside
// its floor, JSON.stringify of the same argument, in the same page and run.
// The bridge is read from a bridge_script.cpp (this tree's, or another
// version's given as the third argument, timed after this tree's) and run
// in the bare page of `ipc_floor` against a window of its own, so nothing is
// sent; its encoder is reached through a name added to that copy only.
//
//   xvfb-run -a node bench/bridge_encode.mjs build-test/ipc_floor [other/bridge_script.cpp]
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { Session, removeDir, tempDataHome } from "../tests/e2e/harness.mjs";

const floorBinary = process.argv[2];
const sources = [fileURLToPath(new URL("../shell/src/bridge_script.cpp", import.meta.url)), ...process.argv.slice(3)];
if (!floorBinary) throw new Error("usage: node bench/bridge_encode.mjs <ipc_floor> [bridge_script.cpp]");

// The bridge's text as the host writes it: the raw strings of the file, the
// meeting with the relay written in, every placeholder given a value.
function bridgeScript(file) {
  const source = readFileSync(file, "utf8");
  const raw = (tag) => source.slice(source.indexOf(`R"${tag}(`) + tag.length + 3, source.indexOf(`)${tag}"`));
  let script = raw("js").replace("@MEET@", source.includes('R"meet(') ? raw("meet") : "");
  const values = {
    INVOKE_KEY: "k".repeat(64), MESSAGE_HANDLER: "shellIpc", IPC_URL: "ipc://localhost/", STATUS_HEADER: "Shell-Status",
    KEY_HEADER: "Shell-Invoke-Key", CALLBACK_HEADER: "Shell-Callback", ERROR_HEADER: "Shell-Error",
    LENGTH_HEADER: "Shell-Body-Length", ARGS_HEADER: "Shell-Args", BYTES_AT_HEADER: "Shell-Bytes-At", MAX_ARGS_HEADER: "16384",
    PART_AT_HEADER: "Shell-Part-At", PART_LENGTH_HEADER: "Shell-Part-Length", PART_BYTES: String(4 << 20), CHANNEL_EVENT: "shell-ipc",
  };
  for (const [name, value] of Object.entries(values)) script = script.replaceAll(`@${name}@`, value);
  const left = /@[A-Z_]+@/.exec(script);
  if (left) throw new Error(`${file}: the bench gives no value for ${left[0]}`);
  return script.replace("var bridge = Object.freeze({", "window.encodeBody = encodeBody;\n  var bridge = Object.freeze({");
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
    const result = await session.executeAsync(measure, [bridgeScript(file)], 300000);
    console.log(file);
    for (const [name, { floor, bridge }] of Object.entries(result))
      console.log(`  ${name.padEnd(20)} JSON.stringify ${floor.toFixed(2)} µs  bridge ${bridge.toFixed(2)} µs  ${(bridge / floor).toFixed(1)}×`);
  }
} finally {
  await session.close();
  removeDir(dataHome);
}
