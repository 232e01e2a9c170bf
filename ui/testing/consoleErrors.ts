// A console.error during a page test fails that test: the lines are kept and
// shown in the failure. A test that means to cause one takes the lines with
// takeConsoleErrors() and asserts them.
import { format } from "node:util";
import { afterAll, afterEach, beforeAll, expect } from "vitest";

let logged: string[] = [];
let original: typeof console.error | undefined;

export function takeConsoleErrors(): string[] {
  const lines = logged;
  logged = [];
  return lines;
}

beforeAll(() => {
  original = console.error;
  console.error = (...args: unknown[]) => {
    logged.push(format(...args));
  };
});

afterEach(() => {
  expect(takeConsoleErrors(), "console.error in this test, or late from one before it").toEqual([]);
});

afterAll(() => {
  if (original) console.error = original;
  expect(takeConsoleErrors(), "console.error outside any test").toEqual([]);
});
