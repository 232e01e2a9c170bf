import { invokeCommand, toBytes } from "./bridge";

// The host's numbering of its base folders. The page uses LocalData and AppLocalData.
export const BaseDir = {
  Audio: 1,
  Cache: 2,
  Config: 3,
  Data: 4,
  LocalData: 5,
  Document: 6,
  Download: 7,
  Picture: 8,
  Public: 9,
  Video: 10,
  Resource: 11,
  Temp: 12,
  AppConfig: 13,
  AppData: 14,
  AppLocalData: 15,
  AppCache: 16,
  AppLog: 17,
  Desktop: 18,
  Executable: 19,
  Font: 20,
  Home: 21,
  Runtime: 22,
  Template: 23,
} as const;
export type BaseDir = (typeof BaseDir)[keyof typeof BaseDir];

export type FsPath = string | URL;

export interface BaseDirOptions {
  baseDir?: BaseDir;
}
export interface OpenOptions extends BaseDirOptions {
  read?: boolean;
}
export interface MkdirOptions extends BaseDirOptions {
  recursive?: boolean;
}
export interface ReadTextFileOptions extends BaseDirOptions {
  // Decoding happens on the page; the host is never told.
  encoding?: string;
}

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

interface FileInfoFields {
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  size: number;
  readonly: boolean;
}

// The stat answer as the host sends it, times in milliseconds since the epoch
// (null when the system has none). Further system fields pass through unread.
export interface RawFileInfo extends FileInfoFields {
  mtime: number | null;
  atime: number | null;
  birthtime: number | null;
}

export interface FileInfo extends FileInfoFields {
  mtime: Date | null;
  atime: Date | null;
  birthtime: Date | null;
}

export class ShellResource {
  constructor(readonly rid: number) {}

  async close(): Promise<void> {
    await invokeCommand("plugin:resources|close", { rid: this.rid });
  }
}

// An open file. The page only ever opens a file to learn that it can, and closes it.
export class ShellFile extends ShellResource {}

export function localDataPath(): Promise<string> {
  return resolveDirectory(BaseDir.LocalData);
}

export function appLocalDataPath(): Promise<string> {
  return resolveDirectory(BaseDir.AppLocalData);
}

function resolveDirectory(directory: BaseDir): Promise<string> {
  return invokeCommand<string>("plugin:path|resolve_directory", { directory });
}

export function pathJoin(...paths: string[]): Promise<string> {
  return invokeCommand<string>("plugin:path|join", { paths });
}

function pathText(path: FsPath): string {
  if (path instanceof URL) {
    if (path.protocol !== "file:") throw new TypeError("Must be a file URL.");
    return path.toString();
  }
  return path;
}

// Options the caller left out stay out of the argument object altogether.
function fsArgs(path: FsPath, options?: object): Record<string, unknown> {
  const args: Record<string, unknown> = { path: pathText(path) };
  if (options !== undefined) args.options = options;
  return args;
}

export async function fsExists(path: FsPath, options?: BaseDirOptions): Promise<boolean> {
  return invokeCommand<boolean>("plugin:fs|exists", fsArgs(path, options));
}

export async function fsReadDir(path: FsPath, options?: BaseDirOptions): Promise<DirEntry[]> {
  return invokeCommand<DirEntry[]>("plugin:fs|read_dir", fsArgs(path, options));
}

export function toFileInfo(raw: RawFileInfo): FileInfo {
  const date = (ms: number | null) => (ms === null || ms === undefined ? null : new Date(ms));
  return { ...raw, mtime: date(raw.mtime), atime: date(raw.atime), birthtime: date(raw.birthtime) };
}

export async function fsStat(path: FsPath, options?: BaseDirOptions): Promise<FileInfo> {
  return toFileInfo(await invokeCommand<RawFileInfo>("plugin:fs|stat", fsArgs(path, options)));
}

export async function fsOpen(path: FsPath, options?: OpenOptions): Promise<ShellFile> {
  return new ShellFile(await invokeCommand<number>("plugin:fs|open", fsArgs(path, options)));
}

export async function fsReadFile(path: FsPath, options?: BaseDirOptions): Promise<Uint8Array> {
  return toBytes(await invokeCommand("plugin:fs|read_file", fsArgs(path, options)));
}

export async function fsReadTextFile(path: FsPath, options?: ReadTextFileOptions): Promise<string> {
  let sent: BaseDirOptions | undefined;
  let encoding = "utf-8";
  if (options !== undefined) {
    const { encoding: named, ...rest } = options;
    if (named !== undefined) encoding = named;
    sent = rest;
  }
  // Checked before the call so that a bad name does not cost a whole read.
  const decoder = new TextDecoder(encoding);
  return decoder.decode(toBytes(await invokeCommand("plugin:fs|read_text_file", fsArgs(path, sent))));
}

export async function fsMkdir(path: FsPath, options?: MkdirOptions): Promise<void> {
  await invokeCommand("plugin:fs|mkdir", fsArgs(path, options));
}

// The text travels as the raw request body; the path and options ride in headers.
export async function fsWriteTextFile(path: FsPath, text: string, options?: BaseDirOptions): Promise<void> {
  const headers: Record<string, string> = { path: encodeURIComponent(pathText(path)) };
  if (options !== undefined) headers.options = JSON.stringify(options);
  await invokeCommand("plugin:fs|write_text_file", new TextEncoder().encode(text), { headers });
}
