// An in-memory stand-in for the window shell, injected into the page before its
// own script runs. It answers the page's commands from a small disk of its own
// and sends HTTP through the browser's own fetch, so requests reach the fake
// statistics service for real (and Playwright's routing can hold them).
//
// installFakeShell is handed to page.addInitScript as a function: Playwright
// sends its source text, so it must not use anything from outside its body.

export interface FakeShellOptions {
  /** The platform's local data folder, as `resolve_directory` 5 answers it. */
  localData: string;
  /** The application identifier; the program's own folder is localData/appId. */
  appId: string;
  /** Commands whose calls wait until the test calls `__fakeShell.release(name)`. */
  hold?: string[];
  /** Commands that always fail with the given text. */
  fail?: Record<string, string>;
}

export interface FakeFileState {
  size: number;
  mtime: number | null;
  hasBytes: boolean;
}

/** What the test reaches through `window.__fakeShell`. */
export interface FakeShellControl {
  /** Every command as "<name> <path or url>", in order. */
  calls: string[];
  /** URLs handed to the system browser. */
  opened: string[];
  /** Every call that failed, as "<name> <path or url>: <text>". */
  failed: string[];
  putFile(path: string, text: string, mtime: number | null, size?: number): void;
  /** A replay in the replay folder, `ageMs` older than the page's clock now. */
  putReplay(name: string, text: string, ageMs: number, size?: number): void;
  readText(path: string): string | null;
  files(): Record<string, FakeFileState>;
  release(name: string): void;
  replayFolder: string;
  ledgerPath: string;
}

declare global {
  interface Window {
    __fakeShell?: FakeShellControl;
  }
}

