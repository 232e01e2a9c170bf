// A local process that can write in a scope folder swaps a folder in it for a
// link to a folder outside the scopes and back, over and over, while the page
// reads, looks, lists and writes through it in the real window: nothing from
// outside reaches the page, nothing is written outside, and no temporary file
// is left behind.
import { spawn } from "node:child_process";
import { existsSync, lstatSync, mkdirSync, readdirSync, renameSync, unlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import assert from "node:assert/strict";

import { sessionForTests } from "./harness.mjs";

const app = sessionForTests();

// Every file below `dir`, links not followed.
function filesBelow(dir) {
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => !e.isDirectory())
    .map((e) => join(e.parentPath ?? e.path, e.name));
}

test("a folder swapped for a link out of the scopes gives the page nothing from outside", async () => {
  const inner = join(app.dataHome, "Brenn", "Saved", "Demos", "inner");
  const outside = join(app.dataHome, "outside");
  mkdirSync(inner, { recursive: true });
  mkdirSync(outside, { recursive: true });
  writeFileSync(join(inner, "a.replay"), "AAAA");
  writeFileSync(join(outside, "a.replay"), "secret!");
  writeFileSync(join(outside, "only-outside"), "secret!");

  const racer = spawn(
    process.execPath,
    [
      "-e",
      `const fs = require("node:fs");
       const [inner, outside] = process.argv.slice(1);
       const kept = inner + ".kept";
       for (;;) {
         try {
           fs.renameSync(inner, kept);
           fs.symlinkSync(outside, inner);
           fs.unlinkSync(inner);
           fs.renameSync(kept, inner);
         } catch {}
       }`,
      inner,
      outside,
    ],
    { stdio: "ignore" },
  );
  let outcome;
  try {
    outcome = await app.session.executeAsync(
      `const done = arguments[arguments.length - 1];
       const [inner] = arguments;
       const bridge = window.__SHELL_BRIDGE__;
       const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
       (async () => {
         const seen = [];
         for (let i = 0; i < 1500; i++) {
           const read = await settle(bridge.invoke("plugin:fs|read_file", { path: inner + "/a.replay" }));
           if (read.value && new TextDecoder().decode(read.value) !== "AAAA") seen.push("read");
           const info = await settle(bridge.invoke("plugin:fs|stat", { path: inner + "/a.replay" }));
           if (info.value && info.value.size !== 4) seen.push("stat");
           const list = await settle(bridge.invoke("plugin:fs|read_dir", { path: inner }));
           if (list.value && list.value.some((e) => e.name === "only-outside")) seen.push("read_dir");
           const there = await settle(bridge.invoke("plugin:fs|exists", { path: inner + "/only-outside" }));
           if (there.value === true) seen.push("exists");
           await settle(bridge.invoke("plugin:fs|write_text_file", new TextEncoder().encode("{}"), {
             headers: { path: encodeURIComponent(inner + "/w" + (i % 10) + ".json") },
           }));
         }
         return { seen };
       })().then(done, (e) => done({ failed: String(e) }));`,
      [inner],
      300000,
    );
  } finally {
    racer.kill("SIGKILL");
    await new Promise((resolve) => (racer.exitCode !== null || racer.signalCode !== null ? resolve() : racer.once("exit", resolve)));
  }
  // The folder back in its place, whichever step the racer ended on.
  if (lstatSync(inner, { throwIfNoEntry: false })?.isSymbolicLink()) unlinkSync(inner);
  if (existsSync(inner + ".kept")) renameSync(inner + ".kept", inner);
  assert.deepEqual(outcome.seen, [], JSON.stringify(outcome));
  assert.deepEqual(filesBelow(outside).sort(), [join(outside, "a.replay"), join(outside, "only-outside")]);
  assert.deepEqual(filesBelow(join(app.dataHome, "Brenn")).filter((f) => f.endsWith(".tmp")), []);
  // The page answers still: a harmless command after the race.
  assert.deepEqual(await app.session.invoke("plugin:fs|exists", { path: join(inner, "a.replay") }), {
    ok: true,
    value: true,
  });
});
