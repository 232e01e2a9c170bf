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
}

const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

function cancelledError(): Error {
  return new Error("Request cancelled");
}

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
  if (signal?.aborted) throw cancelledError();
  const { maxRedirections: _r, connectTimeout: _c, proxy: _p, danger: _d, ...requestInit } = init;

  const request = new Request(input, requestInit);
  const body = new Uint8Array(await request.arrayBuffer());
  // The caller's headers come first; the built request adds what only it knows,
  // such as a form body's multipart type with its boundary.
  const headers = new Headers(requestInit.headers);
  request.headers.forEach((value, name) => {
    if (!headers.has(name)) headers.append(name, value);
  });

  const rid = await sendClientConfig(request.method, request.url, [...headers], body.length > 0 ? body : null);
  if (signal?.aborted) {
    await sendQuietly("plugin:http|fetch_cancel", rid);
    throw cancelledError();
  }
  signal?.addEventListener("abort", () => void sendQuietly("plugin:http|fetch_cancel", rid), { once: true });

  const head = await invokeCommand<ResponseHead>("plugin:http|fetch_send", { rid });
  const stream = NULL_BODY_STATUSES.has(head.status) ? null : bodyStream(head.rid);
  // The web view refuses statuses 101 and 103 here, which raises to the caller.
  const response = new Response(stream, { status: head.status, statusText: head.statusText });
  return withHead(response, head);
}

function bodyStream(rid: number): ReadableStream<Uint8Array> {
  return new ReadableStream<Uint8Array>({
    async pull(controller) {
      let chunk: Uint8Array;
      try {
        chunk = toBytes(await invokeCommand("plugin:http|fetch_read_body", { rid }));
        if (chunk.length === 0) throw new Error("The shell answered a body read without its end marker.");
      } catch (error) {
        controller.error(error);
        await sendQuietly("plugin:http|fetch_cancel_body", rid);
        return;
      }
      // Every chunk ends in one flag byte: 1 marks the end of the body.
      const data = chunk.subarray(0, chunk.length - 1);
      if (data.length > 0) controller.enqueue(data);
      if (chunk[chunk.length - 1] === 1) controller.close();
    },
    async cancel() {
      await sendQuietly("plugin:http|fetch_cancel_body", rid);
    },
  });
}

// The response's url and headers are the host's (a constructed response has
// an empty url and would drop headers the web view guards), clones included.
function withHead(response: Response, head: ResponseHead): Response {
  const clone = response.clone.bind(response);
  Object.defineProperties(response, {
    url: { value: head.url },
    headers: { value: new Headers(head.headers) },
    clone: { value: () => withHead(clone(), head) },
  });
  return response;
}

// The request body crosses to the host inside the JSON argument as a list of
// byte values. For a large replay that list is tens of millions of numbers, so
// the JSON is written straight into bytes, into a buffer kept between calls.
let spareBuffer: Uint8Array | null = null;

async function sendClientConfig(
  method: string,
  url: string,
  headers: [string, string][],
  data: Uint8Array | null,
): Promise<number> {
  const head = `{"clientConfig":{"method":${JSON.stringify(method)},"url":${JSON.stringify(url)},"headers":${JSON.stringify(headers)},"data":`;
  // Four slots per byte also cover the trailing bytes that a short entry leaves.
  const needed = head.length * 3 + (data ? data.length * 4 + 1 : 4) + 2;
  // A call still on its way to the host owns the spare buffer; a request made
  // meanwhile (a sign-in during an upload) gets a buffer of its own.
  let buffer = spareBuffer;
  spareBuffer = null;
  if (!buffer || buffer.length < needed) buffer = new Uint8Array(needed);
  const length = encodeClientConfig(buffer, head, data);
  try {
    return await invokeCommand<number>("plugin:http|fetch", buffer.subarray(0, length), {
      headers: { "Content-Type": "application/json" },
    });
  } finally {
    // Another call may have returned its buffer meanwhile; keep the larger.
    const spare = spareBuffer as Uint8Array | null;
    if (!spare || spare.length < buffer.length) spareBuffer = buffer;
  }
}

// For every byte value, its decimal digits followed by a comma, four slots each.
const ENTRY = new Uint8Array(256 * 4);
const ENTRY_LENGTH = new Uint8Array(256);
for (let n = 0; n < 256; n++) {
  const text = `${n},`;
  for (let i = 0; i < text.length; i++) ENTRY[n * 4 + i] = text.charCodeAt(i);
  ENTRY_LENGTH[n] = text.length;
}

function encodeClientConfig(out: Uint8Array, head: string, data: Uint8Array | null): number {
  const encoder = new TextEncoder();
  let at = encoder.encodeInto(head, out).written;
  if (data === null || data.length === 0) {
    at += encoder.encodeInto("null", out.subarray(at)).written;
  } else {
    out[at++] = 0x5b; // [
    for (let i = 0; i < data.length; i++) {
      const entry = data[i] * 4;
      const length = ENTRY_LENGTH[data[i]];
      out[at] = ENTRY[entry];
      out[at + 1] = ENTRY[entry + 1];
      out[at + 2] = ENTRY[entry + 2];
      out[at + 3] = ENTRY[entry + 3];
      at += length;
    }
    out[at - 1] = 0x5d; // the last comma becomes ]
  }
  out[at++] = 0x7d; // }
  out[at++] = 0x7d;
  return at;
}
