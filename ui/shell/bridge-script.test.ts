// @vitest-environment jsdom
// The shell's page bridge, as injected into the window, against a fake fetch
// and a fake script-message handler behind the relay, which runs in a
// context of its own (as in its own script world) on the same document.
import { readFileSync } from "node:fs";
import { runInNewContext } from "node:vm";
import { describe, expect, it, vi } from "vitest";
import { IPC_HEADER, ipcNames, readIpcNames } from "../../shell/bridge/names.mjs";
import { bridgeScript, relayScript } from "../../shell/bridge/scripts.mjs";

const KEY = "k".repeat(64);
const SCRIPT = bridgeScript(KEY);
// The same bridge with parts of 4 bytes, so that small bodies show them.
const PARTED_SCRIPT = bridgeScript(KEY, { kBodyPartBytes: 4 });
const RELAY = relayScript(KEY);
const {
  kArgsHeader: ARGS,
  kBatchHeader: BATCH,
  kMaxBatchBytes: MAX_BATCH_BYTES,
  kMaxBatchCalls: MAX_BATCH_CALLS,
  kMaxBatchedArgument: MAX_BATCHED_ARGUMENT,
  kBytesAtHeader: BYTES_AT,
  kCallbackHeader: CALLBACK,
  kChannelEvent: EVENT,
  kErrorHeader: ERROR,
  kIpcUrl: IPC_URL,
  kKeyHeader: KEY_HEADER,
  kLengthHeader: LENGTH,
  kMaxArgsHeader: MAX_ARGS_HEADER,
  kMessageHandler: HANDLER,
  kPartAtHeader: PART_AT,
  kPartLengthHeader: PART_LENGTH,
  kStatusHeader: STATUS,
} = ipcNames;

interface Sent {
  url: string;
  headers: Record<string, string>;
  body: Uint8Array;
}

type Answer = { ok?: boolean; type?: string; body?: string | Uint8Array; alone?: boolean };

function answerResponse({ ok = true, type = "application/json", body = "null" }: Answer): Response {
  return new Response(body as BodyInit, { headers: { "Content-Type": type, [STATUS]: ok ? "ok" : "error" } });
}

// What the relay posts: its key beside the call's text as the bridge wrote it.
interface Posted {
  key: string;
  call: string;
}

interface Handler {
  postMessage(posted: Posted): Promise<unknown>;
}

interface FakeWindow {
  fetch?: (url: string, init: RequestInit) => Promise<Response>;
  webkit?: { messageHandlers: Record<string, Handler> };
  document: Document;
  __SHELL_BRIDGE__?: { invoke(name: string, args?: unknown, options?: unknown): Promise<unknown> };
  [key: string]: unknown;
}

// Each window has a document of its own.
function makeWindow(): FakeWindow {
  const document = globalThis.document.implementation.createHTMLDocument("");
  return { crypto: globalThis.crypto, Blob, btoa, atob, document, CustomEvent, EventTarget };
}

function install(win: FakeWindow, script = SCRIPT) {
  new Function("window", script)(win);
  return win.__SHELL_BRIDGE__!;
}

// The relay in its own world: its own built-ins and globals, the page's
// document, and the message handler, which only it sees.
function installRelay(win: FakeWindow, handler: Handler) {
  const world: Record<string, unknown> = {
    document: win.document, CustomEvent: win.CustomEvent, webkit: { messageHandlers: { [HANDLER]: handler } },
  };
  world.top = world;
  runInNewContext(RELAY, { window: world });
}

// The bridge and the relay, in either order (the web view injects the
// scripts of two worlds in no fixed one).
function installBoth(win: FakeWindow, handler: Handler, relayFirst = false) {
  if (relayFirst) installRelay(win, handler);
  const bridge = install(win);
  if (!relayFirst) installRelay(win, handler);
  return bridge;
}

// A fetch that records each call and answers it with `reply`. Calls that
// crossed together are taken apart as the host takes them, and answered
// together as the host answers them; `requests` holds what crossed.
function fakeFetch(reply: (sent: Sent) => Answer | Promise<never>) {
  const sent: Sent[] = [];
  const requests: Sent[] = [];
  const fetch = vi.fn(async (url: string, init: RequestInit) => {
    // The web view copies the body when the request is made; so does this.
    const s = { url, headers: init.headers as Record<string, string>, body: new Uint8Array(init.body as Uint8Array) };
    requests.push(s);
    if (s.headers[BATCH] === undefined) {
      sent.push(s);
      return answerResponse(await reply(s));
    }
    const calls = unbatch(s);
    sent.push(...calls);
    return batchResponse(await Promise.all(calls.map(async (call) => reply(call))));
  });
  return { fetch, sent, requests };
}

function unbatch(request: Sent): Sent[] {
  const end = request.body.indexOf(10);
  const list: Array<[string, number, number, number]> = JSON.parse(text(request.body.subarray(0, end)));
  let at = end + 1;
  return list.map(([name, callback, error, length]) => {
    const body = request.body.slice(at, (at += length));
    const headers = { "Content-Type": "application/json", [CALLBACK]: String(callback), [ERROR]: String(error), [LENGTH]: String(length) };
    return { url: IPC_URL + name, headers, body };
  });
}

function batchResponse(answers: Answer[]): Response {
  const bodies = answers.map(({ body = "null" }) => (typeof body === "string" ? new TextEncoder().encode(body) : body));
  const list = answers.map(({ ok = true, type = "application/json", alone }, i) =>
    alone ? ["alone", "", (bodies[i] = new Uint8Array(0)).length] : [ok ? "ok" : "error", type, bodies[i].length],
  );
  const parts = [new TextEncoder().encode(JSON.stringify(list) + "\n"), ...bodies];
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  parts.reduce((at, p) => (out.set(p, at), at + p.length), 0);
  return new Response(out, { headers: { "Content-Type": "application/octet-stream", [STATUS]: "ok" } });
}

