import { beforeEach, describe, expect, it, vi } from "vitest";
import { service } from "../testing/fakeServiceModule";

vi.mock("../service", () => import("../testing/fakeServiceModule"));

import { UPLOAD_PATH, describeResult, isAlreadyUploadedMessage, uploadReplay } from "./upload";
import type { UploadOutcome } from "./types";

const BYTES = new Uint8Array([0x42, 0x00, 0xff, 0x10]);

beforeEach(() => {
  service.reset();
});

async function classify(status: number, body?: string): Promise<UploadOutcome> {
  service.answer = () => ({ status, body });
  return uploadReplay("m.replay", BYTES, "tok");
}

const sent = (status: Extract<UploadOutcome, { ok: true }>["status"], message: string): UploadOutcome => ({ ok: true, status, message });
const refused = (retry: boolean, message: string): UploadOutcome => ({ ok: false, retry, message });
const tokenRefused = (message: string): UploadOutcome => ({ ok: false, retry: true, message, tokenRefused: true });
const NOT_ALLOWED = "Not allowed to upload. Sign in again.";
const ALREADY = "This match has already been uploaded.";

describe("uploadReplay classification", () => {
  it.each<[string, number, string | undefined, UploadOutcome]>([
    ["2xx, empty body", 200, undefined, sent("imported", "uploaded")],
    ["2xx, body not JSON", 200, "<html>ok</html>", refused(true, "Upload not confirmed (200)")],
    ["201, body not JSON", 201, "Welcome to the hotel network", refused(true, "Upload not confirmed (201)")],
    ["2xx, JSON null", 200, "null", sent("imported", "uploaded")],
    ["2xx, a list", 200, "[1,2]", sent("imported", "uploaded")],
    ["204 without body", 204, undefined, sent("imported", "uploaded")],
    ["2xx imported", 200, '{"status":"imported"}', sent("imported", "imported")],
    ["2xx merged with match", 200, '{"status":"merged","match_guid":"g-1"}', sent("merged", "merged: g-1")],
    ["2xx skipped", 200, '{"status":"skipped"}', sent("skipped", "skipped")],
    ["2xx skipped with reason", 200, '{"status":"skipped","reason":"too short","match_guid":"g"}', sent("skipped", "too short (g)")],
    ["2xx imported with error", 200, '{"status":"imported","error":"partly read"}', sent("imported", "partly read")],
    ["2xx failed", 200, '{"status":"failed"}', refused(false, "failed")],
    ["2xx failed with error", 200, '{"status":"failed","error":"corrupt replay"}', refused(false, "corrupt replay")],
    ["2xx other status", 201, '{"status":"queued"}', sent("imported", "queued")],
    ["2xx status compared exactly", 200, '{"status":"Merged"}', sent("imported", "Merged")],
    ["2xx other status with match", 200, '{"status":"queued","match_guid":"g-2"}', sent("imported", "queued: g-2")],
    ["2xx no status", 200, '{"match_guid":"g-3"}', sent("imported", "uploaded")],
    ["2xx status a number", 200, '{"status":7}', sent("imported", "7")],
    ["2xx reason an object", 200, '{"reason":{"code":1},"match_guid":true}', sent("imported", '{"code":1} (true)')],
    ["2xx unset fields fall through", 200, '{"error":"","reason":0,"status":false,"match_guid":"g"}', sent("imported", "uploaded")],
    ["401 without body", 401, undefined, tokenRefused(NOT_ALLOWED)],
    ["401 with empty error", 401, '{"error":""}', tokenRefused("")],
    ["401 with null error", 401, '{"error":null}', tokenRefused(NOT_ALLOWED)],
    ["401 with reason only", 401, '{"reason":"expired"}', tokenRefused(NOT_ALLOWED)],
    ["403 already uploaded", 403, `{"error":"${ALREADY}"}`, refused(true, ALREADY)],
    ["403 error a number", 403, '{"error":42}', refused(true, "42")],
    ["403 error false", 403, '{"error":false}', refused(true, "false")],
    ["409 already uploaded", 409, `{"error":"${ALREADY}"}`, sent("skipped", ALREADY)],
    ["500 reason about both teams", 500, '{"reason":"Both Teams sent it"}', sent("skipped", "Both Teams sent it")],
    ["429 already uploaded by this team", 429, '{"error":"ALREADY sent by THIS TEAM"}', sent("skipped", "ALREADY sent by THIS TEAM")],
    ["400 already, without the phrases", 400, '{"error":"already processing"}', refused(false, "already processing")],
    ["404 without body", 404, undefined, refused(false, "Upload failed (404)")],
    ["408", 408, undefined, refused(false, "Upload failed (408)")],
    ["302", 302, undefined, refused(false, "Upload failed (302)")],
    ["413 with error", 413, '{"error":"too big"}', refused(false, "too big")],
    ["429", 429, undefined, refused(true, "Upload failed (429)")],
    ["500 html", 500, "<h1>Oops</h1>", refused(true, "Upload failed (500)")],
    ["502 without body", 502, undefined, refused(true, "Upload failed (502)")],
    ["503 with error", 503, '{"error":"maintenance"}', refused(true, "maintenance")],
    ["500 status and match", 500, '{"status":"failed","match_guid":"g-4"}', refused(true, "failed: g-4")],
  ])("%s", async (_label, status, body, outcome) => {
    expect(await classify(status, body)).toEqual(outcome);
  });

  it("retries a 2xx whose body breaks off while read, as it does not show the service has the file", async () => {
    const broken = new ReadableStream({
      start(controller) {
        controller.enqueue(new TextEncoder().encode('{"status":"mer'));
        controller.error(new Error("connection reset"));
      },
    });
    service.answer = () => ({ response: new Response(broken, { status: 200 }) });
    expect(await uploadReplay("m.replay", BYTES, null)).toEqual(refused(true, "Upload not confirmed (200)"));
  });

  it("does not take a 401 to an upload without a token for a refused token", async () => {
    service.answer = () => ({ status: 401 });
    expect(await uploadReplay("m.replay", BYTES, null)).toEqual(refused(true, NOT_ALLOWED));
  });

  it.each<[string, unknown, string]>([
    ["a shell network failure (bare text)", "Could not resolve host: rivodazava.example", "connection failed"],
    ["a refused shell command (bare text)", "url not allowed on the configured scope: https://x", "connection failed"],
    ["the web view's own request error", new TypeError("Failed to fetch"), "Failed to fetch"],
    ["the page's own cancellation", new Error("Request cancelled"), "Request cancelled"],
  ])("turns %s into an outcome to retry", async (_label, failure, message) => {
    service.answer = () => ({ fail: failure });
    expect(await uploadReplay("m.replay", BYTES, "tok")).toEqual(refused(true, message));
  });
});

