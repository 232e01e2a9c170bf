import { fsExists, fsOpen, fsReadDir, fsReadFile, fsStat, localDataPath, pathJoin } from "../shell";
import type { ReplayFile } from "./types";

export const REPLAY_DIR_PARTS: readonly string[] = ["Brenn", "Saved", "Demos"];
export const SETTLE_MS = 20000;
export const MAX_REPLAY_BYTES = 40 * 1024 * 1024;

const REPLAY_SUFFIX = ".replay";

export async function replayFolderPath(): Promise<string> {
  return pathJoin(await localDataPath(), ...REPLAY_DIR_PARTS);
}

/** The folder's replays, oldest first; a folder that does not exist gives an empty list. */
export async function listReplays(folder: string): Promise<ReplayFile[]> {
  if (!(await fsExists(folder))) return [];
  const entries = await fsReadDir(folder);
  const files: ReplayFile[] = [];
  for (const entry of entries) {
    if (!entry.isFile || !entry.name.toLowerCase().endsWith(REPLAY_SUFFIX)) continue;
    const path = await pathJoin(folder, entry.name);
    const info = await fsStat(path);
    files.push({ name: entry.name, path, size: info.size, modifiedAt: info.mtime ? info.mtime.getTime() : 0 });
  }
  // Array sort is stable, so equal times keep the listing's order.
  return files.sort((a, b) => a.modifiedAt - b.modifiedAt);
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
