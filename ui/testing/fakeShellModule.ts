// In-memory stand-in for the page's host wrappers ("../shell"), for tests only.
// Failures are rejected with bare texts, the way the host's commands fail.
import identity from "../../src/context/identity.json";

export enum BaseDir {
  Audio = 1, Cache, Config, Data, LocalData, Document, Download, Picture, Public, Video, Resource, Temp,
  AppConfig, AppData, AppLocalData, AppCache, AppLog, Desktop, Executable, Font, Home, Runtime, Template,
}

export interface FsOptions { baseDir?: BaseDir }
export interface DirEntry { name: string; isDirectory: boolean; isFile: boolean; isSymlink: boolean }
export interface FileInfo {
  isFile: boolean; isDirectory: boolean; isSymlink: boolean; size: number;
  mtime: Date | null; atime: Date | null; birthtime: Date | null; readonly: boolean;
}

export const LOCAL_DATA = "/home/player/.local/share";
export const APP_LOCAL_DATA = `${LOCAL_DATA}/${identity.identifier}`;
export const REPLAY_FOLDER = `${LOCAL_DATA}/Brenn/Saved/Demos`;
export const LEDGER_PATH = `${APP_LOCAL_DATA}/sync-ledger.json`;

export interface FakeFile {
  bytes: Uint8Array;
  /** Milliseconds since the epoch, or null when the platform gives none. */
  mtime: number | null;
  /** Size reported by stat when it differs from the bytes held (large files without the memory). */
  size?: number;
  /** Held by another program without sharing: open and read fail. */
  locked?: boolean;
}

type Command =
  | "resolve_directory" | "join" | "exists" | "read_dir" | "stat" | "open" | "close"
  | "read_file" | "read_text_file" | "mkdir" | "write_text_file";

function parentOf(path: string): string {
  return path.slice(0, Math.max(path.lastIndexOf("/"), 0)) || "/";
}

class FakeDisk {
  files = new Map<string, FakeFile>();
  dirs = new Set<string>();
  /** Every command as "<command> <full path>", in order. */
  calls: string[] = [];
  openHandles = 0;
  private failures = new Map<string, string>();
  private hooks = new Map<string, () => void>();

  reset(): void {
    this.files.clear();
    this.dirs.clear();
    this.failures.clear();
    this.hooks.clear();
    this.calls = [];
    this.openHandles = 0;
  }

  addDir(path: string): void {
    for (let dir = path; dir !== "/" && !this.dirs.has(dir); dir = parentOf(dir)) this.dirs.add(dir);
  }

  putFile(path: string, contents: Uint8Array | string, mtime: number | null, extra: Partial<FakeFile> = {}): void {
    const bytes = typeof contents === "string" ? new TextEncoder().encode(contents) : contents;
    this.addDir(parentOf(path));
    this.files.set(path, { bytes, mtime, ...extra });
  }

  remove(path: string): void {
    this.files.delete(path);
  }

  /** The next call of the command on that full path rejects with the text, as the host would. */
  failNext(command: Command, path: string, text: string): void {
    this.failures.set(`${command} ${path}`, text);
  }

  /** Runs `change` once, right after the next call of the command on that full path is answered. */
  afterNext(command: Command, path: string, change: () => void): void {
    this.hooks.set(`${command} ${path}`, change);
  }

  /** Ends every failure set by failNext or failAlways. */
  stopFailing(): void {
    this.failures.clear();
  }

  /** Like failNext, for every call until reset. */
  failAlways(command: Command, path: string, text: string): void {
    this.failures.set(`${command} ${path}`, `always:${text}`);
  }

  ledgerText(): string | undefined {
    const file = this.files.get(LEDGER_PATH);
    return file && new TextDecoder().decode(file.bytes);
  }

  writeLedger(text: string): void {
    this.putFile(LEDGER_PATH, text, 0);
  }

  async run<T>(command: Command, path: string, body: () => T): Promise<T> {
    this.calls.push(`${command} ${path}`);
    await Promise.resolve();
    const key = `${command} ${path}`;
    const failure = this.failures.get(key);
    if (failure !== undefined) {
      if (failure.startsWith("always:")) throw failure.slice("always:".length);
      this.failures.delete(key);
      throw failure;
    }
    const answer = body();
    const hook = this.hooks.get(key);
    this.hooks.delete(key);
    hook?.();
    return answer;
  }
}

export const disk = new FakeDisk();

