import { beforeEach, describe, expect, it, vi } from "vitest";
import { disk, LEDGER_PATH, APP_LOCAL_DATA } from "../testing/fakeShellModule";

vi.mock("../shell", () => import("../testing/fakeShellModule"));

import {
  BASELINE_NOTE,
  emptyLedger,
  formatLedger,
  isBaselineRecord,
  ledgerDigests,
  loadLedger,
  makeRecord,
  parseLedger,
  recordMatches,
  saveLedger,
  setRecord,
} from "./ledger";
import type { ReplayFile } from "./types";
import { JsonObject, readJson, toPlain, writeJson } from "../service/jsonText";

const DIGEST_A = "a".repeat(64);
const DIGEST_B = "b".repeat(64);

function file(name: string, size: number, modifiedAt: number): ReplayFile {
  return { name, path: `/replays/${name}`, size, modifiedAt };
}

beforeEach(() => {
  disk.reset();
  vi.useRealTimers();
});

describe("parseLedger", () => {
  const empty = { version: 1, initialized: false, records: {} };
  // The deeply nested file takes seconds to refuse, and more on a busy machine: hence the longer limit.
  it.each([
    ["not JSON", "{oops", empty],
    ["nested deeper than a reader can go", `{"version":1,"initialized":true,"records":{"a":${"[".repeat(200000)}${"]".repeat(200000)}}}`, empty],
    ["an empty text", "", empty],
    ["an empty object", "{}", empty],
    ["JSON null", "null", empty],
    ["a list", "[]", empty],
    ["a number", "1", empty],
    ["version as a text", '{"version":"1","initialized":true,"records":{}}', empty],
    ["version 2", '{"version":2,"initialized":true,"records":{}}', empty],
    ["version missing", '{"initialized":true,"records":{}}', empty],
    ["records a list", '{"version":1,"initialized":true,"records":[]}', empty],
    ["records null", '{"version":1,"initialized":true,"records":null}', empty],
    ["records a text", '{"version":1,"initialized":true,"records":"x"}', empty],
    ["records missing", '{"version":1,"initialized":true}', empty],
    ["empty records, initialized", '{"version":1,"initialized":true,"records":{}}', { version: 1, initialized: true, records: {} }],
    ["initialized missing", '{"version":1,"records":{}}', empty],
    ["initialized null", '{"version":1,"initialized":null,"records":{}}', empty],
    ["initialized 0", '{"version":1,"initialized":0,"records":{}}', empty],
    ["initialized empty text", '{"version":1,"initialized":"","records":{}}', empty],
    ["initialized 1", '{"version":1,"initialized":1,"records":{}}', { version: 1, initialized: true, records: {} }],
    ["initialized a text", '{"version":1,"initialized":"no","records":{}}', { version: 1, initialized: true, records: {} }],
    ["initialized a list", '{"version":1,"initialized":[],"records":{}}', { version: 1, initialized: true, records: {} }],
    ["initialized an object", '{"version":1,"initialized":{},"records":{}}', { version: 1, initialized: true, records: {} }],
    [
      "records kept as read, other members dropped",
      '{"extra":true,"version":1,"initialized":false,"records":{"b.replay":5,"a.replay":{"note":"x","digest":null}}}',
      { version: 1, initialized: false, records: { "b.replay": 5, "a.replay": { note: "x", digest: null } } },
    ],
  ])("%s", (_label, text, expected) => {
    // Once as given, once in the two-space layout the program writes, which is read another way.
    let twoSpace = text;
    try {
      twoSpace = JSON.stringify(JSON.parse(text), null, 2);
    } catch {
      // not JSON: one reading only
    }
    for (const form of new Set([text, twoSpace])) {
      const ledger = parseLedger(form);
      expect({ ...ledger, records: Object.fromEntries(ledger.records) }).toEqual(expected);
      expect([...ledger.records.keys()]).toEqual(Object.keys(expected.records));
      expect(Object.keys(ledger)).toEqual(["version", "initialized", "records"]);
    }
  }, 30_000);

  // Two-space files as the program writes them, some of which JSON.parse would change.
  it.each([
    ["records as the program makes them", '{"b.replay":{"digest":null,"recordedAt":1,"note":"imported","size":2,"modifiedAt":3},"a.replay":0}'],
    ["a record named __proto__", '{"__proto__":{"size":1}}'],
    ["names that look like whole numbers", '{"b":1,"10":2,"2":{"1":3,"0":4}}'],
    ["a whole number JSON.parse would round", '{"a":{"size":12345678901234567890,"x":[1.5,-2]}}'],
  ])("reads a two-space file with %s and writes it back as it was", (_label, records) => {
    const text = writeJson(readJson(`{"version":1,"initialized":true,"records":${records}}`), { indent: "  " });
    const ledger = parseLedger(text);
    expect(formatLedger(ledger)).toBe(text);
    expect(ledger.initialized).toBe(true);
    expect(Object.fromEntries(ledger.records)).toEqual(toPlain(readJson(records)));
    expect([...ledger.records.keys()]).toEqual([...(readJson(records) as JsonObject).members.keys()]);
  });
  it.each([
    ["a hand-edited file", '{"a":{"size":1e3,"recordedAt":1.50,"note":"x","modifiedAt":-0,"z":[2E-3,-1.5e+1]}}'],
    ["a file in the layout the program writes", '{"a":{"size":1e+21,"recordedAt":1e-7}}'],
  ])("writes the numbers of %s back in plain decimal, all else as read", (_label, records) => {
    const text = writeJson(readJson(`{"version":1,"initialized":true,"records":${records}}`), { indent: "  " });
    const plain = records
      .replace("1e3", "1000")
      .replace("1.50", "1.5")
      .replace("-0", "0")
      .replace("2E-3", "0.002")
      .replace("-1.5e+1", "-15")
      .replace("1e+21", "1000000000000000000000")
      .replace("1e-7", "0.0000001");
    expect(formatLedger(parseLedger(text))).toBe(writeJson(readJson(`{"version":1,"initialized":true,"records":${plain}}`), { indent: "  " }));
  });
});