// A call as the script-message handler gets it, the relay's key included.
interface Message {
  id: number;
  name: string;
  key: string;
  callback: number;
  error: number;
  headers: Record<string, string>;
  body: string;
}

function fakeMessages(reply: (message: Message) => { status: string; type: string; body: string }) {
  const received: Message[] = [];
  const handler = {
    postMessage: vi.fn(async ({ key, call }: Posted) => {
      const m: Message = { ...JSON.parse(call), key };
      received.push(m);
      return JSON.stringify(reply(m));
    }),
  };
  return { received, handler };
}

const text = (b: Uint8Array) => new TextDecoder().decode(b);

// The argument as the host rebuilds it: a JSON body as it is; a byte array
// that went raw put back, as its list of byte values, where the rest of the
// argument (in its header) holds null.
function argument(sent: Sent): unknown {
  const rest = sent.headers[ARGS];
  if (rest === undefined) return JSON.parse(text(sent.body));
  const value = JSON.parse(decodeURIComponent(rest));
  const path = sent.headers[BYTES_AT].split("/").slice(1).map((p) => p.replace(/~1/g, "/").replace(/~0/g, "~"));
  let holder = value;
  for (const key of path.slice(0, -1)) holder = holder[key];
  expect(holder[path[path.length - 1]]).toBeNull();
  holder[path[path.length - 1]] = [...sent.body];
  return value;
}
const base64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));

describe("a call over the IPC scheme", () => {
  it("posts the percent-encoded name with the key, the callback ids and the call's own headers", async () => {
    const win = makeWindow();
    const { fetch, sent } = fakeFetch(() => ({ body: '"answer"' }));
    win.fetch = fetch;
    const bridge = install(win);
    await expect(bridge.invoke("plugin:fs|exists", { path: "/a b" }, { headers: { extra: "1" } })).resolves.toBe("answer");
    const [call] = sent;
    expect(call.url).toBe(`${IPC_URL}plugin%3Afs%7Cexists`);
    expect(call.headers[KEY_HEADER]).toBe("k".repeat(64));
    expect(call.headers["Content-Type"]).toBe("application/json");
    expect(call.headers.extra).toBe("1");
    const ids = [call.headers[CALLBACK], call.headers[ERROR]].map(Number);
    for (const id of ids) expect(Number.isInteger(id) && id >= 0 && id < 2 ** 32).toBe(true);
    expect(ids[0]).not.toBe(ids[1]);
    expect(JSON.parse(text(call.body))).toEqual({ path: "/a b" });
  });

  it("gives every call ids of its own, when the random source repeats itself and past a batch of its values", async () => {
    const win = makeWindow();
    // A random source that fills each batch with one value.
    let batch = 0;
    win.crypto = { getRandomValues: (ids: Uint32Array) => ids.fill(batch++) };
    const answers: Array<() => void> = [];
    const { fetch, sent } = fakeFetch(() => new Promise<never>((resolve) => answers.push(() => resolve({} as never))));
    win.fetch = fetch;
    const bridge = install(win);
    const calls = Array.from({ length: 3 }, () => bridge.invoke("x"));
    await vi.waitFor(() => expect(sent).toHaveLength(3));
    expect(new Set(sent.flatMap((s) => [s.headers[CALLBACK], s.headers[ERROR]])).size).toBe(6);
    answers.forEach((answer) => answer());
    await Promise.all(calls);

    const real = makeWindow();
    const many = fakeFetch(() => ({}));
    real.fetch = many.fetch;
    const other = install(real);
    await Promise.all(Array.from({ length: 200 }, () => other.invoke("x")));
    const ids = many.sent.flatMap((s) => [s.headers[CALLBACK], s.headers[ERROR]]);
    expect(new Set(ids).size).toBe(400);
  });

  it.each([
    ["JSON", { type: "application/json", body: '{"a":1}' }, { a: 1 }],
    ["text", { type: "text/plain; charset=utf-8", body: "plain" }, "plain"],
  ])("reads a %s answer by its content type", async (_label, answer, value) => {
    const win = makeWindow();
    win.fetch = fakeFetch(() => answer).fetch;
    await expect(install(win).invoke("x")).resolves.toEqual(value);
  });

  it("reads bytes as an array buffer and rejects a failure with the bare text", async () => {
    const win = makeWindow();
    win.fetch = fakeFetch((s) =>
      s.url.endsWith("bytes")
        ? { type: "application/octet-stream", body: new Uint8Array([0, 255]) }
        : { ok: false, body: '"forbidden path: /x"' },
    ).fetch;
    const bridge = install(win);
    const bytes = await bridge.invoke("bytes");
    expect(bytes).toBeInstanceOf(ArrayBuffer);
    expect([...new Uint8Array(bytes as ArrayBuffer)]).toEqual([0, 255]);
    await expect(bridge.invoke("nope")).rejects.toBe("forbidden path: /x");
  });

  it.each([
    ["a typed array", new Uint8Array([1, 2, 250])],
    ["an array buffer", new Uint8Array([1, 2, 250]).buffer],
    ["a plain list", [1, 2, 250]],
  ])("sends %s argument unchanged as octet-stream", async (_label, args) => {
    const win = makeWindow();
    const { fetch, sent } = fakeFetch(() => ({}));
    win.fetch = fetch;
    await install(win).invoke("plugin:fs|write_text_file", args, { headers: { path: "a" } });
    expect(sent[0].headers["Content-Type"]).toBe("application/octet-stream");
    expect([...sent[0].body]).toEqual([1, 2, 250]);
  });

  it("honours a content type given for raw bytes, so pre-encoded JSON goes as JSON", async () => {
    const win = makeWindow();
    const { fetch, sent } = fakeFetch(() => ({}));
    win.fetch = fetch;
    await install(win).invoke("x", new TextEncoder().encode("{}"), { headers: { "content-type": "application/json" } });
    expect(sent[0].headers["Content-Type"]).toBe("application/json");
    expect(Object.keys(sent[0].headers).filter((k) => k.toLowerCase() === "content-type")).toHaveLength(1);
  });

  it("never sends a Blob", async () => {
    const win = makeWindow();
    const { fetch } = fakeFetch(() => ({}));
    win.fetch = fetch;
    const bridge = install(win);
    await expect(bridge.invoke("x", new Blob(["a"]))).rejects.toThrow(/Blob/);
    await expect(bridge.invoke("x", { file: new Blob(["a"]) })).rejects.toThrow(/Blob/);
    expect(fetch).not.toHaveBeenCalled();
  });
});