export function installFakeShell(options: FakeShellOptions): void {
  interface Entry {
    bytes: Uint8Array | null;
    size: number;
    mtime: number | null;
  }
  interface HeldRequest {
    method: string;
    url: string;
    headers: [string, string][];
    data: number[] | null;
  }
  // The fields of the commands' arguments that this fake reads; each command
  // carries the ones it needs.
  interface CommandArgs {
    directory: number;
    paths: string[];
    path: string;
    options?: { baseDir?: number; recursive?: boolean };
    rid: number;
    url: string;
    clientConfig: HeldRequest;
  }
  const files = new Map<string, Entry>();
  const dirs = new Set<string>();
  const calls: string[] = [];
  const opened: string[] = [];
  const failed: string[] = [];
  const held = new Map<string, Array<() => void>>();
  const releasedEarly = new Set<string>();
  const requests = new Map<number, HeldRequest>();
  const bodies = new Map<number, ReadableStreamDefaultReader<Uint8Array>>();
  const openFiles = new Set<number>();
  let nextRid = 1;

  const appLocalData = options.localData + "/" + options.appId;
  const replayFolder = options.localData + "/Brenn/Saved/Demos";

  const parentOf = (path: string) => path.slice(0, Math.max(path.lastIndexOf("/"), 0)) || "/";
  const addDir = (path: string) => {
    for (let dir = path; dir !== "/" && !dirs.has(dir); dir = parentOf(dir)) dirs.add(dir);
  };
  const resolvePath = (path: string, opts?: { baseDir?: number }) => {
    if (opts?.baseDir === 15) return appLocalData + "/" + path;
    if (opts?.baseDir === 5) return options.localData + "/" + path;
    if (opts?.baseDir !== undefined) throw "fake shell: base folder " + opts.baseDir + " is not one the page uses";
    if (!path.startsWith("/")) throw "fake shell: not a full path: " + path;
    return path;
  };
  const putFile = (path: string, text: string, mtime: number | null, size?: number) => {
    const bytes = new TextEncoder().encode(text);
    addDir(parentOf(path));
    files.set(path, { bytes: size === undefined ? bytes : null, size: size ?? bytes.length, mtime });
  };
  const bytesOf = (path: string): Uint8Array => {
    const entry = files.get(path);
    if (!entry) throw "failed to open file at path: " + path + " with error: No such file or directory";
    if (!entry.bytes) throw "fake shell: " + path + " has a size but no contents";
    // The host answers bytes as an array buffer.
    return entry.bytes;
  };

  async function gate(name: string): Promise<void> {
    if (!options.hold?.includes(name) || releasedEarly.has(name)) return;
    await new Promise<void>((resolve) => {
      const queue = held.get(name) ?? [];
      queue.push(resolve);
      held.set(name, queue);
    });
  }

  async function run(name: string, args: CommandArgs, body: Uint8Array | undefined, headers: Record<string, string>): Promise<unknown> {
    switch (name) {
      case "plugin:path|resolve_directory":
        if (args.directory === 5) return options.localData;
        if (args.directory === 15) return appLocalData;
        throw "unknown path";
      case "plugin:path|join":
        return args.paths.map((part, i) => (i === 0 ? part.replace(/\/+$/, "") : part)).join("/");
      case "plugin:fs|exists": {
        const path = resolvePath(args.path, args.options);
        return files.has(path) || dirs.has(path);
      }
      case "plugin:fs|read_dir": {
        const path = resolvePath(args.path, args.options);
        if (!dirs.has(path)) throw "failed to read directory at path: " + path + " with error: No such file or directory";
        const entries = [];
        for (const dir of dirs) {
          if (dir !== path && parentOf(dir) === path) entries.push({ name: dir.slice(path.length + 1), isDirectory: true, isFile: false, isSymlink: false });
        }
        for (const file of files.keys()) {
          if (parentOf(file) === path) entries.push({ name: file.slice(path.length + 1), isDirectory: false, isFile: true, isSymlink: false });
        }
        return entries;
      }
      case "plugin:fs|stat": {
        const path = resolvePath(args.path, args.options);
        const entry = files.get(path);
        if (!entry && !dirs.has(path)) throw "failed to get metadata of path: " + path + " with error: No such file or directory";
        return {
          isFile: Boolean(entry),
          isDirectory: !entry,
          isSymlink: false,
          size: entry ? entry.size : 4096,
          mtime: entry ? entry.mtime : null,
          atime: entry ? entry.mtime : null,
          birthtime: null,
          readonly: false,
        };
      }
      case "plugin:fs|open": {
        const path = resolvePath(args.path, args.options);
        if (!files.has(path)) throw "failed to open file at path: " + path + " with error: No such file or directory";
        const rid = nextRid++;
        openFiles.add(rid);
        return rid;
      }
      case "plugin:resources|close":
        if (!openFiles.delete(args.rid)) throw "The resource id " + args.rid + " is invalid.";
        return null;
      case "plugin:fs|read_file":
      case "plugin:fs|read_text_file":
        return bytesOf(resolvePath(args.path, args.options)).slice().buffer;
      case "plugin:fs|mkdir": {
        const path = resolvePath(args.path, args.options);
        if (args.options?.recursive) addDir(path);
        else if (!dirs.has(parentOf(path))) throw "failed to create directory at path: " + path + " with error: No such file or directory";
        else dirs.add(path);
        return null;
      }
      case "plugin:fs|write_text_file": {
        if (body === undefined) throw "unexpected invoke body";
        if (headers.path === undefined) throw "missing file path";
        const sent = headers.options === undefined ? undefined : JSON.parse(headers.options);
        const path = resolvePath(decodeURIComponent(headers.path), sent);
        if (!dirs.has(parentOf(path))) throw "failed to open file at path: " + path + " with error: No such file or directory";
        const bytes = body.slice();
        files.set(path, { bytes, size: bytes.length, mtime: Date.now() });
        return null;
      }
      case "plugin:http|fetch": {
        const rid = nextRid++;
        requests.set(rid, args.clientConfig);
        return rid;
      }
      case "plugin:http|fetch_send": {
        const request = requests.get(args.rid);
        if (!request) throw "The resource id " + args.rid + " is invalid.";
        requests.delete(args.rid);
        let response: Response;
        try {
          response = await fetch(request.url, {
            method: request.method,
            headers: request.headers,
            body: request.data === null ? undefined : Uint8Array.from(request.data),
          });
        } catch {
          // The host's HTTP client describes a refused connection so.
          const target = new URL(request.url);
          throw "Failed to connect to " + target.hostname + " port " + (target.port || (target.protocol === "https:" ? "443" : "80")) + " after 0 ms: Couldn't connect to server";
        }
        const rid = nextRid++;
        if (response.body) bodies.set(rid, response.body.getReader());
        return { status: response.status, statusText: response.statusText, headers: [...response.headers], url: response.url, rid };
      }
      case "plugin:http|fetch_read_body": {
        const reader = bodies.get(args.rid);
        if (!reader) {
          // A body-less answer ends at once, as the host's does.
          return new Uint8Array([1]).buffer;
        }
        let chunk: ReadableStreamReadResult<Uint8Array>;
        try {
          chunk = await reader.read();
        } catch {
          bodies.delete(args.rid);
          throw "transfer closed with outstanding read data remaining";
        }
        if (chunk.done) {
          bodies.delete(args.rid);
          return new Uint8Array([1]).buffer;
        }
        const out = new Uint8Array(chunk.value.length + 1);
        out.set(chunk.value);
        return out.buffer;
      }
      case "plugin:http|fetch_cancel":
        requests.delete(args.rid);
        return null;
      case "plugin:http|fetch_cancel_body":
        void bodies.get(args.rid)?.cancel();
        bodies.delete(args.rid);
        return null;
      case "plugin:opener|open_url":
        opened.push(args.url);
        return null;
      default:
        throw "fake shell: no command " + name;
    }
  }

  const bridge = {
    async invoke(name: string, args?: unknown, invokeOptions?: { headers?: Record<string, string> }) {
      const headers = invokeOptions?.headers ?? {};
      // The HTTP command's argument arrives as JSON already written into bytes.
      const json = args instanceof Uint8Array && headers["Content-Type"] === "application/json";
      const body = args instanceof Uint8Array && !json ? args : undefined;
      const fields: Partial<CommandArgs> = json ? JSON.parse(new TextDecoder().decode(args)) : body ? {} : (args ?? {});
      let where = fields.path ?? fields.clientConfig?.url ?? fields.url ?? (headers.path ? decodeURIComponent(headers.path) : "");
      if (name === "plugin:http|fetch_send") where = requests.get(fields.rid!)?.url ?? "";
      const call = where === "" ? name : name + " " + where;
      calls.push(call);
      try {
        await gate(name);
        const failure = options.fail?.[name];
        if (failure !== undefined) throw failure;
        return await run(name, fields as CommandArgs, body, headers);
      } catch (failure) {
        // A test reads this from a later task, by which time the page's own
        // promise reactions to the failure have all run.
        failed.push(call + ": " + String(failure));
        throw failure;
      }
    },
  };

  const control: FakeShellControl = {
    calls,
    opened,
    failed,
    putFile,
    putReplay(name, text, ageMs, size) {
      putFile(replayFolder + "/" + name, text, Date.now() - ageMs, size);
    },
    readText(path) {
      const entry = files.get(path);
      return entry?.bytes ? new TextDecoder().decode(entry.bytes) : null;
    },
    files() {
      const out: Record<string, FakeFileState> = {};
      for (const [path, entry] of files) out[path] = { size: entry.size, mtime: entry.mtime, hasBytes: entry.bytes !== null };
      return out;
    },
    release(name) {
      const queue = held.get(name);
      if (!queue || queue.length === 0) {
        releasedEarly.add(name);
        return;
      }
      for (const resolve of queue.splice(0)) resolve();
    },
    replayFolder,
    ledgerPath: appLocalData + "/sync-ledger.json",
  };

  addDir(options.localData);
  Object.defineProperty(window, "__SHELL_BRIDGE__", { value: bridge, configurable: true });
  Object.defineProperty(window, "__fakeShell", { value: control, configurable: true });
}
