import { answerField, apiJson, errorOr } from "./api";
import { sessionFromResponse, storeSession } from "./session";
import type { AuthResult } from "./types";

const SIGN_IN_PATH = "/api/auth/sign-in";
const SIGN_UP_PATH = "/api/auth/sign-up";

/**
 * Sends the credentials exactly as typed and reads the answer: status first,
 * then confirmation, then session. A request without an answer raises and
 * stores nothing.
 */
export async function signInOrUp(path: string, email: string, password: string): Promise<AuthResult> {
  const result = await apiJson(path, { method: "POST", body: JSON.stringify({ email, password }) });
  if (!result.ok) return { ok: false, error: errorOr(result.body, "Request failed.") };
  // An account waiting for confirmation is not signed in, whatever tokens came along.
  if (answerField(result.body, "needs_confirmation").set) {
    return { ok: true, session: null, needsConfirmation: true };
  }
  const session = sessionFromResponse(result.body);
  if (session !== null) {
    storeSession(session);
    return { ok: true, session };
  }
  return { ok: false, error: errorOr(result.body, "Invalid response from server.") };
}

export function signIn(email: string, password: string): Promise<AuthResult> {
  return signInOrUp(SIGN_IN_PATH, email, password);
}

export function signUp(email: string, password: string): Promise<AuthResult> {
  return signInOrUp(SIGN_UP_PATH, email, password);
}
