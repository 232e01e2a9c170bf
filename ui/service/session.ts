import { answerField, apiFetch, apiJsonAnswer, type BodyKind } from "./api";
import type { Session, SessionListener } from "./types";

export const SESSION_KEY = "brenn-didi-rizazuru-session";

const REFRESH_PATH = "/api/auth/refresh";
const SIGN_OUT_PATH = "/api/auth/sign-out";
const FRESH_MARGIN_MS = 60_000;

// A Set keeps subscription order and holds each listener once.
const sessionListeners = new Set<SessionListener>();

export function subscribeSession(listener: SessionListener): () => void {
  sessionListeners.add(listener);
  return () => {
    sessionListeners.delete(listener);
  };
}

export function notifySession(session: Session | null): void {
  // A listener may unsubscribe while being told; the snapshot keeps the round whole.
  for (const listener of [...sessionListeners]) listener(session);
}

/** The raw stored entry; storage that cannot be read counts as no entry. */
function readEntry(): string | null {
  try {
    return localStorage.getItem(SESSION_KEY);
  } catch {
    return null;
  }
}

function parseEntry(entry: string | null): Session | null {
  if (entry === null || entry === "") return null;
  let value: unknown;
  try {
    value = JSON.parse(entry);
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const { accessToken, refreshToken, expiresAt, email } = value as Record<string, unknown>;
  if (typeof accessToken !== "string" || typeof refreshToken !== "string" || typeof email !== "string") return null;
  if (typeof expiresAt !== "number") return null;
  return { accessToken, refreshToken, expiresAt, email };
}

/** The stored session, or null. Never changes the entry, however unusable it is. */
export function loadSession(): Session | null {
  return parseEntry(readEntry());
}

/**
 * Writes the session (or removes it for null) and then tells every listener.
 * A write that storage refuses is raised before anyone is told, so listeners
 * never show a session that is not stored.
 */
export function storeSession(session: Session | null): void {
  if (session === null) {
    localStorage.removeItem(SESSION_KEY);
  } else {
    const { accessToken, refreshToken, expiresAt, email } = session;
    localStorage.setItem(SESSION_KEY, JSON.stringify({ accessToken, refreshToken, expiresAt, email }));
  }
  notifySession(session);
}

/** A session from a sign-in or refresh answer, or null when it does not hold a usable one. */
export function sessionFromResponse(answer: unknown): Session | null {
  const accessToken = answerField(answer, "access_token").value;
  const refreshToken = answerField(answer, "refresh_token").value;
  const expiresAt = answerField(answer, "expires_at").value;
  const email = answerField(answer, "email").value;
  if (typeof accessToken !== "string" || accessToken === "") return null;
  if (typeof refreshToken !== "string" || refreshToken === "") return null;
  if (typeof email !== "string" || email === "") return null;
  // An expiry beyond what a number holds (1e400) would be stored as null and lost at the next start.
  if (typeof expiresAt !== "number" || !Number.isFinite(expiresAt)) return null;
  return { accessToken, refreshToken, expiresAt, email };
}

/**
 * An answer that says nothing about the session: the service is busy or failing (429,
 * 500 to 599), or something other than the service answered (a body that is not JSON).
 */
function isTransient(status: number, kind: BodyKind): boolean {
  return status === 429 || (status >= 500 && status <= 599) || kind === "other";
}

function isFresh(session: Session): boolean {
  return session.expiresAt * 1000 > Date.now() + FRESH_MARGIN_MS;
}

// The last access token the service refused before its time (revoked): while it is the
// stored one, the next token request refreshes the session however fresh it looks.
let refusedToken: string | null = null;

/** Tells the session that the service answered 401 to this token. */
export function refuseAccessToken(token: string): void {
  refusedToken = token;
}

function isUsable(session: Session): boolean {
  return isFresh(session) && session.accessToken !== refusedToken;
}

/**
 * A valid access token, refreshing the session when less than a minute is
 * left or the service refused the token, or null when there is no usable
 * session. Raises when the refresh gets no answer or an answer that says
 * nothing about the session; the stored session is then left as it was.
 */
export async function getAccessToken(): Promise<string | null> {
  const startEntry = readEntry();
  const session = parseEntry(startEntry);
  if (session === null) return null;
  if (isUsable(session)) return session.accessToken;

  const { result: answer, kind } = await apiJsonAnswer(REFRESH_PATH, {
    method: "POST",
    body: JSON.stringify({ refresh_token: session.refreshToken }),
  });

  // The user may have signed out or in while the refresh waited. Their action
  // is the newer one: store nothing over it and answer for what is stored now.
  if (readEntry() !== startEntry) {
    const current = loadSession();
    return current !== null && isUsable(current) ? current.accessToken : null;
  }

  // Like a refresh without an answer: the session stays stored for the next try.
  if (isTransient(answer.status, kind)) throw new Error(`Token refresh failed (${answer.status})`);

  const next = answer.ok ? sessionFromResponse(answer.body) : null;
  storeSession(next);
  return next === null ? null : next.accessToken;
}

/** Tells the service (best effort) and always ends with the session removed. */
export async function signOut(): Promise<void> {
  const session = loadSession();
  if (session !== null) {
    try {
      // The answer is not needed, so its body is never read.
      await apiFetch(SIGN_OUT_PATH, {
        method: "POST",
        headers: { Authorization: "Bearer " + session.accessToken },
      });
    } catch {
      // The session is removed locally whatever became of the request.
    }
  }
  storeSession(null);
}
