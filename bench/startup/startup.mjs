// Start-up: from asking the driver to launch a program to its split view
// painted (two animation frames after `main.split` exists), for the program
// and for the floor. Usage: node bench/startup/startup.mjs <program> <floor> [runs]
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [programBinary, floorBinary, runsArg] = process.argv.slice(2);
const runs = Number(runsArg ?? 7);

async function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function call(base, method, path, body) {
  const r = await fetch(base + path, {
    method,
    headers: body ? { "Content-Type": "application/json" } : {},
    body: body ? JSON.stringify(body) : undefined,
    signal: AbortSignal.timeout(30000),
  });
  const { value } = await r.json();
  if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(value)}`);
  return value;
}

async function once(binary, browserName) {
  const dataHome = mkdtempSync(join(tmpdir(), "startup-bench-"));
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: { ...process.env, XDG_DATA_HOME: dataHome },
    stdio: "ignore",
    detached: true,
  });
  const base = `http://127.0.0.1:${port}`;
  try {
    for (;;) {
      try {
        if ((await fetch(`${base}/status`)).ok) break;
      } catch {}
      await new Promise((r) => setTimeout(r, 20));
    }
    const t0 = performance.now();
    const session = await call(base, "POST", "/session", {
      capabilities: { alwaysMatch: { browserName, "webkitgtk:browserOptions": { binary, args: [] } } },
    });
    const id = session.sessionId;
    for (const deadline = t0 + 60000; ; ) {
      if (performance.now() > deadline) throw new Error("the split view never appeared");
      const painted = await call(base, "POST", `/session/${id}/execute/async`, {
        script: `const done = arguments[0];
          if (!document.querySelector("main.split")) return done(false);
          requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`,
        args: [],
      });
      if (painted === true) break;
      await new Promise((r) => setTimeout(r, 5));
    }
    const elapsed = performance.now() - t0;
    await call(base, "DELETE", `/session/${id}`).catch(() => {});
    return elapsed;
  } finally {
    try {
      process.kill(-driver.pid, "SIGTERM");
    } catch {}
    await new Promise((r) => setTimeout(r, 200));
    rmSync(dataHome, { recursive: true, force: true });
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const results = {};
for (const [name, binary, browserName] of [
  ["floor", floorBinary, "startup-floor"],
  ["program", programBinary, "brenn-didi-rizazuru"],
]) {
  const times = [];
  for (let i = 0; i < runs; i++) times.push(await once(binary, browserName));
  results[name] = { median: median(times), min: Math.min(...times), max: Math.max(...times) };
}
console.log(JSON.stringify(results, null, 2));
console.log(`program / floor (medians): ${(results.program.median / results.floor.median).toFixed(2)}`);
