// The account pane inside the (fake) shell: its views, its disabled rules and
// its transitions, against the fake statistics service over loopback.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { FakeAnswer } from "../../tests/fake-service/server.mjs";
import {
  NOT_SIGNED_IN_NOTE,
  browserSuite,
  failRequests,
  failedCalls,
  holdRequests,
  loadApp,
  openedUrls,
  service,
  serviceUrl,
  sessionAnswer,
  waitFor,
  waitGone,
  waitText,
} from "../testing/browser/harness";

const suite = browserSuite();

const SIGN_IN = "/api/auth/sign-in";
const SIGN_UP = "/api/auth/sign-up";
const STEAM_START = "/api/auth/steam/device/start";
const STEAM_POLL = "/api/auth/steam/device/poll";
const SIGN_OUT = "/api/auth/sign-out";
const CONFIRM = "Check your email to confirm your account.";

// Controls by role and label; the submit button and the mode toggle, whose
// names change with the state under test, and the plain paragraphs by class.
const pane = (page: Page) => page.locator("section.pane.pane-auth");
const form = (page: Page) => pane(page).locator("form.form");
const emailInput = (page: Page) => form(page).getByLabel("Email", { exact: true });
const passwordInput = (page: Page) => form(page).getByLabel("Password", { exact: true });
const submit = (page: Page) => form(page).locator('button[type="submit"]');
const steamButton = (page: Page) => pane(page).getByRole("button", { name: "Continue with Steam", exact: true });
const toggle = (page: Page) => pane(page).locator("button.text-btn.toggle");
const forgot = (page: Page) => form(page).getByRole("button", { name: "Forgot password?", exact: true });
const errorLine = (page: Page) => form(page).locator("p.error");
const successLine = (page: Page) => form(page).locator("p.success");
const steamWait = (page: Page) => pane(page).locator("div.steam-wait");
const steamCode = (page: Page) => steamWait(page).getByLabel("Uploader code", { exact: true });
const cancel = (page: Page) => steamWait(page).getByRole("button", { name: "Cancel", exact: true });
const signOutButton = (page: Page) => pane(page).getByRole("button", { name: "Sign out", exact: true });
const heading = (page: Page) => pane(page).getByRole("heading", { level: 1 });

async function signedOutPage(): Promise<Page> {
  const page = await suite.open();
  await loadApp(page);
  return page;
}

async function fill(page: Page, email: string, password: string): Promise<void> {
  await emailInput(page).fill(email);
  await passwordInput(page).fill(password);
}

/** Which of the pane's controls are disabled, by name. */
async function disabledControls(page: Page): Promise<Record<string, boolean>> {
  const state: Record<string, boolean> = {};
  const controls = {
    email: emailInput(page),
    password: passwordInput(page),
    submit: submit(page),
    toggle: toggle(page),
    forgot: forgot(page),
    steam: steamButton(page),
    cancel: cancel(page),
  };
  for (const [name, locator] of Object.entries(controls)) {
    if ((await locator.count()) > 0) state[name] = await locator.isDisabled();
  }
  return state;
}

async function expectIdle(page: Page): Promise<void> {
  await waitFor(async () => !(await submit(page).isDisabled()), "the form to be usable again");
  const controls = await disabledControls(page);
  // "Forgot password?" exists in sign-in mode only.
  expect({ forgot: false, ...controls }).toEqual({ email: false, password: false, submit: false, toggle: false, forgot: false, steam: false });
  expect(await steamWait(page).count()).toBe(0);
}

