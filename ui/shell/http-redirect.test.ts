import { afterEach, describe, expect, it } from "vitest";
import { shellFetch } from ".";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";

const URL_TEXT = "http://127.0.0.1:3000/api/start";
const RESPONSE_RID = 22;

let bridge: FakeBridge | undefined;
afterEach(() => {
  bridge?.uninstall();
  bridge = undefined;
});

// A host that answers every request with the given head and an empty body.
function fakeHost(head: { status: number; headers?: [string, string][]; url?: string; redirected?: boolean }) {
  bridge = installFakeBridge({
    "plugin:http|fetch": () => 11,
    "plugin:http|fetch_send": () => ({ statusText: "", headers: [], url: URL_TEXT, ...head, rid: RESPONSE_RID }),
    "plugin:http|fetch_read_body": () => new Uint8Array([1]).buffer,
    "plugin:http|fetch_cancel_body": () => null,
  });
  return bridge;
}

function clientConfig(b: FakeBridge) {
  return b.calls.find((c) => c.name === "plugin:http|fetch")!.args.clientConfig;
}

const TO_ECHO: [string, string][] = [["location", "/echo"]];

describe("redirect modes", () => {
  it.each([
    ["follow", "leaves the host its limit", undefined],
    ["manual", "asks the host to follow none", 0],
    ["error", "asks the host to follow none", 0],
  ] as const)("%s %s", async (mode, _label, maxRedirections) => {
    const b = fakeHost({ status: 200 });
    await shellFetch(URL_TEXT, { redirect: mode });
    expect(clientConfig(b).maxRedirections).toBe(maxRedirections);
  });

  it("follow tells whether the host followed one", async () => {
    fakeHost({ status: 200, url: "http://127.0.0.1:3000/echo", redirected: true });
    const followed = await shellFetch(URL_TEXT);
    expect(followed.redirected).toBe(true);
    expect(followed.clone().redirected).toBe(true);
    fakeHost({ status: 200 });
    expect((await shellFetch(URL_TEXT)).redirected).toBe(false);
  });

  it("manual answers an opaque redirect that shows nothing, and lets the host's body go", async () => {
    const b = fakeHost({ status: 302, headers: TO_ECHO });
    const response = await shellFetch(URL_TEXT, { redirect: "manual" });
    expect(response.type).toBe("opaqueredirect");
    expect(response.status).toBe(0);
    expect(response.ok).toBe(false);
    expect(response.url).toBe(URL_TEXT);
    expect([...response.headers]).toEqual([]);
    expect(response.body).toBeNull();
    expect(b.calls.at(-1)).toMatchObject({ name: "plugin:http|fetch_cancel_body", args: { rid: RESPONSE_RID } });
  });

  it("error fails on a redirect as on a network failure, and lets the host's body go", async () => {
    const b = fakeHost({ status: 307, headers: TO_ECHO });
    await expect(shellFetch(URL_TEXT, { redirect: "error" })).rejects.toThrow(TypeError);
    expect(b.calls.at(-1)).toMatchObject({ name: "plugin:http|fetch_cancel_body", args: { rid: RESPONSE_RID } });
  });

  it.each([
    ["an answer that is no redirect", 200, TO_ECHO],
    ["a redirect status that names nowhere", 302, []],
    ["a status the web view does not follow", 300, TO_ECHO],
  ] as const)("manual and error give %s as it is", async (_label, status, headers) => {
    for (const redirect of ["manual", "error"] as const) {
      fakeHost({ status, headers: [...headers] });
      const response = await shellFetch(URL_TEXT, { redirect });
      expect(response.status).toBe(status);
      expect(response.type).not.toBe("opaqueredirect");
    }
  });
});
