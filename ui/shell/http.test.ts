import { afterEach, describe, expect, it, vi } from "vitest";
import { fileOfBytes, shellFetch } from ".";
import { installFakeBridge, type FakeBridge, type FakeHandler } from "../testing/fakeBridge";

const URL_TEXT = "http://127.0.0.1:3000/api/auth/sign-in";
const REQUEST_RID = 11;
const RESPONSE_RID = 22;

let bridge: FakeBridge | undefined;
afterEach(() => {
  bridge?.uninstall();
  bridge = undefined;
});

interface HostOptions {
  status?: number;
  chunks?: unknown[];
  headers?: [string, string][];
  overrides?: Record<string, FakeHandler>;
}

// A host whose response body arrives in the given chunks, each with its flag byte.
function fakeHost({ status = 200, chunks = [[1]], headers = [], overrides = {} }: HostOptions = {}): FakeBridge {
  const queue = [...chunks];
  bridge = installFakeBridge({
    "plugin:http|fetch": () => REQUEST_RID,
    "plugin:http|fetch_send": () => ({
      status,
      statusText: "Fine",
      headers,
      url: "http://127.0.0.1:3000/final",
      rid: RESPONSE_RID,
    }),
    "plugin:http|fetch_read_body": () => {
      const next = queue.shift();
      if (next === undefined) throw `The resource id ${RESPONSE_RID} is invalid.`;
      return new Uint8Array(next as number[]).buffer;
    },
    "plugin:http|fetch_cancel": () => null,
    "plugin:http|fetch_cancel_body": () => null,
    ...overrides,
  });
  return bridge;
}

function clientConfig(b: FakeBridge) {
  const call = b.calls.find((c) => c.name === "plugin:http|fetch");
  return call!.args.clientConfig;
}

