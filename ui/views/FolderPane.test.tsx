// @vitest-environment jsdom
// The pane owns the page's one watcher: removing the pane must stop its timer,
// also under the strict mode's extra mount and unmount in development.
import { StrictMode, act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { FolderPane } from "./FolderPane";

const LOCAL_DATA = "/home/player/.local/share";
const FOLDER = `${LOCAL_DATA}/Brenn/Saved/Demos`;

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let bridge: FakeBridge;
let root: Root | undefined;
let host: HTMLElement;

beforeEach(() => {
  vi.useFakeTimers();
  bridge = installFakeBridge({
    "plugin:path|resolve_directory": () => LOCAL_DATA,
    "plugin:path|join": ({ paths }: { paths: string[] }) => paths.join("/"),
    // A missing folder keeps every pass to one look at it.
    "plugin:fs|exists": () => false,
  });
  host = document.createElement("div");
  document.body.append(host);
});

afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  host.remove();
  bridge.uninstall();
  vi.useRealTimers();
});

const passes = () => bridge.calls.filter((call) => call.name === "plugin:fs|exists" && call.args.path === FOLDER).length;

async function renderPane(): Promise<HTMLButtonElement> {
  root = createRoot(host);
  await act(async () => {
    root!.render(
      <StrictMode>
        <FolderPane signedIn={false} />
      </StrictMode>,
    );
  });
  const button = host.querySelector<HTMLButtonElement>("div.actions button")!;
  expect(button.disabled).toBe(false);
  return button;
}

describe("FolderPane's watcher", () => {
  it("runs one pass per interval while started, and none once the pane is removed", async () => {
    const button = await renderPane();
    await act(async () => button.click());
    expect(passes()).toBe(1);
    await act(async () => vi.advanceTimersByTimeAsync(12_000));
    // One watcher only: the strict mode's first mount left no timer behind.
    expect(passes()).toBe(2);

    act(() => root!.unmount());
    root = undefined;
    await vi.advanceTimersByTimeAsync(36_000);
    expect(passes()).toBe(2);
  });
});
