import { BaseDir, appLocalDataPath, fsExists, fsMkdir, fsReadTextFile, fsWriteTextFile } from "../shell";
import type { LedgerRecord, ReplayFile, SyncLedger } from "./types";

export const LEDGER_FILE = "sync-ledger.json";
export const BASELINE_NOTE = "present before watching started";

const IN_APP_DATA = { baseDir: BaseDir.AppLocalData };

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function emptyLedger(): SyncLedger {
  return { version: 1, initialized: false, records: {} };
}

/** Never fails: anything that is not a version-1 ledger with a records object reads as empty. */
export function parseLedger(text: string): SyncLedger {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return emptyLedger();
  }
  if (!isObject(value) || value.version !== 1 || !isObject(value.records)) return emptyLedger();
  // JSON truthiness: lists and objects count as true, 0 and "" as false.
  return { version: 1, initialized: Boolean(value.initialized), records: value.records };
}

/** The ledger's file text: two-space JSON, members in order, no newline at the end. */
export function formatLedger(ledger: SyncLedger): string {
  // Built afresh so that other members of a ledger read from the file are dropped and the
  // three members always come in this order.
  const out = { version: 1, initialized: ledger.initialized === true, records: ledger.records };
  return JSON.stringify(out, null, 2);
}

/**
 * Raises when the shell cannot tell whether the file exists or cannot read it: a ledger that
 * exists must never be taken for an empty one, or the next save would overwrite it.
 */
export async function loadLedger(): Promise<SyncLedger> {
  if (!(await fsExists(LEDGER_FILE, IN_APP_DATA))) return emptyLedger();
  return parseLedger(await fsReadTextFile(LEDGER_FILE, IN_APP_DATA));
}

export async function saveLedger(ledger: SyncLedger): Promise<void> {
  const dir = await appLocalDataPath();
  await fsMkdir(dir, { recursive: true });
  await fsWriteTextFile(LEDGER_FILE, formatLedger(ledger), IN_APP_DATA);
}

/** The value held under a name, or undefined; only the records object's own members count. */
export function getRecord(ledger: SyncLedger, name: string): unknown {
  return Object.hasOwn(ledger.records, name) ? ledger.records[name] : undefined;
}

/** A name has a record when its value is anything but null, false, 0 or an empty text. */
export function hasRecord(ledger: SyncLedger, name: string): boolean {
  return Boolean(getRecord(ledger, name));
}

export function ledgerDigests(ledger: SyncLedger): Set<string> {
  const digests = new Set<string>();
  for (const value of Object.values(ledger.records)) {
    if (isObject(value) && typeof value.digest === "string" && value.digest !== "") digests.add(value.digest);
  }
  return digests;
}

/** A replaced name keeps its place in the file; a new name goes last. */
export function setRecord(ledger: SyncLedger, name: string, record: LedgerRecord): void {
  ledger.records[name] = record;
}

export function makeRecord(file: ReplayFile, digest: string | null, note: string): LedgerRecord {
  return { digest, recordedAt: Date.now(), note, size: file.size, modifiedAt: file.modifiedAt };
}

export function isBaselineRecord(record: unknown): boolean {
  return isObject(record) && Object.hasOwn(record, "digest") && record.digest === null && record.note === BASELINE_NOTE;
}

export function recordMatches(record: unknown, file: ReplayFile): boolean {
  return (
    isObject(record) &&
    typeof record.size === "number" &&
    typeof record.modifiedAt === "number" &&
    record.size === file.size &&
    record.modifiedAt === file.modifiedAt
  );
}