describe("the request handed to the host", () => {
  it("holds method, url, sorted lower-case headers and the body's bytes", async () => {
    const b = fakeHost();
    await shellFetch(URL_TEXT, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: "Bearer t" },
      body: '{"a":"é"}',
    });
    const config = clientConfig(b);
    expect(Object.keys(config)).toEqual(["method", "url", "headers", "data"]);
    expect(config.method).toBe("POST");
    expect(config.url).toBe(URL_TEXT);
    expect(config.headers).toEqual([
      ["authorization", "Bearer t"],
      ["content-type", "application/json"],
    ]);
    expect(config.data).toBeInstanceOf(Uint8Array);
    expect([...config.data]).toEqual([...new TextEncoder().encode('{"a":"é"}')]);
  });

  it.each([
    ["no body", {}],
    ["an empty body", { body: "" }],
  ])("sends data null for %s", async (_label, init) => {
    const b = fakeHost();
    await shellFetch(URL_TEXT, { method: "POST", ...init });
    expect(clientConfig(b).data).toBeNull();
  });

  it("encodes a form with a file as multipart with its boundary in the header list", async () => {
    const b = fakeHost();
    const form = new FormData();
    form.append("note", 'a "quoted"\nline');
    form.append("file", new Blob([new Uint8Array([0, 1, 254, 255])], { type: "application/octet-stream" }), "Zoë.replay");
    await shellFetch(URL_TEXT, { method: "POST", headers: { Authorization: "Bearer t" }, body: form });
    const config = clientConfig(b);
    const [[firstName], [typeName, type]] = config.headers;
    expect(firstName).toBe("authorization");
    expect(typeName).toBe("content-type");
    expect(type).toMatch(/^multipart\/form-data; boundary=\S+$/);
    // The bytes parse back as the same form.
    const parsed = await new Response(config.data, { headers: { "content-type": type } }).formData();
    expect(parsed.get("note")).toBe('a "quoted"\r\nline');
    const file = parsed.get("file") as File;
    expect(file.name).toBe("Zoë.replay");
    expect(file.type).toBe("application/octet-stream");
    expect([...new Uint8Array(await file.arrayBuffer())]).toEqual([0, 1, 254, 255]);
  });

  it("puts a file of many read chunks into the form byte for byte, beside a text field after it", async () => {
    const b = fakeHost();
    const bytes = Uint8Array.from({ length: 200 * 1024 + 7 }, (_, i) => (i * 131) % 256);
    const form = new FormData();
    form.append("file", new File([bytes], "big.replay"));
    form.append("after", "x");
    await shellFetch(URL_TEXT, { method: "POST", body: form });
    const config = clientConfig(b);
    const type = config.headers.find(([name]: [string]) => name === "content-type")[1];
    const parsed = await new Response(config.data, { headers: { "content-type": type } }).formData();
    expect(Buffer.compare(new Uint8Array(await (parsed.get("file") as File).arrayBuffer()), bytes)).toBe(0);
    expect(parsed.get("after")).toBe("x");
  });

  it("encodes a file made from bytes from those bytes, without reading the file back", async () => {
    const b = fakeHost();
    const bytes = Uint8Array.from({ length: 70000 }, (_, i) => (i * 17) % 256);
    const file = fileOfBytes(bytes, "r.replay", "application/octet-stream");
    const read = vi.spyOn(file, "stream");
    const form = new FormData();
    form.append("file", file);
    await shellFetch(URL_TEXT, { method: "POST", body: form });
    expect(read).not.toHaveBeenCalled();
    const config = clientConfig(b);
    const type = config.headers.find(([name]: [string]) => name === "content-type")[1];
    const parsed = (await new Response(config.data, { headers: { "content-type": type } }).formData()).get("file") as File;
    expect([parsed.name, parsed.type]).toEqual(["r.replay", "application/octet-stream"]);
    expect(Buffer.compare(new Uint8Array(await parsed.arrayBuffer()), bytes)).toBe(0);
  });

  it.each(["GET", "HEAD"])("refuses a form body for %s, as the web view's fetch does", async (method) => {
    const b = fakeHost();
    const form = new FormData();
    form.append("a", "b");
    await expect(shellFetch(URL_TEXT, { method, body: form })).rejects.toThrow(TypeError);
    expect(b.calls).toHaveLength(0);
  });

  it("carries every byte value, and a smaller body after a larger one, intact", async () => {
    const b = fakeHost();
    const every = Uint8Array.from({ length: 512 }, (_, i) => (i * 7) % 256);
    await shellFetch(URL_TEXT, { method: "POST", body: every });
    await shellFetch(URL_TEXT, { method: "POST", body: new Uint8Array([9]) });
    const fetches = b.calls.filter((c) => c.name === "plugin:http|fetch");
    expect([...fetches[0].args.clientConfig.data]).toEqual([...every]);
    expect([...fetches[1].args.clientConfig.data]).toEqual([9]);
  });

  it("keeps the host-only options out of the request", async () => {
    const b = fakeHost();
    await shellFetch(new URL(URL_TEXT), { method: "POST", maxRedirections: 2, connectTimeout: 5, proxy: {}, danger: {} });
    expect(Object.keys(b.calls[0].args)).toEqual(["clientConfig"]);
    expect(Object.keys(clientConfig(b))).toEqual(["method", "url", "headers", "data"]);
    expect(clientConfig(b).url).toBe(URL_TEXT);
  });
});

