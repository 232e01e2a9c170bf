// The whole hand-off of a 40 MiB upload in the real program (the WebDriver
// build): from the page's call of plugin:http|fetch (as the page's own
// fetch makes it, a multipart body through the real bridge) and then
// plugin:http|fetch_send, to the request's body having arrived at a
// loopback server on 127.0.0.1:3000 (the only loopback address the program
// may reach); against curl --data-binary @file posting the same bytes to
// the same server. Runs of the two alternate. Beside the time, each
// process's peak over its size at the run's start, and its size 2 s after
// the upload against that start.
//
//   bench/run.sh upload_handoff.mjs [runs]
//
// Port 3000 must be free (the fake service and the port-3000 tests use it).
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import http from "node:http";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { Session, removeDir, tempDataHome } from "../tests/e2e/harness.mjs";
import {
  BODY_BYTES, FILL_SOURCE, MiB, SEED, body, peakKiB, programProcesses, rssKiB, resetPeak, summary,
} from "./upload_common.mjs";

const runs = Number(process.argv[2] ?? 5);
const URL_ = "http://127.0.0.1:3000/api/process-replay";
const BOUNDARY = "----BenchFormBoundary7d2f0c4b9a1e6358";
const CONTENT_TYPE = `multipart/form-data; boundary=${BOUNDARY}`;
const HEAD = `--${BOUNDARY}\r\nContent-Disposition: form-data; name="file"; filename="bench.replay"\r\nContent-Type: application/octet-stream\r\n\r\n`;
const TAIL = `\r\n--${BOUNDARY}--\r\n`;
const IDLE_WAIT_MS = 2000;

// ---- The loopback server ----------------------------------------------

const arrivals = [];
const server = http.createServer((req, res) => {
  const record = { headAt: Date.now(), endAt: 0, size: 0, sha256: "", expect: req.headers.expect ?? null, agent: req.headers["user-agent"] ?? "" };
  const hash = createHash("sha256");
  req.on("data", (chunk) => {
    record.size += chunk.length;
    hash.update(chunk);
  });
  req.on("end", () => {
    record.endAt = Date.now();
    record.sha256 = hash.digest("hex");
    arrivals.push(record);
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ status: "imported", message: "Imported" }));
  });
});
await new Promise((resolve, reject) => {
  server.once("error", reject);
  server.listen(3000, "127.0.0.1", resolve);
});

function nextArrival(count) {
  return new Promise((resolve, reject) => {
    const deadline = Date.now() + 300000;
    const poll = () => {
      if (arrivals.length > count) return resolve(arrivals[count]);
      if (Date.now() > deadline) return reject(new Error("no request arrived"));
      setTimeout(poll, 5);
    };
    poll();
  });
}

// ---- The body -----------------------------------------------------------

const payload = Buffer.concat([Buffer.from(HEAD), body(BODY_BYTES, SEED), Buffer.from(TAIL)]);
const payloadSha = createHash("sha256").update(payload).digest("hex");
const dataHome = tempDataHome("brenn-bench-");
const file = join(dataHome, "bench.multipart");
writeFileSync(file, payload);

const setup = `
  const done = arguments[arguments.length - 1];
  const [bytes, seed, head, tail] = arguments;
  ${FILL_SOURCE}
  const enc = new TextEncoder();
  const h = enc.encode(head), t = enc.encode(tail);
  const form = new Uint8Array(h.length + bytes + t.length);
  form.set(h, 0);
  form.set(fillBody(new Uint8Array(bytes), seed), h.length);
  form.set(t, h.length + bytes);
  window.__handoffBench = form;
  done(form.length);`;

// The page's side, as its fetch wrapper does it; the response's body is then
// read to its end so that the host lets go of the request.
const send = `
  const done = arguments[arguments.length - 1];
  const [url, type] = arguments;
  const bridge = window.__SHELL_BRIDGE__;
  (async () => {
    const t0 = Date.now();
    const rid = await bridge.invoke("plugin:http|fetch", {
      clientConfig: { method: "POST", url, headers: [["content-type", type]], data: window.__handoffBench },
    });
    const t1 = Date.now();
    const head = await bridge.invoke("plugin:http|fetch_send", { rid });
    const t2 = Date.now();
    for (;;) {
      const chunk = new Uint8Array(await bridge.invoke("plugin:http|fetch_read_body", { rid: head.rid }));
      if (chunk.length === 0 || chunk[chunk.length - 1] === 1) break;
    }
    return { t0, t1, t2, status: head.status };
  })().then(done, (e) => done({ error: String(e) }));`;

function curlOnce() {
  return new Promise((resolve, reject) => {
    const t0 = Date.now();
    const child = spawn("/usr/bin/time", ["-f", "%M", "curl", "-s", "-o", "/dev/null", "-H", `Content-Type: ${CONTENT_TYPE}`, "--data-binary", `@${file}`, URL_], {
      stdio: ["ignore", "ignore", "pipe"],
    });
    let err = "";
    child.stderr.on("data", (d) => (err += d));
    child.on("error", reject);
    child.on("exit", (code) => (code === 0 ? resolve({ t0, exitAt: Date.now(), maxRssKiB: Number(err.trim().split("\n").pop()) }) : reject(new Error(`curl: ${code} ${err}`))));
  });
}

