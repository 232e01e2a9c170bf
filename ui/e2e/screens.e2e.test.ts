// Full-page pictures of the main views, into e2e/screenshots/, for a person to look at.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { REPLAY_FOLDER, browserSuite, holdRequests, loadApp, pageUrl, screenshot, sessionEntry, waitFor, waitText } from "../testing/browser/harness";

const suite = browserSuite();

const rootHistory = (page: Page) => page.evaluate(() => (window as unknown as { __rootHistory: string[] }).__rootHistory);

describe("screenshots", () => {
  it("of the loading view", async () => {
    // The loading view lasts no time at all, so its recorded markup is shown
    // again under the real stylesheet, with the page's script kept out.
    const first = await suite.open();
    await loadApp(first);
    const loading = (await rootHistory(first))[0];
    expect(loading).toContain("Loading…");

    const page = await suite.open();
    await page.route("**/assets/*.js", (route) => route.abort());
    await page.goto(pageUrl() + "/");
    await page.evaluate((html) => {
      document.getElementById("root")!.innerHTML = html;
    }, loading);
    await screenshot(page, "loading");
  });

  it("of the signed-out view in both modes and the Steam wait", async () => {
    const page = await suite.open();
    await loadApp(page);
    await waitFor(async () => (await page.getByLabel("Folder to watch", { exact: true }).inputValue()) === REPLAY_FOLDER, "the folder path");
    await screenshot(page, "sign-in");
    await page.getByRole("button", { name: "Need an account? Sign up", exact: true }).click();
    await waitText(page.locator("section.pane-auth").getByRole("heading", { level: 1 }), "Create your account");
    await screenshot(page, "sign-up");
    await page.getByRole("button", { name: "Already have an account? Sign in", exact: true }).click();

    await holdRequests(page, "/api/auth/steam/device/poll");
    await page.getByRole("button", { name: "Continue with Steam", exact: true }).click();
    await waitText(page.getByLabel("Uploader code", { exact: true }), "FAKE-1234");
    await screenshot(page, "steam-wait");
  });

  it("of the signed-in view with a full log", async () => {
    const page = await suite.open({ storedSession: sessionEntry("player@example.com") });
    await loadApp(page);
    await page.evaluate((folder) => {
      for (let i = 0; i < 120; i++) {
        window.__fakeShell!.putFile(`${folder}/match-${String(i).padStart(3, "0")}.replay`, "", Date.now() - 600_000 + i, 40 * 1024 * 1024 + 1);
      }
    }, REPLAY_FOLDER);
    const start = page.getByRole("button", { name: "Start auto upload", exact: true });
    await waitFor(async () => !(await start.isDisabled()), "the controls");
    await page.getByRole("checkbox", { name: "Also send replays that were already on disk", exact: true }).check();
    await start.click();
    await waitFor(async () => (await page.locator("ul.log > li").first().textContent())?.endsWith("match-119.replay: skipped (too large)"), "a full log");
    await screenshot(page, "signed-in-full-log");
  });
});
