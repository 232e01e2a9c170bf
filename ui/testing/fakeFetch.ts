// A fetch for the service client's tests, and the answers it gives.

/** One request as the fake fetch saw it. */
export interface SeenRequest {
  url: string;
  method: string | undefined;
  headers: Headers;
  body: BodyInit | null | undefined;
}

type Reply = Response | Error | ((request: SeenRequest) => Response | Promise<Response>);

/**
 * A fetch that answers from a queue, in order, and records every request. An
 * Error in the queue is raised as a request without answer; an empty queue
 * fails the test loudly instead of hanging.
 */
export function fakeFetch(...replies: Reply[]) {
  const queue = [...replies];
  const seen: SeenRequest[] = [];
  const fn = async (input: string | URL | Request, init?: RequestInit): Promise<Response> => {
    const request: SeenRequest = {
      url: String(input),
      method: init?.method,
      headers: new Headers(init?.headers),
      body: init?.body,
    };
    seen.push(request);
    const reply = queue.shift();
    if (reply === undefined) throw new Error(`unexpected request to ${request.url}`);
    if (reply instanceof Error) throw reply;
    if (typeof reply === "function") return reply(request);
    return reply;
  };
  return { fn, seen, reply: (...more: Reply[]) => queue.push(...more) };
}

/** A JSON answer with the given status. */
export function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
}

/** An answer without body (204, 205, 304 and the like). */
export function empty(status: number): Response {
  return new Response(null, { status });
}
