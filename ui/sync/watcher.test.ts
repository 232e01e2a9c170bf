import { createHash } from "node:crypto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LEDGER_PATH, REPLAY_FOLDER, disk } from "../testing/fakeShellModule";
import { service, type FakeAnswer } from "../testing/fakeServiceModule";

vi.mock("../shell", () => import("../testing/fakeShellModule"));
vi.mock("../service", () => import("../testing/fakeServiceModule"));

import { BASELINE_NOTE } from "./ledger";
import type { LedgerRecord, LogEntry } from "./types";
import { ReplayWatcher, SCAN_INTERVAL_MS, UPLOAD_PAUSE_MS } from "./watcher";

const T0 = 1_700_000_000_000;
const OLD = T0 - 60_000;
const INITIALIZED = '{"version":1,"initialized":true,"records":{}}';

let entries: LogEntry[];
let tokenCalls: number;
let nextToken: () => Promise<string | null>;

const at = (name: string) => `${REPLAY_FOLDER}/${name}`;
const sha = (text: string) => createHash("sha256").update(text).digest("hex");
const lines = () => entries.map((e) => [e.level, e.text]);
const records = (): Record<string, Partial<LedgerRecord>> => JSON.parse(disk.ledgerText() ?? "null").records;
const writes = () => disk.calls.filter((c) => c === `write_text_file ${LEDGER_PATH}`).length;

function putReplay(name: string, contents: string, mtime = OLD, extra = {}): void {
  disk.putFile(at(name), contents, mtime, extra);
}

function makeWatcher(includeExisting = false): ReplayWatcher {
  const watcher = new ReplayWatcher(
    () => {
      tokenCalls += 1;
      return nextToken();
    },
    (entry) => entries.push(entry),
  );
  watcher.setFolder(REPLAY_FOLDER);
  watcher.setIncludeExisting(includeExisting);
  return watcher;
}

/** Runs one pass to its end, pauses included. */
async function pass(watcher: ReplayWatcher): Promise<void> {
  const done = watcher.runOnce();
  await vi.runAllTimersAsync();
  await done;
}