describe("loadLedger", () => {
  it("gives an empty ledger when there is no file, without reading", async () => {
    expect(await loadLedger()).toEqual(emptyLedger());
    expect(disk.calls).toEqual([`exists ${LEDGER_PATH}`]);
  });

  it("reads the file in the program's own data folder", async () => {
    disk.writeLedger('{"version":1,"initialized":true,"records":{"a.replay":{"digest":null}}}');
    expect(await loadLedger()).toEqual({ version: 1, initialized: true, records: new Map([["a.replay", { digest: null }]]) });
  });

  it.each([
    ["exists", "unknown path"],
    ["read_text_file", `failed to open file at path: ${LEDGER_PATH} with error: Permission denied`],
  ] as const)("raises the shell's text when %s fails, so an unreadable ledger is never taken for empty", async (command, text) => {
    disk.writeLedger('{"version":1,"initialized":true,"records":{}}');
    disk.failNext(command, LEDGER_PATH, text);
    await expect(loadLedger()).rejects.toBe(text);
  });
});

describe("saveLedger", () => {
  it("creates the folder and writes an empty ledger with records as an empty pair of braces", async () => {
    await saveLedger(emptyLedger());
    expect(disk.calls).toEqual([
      "resolve_directory AppLocalData",
      `mkdir ${APP_LOCAL_DATA}`,
      `write_text_file ${LEDGER_PATH}`,
    ]);
    expect(disk.ledgerText()).toBe('{\n  "version": 1,\n  "initialized": false,\n  "records": {}\n}');
  });

  it("writes records in the order their names entered, each with its five members", async () => {
    const ledger = emptyLedger();
    ledger.initialized = true;
    setRecord(ledger, "old.replay", { digest: null, recordedAt: 1700000000000, note: BASELINE_NOTE, size: 10, modifiedAt: 0 });
    setRecord(ledger, "Old.replay", { digest: DIGEST_A, recordedAt: 1700000000001, note: "imported", size: 11, modifiedAt: 5 });
    await saveLedger(ledger);
    expect(disk.ledgerText()).toBe(
      [
        "{",
        '  "version": 1,',
        '  "initialized": true,',
        '  "records": {',
        '    "old.replay": {',
        '      "digest": null,',
        '      "recordedAt": 1700000000000,',
        '      "note": "present before watching started",',
        '      "size": 10,',
        '      "modifiedAt": 0',
        "    },",
        '    "Old.replay": {',
        `      "digest": "${DIGEST_A}",`,
        '      "recordedAt": 1700000000001,',
        '      "note": "imported",',
        '      "size": 11,',
        '      "modifiedAt": 5',
        "    }",
        "  }",
        "}",
      ].join("\n"),
    );
  });

  it("keeps read records as read, a replaced name in its place, and puts a new name last", async () => {
    disk.writeLedger(
      '{"records":{"a.replay":{"size":1,"note":"kept order"},"n.replay":7,"c.replay":{"digest":null}},"initialized":1,"version":1,"junk":[1]}',
    );
    const ledger = await loadLedger();
    setRecord(ledger, "a.replay", { digest: DIGEST_B, recordedAt: 2, note: 'say "hi"\\\n', size: 3, modifiedAt: 4 });
    setRecord(ledger, "Ünïcode €.replay", { digest: null, recordedAt: 5, note: "too large", size: 6, modifiedAt: 7 });
    await saveLedger(ledger);
    const expected = [
      "{",
      '  "version": 1,',
      '  "initialized": true,',
      '  "records": {',
      '    "a.replay": {',
      `      "digest": "${DIGEST_B}",`,
      '      "recordedAt": 2,',
      '      "note": "say \\"hi\\"\\\\\\n",',
      '      "size": 3,',
      '      "modifiedAt": 4',
      "    },",
      '    "n.replay": 7,',
      '    "c.replay": {',
      '      "digest": null',
      "    },",
      '    "Ünïcode €.replay": {',
      '      "digest": null,',
      '      "recordedAt": 5,',
      '      "note": "too large",',
      '      "size": 6,',
      '      "modifiedAt": 7',
      "    }",
      "  }",
      "}",
    ].join("\n");
    // Byte for byte: UTF-8, characters outside ASCII written as themselves, no newline at the end.
    expect(disk.files.get(LEDGER_PATH)?.bytes).toEqual(new TextEncoder().encode(expected));
  });

  it("writes back a record it did not replace as it was read: names and members in file order, numbers in plain decimal", async () => {
    disk.writeLedger(
      '{"version":1,"initialized":true,"records":{"z.replay":{"size":1.0,"7":"seven","modifiedAt":12345678901234567890,"digest":null},"20":{"note":"x"},"3":5,"new.replay":1}}',
    );
    const ledger = await loadLedger();
    setRecord(ledger, "new.replay", { digest: null, recordedAt: 1, note: "too large", size: 2, modifiedAt: 3 });
    await saveLedger(ledger);
    expect(disk.ledgerText()).toBe(
      [
        "{",
        '  "version": 1,',
        '  "initialized": true,',
        '  "records": {',
        '    "z.replay": {',
        '      "size": 1,',
        '      "7": "seven",',
        '      "modifiedAt": 12345678901234567890,',
        '      "digest": null',
        "    },",
        '    "20": {',
        '      "note": "x"',
        "    },",
        '    "3": 5,',
        '    "new.replay": {',
        '      "digest": null,',
        '      "recordedAt": 1,',
        '      "note": "too large",',
        '      "size": 2,',
        '      "modifiedAt": 3',
        "    }",
        "  }",
        "}",
      ].join("\n"),
    );
  });

  it("escapes a lone surrogate in a name, which UTF-8 could not carry, so the name reads back unchanged", async () => {
    const ledger = emptyLedger();
    setRecord(ledger, "bad\ud800.replay", { digest: null, recordedAt: 1, note: "too large", size: 2, modifiedAt: 3 });
    await saveLedger(ledger);
    expect(disk.ledgerText()).toContain('"bad\\ud800.replay": {');
    expect([...(await loadLedger()).records.keys()]).toEqual(["bad\ud800.replay"]);
  });

  it.each([
    ["resolve_directory", "AppLocalData", "unknown path"],
    ["mkdir", APP_LOCAL_DATA, `failed to create directory at path: ${APP_LOCAL_DATA} with error: Permission denied`],
    ["write_text_file", LEDGER_PATH, `failed to write bytes to file at path: ${LEDGER_PATH} with error: No space left on device`],
  ] as const)("raises the shell's text when %s fails and writes nothing after it", async (command, path, text) => {
    disk.failNext(command, path, text);
    await expect(saveLedger(emptyLedger())).rejects.toBe(text);
    expect(disk.calls.at(-1)).toBe(`${command} ${path}`);
  });
});

