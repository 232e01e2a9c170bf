import { refuseAccessToken } from "../service";
import { fsExists } from "../shell";
import {
  BASELINE_NOTE,
  DAMAGED_LEDGER_FILE,
  LEDGER_FILE,
  getRecord,
  hasRecord,
  isBaselineRecord,
  keepsDamagedCopy,
  ledgerDigests,
  loadLedger,
  makeRecord,
  recordMatches,
  saveLedger,
  setRecord,
} from "./ledger";
import { isSettled, isTooLarge, listReplays, readReplay, sha256Hex, statReplay } from "./replays";
import type { LedgerRecord, LogEntry, LogLevel, ReplayFile, SyncLedger } from "./types";
import { uploadReplay } from "./upload";

export const SCAN_INTERVAL_MS = 12000;
export const UPLOAD_PAUSE_MS = 5000;

export type TokenSource = () => Promise<string | null | undefined>;
export type LogSink = (entry: LogEntry) => void;

/** The shell's failures are bare texts; errors raised by the page carry a message. */
export function failureText(failure: unknown): string {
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
  // Records of uploads the service answered but the ledger could not be saved with,
  // by name, oldest first. Kept for the life of the page so that the file is not sent
  // again while saves fail; each pass puts them back into the ledger it loads.
  private readonly unsaved = new Map<string, LedgerRecord>();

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
    for (const [name, record] of this.unsaved) setRecord(ledger, name, record);
    if (this.unsaved.size > 0 && ledger.initialized) {
      try {
        await this.save(ledger);
      } catch {
        // Still not writable: the records stay in memory, and the pass goes on
        // without sending their files again. The failure was logged when it first came.
      }
    }
    const files = await listReplays(folder);

    if (!ledger.initialized) {
      if (this.includeExisting) {
        ledger.initialized = true;
        await this.save(ledger);
        this.log("info", `Folder has ${files.length} replay(s). Existing files will be sent.`);
      } else {
        const count = await this.seedBaseline(ledger, files);
        this.log("info", `First run: ${count} replay(s) already on disk were left in place. Only new matches will be sent.`);
        return;
      }
    }

    // One token for the whole pass, even if the session changes while it runs,
    // unless the service refuses it.
    let token = await this.getToken();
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
      const refused = await this.handleFile(file, ledger, knownDigests, token);
      if (refused && token) {
        // Revoked before its time: the session is refreshed once, before the next upload.
        refuseAccessToken(token);
        token = await this.getToken();
      }
    }
  }

  /** Takes one candidate through its steps; true when the service refused the token. */
  async handleFile(file: ReplayFile, ledger: SyncLedger, knownDigests: Set<string>, token: string | null | undefined): Promise<boolean> {
    if (isTooLarge(file.size)) {
      setRecord(ledger, file.name, makeRecord(file, null, "too large"));
      await this.save(ledger);
      this.log("warn", `${file.name}: skipped (too large)`);
      return false;
    }
    // Read only what is still the file that was listed: the listing can be tens of seconds
    // old by now, and a game that appends and closes again between chunks leaves no other
    // mark. A file still being written, held by the game, or changed since the listing is
    // tried again at the next pass.
    let bytes: Uint8Array;
    try {
      const now = await statReplay(file.path);
      if (now.size !== file.size || now.modifiedAt !== file.modifiedAt) return false;
      if (!(await isSettled(file.path, now.size, now.modifiedAt))) return false;
      bytes = await readReplay(file.path);
    } catch {
      return false;
    }
    if (bytes.length !== file.size) return false;

    const digest = await sha256Hex(bytes);
    const previous = getRecord(ledger, file.name);
    if (typeof previous === "object" && previous !== null && (previous as { digest?: unknown }).digest === digest) {
      // Touched or rewritten with the same contents: bring the record up to date, keep its note.
      const note = (previous as { note?: unknown }).note as string;
      setRecord(ledger, file.name, makeRecord(file, digest, note));
      await this.save(ledger);
      return false;
    }
    if (knownDigests.has(digest)) {
      setRecord(ledger, file.name, makeRecord(file, digest, "duplicate contents"));
      await this.save(ledger);
      this.log("warn", `${file.name}: already sent under another name`);
      return false;
    }

    const outcome = await uploadReplay(file.name, bytes, token);
    if (!outcome.ok) {
      this.log("error", `${file.name}: ${outcome.message}`);
      // A retried upload leaves no record, so the file stays a candidate at every pass.
      if (!outcome.retry) await this.recordUpload(ledger, knownDigests, file, digest, outcome.message);
    } else {
      try {
        await this.recordUpload(ledger, knownDigests, file, digest, outcome.message);
      } finally {
        // The service has the file whether or not the ledger could be saved.
        this.log("ok", `${file.name}: ${outcome.message}`);
      }
    }
    await this.delay(UPLOAD_PAUSE_MS);
    return !outcome.ok && outcome.tokenRefused === true;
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
    await this.save(ledger);
    return files.length;
  }

  /** Records what the service answered; when the save fails the record is held until one works. */
  private async recordUpload(ledger: SyncLedger, knownDigests: Set<string>, file: ReplayFile, digest: string, note: string): Promise<void> {
    const record = makeRecord(file, digest, note);
    setRecord(ledger, file.name, record);
    knownDigests.add(digest);
    try {
      await this.save(ledger);
    } catch (failure) {
      this.unsaved.delete(file.name);
      this.unsaved.set(file.name, record);
      throw failure;
    }
  }

  /** Saves the whole ledger; once a save works, every held record is in the file. */
  private async save(ledger: SyncLedger): Promise<void> {
    const keepsCopy = keepsDamagedCopy(ledger);
    await saveLedger(ledger);
    this.unsaved.clear();
    if (keepsCopy) this.log("warn", `${LEDGER_FILE} could not be read as a ledger; its text was kept in ${DAMAGED_LEDGER_FILE}.`);
  }

  delay(ms: number): Promise<void> {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }
}