describe("the JSON conversion", () => {
  async function encoded(args: unknown): Promise<string> {
    const win = makeWindow();
    const { fetch, sent } = fakeFetch(() => ({}));
    win.fetch = fetch;
    await install(win).invoke("x", args);
    return text(sent[0].body);
  }

  async function rebuilt(args: unknown): Promise<unknown> {
    const win = makeWindow();
    const { fetch, sent } = fakeFetch(() => ({}));
    win.fetch = fetch;
    await install(win).invoke("x", args);
    return argument(sent[0]);
  }

  it("writes what JSON.stringify writes for ordinary values", async () => {
    const value = { s: 'q"\u2028é😀', n: 1.5, big: 1e21, nan: NaN, t: true, nil: null, list: [1, undefined, () => 1], skip: undefined, d: new Date(0), nested: { a: [] } };
    expect(await encoded(value)).toBe(JSON.stringify(value));
  });

  it.each([
    // Its JSON text, quotes and all, is 64 units long.
    ["at the short-text limit", "a".repeat(62)],
    ["one past it", "a".repeat(63)],
    ["short, ending in a non-ASCII unit", "a".repeat(61) + "é"],
    ["short, starting with one", "é" + "a".repeat(10)],
    ["short, with a unit past Latin-1", "a€b"],
    ["short and all astral", "😀".repeat(32)],
    ["long and mixed", ("ab\u00e9\u2028\"" + "\\").repeat(40)],
    ["control characters", "\u0000\u001f\n"],
  ])("writes a text %s as JSON.stringify does, as a member's name and value", async (_label, value) => {
    const args = { [value]: value, list: [value, { [value]: [value] }] };
    expect(await encoded(args)).toBe(JSON.stringify(args));
  });

  it("writes objects without a prototype and arguments far larger than its first buffer as JSON.stringify does", async () => {
    const bare = Object.assign(Object.create(null), { a: 1, b: [true] });
    const large = { paths: Array.from({ length: 300 }, (_, i) => `/home/user/replays/match-${i}.replay`), bare };
    expect(await encoded(large)).toBe(JSON.stringify(large));
  });

  it("turns maps into objects, byte arrays into lists, URLs into their text and uses the shell's own conversion", async () => {
    const every = Uint8Array.from({ length: 256 }, (_, i) => i);
    const value = {
      map: new Map<string, unknown>([["a", 1], ["b", new Map([["c", 2]])]]),
      data: every,
      buffer: new Uint8Array([7, 8]).buffer,
      empty: new Uint8Array(0),
      words: new Uint16Array([1000]),
      url: new URL("https://example.com/a b"),
      own: { [Symbol.for("shell.serialize")]: () => ({ converted: true }) },
    };
    expect(await rebuilt(value)).toEqual({
      map: { a: 1, b: { c: 2 } },
      data: [...every],
      buffer: [7, 8],
      empty: [],
      words: [1000],
      url: "https://example.com/a%20b",
      own: { converted: true },
    });
  });

  it("reuses its buffer without letting a longer earlier body leak into a shorter one", async () => {
    const win = makeWindow();
    const { fetch, sent } = fakeFetch(() => ({}));
    win.fetch = fetch;
    const bridge = install(win);
    await bridge.invoke("x", { clientConfig: { data: new Uint8Array(5000).fill(255) } });
    await bridge.invoke("x", { clientConfig: { data: new Uint8Array([1]) } });
    expect(argument(sent[1])).toEqual({ clientConfig: { data: [1] } });
    expect(sent[1].headers[LENGTH]).toBe("1");
  });

  it("gives a call still on its way a buffer of its own", async () => {
    const win = makeWindow();
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    const seen: Uint8Array[] = [];
    // This fetch keeps the body's view and reads it only later, as a web view may.
    win.fetch = vi.fn(async (url: string, init: RequestInit) => {
      const view = init.body as Uint8Array;
      if (url.endsWith("first")) {
        seen.push(view);
        await held;
      }
      return answerResponse({});
    });
    const bridge = install(win);
    await bridge.invoke("warm", { data: new Uint8Array(100) });
    const first = bridge.invoke("first", { data: new Uint8Array(10).fill(200) });
    await Promise.resolve();
    await bridge.invoke("second", { data: new Uint8Array(10).fill(7) });
    release();
    await first;
    expect([...seen[0]]).toEqual(new Array(10).fill(200));
  });

  it("refuses cycles and BigInts with an error", async () => {
    const cyclic: { self?: unknown } = {};
    cyclic.self = cyclic;
    const win = makeWindow();
    win.fetch = fakeFetch(() => ({})).fetch;
    const bridge = install(win);
    await expect(bridge.invoke("x", cyclic)).rejects.toThrow(/cyclic/);
    await expect(bridge.invoke("x", { n: 1n })).rejects.toThrow(/BigInt/);
  });
});

// The argument as the JSON road writes it, byte arrays as lists of values.
const asLists = (value: unknown) =>
  JSON.parse(
    JSON.stringify(value, (_k, v) =>
      v instanceof ArrayBuffer ? [...new Uint8Array(v)] : ArrayBuffer.isView(v) ? [...(v as Uint8Array)] : v,
    ),
  );

