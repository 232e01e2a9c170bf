import type { LogEntry } from "../sync";

export const LOG_LIMIT = 100;

/** The list with the entry added last, keeping only the newest LOG_LIMIT entries. */
export function appendLogEntry(entries: readonly LogEntry[], entry: LogEntry): LogEntry[] {
  return [...entries.slice(-(LOG_LIMIT - 1)), entry];
}

/** The local time of day of `at`, in the web view's locale and its default time format. */
export function formatLogTime(at: number): string {
  return new Date(at).toLocaleTimeString();
}
