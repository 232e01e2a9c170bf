import { invokeCommand, toBytes } from "./bridge";

// Options of the host's HTTP commands. The page never sets them; they are kept
// away from the web view's own request so that it does not see unknown fields.
export interface ShellFetchOptions {
  maxRedirections?: number;
  connectTimeout?: number;
  proxy?: unknown;
  danger?: unknown;
}

export type ShellRequestInit = RequestInit & ShellFetchOptions;

interface ResponseHead {
  status: number;
  statusText: string;
  headers: [string, string][];
  url: string;
  rid: number;
  redirected?: boolean;
}

const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

// Headers that page script never reads from an answer, as with the web
// view's own fetch: the host's cookie store keeps them.
const HIDDEN_HEADERS = new Set(["set-cookie", "set-cookie2"]);

// Every abort fails the call with this one error, whatever reason the signal
// carries: the web view's default reason would read "This operation was aborted".
function abortError(): DOMException {
  return new DOMException("Request cancelled", "AbortError");
}

// Sending and reading wait on the server, on the host's workers, so they
// cross alone: with calls made beside them the host would send them back.
const WAITS = { alone: true } as const;

// Cancels are best effort: the call fails for the caller either way, and a
// cancel that finds its resource gone has nothing left to do.
function sendQuietly(name: string, rid: number): Promise<void> {
  return invokeCommand(name, { rid }).then(
    () => undefined,
    () => undefined,
  );
}

export async function shellFetch(input: string | URL, init: ShellRequestInit = {}): Promise<Response> {
  const signal = init.signal ?? undefined;
  if (signal?.aborted) throw abortError();
  const { maxRedirections: _r, connectTimeout: _c, proxy: _p, danger: _d, ...requestInit } = init;

  let request: Request;
  let body: Uint8Array;
  if (requestInit.body instanceof FormData) {
    const form = await encodeForm(requestInit.body);
    const withType = new Headers(requestInit.headers);
    if (!withType.has("content-type")) withType.set("content-type", form.contentType);
    requestInit.headers = withType;
    // The encoded form is this call's alone, so it goes as it is: the request
    // is built around an empty body (which still refuses a body for GET and
    // HEAD, as the web view does) instead of taking a copy in and another out.
    request = new Request(input, { ...requestInit, body: new Uint8Array(0) });
    body = form.body;
  } else {
    request = new Request(input, requestInit);
    body = new Uint8Array(await request.arrayBuffer());
  }
  // The caller's headers come first; the built request adds what only it knows,
  // such as a form body's multipart type with its boundary.
  const headers = new Headers(requestInit.headers);
  request.headers.forEach((value, name) => {
    if (!headers.has(name)) headers.append(name, value);
  });

  // The bridge sends the byte array raw, as the request's body, and the rest
  // of the argument beside it; the host rebuilds the same argument.
  const data = body.length > 0 ? body : null;
  // A redirect the caller will not have followed must not be followed by the host either.
  const follow = request.redirect === "follow" ? {} : { maxRedirections: 0 };
  const rid = await invokeCommand<number>("plugin:http|fetch", {
    clientConfig: { method: request.method, url: request.url, headers: [...headers], data, ...follow },
  });
  if (signal?.aborted) {
    await sendQuietly("plugin:http|fetch_cancel", rid);
    throw abortError();
  }
  const head = await sendRequest(rid, signal);
  if (request.redirect !== "follow" && isRedirect(head)) return unfollowedRedirect(head, request);
  let stream: ReadableStream<Uint8Array> | null = null;
  if (NULL_BODY_STATUSES.has(head.status)) {
    // Nothing will read this body: let the host drop the response now.
    void sendQuietly("plugin:http|fetch_cancel_body", head.rid);
  } else {
    stream = bodyStream(head.rid, signal);
  }
  // The web view refuses statuses 101 and 103 here, which raises to the caller.
  const response = new Response(stream, { status: head.status });
  return withHead(response, head);
}

// Sends the prepared request; an abort meanwhile cancels it at the host, and
// one that comes just as the head does drops the response there.
async function sendRequest(rid: number, signal: AbortSignal | undefined): Promise<ResponseHead> {
  const abort = () => void sendQuietly("plugin:http|fetch_cancel", rid);
  signal?.addEventListener("abort", abort, { once: true });
  let head: ResponseHead;
  try {
    head = await invokeCommand<ResponseHead>("plugin:http|fetch_send", { rid }, WAITS);
  } catch (error) {
    throw signal?.aborted ? abortError() : error;
  } finally {
    signal?.removeEventListener("abort", abort);
  }
  if (signal?.aborted) {
    await sendQuietly("plugin:http|fetch_cancel_body", head.rid);
    throw abortError();
  }
  return head;
}

// The body as the host hands it over, one read per pull. An abort before its
// end errors it with the abort's reason and stops the transfer at the host.
function bodyStream(rid: number, signal: AbortSignal | undefined): ReadableStream<Uint8Array> {
  let settled = false;
  let abort: (() => void) | undefined;
  const settle = () => {
    settled = true;
    if (abort) signal?.removeEventListener("abort", abort);
  };
  return new ReadableStream<Uint8Array>({
    start(controller) {
      if (!signal) return;
      abort = () => {
        if (settled) return;
        settle();
        controller.error(abortError());
        void sendQuietly("plugin:http|fetch_cancel_body", rid);
      };
      signal.addEventListener("abort", abort, { once: true });
    },
    async pull(controller) {
      let chunk: Uint8Array;
      try {
        chunk = toBytes(await invokeCommand("plugin:http|fetch_read_body", { rid }, WAITS));
        if (chunk.length === 0) throw new Error("The shell answered a body read without its end marker.");
      } catch (error) {
        if (settled) return;
        settle();
        controller.error(error);
        await sendQuietly("plugin:http|fetch_cancel_body", rid);
        return;
      }
      if (settled) return;
      // Every chunk ends in one flag byte: 1 marks the end of the body.
      const data = chunk.subarray(0, chunk.length - 1);
      if (data.length > 0) controller.enqueue(data);
      if (chunk[chunk.length - 1] === 1) {
        settle();
        controller.close();
      }
    },
    async cancel() {
      if (settled) return;
      settle();
      await sendQuietly("plugin:http|fetch_cancel_body", rid);
    },
  });
}

