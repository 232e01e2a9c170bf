// A fake statistics service for tests: answers the program's requests on
// loopback, lets a test script the next answers per path and records what it
// received. Driven from the same process through startFakeService, or from
// another process through the /__control/ endpoints.
import http from "node:http";
import { createHash } from "node:crypto";
import { pathToFileURL } from "node:url";

const CONTROL_PREFIX = "/__control/";
// Replays are at most 40 MiB; the multipart envelope adds little.
const MAX_BODY_BYTES = 64 * 1024 * 1024;

const SIGN_IN = "/api/auth/sign-in";
const SIGN_UP = "/api/auth/sign-up";
const STEAM_START = "/api/auth/steam/device/start";
const STEAM_POLL = "/api/auth/steam/device/poll";
const REFRESH = "/api/auth/refresh";
const SIGN_OUT = "/api/auth/sign-out";
const UPLOAD = "/api/process-replay";
const SITE_PAGES = new Set(["/api/steam/login", "/auth/reset-password"]);

function isObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function sha256(bytes) {
  return createHash("sha256").update(bytes).digest("hex");
}

// Browsers write `"`, CR and LF of a form's names percent-encoded; a backslash
// escape is the other form a quoted value may use.
function unquote(value) {
  const text = value.trim();
  if (!text.startsWith('"')) return text;
  return text
    .slice(1, text.endsWith('"') ? -1 : undefined)
    .replace(/\\(.)/g, "$1")
    .replace(/%22/g, '"')
    .replace(/%0D/gi, "\r")
    .replace(/%0A/gi, "\n");
}