describe("signed-out view", () => {
  it.each([
    {
      mode: "sign-in",
      heading: "Sign in",
      lede: "Continue with Steam or your rivodazava email to start watching.",
      submit: "Sign in",
      autocomplete: "current-password",
      forgot: 1,
      toggle: "Need an account? Sign up",
    },
    {
      mode: "sign-up",
      heading: "Create your account",
      lede: "Continue with Steam, or use the same email as rivodazava.",
      submit: "Create account",
      autocomplete: "new-password",
      forgot: 0,
      toggle: "Already have an account? Sign in",
    },
  ])("in $mode mode shows its texts and inputs", async (want) => {
    const page = await signedOutPage();
    if (want.mode === "sign-up") await toggle(page).click();
    await waitText(heading(page), want.heading);
    expect(await pane(page).locator("p.lede").textContent()).toBe(want.lede);
    expect(await steamButton(page).evaluate((b: HTMLButtonElement) => [b.className, b.type])).toEqual(["cta steam", "button"]);
    expect(await pane(page).locator("p.or-email").textContent()).toBe("or use email");
    expect(await submit(page).textContent()).toBe(want.submit);
    expect(await toggle(page).textContent()).toBe(want.toggle);
    expect(await toggle(page).getAttribute("type")).toBe("button");
    expect(await forgot(page).count()).toBe(want.forgot);
    if (want.forgot) {
      expect(await forgot(page).evaluate((b: HTMLButtonElement) => [b.className, b.type, b.parentElement!.className])).toEqual(["text-btn", "button", "forgot"]);
    }

    const inputs = await pane(page)
      .locator("form.form label")
      .evaluateAll((labels) =>
        labels.map((label) => {
          const input = label.querySelector("input")!;
          return {
            label: label.firstChild?.textContent,
            type: input.type,
            autocomplete: input.getAttribute("autocomplete"),
            required: input.required,
            minLength: input.minLength,
          };
        }),
      );
    expect(inputs).toEqual([
      { label: "Email", type: "email", autocomplete: "email", required: true, minLength: -1 },
      { label: "Password", type: "password", autocomplete: want.autocomplete, required: true, minLength: 6 },
    ]);
  });

  it("keeps malformed input from the service and sends good input exactly as typed", async () => {
    const page = await signedOutPage();
    for (const [email, password] of [
      ["not-an-email", "secret-1"],
      ["", "secret-1"],
      ["player@example.com", ""],
      ["player@example.com", "12345"],
    ]) {
      await fill(page, email, password);
      await submit(page).click();
      // The web view's own check refused the form, so the pane never went busy.
      expect(await submit(page).textContent()).toBe("Sign in");
      expect(await pane(page).locator("input:invalid").count()).toBeGreaterThan(0);
    }
    await fill(page, "Player@Example.com", "pass word 6");
    await passwordInput(page).press("Enter");
    await waitText(heading(page), "Signed in");
    const sent = await service.posts(SIGN_IN);
    expect(sent.map((request) => request.json)).toEqual([{ email: "Player@Example.com", password: "pass word 6" }]);
  });
});

describe("e-mail sign-in and sign-up", () => {
  it.each<{ name: string; mode: "sign-in" | "sign-up"; answer: FakeAnswer | "none"; error?: string; success?: string }>([
    { name: "a refusal shows the service's error", mode: "sign-in", answer: { status: 401, body: { error: "Wrong password." } }, error: "Wrong password." },
    { name: "a refusal without text shows the fallback", mode: "sign-in", answer: { status: 500 }, error: "Request failed." },
    { name: "an empty error text shows no line", mode: "sign-up", answer: { status: 409, body: { error: "" } } },
    { name: "an account awaiting confirmation", mode: "sign-in", answer: { status: 200, body: { needs_confirmation: true } }, success: CONFIRM },
    {
      name: "a sign-up that needs confirmation, tokens or not",
      mode: "sign-up",
      answer: { ...sessionAnswer("new@example.com"), body: { ...(sessionAnswer("new@example.com").body as object), needs_confirmation: true } },
      success: CONFIRM,
    },
    { name: "an answer without a session", mode: "sign-up", answer: { status: 200, body: { ok: true } }, error: "Invalid response from server." },
    { name: "a sign-in without any answer ends the busy state", mode: "sign-in", answer: "none", error: "Could not reach the server." },
    { name: "a sign-up without any answer ends the busy state", mode: "sign-up", answer: "none", error: "Could not reach the server." },
  ])("$name", async ({ mode, answer, error, success }) => {
    const page = await signedOutPage();
    if (mode === "sign-up") await toggle(page).click();
    const path = mode === "sign-up" ? SIGN_UP : SIGN_IN;
    if (answer === "none") await failRequests(page, path);
    else await service.script(path, answer);
    await fill(page, "player@example.com", "secret-1");
    await submit(page).click();

    if (answer === "none") await waitFor(async () => (await failedCalls(page)).length === 1, `the ${path} request to fail`);
    else await waitFor(async () => (await service.posts(path)).length === 1, `the ${path} request`);
    await expectIdle(page);
    if (error !== undefined) await waitText(errorLine(page), error);
    else expect(await errorLine(page).count()).toBe(0);
    if (success !== undefined) await waitText(successLine(page), success);
    else expect(await successLine(page).count()).toBe(0);
    // Still signed out, in the same mode, with the inputs as typed.
    expect(await heading(page).textContent()).toBe(mode === "sign-up" ? "Create your account" : "Sign in");
    expect(await emailInput(page).inputValue()).toBe("player@example.com");
    expect(await passwordInput(page).inputValue()).toBe("secret-1");
    expect(await page.locator("p.lock-note").textContent()).toBe(NOT_SIGNED_IN_NOTE);
  });

  it("shows 'Please wait…' and locks everything but 'Forgot password?' until the answer comes", async () => {
    const page = await signedOutPage();
    const held = await holdRequests(page, SIGN_IN);
    await fill(page, "player@example.com", "secret-1");
    await submit(page).click();
    await held.arrived();

    await waitText(submit(page), "Please wait…");
    expect(await disabledControls(page)).toEqual({ email: true, password: true, submit: true, toggle: true, forgot: false, steam: true });
    await forgot(page).click();
    await waitFor(async () => (await openedUrls(page)).length === 1, "the reset page to open");
    expect(await openedUrls(page)).toEqual([serviceUrl() + "/auth/reset-password"]);

    held.release();
    await waitText(heading(page), "Signed in");
    expect(await pane(page).locator("p.lede").textContent()).toBe("player@example.com");
    expect(await pane(page).locator("p.muted").textContent()).toBe("Watching is unlocked on the right. Sign out to use a different account.");
    await waitGone(page.locator("p.lock-note"), "the not-signed-in note");
  });

  it("switching the mode clears both lines and keeps the inputs", async () => {
    const page = await signedOutPage();
    await service.script(SIGN_IN, { status: 401, body: { error: "Wrong password." } });
    await fill(page, "player@example.com", "secret-1");
    await submit(page).click();
    await waitText(errorLine(page), "Wrong password.");

    await toggle(page).click();
    await waitText(heading(page), "Create your account");
    expect(await errorLine(page).count()).toBe(0);
    expect(await forgot(page).count()).toBe(0);
    expect(await emailInput(page).inputValue()).toBe("player@example.com");
    expect(await passwordInput(page).inputValue()).toBe("secret-1");

    await service.script(SIGN_UP, { status: 200, body: { needs_confirmation: true } });
    await submit(page).click();
    await waitText(successLine(page), CONFIRM);
    await toggle(page).click();
    await waitText(heading(page), "Sign in");
    expect(await successLine(page).count()).toBe(0);
    expect(await forgot(page).count()).toBe(1);
  });
});

