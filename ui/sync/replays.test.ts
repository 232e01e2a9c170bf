import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { disk, LOCAL_DATA, REPLAY_FOLDER } from "../testing/fakeShellModule";

vi.mock("../shell", () => import("../testing/fakeShellModule"));

import {
  MAX_REPLAY_BYTES,
  canOpenForRead,
  isSettled,
  isTooLarge,
  listReplays,
  mapBounded,
  readReplay,
  replayFolderPath,
  sha256Hex,
} from "./replays";

const NOW = 1_700_000_000_000;
const at = (name: string) => `${REPLAY_FOLDER}/${name}`;

beforeEach(() => {
  disk.reset();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("replayFolderPath", () => {
  it("joins the local data folder with the game's folder names in one join", async () => {
    expect(await replayFolderPath()).toBe(`${LOCAL_DATA}/Brenn/Saved/Demos`);
    expect(disk.calls).toEqual(["resolve_directory LocalData", `join ${LOCAL_DATA} Brenn Saved Demos`]);
  });

  it("raises the shell's failure unchanged", async () => {
    disk.failNext("resolve_directory", "LocalData", "unknown path");
    await expect(replayFolderPath()).rejects.toBe("unknown path");
  });
});

describe("listReplays", () => {
  it("gives an empty list for a folder that does not exist, without listing it", async () => {
    expect(await listReplays(REPLAY_FOLDER)).toEqual([]);
    expect(disk.calls).toEqual([`exists ${REPLAY_FOLDER}`]);
  });

  it("takes direct files ending in .replay in any case, oldest first", async () => {
    disk.putFile(at("c.replay"), "ccc", NOW - 1000);
    disk.putFile(at("A.REPLAY"), "a", NOW - 3000);
    disk.putFile(at("x.replay.bak"), "x", NOW - 9000);
    disk.putFile(at("notes.txt"), "n", NOW - 9000);
    disk.addDir(at("y.replay"));
    disk.putFile(at("old/z.replay"), "z", NOW - 9000);
    disk.putFile(at("b.RePlay"), "bb", NOW - 2000);
    expect(await listReplays(REPLAY_FOLDER)).toEqual([
      { name: "A.REPLAY", path: at("A.REPLAY"), size: 1, modifiedAt: NOW - 3000 },
      { name: "b.RePlay", path: at("b.RePlay"), size: 2, modifiedAt: NOW - 2000 },
      { name: "c.replay", path: at("c.replay"), size: 3, modifiedAt: NOW - 1000 },
    ]);
    // Only replays are stated; the others cost nothing beyond the listing.
    expect(disk.calls.filter((c) => c.startsWith("stat "))).toEqual([
      `stat ${at("c.replay")}`,
      `stat ${at("A.REPLAY")}`,
      `stat ${at("b.RePlay")}`,
    ]);
  });

  it("keeps the listing's order for equal times and puts files without a time first", async () => {
    disk.putFile(at("late.replay"), "l", NOW);
    disk.putFile(at("same-1.replay"), "1", NOW - 5000);
    disk.putFile(at("no-time.replay"), "n", null);
    disk.putFile(at("same-2.replay"), "2", NOW - 5000);
    disk.putFile(at("same-3.replay"), "3", NOW - 5000);
    const files = await listReplays(REPLAY_FOLDER);
    expect(files.map((f) => [f.name, f.modifiedAt])).toEqual([
      ["no-time.replay", 0],
      ["same-1.replay", NOW - 5000],
      ["same-2.replay", NOW - 5000],
      ["same-3.replay", NOW - 5000],
      ["late.replay", NOW],
    ]);
  });

  it("keeps the listing's order for equal times in a folder larger than the scan's bound", async () => {
    const names = Array.from({ length: 40 }, (_, i) => `m-${String(39 - i).padStart(2, "0")}.replay`);
    for (const name of names) disk.putFile(at(name), "x", NOW - 60_000);
    expect((await listReplays(REPLAY_FOLDER)).map((f) => f.name)).toEqual(names);
  });

  it("raises when a listed file vanished before its stat", async () => {
    disk.putFile(at("gone.replay"), "g", NOW);
    const text = `failed to get metadata of path: ${at("gone.replay")} with error: No such file or directory`;
    disk.failNext("stat", at("gone.replay"), text);
    await expect(listReplays(REPLAY_FOLDER)).rejects.toBe(text);
  });
});

describe("mapBounded", () => {
  // Work on numbered items whose every call waits until the test settles it.
  function controlledWork() {
    const pending = new Map<number, { resolve: (value: string) => void; reject: (failure: unknown) => void }>();
    const started: number[] = [];
    let running = 0;
    let peak = 0;
    const work = (item: number) =>
      new Promise<string>((resolve, reject) => {
        started.push(item);
        peak = Math.max(peak, ++running);
        const settle = <A,>(done: (a: A) => void) => (a: A) => {
          running -= 1;
          pending.delete(item);
          done(a);
        };
        pending.set(item, { resolve: settle(resolve), reject: settle(reject) });
      });
    return { work, pending, started, peak: () => peak };
  }
  const turn = () => new Promise((resolve) => setTimeout(resolve, 0));
  const items = Array.from({ length: 10 }, (_, i) => i);

  it("gives the results in the items' order, never more than the limit under way", async () => {
    const w = controlledWork();
    const result = mapBounded(items, 3, w.work);
    await turn();
    expect(w.started).toEqual([0, 1, 2]);
    // Finish the latest started first, so completion order is the reverse of the items'.
    while (w.pending.size > 0) {
      const last = Math.max(...w.pending.keys());
      w.pending.get(last)!.resolve(`r${last}`);
      await turn();
    }
    expect(await result).toEqual(items.map((i) => `r${i}`));
    expect(w.started).toEqual(items);
    expect(w.peak()).toBe(3);
  });

  it.each([
    ["the only failure", [[1, "one"]], "one"],
    ["the earliest item's failure, though a later one failed first", [[2, "two"], [0, "zero"]], "zero"],
  ] as const)("after a failure starts nothing new, waits for the rest, and raises %s", async (_label, failures, raised) => {
    const w = controlledWork();
    let settled = false;
    const result = mapBounded(items, 3, w.work).finally(() => void (settled = true));
    result.catch(() => {});
    await turn();
    for (const [item, text] of failures) {
      w.pending.get(item)!.reject(text);
      await turn();
    }
    expect(settled).toBe(false);
    for (const [item, call] of [...w.pending]) call.resolve(`r${item}`);
    await expect(result).rejects.toBe(raised);
    expect(w.started).toEqual([0, 1, 2]);
  });
});

describe("isSettled", () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: NOW });
  });

  it.each([
    ["an empty file, however old", 0, 0, false, false],
    ["modified 19,999 ms ago", 10, NOW - 19_999, false, false],
    ["modified 20,000 ms ago", 10, NOW - 20_000, false, true],
    ["without a modification time", 10, 0, false, true],
    ["modified 60 s in the future", 10, NOW + 60_000, false, false],
    ["old enough but held open by the game", 10, NOW - 60_000, true, false],
  ])("%s", async (_label, size, mtime, locked, settled) => {
    disk.putFile(at("m.replay"), new Uint8Array(size), mtime, { locked });
    expect(await isSettled(at("m.replay"), size, mtime)).toBe(settled);
    expect(disk.openHandles).toBe(0);
  });

  it("tries no open before the size and age tests pass", async () => {
    disk.putFile(at("m.replay"), "x", NOW);
    await isSettled(at("m.replay"), 0, 0);
    await isSettled(at("m.replay"), 1, NOW);
    expect(disk.calls).toEqual([]);
  });

  it("settles a file from the future 20 s after its time", async () => {
    const mtime = NOW + 60_000;
    disk.putFile(at("m.replay"), "x", mtime);
    vi.setSystemTime(NOW + 79_999);
    expect(await isSettled(at("m.replay"), 1, mtime)).toBe(false);
    vi.setSystemTime(NOW + 80_000);
    expect(await isSettled(at("m.replay"), 1, mtime)).toBe(true);
  });
});

