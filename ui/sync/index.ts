export {
  BASELINE_NOTE,
  DAMAGED_LEDGER_FILE,
  LEDGER_FILE,
  emptyLedger,
  isBaselineRecord,
  ledgerDigests,
  loadLedger,
  makeRecord,
  parseLedger,
  recordMatches,
  saveLedger,
  setRecord,
} from "./ledger";
export {
  MAX_REPLAY_BYTES,
  REPLAY_DIR_PARTS,
  SETTLE_MS,
  canOpenForRead,
  isSettled,
  isTooLarge,
  listReplays,
  readReplay,
  replayFolderPath,
  sha256Hex,
  statReplay,
} from "./replays";
export { UPLOAD_PATH, describeResult, isAlreadyUploadedMessage, postReplay, uploadReplay } from "./upload";
export { ReplayWatcher, SCAN_INTERVAL_MS, UPLOAD_PAUSE_MS, failureText } from "./watcher";
export type { LedgerRecord, LogEntry, LogLevel, ReplayFile, SyncLedger, UploadOutcome } from "./types";
