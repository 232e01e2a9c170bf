// An access token that the service revokes before it expires: the first
// upload refused with 401 refreshes the session, and the uploads after it in
// the same pass carry the new token. When the service refuses that refresh
// too, the player is signed out.
import { mkdirSync, utimesSync, writeFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { join } from "node:path";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { startFakeService } from "../fake-service/server.mjs";
import { Session, removeDir, tempDataHome, waitFor } from "./harness.mjs";

let service;
let dataHome;
let replays;
let session;

before(async () => {
  service = await startFakeService({ port: 3000 });
  dataHome = tempDataHome();
  replays = join(dataHome, "Brenn", "Saved", "Demos");
  mkdirSync(replays, { recursive: true });
});

after(async () => {
  await session?.close();
  await service?.stop();
  removeDir(dataHome);
});

// Finished matches, oldest first in the order given.
function putReplays(...names) {
  names.forEach((name, i) => {
    const path = join(replays, name);
    writeFileSync(path, randomBytes(4096));
    const when = new Date(Date.now() - 3600_000 + i * 1000);
    utimesSync(path, when, when);
  });
}

const storedToken = () => session.execute(`return JSON.parse(localStorage.getItem("brenn-didi-rizazuru-session") ?? "null")?.accessToken ?? null`);
const heading = () => session.execute(`return document.querySelector("section.pane-auth h1")?.textContent`);
const authorizationOf = (name) =>
  service
    .received({ path: "/api/process-replay" })
    .filter((r) => r.parts?.some((p) => p.filename === name))
    .map((r) => r.headers.authorization ?? null);

test("a revoked access token", { timeout: 600_000 }, async (t) => {
  session = await Session.start({ dataHome });
  await session.type('input[type="email"]', "ann@example.org");
  await session.type('input[type="password"]', "correct horse");
  await session.execute(`document.querySelector("form.form").requestSubmit()`);
  await waitFor("the signed-in view", async () => (await heading()) === "Signed in");
  await session.clickButton("Start auto upload");
  await session.waitForLog("First run: 0 replay(s) already on disk were left in place. Only new matches will be sent.");

  await t.test("is refreshed after its first 401, and the same pass sends on with the new one", async () => {
    const revoked = await storedToken();
    service.revoke(revoked);
    putReplays("a.replay", "b.replay");

    const refused = await session.waitForLog("a.replay: Token revoked.");
    assert.equal(refused.level, "error");
    await session.waitForLog("b.replay: imported", { timeoutMs: 30_000 });
    await session.waitForLog("a.replay: imported", { timeoutMs: 30_000 });

    const renewed = await storedToken();
    assert.notEqual(renewed, revoked);
    assert.equal(service.received({ path: "/api/auth/refresh" }).length, 1);
    assert.deepEqual(authorizationOf("a.replay"), [`Bearer ${revoked}`, `Bearer ${renewed}`]);
    assert.deepEqual(authorizationOf("b.replay"), [`Bearer ${renewed}`]);
    assert.equal(await heading(), "Signed in");
  });

  await t.test("signs the player out when the refresh is refused as well", async () => {
    service.revoke(await storedToken());
    service.script("/api/auth/refresh", { status: 401, body: { error: "Invalid refresh token." } });
    putReplays("c.replay");

    await session.waitForLog("c.replay: Token revoked.");
    await waitFor("the sign-in form", async () => (await heading()) === "Sign in");
    assert.equal(await storedToken(), null);
    assert.equal(service.received({ path: "/api/auth/refresh" }).length, 2);
  });
});
