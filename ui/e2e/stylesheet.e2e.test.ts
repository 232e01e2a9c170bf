// The built stylesheet's look, read as computed styles in Chromium. The page
// is loaded with its script kept out and the views' markup put in by hand,
// every state at once, so each rule is read where the views would meet it.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { browserSuite, pageUrl } from "../testing/browser/harness";

const suite = browserSuite();

const LOADING = `<main class="app-shell"><section class="card"><p class="lede">Loading…</p></section></main>`;

// The split view with the account pane signed out (a Steam wait, an error and
// a success line among the form's parts), the signed-in pane's text and
// button, and the folder pane with its note, both button faces and a log of
// every level.
const SPLIT = `<main class="app-shell split">
  <section class="pane pane-auth">
    <h1>Sign in</h1>
    <p class="lede">Continue with Steam <code>code</code></p>
    <div class="steam-wait">
      <p class="steam-code">FAKE-1234</p>
      <p class="muted tight">Enter this code on the website after signing in with Steam.</p>
      <button type="button" class="cta ghost" data-k="cancel">Cancel</button>
    </div>
    <button type="button" class="cta steam" data-k="steam">Continue with Steam</button>
    <button type="button" class="cta steam" data-k="steam-off" disabled>Continue with Steam</button>
    <p class="or-email">or use email</p>
    <form class="form">
      <label data-k="email-label">Email<input type="email" data-k="email"></label>
      <p class="forgot"><button type="button" class="text-btn" data-k="forgot">Forgot password?</button></p>
      <p class="error">Invalid login</p>
      <p class="success">Check your email</p>
      <button type="submit" class="cta" data-k="submit">Sign in</button>
      <button type="submit" class="cta" data-k="submit-off" disabled>Please wait…</button>
    </form>
    <button type="button" class="text-btn toggle" data-k="toggle">Need an account? Sign up</button>
    <p class="muted" data-k="signed-in">Watching is unlocked on the right.</p>
    <button type="button" class="cta ghost" data-k="sign-out">Sign out</button>
  </section>
  <section class="pane pane-folder">
    <p class="lock-note">Not signed in.</p>
    <div class="pane-body">
      <h1>Replay folder</h1>
      <label data-k="folder-label">Folder to watch<input type="text" readonly value="/home/player/.local/share/Brenn/Saved/Demos"></label>
      <p class="muted tight" data-k="folder-note">New files are sent after the match.</p>
      <label class="check"><input type="checkbox" data-k="box">Also send replays that were already on disk</label>
      <div class="actions"><button type="button" class="cta secondary" data-k="start">Start auto upload</button></div>
      <div class="actions"><button type="button" class="cta auto-on" data-k="stop">Stop auto upload</button></div>
      <ul class="log"><li class="log-empty">No activity yet.</li></ul>
      <ul class="log" data-k="log">
        <li class="log-error"><span class="log-time">12:00:04</span>a.replay: connection failed</li>
        <li class="log-warn"><span class="log-time">12:00:03</span>b.replay: skipped (too large)</li>
        <li class="log-ok"><span class="log-time">12:00:02</span>c.replay: imported</li>
        <li class="log-info"><span class="log-time">12:00:01</span>Auto-upload started.</li>
      </ul>
    </div>
  </section>
</main>`;

const BACKGROUND = "#0d111a";
const SURFACE = "#32384d";
const FOREGROUND = "#e7e7ff";
const MUTED = `color-mix(in srgb, ${FOREGROUND} 65%, ${BACKGROUND})`;
const BORDER = "#3d4766";
const ACCENT = "#d5ff01";
const MINT = "#8cffe2";
const DANGER = "#f89a25";
const CLEAR = "transparent";
const SANS = "ui-sans-serif, system-ui, sans-serif";

// Colours (and shadows) are compared after the browser has read the expected
// text too, so that the table can say them as the stylesheet's author would.
const COLOURED = /color$|^box-shadow$|^border-(top|right)$|^--/;

type State = "hover" | "focus";
// fixture, element, property, expected computed value, state. "@fills"
// compares the element's width with its parent's content width.
type Case = [string, string, string, string, State?];

const k = (key: string) => `[data-k="${key}"]`;

