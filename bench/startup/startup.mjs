// Start-up: from asking the driver to launch a program to its split view
// painted (two animation frames after `main.split` exists), for the program
// and for two floors: the bare floor page, and the floor serving the
// program's own split view as one static page (its markup with the
// stylesheet inlined and no script), which paints what the program paints
// without running any of its script. Rounds take the three in turn, so a
// change of the machine's load falls on all of them alike.
// Usage: node bench/startup/startup.mjs <program> <floor> [runs]
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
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

// Answers false until the split view exists; then, two frames later, the
// page's own times in milliseconds from its navigation's start.
const PAINTED = `const done = arguments[0];
  if (!document.querySelector("main.split")) return done(false);
  const seen = performance.now();
  requestAnimationFrame(() => requestAnimationFrame(() => {
    const nav = performance.getEntriesByType("navigation")[0];
    done({ origin: performance.timeOrigin, page: nav?.responseEnd, script: nav?.domContentLoadedEventStart, seen, painted: performance.now() });
  }));`;

// The split view as one static page: the document as it stands, without its
// scripts and links, the stylesheet's text in a style element.
const LOOK = `const done = arguments[0];
  const sheet = document.querySelector('link[rel="stylesheet"]');
  fetch(sheet.href).then((r) => r.text()).then((css) => {
    const copy = document.documentElement.cloneNode(true);
    for (const node of copy.querySelectorAll("script, link")) node.remove();
    const style = document.createElement("style");
    style.textContent = css;
    copy.querySelector("head").append(style);
    done("<!doctype html>" + copy.outerHTML);
  }, (e) => done("failed: " + e));`;

async function once(binary, browserName, args, after) {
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
    const wall0 = Date.now();
    const session = await call(base, "POST", "/session", {
      capabilities: { alwaysMatch: { browserName, "webkitgtk:browserOptions": { binary, args } } },
    });
    const id = session.sessionId;
    let page;
    for (const deadline = t0 + 60000; ; ) {
      if (performance.now() > deadline) throw new Error("the split view never appeared");
      page = await call(base, "POST", `/session/${id}/execute/async`, { script: PAINTED, args: [] });
      if (page !== false) break;
      await new Promise((r) => setTimeout(r, 5));
    }
    const elapsed = performance.now() - t0;
    const extra = after ? await call(base, "POST", `/session/${id}/execute/async`, { script: after, args: [] }) : undefined;
    await call(base, "DELETE", `/session/${id}`).catch(() => {});
    // The navigation's start on the driver's clock: what the launch, the host and the web process took before the page began.
    page.navigation = page.origin - wall0;
    return { elapsed, page, extra };
  } finally {
    try {
      process.kill(-driver.pid, "SIGTERM");
    } catch {}
    await new Promise((r) => setTimeout(r, 200));
    rmSync(dataHome, { recursive: true, force: true });
  }
}

// One launch of the program, untimed, gives the static page (and warms the
// file cache for every launch after it).
const lookDir = mkdtempSync(join(tmpdir(), "startup-look-"));
const lookFile = join(lookDir, "split.html");
const { extra: look } = await once(programBinary, "brenn-didi-rizazuru", [], LOOK);
if (typeof look !== "string" || !look.startsWith("<!doctype html>")) throw new Error(`no static page: ${look}`);
writeFileSync(lookFile, look);

const subjects = [
  { name: "floor", binary: floorBinary, browserName: "startup-floor", args: [] },
  { name: "look", binary: floorBinary, browserName: "startup-floor", args: [lookFile] },
  { name: "program", binary: programBinary, browserName: "brenn-didi-rizazuru", args: [] },
];
const samples = Object.fromEntries(subjects.map(({ name }) => [name, []]));
try {
  for (let i = 0; i < runs; i++)
    for (const { name, binary, browserName, args } of subjects) samples[name].push(await once(binary, browserName, args));
} finally {
  rmSync(lookDir, { recursive: true, force: true });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const results = {};
for (const { name } of subjects) {
  const times = samples[name].map((s) => s.elapsed);
  const inPage = (key) => Math.round(median(samples[name].map((s) => s.page[key] ?? NaN)));
  results[name] = {
    median: Math.round(median(times)),
    min: Math.round(Math.min(...times)),
    max: Math.round(Math.max(...times)),
    // Medians: when the navigation started, from the launch; then the page's own clock, from that start.
    page: { navigation: inPage("navigation"), file: inPage("page"), scriptRun: inPage("script"), splitSeen: inPage("seen"), painted: inPage("painted") },
  };
}
console.log(JSON.stringify(results, null, 2));
const ratio = (a, b) => (results[a].median / results[b].median).toFixed(2);
console.log(`program / floor (medians): ${ratio("program", "floor")}`);
console.log(`look / floor: ${ratio("look", "floor")}; program / look: ${ratio("program", "look")}`);
