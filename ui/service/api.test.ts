import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invokeCommand, isInShell, shellFetch } from "../shell";
import { answerField, apiFetch, apiJson, openExternalUrl, openSitePath } from "./api";
import { API_BASE } from "./config";
import { empty, fakeFetch, json } from "../testing/fakeFetch";

vi.mock("../shell", () => ({
  isInShell: vi.fn(() => false),
  shellFetch: vi.fn(),
  invokeCommand: vi.fn(),
}));

const inShell = vi.mocked(isInShell);
const mockedShellFetch = vi.mocked(shellFetch);
const mockedInvoke = vi.mocked(invokeCommand);

beforeEach(() => {
  vi.resetAllMocks();
  inShell.mockReturnValue(false);
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("apiFetch", () => {
  it("goes through the shell's HTTP commands inside the shell, options unchanged", async () => {
    inShell.mockReturnValue(true);
    const answer = empty(204);
    mockedShellFetch.mockResolvedValue(answer);
    const fetchSpy = vi.fn();
    vi.stubGlobal("fetch", fetchSpy);
    const init = { method: "POST", body: "{}" };

    await expect(apiFetch("/api/auth/sign-in", init)).resolves.toBe(answer);
    expect(mockedShellFetch).toHaveBeenCalledWith(API_BASE + "/api/auth/sign-in", init);
    expect(fetchSpy).not.toHaveBeenCalled();
  });

  it("uses the web view's own fetch outside the shell", async () => {
    const fake = fakeFetch(empty(204));
    vi.stubGlobal("fetch", fake.fn);

    await apiFetch("/api/auth/sign-out", { method: "POST" });
    expect(fake.seen.map((r) => [r.url, r.method])).toEqual([[API_BASE + "/api/auth/sign-out", "POST"]]);
    expect(mockedShellFetch).not.toHaveBeenCalled();
  });

  it.each([
    ["inside the shell the command's error text", true, "Could not resolve host: rivodazava.example"],
    ["outside the request error", false, new TypeError("Failed to fetch")],
  ])("raises a request without answer unchanged: %s", async (_name, shell, failure) => {
    inShell.mockReturnValue(shell);
    mockedShellFetch.mockRejectedValue(failure);
    vi.stubGlobal("fetch", () => Promise.reject(failure));

    await expect(apiFetch("/api/auth/refresh", { method: "POST" })).rejects.toBe(failure);
    await expect(apiJson("/api/auth/refresh", { method: "POST", body: "{}" })).rejects.toBe(failure);
  });
});

function brokenOffBody(status: number): Response {
  const stream = new ReadableStream<Uint8Array>({
    start(controller) {
      controller.enqueue(new TextEncoder().encode('{"access_token":"a'));
      controller.error(new Error("connection reset"));
    },
  });
  return new Response(stream, { status, headers: { "Content-Type": "application/json" } });
}

describe("apiJson answers", () => {
  it.each<[string, () => Response, boolean, number, unknown]>([
    ["a JSON object", () => json(200, { email: "a@b.c" }), true, 200, { email: "a@b.c" }],
    ["204 without body", () => empty(204), true, 204, null],
    ["an empty 200 body", () => new Response("", { status: 200 }), true, 200, null],
    [
      "an HTML error page",
      () => new Response("<html><body>Bad Gateway</body></html>", { status: 502, headers: { "Content-Type": "text/html" } }),
      false,
      502,
      null,
    ],
    ["the JSON text null", () => new Response("null", { status: 200 }), true, 200, null],
    ["a JSON text", () => json(200, "hello"), true, 200, "hello"],
    ["a JSON number", () => json(200, 42), true, 200, 42],
    ["a JSON array", () => json(200, [1, 2]), true, 200, [1, 2]],
    ["a 500 with a JSON error", () => json(500, { error: "down" }), false, 500, { error: "down" }],
    ["a body that breaks off", () => brokenOffBody(200), true, 200, null],
    ["JSON without a JSON content type", () => new Response('{"a":1}', { status: 201 }), true, 201, { a: 1 }],
  ])("%s", async (_name, answer, ok, status, body) => {
    vi.stubGlobal("fetch", fakeFetch(answer()).fn);
    await expect(apiJson("/api/auth/sign-in", { method: "POST", body: "{}" })).resolves.toEqual({ ok, status, body });
  });
});

describe("apiJson content type", () => {
  const form = () => {
    const data = new FormData();
    data.append("file", new Blob([new Uint8Array([1, 2, 3])], { type: "application/octet-stream" }), "a.replay");
    return data;
  };

  it.each<[string, () => RequestInit, string | null]>([
    ["a JSON text body gets the JSON type", () => ({ method: "POST", body: '{"a":1}' }), "application/json"],
    ["no body gets none", () => ({ method: "POST" }), null],
    ["a multipart form is never labelled JSON", () => ({ method: "POST", body: form() }), "multipart/form-data"],
    [
      "a content type given in any case is kept",
      () => ({ method: "POST", body: "x", headers: { "content-TYPE": "text/plain" } }),
      "text/plain",
    ],
  ])("%s", async (_name, init, expected) => {
    const fake = fakeFetch(empty(204));
    vi.stubGlobal("fetch", fake.fn);
    const given = init();

    await apiJson("/api/auth/sign-in", given);

    const sent = fake.seen[0];
    // What the web view itself would send, including the form encoder's boundary.
    const contentType = new Request(sent.url, { method: "POST", headers: sent.headers, body: sent.body }).headers.get(
      "content-type",
    );
    if (expected === null) expect(contentType).toBeNull();
    else expect(contentType?.startsWith(expected)).toBe(true);
    expect(sent.body).toBe(given.body);
  });

  it("keeps the other given headers and does not change the caller's", async () => {
    const fake = fakeFetch(empty(204));
    vi.stubGlobal("fetch", fake.fn);
    const headers = { Authorization: "Bearer t" };

    await apiJson("/x", { method: "POST", body: "{}", headers });

    expect([...fake.seen[0].headers]).toEqual([
      ["authorization", "Bearer t"],
      ["content-type", "application/json"],
    ]);
    expect(headers).toEqual({ Authorization: "Bearer t" });
  });
});

describe("answerField", () => {
  it.each<[string, unknown, string, boolean, boolean]>([
    ["a text", { f: "x" }, "f", true, true],
    ["an empty text", { f: "" }, "f", true, false],
    ["false", { f: false }, "f", true, false],
    ["zero", { f: 0 }, "f", true, false],
    ["true", { f: true }, "f", true, true],
    ["an empty object", { f: {} }, "f", true, true],
    ["an empty array", { f: [] }, "f", true, true],
    ["null", { f: null }, "f", false, false],
    ["absent", { g: 1 }, "f", false, false],
    ["a body that is an array", ["f"], "0", false, false],
    ["a body that is a text", "f", "length", false, false],
    ["a body that is null", null, "f", false, false],
    ["an inherited name", {}, "constructor", false, false],
  ])("%s", (_name, body, field, given, set) => {
    const read = answerField(body, field);
    expect([read.given, read.set]).toEqual([given, set]);
  });
});

describe("openExternalUrl", () => {
  it("asks the shell's URL opener with the URL alone", async () => {
    inShell.mockReturnValue(true);
    mockedInvoke.mockResolvedValue(null);
    await openExternalUrl("https://rivodazava.example/x");
    expect(mockedInvoke).toHaveBeenCalledWith("plugin:opener|open_url", { url: "https://rivodazava.example/x" });
  });

  it("fails without the shell and sends no command", async () => {
    await expect(openExternalUrl("https://rivodazava.example/x")).rejects.toThrow();
    expect(mockedInvoke).not.toHaveBeenCalled();
  });
});

describe("openSitePath", () => {
  it.each([
    ["/auth/reset-password", API_BASE + "/auth/reset-password"],
    ["auth/reset-password", API_BASE + "/auth/reset-password"],
    ["/api/steam/login?desktop=1", API_BASE + "/api/steam/login?desktop=1"],
  ])("opens %s as %s through the opener", async (path, url) => {
    inShell.mockReturnValue(true);
    mockedInvoke.mockResolvedValue(null);
    const open = vi.fn();
    vi.stubGlobal("window", { open });

    await openSitePath(path);
    expect(mockedInvoke).toHaveBeenCalledWith("plugin:opener|open_url", { url });
    expect(open).not.toHaveBeenCalled();
  });

  it.each<[string, boolean, () => Promise<unknown>]>([
    ["the opener refuses", true, () => Promise.reject("Not allowed to open url")],
    ["the shell is absent", false, () => Promise.resolve(null)],
  ])("falls back to a new page window when %s", async (_name, shell, answer) => {
    inShell.mockReturnValue(shell);
    mockedInvoke.mockImplementation(answer);
    const open = vi.fn(() => null);
    vi.stubGlobal("window", { open });

    await openSitePath("/auth/reset-password");
    expect(open).toHaveBeenCalledWith(API_BASE + "/auth/reset-password", "_blank", "noopener,noreferrer");
  });

  it("completes even when no page window can be opened", async () => {
    vi.stubGlobal("window", {
      open: () => {
        throw new Error("popups blocked");
      },
    });
    await expect(openSitePath("/auth/reset-password")).resolves.toBeUndefined();
  });
});