const CASES: Case[] = [
  // The root's variables and typography.
  ...(
    [
      ["--background", BACKGROUND], ["--surface", SURFACE], ["--foreground", FOREGROUND], ["--muted", MUTED],
      ["--border", BORDER], ["--accent", ACCENT], ["--accent-secondary", MINT], ["--cta", MINT], ["--danger", DANGER],
      ["font-family", SANS], ["font-size", "16px"], ["line-height", "24px"], ["font-weight", "400"],
      ["color", FOREGROUND], ["background-color", BACKGROUND], ["font-synthesis", "none"],
      ["text-rendering", "optimizelegibility"], ["-webkit-font-smoothing", "antialiased"],
    ] as const
  ).map(([property, value]): Case => [SPLIT, ":root", property, value]),
  [SPLIT, "body", "margin-top", "0px"],
  [SPLIT, "body", "height", "700px"],
  [SPLIT, "body", "isolation", "isolate"],
  [SPLIT, "#root", "height", "700px"],
  [SPLIT, ".pane-body", "box-sizing", "border-box"],
  [SPLIT, "h1", "margin-top", "0px"],
  [SPLIT, "h1", "font-size", "24px"],
  [SPLIT, "h1", "font-weight", "600"],
  [SPLIT, "h1", "letter-spacing", "-0.6px"],
  [SPLIT, ".lede code", "font-size", "11.9px"],
  [SPLIT, k("email-label"), "display", "block"],
  [SPLIT, k("email-label"), "font-size", "14px"],
  [SPLIT, k("email-label"), "font-weight", "500"],
  [SPLIT, k("email-label"), "margin-top", "20px"],
  [SPLIT, k("folder-label"), "margin-top", "20px"],
  [SPLIT, k("email"), "display", "block"],
  [SPLIT, k("email"), "@fills", "yes"],
  [SPLIT, k("email"), "margin-top", "6px"],
  [SPLIT, k("email"), "border-top-width", "1px"],
  [SPLIT, k("email"), "border-top-style", "solid"],
  [SPLIT, k("email"), "border-top-color", BORDER],
  [SPLIT, k("email"), "border-top-left-radius", "6px"],
  [SPLIT, k("email"), "background-color", BACKGROUND],
  [SPLIT, k("email"), "color", FOREGROUND],
  [SPLIT, k("email"), "padding", "8px 12px"],
  [SPLIT, k("email"), "font-family", SANS],
  // Inherited from its label.
  [SPLIT, k("email"), "font-size", "14px"],
  [SPLIT, k("email"), "outline-style", "solid", "focus"],
  [SPLIT, k("email"), "outline-width", "2px", "focus"],
  [SPLIT, k("email"), "outline-color", ACCENT, "focus"],
  [SPLIT, k("email"), "outline-offset", "2px", "focus"],
  [SPLIT, k("submit"), "outline-color", ACCENT, "focus"],
  [SPLIT, k("submit"), "outline-offset", "2px", "focus"],
  [SPLIT, k("forgot"), "outline-color", ACCENT, "focus"],

  // Layout.
  [LOADING, "main", "position", "relative"],
  [LOADING, "main", "display", "flex"],
  [LOADING, "main", "min-height", "700px"],
  [LOADING, "main", "align-items", "center"],
  [LOADING, "main", "justify-content", "center"],
  [LOADING, "main", "overflow-y", "auto"],
  [LOADING, "main", "padding", "32px 16px"],
  [LOADING, ".card", "width", "448px"],
  [LOADING, ".card", "border-top", `1px solid ${BORDER}`],
  [LOADING, ".card", "border-top-left-radius", "12px"],
  [LOADING, ".card", "background-color", SURFACE],
  [LOADING, ".card", "padding", "24px"],
  [LOADING, ".card", "box-shadow", "0 20px 25px #0000001a"],
  [SPLIT, "main", "display", "grid"],
  [SPLIT, "main", "align-items", "stretch"],
  [SPLIT, "main", "padding", "0px"],
  [SPLIT, "main", "overflow-x", "hidden"],
  [SPLIT, "main", "overflow-y", "hidden"],
  [SPLIT, "main", "height", "700px"],
  [SPLIT, ".pane-auth", "padding", "32px"],
  [SPLIT, ".pane-auth", "overflow-y", "auto"],
  [SPLIT, ".pane-auth", "border-right", `1px solid ${BORDER}`],
  [SPLIT, ".pane-auth", "background-color", `color-mix(in srgb, ${SURFACE} 70%, ${BACKGROUND})`],
  [SPLIT, ".pane-folder", "padding", "32px"],
  [SPLIT, ".pane-folder", "overflow-y", "auto"],
  [SPLIT, ".pane-folder", "position", "relative"],
  [SPLIT, ".pane-folder", "background-color", `color-mix(in srgb, ${BACKGROUND} 88%, ${SURFACE})`],
  [SPLIT, ".lock-note", "margin", "0px 0px 16px"],
  [SPLIT, ".lock-note", "padding", "12px 16px"],
  [SPLIT, ".lock-note", "border-top", `1px solid ${BORDER}`],
  [SPLIT, ".lock-note", "border-top-left-radius", "8px"],
  [SPLIT, ".lock-note", "background-color", `color-mix(in srgb, ${DANGER} 16%, ${SURFACE})`],
  [SPLIT, ".lock-note", "color", FOREGROUND],
  [SPLIT, ".lock-note", "font-size", "14px"],
  // The backdrop: a fixed, click-through accent layer cut by the honeycomb tile.
  ...(
    [
      ["position", "fixed"], ["top", "0px"], ["left", "0px"], ["width", "1080px"], ["height", "700px"],
      ["z-index", "-1"], ["pointer-events", "none"], ["background-color", ACCENT], ["opacity", "0.07"],
      ["mask-size", "72px 41.569px"], ["mask-repeat", "repeat"], ["mask-position", "50% 50%"],
    ] as const
  ).flatMap(([property, value]): Case[] => [
    [SPLIT, "main::before", property, value],
    [LOADING, "main::before", property, value],
  ]),

  // Text.
  [SPLIT, ".pane-auth > .lede", "margin", "8px 0px 0px"],
  [SPLIT, ".pane-auth > .lede", "font-size", "14px"],
  [SPLIT, ".pane-auth > .lede", "color", MUTED],
  [SPLIT, k("signed-in"), "margin", "16px 0px 20px"],
  [SPLIT, k("signed-in"), "font-size", "14px"],
  [SPLIT, k("signed-in"), "color", MUTED],
  [SPLIT, k("folder-note"), "margin", "8px 0px 16px"],
  [SPLIT, k("folder-note"), "color", MUTED],
  [SPLIT, ".error", "margin", "0px"],
  [SPLIT, ".error", "font-size", "14px"],
  [SPLIT, ".error", "color", DANGER],
  [SPLIT, ".success", "margin", "0px"],
  [SPLIT, ".success", "font-size", "14px"],
  [SPLIT, ".success", "color", MINT],
  [SPLIT, ".or-email", "margin", "20px 0px 0px"],
  [SPLIT, ".or-email", "text-align", "center"],
  [SPLIT, ".or-email", "font-size", "12px"],
  [SPLIT, ".or-email", "letter-spacing", "0.96px"],
  [SPLIT, ".or-email", "text-transform", "uppercase"],
  [SPLIT, ".or-email", "color", MUTED],

  // Form.
  [SPLIT, ".form", "display", "flex"],
  [SPLIT, ".form", "flex-direction", "column"],
  [SPLIT, ".form", "row-gap", "16px"],
  [SPLIT, ".form", "margin-top", "20px"],
  [SPLIT, ".forgot", "margin", "-8px 0px 0px"],
  [SPLIT, ".check", "display", "flex"],
  [SPLIT, ".check", "align-items", "center"],
  [SPLIT, ".check", "column-gap", "8px"],
  [SPLIT, ".check", "margin-bottom", "16px"],
  [SPLIT, ".check", "font-size", "14px"],
  [SPLIT, ".check", "font-weight", "400"],
  [SPLIT, k("box"), "margin", "0px"],
  [SPLIT, k("box"), "@fills", "no"],

  // Buttons: the main bar, each variant, the disabled and hover states.
  [SPLIT, k("submit"), "@fills", "yes"],
  [SPLIT, k("submit"), "border-top-style", "none"],
  [SPLIT, k("submit"), "border-top-left-radius", "6px"],
  [SPLIT, k("submit"), "background-color", MINT],
  [SPLIT, k("submit"), "color", BACKGROUND],
  [SPLIT, k("submit"), "padding", "8px 16px"],
  [SPLIT, k("submit"), "font-family", SANS],
  [SPLIT, k("submit"), "font-size", "16px"],
  [SPLIT, k("submit"), "font-weight", "500"],
  [SPLIT, k("submit"), "cursor", "pointer"],
  [SPLIT, k("submit"), "opacity", "1"],
  [SPLIT, k("submit-off"), "cursor", "not-allowed"],
  [SPLIT, k("submit-off"), "opacity", "0.6"],
  [SPLIT, k("sign-out"), "@fills", "no"],
  [SPLIT, k("sign-out"), "margin-top", "20px"],
  [SPLIT, k("sign-out"), "background-color", CLEAR],
  [SPLIT, k("sign-out"), "color", DANGER],
  [SPLIT, k("sign-out"), "border-top", `1px solid ${BORDER}`],
  [SPLIT, k("cancel"), "@fills", "no"],
  [SPLIT, k("cancel"), "margin-top", "20px"],
  [SPLIT, k("cancel"), "color", FOREGROUND],
  [SPLIT, k("cancel"), "background-color", CLEAR],
  [SPLIT, k("cancel"), "border-top", `1px solid ${BORDER}`],
  [SPLIT, k("start"), "@fills", "yes"],
  [SPLIT, k("start"), "background-color", CLEAR],
  [SPLIT, k("start"), "color", MINT],
  [SPLIT, k("start"), "border-top", `1px solid ${BORDER}`],
  [SPLIT, k("stop"), "@fills", "yes"],
  [SPLIT, k("stop"), "background-color", MINT],
  [SPLIT, k("stop"), "color", BACKGROUND],
  [SPLIT, k("stop"), "border-top-style", "none"],
  [SPLIT, ".actions", "display", "flex"],
  [SPLIT, ".actions", "column-gap", "12px"],
  [SPLIT, k("steam"), "@fills", "yes"],
  [SPLIT, k("steam"), "margin-top", "20px"],
  [SPLIT, k("steam"), "background-color", "#171a21"],
  [SPLIT, k("steam"), "color", "#fff"],
  [SPLIT, k("steam"), "background-color", "#2a475e", "hover"],
  [SPLIT, k("steam-off"), "background-color", "#171a21", "hover"],
  [SPLIT, k("steam-off"), "opacity", "0.6"],
  [SPLIT, k("forgot"), "border-top-style", "none"],
  [SPLIT, k("forgot"), "padding", "0px"],
  [SPLIT, k("forgot"), "background-color", CLEAR],
  [SPLIT, k("forgot"), "color", ACCENT],
  [SPLIT, k("forgot"), "font-family", SANS],
  [SPLIT, k("forgot"), "font-size", "14px"],
  [SPLIT, k("forgot"), "cursor", "pointer"],
  [SPLIT, k("forgot"), "text-decoration-line", "none"],
  [SPLIT, k("forgot"), "text-decoration-line", "underline", "hover"],
  [SPLIT, k("toggle"), "margin-top", "20px"],

  // The Steam wait.
  [SPLIT, ".steam-wait", "margin-top", "20px"],
  [SPLIT, ".steam-code", "margin", "0px 0px 12px"],
  [SPLIT, ".steam-code", "font-family", "ui-monospace, SFMono-Regular, Menlo, Consolas, monospace"],
  [SPLIT, ".steam-code", "font-size", "28px"],
  [SPLIT, ".steam-code", "font-weight", "700"],
  [SPLIT, ".steam-code", "letter-spacing", "3.36px"],
  [SPLIT, ".steam-code", "text-align", "center"],

  // The activity log and its levels.
  [SPLIT, k("log"), "list-style-type", "none"],
  [SPLIT, k("log"), "margin", "20px 0px 0px"],
  [SPLIT, k("log"), "padding", "12px"],
  [SPLIT, k("log"), "max-height", "256px"],
  [SPLIT, k("log"), "overflow-y", "auto"],
  [SPLIT, k("log"), "border-top", `1px solid ${BORDER}`],
  [SPLIT, k("log"), "border-top-left-radius", "6px"],
  [SPLIT, k("log"), "background-color", BACKGROUND],
  [SPLIT, k("log"), "font-family", "ui-monospace, monospace"],
  [SPLIT, k("log"), "font-size", "12px"],
  [SPLIT, k("log"), "line-height", "17.4px"],
  [SPLIT, ".log-empty", "color", MUTED],
  [SPLIT, ".log-info", "color", FOREGROUND],
  [SPLIT, ".log-ok", "color", MINT],
  [SPLIT, ".log-warn", "color", DANGER],
  [SPLIT, ".log-error", "color", DANGER],
  [SPLIT, ".log-info .log-time", "color", MUTED],
  [SPLIT, ".log-error .log-time", "color", MUTED],
  [SPLIT, ".log-ok .log-time", "margin-right", "8px"],
];