describe("sign-out", () => {
  it.each(["sign-in", "sign-up"])("returns to the %s form with the inputs typed before", async (mode) => {
    const page = await signedOutPage();
    if (mode === "sign-up") await toggle(page).click();
    await service.script(mode === "sign-up" ? SIGN_UP : SIGN_IN, sessionAnswer("player@example.com"));
    await fill(page, "player@example.com", "secret-1");
    await submit(page).click();
    await waitText(heading(page), "Signed in");
    const signOut = signOutButton(page);
    expect(await signOut.evaluate((b: HTMLButtonElement) => [b.className, b.type])).toEqual(["cta ghost", "button"]);

    const held = await holdRequests(page, SIGN_OUT);
    await signOut.click();
    await held.arrived();
    // Signed in until the request has ended; "Sign out" stays clickable meanwhile.
    expect(await heading(page).textContent()).toBe("Signed in");
    await signOut.click();
    await held.arrived(2);
    held.release(0);

    await waitText(heading(page), mode === "sign-up" ? "Create your account" : "Sign in");
    expect(await emailInput(page).inputValue()).toBe("player@example.com");
    expect(await passwordInput(page).inputValue()).toBe("secret-1");
    await waitText(page.locator("p.lock-note"), NOT_SIGNED_IN_NOTE);
    held.release(1);
    await waitFor(async () => (await service.posts(SIGN_OUT)).length === 2, "both sign-out requests");
    const sent = await service.posts(SIGN_OUT);
    // Each click sent the token that was stored when it was made.
    expect(sent.map((request) => request.headers.authorization)).toEqual(["Bearer access-player@example.com", "Bearer access-player@example.com"]);
  });
});