describe("a byte array in the argument", () => {
  async function sendOne(args: unknown) {
    const win = makeWindow();
    const { fetch, sent } = fakeFetch(() => ({}));
    win.fetch = fetch;
    await install(win).invoke("plugin:http|fetch", args);
    return sent[0];
  }

  it.each([
    ["an empty one", { clientConfig: { url: "u", data: new Uint8Array(0) } }, "/clientConfig/data", []],
    ["one byte", { clientConfig: { url: "u", data: new Uint8Array([255]) } }, "/clientConfig/data", [255]],
    ["an array buffer", { a: new Uint8Array([1, 2]).buffer }, "/a", [1, 2]],
    ["an array buffer of a subclass", { a: new (class extends ArrayBuffer {})(2) }, "/a", [0, 0]],
    ["a clamped array", { a: new Uint8ClampedArray([0, 9]) }, "/a", [0, 9]],
    ["a view into a larger buffer", { a: new Uint8Array([5, 6, 7, 8]).subarray(1, 3) }, "/a", [6, 7]],
    ["inside a list", { a: [1, new Uint8Array([3])] }, "/a/1", [3]],
    ["under a name with / and ~", { "x/y~z": new Uint8Array([4]) }, "/x~1y~0z", [4]],
  ])("crosses raw: %s", async (_label, args, at, bytes) => {
    const call = await sendOne(args);
    expect(call.headers["Content-Type"]).toBe("application/octet-stream");
    expect(call.headers[BYTES_AT]).toBe(at);
    expect(call.headers[LENGTH]).toBe(String(bytes.length));
    expect([...call.body]).toEqual(bytes);
    expect(argument(call)).toEqual(asLists(args));
  });

  it("keeps the rest of the argument exactly as the JSON road writes it", async () => {
    const data = Uint8Array.from({ length: 300 }, (_, i) => i % 256);
    const args = { clientConfig: { method: "POST", url: "http://127.0.0.1:3000/x", headers: [["a", "é"]], data, skip: undefined } };
    const call = await sendOne(args);
    expect(decodeURIComponent(call.headers[ARGS])).toBe(
      '{"clientConfig":{"method":"POST","url":"http://127.0.0.1:3000/x","headers":[["a","é"]],"data":null}}',
    );
    expect(argument(call)).toEqual(JSON.parse(JSON.stringify({ clientConfig: { ...args.clientConfig, data: [...data] } })));
  });

  it.each([
    ["plain number lists", { data: [1, 2, 3] }],
    ["other typed arrays, as their element values", { words: new Uint16Array([1000]) }],
    ["no byte array at all", { path: "/x" }],
  ])("sends %s as JSON, as before", async (_label, args) => {
    const call = await sendOne(args);
    expect(call.headers["Content-Type"]).toBe("application/json");
    expect(call.headers[ARGS]).toBeUndefined();
    expect(call.headers[LENGTH]).toBe(String(call.body.length));
    expect(JSON.parse(text(call.body))).toEqual(asLists(args));
  });

  it("sends the second byte array in the rest, and a rest too large for a header as JSON, bytes and all", async () => {
    const two = await sendOne({ a: new Uint8Array([1]), b: new Uint8Array([2]) });
    expect(two.headers[BYTES_AT]).toBe("/a");
    expect(argument(two)).toEqual({ a: [1], b: [2] });

    const big = await sendOne({ note: "x".repeat(MAX_ARGS_HEADER), data: new Uint8Array([7, 8]) });
    expect(big.headers["Content-Type"]).toBe("application/json");
    expect(big.headers[ARGS]).toBeUndefined();
    expect(JSON.parse(text(big.body))).toEqual({ note: "x".repeat(MAX_ARGS_HEADER), data: [7, 8] });
  });

  it("goes by the message channel only once the scheme has failed, the same headers and body", async () => {
    const win = makeWindow();
    win.fetch = fakeFetch(() => Promise.reject(new TypeError("Load failed"))).fetch;
    const messages = fakeMessages(() => ({ status: "ok", type: "application/json", body: "null" }));
    await installBoth(win, messages.handler).invoke("plugin:http|fetch", { clientConfig: { data: new Uint8Array([0, 255]) } });
    const [m] = messages.received;
    expect(m.headers[BYTES_AT]).toBe("/clientConfig/data");
    expect(m.headers[LENGTH]).toBe("2");
    expect([...atob(m.body)].map((c) => c.charCodeAt(0))).toEqual([0, 255]);
  });
});