describe("a ledger that exists but reads as empty", () => {
  const DAMAGED_PATH = `${APP_LOCAL_DATA}/sync-ledger.json.damaged`;
  const written = () => disk.calls.filter((call) => call.startsWith("write_text_file"));

  it.each([
    ["not JSON", '{"version":1,"initialized":true,"records":{"a.replay":{"digest":"ab'],
    ["an empty file", ""],
    ["another version", '{"version":2,"records":{}}'],
    ["records not an object", '{"version":1,"initialized":true,"records":[]}'],
  ])("%s: its text is kept beside it, once, before the first write replaces it", async (_label, text) => {
    disk.writeLedger(text);
    disk.putFile(DAMAGED_PATH, "an older copy", 0);
    const ledger = await loadLedger();
    expect(ledger).toEqual(emptyLedger());
    await saveLedger(ledger);
    await saveLedger(ledger);
    expect(written()).toEqual([`write_text_file ${DAMAGED_PATH}`, `write_text_file ${LEDGER_PATH}`, `write_text_file ${LEDGER_PATH}`]);
    expect(new TextDecoder().decode(disk.files.get(DAMAGED_PATH)?.bytes)).toBe(text);
    expect(disk.ledgerText()).toBe(formatLedger(emptyLedger()));
  });

  it("is not replaced when its copy cannot be written", async () => {
    disk.writeLedger("{oops");
    const text = `failed to open file at path: ${DAMAGED_PATH} with error: Permission denied`;
    disk.failNext("write_text_file", DAMAGED_PATH, text);
    await expect(saveLedger(await loadLedger())).rejects.toBe(text);
    expect(disk.ledgerText()).toBe("{oops");
  });

  it.each([
    ["a ledger that reads", '{"version":1,"initialized":false,"records":{}}'],
    ["no file", undefined],
  ])("%s: nothing is copied", async (_label, text) => {
    if (text !== undefined) disk.writeLedger(text);
    await saveLedger(await loadLedger());
    expect(written()).toEqual([`write_text_file ${LEDGER_PATH}`]);
  });
});

