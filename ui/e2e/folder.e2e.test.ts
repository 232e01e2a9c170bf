// The replay folder pane inside the (fake) shell: the folder field, the two
// controls, the watcher they drive and the activity log.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import {
  DEFAULT_FOLDER_LABEL,
  LEDGER_PATH,
  NOT_SIGNED_IN_NOTE,
  REPLAY_FOLDER,
  browserSuite,
  failedCalls,
  holdRequests,
  loadApp,
  service,
  sessionEntry,
  shellCalls,
  waitFor,
  waitText,
  type PageOptions,
} from "../testing/browser/harness";

const suite = browserSuite();

const UPLOAD = "/api/process-replay";
const TOO_LARGE = 40 * 1024 * 1024 + 1;
const SETTLED_AGE = 60_000;

// Controls by role and label; the auto upload button, whose name and classes
// change with the state under test, and the log, whose items are told apart by
// class, by their place.
const folderPane = (page: Page) => page.locator("section.pane.pane-folder");
const field = (page: Page) => folderPane(page).getByLabel("Folder to watch", { exact: true });
const box = (page: Page) => folderPane(page).getByRole("checkbox", { name: "Also send replays that were already on disk", exact: true });
const toggleButton = (page: Page) => folderPane(page).locator('div.actions button[type="button"]');
const logItems = (page: Page) => folderPane(page).locator("ul.log > li");

async function openPane(options: PageOptions = {}): Promise<Page> {
  const page = await suite.open(options);
  await loadApp(page);
  return page;
}

async function waitForPath(page: Page): Promise<void> {
  await waitFor(async () => (await field(page).inputValue()) === REPLAY_FOLDER, "the resolved folder path");
}

/** The log as shown, top first: class and text of each line (the time left out). */
function shownLog(page: Page): Promise<{ level: string; text: string }[]> {
  return logItems(page).evaluateAll((items) =>
    items.map((item) => ({
      level: item.className,
      text: [...item.childNodes].filter((node) => !(node instanceof HTMLElement && node.classList.contains("log-time"))).map((node) => node.textContent).join(""),
    })),
  );
}

async function waitForLogLine(page: Page, text: string): Promise<void> {
  let lines: string[] = [];
  await waitFor(async () => {
    lines = (await shownLog(page)).map((line) => line.text);
    return lines.includes(text);
  }, () => `the log line "${text}" (log: ${JSON.stringify(lines)})`);
}

async function putReplay(page: Page, name: string, text: string, ageMs = SETTLED_AGE, size?: number): Promise<void> {
  await page.evaluate(([n, t, a, s]) => window.__fakeShell!.putReplay(n, t, a, s ?? undefined), [name, text, ageMs, size ?? null] as const);
}

/** How many passes have looked at the replay folder so far. */
async function passCount(page: Page): Promise<number> {
  return (await shellCalls(page)).filter((call) => call === `plugin:fs|read_dir ${REPLAY_FOLDER}`).length;
}

async function controlsDisabled(page: Page): Promise<{ box: boolean; button: boolean }> {
  return { box: await box(page).isDisabled(), button: await toggleButton(page).isDisabled() };
}

