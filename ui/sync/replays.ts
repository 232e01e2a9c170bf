import { fsExists, fsOpen, fsReadDir, fsReadFile, fsStat, localDataPath, pathJoin } from "../shell";
import type { ReplayFile } from "./types";

export const REPLAY_DIR_PARTS: readonly string[] = ["Brenn", "Saved", "Demos"];
export const SETTLE_MS = 20000;
export const MAX_REPLAY_BYTES = 40 * 1024 * 1024;

const REPLAY_SUFFIX = ".replay";

export async function replayFolderPath(): Promise<string> {
  return pathJoin(await localDataPath(), ...REPLAY_DIR_PARTS);
}

/**
 * How many files' join and stat are under way at once while a folder is listed. Each is a
 * round trip to the host, so waiting for one before asking the next made a large folder slow;
 * a bound keeps a folder of thousands from flooding the host with requests at once. With few
 * under way the scan waits on each answer's latency, which at times doubles; 128 keeps the
 * road as full as sending everything at once does.
 */
export const SCAN_CONCURRENCY = 128;

/**
 * `work` for every item, at most `limit` at a time, the results in the items' order. After a
 * failure no further item is started; the promise rejects once those under way have settled,
 * with the failure of the earliest item in the given order, as a one-by-one run would have.
 */
export async function mapBounded<T, R>(items: readonly T[], limit: number, work: (item: T) => Promise<R>): Promise<R[]> {
  const results = new Array<R>(items.length);
  let next = 0;
  let failedAt = items.length;
  let failure: unknown;
  async function worker(): Promise<void> {
    while (next < items.length && failedAt === items.length) {
      const index = next++;
      try {
        results[index] = await work(items[index]);
      } catch (error) {
        if (index < failedAt) {
          failedAt = index;
          failure = error;
        }
      }
    }
  }
  await Promise.all(Array.from({ length: Math.min(Math.max(limit, 1), items.length) }, worker));
  if (failedAt < items.length) throw failure;
  return results;
}

/** The folder's replays, oldest first; a folder that does not exist gives an empty list. */
export async function listReplays(folder: string): Promise<ReplayFile[]> {
  if (!(await fsExists(folder))) return [];
  const entries = await fsReadDir(folder);
  const replays = entries.filter((entry) => entry.isFile && entry.name.toLowerCase().endsWith(REPLAY_SUFFIX));
  const files = await mapBounded(replays, SCAN_CONCURRENCY, async (entry): Promise<ReplayFile> => {
    const path = await pathJoin(folder, entry.name);
    return { name: entry.name, path, ...(await statReplay(path)) };
  });
  // Array sort is stable, so equal times keep the listing's order.
  return files.sort((a, b) => a.modifiedAt - b.modifiedAt);
}

/** The file's size and modification time now (0 when the platform gives none). Failures are raised. */
export async function statReplay(path: string): Promise<Pick<ReplayFile, "size" | "modifiedAt">> {
  const info = await fsStat(path);
  return { size: info.size, modifiedAt: info.mtime ? info.mtime.getTime() : 0 };
}

/** Whether the game has finished writing the file: non-empty, left alone long enough, readable. */
export async function isSettled(path: string, size: number, modifiedAt: number): Promise<boolean> {
  if (size <= 0) return false;
  if (Date.now() - modifiedAt < SETTLE_MS) return false;
  return canOpenForRead(path);
}

export async function canOpenForRead(path: string): Promise<boolean> {
  try {
    const file = await fsOpen(path, { read: true });
    await file.close();
    return true;
  } catch {
    return false;
  }
}

export function readReplay(path: string): Promise<Uint8Array> {
  return fsReadFile(path);
}

export async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes as Uint8Array<ArrayBuffer>));
  let hex = "";
  for (const byte of digest) hex += byte.toString(16).padStart(2, "0");
  return hex;
}

export function isTooLarge(size: number): boolean {
  return size > MAX_REPLAY_BYTES;
}