describe("canOpenForRead", () => {
  it("opens and closes a readable file", async () => {
    disk.putFile(at("m.replay"), "x", NOW);
    expect(await canOpenForRead(at("m.replay"))).toBe(true);
    expect(disk.calls).toEqual([`open ${at("m.replay")}`, `close ${at("m.replay")}`]);
    expect(disk.openHandles).toBe(0);
  });

  it.each([
    ["a missing file", () => {}],
    ["a locked file", () => disk.putFile(at("m.replay"), "x", NOW, { locked: true })],
    ["a refused path", () => disk.failNext("open", at("m.replay"), `forbidden path: ${at("m.replay")}`)],
    [
      "a failed close",
      () => {
        disk.putFile(at("m.replay"), "x", NOW);
        disk.failNext("close", at("m.replay"), "The resource id 7 is invalid.");
      },
    ],
  ])("gives false for %s, silently", async (_label, arrange) => {
    arrange();
    expect(await canOpenForRead(at("m.replay"))).toBe(false);
  });
});

describe("readReplay", () => {
  it("gives the whole file, and raises a failed read unchanged", async () => {
    disk.putFile(at("m.replay"), new Uint8Array([0, 1, 255]), NOW);
    expect(await readReplay(at("m.replay"))).toEqual(new Uint8Array([0, 1, 255]));
    const text = `failed to read file as text at path: ${at("m.replay")} with error: Input/output error`;
    disk.failNext("read_file", at("m.replay"), text);
    await expect(readReplay(at("m.replay"))).rejects.toBe(text);
  });
});

describe("sha256Hex", () => {
  it.each([
    ["", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"],
    // Holds the byte 0x01, which must keep its leading zero.
    ["abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"],
  ])("digests %j", async (text, hex) => {
    expect(await sha256Hex(new TextEncoder().encode(text))).toBe(hex);
  });
});

describe("isTooLarge", () => {
  it.each([
    [0, false],
    [MAX_REPLAY_BYTES, false],
    [41_943_040, false],
    [41_943_041, true],
  ])("%d bytes: %s", (size, tooLarge) => {
    expect(isTooLarge(size)).toBe(tooLarge);
  });
});
