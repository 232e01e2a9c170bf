// In-memory stand-in for the service client ("../service"): records each upload and answers it
// from a handler that the test sets.

export const API_BASE = "https://rivodazava.example";

// How an answer and its fields read is the real client's, not something to fake.
export { answerField, answerText, errorOr, readAnswer } from "../service/api";

export interface SentUpload {
  path: string;
  method: string | undefined;
  authorization: string | null;
  contentType: string | null;
  fieldNames: string[];
  file: File;
}

/** An answer, a ready response, or `fail` to reject the request as a transport without an answer does. */
export type FakeAnswer = { status: number; body?: string } | { response: Response } | { fail: unknown };

class FakeService {
  uploads: SentUpload[] = [];
  /** The tokens handed to refuseAccessToken, in order. */
  refusedTokens: string[] = [];
  answer: (upload: SentUpload) => FakeAnswer = () => ({ status: 200, body: '{"status":"imported"}' });

  reset(): void {
    this.uploads = [];
    this.refusedTokens = [];
    this.answer = () => ({ status: 200, body: '{"status":"imported"}' });
  }

  /** Names of the uploaded files, in order. */
  names(): string[] {
    return this.uploads.map((upload) => upload.file.name);
  }
}

export const service = new FakeService();

export async function apiFetch(path: string, init?: RequestInit): Promise<Response> {
  const headers = new Headers(init?.headers);
  const form = init?.body;
  if (!(form instanceof FormData)) throw new Error("fake service: only the replay upload is served");
  const file = form.get("file");
  if (!(file instanceof File)) throw new Error("fake service: the form has no file part");
  const upload: SentUpload = {
    path,
    method: init?.method,
    authorization: headers.get("authorization"),
    contentType: headers.get("content-type"),
    fieldNames: [...form.keys()],
    file,
  };
  service.uploads.push(upload);
  const answer = service.answer(upload);
  if ("fail" in answer) throw answer.fail;
  if ("response" in answer) return answer.response;
  return new Response(answer.body ?? null, { status: answer.status });
}

export async function getAccessToken(): Promise<string | null> {
  throw new Error("fake service: the watcher is given its token source, it must not ask the session itself");
}

export function refuseAccessToken(token: string): void {
  service.refusedTokens.push(token);
}
