// The real program in its window: title, sizes, the page from the built-in
// files (never the development address), a secure context, and a normal close.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { createServer } from "node:net";
import { basename, join } from "node:path";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";

import {
  APP_BINARY, APP_ID, closeWindow, sessionForTests, findWindow, launch, removeDir, Session, tempDataHome, waitFor, windowGeometry, xdotool,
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
      // ps, top and pgrep show the process by its program's name, cut to the kernel's 15 bytes.
      assert.equal(readFileSync(`/proc/${app.child.pid}/comm`, "utf8"), `${basename(APP_BINARY).slice(0, 15)}\n`);
      assert.deepEqual(windowGeometry(wid), { width: 1080, height: 700 });
      const hints = execFileSync("xprop", ["-id", wid, "WM_NORMAL_HINTS"], { encoding: "utf8" });
      assert.match(hints, /minimum size: 860 by 560/);
      assert.doesNotMatch(hints, /maximum size/);

      // A size above the least is taken as asked; a smaller one stops at the least.
      for (const [width, height, expected] of [
        [900, 600, { width: 900, height: 600 }],
        [600, 400, { width: 860, height: 560 }],
      ]) {
        xdotool("windowsize", wid, String(width), String(height));
        await waitFor(`the window at ${JSON.stringify(expected)}`, () => {
          const g = windowGeometry(wid);
          return g.width === expected.width && g.height === expected.height;
        }, { timeoutMs: 5000 });
      }

      // The default icon: 32 x 32, dark in the corner, honey in the middle.
      const icon = execFileSync("xprop", ["-id", wid, "-notype", "32c", "_NET_WM_ICON"], { encoding: "utf8" })
        .replace(/^[^=]*=/, "").split(",").map(Number);
      assert.deepEqual(icon.slice(0, 2), [32, 32]);
      assert.equal(icon.length, 2 + 32 * 32);
      assert.equal(icon[2], 0xff1d2b3a);
      assert.equal(icon[2 + 16 * 32 + 16], 0xffe8a838);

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

// Every fatal stop at start-up ends the program with 101 and its report.
describe("start-up that cannot go on", () => {
  for (const { label, prepare, env, message } of [
    {
      label: "no display",
      env: { DISPLAY: "", WAYLAND_DISPLAY: "" },
      message: "Failed to setup app: cannot open a display for the window",
    },
    {
      label: "a cookie store that cannot be opened",
      prepare: (dataHome) => mkdirSync(join(dataHome, APP_ID, ".cookies"), { recursive: true }),
      message: "error while running the application: failed to initialize the http group: failed to open .*/\\.cookies: Is a directory",
    },
  ]) {
    test(`${label} stops with 101 and the report`, async () => {
      const dataHome = tempDataHome();
      prepare?.(dataHome);
      const app = launch({ dataHome, env });
      try {
        const { code, signal } = await app.exited;
        assert.deepEqual({ code, signal }, { code: 101, signal: null });
        assert.match(app.output.stderr, new RegExp(`thread 'main' stopped at [^\\n]+:\\d+:\\d+:\\n${message}\\n$`));
      } finally {
        app.child.kill("SIGKILL");
        removeDir(dataHome);
      }
    });
  }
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

// What another origin may try through the window: take the main frame away,
// or call the host from a frame. A loopback server stands in for the other
// origin; the desktop's default browser is a script that records what it is
// given.
describe("escapes from the page origin", () => {
  const hits = [];
  let server, origin, dataHome, session, opened;

  // Run in a frame (or the page): every road to the host, reported to the
  // parent. The message handler lives in a script world of its own, with a
  // relay that met the bridge at document start; a late comer announcing
  // itself in the top document, as they met, must find no one.
  const probe = `(async () => {
    const out = { own: typeof window.__SHELL_BRIDGE__ };
    try { out.parent = typeof parent.__SHELL_BRIDGE__; } catch { out.parent = "blocked"; }
    out.invoke = window.__SHELL_BRIDGE__
      ? await window.__SHELL_BRIDGE__.invoke("greet", { name: "F" }).then((a) => String(a).split("!")[0] + "!",
        (e) => "refused: " + e) : "none";
    out.scheme = await fetch("ipc://localhost/greet", { method: "POST", headers: { "Content-Type": "application/json" },
      body: '{"name":"F"}' }).then((r) => r.text().then((t) => r.status + " " + t), () => "refused");
    const handler = window.webkit?.messageHandlers?.shellIpc;
    out.message = handler ? await handler.postMessage(JSON.stringify({ name: "greet", key: "", callback: "1", error: "2",
      headers: { "content-type": "application/json" }, body: btoa('{"name":"F"}') })).then(String, (e) => "refused: " + e)
      : "none";
    out.relay = await new Promise((resolve) => {
      let doc;
      try { doc = parent.document; } catch { return resolve("blocked"); }
      const mine = doc.createElement("span");
      mine.addEventListener("shell-ipc-heard", () => resolve("heard"));
      doc.documentElement.appendChild(mine);
      mine.dispatchEvent(new CustomEvent("shell-ipc-hello", { bubbles: true }));
      mine.remove();
      setTimeout(() => resolve("unheard"), 300);
    });
    parent.postMessage(out, "*");
  })();`;

  before(async () => {
    server = createHttpServer((req, res) => {
      hits.push(req.url);
      res.setHeader("Content-Type", "text/html");
      res.end(req.url === "/frame" ? `<script>${probe}</script>` : "<p>another origin</p>");
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    origin = `http://127.0.0.1:${server.address().port}`;
    dataHome = tempDataHome();
    opened = join(dataHome, "opened.txt");
    const apps = join(dataHome, "applications");
    mkdirSync(apps, { recursive: true });
    writeFileSync(join(apps, "record.sh"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
    writeFileSync(join(apps, "record-url.desktop"),
      `[Desktop Entry]\nType=Application\nName=Record\nExec=${join(apps, "record.sh")} %u\n` +
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    writeFileSync(join(apps, "mimeapps.list"),
      "[Default Applications]\nx-scheme-handler/http=record-url.desktop\nx-scheme-handler/https=record-url.desktop\n");
    session = await Session.start({ dataHome });
  });
  after(async () => {
    await session?.close();
    server.close();
    removeDir(dataHome);
  });

  const onThePage = () => session.execute(
    "return document.readyState === 'complete' && !!document.querySelector('main.app-shell') && location.href");
  const frameProbe = (setUp) => session.executeAsync(`const done = arguments[arguments.length - 1];
    window.addEventListener("message", (e) => done(e.data), { once: true });
    const frame = document.createElement("iframe");
    (${setUp})(frame, arguments[0], arguments[1]);
    document.body.appendChild(frame);
    setTimeout(() => done("no answer from the frame"), 10000);`, [probe, origin]);
  // The page itself, run as the probe runs in a frame.
  const pageProbe = () => session.executeAsync(`const done = arguments[arguments.length - 1];
    window.addEventListener("message", (e) => done(e.data), { once: true });
    ${probe}
    setTimeout(() => done("no answer from the page"), 10000);`);
  const framed = { own: "undefined", parent: "blocked", invoke: "none", scheme: "403 ", message: "none", relay: "blocked" };

  for (const { label, attempt, expect } of [
    {
      label: "a script that sends the main frame to another origin",
      attempt: () => session.execute("setTimeout(() => { location.href = arguments[0] + '/top'; }, 0); return true;", [origin]),
      expect: async () => {
        await waitFor("the refused load", () => hits.includes("/top"));
        await new Promise((resolve) => setTimeout(resolve, 500));
      },
    },
    {
      label: "a script that empties the main frame",
      attempt: () => session.execute("setTimeout(() => { location.href = 'about:blank'; }, 0); return true;"),
      expect: () => new Promise((resolve) => setTimeout(resolve, 1000)),
    },
    {
      label: "a click on a link to another origin",
      attempt: async () => {
        await session.execute(`const a = document.createElement("a"); a.id = "away"; a.href = arguments[0] + "/link";
          a.textContent = "away"; document.body.prepend(a);`, [origin]);
        await session.command("POST", `/element/${await session.find("#away")}/click`, {});
      },
      expect: async () => {
        const sent = await waitFor("the default browser", () => existsSync(opened) && readFileSync(opened, "utf8"));
        assert.equal(sent, `${origin}/link\n`);
        assert.ok(!hits.includes("/link"), "the window itself never asked for the link");
        await session.execute("document.getElementById('away').remove()");
      },
    },
    {
      label: "a frame of another origin",
      attempt: async () => {
        assert.deepEqual(await frameProbe((frame, code, from) => { frame.src = from + "/frame"; }), framed);
      },
      expect: () => {},
    },
    {
      label: "a sandboxed frame, whose origin is opaque",
      attempt: async () => {
        assert.deepEqual(await frameProbe((frame, code) => {
          frame.sandbox = "allow-scripts";
          frame.srcdoc = `<script>${code}<\/script>`;
        }), framed);
      },
      expect: () => {},
    },
    {
      label: "a frame of the page's own origin",
      attempt: async () => {
        assert.deepEqual(await frameProbe((frame, code) => { frame.srcdoc = `<script>${code}<\/script>`; }),
          { ...framed, parent: "object", relay: "unheard" });
      },
      expect: () => {},
    },
    {
      // Last: from here on the page's IPC requests fail in the web view, and
      // its calls go by the message channel.
      label: "the page once its IPC requests fail",
      attempt: async () => {
        await session.execute(`const meta = document.createElement("meta");
          meta.httpEquiv = "Content-Security-Policy"; meta.content = "connect-src 'self'";
          document.head.appendChild(meta);`);
        assert.deepEqual(await pageProbe(),
          { own: "object", parent: "object", invoke: "Hello, F!", scheme: "refused", message: "none", relay: "unheard" });
        assert.deepEqual(await frameProbe((frame, code, from) => { frame.src = from + "/frame"; }), framed);
      },
      expect: () => {},
    },
  ]) {
    test(`${label} leaves the window on the page, and only the page reaches the host`, async () => {
      await attempt();
      await expect();
      assert.equal(await waitFor("the page", onThePage), "app://localhost/index.html");
      const answer = await session.invoke("greet", { name: "Ann" });
      assert.equal(answer.ok, true, JSON.stringify(answer));
    });
  }
});
