import { afterEach, describe, expect, it } from "vitest";
import {
  BaseDir,
  ShellFile,
  appLocalDataPath,
  fsExists,
  fsMkdir,
  fsOpen,
  fsReadDir,
  fsReadFile,
  fsReadTextFile,
  fsStat,
  fsWriteTextFile,
  invokeCommand,
  isInShell,
  localDataPath,
  pathJoin,
} from ".";
import identity from "../../src/context/identity.json";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";

let bridge: FakeBridge | undefined;
afterEach(() => {
  bridge?.uninstall();
  bridge = undefined;
});

function fake(handlers: Parameters<typeof installFakeBridge>[0]): FakeBridge {
  bridge = installFakeBridge(handlers);
  return bridge;
}

const answers = {
  "plugin:path|resolve_directory": ({ directory }: { directory: number }) =>
    directory === 5 ? "/home/u/.local/share" : `/home/u/.local/share/${identity.identifier}`,
  "plugin:path|join": ({ paths }: { paths: string[] }) => paths.join("/"),
  "plugin:fs|exists": () => true,
  "plugin:fs|read_dir": () => [{ name: "a.replay", isDirectory: false, isFile: true, isSymlink: false }],
  "plugin:fs|stat": () => ({ isFile: true, isDirectory: false, isSymlink: false, size: 3, mtime: 1, atime: 2, birthtime: 3, readonly: false }),
  "plugin:fs|open": () => 7,
  "plugin:fs|read_file": () => new Uint8Array([1, 2, 3]).buffer,
  "plugin:fs|read_text_file": () => new TextEncoder().encode("{}").buffer,
  "plugin:fs|mkdir": () => null,
  "plugin:fs|write_text_file": () => null,
  "plugin:resources|close": () => null,
};

describe("command wrappers send the host's argument objects", () => {
  const cases: [string, () => Promise<unknown>, string, unknown][] = [
    ["local data folder", () => localDataPath(), "plugin:path|resolve_directory", { directory: 5 }],
    ["own local data folder", () => appLocalDataPath(), "plugin:path|resolve_directory", { directory: 15 }],
    ["join", () => pathJoin("/d", "Brenn", "Saved"), "plugin:path|join", { paths: ["/d", "Brenn", "Saved"] }],
    ["exists without options", () => fsExists("/d/x"), "plugin:fs|exists", { path: "/d/x" }],
    [
      "exists under a base folder",
      () => fsExists("sync-ledger.json", { baseDir: BaseDir.AppLocalData }),
      "plugin:fs|exists",
      { path: "sync-ledger.json", options: { baseDir: 15 } },
    ],
    ["read_dir", () => fsReadDir("/d"), "plugin:fs|read_dir", { path: "/d" }],
    ["stat", () => fsStat("/d/a.replay"), "plugin:fs|stat", { path: "/d/a.replay" }],
    ["open for reading", () => fsOpen("/d/a.replay", { read: true }), "plugin:fs|open", { path: "/d/a.replay", options: { read: true } }],
    ["read_file", () => fsReadFile("/d/a.replay"), "plugin:fs|read_file", { path: "/d/a.replay" }],
    ["mkdir", () => fsMkdir("/d/app", { recursive: true }), "plugin:fs|mkdir", { path: "/d/app", options: { recursive: true } }],
    ["a file URL is sent as its text", () => fsExists(new URL("file:///d/a%20b.replay")), "plugin:fs|exists", { path: "file:///d/a%20b.replay" }],
    [
      "the decoding option stays on the page",
      () => fsReadTextFile("sync-ledger.json", { baseDir: BaseDir.AppLocalData, encoding: "utf-8" }),
      "plugin:fs|read_text_file",
      { path: "sync-ledger.json", options: { baseDir: 15 } },
    ],
  ];
  it.each(cases)("%s", async (_label, call, name, args) => {
    const b = fake(answers);
    await call();
    expect(b.calls).toHaveLength(1);
    expect(b.calls[0].name).toBe(name);
    // Exact equality: a key the caller left out must not be sent at all.
    expect(Object.keys(b.calls[0].args)).toEqual(Object.keys(args as object));
    expect(b.calls[0].args).toStrictEqual(args);
  });
});

