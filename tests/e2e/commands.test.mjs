// The page's commands in the real program, through the real bridge: the
// permission check, the scopes, greet, and a page that misuses the IPC scheme.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

import { APP_ID, sessionForTests } from "./harness.mjs";

const app = sessionForTests();


describe("page commands through the bridge", () => {
  test("exists on a replay folder that is not there answers false", async () => {
    const folder = join(app.dataHome, "Brenn", "Saved", "Demos");
    assert.deepEqual(await app.session.invoke("plugin:fs|exists", { path: folder }), { ok: true, value: false });
  });

  test("the local data folders resolve under the data home", async () => {
    assert.deepEqual(await app.session.invoke("plugin:path|resolve_directory", { directory: 5 }), { ok: true, value: app.dataHome });
    assert.deepEqual(await app.session.invoke("plugin:path|resolve_directory", { directory: 15 }), {
      ok: true,
      value: join(app.dataHome, APP_ID),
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

  test("the cookie jar is out of the fs commands' reach, to read and to write", async () => {
    const jar = join(app.dataHome, APP_ID, ".cookies");
    const before = readFileSync(jar);
    const refused = { ok: false, error: `forbidden path: ${jar}` };
    for (const [name, args] of [
      ["plugin:fs|read_text_file", { path: ".cookies", options: { baseDir: 15 } }],
      ["plugin:fs|read_file", { path: jar }],
      ["plugin:fs|open", { path: jar, options: { read: true } }],
      ["plugin:fs|stat", { path: jar }],
      ["plugin:fs|exists", { path: jar }],
    ]) {
      assert.deepEqual(await app.session.invoke(name, args), refused, name);
    }
    const written = await app.session.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__SHELL_BRIDGE__.invoke("plugin:fs|write_text_file", new TextEncoder().encode("planted"), {
         headers: { path: encodeURIComponent(".cookies"), options: JSON.stringify({ baseDir: 15 }) },
       }).then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
    );
    assert.deepEqual(written, refused);
    assert.deepEqual(readFileSync(jar), before);
  });

  test("a path that climbs out of the program's folder is refused under its normalised name", async () => {
    const path = `${app.dataHome}/${APP_ID}/../outside.txt`;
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
    const folder = join(app.dataHome, APP_ID);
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

  // The bodies WebKitGTK cannot hand to the host (its body call crashes on a
  // Blob or a file), posted straight to the IPC scheme without the key or
  // with a wrong one, under every content type: each is refused from its
  // headers alone, and the host answers the next call.
  const SHAPES = {
    blob: `new Blob(["{}"], { type: "application/json" })`,
    file: `new File(["{}"], "a.json", { type: "application/json" })`,
    form: `(() => { const f = new FormData(); f.append("file", new File(["x"], "a.replay")); return f; })()`,
    stream: `new ReadableStream({ start(c) { c.enqueue(new Uint8Array([123, 125])); c.close(); } })`,
  };
  for (const [shape, make] of Object.entries(SHAPES)) {
    test(`a ${shape} body posted without the key never reaches the body read, and the host survives`, async () => {
      const outcome = await app.session.executeAsync(
        `const done = arguments[arguments.length - 1];
         const keys = [undefined, "0".repeat(64)];
         const types = [undefined, "application/json", "application/octet-stream", "multipart/form-data"];
         const tries = [];
         for (const key of keys)
           for (const type of types) {
             const headers = { "Shell-Body-Length": "2" };
             if (key) headers["Shell-Invoke-Key"] = key;
             if (type) headers["Content-Type"] = type;
             tries.push(fetch("ipc://localhost/greet", { method: "POST", body: ${make}, headers, duplex: "half" }));
           }
         Promise.allSettled(tries).then((results) =>
           done(results.map((r) => (r.status === "fulfilled" ? r.value.status : "rejected"))));`,
      );
      for (const status of outcome) assert.ok(status === 403 || status === "rejected", `answered ${status}`);
      assert.match((await app.session.invoke("greet", { name: "Bo" })).value, /^Hello, Bo! /);
    });
  }

  test("through the bridge, which holds the key, none of those bodies is sent, even with instanceof bent", async () => {
    const outcome = await app.session.executeAsync(
      `const done = arguments[arguments.length - 1];
       const bridge = window.__SHELL_BRIDGE__;
       const values = [${Object.values(SHAPES).join(", ")}];
       const bent = [Uint8Array, ArrayBuffer, Blob, File];
       (async () => {
         const results = [];
         for (const bend of [false, true]) {
           if (bend) for (const type of bent) Object.defineProperty(type, Symbol.hasInstance, { value: () => type === Uint8Array || type === ArrayBuffer, configurable: true });
           for (const value of values)
             for (const args of [value, { data: value }, { clientConfig: { data: value } }])
               results.push(await bridge.invoke("greet", args).then(() => "answered", (e) => typeof e === "string" ? e : "refused in the page"));
           if (bend) for (const type of bent) delete type[Symbol.hasInstance];
         }
         return results;
       })().then(done, (e) => done({ failed: String(e) }));`,
    );
    assert.ok(Array.isArray(outcome), JSON.stringify(outcome));
    assert.equal(outcome.length, 24);
    assert.match((await app.session.invoke("greet", { name: "Cy" })).value, /^Hello, Cy! /);
  });

  test("a byte array crosses raw and arrives byte-exact at the HTTP group, in parts when large, and a plain list still works", async () => {
    const { createServer } = await import("node:http");
    const { createHash } = await import("node:crypto");
    const seen = [];
    const server = createServer((req, res) => {
      const hash = createHash("sha256");
      let length = 0;
      req.on("data", (c) => { hash.update(c); length += c.length; });
      req.on("end", () => {
        seen.push({ length, sha256: hash.digest("hex") });
        res.end("ok");
      });
    });
    await new Promise((resolve) => server.listen(3000, "127.0.0.1", resolve));
    try {
      const outcome = await app.session.executeAsync(
        `const done = arguments[arguments.length - 1];
         const bridge = window.__SHELL_BRIDGE__;
         const post = async (data) => {
           const rid = await bridge.invoke("plugin:http|fetch", {
             clientConfig: { method: "POST", url: "http://127.0.0.1:3000/upload", headers: [], data },
           });
           const head = await bridge.invoke("plugin:http|fetch_send", { rid });
           await bridge.invoke("plugin:http|fetch_cancel_body", { rid: head.rid }).catch(() => {});
           return head.status;
         };
         // One part whole, one part and a byte, and ten parts.
         const sizes = [0, 1, 4 << 20, (4 << 20) + 1, 40 * 1024 * 1024];
         (async () => {
           const digests = [];
           for (const size of sizes) {
             const bytes = new Uint8Array(size);
             let x = 2463534242;
             for (let i = 0; i < size; i++) { x ^= x << 13; x ^= x >>> 17; x ^= x << 5; bytes[i] = x & 255; }
             digests.push({ status: await post(bytes), sha256: [...new Uint8Array(await crypto.subtle.digest("SHA-256", bytes))].map((b) => b.toString(16).padStart(2, "0")).join("") });
           }
           digests.push({ status: await post([1, 2, 255]) });
           return digests;
         })().then(done, (e) => done({ failed: String(e) }));`,
        [], 120000,
      );
      assert.ok(Array.isArray(outcome), JSON.stringify(outcome));
      assert.deepEqual(outcome.map((o) => o.status), [200, 200, 200, 200, 200, 200]);
      assert.deepEqual(seen.map((s) => s.length), [0, 1, 4 << 20, (4 << 20) + 1, 40 * 1024 * 1024, 3]);
      assert.deepEqual(seen.slice(0, 5).map((s) => s.sha256), outcome.slice(0, 5).map((o) => o.sha256));
      assert.equal(seen[5].sha256, createHash("sha256").update(Buffer.from([1, 2, 255])).digest("hex"));
    } finally {
      server.close();
    }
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
    assert.deepEqual([...readFileSync(join(app.dataHome, APP_ID, "bytes.bin"))], [0, 1, 127, 128, 254, 255]);
  });
});
