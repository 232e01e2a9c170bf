// The page's commands in the real program, through the real bridge: the
// permission check, the scopes, greet, and a page that misuses the IPC scheme.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

import { sessionForTests } from "./harness.mjs";

const app = sessionForTests();

const APP_FOLDER = "com.veravazuvideraved.app";

describe("page commands through the bridge", () => {
  test("exists on a replay folder that is not there answers false", async () => {
    const folder = join(app.dataHome, "Brenn", "Saved", "Demos");
    assert.deepEqual(await app.session.invoke("plugin:fs|exists", { path: folder }), { ok: true, value: false });
  });

  test("the local data folders resolve under the data home", async () => {
    assert.deepEqual(await app.session.invoke("plugin:path|resolve_directory", { directory: 5 }), { ok: true, value: app.dataHome });
    assert.deepEqual(await app.session.invoke("plugin:path|resolve_directory", { directory: 15 }), {
      ok: true,
      value: join(app.dataHome, APP_FOLDER),
    });
  });

  for (const [label, name, args, error] of [
    ["a command the table does not allow", "plugin:fs|remove", { path: "/tmp/x" }, "Command plugin:fs|remove not allowed by ACL"],
    ["a group that is not registered", "plugin:tray|new", {}, "plugin tray not found"],
    ["a path outside the scopes", "plugin:fs|exists", { path: "/etc/passwd" }, "forbidden path: /etc/passwd"],
  ]) {
    test(`${label} is refused with its text`, async () => {
      assert.deepEqual(await app.session.invoke(name, args), { ok: false, error });
    });
  }

  test("a path that climbs out of the program's folder is refused under its normalised name", async () => {
    const path = `${app.dataHome}/${APP_FOLDER}/../outside.txt`;
    assert.deepEqual(await app.session.invoke("plugin:fs|read_file", { path }), {
      ok: false,
      error: `forbidden path: ${app.dataHome}/outside.txt`,
    });
  });

  test("greet answers the program's own page", async () => {
    const answer = await app.session.invoke("greet", { name: "Ann" });
    assert.equal(answer.ok, true);
    assert.match(answer.value, /^Hello, Ann! ./);
  });

  test("a text written through the raw-bytes road reads back, and a shorter one replaces it whole", async () => {
    const folder = join(app.dataHome, APP_FOLDER);
    mkdirSync(folder, { recursive: true });
    const write = (text) =>
      app.session.executeAsync(
        `const done = arguments[arguments.length - 1];
         window.__SHELL_BRIDGE__.invoke("plugin:fs|write_text_file", new TextEncoder().encode(arguments[0]), {
           headers: { path: encodeURIComponent("sync-ledger.json"), options: JSON.stringify({ baseDir: 15 }) },
         }).then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
        [text],
      );
    assert.deepEqual(await write("a longer text, ü"), { ok: true, value: null });
    assert.deepEqual(await write("short"), { ok: true, value: null });
    assert.equal(readFileSync(join(folder, "sync-ledger.json"), "utf8"), "short");
    const read = await app.session.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__SHELL_BRIDGE__.invoke("plugin:fs|read_text_file", { path: "sync-ledger.json", options: { baseDir: 15 } })
         .then((value) => done(new TextDecoder().decode(value)), (error) => done({ error }));`,
    );
    assert.equal(read, "short");
  });

  test("a page that posts a Blob, or a wrong key, to the IPC scheme does not bring the host down", async () => {
    const outcome = await app.session.executeAsync(
      `const done = arguments[arguments.length - 1];
       const tries = [
         fetch("ipc://localhost/greet", { method: "POST", body: new Blob(["{}"], { type: "application/json" }) }),
         fetch("ipc://localhost/greet", {
           method: "POST",
           body: new Blob(["{}"]),
           headers: { "Content-Type": "application/json", "Shell-Invoke-Key": "0".repeat(64) },
         }),
       ];
       Promise.allSettled(tries).then((results) =>
         done(results.map((r) => (r.status === "fulfilled" ? r.value.status : "rejected"))));`,
    );
    assert.deepEqual(outcome, [403, 403]);
    // The host is still there and still answers.
    const answer = await app.session.invoke("greet", { name: "Bo" });
    assert.equal(answer.ok, true);
  });

  // Last: a content security policy makes the page's IPC requests fail in
  // the web view for the rest of its life, so the bridge moves to the
  // script-message channel.
  test("once the web view refuses IPC requests, calls go by script message, bytes both ways included", async () => {
    const outcome = await app.session.executeAsync(
      `const done = arguments[arguments.length - 1];
       const meta = document.createElement("meta");
       meta.httpEquiv = "Content-Security-Policy";
       meta.content = "connect-src 'self'";
       document.head.appendChild(meta);
       const bridge = window.__SHELL_BRIDGE__;
       const bytes = new Uint8Array([0, 1, 127, 128, 254, 255]);
       (async () => {
         const greeting = await bridge.invoke("greet", { name: "Cy" });
         const direct = await fetch("ipc://localhost/greet", { method: "POST" }).then(() => "answered", () => "refused");
         await bridge.invoke("plugin:fs|write_text_file", bytes, {
           headers: { path: encodeURIComponent("bytes.bin"), options: JSON.stringify({ baseDir: 15 }) },
         });
         const back = await bridge.invoke("plugin:fs|read_file", { path: "bytes.bin", options: { baseDir: 15 } });
         const refusal = await bridge.invoke("plugin:fs|remove", { path: "/x" }).catch((e) => e);
         return { greeting, direct, back: [...new Uint8Array(back)], refusal };
       })().then(done, (e) => done({ failed: String(e) }));`,
    );
    assert.match(outcome.greeting, /^Hello, Cy! /);
    assert.equal(outcome.direct, "refused");
    assert.deepEqual(outcome.back, [0, 1, 127, 128, 254, 255]);
    assert.equal(outcome.refusal, "Command plugin:fs|remove not allowed by ACL");
    assert.deepEqual([...readFileSync(join(app.dataHome, APP_FOLDER, "bytes.bin"))], [0, 1, 127, 128, 254, 255]);
  });
});
