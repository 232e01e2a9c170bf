// Shared pieces of the browser tests: Chromium, one page per test with or
// without the fake shell, the fake service's control endpoints, held requests
// and waiting for the page to reach a state.
import { mkdir } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Locator, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, expect, inject } from "vitest";
import identity from "../../../src/context/identity.json";
import type { FakeAnswer, ReceivedRequest } from "../../../tests/fake-service/server.mjs";
import { installFakeShell, type FakeShellOptions } from "./fakeShell";

export const SESSION_KEY = "brenn-didi-rizazuru-session";
export const LOCAL_DATA = "/home/player/.local/share";
export const APP_ID = identity.identifier;
export const REPLAY_FOLDER = `${LOCAL_DATA}/Brenn/Saved/Demos`;
export const LEDGER_PATH = `${LOCAL_DATA}/${APP_ID}/sync-ledger.json`;
export const DEFAULT_FOLDER_LABEL = "%LOCALAPPDATA%\\Brenn\\Saved\\Demos";
export const NOT_SIGNED_IN_NOTE = "Not signed in. Uploads still work and count as Others on the leaderboard.";
export const SCREENSHOT_DIR = fileURLToPath(new URL("../../e2e/screenshots/", import.meta.url));

// This machine's closed network refuses Chromium's background connections.
const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** Playwright gives every launch a new, empty --user-data-dir of its own. */
export function launchBrowser(): Promise<Browser> {
  return chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, chromiumSandbox: false, args: CHROMIUM_ARGS });
}

export const pageUrl = () => inject("pageUrl");
export const serviceUrl = () => inject("serviceUrl");

// ---- the fake statistics service, driven over its control endpoints

async function control(path: string, init?: RequestInit): Promise<Response> {
  const response = await fetch(serviceUrl() + path, init);
  if (!response.ok) throw new Error(`fake service control ${path}: ${response.status}`);
  return response;
}

export const service = {
  async script(path: string, ...answers: FakeAnswer[]): Promise<void> {
    await control("/__control/script", { method: "POST", body: JSON.stringify({ path, answers }) });
  },
  async received(filter: { path?: string; method?: string } = {}): Promise<ReceivedRequest[]> {
    const query = new URLSearchParams(filter as Record<string, string>);
    return (await control("/__control/received?" + query.toString())).json() as Promise<ReceivedRequest[]>;
  },
  /** The POSTs that reached a path; CORS preflights left out. */
  async posts(path: string): Promise<ReceivedRequest[]> {
    return this.received({ path, method: "POST" });
  },
  async reset(): Promise<void> {
    await control("/__control/reset", { method: "POST" });
  },
};

export function sessionEntry(email: string, expiresInSeconds = 3600): string {
  return JSON.stringify({
    accessToken: "stored-access",
    refreshToken: "stored-refresh",
    expiresAt: Math.floor(Date.now() / 1000) + expiresInSeconds,
    email,
  });
}

export function sessionAnswer(email: string): FakeAnswer {
  return {
    status: 200,
    body: { access_token: "access-" + email, refresh_token: "refresh-" + email, expires_at: Math.floor(Date.now() / 1000) + 3600, email },
  };
}

// ---- one page per test

export interface PageOptions {
  /** The fake shell's options; false for an ordinary browser tab outside the program. */
  shell?: Partial<FakeShellOptions> | false;
  /** The raw stored session entry put into local storage before the page runs. */
  storedSession?: string;
  /** Install Playwright's clock before the page runs. */
  clock?: boolean;
}

export interface TestPage {
  page: Page;
  context: BrowserContext;
  /** Uncaught errors, unhandled rejections and console.error lines of the page. */
  errors: string[];
  close(): Promise<void>;
}

function recordRootHistory() {
  // Every distinct content of #root, in order, so a test can see views that lasted no time.
  const history: string[] = [];
  (window as unknown as { __rootHistory: string[] }).__rootHistory = history;
  new MutationObserver(() => {
    const root = document.getElementById("root");
    if (root === null) return;
    const html = root.innerHTML;
    if (html !== "" && history[history.length - 1] !== html) history.push(html);
  }).observe(document, { childList: true, subtree: true, characterData: true, attributes: true });
}

// The page's own console.error calls, each handed to the test as it is made.
// Chromium's console also carries the browser's own lines (a refused request,
// say); those are not the page's and do not count.
function forwardConsoleErrors() {
  const original = console.error.bind(console);
  const report = (window as unknown as { __consoleError(text: string): Promise<void> }).__consoleError;
  const text = (arg: unknown) => {
    if (typeof arg === "string" || arg instanceof Error) return String(arg);
    try {
      return JSON.stringify(arg) ?? String(arg);
    } catch {
      return String(arg);
    }
  };
  console.error = (...args: unknown[]) => {
    void report(args.map(text).join(" "));
    original(...args);
  };
}

