import { describe, expect, it } from "vitest";
import { API_BASE, baseFromStored } from "./config";

describe("base URL", () => {
  it.each([
    ["https://rivodazava.example/", "https://rivodazava.example"],
    ["http://127.0.0.1:3000/", "http://127.0.0.1:3000"],
    ["https://rivodazava.example//", "https://rivodazava.example/"],
    ["https://rivodazava.example", "https://rivodazava.example"],
  ])("stored %s is used as %s", (stored, used) => {
    expect(baseFromStored(stored)).toBe(used);
  });

  it("drops the build's trailing slash", () => {
    expect(API_BASE).toBe(baseFromStored(__APP_API_BASE__));
    expect(API_BASE.endsWith("/")).toBe(false);
  });
});
