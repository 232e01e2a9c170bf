// A small command's round trip, page -> host -> page, in the real program:
// sequential awaits of plugin:app|version over the IPC scheme, then the same
// call over the script-message channel (after a content security policy
// makes the page's IPC requests fail, which moves the bridge for good).
//
//   xvfb-run -a env APP_BINARY=<WebDriver build's executable> node bench/ipc_roundtrip.mjs [calls]
import { Session, removeDir, tempDataHome } from "../tests/e2e/harness.mjs";

const calls = Number(process.argv[2] ?? 3000);

const measure = `
  const done = arguments[arguments.length - 1];
  const [calls, switchChannel] = arguments;
  if (switchChannel) {
    const meta = document.createElement("meta");
    meta.httpEquiv = "Content-Security-Policy";
    meta.content = "connect-src 'self'";
    document.head.appendChild(meta);
  }
  (async () => {
    const bridge = window.__SHELL_BRIDGE__;
    for (let i = 0; i < 200; i++) await bridge.invoke("plugin:app|version");
    // The web view's clock ticks in whole milliseconds, so calls are timed
    // in batches of ten and each batch gives its mean per call.
    const batch = 10;
    const batches = Math.max(1, Math.floor(calls / batch));
    const times = new Float64Array(batches);
    const all = performance.now();
    for (let b = 0; b < batches; b++) {
      const start = performance.now();
      for (let i = 0; i < batch; i++) await bridge.invoke("plugin:app|version");
      times[b] = (performance.now() - start) / batch;
    }
    const mean = (performance.now() - all) / (batches * batch);
    times.sort();
    const at = (q) => times[Math.min(batches - 1, Math.floor(q * batches))];
    return { median: at(0.5), p99: at(0.99), mean };
  })().then(done, (e) => done({ error: String(e) }));`;

const dataHome = tempDataHome();
const session = await Session.start({ dataHome });
try {
  const scheme = await session.executeAsync(measure, [calls, false], 600000);
  const message = await session.executeAsync(measure, [calls, true], 600000);
  const ms = (v) => `${v.toFixed(3)} ms`;
  console.log(`plugin:app|version, ${calls} sequential calls after 200 warm-up calls`);
  console.log(`IPC scheme      median ${ms(scheme.median)}  p99 ${ms(scheme.p99)}  mean ${ms(scheme.mean)}`);
  console.log(`script message  median ${ms(message.median)}  p99 ${ms(message.p99)}  mean ${ms(message.mean)}`);
} finally {
  await session.close();
  removeDir(dataHome);
}