describe("calls made in the same turn", () => {
  function host() {
    return fakeFetch((s) => {
      const name = s.url.slice(IPC_URL.length);
      if (name === "refused") return { ok: false, body: '"Command refused not allowed by ACL"' };
      if (name === "bytes") return { type: "application/octet-stream", body: new Uint8Array([0, 10, 255]) };
      if (name === "text") return { type: "text/plain", body: "plain\n" };
      // The host runs this one on its workers: in a batch, it is sent back to go alone.
      if (name === "worker" && s.headers[KEY_HEADER] === undefined) return { alone: true };
      const json = s.headers["Content-Type"] === "application/json";
      return { body: JSON.stringify({ name, args: json ? JSON.parse(text(s.body)) : null }) };
    });
  }

  it("cross together, and each gets its own answer or error text, in the order of its caller", async () => {
    const win = makeWindow();
    const { fetch, sent, requests } = host();
    win.fetch = fetch;
    const bridge = install(win);
    const settled: string[] = [];
    const note = (label: string) => (value: unknown) => (settled.push(label), value);
    const calls = [
      bridge.invoke("first", { a: "é" }).then(note("first")),
      bridge.invoke("refused").then(note("refused"), (e) => note("refused")(Promise.reject(e))),
      bridge.invoke("bytes").then(note("bytes")),
      bridge.invoke("text").then(note("text")),
      bridge.invoke("worker", { w: 1 }).then(note("worker")),
    ];
    const results = await Promise.allSettled(calls);
    expect(requests).toHaveLength(2);
    const [request, worker] = requests;
    expect(request.url).toBe(IPC_URL);
    expect(request.headers[KEY_HEADER]).toBe(KEY);
    expect(request.headers[BATCH]).toBe("5");
    expect(request.headers[LENGTH]).toBe(String(request.body.length));
    expect(new Set(sent.slice(0, 5).flatMap((s) => [s.headers[CALLBACK], s.headers[ERROR]])).size).toBe(10);
    expect([worker.url, worker.headers[BATCH], worker.headers[KEY_HEADER]]).toEqual([`${IPC_URL}worker`, undefined, KEY]);
    expect(results[4]).toEqual({ status: "fulfilled", value: { name: "worker", args: { w: 1 } } });
    expect(results[0]).toEqual({ status: "fulfilled", value: { name: "first", args: { a: "é" } } });
    expect(results[1]).toEqual({ status: "rejected", reason: "Command refused not allowed by ACL" });
    expect([...new Uint8Array((results[2] as PromiseFulfilledResult<ArrayBuffer>).value)]).toEqual([0, 10, 255]);
    expect(results[3]).toEqual({ status: "fulfilled", value: "plain\n" });
    expect(settled).toEqual(["first", "refused", "bytes", "text", "worker"]);

    // A call of a later turn goes on its own.
    await bridge.invoke("later");
    expect(requests).toHaveLength(3);
    expect(requests[2].headers[BATCH]).toBeUndefined();
  });

  it.each([
    ["a raw body", () => [new Uint8Array([1]), { headers: { path: "p" } }]],
    ["a byte array that goes raw", () => [{ data: new Uint8Array([1]) }]],
    ["headers of its own", () => [{ a: 1 }, { headers: { extra: "1" } }]],
    ["an argument too large for a batch", () => [{ note: "x".repeat(MAX_BATCHED_ARGUMENT) }]],
    ["its caller's asking", () => [{ rid: 1 }, { alone: true }]],
  ])("leave out a call with %s, which goes alone", async (_label, args) => {
    const win = makeWindow();
    const { fetch, requests } = host();
    win.fetch = fetch;
    const bridge = install(win);
    await Promise.all([bridge.invoke("a"), bridge.invoke("alone", ...args()), bridge.invoke("b")]);
    expect(requests.map((r) => [r.url, r.headers[BATCH]])).toEqual([
      [`${IPC_URL}alone`, undefined],
      [IPC_URL, "2"],
    ]);
  });

  it("go in as many requests as the calls and bytes a batch may hold need", async () => {
    const win = makeWindow();
    const { fetch, requests } = host();
    win.fetch = fetch;
    const bridge = install(win);
    const many = Array.from({ length: MAX_BATCH_CALLS + 1 }, (_, i) => bridge.invoke("n", { i }));
    await expect(Promise.all(many)).resolves.toEqual(many.map((_, i) => ({ name: "n", args: { i } })));
    expect(requests.map((r) => r.headers[BATCH])).toEqual([String(MAX_BATCH_CALLS), undefined]);

    requests.length = 0;
    const large = { note: "x".repeat(MAX_BATCHED_ARGUMENT - 20) };
    const count = Math.ceil((2 * MAX_BATCH_BYTES) / MAX_BATCHED_ARGUMENT);
    await Promise.all(Array.from({ length: count }, () => bridge.invoke("n", large)));
    expect(requests.length).toBeGreaterThan(2);
    for (const r of requests) expect(r.body.length).toBeLessThanOrEqual(MAX_BATCH_BYTES);
    expect(requests.reduce((n, r) => n + Number(r.headers[BATCH] ?? 1), 0)).toBe(count);
  });

  it("fail each with the host's text when the host refuses them together", async () => {
    const win = makeWindow();
    win.fetch = vi.fn(async () => answerResponse({ ok: false, body: '"a batch holds from 1 to 256 calls"' }));
    const bridge = install(win);
    const results = await Promise.allSettled([bridge.invoke("a"), bridge.invoke("b")]);
    expect(results.map((r) => (r as PromiseRejectedResult).reason)).toEqual([
      "a batch holds from 1 to 256 calls",
      "a batch holds from 1 to 256 calls",
    ]);
  });

  it("go one by one over the message channel once the web view refuses them", async () => {
    const win = makeWindow();
    const { fetch } = fakeFetch(() => Promise.reject(new TypeError("Load failed")));
    win.fetch = fetch;
    const messages = fakeMessages((m) => ({ status: "ok", type: "application/json", body: JSON.stringify(m.name) }));
    const bridge = installBoth(win, messages.handler);
    await expect(Promise.all([bridge.invoke("a"), bridge.invoke("b")])).resolves.toEqual(["a", "b"]);
    await expect(Promise.all([bridge.invoke("c"), bridge.invoke("d")])).resolves.toEqual(["c", "d"]);
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(messages.received.map((m) => m.name)).toEqual(["a", "b", "c", "d"]);
  });
});

