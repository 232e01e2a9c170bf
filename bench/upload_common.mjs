// Shared by the upload benchmarks: the body's bytes, the processes' memory,
// and small statistics.
import { readFileSync, readdirSync, writeFileSync } from "node:fs";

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

// The program under the driver, and its web process.
export function programProcesses(driverPid) {
  for (const program of children(driverPid)) {
    const web = children(program.pid).find((c) => c.comm.startsWith("WebKitWebProc"));
    if (web) return { program: program.pid, web: web.pid };
  }
  throw new Error("the program and its web process were not found under the driver");
}

// The user and system time a process has had, in ms (clock ticks of 10 ms).
export function cpuMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) * 10;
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
