import { createHash } from "node:crypto";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startFakeService, type FakeService } from "../../tests/fake-service/server.mjs";
import { apiJson } from "./api";
import { API_BASE } from "./config";
import { SESSION_KEY, getAccessToken, loadSession, signOut, storeSession } from "./session";
import { signIn } from "./signin";
import { MemoryStorage } from "../testing/memoryStorage";

// Outside the shell, over real HTTP to the fake service.
vi.mock("../shell", () => ({ isInShell: () => false, shellFetch: vi.fn(), invokeCommand: vi.fn() }));

let service: FakeService;
const realFetch = globalThis.fetch;

beforeAll(async () => {
  service = await startFakeService({ port: 0 });
  // The base URL is fixed at build time; send its requests to this run's port instead.
  vi.stubGlobal("fetch", (input: string, init?: RequestInit) => realFetch(input.replace(API_BASE, service.url), init));
});

afterAll(async () => {
  vi.unstubAllGlobals();
  await service.stop();
});

beforeEach(() => {
  service.reset();
  vi.stubGlobal("localStorage", new MemoryStorage());
});

describe("against the fake service", () => {
  it("signs in, refreshes a stale session and signs out", async () => {
    const result = await signIn("p@example.test", "secret1");
    expect(result.ok).toBe(true);
    const [sent] = service.received({ path: "/api/auth/sign-in" });
    expect(sent.text).toBe('{"email":"p@example.test","password":"secret1"}');
    expect(sent.headers["content-type"]).toBe("application/json");

    storeSession({ ...loadSession()!, expiresAt: 0 });
    const token = await getAccessToken();
    expect(token).toBe(loadSession()!.accessToken);
    expect(service.received({ path: "/api/auth/refresh" })).toHaveLength(1);

    await signOut();
    const [out] = service.received({ path: "/api/auth/sign-out" });
    expect(out.headers.authorization).toBe("Bearer " + token);
    expect(out.headers["content-type"]).toBeUndefined();
    expect(out.size).toBe(0);
    expect(localStorage.getItem(SESSION_KEY)).toBeNull();
  });

  it.each([
    ["a body broken off", { status: 200, body: { access_token: "x".repeat(64) }, breakOff: true }, true, 200],
    ["an HTML error page", { status: 502, raw: "<html>Bad Gateway</html>", headers: { "Content-Type": "text/html" } }, false, 502],
    ["204", { status: 204 }, true, 204],
  ])("reads %s as no body", async (_name, answer, ok, status) => {
    service.script("/api/auth/refresh", answer);
    await expect(apiJson("/api/auth/refresh", { method: "POST", body: "{}" })).resolves.toEqual({ ok, status, body: null });
  });

  it("raises a dropped connection and keeps the session", async () => {
    const stale = { accessToken: "a", refreshToken: "r", expiresAt: 0, email: "p@example.test" };
    storeSession(stale);
    service.script("/api/auth/refresh", { drop: true });
    await expect(getAccessToken()).rejects.toThrow();
    expect(loadSession()).toEqual(stale);
  });

  it("sends a multipart form with the encoder's type, never JSON", async () => {
    const bytes = new Uint8Array([0, 1, 2, 255]);
    const form = new FormData();
    form.append("file", new Blob([bytes], { type: "application/octet-stream" }), "a.replay");

    const result = await apiJson("/api/process-replay", { method: "POST", body: form });

    expect(result).toEqual({ ok: true, status: 200, body: { status: "imported", message: "Imported" } });
    const [sent] = service.received({ path: "/api/process-replay" });
    expect(sent.headers["content-type"]).toMatch(/^multipart\/form-data; boundary=/);
    expect(sent.parts?.map((p) => [p.name, p.filename, p.contentType, p.size, p.sha256])).toEqual([
      ["file", "a.replay", "application/octet-stream", 4, createHash("sha256").update(bytes).digest("hex")],
    ]);
  });
});