describe("paths given as URLs must be file URLs", () => {
  const calls: [string, (url: URL) => Promise<unknown>][] = [
    ["fsExists", (u) => fsExists(u)],
    ["fsReadDir", (u) => fsReadDir(u)],
    ["fsStat", (u) => fsStat(u)],
    ["fsOpen", (u) => fsOpen(u, { read: true })],
    ["fsReadFile", (u) => fsReadFile(u)],
    ["fsReadTextFile", (u) => fsReadTextFile(u)],
    ["fsMkdir", (u) => fsMkdir(u, { recursive: true })],
    ["fsWriteTextFile", (u) => fsWriteTextFile(u, "x")],
  ];
  it.each(calls)("%s refuses an https URL without calling the host", async (_name, call) => {
    const b = fake(answers);
    await expect(call(new URL("https://rivodazava.example/a.replay"))).rejects.toThrow("Must be a file URL.");
    expect(b.calls).toHaveLength(0);
  });
});

describe("answers", () => {
  it("fsStat turns times into dates and keeps a missing time null", async () => {
    fake({
      "plugin:fs|stat": () => ({
        isFile: true,
        isDirectory: false,
        isSymlink: false,
        size: 1234,
        mtime: 1700000000123,
        atime: null,
        birthtime: 0,
        readonly: true,
        mode: 33188,
      }),
    });
    const info = await fsStat("/d/a.replay");
    expect(info.mtime).toEqual(new Date(1700000000123));
    expect(info.atime).toBeNull();
    // The epoch itself is a time, not a missing one.
    expect(info.birthtime).toEqual(new Date(0));
    expect(info).toMatchObject({ isFile: true, size: 1234, readonly: true, mode: 33188 });
  });

  it("fsReadFile gives the bytes of the answer", async () => {
    fake({ "plugin:fs|read_file": () => new Uint8Array([0, 255, 10]).buffer });
    expect(await fsReadFile("/d/a.replay")).toEqual(new Uint8Array([0, 255, 10]));
  });

  it.each([
    ["UTF-8 by default", undefined, new TextEncoder().encode('{"name":"Zoë €"}'), '{"name":"Zoë €"}'],
    ["a named encoding", "utf-16le", new Uint8Array([0x68, 0, 0x69, 0]), "hi"],
  ])("fsReadTextFile decodes %s", async (_label, encoding, bytes, text) => {
    fake({ "plugin:fs|read_text_file": () => bytes.buffer });
    expect(await fsReadTextFile("f.json", encoding ? { encoding } : undefined)).toBe(text);
  });

  it("fsReadTextFile refuses an unknown encoding before reading", async () => {
    const b = fake(answers);
    await expect(fsReadTextFile("f.json", { encoding: "no-such-encoding" })).rejects.toThrow(RangeError);
    expect(b.calls).toHaveLength(0);
  });

  it("fsOpen gives a file whose close releases its id", async () => {
    const b = fake(answers);
    const file = await fsOpen("/d/a.replay", { read: true });
    expect(file).toBeInstanceOf(ShellFile);
    expect(file.rid).toBe(7);
    await file.close();
    expect(b.calls[1]).toMatchObject({ name: "plugin:resources|close", args: { rid: 7 } });
  });
});

describe("fsWriteTextFile", () => {
  it("sends the text as UTF-8 bytes with the path and options in headers", async () => {
    const b = fake(answers);
    await fsWriteTextFile("/d/Zoë dir/100%.json", '{"a":"€"}', { baseDir: BaseDir.AppLocalData });
    const [call] = b.calls;
    expect(call.name).toBe("plugin:fs|write_text_file");
    expect(call.args).toEqual(new TextEncoder().encode('{"a":"€"}'));
    expect(call.options).toEqual({
      headers: { path: "%2Fd%2FZo%C3%AB%20dir%2F100%25.json", options: '{"baseDir":15}' },
    });
    expect(decodeURIComponent(call.options!.headers!.path)).toBe("/d/Zoë dir/100%.json");
  });

  it("sends no options header when none are given", async () => {
    const b = fake(answers);
    await fsWriteTextFile("/d/x.json", "");
    expect(b.calls[0].options).toEqual({ headers: { path: "%2Fd%2Fx.json" } });
    expect(b.calls[0].args).toEqual(new Uint8Array(0));
  });
});

describe("invokeCommand", () => {
  it("rejects with the host's error text itself", async () => {
    fake({
      "plugin:fs|read_dir": () => {
        throw "failed to read directory at path: /d with error: gone";
      },
    });
    const failure = await fsReadDir("/d").catch((e: unknown) => e);
    expect(failure).toBe("failed to read directory at path: /d with error: gone");
  });

  it("rejects when the program's bridge is absent", async () => {
    expect(isInShell()).toBe(false);
    await expect(invokeCommand("plugin:fs|exists", { path: "/d" })).rejects.toThrow("plugin:fs|exists");
  });

  it("reports the bridge once it is installed", () => {
    fake({});
    expect(isInShell()).toBe(true);
  });
});
