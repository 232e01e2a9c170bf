import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { API_BASE } from "./config";
import { SESSION_KEY, subscribeSession } from "./session";
import { signIn, signUp } from "./signin";
import { MemoryStorage } from "../testing/memoryStorage";
import { empty, fakeFetch, json } from "../testing/fakeFetch";
import type { AuthResult, Session } from "./types";

vi.mock("../shell", () => ({ isInShell: () => false, shellFetch: vi.fn(), invokeCommand: vi.fn() }));

let storage: MemoryStorage;
let told: (Session | null)[];
let unsubscribe: () => void;

beforeEach(() => {
  storage = new MemoryStorage();
  vi.stubGlobal("localStorage", storage);
  told = [];
  unsubscribe = subscribeSession((s) => told.push(s));
});

afterEach(() => {
  unsubscribe();
  vi.unstubAllGlobals();
});

const tokens = { access_token: "a", refresh_token: "r", expires_at: 1900000000, email: "p@example.test" };
const theSession: Session = { accessToken: "a", refreshToken: "r", expiresAt: 1900000000, email: "p@example.test" };

const operations = [
  ["signIn", signIn, "/api/auth/sign-in"],
  ["signUp", signUp, "/api/auth/sign-up"],
] as const;

const cases: [string, () => Response, AuthResult][] = [
  ["400 with an error", () => json(400, { error: "Wrong password." }), { ok: false, error: "Wrong password." }],
  ["400 that is not JSON", () => new Response("<h1>Bad Request</h1>", { status: 400 }), { ok: false, error: "Request failed." }],
  ["401 with an empty error", () => json(401, { error: "" }), { ok: false, error: "" }],
  ["409 with a null error", () => json(409, { error: null }), { ok: false, error: "Request failed." }],
  ["500 with a usable session", () => json(500, tokens), { ok: false, error: "Request failed." }],
  ["an error that is not text", () => json(422, { error: { field: "email" } }), { ok: false, error: '{"field":"email"}' }],
  [
    "needs_confirmation with tokens",
    () => json(200, { ...tokens, needs_confirmation: true }),
    { ok: true, session: null, needsConfirmation: true },
  ],
  ["needs_confirmation false with a session", () => json(200, { ...tokens, needs_confirmation: false }), { ok: true, session: theSession }],
  ["needs_confirmation 0 with a session", () => json(201, { ...tokens, needs_confirmation: 0 }), { ok: true, session: theSession }],
  ["a session and an error", () => json(200, { ...tokens, error: "ignored" }), { ok: true, session: theSession }],
  ["204", () => empty(204), { ok: false, error: "Invalid response from server." }],
  ["expires_at as text", () => json(200, { ...tokens, expires_at: "1900000000" }), { ok: false, error: "Invalid response from server." }],
  [
    "expires_at as text with an error",
    () => json(200, { ...tokens, expires_at: "1900000000", error: "Try later." }),
    { ok: false, error: "Try later." },
  ],
  ["200 with a JSON array", () => json(200, [tokens]), { ok: false, error: "Invalid response from server." }],
];

describe.each(operations)("%s", (_name, operation, path) => {
  it.each(cases)("answered %s", async (_case, reply, expected) => {
    vi.stubGlobal("fetch", fakeFetch(reply()).fn);

    const result = await operation("p@example.test", "secret1");

    expect(result).toEqual(expected);
    const signedIn = result.ok && result.session !== null;
    expect(storage.getItem(SESSION_KEY)).toBe(signedIn ? JSON.stringify(theSession) : null);
    expect(told).toEqual(signedIn ? [theSession] : []);
  });

  it("sends both texts exactly as typed, as compact JSON", async () => {
    const fake = fakeFetch(json(200, tokens));
    vi.stubGlobal("fetch", fake.fn);

    await operation(' Mixed@Case.test ', 'pa"ss word');

    const [sent] = fake.seen;
    expect([sent.url, sent.method, sent.body]).toEqual([
      API_BASE + path,
      "POST",
      '{"email":" Mixed@Case.test ","password":"pa\\"ss word"}',
    ]);
    expect([...sent.headers]).toEqual([["content-type", "application/json"]]);
  });

  it("raises a request without answer and stores nothing", async () => {
    const failure = new TypeError("Failed to fetch");
    vi.stubGlobal("fetch", fakeFetch(failure).fn);

    await expect(operation("p@example.test", "secret1")).rejects.toBe(failure);
    expect(storage.getItem(SESSION_KEY)).toBeNull();
    expect(told).toEqual([]);
  });
});
