// Run with: node --test tests/fake-service/
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { after, before, beforeEach, describe, it } from "node:test";
import { parseMultipart, startFakeService } from "./server.mjs";

let service;
before(async () => {
  service = await startFakeService({ port: 0 });
});
after(() => service.stop());
beforeEach(() => service.reset());

function post(path, body, headers = {}) {
  const init = { method: "POST", headers };
  if (typeof body === "string") {
    init.body = body;
    init.headers = { "Content-Type": "application/json", ...headers };
  } else if (body !== undefined) {
    init.body = body;
  }
  return fetch(service.url + path, init);
}

async function answerOf(response) {
  const text = await response.text();
  return { status: response.status, body: text === "" ? null : JSON.parse(text) };
}

describe("default answers", () => {
  it("signs in, signs up and refreshes with an issued refresh token once", async () => {
    for (const path of ["/api/auth/sign-in", "/api/auth/sign-up"]) {
      const { status, body } = await answerOf(await post(path, '{"email":"p@example.test","password":"secret1"}'));
      assert.equal(status, 200);
      assert.equal(body.email, "p@example.test");
      assert.equal(typeof body.expires_at, "number");
    }
    const signedIn = (await answerOf(await post("/api/auth/sign-in", '{"email":"q@example.test","password":"pw"}'))).body;
    const refreshed = await answerOf(await post("/api/auth/refresh", JSON.stringify({ refresh_token: signedIn.refresh_token })));
    assert.equal(refreshed.status, 200);
    assert.equal(refreshed.body.email, "q@example.test");
    assert.notEqual(refreshed.body.access_token, signedIn.access_token);
    const again = await answerOf(await post("/api/auth/refresh", JSON.stringify({ refresh_token: signedIn.refresh_token })));
    assert.equal(again.status, 401);
  });

  const cases = [
    ["sign-in without password", "/api/auth/sign-in", '{"email":"p@example.test"}', 400],
    ["Steam start", "/api/auth/steam/device/start", '{"code_challenge":"abc"}', 200],
    ["Steam start without challenge", "/api/auth/steam/device/start", "{}", 400],
    ["Steam poll", "/api/auth/steam/device/poll", '{"login_id":"x","code_verifier":"v"}', 202],
    ["unknown refresh token", "/api/auth/refresh", '{"refresh_token":"nope"}', 401],
    ["sign-out", "/api/auth/sign-out", undefined, 204],
    ["unknown path", "/api/other", "{}", 404],
  ];
  for (const [name, path, body, status] of cases) {
    it(`answers ${name} with ${status}`, async () => {
      assert.equal((await post(path, body)).status, status);
    });
  }

  it("answers a Steam start with a login id, a code and a time", async () => {
    const { body } = await answerOf(await post("/api/auth/steam/device/start", '{"code_challenge":"abc"}'));
    assert.equal(typeof body.login_id, "string");
    assert.equal(typeof body.user_code, "string");
    assert.equal(body.expires_in, 600);
  });
});

describe("uploads", () => {
  it("records each part's name, file name, type, size and digest", async () => {
    const bytes = new Uint8Array(1000).map((_, i) => i % 251);
    const form = new FormData();
    form.append("file", new Blob([bytes], { type: "application/octet-stream" }), 'Match "ä"\n.replay');
    form.append("note", "hello");

    const { status, body } = await answerOf(await post("/api/process-replay", form, { Authorization: "Bearer t" }));

    assert.equal(status, 200);
    assert.deepEqual(body, { status: "imported", message: "Imported" });
    const [record] = service.received({ path: "/api/process-replay" });
    assert.equal(record.headers.authorization, "Bearer t");
    assert.match(record.headers["content-type"], /^multipart\/form-data; boundary=/);
    const [file, note] = record.parts;
    assert.deepEqual(
      [file.name, file.filename, file.contentType, file.size, file.sha256],
      ["file", 'Match "ä"\n.replay', "application/octet-stream", 1000, createHash("sha256").update(bytes).digest("hex")],
    );
    assert.deepEqual([note.name, note.filename, note.value], ["note", null, "hello"]);
  });

  it("refuses an upload without a file part and a malformed body", async () => {
    const form = new FormData();
    form.append("file", "not a file");
    assert.equal((await post("/api/process-replay", form)).status, 400);
    const broken = await post("/api/process-replay", "--x\r\nno end", { "Content-Type": "multipart/form-data; boundary=x" });
    assert.equal(broken.status, 400);
    assert.match(service.received().at(-1).multipartError, /multipart/);
  });

  it("answers 401 to a revoked access token while its session can still be refreshed", async () => {
    const signedIn = (await answerOf(await post("/api/auth/sign-in", '{"email":"r@example.test","password":"pw"}'))).body;
    const upload = (token) => {
      const form = new FormData();
      form.append("file", new Blob([new Uint8Array(3)]), "m.replay");
      return post("/api/process-replay", form, { Authorization: `Bearer ${token}` });
    };
    assert.equal((await upload(signedIn.access_token)).status, 200);
    const revoked = await fetch(service.url + "/__control/revoke", { method: "POST", body: JSON.stringify({ token: signedIn.access_token }) });
    assert.equal(revoked.status, 204);
    assert.deepEqual(await answerOf(await upload(signedIn.access_token)), { status: 401, body: { error: "Token revoked." } });

    const refreshed = await answerOf(await post("/api/auth/refresh", JSON.stringify({ refresh_token: signedIn.refresh_token })));
    assert.equal(refreshed.status, 200);
    assert.equal((await upload(refreshed.body.access_token)).status, 200);
    assert.equal((await upload(signedIn.access_token)).status, 401);
    service.reset();
    assert.equal((await upload(signedIn.access_token)).status, 200);
  });

  it("parses a quoted boundary and an empty form", () => {
    const body = Buffer.from('--b\r\nContent-Disposition: form-data; name="x"\r\n\r\nv\r\n--b--\r\n');
    const [part] = parseMultipart(body, 'multipart/form-data; boundary="b"');
    assert.deepEqual([part.name, part.filename, part.value, part.size], ["x", null, "v", 1]);
    assert.deepEqual(parseMultipart(Buffer.from("--b--\r\n"), "multipart/form-data; boundary=b"), []);
  });
});