describe("Steam sign-in", () => {
  it("shows the code while waiting, locks the form, and signs in when the service says so", async () => {
    const page = await signedOutPage();
    const polls = await holdRequests(page, STEAM_POLL);
    await steamButton(page).click();

    await waitText(steamCode(page), "FAKE-1234");
    expect(await steamWait(page).locator("p.muted.tight").textContent()).toBe("Enter this code on the website after signing in with Steam.");
    expect(await steamCode(page).evaluate((p) => [p.tagName, p.className])).toEqual(["P", "steam-code"]);
    expect(await cancel(page).evaluate((b: HTMLButtonElement) => [b.className, b.type])).toEqual(["cta ghost", "button"]);
    expect(await steamButton(page).count()).toBe(0);
    expect(await disabledControls(page)).toEqual({ email: true, password: true, submit: true, toggle: true, forgot: false, cancel: false });
    await waitFor(async () => (await openedUrls(page)).length === 1, "the Steam login page to open");
    expect(await openedUrls(page)).toEqual([serviceUrl() + "/api/steam/login?desktop=1"]);

    await polls.arrived();
    await service.script(STEAM_POLL, sessionAnswer("steam@example.com"));
    polls.release();
    await waitText(heading(page), "Signed in");
    expect(await pane(page).locator("p.lede").textContent()).toBe("steam@example.com");
  });

  it("Cancel ends the wait at once, with no line", async () => {
    const page = await signedOutPage();
    const polls = await holdRequests(page, STEAM_POLL);
    await steamButton(page).click();
    await waitText(steamCode(page), "FAKE-1234");
    await polls.arrived();

    await cancel(page).click();
    await expectIdle(page);
    // The poll under way ends pending; the cancelled sign-in then stops quietly.
    polls.release();
    await waitFor(async () => (await service.posts(STEAM_POLL)).length === 1, "the held poll");
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(await errorLine(page).count()).toBe(0);
    expect(await steamWait(page).count()).toBe(0);
  });

  it.each<{ name: string; answer: FakeAnswer; error: string }>([
    { name: "a refused start shows the service's error", answer: { status: 503, body: { error: "Steam sign-in is unavailable." } }, error: "Steam sign-in is unavailable." },
    { name: "a start answer without a code", answer: { status: 200, body: { login_id: "x" } }, error: "Could not start Steam login." },
  ])("$name", async ({ answer, error }) => {
    const page = await signedOutPage();
    await service.script(STEAM_START, answer);
    await steamButton(page).click();
    await waitText(errorLine(page), error);
    await expectIdle(page);
    expect(await openedUrls(page)).toEqual([]);
  });

  it("a code that arrives after Cancel is not shown", async () => {
    const page = await signedOutPage();
    const starts = await holdRequests(page, STEAM_START);
    await steamButton(page).click();
    await starts.arrived();
    expect(await steamWait(page).count()).toBe(1);
    expect(await steamCode(page).count()).toBe(0);

    await cancel(page).click();
    await expectIdle(page);
    starts.release();
    // The login page still opens after the code came; by then the code was turned away.
    await waitFor(async () => (await openedUrls(page)).length === 1, "the late sign-in to reach the login page");
    expect(await steamWait(page).count()).toBe(0);
    expect(await steamCode(page).count()).toBe(0);
    expect(await errorLine(page).count()).toBe(0);
  });

  it("a cancelled sign-in's late code does not replace the code of the one under way", async () => {
    const page = await signedOutPage();
    const starts = await holdRequests(page, STEAM_START);
    await holdRequests(page, STEAM_POLL);
    await steamButton(page).click();
    await starts.arrived(1);
    await cancel(page).click();
    await steamButton(page).click();
    await starts.arrived(2);

    // Answers go out in the order the requests reach the service: the second first.
    await service.script(
      STEAM_START,
      { status: 200, body: { login_id: "second", user_code: "SECOND-22", expires_in: 600 } },
      { status: 200, body: { login_id: "first", user_code: "FIRST-11", expires_in: 600 } },
    );
    starts.release(1);
    await waitText(steamCode(page), "SECOND-22");
    starts.release(0);
    await waitFor(async () => (await openedUrls(page)).length === 2, "both sign-ins to reach the login page");
    expect(await steamCode(page).textContent()).toBe("SECOND-22");
  });

  it("an error that arrives after Cancel is shown all the same", async () => {
    const page = await signedOutPage();
    const starts = await holdRequests(page, STEAM_START);
    await steamButton(page).click();
    await starts.arrived();
    await cancel(page).click();
    await service.script(STEAM_START, { status: 503, body: { error: "Steam is down." } });
    starts.release();
    await waitText(errorLine(page), "Steam is down.");
    await expectIdle(page);
  });

  it("a start without answer ends the wait with the line an e-mail sign-in without answer shows", async () => {
    const page = await signedOutPage();
    await failRequests(page, STEAM_START);
    await steamButton(page).click();
    await waitFor(async () => (await failedCalls(page)).some((call) => call.startsWith("plugin:http|fetch_send")), "the start request to fail");
    await expectIdle(page);
    await waitText(errorLine(page), "Could not reach the server.");
    expect(await steamCode(page).count()).toBe(0);
    expect(await submit(page).isDisabled()).toBe(false);
  });
});