beforeEach(() => {
  disk.reset();
  service.reset();
  entries = [];
  tokenCalls = 0;
  nextToken = async () => "tok";
  vi.useFakeTimers({ now: T0 });
  disk.addDir(REPLAY_FOLDER);
  // The platform's digest runs off the script thread; a synchronous twin keeps the fake clock in charge.
  vi.spyOn(crypto.subtle, "digest").mockImplementation(async (_algorithm, data) => {
    const view = ArrayBuffer.isView(data) ? data : new Uint8Array(data as ArrayBuffer);
    const digest = createHash("sha256").update(new Uint8Array(view.buffer, view.byteOffset, view.byteLength)).digest();
    return new Uint8Array(digest).buffer;
  });
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("first pass", () => {
  it("records the replays on disk as a baseline, sends nothing and asks no token", async () => {
    putReplay("b.replay", "bbb", OLD + 2);
    putReplay("a.replay", "aa", OLD + 1);
    putReplay("c.replay", "c", OLD + 3);
    const watcher = makeWatcher();
    watcher.startWatching();
    expect(watcher.watching).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    watcher.stopWatching();

    expect(entries.slice(0, 2)).toEqual([
      { at: T0, level: "info", text: "Auto-upload started." },
      { at: T0, level: "info", text: "First run: 3 replay(s) already on disk were left in place. Only new matches will be sent." },
    ]);
    expect(tokenCalls).toBe(0);
    expect(service.uploads).toEqual([]);
    const record = (size: number, modifiedAt: number) =>
      [
        "{",
        '      "digest": null,',
        `      "recordedAt": ${T0},`,
        `      "note": "${BASELINE_NOTE}",`,
        `      "size": ${size},`,
        `      "modifiedAt": ${modifiedAt}`,
        "    }",
      ].join("\n");
    expect(disk.ledgerText()).toBe(
      [
        "{",
        '  "version": 1,',
        '  "initialized": true,',
        '  "records": {',
        `    "a.replay": ${record(2, OLD + 1)},`,
        `    "b.replay": ${record(3, OLD + 2)},`,
        `    "c.replay": ${record(1, OLD + 3)}`,
        "  }",
        "}",
      ].join("\n"),
    );
  });

  it("leaves an existing record alone and counts every listed file", async () => {
    disk.writeLedger('{"version":1,"initialized":false,"records":{"a.replay":{"digest":"x","note":"imported"}}}');
    putReplay("a.replay", "a");
    putReplay("b.replay", "b");
    await pass(makeWatcher());
    expect(lines()).toEqual([["info", "First run: 2 replay(s) already on disk were left in place. Only new matches will be sent."]]);
    expect(records()["a.replay"]).toEqual({ digest: "x", note: "imported" });
    expect(records()["b.replay"].note).toBe(BASELINE_NOTE);
  });

  it("seeds names whose value counts as no record, and keeps any other value", async () => {
    disk.writeLedger('{"version":1,"initialized":false,"records":{"a.replay":null,"b.replay":0,"c.replay":false,"d.replay":"","e.replay":5}}');
    for (const name of ["a", "b", "c", "d", "e"]) putReplay(`${name}.replay`, name);
    await pass(makeWatcher());
    const kept = records();
    expect(Object.keys(kept)).toEqual(["a.replay", "b.replay", "c.replay", "d.replay", "e.replay"]);
    for (const name of ["a", "b", "c", "d"]) expect(kept[`${name}.replay`]).toMatchObject({ digest: null, note: BASELINE_NOTE });
    expect(kept["e.replay"]).toBe(5);
  });

  it("gives every baseline record the one time taken when seeding began, while the clock runs", async () => {
    putReplay("a.replay", "a", OLD + 1);
    putReplay("b.replay", "b", OLD + 2);
    putReplay("c.replay", "c", OLD + 3);
    let clock = T0;
    vi.spyOn(Date, "now").mockImplementation(() => (clock += 7));
    await pass(makeWatcher());
    const times = Object.values(records()).map((record) => record.recordedAt);
    expect(times).toHaveLength(3);
    expect(new Set(times).size).toBe(1);
  });

  it("keeps a damaged ledger's text beside it and says so, once", async () => {
    disk.writeLedger('{"version":1,"initialized":true,"records":{"a.replay":');
    putReplay("a.replay", "a");
    const watcher = makeWatcher();
    await pass(watcher);
    await pass(watcher);
    expect(lines()).toEqual([
      ["warn", "sync-ledger.json could not be read as a ledger; its text was kept in sync-ledger.json.damaged."],
      ["info", "First run: 1 replay(s) already on disk were left in place. Only new matches will be sent."],
    ]);
    expect(disk.files.has(`${LEDGER_PATH}.damaged`)).toBe(true);
    expect(records()["a.replay"].note).toBe(BASELINE_NOTE);
  });

  it("then asks the token once per pass and logs nothing while nothing is new", async () => {
    putReplay("a.replay", "a");
    const watcher = makeWatcher();
    await pass(watcher);
    entries = [];
    const before = writes();
    await pass(watcher);
    await pass(watcher);
    expect(tokenCalls).toBe(2);
    expect(entries).toEqual([]);
    expect(writes()).toBe(before);
  });

  it("with include-existing sends every settled replay, one token, 5 s after each attempt", async () => {
    putReplay("a.replay", "aa", OLD + 1);
    putReplay("b.replay", "bb", OLD + 2);
    putReplay("c.replay", "cc", OLD + 3);
    const times: number[] = [];
    service.answer = (upload) => {
      times.push(Date.now());
      return upload.file.name === "b.replay" ? { status: 200, body: '{"status":"merged","match_guid":"g7"}' } : { status: 200 };
    };
    const watcher = makeWatcher(true);
    await pass(watcher);

    expect(lines()).toEqual([
      ["info", "Folder has 3 replay(s). Existing files will be sent."],
      ["info", `3 candidate(s) in ${REPLAY_FOLDER}`],
      ["ok", "a.replay: uploaded"],
      ["ok", "b.replay: merged: g7"],
      ["ok", "c.replay: uploaded"],
    ]);
    expect(service.names()).toEqual(["a.replay", "b.replay", "c.replay"]);
    expect(service.uploads.map((u) => u.authorization)).toEqual(["Bearer tok", "Bearer tok", "Bearer tok"]);
    expect(times).toEqual([T0, T0 + UPLOAD_PAUSE_MS, T0 + 2 * UPLOAD_PAUSE_MS]);
    expect(tokenCalls).toBe(1);
    expect(records()["b.replay"]).toEqual({ digest: sha("bb"), recordedAt: T0 + UPLOAD_PAUSE_MS, note: "merged: g7", size: 2, modifiedAt: OLD + 2 });
  });
});

describe("candidates", () => {
  it("makes baseline files candidates while include-existing is on, and only until they have another record", async () => {
    putReplay("a.replay", "a");
    const watcher = makeWatcher();
    await pass(watcher);
    watcher.setIncludeExisting(true);
    await pass(watcher);
    await pass(watcher);
    expect(service.names()).toEqual(["a.replay"]);
    expect(records()["a.replay"].note).toBe("imported");
  });

  it("makes a baseline file that the game rewrote a candidate with include-existing off", async () => {
    putReplay("a.replay", "a");
    const watcher = makeWatcher();
    await pass(watcher);
    putReplay("a.replay", "a, longer", OLD + 5);
    await pass(watcher);
    expect(service.names()).toEqual(["a.replay"]);
  });

  it("passes silently over a replay still being written, until it is non-empty, 20 s old and can be opened", async () => {
    disk.writeLedger(INITIALIZED);
    putReplay("new.replay", "", T0);
    const watcher = makeWatcher();
    await pass(watcher);
    putReplay("new.replay", "match", T0, { locked: true });
    await pass(watcher);
    vi.setSystemTime(T0 + 20_000);
    await pass(watcher);
    expect(service.uploads).toEqual([]);
    expect(disk.calls.filter((c) => c.startsWith("read_file"))).toEqual([]);
    putReplay("new.replay", "match", T0);
    await pass(watcher);
    expect(lines()).toEqual([
      ...Array(4).fill(["info", `1 candidate(s) in ${REPLAY_FOLDER}`]),
      ["ok", "new.replay: imported"],
    ]);
    expect(disk.openHandles).toBe(0);
  });

  // A pass lists the folder once; the files ahead of one can hold it up for minutes.
  it.each<[string, "stat" | "close", () => void, string | null]>([
    ["grew after the listing", "stat", () => putReplay("b.replay", "bb, and more", OLD + 1), "bb, and more"],
    ["was touched after the listing", "stat", () => putReplay("b.replay", "cc", OLD + 1), "cc"],
    ["vanished after the listing", "stat", () => disk.remove(at("b.replay")), null],
    ["grew between its last stat and its read", "close", () => putReplay("b.replay", "bb, and more"), "bb, and more"],
  ])("passes silently over a file that %s, and reads it whole at a later pass", async (_label, command, change, sent) => {
    disk.writeLedger(INITIALIZED);
    putReplay("b.replay", "bb");
    disk.afterNext(command, at("b.replay"), change);
    const watcher = makeWatcher();
    await pass(watcher);
    expect(lines()).toEqual([["info", `1 candidate(s) in ${REPLAY_FOLDER}`]]);
    expect(service.uploads).toEqual([]);
    expect(records()).toEqual({});

    await pass(watcher);
    expect(await Promise.all(service.uploads.map((upload) => upload.file.text()))).toEqual(sent === null ? [] : [sent]);
  });

  it("refreshes the record of a file touched without a change of contents, silently, keeping its note", async () => {
    disk.writeLedger(INITIALIZED);
    putReplay("a.replay", "same");
    service.answer = () => ({ status: 200, body: '{"status":"skipped"}' });
    const watcher = makeWatcher();
    await pass(watcher);
    putReplay("a.replay", "same", OLD + 500);
    vi.setSystemTime(T0 + 100_000);
    entries = [];
    await pass(watcher);
    expect(lines()).toEqual([["info", `1 candidate(s) in ${REPLAY_FOLDER}`]]);
    expect(service.uploads).toHaveLength(1);
    expect(records()["a.replay"]).toEqual({ digest: sha("same"), recordedAt: T0 + 100_000, note: "skipped", size: 4, modifiedAt: OLD + 500 });
  });

  it("refreshes a matching digest's record without a note when the old record had none", async () => {
    disk.writeLedger(`{"version":1,"initialized":true,"records":{"a.replay":{"digest":"${sha("same")}","size":1,"modifiedAt":1}}}`);
    putReplay("a.replay", "same");
    await pass(makeWatcher());
    expect(service.uploads).toEqual([]);
    expect(records()["a.replay"]).toEqual({ digest: sha("same"), recordedAt: T0, size: 4, modifiedAt: OLD });
  });

  it("uploads changed contents under a recorded name again and replaces the record", async () => {
    disk.writeLedger(INITIALIZED);
    putReplay("a.replay", "first");
    const watcher = makeWatcher();
    await pass(watcher);
    putReplay("a.replay", "second", OLD + 1);
    await pass(watcher);
    expect(service.names()).toEqual(["a.replay", "a.replay"]);
    expect(records()["a.replay"].digest).toBe(sha("second"));
  });

  it("treats a value that is not a record as no match and replaces it when the file is sent", async () => {
    disk.writeLedger(`{"version":1,"initialized":true,"records":{"a.replay":5,"z.replay":{"digest":"${sha("z")}"}}}`);
    putReplay("a.replay", "a");
    await pass(makeWatcher());
    expect(service.names()).toEqual(["a.replay"]);
    expect(Object.keys(records())).toEqual(["a.replay", "z.replay"]);
    expect(records()["a.replay"].note).toBe("imported");
  });
});

describe("duplicates", () => {
  it.each([
    ["sent", { status: 200 }, true],
    ["refused for good", { status: 200, body: '{"status":"failed","error":"bad file"}' }, true],
    ["to be retried", { status: 503 }, false],
  ])("a copy of a replay %s under a new name", async (_label, answer, duplicate) => {
    disk.writeLedger(INITIALIZED);
    putReplay("orig.replay", "match");
    service.answer = () => answer;
    const watcher = makeWatcher();
    await pass(watcher);
    putReplay("copy.replay", "match", OLD + 1);
    service.uploads = [];
    entries = [];
    await pass(watcher);
    if (duplicate) {
      expect(lines()).toEqual([
        ["info", `1 candidate(s) in ${REPLAY_FOLDER}`],
        ["warn", "copy.replay: already sent under another name"],
      ]);
      expect(service.uploads).toEqual([]);
      expect(records()["copy.replay"]).toEqual({ digest: sha("match"), recordedAt: expect.any(Number), note: "duplicate contents", size: 5, modifiedAt: OLD + 1 });
    } else {
      // The original has no record and is retried too, then the copy is sent as new contents.
      expect(service.names()).toEqual(["orig.replay", "copy.replay"]);
      expect(records()["copy.replay"]).toBeUndefined();
    }
  });

  it.each([
    ["sent", { status: 200, body: '{"status":"imported"}' }, ["one.replay"], "warn"],
    ["refused for good", { status: 404 }, ["one.replay"], "warn"],
    ["to be retried", { status: 500 }, ["one.replay", "two.replay"], "error"],
  ] as const)("two new files with the same contents in one pass, the first %s", async (_label, answer, uploaded, secondLevel) => {
    disk.writeLedger(INITIALIZED);
    putReplay("one.replay", "same", OLD + 1);
    putReplay("two.replay", "same", OLD + 2);
    service.answer = () => answer;
    await pass(makeWatcher());
    expect(service.names()).toEqual(uploaded);
    expect(entries.at(-1)?.level).toBe(secondLevel);
  });
});

describe("upload outcomes", () => {
  it("records a too-large file once, without reading it", async () => {
    disk.writeLedger(INITIALIZED);
    putReplay("big.replay", "x", T0, { size: 41_943_041 });
    const watcher = makeWatcher();
    await pass(watcher);
    await pass(watcher);
    expect(lines()).toEqual([
      ["info", `1 candidate(s) in ${REPLAY_FOLDER}`],
      ["warn", "big.replay: skipped (too large)"],
    ]);
    expect(records()["big.replay"]).toEqual({ digest: null, recordedAt: T0, note: "too large", size: 41_943_041, modifiedAt: T0 });
    expect(disk.calls.filter((c) => c.startsWith("open") || c.startsWith("read_file"))).toEqual([]);
  });

  it("logs a 503 at every pass and records nothing", async () => {
    disk.writeLedger(INITIALIZED);
    putReplay("m.replay", "m");
    service.answer = () => ({ status: 503 });
    const watcher = makeWatcher();
    await pass(watcher);
    await pass(watcher);
    expect(lines().filter(([level]) => level === "error")).toEqual([
      ["error", "m.replay: Upload failed (503)"],
      ["error", "m.replay: Upload failed (503)"],
    ]);
    expect(records()).toEqual({});
    expect(service.uploads).toHaveLength(2);
  });

  it("logs and records a final refusal, and keeps an earlier record when an upload is retried", async () => {
    disk.writeLedger(INITIALIZED);
    putReplay("m.replay", "v1");
    service.answer = () => ({ status: 400, body: '{"error":"not a replay"}' });
    const watcher = makeWatcher();
    await pass(watcher);
    expect(entries.at(-1)).toMatchObject({ level: "error", text: "m.replay: not a replay" });
    expect(records()["m.replay"].note).toBe("not a replay");
    putReplay("m.replay", "v2", OLD + 1);
    service.answer = () => ({ fail: "Could not resolve host: rivodazava.example" });
    await pass(watcher);
    expect(entries.at(-1)).toMatchObject({ level: "error", text: "m.replay: connection failed" });
    expect(records()["m.replay"]).toMatchObject({ digest: sha("v1"), note: "not a replay" });
  });

  it.each<[string, FakeAnswer]>([
    ["to be retried", { status: 503 }],
    ["refused for good", { status: 404 }],
    ["without an answer", { fail: "Could not resolve host: rivodazava.example" }],
    ["unconfirmed", { status: 200, body: "<html>portal</html>" }],
  ])("waits 5 s after an upload %s before the next one", async (_label, first) => {
    disk.writeLedger(INITIALIZED);
    putReplay("a.replay", "a", OLD + 1);
    putReplay("b.replay", "b", OLD + 2);
    const times: number[] = [];
    service.answer = (upload) => {
      times.push(Date.now());
      return upload.file.name === "a.replay" ? first : { status: 200 };
    };
    await pass(makeWatcher());
    expect(service.names()).toEqual(["a.replay", "b.replay"]);
    expect(times).toEqual([T0, T0 + UPLOAD_PAUSE_MS]);
  });

  it("sends a replay once while the data folder cannot be written, and records it when it can", async () => {
    disk.writeLedger(INITIALIZED);
    putReplay("a.replay", "a", OLD + 1);
    const text = `failed to open file at path: ${LEDGER_PATH} with error: Read-only file system`;
    disk.failAlways("write_text_file", LEDGER_PATH, text);
    const watcher = makeWatcher();
    await pass(watcher);
    await pass(watcher);
    putReplay("b.replay", "b", OLD + 2);
    await pass(watcher);
    await pass(watcher);
    expect(service.names()).toEqual(["a.replay", "b.replay"]);
    expect(disk.ledgerText()).toBe(INITIALIZED);
    expect(lines()).toEqual([
      ["info", `1 candidate(s) in ${REPLAY_FOLDER}`],
      ["ok", "a.replay: imported"],
      ["error", `Scan failed: ${text}`],
      ["info", `1 candidate(s) in ${REPLAY_FOLDER}`],
      ["ok", "b.replay: imported"],
      ["error", `Scan failed: ${text}`],
    ]);

    disk.stopFailing();
    await pass(watcher);
    await pass(watcher);
    expect(service.names()).toEqual(["a.replay", "b.replay"]);
    expect(Object.keys(records())).toEqual(["a.replay", "b.replay"]);
    expect(records()["b.replay"]).toMatchObject({ digest: sha("b"), note: "imported" });
  });

  it("refreshes a token the service refused once, before the next upload, and sends the rest with the new one", async () => {
    disk.writeLedger(INITIALIZED);
    putReplay("a.replay", "a", OLD + 1);
    putReplay("b.replay", "b", OLD + 2);
    const tokens = ["revoked", "renewed"];
    nextToken = async () => tokens[Math.min(tokenCalls - 1, 1)];
    service.answer = (upload) => (upload.authorization === "Bearer revoked" ? { status: 401, body: '{"error":"Token revoked."}' } : { status: 200 });
    const watcher = makeWatcher();
    await pass(watcher);
    expect(lines()).toEqual([
      ["info", `2 candidate(s) in ${REPLAY_FOLDER}`],
      ["error", "a.replay: Token revoked."],
      ["ok", "b.replay: uploaded"],
    ]);
    expect(service.refusedTokens).toEqual(["revoked"]);
    expect(tokenCalls).toBe(2);

    await pass(watcher);
    expect(service.uploads.map((upload) => [upload.file.name, upload.authorization])).toEqual([
      ["a.replay", "Bearer revoked"],
      ["b.replay", "Bearer renewed"],
      ["a.replay", "Bearer renewed"],
    ]);
    expect(service.refusedTokens).toEqual(["revoked"]);
  });

  it.each<[string, string | null, number]>([
    ["a 401 to an upload without a token", null, 401],
    ["a 403", "tok", 403],
  ])("asks no new token after %s", async (_label, token, status) => {
    disk.writeLedger(INITIALIZED);
    putReplay("a.replay", "a", OLD + 1);
    putReplay("b.replay", "b", OLD + 2);
    nextToken = async () => token;
    service.answer = () => ({ status });
    await pass(makeWatcher());
    expect(service.names()).toEqual(["a.replay", "b.replay"]);
    expect(tokenCalls).toBe(1);
    expect(service.refusedTokens).toEqual([]);
  });

  it("sends without credentials when there is no token", async () => {
    disk.writeLedger(INITIALIZED);
    putReplay("m.replay", "m");
    nextToken = async () => null;
    await pass(makeWatcher());
    expect(service.uploads[0].authorization).toBeNull();
  });
});

describe("timer", () => {
  it("runs a pass at once and then every 12 s, dropping ticks that fall into a pass", async () => {
    disk.writeLedger(INITIALIZED);
    for (const name of ["a", "b", "c"]) putReplay(`${name}.replay`, name);
    const watcher = makeWatcher();
    watcher.startWatching();
    // The first pass lasts 15 s (three pauses): the tick at 12 s is dropped.
    await vi.advanceTimersByTimeAsync(SCAN_INTERVAL_MS * 2 - 1);
    expect(tokenCalls).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(tokenCalls).toBe(2);
    watcher.stopWatching();
    expect(service.uploads).toHaveLength(3);
  });

  it("lets a stopped pass finish, and a start during it waits for the first tick", async () => {
    disk.writeLedger(INITIALIZED);
    putReplay("a.replay", "a", OLD + 1);
    putReplay("b.replay", "b", OLD + 2);
    const watcher = makeWatcher();
    watcher.startWatching();
    await vi.advanceTimersByTimeAsync(1000);
    watcher.stopWatching();
    expect(watcher.watching).toBe(false);
    await vi.advanceTimersByTimeAsync(5000);
    expect(service.names()).toEqual(["a.replay", "b.replay"]);

    watcher.startWatching();
    watcher.startWatching();
    await vi.advanceTimersByTimeAsync(SCAN_INTERVAL_MS - 1);
    expect(tokenCalls).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(tokenCalls).toBe(2);
    watcher.stopWatching();
    watcher.stopWatching();
    expect(lines()).toEqual([
      ["info", "Auto-upload started."],
      ["info", `2 candidate(s) in ${REPLAY_FOLDER}`],
      ["ok", "a.replay: imported"],
      ["info", "Auto-upload stopped."],
      ["ok", "b.replay: imported"],
      ["info", "Auto-upload started."],
      ["info", "Auto-upload stopped."],
    ]);
  });

  it("gives back at once from runOnce while a pass is under way", async () => {
    disk.writeLedger(INITIALIZED);
    putReplay("a.replay", "a");
    const watcher = makeWatcher();
    const first = watcher.runOnce();
    await vi.advanceTimersByTimeAsync(1);
    let second = false;
    void watcher.runOnce().then(() => (second = true));
    await Promise.resolve();
    await Promise.resolve();
    expect(second).toBe(true);
    await vi.runAllTimersAsync();
    await first;
    expect(tokenCalls).toBe(1);
  });

  it("logs a missing folder at every pass and goes on", async () => {
    disk.reset();
    const watcher = makeWatcher();
    watcher.startWatching();
    await vi.advanceTimersByTimeAsync(SCAN_INTERVAL_MS * 2);
    watcher.stopWatching();
    expect(lines()).toEqual([
      ["info", "Auto-upload started."],
      ...Array(3).fill(["error", `Replay folder not found: ${REPLAY_FOLDER}`]),
      ["info", "Auto-upload stopped."],
    ]);
  });

  it("logs a pass without a folder", async () => {
    const watcher = makeWatcher();
    watcher.setFolder("");
    await pass(watcher);
    expect(lines()).toEqual([["error", "No folder selected."]]);
  });
});

describe("failures end the pass", () => {
  it.each<[string, unknown, string]>([
    ["a refresh without answer, as the shell reports it", "Could not resolve host: rivodazava.example", "Scan failed: Could not resolve host: rivodazava.example"],
    ["a refresh without answer, outside the shell", new TypeError("Failed to fetch"), "Scan failed: Failed to fetch"],
  ])("%s, before any file", async (_label, failure, text) => {
    disk.writeLedger(INITIALIZED);
    putReplay("a.replay", "a");
    nextToken = () => Promise.reject(failure);
    await pass(makeWatcher());
    expect(lines()).toEqual([["error", text]]);
    expect(disk.calls.filter((c) => c.startsWith("read_file") || c.startsWith("open"))).toEqual([]);
    expect(service.uploads).toEqual([]);
  });

  it("does not overwrite a ledger that exists but cannot be read", async () => {
    const stored = `{"version":1,"initialized":true,"records":{"a.replay":{"digest":"${sha("a")}","note":"imported"}}}`;
    disk.writeLedger(stored);
    putReplay("a.replay", "a");
    putReplay("b.replay", "b");
    const text = `failed to read file as text at path: ${LEDGER_PATH} with error: Input/output error`;
    disk.failNext("read_text_file", LEDGER_PATH, text);
    const watcher = makeWatcher();
    await pass(watcher);
    expect(lines()).toEqual([["error", `Scan failed: ${text}`]]);
    expect(disk.ledgerText()).toBe(stored);
    expect(writes()).toBe(0);
    expect(service.uploads).toEqual([]);
    expect(tokenCalls).toBe(0);
  });

  it("holds the record of an upload whose save failed and writes it at the next save, without sending the file again", async () => {
    disk.writeLedger(INITIALIZED);
    putReplay("a.replay", "a", OLD + 1);
    putReplay("b.replay", "b", OLD + 2);
    const text = `failed to write bytes to file at path: ${LEDGER_PATH} with error: No space left on device`;
    disk.failNext("write_text_file", LEDGER_PATH, text);
    const watcher = makeWatcher();
    await pass(watcher);
    expect(lines()).toEqual([
      ["info", `2 candidate(s) in ${REPLAY_FOLDER}`],
      ["ok", "a.replay: imported"],
      ["error", `Scan failed: ${text}`],
    ]);
    expect(service.names()).toEqual(["a.replay"]);
    expect(disk.ledgerText()).toBe(INITIALIZED);
    await pass(watcher);
    expect(service.names()).toEqual(["a.replay", "b.replay"]);
    expect(Object.keys(records())).toEqual(["a.replay", "b.replay"]);
    expect(records()["a.replay"]).toEqual({ digest: sha("a"), recordedAt: T0, note: "imported", size: 1, modifiedAt: OLD + 1 });
  });

  it("ends the pass when a listed file vanished before its stat", async () => {
    disk.writeLedger(INITIALIZED);
    putReplay("a.replay", "a");
    const text = `failed to get metadata of path: ${at("a.replay")} with error: No such file or directory`;
    disk.failNext("stat", at("a.replay"), text);
    const watcher = makeWatcher();
    await pass(watcher);
    await pass(watcher);
    expect(lines()).toEqual([
      ["error", `Scan failed: ${text}`],
      ["info", `1 candidate(s) in ${REPLAY_FOLDER}`],
      ["ok", "a.replay: imported"],
    ]);
  });

  it("passes over a file whose read fails and tries it at the next pass", async () => {
    disk.writeLedger(INITIALIZED);
    putReplay("a.replay", "a");
    disk.failNext("read_file", at("a.replay"), `failed to open file at path: ${at("a.replay")} with error: Permission denied`);
    const watcher = makeWatcher();
    await pass(watcher);
    expect(lines()).toEqual([["info", `1 candidate(s) in ${REPLAY_FOLDER}`]]);
    await pass(watcher);
    expect(service.names()).toEqual(["a.replay"]);
  });
});
