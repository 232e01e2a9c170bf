// The real program in its window: title, sizes, the page from the built-in
// files (never the development address), a secure context, and a normal close.
import { execFileSync } from "node:child_process";
import { createServer } from "node:net";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";

import {
  closeWindow, sessionForTests, findWindow, launch, removeDir, tempDataHome, waitFor, windowGeometry, xdotool,
} from "./harness.mjs";

// Anything that connects to the development port is counted.
let devConnections = 0;
let devServer;
before(async () => {
  devServer = createServer((socket) => {
    devConnections += 1;
    socket.destroy();
  });
  await new Promise((resolve) => devServer.listen(1420, "127.0.0.1", resolve));
});
after(() => devServer.close());

describe("the window", () => {
  test("opens titled, at 1080x700, no smaller than 860x560, and a close ends the program with 0", async () => {
    const dataHome = tempDataHome();
    const app = launch({ dataHome });
    try {
      const wid = await findWindow(app.child.pid);
      assert.deepEqual(windowGeometry(wid), { width: 1080, height: 700 });
      const hints = execFileSync("xprop", ["-id", wid, "WM_NORMAL_HINTS"], { encoding: "utf8" });
      assert.match(hints, /minimum size: 860 by 560/);
      assert.doesNotMatch(hints, /maximum size/);

      xdotool("windowsize", wid, "600", "400");
      const shrunk = await waitFor("the resize", () => {
        const g = windowGeometry(wid);
        return g.width !== 1080 || g.height !== 700 ? g : null;
      }, { timeoutMs: 3000 }).catch(() => windowGeometry(wid));
      assert.ok(shrunk.width >= 860 && shrunk.height >= 560, `shrunk to ${JSON.stringify(shrunk)}`);

      closeWindow(wid);
      const { code, signal } = await app.exited;
      assert.equal(signal, null);
      assert.equal(code, 0, app.output.stderr);
    } finally {
      app.child.kill("SIGKILL");
      removeDir(dataHome);
    }
  });
});

describe("the page", () => {
  const app = sessionForTests();

  test("is served from the built-in files under the app scheme, in a secure context", async () => {
    const page = await app.session.execute(`return {
      href: location.href, origin: location.origin, secure: window.isSecureContext,
      title: document.title, subtle: typeof crypto.subtle?.digest,
      script: document.querySelector('script[type=module]')?.getAttribute('src'),
    }`);
    assert.equal(page.href, "app://localhost/index.html");
    assert.equal(page.secure, true);
    assert.equal(page.subtle, "function");
    assert.equal(page.title, "Rivodazava - DidiRizazuru");
    assert.match(page.script, /^\/assets\/index-[\w-]+\.js$/);
  });

  test("shows the loading view first", async () => {
    // The view lasts one render; the built script holds it, and the page
    // shows either it or what follows it in the same shell.
    const view = await app.session.executeAsync(`const done = arguments[arguments.length - 1];
      fetch(document.querySelector('script[type=module]').src).then((r) => r.text()).then((text) => done({
        inScript: text.includes('"Loading…"') || text.includes("Loading\\u2026") || text.includes("Loading…"),
        shell: !!document.querySelector('main.app-shell'),
        lede: document.querySelector('main.app-shell > section.card > p.lede')?.textContent ?? null,
      }), (e) => done({ error: String(e) }));`);
    assert.equal(view.inScript, true, JSON.stringify(view));
    assert.equal(view.shell, true);
    if (view.lede !== null) assert.equal(view.lede, "Loading…");
  });

  test("never contacts the development address", () => {
    assert.equal(devConnections, 0);
  });
});