export async function openPage(browser: Browser, options: PageOptions = {}): Promise<TestPage> {
  const context = await browser.newContext({ viewport: { width: 1080, height: 700 } });
  const errors: string[] = [];
  await context.exposeBinding("__consoleError", (_source, text: string) => {
    errors.push("console.error: " + text);
  });
  await context.addInitScript(forwardConsoleErrors);
  if (options.storedSession !== undefined) {
    await context.addInitScript(
      ([key, entry]) => {
        localStorage.setItem(key, entry);
      },
      [SESSION_KEY, options.storedSession] as const,
    );
  }
  await context.addInitScript(recordRootHistory);
  if (options.shell !== false) {
    await context.addInitScript(installFakeShell, { localData: LOCAL_DATA, appId: APP_ID, ...options.shell });
  }
  context.setDefaultTimeout(WAIT_MS);
  const page = await context.newPage();
  page.on("pageerror", (error) => errors.push(String(error)));
  if (options.clock) await page.clock.install();
  return { page, context, errors, close: () => context.close() };
}

/**
 * One browser for a test file and a fresh page (own storage, own fake shell)
 * for each test; the fake service is reset before every test, and an uncaught
 * error or a console.error in a page fails its test.
 */
export function browserSuite(): { open(options?: PageOptions): Promise<Page> } {
  let browser: Browser | undefined;
  let pages: TestPage[] = [];
  beforeAll(async () => {
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
  });
  beforeEach(async () => {
    await service.reset();
  });
  afterEach(async () => {
    const errors = pages.flatMap((one) => one.errors);
    await Promise.all(pages.map((one) => one.close()));
    pages = [];
    expect(errors).toEqual([]);
  });
  return {
    async open(options) {
      const one = await openPage(browser!, options);
      pages.push(one);
      return one.page;
    },
  };
}

/** Loads the page and waits for the split view. */
export async function loadApp(page: Page): Promise<void> {
  await page.goto(pageUrl() + "/");
  await page.locator("main.app-shell.split").waitFor();
}

// ---- waiting

const WAIT_MS = 10_000;

/** Polls until the check gives a truthy value; fails with the description and the last value. */
export async function waitFor<T>(check: () => Promise<T> | T, what: string | (() => string), timeout = WAIT_MS): Promise<T> {
  const end = Date.now() + timeout;
  let last: unknown;
  for (;;) {
    try {
      last = await check();
      if (last) return last as T;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`Timed out waiting for ${typeof what === "string" ? what : what()}; last: ${String(last)}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export async function waitText(locator: Locator, expected: string): Promise<void> {
  let seen: string | null = null;
  await waitFor(async () => {
    seen = (await locator.count()) === 0 ? null : await locator.first().textContent();
    return seen === expected;
  }, () => `text "${expected}" (saw ${JSON.stringify(seen)})`);
}

export async function waitGone(locator: Locator, what: string): Promise<void> {
  await waitFor(async () => (await locator.count()) === 0, `${what} to go`);
}

// ---- requests held in the browser until the test lets them go

export interface HeldRequests {
  /** Waits until n requests (preflights not counted) have been held. */
  arrived(n?: number): Promise<void>;
  /** Lets the held request with this arrival number (from 0) go on to the service. */
  release(index?: number): void;
}

export async function holdRequests(page: Page, path: string): Promise<HeldRequests> {
  const gates: Array<() => void> = [];
  const early = new Set<number>();
  await page.route(
    (url) => url.pathname === path,
    async (route) => {
      if (route.request().method() === "OPTIONS") {
        await route.continue().catch(() => undefined);
        return;
      }
      const index = gates.length;
      await new Promise<void>((resolve) => {
        gates.push(resolve);
        if (early.has(index)) resolve();
      });
      // The page may be gone by now; the request then has nowhere to go.
      await route.continue().catch(() => undefined);
    },
  );
  return {
    arrived: (n = 1) => waitFor(() => gates.length >= n, `${n} request(s) to ${path}`).then(() => undefined),
    release(index = 0) {
      if (gates[index]) gates[index]();
      else early.add(index);
    },
  };
}

/** Every request to the path fails in the browser, as when the service cannot be reached. */
export async function failRequests(page: Page, path: string): Promise<void> {
  await page.route(
    (url) => url.pathname === path,
    (route) => (route.request().method() === "OPTIONS" ? route.continue() : route.abort("connectionrefused")),
  );
}

// ---- the fake shell, from the test's side

export function shellCalls(page: Page): Promise<string[]> {
  return page.evaluate(() => [...window.__fakeShell!.calls]);
}

export function failedCalls(page: Page): Promise<string[]> {
  return page.evaluate(() => [...window.__fakeShell!.failed]);
}

export function openedUrls(page: Page): Promise<string[]> {
  return page.evaluate(() => [...window.__fakeShell!.opened]);
}

export async function screenshot(page: Page, name: string): Promise<void> {
  await mkdir(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: SCREENSHOT_DIR + name + ".png", fullPage: true });
}
