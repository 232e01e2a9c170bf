import { invokeCommand, isInShell, shellFetch } from "../shell";
import { API_BASE } from "./config";
import type { ApiResult } from "./types";

export { isInShell };

/** How one field of a service answer reads. */
export interface AnswerField {
  /** The body is a JSON object holding the field with a value other than null. */
  given: boolean;
  /** Given, and neither false, nor 0, nor an empty text. */
  set: boolean;
  /** The field's value when given, else undefined. */
  value: unknown;
}

function isJsonObject(body: unknown): body is Record<string, unknown> {
  return typeof body === "object" && body !== null && !Array.isArray(body);
}

/**
 * Reads one field of an answer body. Only the object's own keys count, so a
 * name such as "constructor" never finds something the service did not send.
 */
export function answerField(body: unknown, name: string): AnswerField {
  if (!isJsonObject(body) || !Object.prototype.hasOwnProperty.call(body, name)) {
    return { given: false, set: false, value: undefined };
  }
  const value = body[name];
  if (value === null || value === undefined) return { given: false, set: false, value: undefined };
  const set = value !== false && value !== 0 && value !== "";
  return { given: true, set, value };
}

/**
 * A field's value as text for the user. The service may send another JSON type
 * than text where a text is expected; it is shown as its JSON form rather than
 * stopping the page.
 */
export function answerText(value: unknown): string {
  if (typeof value === "string") return value;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

/** The body's `error` when given, else the fallback. */
export function errorOr(body: unknown, fallback: string): string {
  const error = answerField(body, "error");
  return error.given ? answerText(error.value) : fallback;
}

/**
 * Sends one request to the service and gives the raw answer. Nothing is added
 * to the options: no time-out, no abort signal, no retry. A request without an
 * answer raises: inside the shell the HTTP command's error text, outside the
 * web view's request error.
 */
export function apiFetch(path: string, init?: RequestInit): Promise<Response> {
  const url = API_BASE + path;
  if (isInShell()) return shellFetch(url, init);
  return fetch(url, init);
}

/** How an answer's body read: none (or empty), JSON, or something else (a page, a cut-off body). */
export type BodyKind = "none" | "json" | "other";

/** An `ApiResult` with the body's text as it came, for callers that need more than the parsed value. */
export interface ApiAnswer {
  result: ApiResult;
  /** The whole body as text; empty when there was none or it could not be read to its end. */
  text: string;
  kind: BodyKind;
}

/** Reads a whole answer; no body, an empty or broken-off body and non-JSON all give the body null. */
export async function readAnswer(response: Response): Promise<ApiAnswer> {
  const ok = response.status >= 200 && response.status <= 299;
  const status = response.status;
  let text: string;
  try {
    text = await response.text();
  } catch {
    return { result: { ok, status, body: null }, text: "", kind: "other" };
  }
  if (text === "") return { result: { ok, status, body: null }, text, kind: "none" };
  try {
    return { result: { ok, status, body: JSON.parse(text) as unknown }, text, kind: "json" };
  } catch {
    return { result: { ok, status, body: null }, text, kind: "other" };
  }
}

/** Sends a JSON request and reads its answer, keeping the body's text. */
export async function apiJsonAnswer(path: string, init: RequestInit = {}): Promise<ApiAnswer> {
  const headers = new Headers(init.headers);
  // A multipart form needs the encoder's own content type with its boundary.
  const body = init.body;
  if (body !== undefined && body !== null && !(body instanceof FormData) && !headers.has("Content-Type")) {
    headers.set("Content-Type", "application/json");
  }
  const response = await apiFetch(path, { ...init, headers });
  return readAnswer(response);
}

/** Sends a JSON request and reads its answer into an `ApiResult`. */
export async function apiJson(path: string, init: RequestInit = {}): Promise<ApiResult> {
  return (await apiJsonAnswer(path, init)).result;
}

/** Opens a URL in the system's default browser through the shell's URL opener. */
export async function openExternalUrl(url: string, openWith?: string): Promise<void> {
  // Without the shell a command would wait for a bridge that never comes.
  if (!isInShell()) throw new Error("The URL opener is only available inside the program.");
  const args: Record<string, unknown> = { url };
  if (openWith !== undefined) args.with = openWith;
  await invokeCommand("plugin:opener|open_url", args);
}

/** Opens one of the service's web pages; falls back to a new page window and never fails. */
export async function openSitePath(path: string): Promise<void> {
  const url = API_BASE + (path.startsWith("/") ? path : "/" + path);
  try {
    await openExternalUrl(url);
  } catch {
    try {
      window.open(url, "_blank", "noopener,noreferrer");
    } catch {
      // Nothing more can be done, and the caller must not see a failure.
    }
  }
}