function resolve(path: string | URL, options?: FsOptions): string {
  const text = typeof path === "string" ? path : path.pathname;
  if (options?.baseDir === BaseDir.AppLocalData) return `${APP_LOCAL_DATA}/${text}`;
  if (options?.baseDir === BaseDir.LocalData) return `${LOCAL_DATA}/${text}`;
  if (options?.baseDir !== undefined) throw new Error(`fake shell: base folder ${options.baseDir} not used by the page`);
  if (!text.startsWith("/")) throw new Error(`fake shell: not a full path: ${text}`);
  return text;
}

export function isInShell(): boolean {
  return true;
}

export function localDataPath(): Promise<string> {
  return disk.run("resolve_directory", "LocalData", () => LOCAL_DATA);
}

export function appLocalDataPath(): Promise<string> {
  return disk.run("resolve_directory", "AppLocalData", () => APP_LOCAL_DATA);
}

export function pathJoin(...parts: string[]): Promise<string> {
  return disk.run("join", parts.join(" "), () => parts.map((p, i) => (i === 0 ? p.replace(/\/+$/, "") : p)).join("/"));
}

export function fsExists(path: string | URL, options?: FsOptions): Promise<boolean> {
  const full = resolve(path, options);
  return disk.run("exists", full, () => disk.files.has(full) || disk.dirs.has(full));
}

export function fsReadDir(path: string | URL, options?: FsOptions): Promise<DirEntry[]> {
  const full = resolve(path, options);
  return disk.run("read_dir", full, () => {
    if (!disk.dirs.has(full)) throw `failed to read directory at path: ${full} with error: No such file or directory`;
    const entries: DirEntry[] = [];
    for (const dir of disk.dirs) {
      if (dir !== full && parentOf(dir) === full) entries.push({ name: dir.slice(full.length + 1), isDirectory: true, isFile: false, isSymlink: false });
    }
    for (const file of disk.files.keys()) {
      if (parentOf(file) === full) entries.push({ name: file.slice(full.length + 1), isDirectory: false, isFile: true, isSymlink: false });
    }
    return entries;
  });
}

export function fsStat(path: string | URL, options?: FsOptions): Promise<FileInfo> {
  const full = resolve(path, options);
  return disk.run("stat", full, () => {
    const file = disk.files.get(full);
    if (!file) throw `failed to get metadata of path: ${full} with error: No such file or directory`;
    const mtime = file.mtime === null ? null : new Date(file.mtime);
    return {
      isFile: true, isDirectory: false, isSymlink: false, size: file.size ?? file.bytes.length,
      mtime, atime: mtime, birthtime: mtime, readonly: false,
    };
  });
}

function openable(full: string): FakeFile {
  const file = disk.files.get(full);
  if (!file) throw `failed to open file at path: ${full} with error: No such file or directory`;
  // What the host answers for a replay that another program still has open for writing.
  if (file.locked) throw `failed to open file at path: ${full} with error: The file is open for writing in another process`;
  return file;
}

export interface ShellFile { close(): Promise<void> }

export function fsOpen(path: string | URL, options?: FsOptions & { read?: boolean }): Promise<ShellFile> {
  const full = resolve(path, options);
  return disk.run("open", full, () => {
    if (options?.read !== true) throw new Error("fake shell: the page opens files for reading only");
    openable(full);
    disk.openHandles += 1;
    return { close: () => disk.run("close", full, () => void (disk.openHandles -= 1)) };
  });
}

export function fsReadFile(path: string | URL, options?: FsOptions): Promise<Uint8Array> {
  const full = resolve(path, options);
  return disk.run("read_file", full, () => openable(full).bytes.slice());
}

export function fsReadTextFile(path: string | URL, options?: FsOptions & { encoding?: string }): Promise<string> {
  const full = resolve(path, options);
  return disk.run("read_text_file", full, () => new TextDecoder().decode(openable(full).bytes));
}

export function fsMkdir(path: string | URL, options?: FsOptions & { recursive?: boolean }): Promise<void> {
  const full = resolve(path, options);
  return disk.run("mkdir", full, () => {
    if (options?.recursive !== true && !disk.dirs.has(parentOf(full))) throw `failed to create directory at path: ${full} with error: No such file or directory`;
    disk.addDir(full);
  });
}

export function fsWriteTextFile(path: string | URL, text: string, options?: FsOptions): Promise<void> {
  const full = resolve(path, options);
  return disk.run("write_text_file", full, () => {
    if (!disk.dirs.has(parentOf(full))) throw `failed to open file at path: ${full} with error: No such file or directory`;
    const previous = disk.files.get(full);
    disk.files.set(full, { bytes: new TextEncoder().encode(text), mtime: previous?.mtime ?? 0 });
  });
}

// Makes a file and touches no host command: the page's own serves.
export { fileOfBytes } from "../shell/http";