describe("the folder field and the controls", () => {
  it("shows the label until the path is known, then the path, and only then enables the controls", async () => {
    const page = await openPane({ shell: { hold: ["plugin:path|resolve_directory"] } });
    const lede = folderPane(page).locator("div.pane-body p.lede");
    expect(await folderPane(page).getByRole("heading", { level: 1 }).textContent()).toBe("Replay folder");
    expect(await lede.textContent()).toBe(`Brenn writes finished matches to ${DEFAULT_FOLDER_LABEL}. This app watches that folder only.`);
    expect(await lede.locator("code").textContent()).toBe(DEFAULT_FOLDER_LABEL);
    expect(await field(page).inputValue()).toBe(DEFAULT_FOLDER_LABEL);
    expect(await field(page).getAttribute("type")).toBe("text");
    expect(await field(page).getAttribute("readonly")).not.toBeNull();
    expect(await field(page).isDisabled()).toBe(false);
    expect(await controlsDisabled(page)).toEqual({ box: true, button: true });
    expect(await shownLog(page)).toEqual([{ level: "log-empty", text: "No activity yet." }]);

    await page.evaluate(() => window.__fakeShell!.release("plugin:path|resolve_directory"));
    await waitForPath(page);
    expect(await controlsDisabled(page)).toEqual({ box: false, button: false });
    expect(await toggleButton(page).getAttribute("class")).toBe("cta secondary");
    expect(await toggleButton(page).textContent()).toBe("Start auto upload");
    // The lead paragraph keeps the label; only the field shows the real path.
    expect(await lede.locator("code").textContent()).toBe(DEFAULT_FOLDER_LABEL);
    expect(await folderPane(page).locator("label.check").textContent()).toBe("Also send replays that were already on disk");
    expect(await folderPane(page).locator("p.muted.tight").textContent()).toBe(
      "New .replay files are sent after the match finishes writing them. Files already in the folder on first start are ignored unless you opt in below.",
    );
  });

  it("keeps the controls disabled for good when the folder cannot be resolved, and logs why", async () => {
    const page = await openPane({ shell: { fail: { "plugin:path|resolve_directory": "unknown path" } } });
    await waitFor(async () => (await failedCalls(page)).length > 0, "the folder lookup to fail");
    await waitForLogLine(page, "Replay folder could not be found: unknown path");
    expect(await field(page).inputValue()).toBe(DEFAULT_FOLDER_LABEL);
    expect(await controlsDisabled(page)).toEqual({ box: true, button: true });
    expect(await shownLog(page)).toEqual([{ level: "log-error", text: "Replay folder could not be found: unknown path" }]);
  });
});

describe("auto upload", () => {
  it("starts and stops, with the first-run baseline written to the ledger", async () => {
    const page = await openPane();
    await putReplay(page, "old.replay", "old match");
    await waitForPath(page);

    await toggleButton(page).click();
    await waitText(toggleButton(page), "Stop auto upload");
    expect(await toggleButton(page).getAttribute("class")).toBe("cta auto-on");
    const firstRun = "First run: 1 replay(s) already on disk were left in place. Only new matches will be sent.";
    await waitForLogLine(page, firstRun);
    expect(await shownLog(page)).toEqual([
      { level: "log-info", text: firstRun },
      { level: "log-info", text: "Auto-upload started." },
    ]);
    const ledger = JSON.parse((await page.evaluate((path) => window.__fakeShell!.readText(path), LEDGER_PATH))!);
    expect(ledger.initialized).toBe(true);
    expect(ledger.records["old.replay"]).toMatchObject({ digest: null, note: "present before watching started" });
    // Both controls stay usable while watching.
    expect(await controlsDisabled(page)).toEqual({ box: false, button: false });
    // Each line starts with its time of day, then the text.
    const line = logItems(page).first();
    const time = await line.locator("span.log-time").textContent();
    expect(time).toMatch(/\d{1,2}:\d{2}:\d{2}/);
    expect(await line.textContent()).toBe(time + firstRun);

    await toggleButton(page).click();
    await waitText(toggleButton(page), "Start auto upload");
    expect(await toggleButton(page).getAttribute("class")).toBe("cta secondary");
    expect((await shownLog(page))[0]).toEqual({ level: "log-info", text: "Auto-upload stopped." });
    expect(await service.posts(UPLOAD)).toEqual([]);
  });

  it.each([
    { name: "signed in: sent with the session's token", storedSession: sessionEntry("player@example.com"), authorization: "Bearer stored-access" },
    { name: "signed out: sent without credentials", storedSession: undefined, authorization: undefined },
  ])("ticking the box while idle starts nothing, and the next start sends the replays on disk ($name)", async ({ storedSession, authorization }) => {
    const page = await openPane({ storedSession });
    await putReplay(page, "old.replay", "old match");
    await waitForPath(page);

    await box(page).check();
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(await passCount(page)).toBe(0);
    expect(await shownLog(page)).toEqual([{ level: "log-empty", text: "No activity yet." }]);

    await toggleButton(page).click();
    await waitForLogLine(page, "old.replay: imported");
    expect((await shownLog(page)).slice(0, 3)).toEqual([
      { level: "log-ok", text: "old.replay: imported" },
      { level: "log-info", text: `1 candidate(s) in ${REPLAY_FOLDER}` },
      { level: "log-info", text: "Folder has 1 replay(s). Existing files will be sent." },
    ]);
    const uploads = await service.posts(UPLOAD);
    expect(uploads.map((upload) => upload.headers.authorization)).toEqual([authorization]);
    expect(uploads[0].parts?.map((part) => [part.name, part.filename])).toEqual([["file", "old.replay"]]);
  });

  it("ticking the box while watching runs one extra pass at once, and none while a pass is under way", async () => {
    // With the clock stopped no timer tick can stand in for the extra pass.
    const page = await openPane({ clock: true });
    const now = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(now + 1000);
    await putReplay(page, "old.replay", "old match");
    await waitForPath(page);

    await toggleButton(page).click();
    await waitForLogLine(page, "First run: 1 replay(s) already on disk were left in place. Only new matches will be sent.");
    expect(await passCount(page)).toBe(1);

    await box(page).check();
    await waitForLogLine(page, "old.replay: imported");
    expect(await passCount(page)).toBe(2);
    expect(await service.posts(UPLOAD)).toHaveLength(1);

    // That pass now waits out its pause after the upload, so a new tick adds nothing.
    await box(page).uncheck();
    await box(page).check();
    await page.evaluate(() => Promise.resolve());
    expect(await passCount(page)).toBe(2);
    expect(await toggleButton(page).textContent()).toBe("Stop auto upload");
  });

  it("stop while a pass is under way turns the button at once and lets the pass finish", async () => {
    const page = await openPane();
    await putReplay(page, "old.replay", "old match");
    await waitForPath(page);
    await box(page).check();
    const uploads = await holdRequests(page, UPLOAD);

    await toggleButton(page).click();
    await uploads.arrived();
    await toggleButton(page).click();
    await waitText(toggleButton(page), "Start auto upload");
    expect((await shownLog(page))[0]).toEqual({ level: "log-info", text: "Auto-upload stopped." });

    uploads.release();
    await waitForLogLine(page, "old.replay: imported");
    expect((await shownLog(page))[0]).toEqual({ level: "log-ok", text: "old.replay: imported" });
    expect(await toggleButton(page).textContent()).toBe("Start auto upload");
  });

  it("signing out while watching brings the note and leaves auto upload running", async () => {
    const page = await openPane({ storedSession: sessionEntry("player@example.com") });
    expect(await folderPane(page).locator("p.lock-note").count()).toBe(0);
    await putReplay(page, "old.replay", "old match");
    await waitForPath(page);
    await toggleButton(page).click();
    await waitForLogLine(page, "First run: 1 replay(s) already on disk were left in place. Only new matches will be sent.");

    await page.getByRole("button", { name: "Sign out", exact: true }).click();
    await waitText(folderPane(page).locator("p.lock-note"), NOT_SIGNED_IN_NOTE);
    expect(await toggleButton(page).textContent()).toBe("Stop auto upload");
    expect((await shownLog(page)).map((line) => line.text)).not.toContain("Auto-upload stopped.");
    expect((await service.posts("/api/auth/sign-out")).map((request) => request.headers.authorization)).toEqual(["Bearer stored-access"]);
  });
});

