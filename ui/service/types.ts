// Records shared by the service client, the account session and their callers.

/** The signed-in account; usable while more than 60 seconds remain before `expiresAt`. */
export interface Session {
  accessToken: string;
  refreshToken: string;
  /** Seconds since the Unix epoch, exactly as the service sent it. */
  expiresAt: number;
  email: string;
}

/** Told the new session, or null, after every store of the session. */
export type SessionListener = (session: Session | null) => void;

/** The outcome of one JSON request that got an answer. */
export interface ApiResult {
  /** True exactly when `status` lies in 200 to 299. */
  ok: boolean;
  status: number;
  /** The whole answer parsed as JSON; null when there is none or it is not JSON. */
  body: unknown;
}

/**
 * The outcome of an e-mail sign-in, sign-up or Steam sign-in. `error` is a text
 * for the user, or "cancelled" for a Steam sign-in the user cancelled.
 */
export type AuthResult =
  | { ok: true; session: Session; needsConfirmation?: false }
  | { ok: true; session: null; needsConfirmation: true }
  | { ok: false; error: string };

// The service's answers as the page reads them. Every field is optional and
// arrives from outside, so code reads them through `answerField`, never by trust.

export interface AuthAnswer {
  access_token?: string;
  refresh_token?: string;
  expires_at?: number;
  email?: string;
  needs_confirmation?: boolean;
  error?: string;
}

export interface SteamStartAnswer {
  /** Any JSON value; sent back unchanged in every poll. */
  login_id?: unknown;
  user_code?: string;
  expires_in?: number;
  error?: string;
}

export interface SteamPollAnswer {
  pending?: boolean;
  access_token?: string;
  refresh_token?: string;
  expires_at?: number;
  email?: string;
  error?: string;
}

export interface UploadAnswer {
  status?: string;
  error?: string;
  reason?: string;
  match_guid?: string;
}