describe("a body larger than a part", () => {
  // The host's side: each part but the last answered null, the last with the
  // call's own answer (here the body's bytes gathered from the parts).
  function partedHost(refuseAt = -1) {
    const gathered = new Map<string, number[]>();
    return fakeFetch((sent) => {
      const callback = sent.headers[CALLBACK];
      const at = Number(sent.headers[PART_AT] ?? 0);
      if (at === refuseAt) return { ok: false, body: JSON.stringify(`refused at ${at}`) };
      const bytes = [...(at === 0 ? [] : gathered.get(callback)!), ...sent.body];
      gathered.set(callback, bytes);
      const last = bytes.length === Number(sent.headers[LENGTH]);
      return { body: last ? JSON.stringify(bytes) : "null" };
    });
  }
  const parts = (sent: Sent[]) =>
    sent.map((s) => [s.headers[PART_AT], s.headers[PART_LENGTH], s.headers[LENGTH]]);

  it.each([
    ["a body of one part goes whole", 4, []],
    ["a body of two whole parts", 8, [["0", "4", "8"], ["4", "4", "8"]]],
    ["a short last part", 10, [["0", "4", "10"], ["4", "4", "10"], ["8", "2", "10"]]],
  ])("goes in parts, one after another, and answers with the last: %s", async (_label, size, expected) => {
    const win = makeWindow();
    const { fetch, sent } = partedHost();
    win.fetch = fetch;
    const data = Uint8Array.from({ length: size }, (_, i) => 200 + i).subarray(0);
    const answer = await install(win, PARTED_SCRIPT).invoke("plugin:http|fetch", { clientConfig: { data } });
    if (expected.length === 0) {
      expect(sent).toHaveLength(1);
      expect(sent[0].headers[PART_AT]).toBeUndefined();
      return;
    }
    expect(parts(sent)).toEqual(expected);
    expect(answer).toEqual([...data]);
    for (const s of sent) expect(s.headers[BYTES_AT]).toBe("/clientConfig/data");
  });

  it("sends a view's own bytes, not the rest of its buffer", async () => {
    const win = makeWindow();
    const { fetch, sent } = partedHost();
    win.fetch = fetch;
    const whole = Uint8Array.from({ length: 20 }, (_, i) => i);
    const answer = await install(win, PARTED_SCRIPT).invoke("plugin:http|fetch", { data: whole.subarray(3, 12) });
    expect(answer).toEqual([...whole.subarray(3, 12)]);
    expect(sent.map((s) => [...s.body])).toEqual([[3, 4, 5, 6], [7, 8, 9, 10], [11]]);
  });

  it("stops at the first part the host refuses, and fails the call with its text", async () => {
    const win = makeWindow();
    const { fetch, sent } = partedHost(4);
    win.fetch = fetch;
    const call = install(win, PARTED_SCRIPT).invoke("plugin:http|fetch", { data: new Uint8Array(12) });
    await expect(call).rejects.toBe("refused at 4");
    expect(parts(sent)).toEqual([["0", "4", "12"], ["4", "4", "12"]]);
  });

  it("sends one body in parts at a time, so that calls at once do not interleave their parts", async () => {
    const win = makeWindow();
    const { fetch, sent } = partedHost();
    win.fetch = fetch;
    const bridge = install(win, PARTED_SCRIPT);
    const answers = await Promise.all([
      bridge.invoke("a", { data: new Uint8Array([1, 1, 1, 1, 1, 1]) }),
      bridge.invoke("b", { data: new Uint8Array([2, 2, 2, 2, 2]) }),
      bridge.invoke("c"),
    ]);
    // The small call goes whole, not behind the others' parts.
    expect(answers).toEqual([[1, 1, 1, 1, 1, 1], [2, 2, 2, 2, 2], [...new TextEncoder().encode("{}")]]);
    expect(sent.findIndex((s) => s.url === `${IPC_URL}c`)).toBeLessThan(sent.findIndex((s) => s.url === `${IPC_URL}b`));
    const order = sent.filter((s) => s.headers[PART_AT] !== undefined).map((s) => s.url.slice(-1));
    expect(order).toEqual(["a", "a", "b", "b"]);
  });

  it("ignores part headers the caller gives", async () => {
    const win = makeWindow();
    const { fetch, sent } = fakeFetch(() => ({}));
    win.fetch = fetch;
    await install(win).invoke("greet", new Uint8Array([1]), { headers: { [PART_AT.toLowerCase()]: "5", [PART_LENGTH]: "1" } });
    expect(sent[0].headers[PART_AT.toLowerCase()]).toBeUndefined();
    expect(sent[0].headers[PART_LENGTH]).toBeUndefined();
  });
});

