// The built page against a misbehaving service: what the player sees, what the
// ledger holds and how many uploads reached the service, for each answer.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { FakeAnswer } from "../../tests/fake-service/server.mjs";
import { LEDGER_PATH, REPLAY_FOLDER, browserSuite, loadApp, service, sessionEntry, waitFor } from "../testing/browser/harness";

const suite = browserSuite();

const UPLOAD = "/api/process-replay";
const REFRESH = "/api/auth/refresh";
const INITIALIZED = '{"version":1,"initialized":true,"records":{}}';
const PROXY_PAGE: FakeAnswer = { status: 200, raw: "<html><body>Sign in to the hotel network</body></html>", headers: { "Content-Type": "text/html" } };

const logLines = (page: Page) =>
  page.locator("section.pane-folder ul.log > li:not(.log-empty)").evaluateAll((items) =>
    items.reverse().map((item) => [item.className, item.textContent!.slice(item.querySelector(".log-time")?.textContent?.length ?? 0)]),
  );
const ledger = (page: Page) => page.evaluate((path) => window.__fakeShell!.readText(path), LEDGER_PATH);

/** One pass over a folder holding one settled replay, against an initialized ledger. */
async function onePass(storedSession?: string): Promise<Page> {
  const page = await suite.open({ storedSession });
  await loadApp(page);
  await page.evaluate(
    ([path, text]) => {
      window.__fakeShell!.putFile(path, text, 0);
      window.__fakeShell!.putReplay("m.replay", "a match", 60_000);
    },
    [LEDGER_PATH, INITIALIZED] as const,
  );
  const toggle = page.locator("section.pane-folder div.actions button");
  await waitFor(async () => !(await toggle.isDisabled()), "the folder path");
  await toggle.click();
  return page;
}

async function waitForLine(page: Page, level: string, text: string): Promise<void> {
  let lines: string[][] = [];
  await waitFor(async () => {
    lines = await logLines(page);
    return lines.some(([l, t]) => l === level && t === text);
  }, () => `the ${level} line "${text}" (log: ${JSON.stringify(lines)})`);
}

describe("a token refresh that says nothing about the session", () => {
  it.each<[string, FakeAnswer]>([
    ["429", { status: 429, body: { error: "Too many requests." } }],
    ["503", { status: 503 }],
    ["an HTML page", PROXY_PAGE],
  ])("answered %s keeps the player signed in and sends nothing in that pass", async (label, answer) => {
    const stale = sessionEntry("player@example.com", -10);
    await service.script(REFRESH, answer);
    const page = await onePass(stale);
    const status = answer.status ?? 200;
    await waitForLine(page, "log-error", `Scan failed: Token refresh failed (${status})`);

    expect(await page.locator("section.pane-auth h1").textContent(), label).toBe("Signed in");
    expect(await page.locator("section.pane-auth p.lede").textContent()).toBe("player@example.com");
    expect(await page.evaluate(() => localStorage.getItem("brenn-didi-rizazuru-session"))).toBe(stale);
    expect(await ledger(page)).toBe(INITIALIZED);
    expect(await service.posts(UPLOAD)).toEqual([]);
    expect(await service.posts(REFRESH)).toHaveLength(1);
  });
});

describe("an upload answered by something other than the service", () => {
  it("200 with an HTML page is logged as unconfirmed and leaves no record, so the file is sent again", async () => {
    await service.script(UPLOAD, PROXY_PAGE);
    const page = await onePass();
    await waitForLine(page, "log-error", "m.replay: Upload not confirmed (200)");

    expect(await logLines(page)).toEqual([
      ["log-info", "Auto-upload started."],
      ["log-info", `1 candidate(s) in ${REPLAY_FOLDER}`],
      ["log-error", "m.replay: Upload not confirmed (200)"],
    ]);
    expect(await ledger(page)).toBe(INITIALIZED);
    expect(await service.posts(UPLOAD)).toHaveLength(1);
  });
});