describe("the response", () => {
  it("streams the body chunks without their flag bytes and carries the host's head", async () => {
    const b = fakeHost({
      status: 201,
      headers: [
        ["content-type", "application/json"],
        ["set-cookie", "a=b"],
      ],
      chunks: [[0x7b, 0x22, 0], [0x61, 0x22, 0x3a, 0x31, 0x7d, 0], [1]],
    });
    const response = await shellFetch(URL_TEXT, { method: "POST" });
    expect(response.status).toBe(201);
    expect(response.statusText).toBe("Fine");
    expect(response.ok).toBe(true);
    expect(response.url).toBe("http://127.0.0.1:3000/final");
    const clone = response.clone();
    expect(clone.url).toBe("http://127.0.0.1:3000/final");
    expect(clone.statusText).toBe("Fine");
    expect(clone.headers.get("content-type")).toBe("application/json");
    expect(clone.headers.has("set-cookie")).toBe(false);
    expect(await response.json()).toEqual({ a: 1 });
    expect(await clone.text()).toBe('{"a":1}');
    const reads = b.calls.filter((c) => c.name === "plugin:http|fetch_read_body");
    expect(reads).toHaveLength(3);
    expect(reads.every((c) => c.args.rid === RESPONSE_RID)).toBe(true);
    expect(b.names()).not.toContain("plugin:http|fetch_cancel_body");
  });

  it.each([204, 205, 304])("has no body for status %i, reads nothing and lets the host drop it", async (status) => {
    const b = fakeHost({ status });
    const response = await shellFetch(URL_TEXT, { method: "POST" });
    expect(response.status).toBe(status);
    expect(response.body).toBeNull();
    await expect(response.json()).rejects.toThrow();
    expect(b.names()).not.toContain("plugin:http|fetch_read_body");
    expect(b.calls.at(-1)).toMatchObject({ name: "plugin:http|fetch_cancel_body", args: { rid: RESPONSE_RID } });
  });

  it("shows the host's headers as the web view's fetch would, leaving out what no page may read or hold", async () => {
    fakeHost({
      headers: [
        ["content-type", "text/plain"],
        ["set-cookie", "a=b"],
        ["Set-Cookie2", "c=d"],
        ["x-player", "Jos\u00e9"],
        ["x-bytes", "\u0080\u00ff"],
        ["bad name", "x"],
        ["x-nul", "a\u0000b"],
        ["x-wide", "\u0100"],
        ["x-last", "kept"],
      ],
    });
    const response = await shellFetch(URL_TEXT);
    expect([...response.headers]).toEqual([
      ["content-type", "text/plain"],
      ["x-bytes", "\u0080\u00ff"],
      ["x-last", "kept"],
      ["x-player", "Jos\u00e9"],
    ]);
  });

  it.each([
    ["empty", ""],
    ["Latin-1", "Tr\u00e8s bien"],
    ["with a control character", "a\u0001b"],
  ])("keeps a reason phrase that is %s as the host gave it", async (_label, statusText) => {
    fakeHost({ overrides: { "plugin:http|fetch_send": () => ({ status: 200, statusText, headers: [], url: URL_TEXT, rid: RESPONSE_RID }) } });
    const response = await shellFetch(URL_TEXT);
    expect(response.statusText).toBe(statusText);
    expect(response.clone().statusText).toBe(statusText);
  });

  it.each([101, 103])("raises for status %i, which a page response cannot have", async (status) => {
    fakeHost({ status });
    await expect(shellFetch(URL_TEXT, { method: "POST" })).rejects.toThrow(RangeError);
  });

  it.each([
    ["a failed read", { "plugin:http|fetch_read_body": () => { throw "connection reset"; } }, "connection reset"],
    ["an empty chunk", { "plugin:http|fetch_read_body": () => new ArrayBuffer(0) }, "end marker"],
  ])("errors the body on %s and cancels it at the host", async (_label, overrides, failure) => {
    const b = fakeHost({ overrides });
    const response = await shellFetch(URL_TEXT, { method: "POST" });
    const error = await response.text().catch((e: unknown) => e);
    expect(String(error instanceof Error ? error.message : error)).toContain(failure);
    expect(b.calls.at(-1)).toMatchObject({ name: "plugin:http|fetch_cancel_body", args: { rid: RESPONSE_RID } });
  });

  it("cancels the body at the host when the reader gives up", async () => {
    const b = fakeHost({ chunks: [[1, 2, 0], [1]] });
    const response = await shellFetch(URL_TEXT, { method: "POST" });
    await response.body!.cancel();
    expect(b.calls.at(-1)).toMatchObject({ name: "plugin:http|fetch_cancel_body", args: { rid: RESPONSE_RID } });
  });

  it("raises the host's error text unchanged when no answer comes", async () => {
    fakeHost({
      overrides: {
        "plugin:http|fetch_send": () => {
          throw "error sending request for url (http://127.0.0.1:3000/)";
        },
      },
    });
    const failure = await shellFetch(URL_TEXT, { method: "POST" }).catch((e: unknown) => e);
    expect(failure).toBe("error sending request for url (http://127.0.0.1:3000/)");
  });
});

