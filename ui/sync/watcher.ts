import { fsExists } from "../shell";
import {
  BASELINE_NOTE,
  getRecord,
  hasRecord,
  isBaselineRecord,
  ledgerDigests,
  loadLedger,
  makeRecord,
  recordMatches,
  saveLedger,
  setRecord,
} from "./ledger";
import { isSettled, isTooLarge, listReplays, readReplay, sha256Hex } from "./replays";
import type { LedgerRecord, LogEntry, LogLevel, ReplayFile, SyncLedger } from "./types";
import { uploadReplay } from "./upload";

export const SCAN_INTERVAL_MS = 12000;
export const UPLOAD_PAUSE_MS = 5000;

export type TokenSource = () => Promise<string | null | undefined>;
export type LogSink = (entry: LogEntry) => void;

/** The shell's failures are bare texts; errors raised by the page carry a message. */
function failureText(failure: unknown): string {
  if (typeof failure === "object" && failure !== null && "message" in failure) {
    const message = (failure as { message: unknown }).message;
    if (typeof message === "string" && message !== "") return message;
  }
  return String(failure);
}

export class ReplayWatcher {
  readonly getToken: TokenSource;
  readonly emit: LogSink;
  private timer: ReturnType<typeof setInterval> | null = null;
  private draining = false;
  private includeExisting = false;
  private folder = "";

  constructor(getToken: TokenSource, emit: LogSink) {
    this.getToken = getToken;
    this.emit = emit;
  }

  get watching(): boolean {
    return this.timer !== null;
  }

  setFolder(folder: string): void {
    this.folder = folder;
  }

  setIncludeExisting(includeExisting: boolean): void {
    this.includeExisting = includeExisting;
  }

  startWatching(): void {
    if (this.timer !== null) return;
    this.log("info", "Auto-upload started.");
    // While a pass from before a stop still runs this one is dropped; the first tick starts the next.
    void this.drain();
    this.timer = setInterval(() => void this.drain(), SCAN_INTERVAL_MS);
  }

  stopWatching(): void {
    if (this.timer === null) return;
    clearInterval(this.timer);
    this.timer = null;
    // A pass under way is left to finish, uploads and pauses included.
    this.log("info", "Auto-upload stopped.");
  }

  /** Ends with the pass it started; gives back at once when a pass is already under way. */
  runOnce(): Promise<void> {
    return this.drain();
  }

  log(level: LogLevel, text: string): void {
    this.emit({ at: Date.now(), level, text });
  }

  /** One pass unless one is under way; never raises. */
  async drain(): Promise<void> {
    // Tested and set before the first wait, so passes never overlap.
    if (this.draining) return;
    this.draining = true;
    try {
      await this.drainUnsafe();
    } catch (failure) {
      this.log("error", `Scan failed: ${failureText(failure)}`);
    } finally {
      this.draining = false;
    }
  }

  async drainUnsafe(): Promise<void> {
    const folder = this.folder;
    if (folder === "") {
      this.log("error", "No folder selected.");
      return;
    }
    if (!(await fsExists(folder))) {
      this.log("error", `Replay folder not found: ${folder}`);
      return;
    }
    const ledger = await loadLedger();
    const files = await listReplays(folder);

    if (!ledger.initialized) {
      if (this.includeExisting) {
        ledger.initialized = true;
        await saveLedger(ledger);
        this.log("info", `Folder has ${files.length} replay(s). Existing files will be sent.`);
      } else {
        const count = await this.seedBaseline(ledger, files);
        this.log("info", `First run: ${count} replay(s) already on disk were left in place. Only new matches will be sent.`);
        return;
      }
    }

    // One token for the whole pass, even if the session changes while it runs.
    const token = await this.getToken();
    const knownDigests = ledgerDigests(ledger);
    const includeExisting = this.includeExisting;
    const candidates = files.filter((file) => {
      const record = getRecord(ledger, file.name);
      if (recordMatches(record, file)) return includeExisting && isBaselineRecord(record);
      return true;
    });
    if (candidates.length === 0) return;

    this.log("info", `${candidates.length} candidate(s) in ${folder}`);
    for (const file of candidates) {
      await this.handleFile(file, ledger, knownDigests, token);
    }
  }

  async handleFile(file: ReplayFile, ledger: SyncLedger, knownDigests: Set<string>, token: string | null | undefined): Promise<void> {
    if (isTooLarge(file.size)) {
      setRecord(ledger, file.name, makeRecord(file, null, "too large"));
      await saveLedger(ledger);
      this.log("warn", `${file.name}: skipped (too large)`);
      return;
    }
    // Still being written, or held by the game: tried again at the next pass.
    if (!(await isSettled(file.path, file.size, file.modifiedAt))) return;
    let bytes: Uint8Array;
    try {
      bytes = await readReplay(file.path);
    } catch {
      return;
    }

    const digest = await sha256Hex(bytes);
    const previous = getRecord(ledger, file.name);
    if (typeof previous === "object" && previous !== null && (previous as { digest?: unknown }).digest === digest) {
      // Touched or rewritten with the same contents: bring the record up to date, keep its note.
      const note = (previous as { note?: unknown }).note as string;
      setRecord(ledger, file.name, makeRecord(file, digest, note));
      await saveLedger(ledger);
      return;
    }
    if (knownDigests.has(digest)) {
      setRecord(ledger, file.name, makeRecord(file, digest, "duplicate contents"));
      await saveLedger(ledger);
      this.log("warn", `${file.name}: already sent under another name`);
      return;
    }

    const outcome = await uploadReplay(file.name, bytes, token);
    if (!outcome.ok) {
      this.log("error", `${file.name}: ${outcome.message}`);
      // A retried upload leaves no record, so the file stays a candidate at every pass.
      if (!outcome.retry) {
        setRecord(ledger, file.name, makeRecord(file, digest, outcome.message));
        await saveLedger(ledger);
        knownDigests.add(digest);
      }
    } else {
      setRecord(ledger, file.name, makeRecord(file, digest, outcome.message));
      await saveLedger(ledger);
      knownDigests.add(digest);
      this.log("ok", `${file.name}: ${outcome.message}`);
    }
    await this.delay(UPLOAD_PAUSE_MS);
  }

  /** Records every listed file without a record as left in place; gives the number listed. */
  async seedBaseline(ledger: SyncLedger, files: ReplayFile[]): Promise<number> {
    const now = Date.now();
    for (const file of files) {
      if (hasRecord(ledger, file.name)) continue;
      const record: LedgerRecord = { digest: null, recordedAt: now, note: BASELINE_NOTE, size: file.size, modifiedAt: file.modifiedAt };
      setRecord(ledger, file.name, record);
    }
    ledger.initialized = true;
    await saveLedger(ledger);
    return files.length;
  }

  delay(ms: number): Promise<void> {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }
}