describe("scripted answers", () => {
  it("uses scripted answers in order, once each, then the default again", async () => {
    service.script("/api/auth/sign-out", { status: 500, body: { error: "down" } }, { status: 200, raw: "<html>", headers: { "X-Test": "1" } });

    const first = await post("/api/auth/sign-out");
    assert.deepEqual(await answerOf(first), { status: 500, body: { error: "down" } });
    const second = await post("/api/auth/sign-out");
    assert.equal(second.headers.get("x-test"), "1");
    assert.equal(await second.text(), "<html>");
    assert.equal((await post("/api/auth/sign-out")).status, 204);
  });

  it("sends the JSON null, and no body for 204", async () => {
    service.script("/api/auth/sign-in", { status: 200, body: null }, { status: 204, body: { ignored: true } });
    assert.equal(await (await post("/api/auth/sign-in", "{}")).text(), "null");
    assert.equal(await (await post("/api/auth/sign-in", "{}")).text(), "");
  });

  it("drops the connection without an answer", async () => {
    service.script("/api/auth/refresh", { drop: true });
    await assert.rejects(post("/api/auth/refresh", "{}"));
  });

  it("breaks the body off after the head", async () => {
    service.script("/api/auth/refresh", { status: 200, body: { access_token: "a".repeat(100) }, breakOff: true });
    const response = await post("/api/auth/refresh", "{}");
    assert.equal(response.status, 200);
    await assert.rejects(response.text());
  });

  it("holds a delayed answer back while others are answered", async () => {
    service.script("/api/auth/sign-in", { status: 200, body: { slow: true }, delay: 300 });
    const order = [];
    const slow = post("/api/auth/sign-in", "{}").then(() => order.push("slow"));
    const fast = post("/api/auth/sign-out").then(() => order.push("fast"));
    await Promise.all([slow, fast]);
    assert.deepEqual(order, ["fast", "slow"]);
  });
});

describe("received requests", () => {
  it("keeps the method, path, headers, exact text and JSON of each request", async () => {
    await post("/api/auth/sign-in?x=1", '{"email":"a","password":"b"}');
    await post("/api/auth/sign-out", undefined, { Authorization: "Bearer t" });

    const [signIn, signOut] = service.received();
    assert.deepEqual(
      [signIn.method, signIn.path, signIn.url, signIn.text, signIn.json],
      ["POST", "/api/auth/sign-in", "/api/auth/sign-in?x=1", '{"email":"a","password":"b"}', { email: "a", password: "b" }],
    );
    assert.equal(signIn.headers["content-type"], "application/json");
    assert.equal(signOut.headers.authorization, "Bearer t");
    assert.equal(signOut.headers["content-type"], undefined);
    assert.equal(signOut.size, 0);
    assert.equal("text" in signOut, false);
  });
});

describe("control endpoints", () => {
  it("scripts, reads back and resets over HTTP", async () => {
    const scripted = await fetch(service.url + "/__control/script", {
      method: "POST",
      body: JSON.stringify({ path: "/api/auth/steam/device/poll", answers: [{ status: 429 }, { status: 200, body: { pending: true } }] }),
    });
    assert.equal(scripted.status, 204);
    assert.equal((await post("/api/auth/steam/device/poll", "{}")).status, 429);
    assert.deepEqual(await answerOf(await post("/api/auth/steam/device/poll", "{}")), { status: 200, body: { pending: true } });

    const received = await (await fetch(service.url + "/__control/received?path=/api/auth/steam/device/poll")).json();
    assert.equal(received.length, 2);

    assert.equal((await fetch(service.url + "/__control/reset", { method: "POST" })).status, 204);
    assert.deepEqual(await (await fetch(service.url + "/__control/received")).json(), []);
  });

  it("refuses a script without path, a revoke without token and a body that is not JSON", async () => {
    for (const body of ['{"answers":[]}', "{", '{"path":"/x","answers":[1]}']) {
      const response = await fetch(service.url + "/__control/script", { method: "POST", body });
      assert.equal(response.status, 400, body);
    }
    for (const body of ["{}", '{"token":""}', '{"token":5}']) {
      const response = await fetch(service.url + "/__control/revoke", { method: "POST", body });
      assert.equal(response.status, 400, body);
    }
  });
});

describe("CORS", () => {
  it("answers a preflight and labels every answer for the page's origin", async () => {
    const preflight = await fetch(service.url + "/api/process-replay", {
      method: "OPTIONS",
      headers: { Origin: "http://localhost:5173", "Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "authorization" },
    });
    assert.equal(preflight.status, 204);
    assert.equal(preflight.headers.get("access-control-allow-origin"), "http://localhost:5173");
    assert.match(preflight.headers.get("access-control-allow-methods"), /POST/);
    assert.equal(preflight.headers.get("access-control-allow-headers"), "authorization");

    const answer = await post("/api/auth/sign-in", "{}", { Origin: "http://localhost:5173" });
    assert.equal(answer.headers.get("access-control-allow-origin"), "http://localhost:5173");
  });
});