let session;
try {
  session = await Session.start({ dataHome });
  await session.command("POST", "/timeouts", { script: 600000 });
  const { program, web } = programProcesses(session.driver.pid);
  const length = await session.executeAsync(setup, [BODY_BYTES, SEED, HEAD, TAIL], 120000);
  if (length !== payload.length) throw new Error(`the page's body is ${length} bytes, not ${payload.length}`);

  const shell = { total: [], toRid: [], ridToArrival: [], toHead: [], webRise: [], hostRise: [], webPeak: [], hostPeak: [], webIdle: [], hostIdle: [] };
  const curl = { total: [], exit: [], maxRss: [] };
  for (let i = 0; i < runs; i++) {
    const webBase = resetPeak(web);
    const hostBase = resetPeak(program);
    const count = arrivals.length;
    const r = await session.executeAsync(send, [URL_, CONTENT_TYPE], 600000);
    if (r.error || r.status !== 200) throw new Error(`the program's upload failed: ${JSON.stringify(r)}`);
    const a = await nextArrival(count);
    if (a.size !== payload.length || a.sha256 !== payloadSha) throw new Error(`the program sent other bytes (${a.size})`);
    shell.total.push(a.endAt - r.t0);
    shell.toRid.push(r.t1 - r.t0);
    shell.ridToArrival.push(a.endAt - r.t1);
    shell.toHead.push(r.t2 - r.t0);
    shell.webRise.push(MiB(peakKiB(web) - webBase));
    shell.hostRise.push(MiB(peakKiB(program) - hostBase));
    shell.webPeak.push(MiB(peakKiB(web)));
    shell.hostPeak.push(MiB(peakKiB(program)));
    // Once it is over, the processes at rest: their size a while after the
    // body arrived (the web view's allocator gives freed pages back within
    // about a second), as a share of their size before the upload.
    await new Promise((resolve) => setTimeout(resolve, IDLE_WAIT_MS));
    shell.webIdle.push(rssKiB(web) / webBase);
    shell.hostIdle.push(rssKiB(program) / hostBase);
    if (i === 0) console.error(`program's request: expect=${a.expect} user-agent=${a.agent}`);

    const c = await curlOnce();
    const ca = await nextArrival(count + 1);
    if (ca.size !== payload.length || ca.sha256 !== payloadSha) throw new Error(`curl sent other bytes (${ca.size})`);
    curl.total.push(ca.endAt - c.t0);
    curl.exit.push(c.exitAt - c.t0);
    curl.maxRss.push(MiB(c.maxRssKiB));
    if (i === 0) console.error(`curl's request: expect=${ca.expect} user-agent=${ca.agent}`);
    console.error(`run ${i + 1}: program ${shell.total.at(-1)} ms (fetch ${shell.toRid.at(-1)} ms), curl ${curl.total.at(-1)} ms`);
  }

  const fmt = (s) => `${s.median.toFixed(0)} ms (${s.min.toFixed(0)}–${s.max.toFixed(0)})`;
  const mfmt = (s) => `${s.median.toFixed(0)} MiB (${s.min.toFixed(0)}–${s.max.toFixed(0)})`;
  const total = summary(shell.total);
  const curlTotal = summary(curl.total);
  console.log(`${payload.length}-byte multipart body (40 MiB file part), ${runs} runs each, alternating`);
  console.log(`program: call to body arrived      ${fmt(total)}`);
  console.log(`  fetch answered (encode, cross, decode) ${fmt(summary(shell.toRid))}`);
  console.log(`  fetch answered to body arrived   ${fmt(summary(shell.ridToArrival))}`);
  console.log(`  call to fetch_send answered      ${fmt(summary(shell.toHead))}`);
  console.log(`  web process peak over start      ${mfmt(summary(shell.webRise))}, peak ${mfmt(summary(shell.webPeak))}`);
  console.log(`  host process peak over start     ${mfmt(summary(shell.hostRise))}, peak ${mfmt(summary(shell.hostPeak))}`);
  const rfmt = (s) => `${s.median.toFixed(2)} (${s.min.toFixed(2)}–${s.max.toFixed(2)})`;
  console.log(`  ${IDLE_WAIT_MS / 1000} s after: web process / its size before ${rfmt(summary(shell.webIdle))}, host ${rfmt(summary(shell.hostIdle))}`);
  console.log(`curl: start to body arrived        ${fmt(curlTotal)}; to exit ${fmt(summary(curl.exit))}; max RSS ${mfmt(summary(curl.maxRss))}`);
  console.log(`program / curl (medians): ${(total.median / curlTotal.median).toFixed(1)}`);
} finally {
  await session?.close();
  server.closeAllConnections();
  server.close();
  removeDir(dataHome);
}