async function showFixture(page: Page, html: string): Promise<void> {
  await page.evaluate((markup) => {
    document.getElementById("root")!.innerHTML = markup;
  }, html);
}

// The element's computed value, and the expected one as the browser reads it.
function readStyle(page: Page, selector: string, property: string, expected: string) {
  return page.evaluate(
    ([selector, property, expected, coloured]) => {
      const [target, pseudo] = selector.split("::");
      const element = target === ":root" ? document.documentElement : document.querySelector<HTMLElement>(target);
      if (element === null) return { actual: "(no element)", expected };
      const style = getComputedStyle(element, pseudo ? `::${pseudo}` : null);
      if (property === "@fills") {
        const parent = element.parentElement!;
        const box = getComputedStyle(parent);
        const inner = parent.clientWidth - parseFloat(box.paddingLeft) - parseFloat(box.paddingRight);
        return { actual: Math.abs(element.getBoundingClientRect().width - inner) < 0.5 ? "yes" : "no", expected };
      }
      const actual = style.getPropertyValue(property).trim();
      if (!new RegExp(coloured).test(property)) return { actual, expected };
      const probe = document.createElement("div");
      document.body.append(probe);
      const asRead = (text: string) => {
        const name = property.startsWith("--") ? "color" : property;
        probe.style.setProperty(name, text);
        return getComputedStyle(probe).getPropertyValue(name);
      };
      const result = { actual: asRead(actual), expected: asRead(expected) };
      probe.remove();
      return result;
    },
    [selector, property, expected, COLOURED.source] as const,
  );
}

