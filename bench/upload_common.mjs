// Shared by the benchmarks of the real program: the body's bytes, the
// processes' time and memory, the sign-in, and small statistics.
import { createHash, randomBytes } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { APP_ID, waitFor } from "../tests/e2e/harness.mjs";

// The program's own folder under the data home (its ledger lives there).
export { APP_ID };

export const BODY_BYTES = 40 * 1024 * 1024;
export const SEED = 0x9e3779b9;

// A xorshift32 stream, written the same way here and in the page, so that
// both sides hold the same "random" body without sending 40 MiB through
// WebDriver. Its bytes are uniform, like a random body's: one to three
// digits each in the byte list.
export const FILL_SOURCE = `function fillBody(out, seed) {
  let x = seed >>> 0;
  const words = new Uint32Array(out.buffer, out.byteOffset, out.length >>> 2);
  for (let i = 0; i < words.length; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    words[i] = x;
  }
  return out;
}`;

export const fillBody = new Function(`${FILL_SOURCE}; return fillBody;`)();

export function body(bytes = BODY_BYTES, seed = SEED) {
  return fillBody(new Uint8Array(bytes), seed);
}

// ---- A folder the watcher has seen ---------------------------------------

// The replay folder under a data home with `files` small replays played over
// the last days, and a ledger holding a record of each with its size and
// modification time, as the page leaves it after sending them: a pass looks
// at every file and sends nothing.
export function recordedFolder(dataHome, files) {
  const folder = join(dataHome, "Brenn", "Saved", "Demos");
  const appData = join(dataHome, APP_ID);
  mkdirSync(folder, { recursive: true });
  mkdirSync(appData, { recursive: true });
  const records = {};
  const start = Date.now() - 86400_000 * 7;
  for (let i = 0; i < files; i++) {
    const name = `match-${String(i + 1).padStart(5, "0")}.replay`;
    const bytes = randomBytes(1024 + (i % 97) * 16);
    const path = join(folder, name);
    writeFileSync(path, bytes);
    const when = new Date(start + i * 60_000 + (i % 1000));
    utimesSync(path, when, when);
    // Read back: the time passes through a floating-point number of seconds
    // on its way in, and the host gives whole milliseconds rounded down.
    const modifiedAt = Number(statSync(path, { bigint: true }).mtimeNs / 1_000_000n);
    records[name] = {
      digest: createHash("sha256").update(bytes).digest("hex"),
      recordedAt: modifiedAt + 30_000,
      note: "imported",
      size: bytes.length,
      modifiedAt,
    };
  }
  const ledger = join(appData, "sync-ledger.json");
  writeFileSync(ledger, JSON.stringify({ version: 1, initialized: true, records }, null, 2));
  return { folder, ledger };
}

// ---- Processes --------------------------------------------------------

function children(pid) {
  const out = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[1]) === pid) out.push({ pid: Number(entry), comm: stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")) });
    } catch {
      /* gone */
    }
  }
  return out;
}

// The program under the driver, its web process and its network process
// (null when the web view runs none).
export function programProcesses(driverPid) {
  for (const program of children(driverPid)) {
    const kids = children(program.pid);
    const web = kids.find((c) => c.comm.startsWith("WebKitWebProc"));
    const network = kids.find((c) => c.comm.startsWith("WebKitNetworkP"));
    if (web) return { program: program.pid, web: web.pid, network: network?.pid ?? null };
  }
  throw new Error("the program and its web process were not found under the driver");
}

// The user and system time a process has had, in ms (clock ticks of 10 ms).
export function cpuMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

// Context switches, voluntary and involuntary, of a process's threads. The
// kernel counts them per thread and forgets a thread's when it ends, so they
// are polled: each poll adds what every thread has had since the one before
// (all of it for a thread that is new), and what a thread had between the
// last poll and its end is lost. Poll often while it matters.
export class SwitchCounter {
  constructor(pid) {
    this.pid = pid;
    this.seen = new Map();
    this.total = 0;
    this.poll();
    this.total = 0;
  }

  poll() {
    const now = new Map();
    for (const task of readdirSync(`/proc/${this.pid}/task`)) {
      let count = 0;
      try {
        const status = readFileSync(`/proc/${this.pid}/task/${task}/status`, "utf8");
        for (const match of status.matchAll(/^(?:nonvoluntary|voluntary)_ctxt_switches:\s+(\d+)/gm)) count += Number(match[1]);
      } catch {
        continue; // the thread ended
      }
      const before = this.seen.get(task) ?? 0;
      // Fewer than before: the number went to a new thread.
      this.total += count >= before ? count - before : count;
      now.set(task, count);
    }
    this.seen = now;
    return this.total;
  }
}

function statusKiB(pid, field) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const match = new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(status);
  return match ? Number(match[1]) : NaN;
}

// Resets the peak resident size to the current one; gives the current one.
export function resetPeak(pid) {
  writeFileSync(`/proc/${pid}/clear_refs`, "5");
  return statusKiB(pid, "VmRSS");
}

export function peakKiB(pid) {
  return statusKiB(pid, "VmHWM");
}

export function rssKiB(pid) {
  return statusKiB(pid, "VmRSS");
}

// ---- The page ----------------------------------------------------------

// Signs in with e-mail and password (the fake service takes any) and waits
// for the signed-in view.
export async function signIn(session, email = "ann@example.org") {
  await session.type('input[type="email"]', email);
  await session.type('input[type="password"]', "correct horse");
  await session.execute(`document.querySelector("form.form").requestSubmit()`);
  await waitFor("the signed-in view", () =>
    session.execute(`return document.querySelector("section.pane-auth h1")?.textContent === "Signed in"`));
}

// ---- Statistics -------------------------------------------------------

export function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

export function summary(xs) {
  return { median: median(xs), min: Math.min(...xs), max: Math.max(...xs), runs: xs.length };
}

export const MiB = (kib) => kib / 1024;
