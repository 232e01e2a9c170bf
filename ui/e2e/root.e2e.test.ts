import { describe, expect, it } from "vitest";
import { NOT_SIGNED_IN_NOTE, browserSuite, loadApp, sessionEntry } from "../testing/browser/harness";

const suite = browserSuite();

describe("loading view, then the split view", () => {
  it.each([
    { name: "a stored session", stored: sessionEntry("player@example.com"), heading: "Signed in", lede: "player@example.com", note: false },
    { name: "a stored session with an empty e-mail", stored: sessionEntry(""), heading: "Sign in", lede: "Continue with Steam or your rivodazava email to start watching.", note: true },
    { name: "no stored session", stored: undefined, heading: "Sign in", lede: "Continue with Steam or your rivodazava email to start watching.", note: true },
    { name: "a damaged stored entry", stored: "{not json", heading: "Sign in", lede: "Continue with Steam or your rivodazava email to start watching.", note: true },
  ])("with $name", async ({ stored, heading, lede, note }) => {
    const page = await suite.open({ storedSession: stored });
    await loadApp(page);

    const history = await page.evaluate(() => (window as unknown as { __rootHistory: string[] }).__rootHistory);
    expect(history[0]).toBe('<main class="app-shell"><section class="card"><p class="lede">Loading…</p></section></main>');
    // The first split view already shows the stored account: no signed-out flash before it.
    const firstSplit = history.find((html) => html.includes("app-shell split"))!;
    expect(firstSplit).toContain(`<h1>${heading}</h1>`);

    const auth = page.locator("section.pane.pane-auth");
    expect(await auth.getByRole("heading", { level: 1 }).textContent()).toBe(heading);
    expect(await auth.locator("p.lede").textContent()).toBe(lede);
    expect(await page.locator("section.pane.pane-folder p.lock-note").count()).toBe(note ? 1 : 0);
    if (note) expect(await page.locator("p.lock-note").textContent()).toBe(NOT_SIGNED_IN_NOTE);
    // The account pane comes first, the folder pane second.
    expect(await page.locator("main.split > section").evaluateAll((s) => s.map((e) => e.className))).toEqual([
      "pane pane-auth",
      "pane pane-folder",
    ]);
  });
});