const REDIRECT_STATUSES = new Set([301, 302, 303, 307, 308]);

function isRedirect(head: ResponseHead): boolean {
  return REDIRECT_STATUSES.has(head.status) && head.headers.some(([name]) => name.toLowerCase() === "location");
}

// A redirect that the caller asked not to follow, as the web view's own fetch
// gives it: "error" fails as a network failure does, "manual" answers an
// opaque redirect that shows nothing of the answer. Its body is not wanted.
async function unfollowedRedirect(head: ResponseHead, request: Request): Promise<Response> {
  await sendQuietly("plugin:http|fetch_cancel_body", head.rid);
  if (request.redirect === "error") throw new TypeError(`Redirection to ${request.url} was blocked`);
  const response = Response.error();
  Object.defineProperties(response, { type: { value: "opaqueredirect" }, url: { value: request.url } });
  return response;
}

// The response's url, headers and reason phrase are the host's (a
// constructed response has an empty url, would drop headers the web view
// guards and refuses some reason phrases a server may send), clones included.
function withHead(response: Response, head: ResponseHead): Response {
  const clone = response.clone.bind(response);
  Object.defineProperties(response, {
    url: { value: head.url },
    statusText: { value: head.statusText },
    redirected: { value: head.redirected === true },
    headers: { value: pageHeaders(head.headers) },
    clone: { value: () => withHead(clone(), head) },
  });
  return response;
}

// Names and values arrive as byte strings (each character one byte). A pair
// that no header can hold is left out: one odd header must not cost the
// caller the whole answer.
function pageHeaders(pairs: [string, string][]): Headers {
  const headers = new Headers();
  for (const [name, value] of pairs) {
    if (HIDDEN_HEADERS.has(name.toLowerCase())) continue;
    try {
      headers.append(name, value);
    } catch {
      // Not a header name or value; the rest of the answer stands.
    }
  }
  return headers;
}

// Files the page made from bytes it holds, with those bytes. Reading a file
// back costs the web view several copies of it (its blob store is in another
// process), so a form encodes such a file from its bytes.
const bytesOfFiles = new WeakMap<File, Uint8Array>();

/** A file of `bytes`, which a form sent by shellFetch takes as they are: the caller leaves them unchanged. */
export function fileOfBytes(bytes: Uint8Array, name: string, type: string): File {
  const file = new File([bytes as Uint8Array<ArrayBuffer>], name, { type });
  bytesOfFiles.set(file, bytes);
  return file;
}

// WebKitGTK cannot read back a request whose body is a form holding a file
// ("Unable to read form data blob"), so a form is encoded here the way the web
// view would send it: multipart/form-data with a random boundary.
async function encodeForm(form: FormData): Promise<{ body: Uint8Array; contentType: string }> {
  const random = crypto.getRandomValues(new Uint8Array(16));
  const boundary = `----ShellFormBoundary${[...random].map((b) => b.toString(16).padStart(2, "0")).join("")}`;
  const encoder = new TextEncoder();
  // Names and file names are escaped as the HTML form encoding does.
  const quote = (text: string) => text.replace(/\r/g, "%0D").replace(/\n/g, "%0A").replace(/"/g, "%22");
  // The texts are encoded first and the files' sizes known, so the body is
  // made once at its final size and each file's bytes are read straight into
  // it: fresh memory is dear in the web view, and a replay is tens of MiB.
  const pieces: (Uint8Array | File)[] = [];
  for (const [name, value] of form.entries()) {
    let head = `--${boundary}\r\nContent-Disposition: form-data; name="${quote(name)}"`;
    if (typeof value === "string") {
      pieces.push(encoder.encode(`${head}\r\n\r\n${value.replace(/\r\n|\r|\n/g, "\r\n")}\r\n`));
      continue;
    }
    head += `; filename="${quote(value.name)}"\r\nContent-Type: ${value.type || "application/octet-stream"}\r\n\r\n`;
    pieces.push(encoder.encode(head), value, encoder.encode("\r\n"));
  }
  pieces.push(encoder.encode(`--${boundary}--\r\n`));
  const body = new Uint8Array(pieces.reduce((n, p) => n + (p instanceof File ? p.size : p.length), 0));
  let at = 0;
  for (const piece of pieces) {
    if (piece instanceof File) {
      const end = at + piece.size;
      const known = bytesOfFiles.get(piece);
      if (known && known.length === piece.size) {
        body.set(known, at);
        at = end;
        continue;
      }
      at = await readInto(piece, body, at);
      if (at !== end) throw new TypeError(`The file ${piece.name} changed while it was read.`);
    } else {
      body.set(piece, at);
      at += piece.length;
    }
  }
  return { body, contentType: `multipart/form-data; boundary=${boundary}` };
}

// A file's bytes, chunk by chunk, into `out` from `at`; gives where they end.
async function readInto(file: File, out: Uint8Array, at: number): Promise<number> {
  const reader = file.stream().getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return at;
    if (value.length > out.length - at) {
      await reader.cancel();
      throw new TypeError(`The file ${file.name} changed while it was read.`);
    }
    out.set(value, at);
    at += value.length;
  }
}