function dispositionParams(header) {
  const params = {};
  const pattern = /;\s*([^=;\s]+)\s*=\s*("(?:[^"\\]|\\.)*"|[^;]*)/g;
  for (const match of header.matchAll(pattern)) params[match[1].toLowerCase()] = unquote(match[2]);
  if (params["filename*"] !== undefined && params.filename === undefined) {
    const extended = /^[^']*'[^']*'(.*)$/.exec(params["filename*"]);
    if (extended) {
      try {
        params.filename = decodeURIComponent(extended[1]);
      } catch {
        params.filename = extended[1];
      }
    }
  }
  return params;
}

/** Splits a multipart/form-data body into described parts; throws on a malformed body. */
export function parseMultipart(body, contentType) {
  const match = /boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(contentType);
  if (!match) throw new Error("multipart body without boundary");
  const delimiter = Buffer.from("--" + (match[1] ?? match[2]));
  const nextDelimiter = Buffer.concat([Buffer.from("\r\n"), delimiter]);
  const parts = [];
  let pos = body.indexOf(delimiter);
  if (pos !== 0) throw new Error("multipart body does not begin with its boundary");
  for (;;) {
    pos += delimiter.length;
    if (body[pos] === 0x2d && body[pos + 1] === 0x2d) return parts;
    if (body[pos] !== 0x0d || body[pos + 1] !== 0x0a) throw new Error("malformed multipart boundary line");
    pos += 2;
    const headEnd = body.indexOf("\r\n\r\n", pos);
    if (headEnd < 0) throw new Error("multipart part without end of headers");
    const headers = {};
    for (const line of body.subarray(pos, headEnd).toString("utf8").split("\r\n")) {
      const colon = line.indexOf(":");
      if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    const dataStart = headEnd + 4;
    const dataEnd = body.indexOf(nextDelimiter, dataStart);
    if (dataEnd < 0) throw new Error("multipart part without closing boundary");
    const data = body.subarray(dataStart, dataEnd);
    const params = dispositionParams(headers["content-disposition"] ?? "");
    const part = {
      name: params.name ?? null,
      filename: params.filename ?? null,
      contentType: headers["content-type"] ?? null,
      size: data.length,
      sha256: sha256(data),
      headers,
    };
    if (part.filename === null) part.value = data.toString("utf8");
    parts.push(part);
    pos = dataEnd + 2;
  }
}

function describeRequest(seq, req, url, body) {
  const record = {
    seq,
    at: Date.now(),
    method: req.method,
    path: url.pathname,
    url: url.pathname + url.search,
    headers: { ...req.headers },
    rawHeaders: pairs(req.rawHeaders),
    size: body.length,
  };
  const contentType = req.headers["content-type"] ?? "";
  if (/^multipart\/form-data/i.test(contentType)) {
    try {
      record.parts = parseMultipart(body, contentType);
    } catch (error) {
      record.parts = [];
      record.multipartError = error.message;
    }
  } else if (body.length > 0) {
    record.text = body.toString("utf8");
    try {
      record.json = JSON.parse(record.text);
    } catch {
      // Not JSON: the text alone is kept.
    }
  }
  return record;
}

function pairs(raw) {
  const list = [];
  for (let i = 0; i + 1 < raw.length; i += 2) list.push([raw[i], raw[i + 1]]);
  return list;
}

function nowSeconds() {
  return Math.floor(Date.now() / 1000);
}

/**
 * A running fake service. An answer is an object of: `status` (default 200),
 * `body` (any JSON value, sent as JSON), `raw` (a text sent as it is),
 * `headers`, `delay` (ms before answering), `drop` (close the connection
 * without an answer) or `breakOff` (send the head and half the body, then
 * close the connection).
 */
export class FakeService {
  #server;
  #scripts = new Map();
  #received = [];
  #sockets = new Set();
  #timers = new Set();
  #seq = 0;
  #issued = 0;
  #refreshTokens = new Map();
  #revoked = new Set();
  host;
  port;

  constructor(server, host, port) {
    this.#server = server;
    this.host = host;
    this.port = port;
  }

  /** The base URL, without trailing slash. */
  get url() {
    return `http://${this.host}:${this.port}`;
  }

  /** Queues the next answers for a path (query ignored); each is used once, then the default answers again. */
  script(path, ...answers) {
    const queue = this.#scripts.get(path) ?? [];
    for (const answer of answers.flat()) {
      if (!isObject(answer)) throw new TypeError("an answer must be an object");
      queue.push({ ...answer });
    }
    this.#scripts.set(path, queue);
  }

  /** What was received, oldest first, optionally only for one path and/or method. */
  received(filter = {}) {
    return structuredClone(
      this.#received.filter(
        (r) => (filter.path === undefined || r.path === filter.path) && (filter.method === undefined || r.method === filter.method),
      ),
    );
  }

  /**
   * Revokes an access token before its time: an upload that carries it is answered 401
   * while the token's session can still be refreshed.
   */
  revoke(accessToken) {
    this.#revoked.add(accessToken);
  }

  /** Forgets the scripted answers, the received requests, the issued and the revoked tokens. */
  reset() {
    this.#scripts.clear();
    this.#received = [];
    this.#refreshTokens.clear();
    this.#revoked.clear();
  }

  /** Closes every connection, answered or not, and stops listening. */
  async stop() {
    for (const timer of this.#timers) clearTimeout(timer);
    this.#timers.clear();
    const closed = new Promise((resolve) => this.#server.close(() => resolve()));
    for (const socket of this.#sockets) socket.destroy();
    await closed;
  }

  track(socket) {
    this.#sockets.add(socket);
    socket.on("close", () => this.#sockets.delete(socket));
  }

  handle(req, res) {
    const chunks = [];
    let size = 0;
    let tooLarge = false;
    req.on("data", (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) tooLarge = true;
      else chunks.push(chunk);
    });
    req.on("end", () => {
      const url = new URL(req.url ?? "/", "http://fake.invalid");
      if (tooLarge) {
        this.#send(req, res, { status: 413, body: { error: "Request body too large." } });
        return;
      }
      const body = Buffer.concat(chunks);
      if (url.pathname.startsWith(CONTROL_PREFIX)) {
        this.#control(req, res, url, body);
        return;
      }
      const record = describeRequest(++this.#seq, req, url, body);
      this.#received.push(record);
      if (req.method === "OPTIONS") {
        this.#send(req, res, { status: 204 });
        return;
      }
      const queue = this.#scripts.get(url.pathname);
      const answer = queue && queue.length > 0 ? queue.shift() : this.#defaultAnswer(req.method, url.pathname, record);
      if (answer.delay > 0) {
        const timer = setTimeout(() => {
          this.#timers.delete(timer);
          this.#send(req, res, answer);
        }, answer.delay);
        this.#timers.add(timer);
      } else {
        this.#send(req, res, answer);
      }
    });
  }

  #control(req, res, url, body) {
    const name = url.pathname.slice(CONTROL_PREFIX.length);
    let payload = {};
    if (body.length > 0) {
      try {
        payload = JSON.parse(body.toString("utf8"));
      } catch {
        this.#send(req, res, { status: 400, body: { error: "Control body is not JSON." } });
        return;
      }
    }
    if (req.method === "OPTIONS") {
      this.#send(req, res, { status: 204 });
    } else if (name === "script" && req.method === "POST") {
      if (!isObject(payload) || typeof payload.path !== "string" || !payload.path.startsWith("/")) {
        this.#send(req, res, { status: 400, body: { error: 'Give "path" (beginning with "/") and "answers" or "answer".' } });
        return;
      }
      const answers = payload.answers ?? (payload.answer === undefined ? [] : [payload.answer]);
      try {
        this.script(payload.path, ...(Array.isArray(answers) ? answers : [answers]));
      } catch (error) {
        this.#send(req, res, { status: 400, body: { error: error.message } });
        return;
      }
      this.#send(req, res, { status: 204 });
    } else if (name === "received" && req.method === "GET") {
      const filter = {};
      if (url.searchParams.has("path")) filter.path = url.searchParams.get("path");
      if (url.searchParams.has("method")) filter.method = url.searchParams.get("method");
      this.#send(req, res, { status: 200, body: this.received(filter) });
    } else if (name === "revoke" && req.method === "POST") {
      if (!isObject(payload) || typeof payload.token !== "string" || payload.token === "") {
        this.#send(req, res, { status: 400, body: { error: 'Give "token", the access token to revoke.' } });
        return;
      }
      this.revoke(payload.token);
      this.#send(req, res, { status: 204 });
    } else if (name === "reset" && req.method === "POST") {
      this.reset();
      this.#send(req, res, { status: 204 });
    } else {
      this.#send(req, res, { status: 404, body: { error: "Unknown control endpoint." } });
    }
  }

  #issueSession(email) {
    const n = ++this.#issued;
    const refreshToken = `fake-refresh-${n}`;
    this.#refreshTokens.set(refreshToken, email);
    return { access_token: `fake-access-${n}`, refresh_token: refreshToken, expires_at: nowSeconds() + 3600, email };
  }

  #defaultAnswer(method, path, record) {
    if (method === "GET" && SITE_PAGES.has(path)) {
      return { status: 200, raw: "<!doctype html><title>Fake service</title><p>Fake service page.</p>", headers: { "Content-Type": "text/html" } };
    }
    if (method !== "POST") return { status: 405, body: { error: "Method not allowed." } };
    const json = record.json;
    switch (path) {
      case SIGN_IN:
      case SIGN_UP:
        if (!isObject(json) || typeof json.email !== "string" || json.email === "" || typeof json.password !== "string" || json.password === "") {
          return { status: 400, body: { error: "Email and password are required." } };
        }
        return { status: 200, body: this.#issueSession(json.email) };
      case STEAM_START:
        if (!isObject(json) || typeof json.code_challenge !== "string" || json.code_challenge === "") {
          return { status: 400, body: { error: "code_challenge is required." } };
        }
        return { status: 200, body: { login_id: `fake-login-${this.#seq}`, user_code: "FAKE-1234", expires_in: 600 } };
      case STEAM_POLL:
        // A user who has not finished on the web site yet; script the finishing answer.
        return { status: 202, body: { pending: true } };
      case REFRESH: {
        const email = isObject(json) ? this.#refreshTokens.get(json.refresh_token) : undefined;
        if (email === undefined) return { status: 401, body: { error: "Invalid refresh token." } };
        this.#refreshTokens.delete(json.refresh_token);
        return { status: 200, body: this.#issueSession(email) };
      }
      case SIGN_OUT:
        return { status: 204 };
      case UPLOAD: {
        if (record.multipartError !== undefined) return { status: 400, body: { error: "Malformed multipart body." } };
        const file = (record.parts ?? []).find((part) => part.name === "file" && part.filename !== null);
        if (file === undefined) return { status: 400, body: { error: "No file uploaded." } };
        const bearer = /^Bearer (.+)$/.exec(record.headers.authorization ?? "");
        if (bearer && this.#revoked.has(bearer[1])) return { status: 401, body: { error: "Token revoked." } };
        return { status: 200, body: { status: "imported", message: "Imported" } };
      }
      default:
        return { status: 404, body: { error: "Not found." } };
    }
  }

  #send(req, res, answer) {
    if (answer.drop) {
      req.socket.destroy();
      return;
    }
    const headers = {
      // The page may run in an ordinary browser on another origin.
      "Access-Control-Allow-Origin": req.headers.origin ?? "*",
      "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
      "Access-Control-Allow-Headers": req.headers["access-control-request-headers"] ?? "authorization, content-type",
      "Access-Control-Max-Age": "600",
      Vary: "Origin",
    };
    let payload = Buffer.alloc(0);
    if (answer.raw !== undefined) {
      payload = Buffer.from(String(answer.raw), "utf8");
      headers["Content-Type"] = "text/plain; charset=utf-8";
    } else if (Object.prototype.hasOwnProperty.call(answer, "body")) {
      payload = Buffer.from(JSON.stringify(answer.body) ?? "null", "utf8");
      headers["Content-Type"] = "application/json";
    }
    Object.assign(headers, answer.headers ?? {});
    const status = answer.status ?? 200;
    // 204 and 304 carry no body by definition.
    if (status === 204 || status === 304) payload = Buffer.alloc(0);
    else headers["Content-Length"] = String(payload.length);
    res.writeHead(status, headers);
    if (answer.breakOff) {
      res.write(payload.subarray(0, Math.floor(payload.length / 2)), () => req.socket.destroy());
      return;
    }
    res.end(payload);
  }
}

/** Starts a fake service; port 0 picks a free one (read it back from `port`). */
export function startFakeService({ port = 3000, host = "127.0.0.1" } = {}) {
  return new Promise((resolve, reject) => {
    let service;
    const server = http.createServer((req, res) => service.handle(req, res));
    server.on("connection", (socket) => service?.track(socket));
    server.once("error", reject);
    server.listen(port, host, () => {
      server.off("error", reject);
      service = new FakeService(server, host, server.address().port);
      resolve(service);
    });
  });
}

function argument(name) {
  const index = process.argv.indexOf(name);
  return index >= 0 ? process.argv[index + 1] : undefined;
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const port = Number(argument("--port") ?? 3000);
  const host = argument("--host") ?? "127.0.0.1";
  const service = await startFakeService({ port, host });
  console.log(`Fake statistics service listening on ${service.url}`);
  const stop = () => service.stop().then(() => process.exit(0));
  process.once("SIGINT", stop);
  process.once("SIGTERM", stop);
}
