// @vitest-environment jsdom
// The Steam wait of the account pane, with the sign-in itself held by the test.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AuthResult } from "../service";

vi.mock("../service", () => ({
  steamSignIn: vi.fn(),
  signIn: vi.fn(),
  signUp: vi.fn(),
  signOut: vi.fn(),
  openSitePath: vi.fn(async () => undefined),
}));

import { steamSignIn } from "../service";
import { AuthPane, NO_ANSWER_TEXT } from "./AuthPane";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

interface Run {
  resolve(result: AuthResult): void;
  reject(failure: unknown): void;
}

let runs: Run[];
let root: Root;
let host: HTMLElement;

beforeEach(() => {
  runs = [];
  vi.mocked(steamSignIn).mockImplementation(
    () => new Promise<AuthResult>((resolve, reject) => runs.push({ resolve, reject })),
  );
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
  act(() => root.render(<AuthPane email={null} />));
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.clearAllMocks();
});

const button = (text: string) => [...host.querySelectorAll("button")].find((b) => b.textContent === text);
const errorLine = () => host.querySelector("p.error")?.textContent ?? null;
const waiting = () => host.querySelector("div.steam-wait") !== null;

async function click(text: string): Promise<void> {
  const target = button(text);
  expect(target, `the button "${text}"`).toBeDefined();
  await act(async () => target!.click());
}

describe("the Steam wait", () => {
  it("ends with the no-answer line when a request of the sign-in gets no answer", async () => {
    await click("Continue with Steam");
    expect(waiting()).toBe(true);
    await act(async () => runs[0].reject("Could not resolve host: rivodazava.example"));
    expect(waiting()).toBe(false);
    expect(button("Continue with Steam")?.disabled).toBe(false);
    expect(errorLine()).toBe(NO_ANSWER_TEXT);
  });

  it("leaves the error line as it is when cancelled", async () => {
    await click("Continue with Steam");
    await click("Cancel");
    await click("Continue with Steam");
    // The first sign-in's poll was under way; its refusal arrives during the second wait.
    await act(async () => runs[0].resolve({ ok: false, error: "Steam sign-in failed." }));
    expect(waiting()).toBe(true);
    expect(errorLine()).toBe("Steam sign-in failed.");
    await click("Cancel");
    expect(waiting()).toBe(false);
    expect(errorLine()).toBe("Steam sign-in failed.");
  });
});
