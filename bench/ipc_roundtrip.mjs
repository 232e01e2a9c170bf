// A small command's round trip, page -> host -> page, in the real program:
// sequential awaits of plugin:app|version over the IPC scheme, then the same
// call over the script-message channel (after a content security policy
// makes the page's IPC requests fail, which moves the bridge for good).
// Beside it, in the same run and under the same automation, the floor: the
// bare custom-scheme echo of `ipc_floor` (a POST of a short text answered
// with it), timed the same way.
//
//   xvfb-run -a env APP_BINARY=<WebDriver build's executable> node bench/ipc_roundtrip.mjs [calls] [ipc_floor]
import { Session, removeDir, tempDataHome } from "../tests/e2e/harness.mjs";

const calls = Number(process.argv[2] ?? 3000);
const floorBinary = process.argv[3];

const measure = `
  const done = arguments[arguments.length - 1];
  const [calls, switchChannel] = arguments;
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
    for (let i = 0; i < 200; i++) await once();
    // The web view's clock ticks in whole milliseconds, so calls are timed
    // in batches of ten and each batch gives its mean per call.
    const batch = 10;
    const batches = Math.max(1, Math.floor(calls / batch));
    const times = new Float64Array(batches);
    const all = performance.now();
    for (let b = 0; b < batches; b++) {
      const start = performance.now();
      for (let i = 0; i < batch; i++) await once();
      times[b] = (performance.now() - start) / batch;
    }
    const mean = (performance.now() - all) / (batches * batch);
    times.sort();
    const at = (q) => times[Math.min(batches - 1, Math.floor(q * batches))];
    return { median: at(0.5), p99: at(0.99), mean };
  })().then(done, (e) => done({ error: String(e) }));`;

const ms = (v) => `${v.toFixed(3)} ms`;
let floor;
if (floorBinary) {
  const floorHome = tempDataHome();
  const bare = await Session.start({ binary: floorBinary, dataHome: floorHome, browserName: "ipc-floor" });
  try {
    floor = await bare.executeAsync(measure, [calls, false], 600000);
  } finally {
    await bare.close();
    removeDir(floorHome);
  }
}
const dataHome = tempDataHome();
const session = await Session.start({ dataHome });
try {
  const scheme = await session.executeAsync(measure, [calls, false], 600000);
  const message = await session.executeAsync(measure, [calls, true], 600000);
  console.log(`plugin:app|version, ${calls} sequential calls after 200 warm-up calls`);
  if (floor) console.log(`floor (echo)    median ${ms(floor.median)}  p99 ${ms(floor.p99)}  mean ${ms(floor.mean)}`);
  console.log(`IPC scheme      median ${ms(scheme.median)}  p99 ${ms(scheme.p99)}  mean ${ms(scheme.mean)}`);
  console.log(`script message  median ${ms(message.median)}  p99 ${ms(message.p99)}  mean ${ms(message.mean)}`);
  if (floor) console.log(`IPC scheme / floor: ${(scheme.median / floor.median).toFixed(2)} (medians), ${(scheme.mean / floor.mean).toFixed(2)} (means)`);
} finally {
  await session.close();
  removeDir(dataHome);
}
