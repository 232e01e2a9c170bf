export { BRIDGE_GLOBAL, invokeCommand, isInShell } from "./bridge";
export type { InvokeOptions, ShellBridge } from "./bridge";
export {
  BaseDir,
  ShellFile,
  ShellResource,
  appLocalDataPath,
  fsExists,
  fsMkdir,
  fsOpen,
  fsReadDir,
  fsReadFile,
  fsReadTextFile,
  fsStat,
  fsWriteTextFile,
  localDataPath,
  pathJoin,
  toFileInfo,
} from "./fs";
export type {
  BaseDirOptions,
  DirEntry,
  FileInfo,
  FsPath,
  MkdirOptions,
  OpenOptions,
  RawFileInfo,
  ReadTextFileOptions,
} from "./fs";
export { fileOfBytes, shellFetch } from "./http";
export type { ShellFetchOptions, ShellRequestInit } from "./http";
