// The page reaches the host only through the bridge object that the shell
// injects into the window before the page's own script runs.

export const BRIDGE_GLOBAL = "__SHELL_BRIDGE__";

export interface InvokeOptions {
  // Sent as headers of the IPC request. A "Content-Type" given here is taken
  // for the body as it stands, which lets a caller hand over JSON it has
  // already encoded as bytes.
  headers?: Record<string, string>;
  // The call crosses in a request of its own instead of with the calls made
  // in the same turn. A call that waits on the world (a request's answer, a
  // body's next part) asks for this: the host runs such calls alone anyway.
  alone?: boolean;
}

export interface ShellBridge {
  // Resolves with the command's answer; rejects with the host's error value,
  // which for every page command is a bare text, not an Error.
  invoke(name: string, args?: unknown, options?: InvokeOptions): Promise<unknown>;
}

declare global {
  interface Window {
    __SHELL_BRIDGE__?: ShellBridge;
  }
}

// True inside the program; false in an ordinary browser, where the page
// falls back to the web view's own requests.
export function isInShell(): boolean {
  return typeof window !== "undefined" && BRIDGE_GLOBAL in window;
}

function shellBridge(): ShellBridge | undefined {
  return typeof window === "undefined" ? undefined : window[BRIDGE_GLOBAL];
}

export async function invokeCommand<T = unknown>(
  name: string,
  args?: unknown,
  options?: InvokeOptions,
): Promise<T> {
  const bridge = shellBridge();
  if (!bridge) throw new Error(`The shell is not available to run ${name}.`);
  return (await bridge.invoke(name, args, options)) as T;
}

// Byte answers arrive as an array buffer; fakes and older bridges may hand
// over a typed array or a plain list instead.
export function toBytes(answer: unknown): Uint8Array {
  if (answer instanceof Uint8Array) return answer;
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
  if (ArrayBuffer.isView(answer)) {
    return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
  }
  if (Array.isArray(answer)) return Uint8Array.from(answer as number[]);
  throw new TypeError("The shell answered with something other than bytes.");
}
