// What a page may hold in the real program: a reload frees it, a ceiling
// bounds it, the headers that say where a request goes are the client's, and
// a request is sent once. Page script here acts as a hostile page would.
import { describe, test, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, readFileSync, readlinkSync, realpathSync, writeFileSync } from "node:fs";
import net from "node:net";
import { join } from "node:path";

import { APP_BINARY, APP_ID, sessionForTests, waitFor } from "./harness.mjs";

const app = sessionForTests();
// The one plain-HTTP address the built-in URL scope admits.
const BASE = "http://127.0.0.1:3000";

// The program that the session's driver started.
function hostPid() {
  const binary = realpathSync(APP_BINARY);
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const parent = Number(readFileSync(`/proc/${entry}/stat`, "utf8").split(") ")[1].split(" ")[1]);
      if (parent === app.session.driver.pid && readlinkSync(`/proc/${entry}/exe`) === binary) return Number(entry);
    } catch {
      // gone, or not ours to read
    }
  }
  throw new Error("the program's process was not found");
}

const descriptors = (pid) => readdirSync(`/proc/${pid}/fd`).length;

// A loopback server of raw requests on port 3000: `handle(socket, head, nth)`
// gets each request once its body is in (`nth` its place on its connection)
// and answers or not.
async function rawServer(handle) {
  const state = { heads: [], connections: 0, closed: 0 };
  const server = net.createServer((socket) => {
    state.connections += 1;
    socket.on("close", () => (state.closed += 1));
    socket.on("error", () => {});
    let pending = Buffer.alloc(0);
    let nth = 0;
    socket.on("data", (data) => {
      pending = Buffer.concat([pending, data]);
      for (;;) {
        const end = pending.indexOf("\r\n\r\n");
        if (end < 0) return;
        const head = pending.subarray(0, end).toString("latin1");
        const length = Number(/\r\ncontent-length: *(\d+)/i.exec(head)?.[1] ?? 0);
        if (pending.length < end + 4 + length) return;
        pending = pending.subarray(end + 4 + length);
        state.heads.push(head);
        handle(socket, head, nth++);
      }
    });
  });
  await new Promise((resolve) => server.listen(3000, "127.0.0.1", resolve));
  state.close = () =>
    new Promise((resolve) => {
      server.close(resolve);
      for (const s of state.sockets ?? []) s.destroy();
    });
  server.on("connection", (s) => (state.sockets ??= []).push(s));
  return state;
}

// Runs `body` (an async function of `invoke`) in the page.
function inPage(body, args = []) {
  return app.session.executeAsync(
    `const done = arguments[arguments.length - 1];
     const invoke = (name, a, options) => window.__SHELL_BRIDGE__.invoke(name, a ?? {}, options)
       .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
     (${body})(invoke, ...Array.from(arguments).slice(0, -1)).then(done, (e) => done({ thrown: String(e) }));`,
    args,
    60000,
  );
}

async function reload() {
  await app.session.execute("location.reload()");
  await waitFor("the page again", () =>
    app.session.execute("return document.readyState === 'complete' && !!document.querySelector('main.app-shell')"),
  );
}

describe("what a page holds", () => {
  let server;
  after(() => server?.close());

  test("a reload frees the files and the requests the page held", async () => {
    const folder = join(app.dataHome, APP_ID);
    mkdirSync(folder, { recursive: true });
    const file = join(folder, "held.txt");
    writeFileSync(file, "x");
    server = await rawServer(() => {}); // never a word
    const pid = hostPid();
    const before = descriptors(pid);

    const held = await inPage(
      `async (invoke, file, url) => {
        let files = 0, sends = 0;
        for (let i = 0; i < 150; i++) files += (await invoke("plugin:fs|open", { path: file, options: { read: true } })).ok;
        for (let i = 0; i < 40; i++) {
          const rid = await invoke("plugin:http|fetch", { clientConfig: { method: "POST", url, headers: [], data: [1, 2, 3] } });
          if (rid.ok) { invoke("plugin:http|fetch_send", { rid: rid.value }, { alone: true }); sends++; }
        }
        return { files, sends };
      }`,
      [file, `${BASE}/never`],
    );
    assert.deepEqual(held, { files: 150, sends: 40 });
    await waitFor("the requests at the server", () => server.connections === 40);
    assert.ok(descriptors(pid) >= before + 190, `${descriptors(pid)} descriptors, ${before} before`);

    await reload();
    await waitFor("the descriptors freed", () => descriptors(pid) <= before + 20);
    await waitFor("the connections closed", () => server.closed === 40);
    await server.close();
    server = undefined;
  });

  test("past the ceiling an open fails with its text, and the ledger is still written", async () => {
    const file = join(app.dataHome, APP_ID, "held.txt");
    const result = await inPage(
      `async (invoke, file) => {
        let opened = 0, refused;
        while (!refused && opened < 400) {
          const answer = await invoke("plugin:fs|open", { path: file, options: { read: true } });
          if (answer.ok) opened++; else refused = answer.error;
        }
        const write = await window.__SHELL_BRIDGE__.invoke("plugin:fs|write_text_file", new TextEncoder().encode("{}"), {
          headers: { path: encodeURIComponent("sync-ledger.json"), options: JSON.stringify({ baseDir: 15 }) },
        }).then(() => "written", (error) => error);
        return { opened, refused, write };
      }`,
      [file],
    );
    assert.ok(result.opened > 200 && result.opened <= 256, `${result.opened} opened`);
    assert.equal(result.refused, "too many resources are open: a page may hold 256 at once");
    assert.equal(result.write, "written");
    assert.equal(readFileSync(join(app.dataHome, APP_ID, "sync-ledger.json"), "utf8"), "{}");
    await reload();
  });

  test("a Host header set by the page is refused", async () => {
    const answer = await app.session.invoke("plugin:http|fetch", {
      clientConfig: { method: "GET", url: `${BASE}/`, headers: [["host", "localhost:3000"]], data: null },
    });
    assert.deepEqual(answer, {
      ok: false,
      error: "invalid args `clientConfig` for command `fetch`: `headers`: host is set by the host, not by the page",
    });
  });

  test("a server that hangs up on a kept connection after the body sees one POST", async () => {
    // The first request of a connection is answered and the connection kept;
    // a later one is read whole, then the server hangs up without a word.
    server = await rawServer((socket, head, nth) => {
      if (nth === 0) socket.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      else socket.destroy();
    });
    const answers = await inPage(
      `async (invoke, base) => {
        const road = async (method, data) => {
          const rid = await invoke("plugin:http|fetch", { clientConfig: { method, url: base + "/x", headers: [], data } });
          const head = await invoke("plugin:http|fetch_send", { rid: rid.value });
          if (!head.ok) return head.error;
          let body = "";
          for (;;) {
            const chunk = await invoke("plugin:http|fetch_read_body", { rid: head.value.rid });
            const bytes = new Uint8Array(chunk.value);
            if (bytes.length === 1 && bytes[0] === 1) return head.value.status + " " + body;
            body += new TextDecoder().decode(bytes.subarray(0, bytes.length - 1));
          }
        };
        return [await road("GET", null), await road("POST", [1, 2, 3])];
      }`,
      [BASE],
    );
    assert.deepEqual(answers, ["200 ok", "200 ok"]);
    assert.equal(server.heads.filter((h) => h.startsWith("POST ")).length, 1);
  });
});