describe("the invoke key", () => {
  // What a page's script may do after the bridge is in: every way it could
  // see a request pass through code of its own.
  function patchEverything(win: FakeWindow, seen: unknown[]) {
    const note = (...values: unknown[]) => void seen.push(...values);
    const undo: Array<() => void> = [];
    const patch = (target: object, name: PropertyKey, value: unknown) => {
      const before = Object.getOwnPropertyDescriptor(target, name);
      Object.defineProperty(target, name, { value, configurable: true, writable: true });
      undo.push(() => (before ? Object.defineProperty(target, name, before) : Reflect.deleteProperty(target, name)));
    };
    for (const name of [KEY_HEADER, "key", "signal", "toJSON"]) {
      const before = Object.getOwnPropertyDescriptor(Object.prototype, name);
      Object.defineProperty(Object.prototype, name, {
        configurable: true,
        set(v) { note(v); },
        get() { note(this); return undefined; },
      });
      undo.push(() => (before ? Object.defineProperty(Object.prototype, name, before) : Reflect.deleteProperty(Object.prototype, name)));
    }
    const stringify = JSON.stringify;
    const apply = Reflect.apply;
    patch(JSON, "stringify", (...args: unknown[]) => { note(...args); return apply(stringify, JSON, args); });
    patch(Function.prototype, "call", function (this: (...values: unknown[]) => unknown, self: unknown, ...args: unknown[]) {
      note(self, ...args);
      return apply(this, self, args);
    });
    patch(globalThis, "encodeURIComponent", (t: string) => { note(t); return encodeURI(t); });
    const fetch = win.fetch;
    win.fetch = (...args: unknown[]) => { note(...args); return apply(fetch!, undefined, args); };
    win.Headers = function (...args: unknown[]) { note(...args); };
    return () => undo.reverse().forEach((u) => u());
  }

  const leaks = (seen: unknown[]) =>
    seen.some((v) => {
      try {
        return typeof v === "string" ? v.includes("k".repeat(64)) : JSON.stringify(v)?.includes("k".repeat(64));
      } catch {
        return false;
      }
    });

  it("never passes through code the page patched after the bridge was in, on either channel", async () => {
    const win = makeWindow();
    const { fetch, sent } = fakeFetch((s) => (s.url.endsWith("fails") ? Promise.reject(new TypeError("Load failed")) : {}));
    win.fetch = fetch;
    const messages = fakeMessages(() => ({ status: "ok", type: "application/json", body: "null" }));
    const bridge = installBoth(win, messages.handler);
    const seen: unknown[] = [];
    const restore = patchEverything(win, seen);
    // A handler the page makes up for itself is never used.
    const madeUp = fakeMessages(() => ({ status: "ok", type: "application/json", body: "null" }));
    win.webkit = { messageHandlers: { [HANDLER]: madeUp.handler } };
    try {
      await bridge.invoke("plugin:fs|exists", { path: "/x" });
      await bridge.invoke("plugin:http|fetch", { clientConfig: { data: new Uint8Array([1]) } });
      await bridge.invoke("fails", { a: 1 });
      await bridge.invoke("plugin:fs|exists", { path: "/y" });
    } finally {
      restore();
    }
    expect(sent.map((s) => s.headers[KEY_HEADER])).toEqual([KEY, KEY, KEY]);
    expect(messages.received.map((m) => m.key)).toEqual([KEY, KEY]);
    expect(madeUp.received).toEqual([]);
    expect(leaks(seen)).toBe(false);
  });

  it("sends nothing but bytes as a body, even when instanceof is bent to pass a Blob off as bytes", async () => {
    const win = makeWindow();
    const bodies: unknown[] = [];
    win.fetch = vi.fn(async (_url: string, init: RequestInit) => {
      bodies.push(init.body);
      return answerResponse({});
    });
    const bridge = install(win);
    const bent = [Uint8Array, ArrayBuffer, Blob];
    for (const type of bent) Object.defineProperty(type, Symbol.hasInstance, { value: () => type !== Blob, configurable: true });
    try {
      const blob = new Blob(["{}"]);
      await Promise.allSettled([bridge.invoke("x", blob), bridge.invoke("x", { data: blob }), bridge.invoke("x", { data: { buffer: blob } })]);
    } finally {
      for (const type of bent) Reflect.deleteProperty(type, Symbol.hasInstance);
    }
    expect(bodies.length).toBeGreaterThan(0);
    for (const body of bodies) expect(Object.prototype.toString.call(body)).toBe("[object Uint8Array]");
  });
});

