/** One file found in the replay folder; a snapshot taken when the folder was listed. */
export interface ReplayFile {
  name: string;
  path: string;
  size: number;
  /** Milliseconds since the epoch; 0 when the platform gives no modification time. */
  modifiedAt: number;
}

/** What became of one file name. Members stay in this order: the ledger file is written in it. */
export interface LedgerRecord {
  /** 64 lower-case hex digits, or null for baseline and too-large records. */
  digest: string | null;
  recordedAt: number;
  note: string;
  size: number;
  modifiedAt: number;
}

/**
 * The content of the ledger file. Record values are kept as read: a file changed by other
 * means may hold anything under a name, and such values must survive the next write.
 */
export interface SyncLedger {
  version: 1;
  initialized: boolean;
  /** Names in the order they first entered the ledger. */
  records: Map<string, unknown>;
}

/** `tokenRefused`: the service answered 401 to the token that was sent (revoked before its time). */
export type UploadOutcome =
  | { ok: true; status: "imported" | "merged" | "skipped"; message: string }
  | { ok: false; retry: boolean; message: string; tokenRefused?: true };

export type LogLevel = "info" | "ok" | "warn" | "error";

export interface LogEntry {
  at: number;
  level: LogLevel;
  text: string;
}
