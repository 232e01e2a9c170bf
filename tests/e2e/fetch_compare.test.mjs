// The page's shellFetch against the web view's own fetch: the same request,
// in the same window, on the same loopback server, for what a page author
// relies on. Each row of the table is run through both and must come out the
// same, and as the row expects.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

import { sessionForTests, waitFor } from "./harness.mjs";

const UI_DIR = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "ui");
// The one plain-HTTP address the built-in URL scope admits.
const PORT = 3000;
const BASE = `http://127.0.0.1:${PORT}`;

const app = sessionForTests();

// What the server saw of each request, by its `run` query value.
const seen = new Map();

// Answers the web view's own fetch under CORS, which lets page script read
// every header the fetch standard lets it read at all.
const CORS = {
  "access-control-allow-origin": "*",
  "access-control-expose-headers": "*",
  "access-control-allow-headers": "*",
  "access-control-allow-methods": "*",
};

const latin1 = (hex) => Buffer.from(hex, "hex").toString("latin1");

// Routes of the loopback server. Header values are written as Latin-1, one
// byte per character.
const routes = {
  "/header": (req, res, q) => {
    res.writeHead(200, { ...CORS, "content-type": "text/plain", "x-player": latin1(q.get("hex")) });
    res.end("ok");
  },
  "/cookies": (req, res) => {
    res.writeHead(200, {
      ...CORS,
      "content-type": "text/plain",
      "set-cookie": ["a=1; Path=/", "b=2; Path=/"],
      "set-cookie2": "c=3",
    });
    res.end("ok");
  },
  "/reason": (req, res, q) => {
    res.writeHead(Number(q.get("code") ?? 200), q.get("reason"), { ...CORS, "content-type": "text/plain" });
    res.end("ok");
  },
  // Shows what the request carried: the raw bytes of its "x-player" header.
  "/echo": (req, res, q) => {
    const at = req.rawHeaders.findIndex((name, i) => i % 2 === 0 && name.toLowerCase() === "x-player");
    seen.set(q.get("run"), { player: at < 0 ? null : Buffer.from(req.rawHeaders[at + 1], "latin1").toString("hex") });
    res.writeHead(200, { ...CORS, "content-type": "text/plain" });
    res.end("ok");
  },
  "/go": (req, res, q) => {
    res.writeHead(Number(q.get("code")), { ...CORS, location: q.get("to"), "content-type": "text/plain" });
    res.end("moved");
  },
  "/slow-head": (req, res) => {
    const timer = setTimeout(() => {
      res.writeHead(200, { ...CORS, "content-type": "text/plain" });
      res.end("late");
    }, 20000);
    res.on("close", () => clearTimeout(timer));
  },
  // A body that would take a minute: a chunk every 100 ms. Records whether
  // the connection ended before it was all sent.
  "/stream": (req, res, q) => {
    const run = q.get("run");
    seen.set(run, { ended: false });
    res.writeHead(200, { ...CORS, "content-type": "application/octet-stream" });
    let sent = 0;
    res.write(Buffer.alloc(16, 97));
    const timer = setInterval(() => {
      if (++sent === 600) {
        clearInterval(timer);
        res.end();
      } else {
        res.write(Buffer.alloc(16, 98));
      }
    }, 100);
    res.on("close", () => {
      clearInterval(timer);
      if (!res.writableFinished) seen.set(run, { ended: true });
    });
  },
};

// Runs one request in the page with `fetcher` and sums up what page script
// can see of it. `abort` is when the request's signal is set: "before" the
// call, "waiting" for the head, or "body" after the first chunk.
const OBSERVE = `
  const [which, url, init, read, abort, done] = arguments;
  const fetcher = which === "webview" ? window.fetch.bind(window) : window.__shellHttp.shellFetch;
  const controller = new AbortController();
  const failure = (error) => ({
    failed: error?.name ?? typeof error,
    domException: error instanceof DOMException,
  });
  (async () => {
    if (abort === "before") controller.abort();
    const pending = fetcher(url, { ...init, signal: controller.signal });
    if (abort === "waiting") setTimeout(() => controller.abort(), 300);
    let response;
    try {
      response = await pending;
    } catch (error) {
      return failure(error);
    }
    const answered = new URL(response.url.replace(/[?&]run=[^&]*$/, ""));
    const out = {
      status: response.status,
      statusText: response.statusText,
      url: answered.pathname + answered.search,
      redirected: response.redirected,
      headers: Object.fromEntries(read.map((name) => [name, response.headers.get(name)])),
    };
    if (abort === "body") {
      const reader = response.body.getReader();
      out.first = (await reader.read()).value.length > 0;
      controller.abort();
      try {
        while (!(await reader.read()).done);
        out.body = "read to its end";
      } catch (error) {
        out.body = failure(error);
      }
    } else {
      out.body = await response.text();
    }
    return out;
  })().then(done, (error) => done({ broken: String(error) }));
`;

// An answer as page script sees it; `url` is the one answered, without the
// run's name.
const answer = (url, fields = {}) => ({ status: 200, statusText: "OK", url, redirected: false, headers: {}, body: "ok", ...fields });
const failed = (name) => ({ failed: name, domException: name !== "TypeError" });
const aborted = failed("AbortError");