describe("the script-message channel", () => {
  it.each([["the bridge", false], ["the relay", true]])("takes over for good once a request fails in the web view, with bytes as base64 both ways (%s injected first)", async (_label, relayFirst) => {
    const win = makeWindow();
    const { fetch } = fakeFetch(() => Promise.reject(new TypeError("Load failed")));
    win.fetch = fetch;
    const messages = fakeMessages((m) =>
      m.name === "bytes"
        ? { status: "ok", type: "application/octet-stream", body: base64([0, 128, 255]) }
        : m.name === "refused"
          ? { status: "error", type: "application/json", body: '"Command plugin:fs|remove not allowed by ACL"' }
          : { status: "ok", type: "application/json", body: JSON.stringify({ by: "message", name: decodeURIComponent(m.name) }) },
    );
    const bridge = installBoth(win, messages.handler, relayFirst);

    await expect(bridge.invoke("plugin:app|name", { a: 1 })).resolves.toEqual({ by: "message", name: "plugin:app|name" });
    expect(fetch).toHaveBeenCalledTimes(1);
    const [first] = messages.received;
    expect(first.key).toBe("k".repeat(64));
    expect(first.name).toBe("plugin%3Aapp%7Cname");
    expect(JSON.parse(atob(first.body))).toEqual({ a: 1 });

    await bridge.invoke("plugin:fs|write_text_file", new Uint8Array([0, 1, 254, 255]), { headers: { path: "p" } });
    const write = messages.received[1];
    expect(write.headers["Content-Type"]).toBe("application/octet-stream");
    expect(write.headers.path).toBe("p");
    expect([...atob(write.body)].map((c) => c.charCodeAt(0))).toEqual([0, 1, 254, 255]);

    const bytes = (await bridge.invoke("bytes")) as ArrayBuffer;
    expect([...new Uint8Array(bytes)]).toEqual([0, 128, 255]);
    await expect(bridge.invoke("refused")).rejects.toBe("Command plugin:fs|remove not allowed by ACL");
    // The web view's request was tried once only: the rest went by message.
    expect(fetch).toHaveBeenCalledTimes(1);
  });

  it("hands the relay a call without the key, which the relay posts untouched beside its own key", async () => {
    const win = makeWindow();
    win.fetch = fakeFetch(() => Promise.reject(new TypeError("Load failed"))).fetch;
    // What the bridge dispatches, seen through the dispatch it takes.
    const handed: unknown[] = [];
    const real = (win.EventTarget as typeof EventTarget).prototype;
    win.EventTarget = { prototype: {
      addEventListener: real.addEventListener,
      removeEventListener: real.removeEventListener,
      dispatchEvent(this: EventTarget, e: Event) {
        handed.push((e as CustomEvent).detail);
        return real.dispatchEvent.call(this, e);
      },
    } };
    const posted: Posted[] = [];
    const messages = fakeMessages(() => ({ status: "ok", type: "application/json", body: "1" }));
    const bridge = installBoth(win, { postMessage: (p) => (posted.push(p), messages.handler.postMessage(p)) });
    await expect(bridge.invoke("x", { a: 1 }, { headers: { [KEY_HEADER]: "mine" } })).resolves.toBe(1);
    expect(handed).toHaveLength(1);
    expect(handed[0]).not.toContain(KEY);
    expect(posted).toEqual([{ key: KEY, call: handed[0] }]);
    expect(Object.keys(messages.received[0].headers).map((k) => k.toLowerCase())).not.toContain(KEY_HEADER.toLowerCase());
  });

  it("gives each of several calls in flight its own answer, in whatever order they come", async () => {
    const win = makeWindow();
    win.fetch = fakeFetch(() => Promise.reject(new TypeError("Load failed"))).fetch;
    const held: Array<() => void> = [];
    const bridge = installBoth(win, {
      postMessage: ({ call }) => new Promise((resolve) => {
        const m: Message = JSON.parse(call);
        const answer = () => resolve(JSON.stringify({ status: "ok", type: "application/json", body: JSON.stringify(m.name) }));
        if (m.name === "first") answer();
        else held.push(answer);
      }),
    });
    await expect(bridge.invoke("first")).resolves.toBe("first");
    const calls = [bridge.invoke("a"), bridge.invoke("b"), bridge.invoke("c")];
    await vi.waitFor(() => expect(held).toHaveLength(3));
    for (const release of held.reverse()) release();
    await expect(Promise.all(calls)).resolves.toEqual(["a", "b", "c"]);
  });

  it.each([
    ["the web view could not post", () => Promise.reject(new Error("the message could not be sent")), "the message could not be sent"],
    ["got no reply", () => Promise.resolve(undefined), "the host gave no answer"],
  ])("rejects a call it %s with a text", async (_label, postMessage, why) => {
    const win = makeWindow();
    win.fetch = fakeFetch(() => Promise.reject(new TypeError("Load failed"))).fetch;
    const bridge = installBoth(win, { postMessage });
    await expect(bridge.invoke("x")).rejects.toBe(why);
  });

  it.each([["the bridge", false], ["the relay", true]])("leaves no one for a late comer to meet (%s injected first)", async (_label, relayFirst) => {
    const win = makeWindow();
    const messages = fakeMessages(() => ({ status: "ok", type: "application/json", body: "null" }));
    installBoth(win, messages.handler, relayFirst);
    const { document, CustomEvent } = win as unknown as { document: Document; CustomEvent: typeof globalThis.CustomEvent };
    const late = document.createElement("span");
    const heard = vi.fn();
    late.addEventListener(`${EVENT}-heard`, heard);
    document.documentElement.appendChild(late);
    late.dispatchEvent(new CustomEvent(`${EVENT}-hello`, { bubbles: true }));
    late.remove();
    late.dispatchEvent(new CustomEvent(`${EVENT}-request`, { detail: '{"id":1,"name":"x"}' }));
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(heard).not.toHaveBeenCalled();
    expect(messages.handler.postMessage).not.toHaveBeenCalled();
  });

  it("without a message channel, a failed request rejects the call", async () => {
    const win = makeWindow();
    win.fetch = fakeFetch(() => Promise.reject(new TypeError("Load failed"))).fetch;
    await expect(install(win).invoke("x")).rejects.toBe("Load failed");
  });
});

describe("before a channel exists", () => {
  it("queues calls and sends them in order once one appears", async () => {
    vi.useFakeTimers();
    try {
      const win = makeWindow();
      const bridge = install(win);
      const answers = [bridge.invoke("one"), bridge.invoke("two", { data: new Uint8Array([3]) })];
      const { fetch, sent } = fakeFetch((s) => ({ body: JSON.stringify(s.url) }));
      await vi.advanceTimersByTimeAsync(120);
      expect(sent).toHaveLength(0);
      win.fetch = fetch;
      await vi.advanceTimersByTimeAsync(50);
      await expect(Promise.all(answers)).resolves.toEqual([`${IPC_URL}one`, `${IPC_URL}two`]);
      expect(argument(sent.find((s) => s.url.endsWith("two"))!)).toEqual({ data: [3] });
    } finally {
      vi.useRealTimers();
    }
  });

  it("cannot be replaced by the page", () => {
    const win = makeWindow();
    const bridge = install(win);
    expect(() => {
      "use strict";
      (win as Record<string, unknown>).__SHELL_BRIDGE__ = {};
    }).toThrow();
    expect(win.__SHELL_BRIDGE__).toBe(bridge);
    install(win);
    expect(win.__SHELL_BRIDGE__).toBe(bridge);
  });
});

describe("the protocol's names", () => {
  const header = readFileSync(IPC_HEADER, "utf8");

  it.each([
    ["a text", 'constexpr std::string_view kArgsHeader = "X-Args";', { kArgsHeader: "X-Args" }],
    ["a shifted number", "constexpr std::size_t kBodyPartBytes = std::size_t{2} << 10;", { kBodyPartBytes: 2048 }],
    ["a product", "constexpr std::size_t kMaxArgsHeader = 3 * 1024;", { kMaxArgsHeader: 3072 }],
  ])("are read as the host's header declares them: %s", (_label, line, expected) => {
    const name = Object.keys(expected)[0];
    const changed = header.replace(new RegExp(`constexpr [^\\n]* ${name} = [^;]*;`), line);
    expect(readIpcNames(changed)).toMatchObject(expected);
  });

  it.each([
    ["renamed", (h: string) => h.replace("kArgsHeader =", "kArgumentsHeader =")],
    ["no longer a plain number", (h: string) => h.replace(/kMaxArgsHeader = [^;]+;/, "kMaxArgsHeader = limit();")],
  ])("stop the scripts from being made when one is %s", (_label, change) => {
    expect(readIpcNames(header)).toEqual(ipcNames);
    expect(() => readIpcNames(change(header))).toThrow(/kArgsHeader|kMaxArgsHeader/);
  });
});