describe("records", () => {
  const f = file("m.replay", 100, 5000);

  it.each([
    ["no record", undefined, false, false],
    ["null", null, false, false],
    ["a number", 5, false, false],
    ["a list", [100, 5000], false, false],
    ["same size and time", { digest: DIGEST_A, size: 100, modifiedAt: 5000 }, true, false],
    ["other size", { digest: DIGEST_A, size: 101, modifiedAt: 5000 }, false, false],
    ["other time", { digest: DIGEST_A, size: 100, modifiedAt: 5001 }, false, false],
    ["size as a text", { digest: DIGEST_A, size: "100", modifiedAt: 5000 }, false, false],
    ["time missing", { digest: DIGEST_A, size: 100 }, false, false],
    ["baseline", { digest: null, note: BASELINE_NOTE, size: 100, modifiedAt: 5000 }, true, true],
    ["baseline note, digest missing", { note: BASELINE_NOTE, size: 100, modifiedAt: 5000 }, true, false],
    ["baseline note, digest set", { digest: DIGEST_A, note: BASELINE_NOTE, size: 100, modifiedAt: 5000 }, true, false],
    ["too large", { digest: null, note: "too large", size: 100, modifiedAt: 5000 }, true, false],
    ["baseline note in other case", { digest: null, note: "Present before watching started" }, false, false],
  ])("%s: matches %s, baseline %s", (_label, record, matches, baseline) => {
    expect(recordMatches(record, f)).toBe(matches);
    expect(isBaselineRecord(record)).toBe(baseline);
  });

  it("knows only digests that are non-empty texts of record objects", () => {
    const ledger = parseLedger(
      JSON.stringify({
        version: 1,
        initialized: true,
        records: {
          "a.replay": { digest: DIGEST_A },
          "b.replay": { digest: DIGEST_A },
          "c.replay": { digest: DIGEST_B, note: "duplicate contents" },
          "d.replay": { digest: null },
          "e.replay": { digest: "" },
          "f.replay": { digest: 7 },
          "g.replay": DIGEST_A.replace(/a/g, "c"),
          "h.replay": null,
        },
      }),
    );
    expect([...ledgerDigests(ledger)].sort()).toEqual([DIGEST_A, DIGEST_B]);
  });

  it("makes a record with the current time and the file's size and time", () => {
    vi.useFakeTimers({ now: 1700000000123 });
    expect(makeRecord(file("x.replay", 9, 77), DIGEST_A, "imported")).toEqual({
      digest: DIGEST_A,
      recordedAt: 1700000000123,
      note: "imported",
      size: 9,
      modifiedAt: 77,
    });
  });

  it("keeps names that differ only in case apart", () => {
    const ledger = emptyLedger();
    setRecord(ledger, "Match.replay", makeRecord(file("Match.replay", 1, 1), DIGEST_A, "imported"));
    setRecord(ledger, "match.replay", makeRecord(file("match.replay", 2, 2), DIGEST_B, "merged"));
    expect([...ledger.records.keys()]).toEqual(["Match.replay", "match.replay"]);
    expect(recordMatches(ledger.records.get("Match.replay"), file("Match.replay", 1, 1))).toBe(true);
    expect(recordMatches(ledger.records.get("match.replay"), file("match.replay", 1, 1))).toBe(false);
  });
});