describe("the upload request", () => {
  it("posts one file part with the replay's name, type and bytes, and a bearer token", async () => {
    await uploadReplay("Match é 1.replay", BYTES, "tok-123");
    expect(service.uploads).toHaveLength(1);
    const [upload] = service.uploads;
    expect(upload.path).toBe(UPLOAD_PATH);
    expect(upload.method).toBe("POST");
    expect(upload.authorization).toBe("Bearer tok-123");
    // The form encoder must supply the multipart type with its boundary.
    expect(upload.contentType).toBeNull();
    expect(upload.fieldNames).toEqual(["file"]);
    expect(upload.file.name).toBe("Match é 1.replay");
    expect(upload.file.type).toBe("application/octet-stream");
    expect(new Uint8Array(await upload.file.arrayBuffer())).toEqual(BYTES);
  });

  it.each([null, undefined, ""])("sends no authorization header when the token is %j", async (token) => {
    await uploadReplay("m.replay", BYTES, token);
    expect(service.uploads[0].authorization).toBeNull();
  });
});

describe("describeResult", () => {
  it.each<[string, unknown, string]>([
    ["no body", null, "fb"],
    ["a text body", "imported", "fb"],
    ["a list body", [{ status: "imported" }], "fb"],
    ["error first", { error: "e", reason: "r", status: "s", match_guid: "g" }, "e"],
    ["reason with match", { reason: "r", status: "s", match_guid: "g" }, "r (g)"],
    ["reason without match", { reason: "r", match_guid: "" }, "r"],
    ["status with match", { status: "s", match_guid: 12 }, "s: 12"],
    ["status alone", { status: "s" }, "s"],
    ["match alone", { match_guid: "g" }, "fb"],
    ["an empty object", {}, "fb"],
    ["a list as error", { error: ["a", 1] }, '["a",1]'],
  ])("%s", (_label, body, message) => {
    expect(describeResult(body, "fb")).toBe(message);
  });
});

describe("isAlreadyUploadedMessage", () => {
  it.each([
    ["Both teams have sent this match", true],
    ["this match has ALREADY BEEN UPLOADED", true],
    ["Already uploaded by This Team", true],
    ["this team uploaded it already", true],
    ["already", false],
    ["already uploaded", false],
    ["this team", false],
    ["both team", false],
    ["", false],
  ])("%j: %s", (message, expected) => {
    expect(isAlreadyUploadedMessage(message)).toBe(expected);
  });
});