// Each row: the request (`path` on the server, `init`), the headers page
// script reads, when it aborts, what page script `sees` and what the server
// saw of it (`serverSaw`, when it matters). Where this web view's own fetch
// loses header bytes, `webview` says what it gives instead: shellFetch keeps
// every byte as the character of the same value, both ways.
const CASES = [
  { name: "an answer header in Latin-1", path: "/header?hex=4a6f73e9", read: ["x-player"],
    sees: answer("/header?hex=4a6f73e9", { headers: { "x-player": "Jos\u00e9" } }),
    // It takes the bytes for UTF-8, puts U+FFFD for E9, then hands over the
    // replacement's three bytes as three characters.
    webview: { sees: answer("/header?hex=4a6f73e9", { headers: { "x-player": "Jos\u00ef\u00bf\u00bd" } }) } },
  { name: "an answer header of UTF-8 bytes, byte by byte", path: "/header?hex=c3a9", read: ["x-player"],
    sees: answer("/header?hex=c3a9", { headers: { "x-player": "\u00c3\u00a9" } }) },
  { name: "Set-Cookie and Set-Cookie2", path: "/cookies", read: ["set-cookie", "set-cookie2", "content-type"],
    sees: answer("/cookies", { headers: { "set-cookie": null, "set-cookie2": null, "content-type": "text/plain" } }) },
  { name: "an empty reason phrase", path: "/reason?code=200&reason=", sees: answer("/reason?code=200&reason=", { statusText: "" }) },
  { name: "an empty reason phrase on an error status", path: "/reason?code=404&reason=",
    sees: answer("/reason?code=404&reason=", { status: 404, statusText: "" }) },
  { name: "a reason phrase of the server's own", path: "/reason?code=200&reason=Fine%20here",
    sees: answer("/reason?code=200&reason=Fine%20here", { statusText: "Fine here" }) },
  { name: "a request header in Latin-1", path: "/echo", init: { headers: { "X-Player": "Jos\u00e9" } },
    sees: answer("/echo"), serverSaw: { player: "4a6f73e9" },
    // It sends the text's UTF-8 bytes.
    webview: { serverSaw: { player: "4a6f73c3a9" } } },
  { name: "a request header above U+00FF", path: "/echo", init: { headers: { "X-Player": "\u0100" } }, sees: failed("TypeError") },
  { name: "a redirect followed", path: "/go?code=302&to=/reason%3Fcode%3D200%26reason%3DOK",
    sees: answer("/reason?code=200&reason=OK", { redirected: true }) },
  { name: "a redirect not followed, by \"manual\"", path: "/go?code=307&to=/echo", init: { redirect: "manual" },
    sees: { status: 0, statusText: "", url: "/go?code=307&to=/echo", redirected: false, headers: { location: null }, body: "" },
    read: ["location"] },
  { name: "a redirect refused, by \"error\"", path: "/go?code=302&to=/echo", init: { redirect: "error" },
    sees: failed("TypeError") },
  { name: "an abort before the call", path: "/echo", abort: "before", sees: aborted },
  { name: "an abort while the head is awaited", path: "/slow-head", abort: "waiting", sees: aborted },
  { name: "an abort after the head", path: "/stream", abort: "body",
    sees: answer("/stream", { first: true, body: aborted }), serverSaw: { ended: true } },
];

describe("shellFetch against the web view's own fetch", () => {
  let loopback;
  before(async () => {
    loopback = http.createServer((req, res) => {
      const url = new URL(req.url, BASE);
      if (req.method === "OPTIONS") {
        res.writeHead(204, CORS);
        return res.end();
      }
      const route = routes[url.pathname];
      if (!route) {
        res.writeHead(404, CORS);
        return res.end();
      }
      route(req, res, url.searchParams);
    });
    await new Promise((resolve, reject) => {
      loopback.once("error", reject);
      loopback.listen(PORT, "127.0.0.1", resolve);
    });
    // shellFetch as the page's bundle holds it, put into the running page
    // beside the web view's fetch.
    const { build } = await import(pathToFileURL(createRequire(join(UI_DIR, "package.json")).resolve("vite")));
    const built = await build({
      configFile: false,
      root: UI_DIR,
      logLevel: "silent",
      build: { write: false, minify: false, lib: { entry: "shell/http.ts", formats: ["iife"], name: "__shellHttp" } },
    });
    const code = (Array.isArray(built) ? built[0] : built).output[0].code;
    await app.session.execute(`${code}\nwindow.__shellHttp = __shellHttp;`);
  });
  after(async () => {
    if (!loopback) return;
    loopback.closeAllConnections();
    await new Promise((resolve) => loopback.close(resolve));
  });

  for (const { name, path, init = {}, read = [], abort = null, sees, serverSaw, webview = {} } of CASES) {
    test(name, async () => {
      const expected = {
        webview: { sees: webview.sees ?? sees, serverSaw: webview.serverSaw ?? serverSaw },
        shell: { sees, serverSaw },
      };
      for (const which of ["webview", "shell"]) {
        const run = `${which}-${name}`;
        const url = `${BASE}${path}${path.includes("?") ? "&" : "?"}run=${encodeURIComponent(run)}`;
        const outcome = await app.session.executeAsync(OBSERVE, [which, url, init, read, abort], 60000);
        const want = expected[which];
        assert.deepEqual(outcome, want.sees, `what page script sees through ${which}`);
        if (!want.serverSaw) continue;
        // An abort is done when the server sees the connection end, long
        // before the body would have been all sent.
        const saw = await waitFor(`what the server saw of ${run}`, () => {
          const s = seen.get(run);
          return s && Object.entries(want.serverSaw).every(([k, v]) => s[k] === v) && s;
        }, { timeoutMs: 15000 }).catch(() => seen.get(run));
        assert.deepEqual(saw, want.serverSaw, `what the server saw through ${which}`);
      }
    });
  }
});