const abortError = { name: "AbortError", message: "Request cancelled" };

describe("abort", () => {
  it.each([
    ["no reason", undefined],
    ["a reason of the caller's", "gave up"],
  ])("raises 'Request cancelled' at once with %s, asking nothing of the host, when already aborted", async (_label, reason) => {
    const b = fakeHost();
    const controller = new AbortController();
    controller.abort(reason);
    const failure = await shellFetch(URL_TEXT, { method: "POST", signal: controller.signal }).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(DOMException);
    expect(failure).toMatchObject(abortError);
    expect(b.calls).toHaveLength(0);
  });

  it("cancels the prepared request when aborted while it was being prepared", async () => {
    const controller = new AbortController();
    const b = fakeHost({
      overrides: {
        "plugin:http|fetch": () => {
          controller.abort();
          return REQUEST_RID;
        },
      },
    });
    await expect(shellFetch(URL_TEXT, { method: "POST", signal: controller.signal })).rejects.toMatchObject(abortError);
    expect(b.names()).toEqual(["plugin:http|fetch", "plugin:http|fetch_cancel"]);
    expect(b.calls[1].args).toEqual({ rid: REQUEST_RID });
  });

  it("cancels the request while it is being sent", async () => {
    const controller = new AbortController();
    const b = fakeHost({
      overrides: {
        "plugin:http|fetch_send": () => {
          controller.abort();
          throw "Request canceled";
        },
      },
    });
    const failure = await shellFetch(URL_TEXT, { method: "POST", signal: controller.signal }).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(DOMException);
    expect(failure).toMatchObject(abortError);
    expect(b.calls.find((c) => c.name === "plugin:http|fetch_cancel")?.args).toEqual({ rid: REQUEST_RID });
  });

  it("drops the response at the host when the abort comes just as the head does", async () => {
    const controller = new AbortController();
    const b = fakeHost({
      overrides: {
        "plugin:http|fetch_send": () => {
          controller.abort();
          return { status: 200, statusText: "OK", headers: [], url: URL_TEXT, rid: RESPONSE_RID };
        },
      },
    });
    await expect(shellFetch(URL_TEXT, { signal: controller.signal })).rejects.toMatchObject(abortError);
    expect(b.calls.at(-1)).toMatchObject({ name: "plugin:http|fetch_cancel_body", args: { rid: RESPONSE_RID } });
  });

  it("errors the body and stops it at the host when aborted after the head", async () => {
    const controller = new AbortController();
    // The second read waits, as for bytes that have not come, until the
    // cancel fails it the way the host does.
    let failWaitingRead: ((reason: unknown) => void) | undefined;
    let reads = 0;
    const b = fakeHost({
      overrides: {
        "plugin:http|fetch_read_body": () =>
          ++reads === 1 ? new Uint8Array([0x61, 0]).buffer : new Promise((_resolve, reject) => (failWaitingRead = reject)),
        "plugin:http|fetch_cancel_body": () => {
          failWaitingRead?.("Request canceled");
          return null;
        },
      },
    });
    const response = await shellFetch(URL_TEXT, { signal: controller.signal });
    const reader = response.body!.getReader();
    expect((await reader.read()).value).toEqual(new Uint8Array([0x61]));
    const next = reader.read();
    controller.abort();
    await expect(next).rejects.toMatchObject(abortError);
    expect(b.names().filter((n) => n === "plugin:http|fetch_cancel_body")).toHaveLength(1);
    expect(b.calls.find((c) => c.name === "plugin:http|fetch_cancel_body")?.args).toEqual({ rid: RESPONSE_RID });
    expect(b.names()).not.toContain("plugin:http|fetch_cancel");
  });

  it("asks nothing more of the host when aborted after the body's end", async () => {
    const controller = new AbortController();
    const b = fakeHost({ chunks: [[0x61, 0], [1]] });
    const response = await shellFetch(URL_TEXT, { signal: controller.signal });
    expect(await response.text()).toBe("a");
    const before = b.calls.length;
    controller.abort();
    expect(b.calls).toHaveLength(before);
  });
});
