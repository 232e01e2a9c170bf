import { answerField, answerText, apiJson, apiJsonAnswer, errorOr, openSitePath } from "./api";
import { JsonObject, readJson, writeJson } from "./jsonText";
import { sessionFromResponse, storeSession } from "./session";
import type { AuthResult } from "./types";

const START_PATH = "/api/auth/steam/device/start";
const POLL_PATH = "/api/auth/steam/device/poll";
const LOGIN_PAGE = "/api/steam/login?desktop=1";
const VERIFIER_BYTES = 32;
const DEFAULT_SIGN_IN_SECONDS = 600;
const LEAST_SIGN_IN_SECONDS = 30;
const PENDING_WAIT_MS = 1500;
const TOO_MANY_WAIT_MS = 2000;

function base64Url(bytes: Uint8Array): string {
  let binary = "";
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/** The base64url text, without padding, of n bytes from the cryptographic random source. */
export function randomVerifier(n: number): string {
  const bytes = new Uint8Array(n);
  crypto.getRandomValues(bytes);
  return base64Url(bytes);
}

/** The PKCE S256 challenge: SHA-256 of the verifier's UTF-8 bytes, base64url without padding. */
export async function codeChallenge(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier));
  return base64Url(new Uint8Array(digest));
}

function abortError(): DOMException {
  return new DOMException("Aborted", "AbortError");
}

/** Waits ms milliseconds; fails at once with an "AbortError" when the signal is or becomes set. */
export function abortableDelay(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal.aborted) {
      reject(abortError());
      return;
    }
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortError());
    };
    const timer = setTimeout(() => {
      signal.removeEventListener("abort", onAbort);
      resolve();
    }, ms);
    signal.addEventListener("abort", onAbort, { once: true });
  });
}

const DECIMAL = /^\s*[+-]?(\d+(\.\d*)?|\.\d+)\s*$/;

/**
 * The sign-in time in seconds. A value that reads as no number gives NaN, so
 * the deadline is never in the future and no poll is sent.
 */
function signInSeconds(expiresIn: unknown): number {
  if (expiresIn === undefined || expiresIn === null) return DEFAULT_SIGN_IN_SECONDS;
  let seconds = Number.NaN;
  if (typeof expiresIn === "number") seconds = expiresIn;
  else if (typeof expiresIn === "string" && DECIMAL.test(expiresIn)) seconds = Number(expiresIn);
  return Number.isNaN(seconds) ? Number.NaN : Math.max(seconds, LEAST_SIGN_IN_SECONDS);
}

async function waitOrCancel(ms: number, signal: AbortSignal): Promise<boolean> {
  try {
    await abortableDelay(ms, signal);
    return true;
  } catch {
    return false;
  }
}

/**
 * The `login_id` of the start answer as JSON text, exactly as it came: a number beyond
 * what the language's numbers hold keeps every digit.
 */
function loginIdText(startText: string, loginId: unknown): string {
  try {
    const answer = readJson(startText);
    const written = answer instanceof JsonObject ? answer.members.get("login_id") : undefined;
    if (written !== undefined) return writeJson(written);
  } catch {
    // JSON.parse read the answer, so this reader does too; should it not, the parsed value serves.
  }
  return JSON.stringify(loginId);
}

const CANCELLED: AuthResult = { ok: false, error: "cancelled" };

/**
 * Signs in through Steam: the user finishes on the service's web site with the
 * code handed to onCode while this polls. The signal is looked at only before
 * each poll and during the waits, so a poll already under way is still handled.
 * A request without an answer raises and stores nothing.
 */
export async function steamSignIn(signal: AbortSignal, onCode?: (userCode: string) => void): Promise<AuthResult> {
  const verifier = randomVerifier(VERIFIER_BYTES);
  const challenge = await codeChallenge(verifier);

  const { result: start, text: startText } = await apiJsonAnswer(START_PATH, {
    method: "POST",
    body: JSON.stringify({ code_challenge: challenge }),
  });
  const loginId = answerField(start.body, "login_id");
  const userCode = answerField(start.body, "user_code");
  if (!start.ok || !loginId.set || !userCode.set) {
    return { ok: false, error: errorOr(start.body, "Could not start Steam login.") };
  }
  const loginIdJson = loginIdText(startText, loginId.value);
  const deadline = Date.now() + signInSeconds(answerField(start.body, "expires_in").value) * 1000;

  onCode?.(answerText(userCode.value));
  await openSitePath(LOGIN_PAGE);

  while (Date.now() < deadline) {
    if (signal.aborted) return CANCELLED;
    const poll = await apiJson(POLL_PATH, {
      method: "POST",
      // Written by hand so that the login id goes back as the service wrote it.
      body: `{"login_id":${loginIdJson},"code_verifier":${JSON.stringify(verifier)}}`,
    });
    if (poll.status === 202 || answerField(poll.body, "pending").set) {
      if (!(await waitOrCancel(PENDING_WAIT_MS, signal))) return CANCELLED;
      continue;
    }
    if (poll.status === 429) {
      if (!(await waitOrCancel(TOO_MANY_WAIT_MS, signal))) return CANCELLED;
      continue;
    }
    if (!poll.ok) return { ok: false, error: errorOr(poll.body, "Steam sign-in failed.") };
    const session = sessionFromResponse(poll.body);
    if (session === null) return { ok: false, error: "Invalid response from server." };
    storeSession(session);
    return { ok: true, session };
  }
  return { ok: false, error: "Steam sign-in timed out. Try again." };
}
