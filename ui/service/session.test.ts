import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { API_BASE } from "./config";
import {
  SESSION_KEY,
  getAccessToken,
  loadSession,
  refuseAccessToken,
  sessionFromResponse,
  signOut,
  storeSession,
  subscribeSession,
} from "./session";
import { MemoryStorage } from "../testing/memoryStorage";
import { empty, fakeFetch, json } from "../testing/fakeFetch";
import type { Session } from "./types";

vi.mock("../shell", () => ({ isInShell: () => false, shellFetch: vi.fn(), invokeCommand: vi.fn() }));

const NOW_MS = Date.UTC(2025, 0, 1, 12, 0, 0);
const NOW_S = NOW_MS / 1000;

let storage: MemoryStorage;
let told: (Session | null)[];
let unsubscribe: () => void;

beforeEach(() => {
  vi.useFakeTimers({ now: NOW_MS });
  storage = new MemoryStorage();
  vi.stubGlobal("localStorage", storage);
  told = [];
  unsubscribe = subscribeSession((session) => told.push(session));
});

afterEach(() => {
  unsubscribe();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function session(overrides: Partial<Session> = {}): Session {
  return { accessToken: "a1", refreshToken: "r1", expiresAt: NOW_S + 3600, email: "p@example.test", ...overrides };
}

function stored(value: Session): void {
  storage.setItem(SESSION_KEY, JSON.stringify(value));
}

function answer(overrides: Record<string, unknown> = {}) {
  return { access_token: "a2", refresh_token: "r2", expires_at: NOW_S + 7200, email: "p@example.test", ...overrides };
}

/** A reply that the test releases when it wants the answer to arrive. */
function deferred() {
  let release!: (response: Response) => void;
  const promise = new Promise<Response>((resolve) => (release = resolve));
  return { reply: () => promise, release };
}

describe("loadSession", () => {
  it.each<[string, string | null]>([
    ["no entry", null],
    ["an empty text", ""],
    ["text that is not JSON", "{accessToken:"],
    ["the JSON null", "null"],
    ["an array", "[]"],
    ["a number", "42"],
    ["an empty object", "{}"],
    ["expiresAt as a text", '{"accessToken":"a","refreshToken":"r","expiresAt":"1","email":"e"}'],
    ["accessToken as a number", '{"accessToken":1,"refreshToken":"r","expiresAt":1,"email":"e"}'],
    ["no email", '{"accessToken":"a","refreshToken":"r","expiresAt":1}'],
    ["refreshToken null", '{"accessToken":"a","refreshToken":null,"expiresAt":1,"email":"e"}'],
  ])("reads %s as signed out and leaves the entry", (_name, entry) => {
    if (entry !== null) storage.setItem(SESSION_KEY, entry);
    expect(loadSession()).toBeNull();
    expect(storage.getItem(SESSION_KEY)).toBe(entry);
  });

  it.each<[string, string, Session]>([
    [
      "three empty texts",
      '{"accessToken":"","refreshToken":"","expiresAt":0,"email":""}',
      { accessToken: "", refreshToken: "", expiresAt: 0, email: "" },
    ],
    [
      "further keys, which are dropped",
      '{"email":"e","extra":true,"expiresAt":5,"refreshToken":"r","accessToken":"a"}',
      { accessToken: "a", refreshToken: "r", expiresAt: 5, email: "e" },
    ],
  ])("reads %s as a session", (_name, entry, expected) => {
    storage.setItem(SESSION_KEY, entry);
    expect(loadSession()).toStrictEqual(expected);
  });

  it("reads storage that cannot be read as signed out", () => {
    stored(session());
    storage.refuseReads = true;
    expect(loadSession()).toBeNull();
  });
});

describe("storeSession", () => {
  it("writes compact JSON in the fixed key order and tells the listeners", () => {
    const given = { email: "e@x", expiresAt: 1700000000, refreshToken: "r", accessToken: "a" };
    storeSession(given);
    expect(storage.getItem(SESSION_KEY)).toBe('{"accessToken":"a","refreshToken":"r","expiresAt":1700000000,"email":"e@x"}');
    expect(told).toEqual([given]);
  });

  it("removes the entry for null and tells the listeners, also when nothing was stored", () => {
    storeSession(null);
    stored(session());
    storeSession(null);
    expect(storage.getItem(SESSION_KEY)).toBeNull();
    expect(told).toEqual([null, null]);
  });

  it.each<[string, Session | null]>([
    ["a session", session({ accessToken: "new" })],
    ["null", null],
  ])("raises a refused write of %s before any listener is told", (_name, value) => {
    stored(session());
    storage.refuseWrites = true;
    expect(() => storeSession(value)).toThrow(/quota/);
    expect(told).toEqual([]);
    storage.refuseWrites = false;
    expect(loadSession()).toEqual(session());
  });

  it("tells listeners in subscription order, once each, and no longer after removal", () => {
    const order: string[] = [];
    const first = (s: Session | null) => order.push("first:" + (s?.email ?? "null"));
    const second = (s: Session | null) => order.push("second:" + (s?.email ?? "null"));
    const removeFirst = subscribeSession(first);
    const removeFirstAgain = subscribeSession(first);
    const removeSecond = subscribeSession(second);

    storeSession(session({ email: "one" }));
    removeFirst();
    storeSession(null);
    removeSecond();
    removeFirstAgain();

    expect(order).toEqual(["first:one", "second:one", "second:null"]);
  });
});

describe("sessionFromResponse", () => {
  it("builds the session in the fixed field order, ignoring other fields", () => {
    const built = sessionFromResponse(answer({ needs_confirmation: true, error: "x" }));
    expect(built).toStrictEqual({ accessToken: "a2", refreshToken: "r2", expiresAt: NOW_S + 7200, email: "p@example.test" });
    expect(Object.keys(built!)).toEqual(["accessToken", "refreshToken", "expiresAt", "email"]);
  });

  it.each<[string, unknown]>([
    ["access_token a number", answer({ access_token: 5 })],
    ["email an empty text", answer({ email: "" })],
    ["refresh_token missing", answer({ refresh_token: undefined })],
    ["expires_at a text", answer({ expires_at: String(NOW_S) })],
    ["expires_at null", answer({ expires_at: null })],
    ["expires_at beyond a number, as 1e400 reads", answer({ expires_at: Infinity })],
    ["a body that is null", null],
    ["a body that is an array", [answer()]],
    ["a body that is a text", "a2"],
  ])("gives no session when %s", (_name, body) => {
    expect(sessionFromResponse(body)).toBeNull();
  });
});

describe("getAccessToken", () => {
  it("gives null and sends nothing without a session", async () => {
    const fake = fakeFetch();
    vi.stubGlobal("fetch", fake.fn);
    await expect(getAccessToken()).resolves.toBeNull();
    expect(fake.seen).toEqual([]);
  });

  it.each<[string, number, boolean]>([
    ["61 s left", 61, false],
    ["60.001 s left", 60.001, false],
    ["exactly 60 s left", 60, true],
    ["59 s left", 59, true],
    ["expired an hour ago", -3600, true],
  ])("with %s refreshes: %s", async (_name, secondsLeft, refreshes) => {
    stored(session({ expiresAt: NOW_S + secondsLeft }));
    const fake = fakeFetch(json(200, answer()));
    vi.stubGlobal("fetch", fake.fn);

    const token = await getAccessToken();

    expect(fake.seen.length).toBe(refreshes ? 1 : 0);
    expect(token).toBe(refreshes ? "a2" : "a1");
  });

  it("sends the stored refresh token as compact JSON with only the JSON type", async () => {
    stored(session({ expiresAt: NOW_S }));
    const fake = fakeFetch(json(200, answer()));
    vi.stubGlobal("fetch", fake.fn);

    await getAccessToken();

    const [sent] = fake.seen;
    expect([sent.url, sent.method, sent.body]).toEqual([API_BASE + "/api/auth/refresh", "POST", '{"refresh_token":"r1"}']);
    expect([...sent.headers]).toEqual([["content-type", "application/json"]]);
  });

  it("stores a usable refresh answer and tells the listeners", async () => {
    stored(session({ expiresAt: NOW_S }));
    vi.stubGlobal("fetch", fakeFetch(json(200, answer())).fn);

    await expect(getAccessToken()).resolves.toBe("a2");
    const next = { accessToken: "a2", refreshToken: "r2", expiresAt: NOW_S + 7200, email: "p@example.test" };
    expect(loadSession()).toEqual(next);
    expect(told).toEqual([next]);
  });

  it.each<[string, () => Response]>([
    ["401", () => json(401, { error: "expired" })],
    ["400 whose body is JSON null", () => json(400, null)],
    ["200 without email", () => json(200, answer({ email: undefined }))],
    ["200 without refresh token", () => json(200, answer({ refresh_token: "" }))],
    ["200 whose expiry is beyond a number", () => new Response(JSON.stringify(answer()).replace(String(NOW_S + 7200), "1e400"), { status: 200 })],
    ["204", () => empty(204)],
    ["401 without body", () => empty(401)],
  ])("signs out on a refresh answered %s", async (_name, reply) => {
    stored(session({ expiresAt: NOW_S }));
    vi.stubGlobal("fetch", fakeFetch(reply()).fn);

    await expect(getAccessToken()).resolves.toBeNull();
    expect(storage.getItem(SESSION_KEY)).toBeNull();
    expect(told).toEqual([null]);
  });

  // Answers that say nothing about the session: a busy or failing service, or a page
  // from something in between. Signing out on them would sign every player out in an outage.
  it.each<[string, () => Response, string]>([
    ["429", () => json(429, answer()), "Token refresh failed (429)"],
    ["500", () => json(500, { error: "Invalid refresh token." }), "Token refresh failed (500)"],
    ["503 without body", () => empty(503), "Token refresh failed (503)"],
    ["599", () => json(599, {}), "Token refresh failed (599)"],
    ["200 with an HTML page", () => new Response("<html></html>", { status: 200 }), "Token refresh failed (200)"],
    ["401 with a proxy's page", () => new Response("<h1>Proxy login</h1>", { status: 401 }), "Token refresh failed (401)"],
  ])("raises a refresh answered %s and leaves the session", async (_name, reply, message) => {
    const stale = session({ expiresAt: NOW_S });
    stored(stale);
    vi.stubGlobal("fetch", fakeFetch(reply()).fn);

    await expect(getAccessToken()).rejects.toThrow(message);
    expect(storage.getItem(SESSION_KEY)).toBe(JSON.stringify(stale));
    expect(told).toEqual([]);
  });

  it("raises a refresh without answer and leaves the session", async () => {
    const stale = session({ expiresAt: NOW_S });
    stored(stale);
    vi.stubGlobal("fetch", fakeFetch(new TypeError("Failed to fetch")).fn);

    await expect(getAccessToken()).rejects.toThrow("Failed to fetch");
    expect(loadSession()).toEqual(stale);
    expect(told).toEqual([]);
  });

  it("raises a refreshed session that storage refuses to write", async () => {
    stored(session({ expiresAt: NOW_S }));
    vi.stubGlobal("fetch", fakeFetch(json(200, answer())).fn);
    storage.refuseWrites = true;

    await expect(getAccessToken()).rejects.toThrow(/quota/);
    expect(told).toEqual([]);
  });
});

describe("a token the service refused before its time", () => {
  // The refusal outlives a test, so each test refuses a token of its own.
  it.each<[string, string, () => Response, string | null]>([
    ["refreshes a fresh session and hands out the new token", "revoked-1", () => json(200, answer()), "a2"],
    ["signs out when the refresh is refused", "revoked-2", () => json(401, { error: "Invalid refresh token." }), null],
  ])("%s", async (_name, token, reply, expected) => {
    stored(session({ accessToken: token }));
    const fake = fakeFetch(reply());
    vi.stubGlobal("fetch", fake.fn);
    refuseAccessToken(token);

    await expect(getAccessToken()).resolves.toBe(expected);
    expect(fake.seen.map((request) => request.url)).toEqual([API_BASE + "/api/auth/refresh"]);
    expect(loadSession()?.accessToken ?? null).toBe(expected);
    await expect(getAccessToken()).resolves.toBe(expected);
    expect(fake.seen).toHaveLength(1);
  });

  it("hands out a fresh token that is not the refused one without a refresh", async () => {
    stored(session({ accessToken: "signed-in-again" }));
    const fake = fakeFetch();
    vi.stubGlobal("fetch", fake.fn);
    refuseAccessToken("revoked-3");
    await expect(getAccessToken()).resolves.toBe("signed-in-again");
    expect(fake.seen).toEqual([]);
  });
});

describe("a refresh overlapping the user's own action", () => {
  const otherAccount = session({ accessToken: "b1", refreshToken: "rb", email: "other@example.test" });

  it.each<[string, () => Promise<void> | void, () => Response, string | null, Session | null]>([
    ["a sign-out, then a usable answer", () => signOut(), () => json(200, answer()), null, null],
    ["a sign-out, then a refusal", () => signOut(), () => json(401, {}), null, null],
    ["a fresh sign-in, then a usable answer", () => storeSession(otherAccount), () => json(200, answer()), "b1", otherAccount],
    ["a fresh sign-in, then a refusal", () => storeSession(otherAccount), () => json(401, {}), "b1", otherAccount],
    [
      "a stale sign-in, then a usable answer",
      () => storeSession({ ...otherAccount, expiresAt: NOW_S + 10 }),
      () => json(200, answer()),
      null,
      { ...otherAccount, expiresAt: NOW_S + 10 },
    ],
  ])("keeps the user's action: %s", async (_name, userAction, reply, token, left) => {
    stored(session({ expiresAt: NOW_S }));
    const refresh = deferred();
    const fake = fakeFetch(refresh.reply, empty(204));
    vi.stubGlobal("fetch", fake.fn);

    const pending = getAccessToken();
    expect(fake.seen.length).toBe(1);
    await userAction();
    const toldBefore = told.length;
    refresh.release(reply());

    await expect(pending).resolves.toBe(token);
    expect(loadSession()).toEqual(left);
    expect(told.length).toBe(toldBefore);
  });
});

describe("signOut", () => {
  it("sends the stored token as it is, without body or content type, and removes the session", async () => {
    stored(session({ accessToken: "stale-token", expiresAt: NOW_S - 100 }));
    const answerOfService = empty(200);
    const fake = fakeFetch(answerOfService);
    vi.stubGlobal("fetch", fake.fn);

    await signOut();

    const [sent] = fake.seen;
    expect([sent.url, sent.method, sent.body]).toEqual([API_BASE + "/api/auth/sign-out", "POST", undefined]);
    expect([...sent.headers]).toEqual([["authorization", "Bearer stale-token"]]);
    expect(storage.getItem(SESSION_KEY)).toBeNull();
    expect(told).toEqual([null]);
  });

  it.each<[string, Response | Error]>([
    ["a request without answer", new TypeError("Failed to fetch")],
    ["a 500", json(500, { error: "down" })],
    ["a 401", json(401, {})],
  ])("removes the session after %s", async (_name, reply) => {
    stored(session());
    vi.stubGlobal("fetch", fakeFetch(reply).fn);

    await expect(signOut()).resolves.toBeUndefined();
    expect(storage.getItem(SESSION_KEY)).toBeNull();
    expect(told).toEqual([null]);
  });

  it("sends nothing without a session and still tells every listener", async () => {
    const fake = fakeFetch();
    vi.stubGlobal("fetch", fake.fn);

    await signOut();
    expect(fake.seen).toEqual([]);
    expect(told).toEqual([null]);
  });

  it("leaves the answer's body unread", async () => {
    stored(session());
    const reply = json(200, { ok: true });
    vi.stubGlobal("fetch", fakeFetch(reply).fn);

    await signOut();
    expect(reply.bodyUsed).toBe(false);
  });
});