describe("the activity log", () => {
  // One pass that includes existing files logs the start, the folder line, the
  // candidates line and one line per oversized file, without any upload pause.
  it.each([
    { files: 97, entries: 100, bottom: "Auto-upload started." },
    { files: 98, entries: 101, bottom: "Folder has 98 replay(s). Existing files will be sent." },
    { files: 130, entries: 133, bottom: "r030.replay: skipped (too large)" },
  ])("shows the newest 100 of $entries entries, newest first", async ({ files, bottom }) => {
    const page = await openPane();
    await page.evaluate(
      ([count, size, folder]) => {
        // Oldest first by modification time, so r000 is handled first.
        for (let i = 0; i < count; i++) window.__fakeShell!.putFile(`${folder}/r${String(i).padStart(3, "0")}.replay`, "", Date.now() - 600_000 + i, size);
      },
      [files, TOO_LARGE, REPLAY_FOLDER] as const,
    );
    await waitForPath(page);
    await box(page).check();
    await toggleButton(page).click();

    const newest = `r${String(files - 1).padStart(3, "0")}.replay: skipped (too large)`;
    await waitFor(async () => (await shownLog(page))[0]?.text === newest, "the last file's line on top");
    const shown = await shownLog(page);
    expect(shown).toHaveLength(100);
    expect(shown[0]).toEqual({ level: "log-warn", text: newest });
    expect(shown[99].text).toBe(bottom);
    expect(shown.filter((line) => line.text === "Auto-upload started.")).toHaveLength(bottom === "Auto-upload started." ? 1 : 0);
    expect(await service.posts(UPLOAD)).toEqual([]);
  });
});
