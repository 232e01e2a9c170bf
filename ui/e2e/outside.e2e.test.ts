// The page in an ordinary browser tab, without the shell's bridge: the
// service is reached with the page's own requests, and there is no folder.
import { describe, expect, it } from "vitest";
import { DEFAULT_FOLDER_LABEL, NOT_SIGNED_IN_NOTE, browserSuite, loadApp, service, serviceUrl, waitFor, waitText } from "../testing/browser/harness";

const suite = browserSuite();

describe("outside the shell", () => {
  it("shows the folder pane with its controls disabled and no watcher", async () => {
    const page = await suite.open({ shell: false });
    await loadApp(page);
    const pane = page.locator("section.pane.pane-folder");
    expect(await pane.locator("p.lock-note").textContent()).toBe(NOT_SIGNED_IN_NOTE);
    expect(await pane.getByLabel("Folder to watch", { exact: true }).inputValue()).toBe(DEFAULT_FOLDER_LABEL);
    expect(await pane.getByRole("checkbox", { name: "Also send replays that were already on disk", exact: true }).isDisabled()).toBe(true);
    const button = pane.locator("div.actions").getByRole("button");
    expect(await button.isDisabled()).toBe(true);
    expect(await button.textContent()).toBe("Start auto upload");
    expect(await pane.locator("ul.log > li").evaluateAll((items) => items.map((item) => [item.className, item.textContent]))).toEqual([
      ["log-empty", "No activity yet."],
    ]);
  });

  it("signs in and out with the page's own requests", async () => {
    const page = await suite.open({ shell: false });
    await loadApp(page);
    const heading = page.locator("section.pane-auth").getByRole("heading", { level: 1 });
    await page.getByLabel("Email", { exact: true }).fill("player@example.com");
    await page.getByLabel("Password", { exact: true }).fill("secret-1");
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await waitText(heading, "Signed in");
    expect(await page.locator("p.lock-note").count()).toBe(0);
    expect((await service.posts("/api/auth/sign-in")).map((request) => request.json)).toEqual([{ email: "player@example.com", password: "secret-1" }]);

    await page.getByRole("button", { name: "Sign out", exact: true }).click();
    await waitText(heading, "Sign in");
    expect(await page.getByLabel("Email", { exact: true }).inputValue()).toBe("player@example.com");
    await waitFor(async () => (await service.posts("/api/auth/sign-out")).length === 1, "the sign-out request");
  });

  it("opens the password reset page in a new page window", async () => {
    const page = await suite.open({ shell: false });
    await loadApp(page);
    const popup = page.context().waitForEvent("page");
    await page.getByRole("button", { name: "Forgot password?", exact: true }).click();
    const opened = await popup;
    await waitFor(() => opened.url() !== "about:blank", "the new window's address");
    expect(opened.url()).toBe(serviceUrl() + "/auth/reset-password");
  });
});
