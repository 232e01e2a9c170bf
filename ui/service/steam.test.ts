import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { API_BASE } from "./config";
import { SESSION_KEY, loadSession } from "./session";
import { abortableDelay, codeChallenge, randomVerifier, steamSignIn } from "./steam";
import { MemoryStorage } from "../testing/memoryStorage";
import { empty, fakeFetch, json, type SeenRequest } from "../testing/fakeFetch";

vi.mock("../shell", () => ({ isInShell: () => false, shellFetch: vi.fn(), invokeCommand: vi.fn() }));

const START = API_BASE + "/api/auth/steam/device/start";
const POLL = API_BASE + "/api/auth/steam/device/poll";
const LOGIN_PAGE = API_BASE + "/api/steam/login?desktop=1";
const BASE64URL_43 = /^[A-Za-z0-9_-]{43}$/;

const tokens = { access_token: "a", refresh_token: "r", expires_at: 1900000000, email: "steam@example.test" };
const started = (extra: Record<string, unknown> = {}) => json(200, { login_id: "L1", user_code: "ABCD-1234", ...extra });

let storage: MemoryStorage;
let openWindow: ReturnType<typeof vi.fn>;
let timeline: string[];

beforeEach(() => {
  vi.useFakeTimers({ now: Date.UTC(2025, 0, 1) });
  storage = new MemoryStorage();
  vi.stubGlobal("localStorage", storage);
  timeline = [];
  openWindow = vi.fn(() => {
    timeline.push("page");
    return null;
  });
  vi.stubGlobal("window", { open: openWindow });
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

/**
 * Installs a fetch whose polls are answered by `poll` and records the clock at
 * every request. The start answers at once unless told otherwise.
 */
function service(start: () => Response | Promise<Response>, poll: (n: number) => Response | Promise<Response>) {
  const times: number[] = [];
  const polls: SeenRequest[] = [];
  const starts: SeenRequest[] = [];
  const fake = fakeFetch();
  const answer = (request: SeenRequest) => {
    times.push(Date.now());
    if (request.url === START) {
      starts.push(request);
      timeline.push("start");
      return start();
    }
    polls.push(request);
    timeline.push("poll");
    return poll(polls.length);
  };
  for (let i = 0; i < 1000; i++) fake.reply(answer);
  vi.stubGlobal("fetch", fake.fn);
  return { times, polls, starts, gaps: () => times.slice(2).map((t, i) => t - times[i + 1]) };
}

/** Runs the fake clock until the promise settles (the digest itself is not a timer, so step). */
async function settle<T>(promise: Promise<T>): Promise<T> {
  let done = false;
  promise.then(
    () => (done = true),
    () => (done = true),
  );
  for (let i = 0; !done && i < 100_000; i++) await vi.advanceTimersByTimeAsync(100);
  return promise;
}

function deferred() {
  let release!: (response: Response) => void;
  const promise = new Promise<Response>((resolve) => (release = resolve));
  return { promise, release };
}

async function until(condition: () => boolean) {
  for (let i = 0; !condition() && i < 10_000; i++) await vi.advanceTimersByTimeAsync(0);
  expect(condition()).toBe(true);
}

describe("verifier and challenge", () => {
  it("gives the challenge of RFC 7636's example verifier", async () => {
    await expect(codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")).resolves.toBe(
      "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM",
    );
  });

  it("makes 43-character verifiers and challenges of the URL-safe alphabet only", async () => {
    // Enough draws that "+" and "/" of plain base64 would almost surely show up.
    for (let i = 0; i < 200; i++) {
      const verifier = randomVerifier(32);
      expect(verifier).toMatch(BASE64URL_43);
      expect(await codeChallenge(verifier)).toMatch(BASE64URL_43);
    }
  });

  it.each([
    [1, 2],
    [2, 3],
    [3, 4],
    [33, 44],
  ])("encodes %i random bytes in %i characters without padding", (n, length) => {
    expect(randomVerifier(n)).toMatch(new RegExp(`^[A-Za-z0-9_-]{${length}}$`));
  });

  it("draws a new verifier each time", () => {
    expect(randomVerifier(32)).not.toBe(randomVerifier(32));
  });
});

describe("abortableDelay", () => {
  it("ends normally after the time and lets go of the signal", async () => {
    const controller = new AbortController();
    const remove = vi.spyOn(controller.signal, "removeEventListener");
    let ended = false;
    void abortableDelay(1500, controller.signal).then(() => (ended = true));

    await vi.advanceTimersByTimeAsync(1499);
    expect(ended).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(ended).toBe(true);
    expect(remove).toHaveBeenCalledWith("abort", expect.any(Function));
  });

  it.each([
    ["already set", true],
    ["set during the wait", false],
  ])("fails at once with an AbortError when the signal is %s", async (_name, before) => {
    const controller = new AbortController();
    if (before) controller.abort();
    const waiting = abortableDelay(1500, controller.signal);
    if (!before) controller.abort();

    await expect(waiting).rejects.toMatchObject({ name: "AbortError", message: "Aborted" });
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("steamSignIn start", () => {
  it("sends the challenge of the verifier it then polls with", async () => {
    const s = service(
      () => started({ login_id: { id: 7, kind: "x" } }),
      () => json(200, tokens),
    );
    await settle(steamSignIn(new AbortController().signal));

    const startBody = JSON.parse(s.starts[0].body as string);
    expect(Object.keys(startBody)).toEqual(["code_challenge"]);
    expect(s.polls[0].url).toBe(POLL);
    const pollBody = s.polls[0].body as string;
    const { code_verifier } = JSON.parse(pollBody);
    expect(code_verifier).toMatch(BASE64URL_43);
    expect(pollBody).toBe(`{"login_id":{"id":7,"kind":"x"},"code_verifier":"${code_verifier}"}`);
    expect(startBody.code_challenge).toBe(await codeChallenge(code_verifier));
    expect([...s.starts[0].headers, ...s.polls[0].headers]).toEqual([
      ["content-type", "application/json"],
      ["content-type", "application/json"],
    ]);
  });

  it.each<[string, () => Response, string]>([
    ["refused with an error", () => json(500, { error: "Steam is down." }), "Steam is down."],
    ["refused without body", () => empty(503), "Could not start Steam login."],
    ["refused with a session-like body", () => json(403, { login_id: "L", user_code: "C" }), "Could not start Steam login."],
    ["200 without user_code", () => json(200, { login_id: "L1" }), "Could not start Steam login."],
    ["200 without user_code, with an error", () => json(200, { login_id: "L1", error: "No code." }), "No code."],
    ["a login_id of 0", () => started({ login_id: 0 }), "Could not start Steam login."],
    ["a login_id that is empty", () => started({ login_id: "" }), "Could not start Steam login."],
    ["an empty error", () => json(429, { error: "" }), ""],
  ])("%s: gives the error, hands over no code and opens no page", async (_name, start, error) => {
    const onCode = vi.fn();
    const s = service(start, () => json(200, tokens));

    await expect(settle(steamSignIn(new AbortController().signal, onCode))).resolves.toEqual({ ok: false, error });
    expect(onCode).not.toHaveBeenCalled();
    expect(openWindow).not.toHaveBeenCalled();
    expect(s.polls).toEqual([]);
  });

  it("hands the code over before the page is opened, then polls", async () => {
    const onCode = vi.fn(() => timeline.push("code"));
    service(
      () => started(),
      () => json(200, tokens),
    );

    await settle(steamSignIn(new AbortController().signal, onCode));
    expect(onCode).toHaveBeenCalledWith("ABCD-1234");
    expect(openWindow).toHaveBeenCalledWith(LOGIN_PAGE, "_blank", "noopener,noreferrer");
    expect(timeline).toEqual(["start", "code", "page", "poll"]);
  });

  it("hands a code that is not text over as text", async () => {
    const onCode = vi.fn();
    service(
      () => started({ user_code: 12345 }),
      () => json(200, tokens),
    );
    await settle(steamSignIn(new AbortController().signal, onCode));
    expect(onCode).toHaveBeenCalledWith("12345");
  });
});

describe("steamSignIn login id", () => {
  it.each([
    ["a whole number beyond 2^53", "12345678901234567890"],
    ["a number written with a fraction", "7.0"],
    ["a text", '"L-1"'],
    ["an object with names that look like numbers", '{"b":1,"2":2,"1":3}'],
    ["a list", '[1e2,"x"]'],
  ])("sends %s back as the start answer wrote it", async (_name, loginId) => {
    const s = service(
      () => new Response(`{"login_id": ${loginId}, "user_code": "ABCD-1234"}`, { status: 200 }),
      () => json(200, tokens),
    );
    await settle(steamSignIn(new AbortController().signal));
    const verifier = JSON.parse(String(s.polls[0].body)).code_verifier;
    expect(s.polls[0].body).toBe(`{"login_id":${loginId},"code_verifier":"${verifier}"}`);
  });
});

describe("steamSignIn deadline", () => {
  it.each<[string, unknown, number]>([
    ["expires_in 10 gives the least, 30 s", 10, 30],
    ["no expires_in gives 600 s", undefined, 600],
    ["expires_in null gives 600 s", null, 600],
    ['expires_in "120" gives 120 s', "120", 120],
    ["expires_in 45.5 gives 45.5 s", 45.5, 45.5],
  ])("%s", async (_name, expiresIn, seconds) => {
    const s = service(
      () => started(expiresIn === undefined ? {} : { expires_in: expiresIn }),
      () => empty(202),
    );

    const result = await settle(steamSignIn(new AbortController().signal));

    expect(result).toEqual({ ok: false, error: "Steam sign-in timed out. Try again." });
    const window = seconds * 1000;
    const [startAt, ...pollTimes] = s.times;
    // Polls start at once and come every 1500 ms while time is left.
    expect(pollTimes.length).toBe(Math.ceil(window / 1500));
    expect(pollTimes.at(-1)! - startAt).toBeLessThan(window);
  });

  it.each<[string, unknown]>([
    ["letters", "soon"],
    ["an empty text", ""],
    ["an object", { seconds: 60 }],
    ["a number text with letters", "120s"],
    ["a hexadecimal text", "0x78"],
  ])("expires_in as %s: code and page, no poll, timed out", async (_name, expiresIn) => {
    const onCode = vi.fn();
    const s = service(
      () => started({ expires_in: expiresIn }),
      () => json(200, tokens),
    );

    const result = await settle(steamSignIn(new AbortController().signal, onCode));

    expect(result).toEqual({ ok: false, error: "Steam sign-in timed out. Try again." });
    expect(onCode).toHaveBeenCalledOnce();
    expect(openWindow).toHaveBeenCalledOnce();
    expect(s.polls).toEqual([]);
  });

  it("signs in on the last poll of the window", async () => {
    const s = service(
      () => started({ expires_in: 30 }),
      (n) => (n === 20 ? json(200, tokens) : empty(202)),
    );
    const result = await settle(steamSignIn(new AbortController().signal));
    expect(result.ok).toBe(true);
    expect(s.times.at(-1)! - s.times[0]).toBe(28_500);
  });
});

describe("steamSignIn polls", () => {
  it("waits 1500 ms after a pending answer and 2000 ms after a 429", async () => {
    const answers = [
      () => empty(202),
      () => json(200, { pending: true }),
      () => json(429, {}),
      () => json(500, { pending: true }),
      // Pending is tested before 429, so this one waits like any pending answer.
      () => json(429, { pending: true }),
      () => json(429, { error: "Slow down." }),
      () => empty(202),
      () => json(200, tokens),
    ];
    const s = service(
      () => started(),
      (n) => answers[n - 1](),
    );

    const result = await settle(steamSignIn(new AbortController().signal));

    expect(result.ok).toBe(true);
    expect(s.gaps()).toEqual([1500, 1500, 2000, 1500, 1500, 2000, 1500]);
  });

  it.each<[string, () => Response, string]>([
    ["204", () => empty(204), "Invalid response from server."],
    ["200 without a session, with an error", () => json(200, { error: "Nope." }), "Invalid response from server."],
    ["200 with expires_at as text", () => json(200, { ...tokens, expires_at: "1" }), "Invalid response from server."],
    ["403 with an error", () => json(403, { error: "Steam account banned." }), "Steam account banned."],
    ["403 with an empty error", () => json(403, { error: "" }), ""],
    ["400 without body", () => empty(400), "Steam sign-in failed."],
    ["410 with HTML", () => new Response("<p>Gone</p>", { status: 410 }), "Steam sign-in failed."],
    ["500 with a session", () => json(500, tokens), "Steam sign-in failed."],
  ])("ends on a poll answered %s", async (_name, poll, error) => {
    const s = service(() => started(), poll);

    await expect(settle(steamSignIn(new AbortController().signal))).resolves.toEqual({ ok: false, error });
    expect(s.polls.length).toBe(1);
    expect(storage.getItem(SESSION_KEY)).toBeNull();
  });

  it("stores the session of a finished poll", async () => {
    service(
      () => started(),
      () => json(200, tokens),
    );
    const result = await settle(steamSignIn(new AbortController().signal));
    const session = { accessToken: "a", refreshToken: "r", expiresAt: 1900000000, email: "steam@example.test" };
    expect(result).toEqual({ ok: true, session });
    expect(loadSession()).toEqual(session);
  });

  it.each([
    ["the start", "start"],
    ["a poll", "poll"],
  ])("raises a request without answer at %s and sends nothing more", async (_name, where) => {
    const failure = "Could not resolve host: rivodazava.example";
    const s = service(
      () => (where === "start" ? Promise.reject(failure) : started()),
      () => Promise.reject(failure),
    );
    await expect(settle(steamSignIn(new AbortController().signal))).rejects.toBe(failure);
    expect(s.polls.length).toBe(where === "start" ? 0 : 1);
    expect(storage.getItem(SESSION_KEY)).toBeNull();
  });
});

describe("steamSignIn cancel", () => {
  it("during a wait gives cancelled at once and sends no further poll", async () => {
    const controller = new AbortController();
    const s = service(
      () => started(),
      () => empty(202),
    );
    const run = steamSignIn(controller.signal);
    await until(() => s.polls.length === 1);
    let result: unknown;
    void run.then((r) => (result = r));

    await vi.advanceTimersByTimeAsync(700);
    controller.abort();
    await vi.advanceTimersByTimeAsync(0);

    expect(result).toEqual({ ok: false, error: "cancelled" });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(s.polls.length).toBe(1);
  });

  it("during the start still hands the code over and opens the page, then polls never", async () => {
    const controller = new AbortController();
    const start = deferred();
    const onCode = vi.fn();
    const s = service(
      () => start.promise,
      () => json(200, tokens),
    );
    const run = steamSignIn(controller.signal, onCode);
    await until(() => s.starts.length === 1);
    controller.abort();
    start.release(started());

    await expect(settle(run)).resolves.toEqual({ ok: false, error: "cancelled" });
    expect(onCode).toHaveBeenCalledWith("ABCD-1234");
    expect(openWindow).toHaveBeenCalledOnce();
    expect(s.polls).toEqual([]);
  });

  it.each<[string, () => Response, unknown, boolean]>([
    ["a session stores it and signs in", () => json(200, tokens), { ok: true }, true],
    ["a pending answer gives cancelled", () => empty(202), { ok: false, error: "cancelled" }, false],
    ["a 429 gives cancelled", () => json(429, {}), { ok: false, error: "cancelled" }, false],
    ["a refusal gives its error", () => json(403, { error: "Denied." }), { ok: false, error: "Denied." }, false],
  ])("while a poll waits, an answer with %s", async (_name, answer, expected, stored) => {
    const controller = new AbortController();
    const poll = deferred();
    const s = service(
      () => started(),
      () => poll.promise,
    );
    const run = steamSignIn(controller.signal);
    await until(() => s.polls.length === 1);
    controller.abort();
    poll.release(answer());

    await expect(settle(run)).resolves.toMatchObject(expected as object);
    expect(storage.getItem(SESSION_KEY) !== null).toBe(stored);
    expect(s.polls.length).toBe(1);
  });
});
