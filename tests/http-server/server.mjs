// Loopback HTTP server for the HTTP group's tests.
//
//   node server.mjs --port 3000                         plain HTTP/1.1
//   node server.mjs --port 0 --tls KEY CERT [--h1]      TLS, HTTP/2 offered unless --h1
//   node server.mjs --port 0 --proxy                    answers as a forward proxy
//
// Prints "listening <port>" on standard output once it accepts connections,
// and ends when its standard input closes (the test process is gone).
import http from "node:http";
import http2 from "node:http2";
import https from "node:https";
import fs from "node:fs";
import { createHash } from "node:crypto";

const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf(name);
  return i < 0 ? undefined : args[i + 1];
};
const port = Number(opt("--port") ?? 0);
const tls = args.indexOf("--tls");
const proxyMode = args.includes("--proxy");

function pairs(req) {
  const out = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) out.push([req.rawHeaders[i].toLowerCase(), req.rawHeaders[i + 1]]);
  return out.filter(([name]) => !name.startsWith(":"));
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks)));
  });
}

async function echo(req, res, extra = {}) {
  const body = await readBody(req);
  const answer = {
    method: req.method,
    url: req.url,
    httpVersion: req.httpVersion,
    headers: pairs(req),
    bodyLength: body.length,
    // A large body is answered by its digest alone.
    ...(body.length > 65536 ? { bodySha256: createHash("sha256").update(body).digest("hex") } : { bodyHex: body.toString("hex") }),
    ...extra,
  };
  res.writeHead(200, { "content-type": "application/json" });
  res.end(JSON.stringify(answer));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function handle(req, res) {
  if (proxyMode) return echo(req, res, { proxied: true });
  const url = new URL(req.url, "http://localhost");
  const q = (name, fallback) => url.searchParams.get(name) ?? fallback;
  switch (url.pathname) {
    case "/echo":
      return echo(req, res);
    case "/status": {
      // `reason` is the reason phrase as sent (empty included); `bytes`, in
      // hex, the raw value of an "x-bytes" header.
      await readBody(req);
      const headers = { "x-test": "status" };
      if (q("bytes")) headers["x-bytes"] = Buffer.from(q("bytes"), "hex").toString("latin1");
      const reason = q("reason");
      if (reason === undefined) res.writeHead(Number(q("code", "200")), headers);
      else res.writeHead(Number(q("code", "200")), reason, headers);
      return res.end();
    }
    case "/redirect": {
      await readBody(req);
      res.writeHead(Number(q("code", "302")), { location: q("to", "/echo") });
      return res.end();
    }
    case "/hops": {
      // A chain of `n` redirects, then the echo.
      await readBody(req);
      const n = Number(q("n", "1"));
      res.writeHead(n > 0 ? 302 : 200, n > 0 ? { location: `/hops?n=${n - 1}` } : { "content-type": "text/plain" });
      return res.end(n > 0 ? "" : "arrived");
    }
    case "/close":
      // Reads the request, then hangs up without a word.
      await readBody(req);
      return req.socket.destroy();
    case "/chunks": {
      // `n` chunks of `size` bytes ("a", "b", ...), `gap` ms apart, so that
      // each reaches the client on its own.
      const n = Number(q("n", "3"));
      const size = Number(q("size", "4"));
      const gap = Number(q("gap", "100"));
      res.writeHead(200, { "content-type": "application/octet-stream" });
      for (let i = 0; i < n; i++) {
        res.write(Buffer.alloc(size, 97 + (i % 26)));
        await sleep(gap);
      }
      return res.end();
    }
    case "/big": {
      // `mb` MiB of a known pattern: byte i is i mod 251.
      const total = Number(q("mb", "8")) * 1024 * 1024;
      const block = Buffer.alloc(251 * 1024);
      for (let i = 0; i < block.length; i++) block[i] = i % 251;
      res.writeHead(200, { "content-type": "application/octet-stream", "content-length": String(total) });
      let sent = 0;
      const more = () => {
        while (sent < total) {
          const piece = block.subarray(0, Math.min(block.length, total - sent));
          sent += piece.length;
          if (!res.write(piece)) return res.once("drain", more);
        }
        res.end();
      };
      return more();
    }
    case "/hang-body": {
      res.writeHead(200, { "content-type": "text/plain" });
      res.write("first");
      return; // never ends
    }
    case "/hang-head":
      return; // never answers
    case "/set-cookie": {
      res.writeHead(200, {
        "set-cookie": [`${q("name", "a")}=${q("value", "1")}; Path=/; Max-Age=3600`, "session=s; Path=/"],
        "content-type": "text/plain",
      });
      return res.end("set");
    }
    default:
      res.writeHead(404, { "content-type": "text/plain" });
      return res.end("not found");
  }
}

let server;
if (tls >= 0) {
  const options = { key: fs.readFileSync(args[tls + 1]), cert: fs.readFileSync(args[tls + 2]) };
  server = args.includes("--h1")
    ? https.createServer(options, handle)
    : http2.createSecureServer({ ...options, allowHTTP1: true }, handle);
} else {
  server = http.createServer(handle);
}
server.on("error", (e) => {
  console.error(`server error: ${e.message}`);
  process.exit(1);
});
server.listen(port, "127.0.0.1", () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
