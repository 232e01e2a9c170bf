import { answerField, answerText, apiFetch, errorOr, readAnswer } from "../service";
import { fileOfBytes } from "../shell";
import type { UploadOutcome } from "./types";

export const UPLOAD_PATH = "/api/process-replay";

const NOT_ALLOWED = "Not allowed to upload. Sign in again.";
const CONNECTION_FAILED = "connection failed";

export function describeResult(body: unknown, fallback: string): string {
  const error = answerField(body, "error");
  const reason = answerField(body, "reason");
  const matchGuid = answerField(body, "match_guid");
  const status = answerField(body, "status");
  if (error.set) return answerText(error.value);
  if (reason.set) {
    const text = answerText(reason.value);
    return matchGuid.set ? `${text} (${answerText(matchGuid.value)})` : text;
  }
  if (status.set && matchGuid.set) return `${answerText(status.value)}: ${answerText(matchGuid.value)}`;
  if (status.set) return answerText(status.value);
  return fallback;
}

export function isAlreadyUploadedMessage(message: string): boolean {
  const text = message.toLowerCase();
  return (
    text.includes("both teams") ||
    text.includes("already been uploaded") ||
    (text.includes("this team") && text.includes("already"))
  );
}

function hasToken(token: string | null | undefined): token is string {
  return typeof token === "string" && token !== "";
}

export function postReplay(path: string, token: string | null | undefined, file: File): Promise<Response> {
  const form = new FormData();
  form.append("file", file);
  const headers: Record<string, string> = {};
  if (hasToken(token)) headers.Authorization = `Bearer ${token}`;
  // No Content-Type: the form encoder supplies the multipart type with its boundary.
  return apiFetch(path, { method: "POST", headers, body: form });
}

/** The shell's commands fail with bare texts; only the page's own steps raise real errors. */
function requestFailureMessage(failure: unknown): string {
  if (typeof failure === "object" && failure !== null && "message" in failure) {
    const message = (failure as { message: unknown }).message;
    if (typeof message === "string" && message !== "") return message;
  }
  return CONNECTION_FAILED;
}

/** Never raises: every answer, and every request that got none, becomes an outcome. */
export async function uploadReplay(name: string, bytes: Uint8Array, token: string | null | undefined): Promise<UploadOutcome> {
  let response: Response;
  try {
    const file = fileOfBytes(bytes, name, "application/octet-stream");
    response = await postReplay(UPLOAD_PATH, token, file);
  } catch (failure) {
    return { ok: false, retry: true, message: requestFailureMessage(failure) };
  }
  const { result, kind } = await readAnswer(response);
  const { body, status } = result;

  // Checked first: a refused token is retried with a fresh one, whatever the body says.
  if (status === 401 || status === 403) {
    const message = errorOr(body, NOT_ALLOWED);
    if (status === 401 && hasToken(token)) return { ok: false, retry: true, message, tokenRefused: true };
    return { ok: false, retry: true, message };
  }

  if (status < 200 || status > 299) {
    const message = describeResult(body, `Upload failed (${status})`);
    if (isAlreadyUploadedMessage(message)) return { ok: true, status: "skipped", message };
    return { ok: false, retry: status >= 500 || status === 429, message };
  }

  // A page in place of the service's answer (a captive portal, a proxy) or a cut-off
  // answer does not show that the service has the file: it is sent again later.
  if (kind === "other") return { ok: false, retry: true, message: `Upload not confirmed (${status})` };

  const answerStatus = answerField(body, "status").value;
  switch (answerStatus) {
    case "failed":
      return { ok: false, retry: false, message: describeResult(body, answerStatus) };
    case "skipped":
    case "imported":
    case "merged":
      return { ok: true, status: answerStatus, message: describeResult(body, answerStatus) };
    default:
      return { ok: true, status: "imported", message: describeResult(body, "uploaded") };
  }
}