async function enterState(page: Page, selector: string, state: State | undefined): Promise<void> {
  if (state === "hover") await page.hover(selector, { force: true });
  if (state === "focus") {
    // Focus from the keyboard, which every focusable element shows.
    await page.focus(selector);
    await page.keyboard.press("Shift");
    expect(await page.locator(selector).evaluate((e) => e.matches(":focus-visible")), `${selector} shows its focus`).toBe(true);
  }
}

async function leaveState(page: Page): Promise<void> {
  await page.mouse.move(0, 0);
  await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
}

async function openWithoutScript(): Promise<Page> {
  const page = await suite.open({ shell: false });
  await page.setViewportSize({ width: 1080, height: 700 });
  await page.route("**/assets/*.js", (route) => route.abort());
  await page.goto(pageUrl() + "/");
  return page;
}

describe("the stylesheet", () => {
  it("gives every selector and state its look", async () => {
    const page = await openWithoutScript();
    const wrong: string[] = [];
    for (const fixture of [LOADING, SPLIT]) {
      await showFixture(page, fixture);
      for (const [of, selector, property, expected, state] of CASES) {
        if (of !== fixture) continue;
        await enterState(page, selector, state);
        const read = await readStyle(page, selector, property, expected);
        await leaveState(page);
        if (read.actual !== read.expected) {
          wrong.push(`${selector}${state ? `:${state}` : ""} ${property}: ${read.actual}, not ${read.expected}`);
        }
      }
    }
    expect(wrong).toEqual([]);
  });

  it.each([
    // One share of the width on the left and 1.15 on the right, filling the window.
    { width: 1080, left: 1080 / 2.15, right: (1080 * 1.15) / 2.15 },
    { width: 1600, left: 1600 / 2.15, right: (1600 * 1.15) / 2.15 },
    // Narrower than both minimums: they hold, and the split view hides what overflows.
    { width: 600, left: 320, right: 384 },
  ])("splits a window $width wide by the columns' shares and least widths", async ({ width, left, right }) => {
    const page = await openWithoutScript();
    await page.setViewportSize({ width, height: 700 });
    await showFixture(page, SPLIT);
    const layout = await page.evaluate(() => {
      const rect = (selector: string) => document.querySelector(selector)!.getBoundingClientRect();
      const auth = rect(".pane-auth");
      const folder = rect(".pane-folder");
      const pane = document.querySelector(".pane-auth")!;
      return {
        auth: { left: auth.left, width: auth.width, height: auth.height },
        folder: { left: folder.left, width: folder.width, height: folder.height },
        // Each pane scrolls by itself; the window never does.
        windowScrolls: document.scrollingElement!.scrollWidth > innerWidth || document.scrollingElement!.scrollHeight > innerHeight,
        paneScrolls: pane.scrollHeight > pane.clientHeight,
      };
    });
    expect(layout.auth.width).toBeCloseTo(left, 0);
    expect(layout.folder.width).toBeCloseTo(right, 0);
    expect(layout.folder.left - layout.auth.left).toBeCloseTo(left, 0);
    if (left + right <= width) expect(layout.auth.left).toBe(0);
    expect([layout.auth.height, layout.folder.height]).toEqual([700, 700]);
    expect(layout.windowScrolls).toBe(false);
    expect(layout.paneScrolls).toBe(true);
  });
});
