// The opener's page script in the real page: a click on an outward link
// reaches the desktop's default handler through the host, and other clicks
// do not. The "browser" is a script registered as the data home's handler
// for the link schemes, which writes down every URL it is given.
import { describe, test, before } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { sessionForTests, waitFor } from "./harness.mjs";

const app = sessionForTests();
let opened;

// The desktop looks its handlers up at the first launch, so they can be
// installed after the program started.
before(() => {
  const applications = join(app.dataHome, "applications");
  mkdirSync(applications, { recursive: true });
  opened = join(app.dataHome, "opened.txt");
  const browser = join(app.dataHome, "fake-browser");
  writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(browser, 0o755);
  const schemes = ["http", "https", "mailto"].map((s) => `x-scheme-handler/${s}`);
  writeFileSync(
    join(applications, "fake-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Fake browser\nExec=${browser} %u\nMimeType=${schemes.join(";")};\n`,
  );
  writeFileSync(
    join(applications, "mimeapps.list"),
    `[Default Applications]\n${schemes.map((s) => `${s}=fake-browser.desktop`).join("\n")}\n`,
  );
});

const openedUrls = () => (existsSync(opened) ? readFileSync(opened, "utf8").split("\n").filter(Boolean) : []);

// Puts a link into the page and clicks it as the user would. `keep` adds a
// listener that runs after the opener's and stops the web view's own
// handling, so a click the opener leaves alone stays in the page; `handled`
// has the page itself take the click first.
async function clickLink(attributes, { keep = false, handled = false } = {}) {
  await app.session.execute(
    `document.getElementById("opener-probe")?.remove();
     const a = document.createElement("a");
     a.id = "opener-probe";
     a.textContent = "link";
     for (const [k, v] of Object.entries(arguments[0])) a.setAttribute(k, v);
     if (arguments[2]) a.addEventListener("click", (e) => e.preventDefault());
     if (arguments[1]) window.addEventListener("click", (e) => e.preventDefault(), { once: true });
     document.body.prepend(a);`,
    [attributes, keep, handled],
  );
  const link = await app.session.find("#opener-probe");
  await app.session.command("POST", `/element/${link}/click`, {});
}

describe("the opener's page script", () => {
  for (const [label, attributes, handled] of [
    ["a link without a new-window target", { href: "https://example.com/same-window" }, false],
    ["a link of a scheme the opener does not take", { href: "ftp://example.com/file", target: "_blank" }, false],
    ["a link whose click the page handled", { href: "https://example.com/handled", target: "_blank" }, true],
  ]) {
    test(`${label} is not opened`, async () => {
      await clickLink(attributes, { keep: true, handled });
      await sleep(500);
      assert.deepEqual(openedUrls(), []);
    });
  }

  for (const [label, attributes, url] of [
    ["an https link with a new-window target", { href: "https://example.com/a?b=1#c", target: "_blank" }, "https://example.com/a?b=1#c"],
    ["a mail link with a new-window target", { href: "mailto:player@example.com", target: "_blank" }, "mailto:player@example.com"],
  ]) {
    test(`${label} opens in the default handler`, async () => {
      const before = openedUrls().length;
      await clickLink(attributes);
      await waitFor(`the handler to get ${url}`, () => openedUrls().length > before, { timeoutMs: 10000 });
      assert.deepEqual(openedUrls().slice(before), [url]);
    });
  }
});
