// Drives the real program: directly under the X display, or through
// WebKitWebDriver for what only the page can tell.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

export const APP_BINARY = process.env.APP_BINARY;
export const TITLE = "Rivodazava - DidiRizazuru";
export const AUTOMATION_NAME = "brenn-didi-rizazuru";
// The program's identifier, which names its data folder; the build reads it from the same file.
export const APP_ID = JSON.parse(readFileSync(new URL("../../src/context/identity.json", import.meta.url), "utf8")).identifier;
export const X11_CLOSE = process.env.X11_CLOSE;

export function tempDataHome(prefix = "brenn-e2e-") {
  return mkdtempSync(join(tmpdir(), prefix));
}

export function removeDir(dir) {
  rmSync(dir, { recursive: true, force: true });
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function waitFor(what, check, { timeoutMs = 20000, intervalMs = 100 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    await sleep(intervalMs);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
}

export function xdotool(...args) {
  return execFileSync("xdotool", args, { encoding: "utf8" }).trim();
}

// Starts the program as a user would; resolves with the child, its exit
// promise and collected output.
export function launch({ binary = APP_BINARY, dataHome, env = {} } = {}) {
  const child = spawn(binary, [], {
    env: { ...process.env, XDG_DATA_HOME: dataHome, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const output = { stdout: "", stderr: "" };
  child.stdout.on("data", (d) => (output.stdout += d));
  child.stderr.on("data", (d) => (output.stderr += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return { child, exited, output };
}

export async function findWindow(pid) {
  return waitFor("the program's window", () => {
    const ids = xdotool("search", "--onlyvisible", "--pid", String(pid), "--name", `^${TITLE}$`);
    return ids.split("\n").filter(Boolean)[0];
  });
}

export function windowGeometry(wid) {
  const info = execFileSync("xwininfo", ["-id", wid], { encoding: "utf8" });
  const num = (label) => Number(new RegExp(`${label}:\\s+(\\d+)`).exec(info)[1]);
  return { width: num("Width"), height: num("Height") };
}

export function closeWindow(wid) {
  execFileSync(X11_CLOSE, [wid]);
}

// A WebDriver session on the program. Every request has a time-out: a build
// without automation never answers New Session.
export class Session {
  constructor(driverUrl, id, driver) {
    this.driverUrl = driverUrl;
    this.id = id;
    this.driver = driver;
  }

  static async start({ binary = APP_BINARY, dataHome, timeoutMs = 30000, browserName = AUTOMATION_NAME } = {}) {
    const port = await freePort();
    const driver = spawn("WebKitWebDriver", [`--port=${port}`], {
      env: { ...process.env, XDG_DATA_HOME: dataHome },
      stdio: ["ignore", "inherit", "inherit"],
      detached: true,
    });
    const driverUrl = `http://127.0.0.1:${port}`;
    try {
      await waitFor("the WebDriver server", async () => (await fetch(`${driverUrl}/status`)).ok, {
        timeoutMs: 10000,
      });
      const answer = await request(driverUrl, "POST", "/session", {
        capabilities: {
          alwaysMatch: {
            browserName,
            "webkitgtk:browserOptions": { binary, args: [] },
          },
        },
      }, timeoutMs);
      const session = new Session(driverUrl, answer.sessionId, driver);
      await waitFor("the page", () => session.execute("return document.readyState === 'complete' && !!document.querySelector('main.app-shell')"));
      return session;
    } catch (error) {
      killGroup(driver);
      throw error;
    }
  }

  command(method, path, body, timeoutMs = 30000) {
    return request(this.driverUrl, method, `/session/${this.id}${path}`, body, timeoutMs);
  }

  execute(script, args = []) {
    return this.command("POST", "/execute/sync", { script, args });
  }

  // Runs an async function body; `done` is the last argument.
  executeAsync(script, args = [], timeoutMs = 30000) {
    return this.command("POST", "/execute/async", { script, args }, timeoutMs);
  }

  // Calls a page command through the real bridge: { ok, value } or { ok: false, error }.
  invoke(name, args) {
    return this.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__SHELL_BRIDGE__.invoke(arguments[0], arguments[1])
         .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
      [name, args ?? {}],
    );
  }

  // The element once the page has made it: a pane can render a moment after
  // the page's first element is there.
  async find(css) {
    await waitFor(`the element ${css}`, () => this.execute("return !!document.querySelector(arguments[0])", [css]));
    const found = await this.command("POST", "/element", { using: "css selector", value: css });
    return Object.values(found)[0];
  }

  async type(css, text) {
    const element = await this.find(css);
    await this.command("POST", `/element/${element}/clear`, {});
    await this.command("POST", `/element/${element}/value`, { text });
  }

  // Clicks the button whose text is `text` once it is enabled.
  async clickButton(text, timeoutMs = 20000) {
    await waitFor(`the button "${text}"`, () =>
      this.execute(
        `const b = [...document.querySelectorAll("button")].find((b) => b.textContent === arguments[0]);
         if (!b || b.disabled) return false; b.click(); return true;`,
        [text],
      ), { timeoutMs });
  }

  // The activity log's texts, oldest first, without their times.
  logTexts() {
    return this.execute(`return [...document.querySelectorAll("ul.log > li:not(.log-empty)")].reverse().map((li) => {
      const time = li.querySelector(".log-time")?.textContent ?? "";
      return { level: li.className.replace(/^log-/, ""), text: li.textContent.slice(time.length) };
    });`);
  }

  async waitForLog(match, { timeoutMs = 60000 } = {}) {
    const test = typeof match === "string" ? (t) => t === match : (t) => match.test(t);
    return waitFor(`the log line ${match}`, async () => (await this.logTexts()).find((e) => test(e.text)), {
      timeoutMs, intervalMs: 250,
    });
  }

  async screenshot() {
    return Buffer.from(await this.command("GET", "/screenshot"), "base64");
  }

  // Ends the session, which closes the window and ends the program; the
  // driver is stopped afterwards.
  async close() {
    try {
      await this.command("DELETE", "", undefined, 10000).catch(() => {});
      await sleep(300);
    } finally {
      killGroup(this.driver);
    }
  }
}

// One program for the tests of a file or suite: started, with a data home of
// its own, before them, and ended after them. The fields are set once started.
export function sessionForTests() {
  const shared = { session: undefined, dataHome: undefined };
  before(async () => {
    shared.dataHome = tempDataHome();
    shared.session = await Session.start({ dataHome: shared.dataHome });
  });
  after(async () => {
    await shared.session?.close();
    removeDir(shared.dataHome);
  });
  return shared;
}

async function request(base, method, path, body, timeoutMs) {
  const response = await fetch(`${base}${path}`, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const json = await response.json();
  if (!response.ok) throw new Error(`WebDriver ${method} ${path}: ${JSON.stringify(json.value)}`);
  return json.value;
}

function killGroup(child) {
  try {
    process.kill(-child.pid, "SIGTERM");
  } catch {
    /* already gone */
  }
}
