import { JsonObject, readExactly, readJson, toPlain, writeJson, type JsonValue } from "../service/jsonText";
import { BaseDir, appLocalDataPath, fsExists, fsMkdir, fsReadTextFile, fsWriteTextFile } from "../shell";
import type { LedgerRecord, ReplayFile, SyncLedger } from "./types";

export const LEDGER_FILE = "sync-ledger.json";
export const DAMAGED_LEDGER_FILE = "sync-ledger.json.damaged";
export const BASELINE_NOTE = "present before watching started";

/** A record as the file held it, and the value the program reads it as. */
interface AsRead {
  value: unknown;
  written: unknown;
}

// What each ledger read from the file held, so that a record the pass does not
// replace is written back with its members, their order and its numbers as they were.
const recordsAsRead = new WeakMap<SyncLedger, Map<string, AsRead>>();

// The text of a ledger file that exists but reads as empty, until it is kept aside.
const damagedTexts = new WeakMap<SyncLedger, string>();

const IN_APP_DATA = { baseDir: BaseDir.AppLocalData };

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function emptyLedger(): SyncLedger {
  return { version: 1, initialized: false, records: new Map() };
}

function damaged(text: string): SyncLedger {
  const ledger = emptyLedger();
  damagedTexts.set(ledger, text);
  return ledger;
}

/** A ledger file's version and initialized members as values, and its records as read. */
interface LedgerText {
  version: unknown;
  initialized: unknown;
  records: Map<string, AsRead>;
}

/** Null for a text that is not a JSON object holding a records object. */
function readLedgerText(text: string): LedgerText | null {
  // A file this program wrote reads back exactly, so JSON.parse's values are the records as written.
  const exact = readExactly(text, "  ");
  if (exact !== undefined) {
    if (!isObject(exact) || !Object.hasOwn(exact, "records") || !isObject(exact.records)) return null;
    const records = new Map<string, AsRead>();
    for (const [name, value] of Object.entries(exact.records)) records.set(name, { value, written: value });
    return { version: own(exact, "version"), initialized: own(exact, "initialized"), records };
  }
  let value: JsonValue;
  try {
    value = readJson(text);
  } catch {
    return null;
  }
  if (!(value instanceof JsonObject)) return null;
  const records = value.members.get("records");
  if (!(records instanceof JsonObject)) return null;
  const read = new Map<string, AsRead>();
  for (const [name, written] of records.members) read.set(name, { value: toPlain(written), written });
  const plainMember = (name: string) => {
    const member = value.members.get(name);
    return member === undefined ? undefined : toPlain(member);
  };
  return { version: plainMember("version"), initialized: plainMember("initialized"), records: read };
}

function own(object: Record<string, unknown>, name: string): unknown {
  return Object.hasOwn(object, name) ? object[name] : undefined;
}

/**
 * Never fails: anything that is not a version-1 ledger with a records object reads as empty.
 * The text of such a file is kept with the ledger until `saveLedger` has put it aside.
 */
export function parseLedger(text: string): SyncLedger {
  const read = readLedgerText(text);
  if (read === null || read.version !== 1) return damaged(text);
  // JSON truthiness: lists and objects count as true, 0 and "" as false.
  const ledger: SyncLedger = { version: 1, initialized: Boolean(read.initialized), records: new Map() };
  for (const [name, { value }] of read.records) ledger.records.set(name, value);
  recordsAsRead.set(ledger, read.records);
  return ledger;
}

/** The ledger's file text: two-space JSON, members in order, numbers in plain decimal, no newline at the end. */
export function formatLedger(ledger: SyncLedger): string {
  const asRead = recordsAsRead.get(ledger);
  const records = new Map<string, unknown>();
  for (const [name, value] of ledger.records) {
    const read = asRead?.get(name);
    records.set(name, read !== undefined && read.value === value ? read.written : value);
  }
  // Built afresh so that other members of a ledger read from the file are dropped and the
  // three members always come in this order.
  const members = new Map<string, unknown>([["version", 1], ["initialized", ledger.initialized === true], ["records", records]]);
  return writeJson(members, { indent: "  ", plainNumbers: true });
}

/** Whether the next save of this ledger first keeps the damaged file it was read from aside. */
export function keepsDamagedCopy(ledger: SyncLedger): boolean {
  return damagedTexts.has(ledger);
}

/**
 * Raises when the shell cannot tell whether the file exists or cannot read it: a ledger that
 * exists must never be taken for an empty one, or the next save would overwrite it.
 */
export async function loadLedger(): Promise<SyncLedger> {
  if (!(await fsExists(LEDGER_FILE, IN_APP_DATA))) return emptyLedger();
  return parseLedger(await fsReadTextFile(LEDGER_FILE, IN_APP_DATA));
}

/**
 * Writes the whole ledger. A ledger read from a damaged file first writes that file's text,
 * as read, to its copy beside it: should that fail, the damaged file is not replaced.
 */
export async function saveLedger(ledger: SyncLedger): Promise<void> {
  const dir = await appLocalDataPath();
  await fsMkdir(dir, { recursive: true });
  const damagedText = damagedTexts.get(ledger);
  if (damagedText !== undefined) {
    await fsWriteTextFile(DAMAGED_LEDGER_FILE, damagedText, IN_APP_DATA);
    damagedTexts.delete(ledger);
  }
  await fsWriteTextFile(LEDGER_FILE, formatLedger(ledger), IN_APP_DATA);
}

/** The value held under a name, or undefined. */
export function getRecord(ledger: SyncLedger, name: string): unknown {
  return ledger.records.get(name);
}

/** A name has a record when its value is anything but null, false, 0 or an empty text. */
export function hasRecord(ledger: SyncLedger, name: string): boolean {
  return Boolean(getRecord(ledger, name));
}

export function ledgerDigests(ledger: SyncLedger): Set<string> {
  const digests = new Set<string>();
  for (const value of ledger.records.values()) {
    if (isObject(value) && typeof value.digest === "string" && value.digest !== "") digests.add(value.digest);
  }
  return digests;
}

/** A replaced name keeps its place in the file; a new name goes last. */
export function setRecord(ledger: SyncLedger, name: string, record: LedgerRecord): void {
  ledger.records.set(name, record);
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
