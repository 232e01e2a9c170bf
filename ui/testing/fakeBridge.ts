// An in-memory stand-in for the shell's page bridge, for unit tests. A command
// without a handler fails the call loudly instead of hanging.
import { BRIDGE_GLOBAL, type InvokeOptions, type ShellBridge } from "../shell/bridge";

// A handler gets the argument object as the host would decode it, and names the
// shape it reads (any one-argument function fits `never`). To refuse a call the
// way the host does, throw a bare text.
export type FakeHandler = (args: never, options?: InvokeOptions) => unknown;

export interface FakeCall {
  name: string;
  // Raw bytes sent as JSON are decoded here; other raw bodies stay bytes.
  // eslint-disable-next-line @typescript-eslint/no-explicit-any -- any command's argument; a test reads its own command's fields
  args: any;
  // The argument exactly as the page handed it over.
  raw: unknown;
  options?: InvokeOptions;
}

export interface FakeBridge {
  calls: FakeCall[];
  // The names of the calls so far, in order.
  names(): string[];
  uninstall(): void;
}

function isJsonBytes(args: unknown, options?: InvokeOptions): args is Uint8Array {
  const type = Object.entries(options?.headers ?? {}).find(([name]) => name.toLowerCase() === "content-type");
  return args instanceof Uint8Array && type?.[1] === "application/json";
}

export function installFakeBridge(handlers: Record<string, FakeHandler>): FakeBridge {
  const calls: FakeCall[] = [];
  const bridge: ShellBridge = {
    async invoke(name, args, options) {
      const decoded = isJsonBytes(args, options) ? JSON.parse(new TextDecoder().decode(args)) : args;
      calls.push({ name, args: decoded, raw: args, options });
      const handler = handlers[name];
      if (!handler) throw new Error(`The fake bridge has no handler for ${name}.`);
      return handler(decoded as never, options);
    },
  };

  const host = globalThis as unknown as { window?: Record<string, unknown> };
  const madeWindow = host.window === undefined;
  if (madeWindow) host.window = {};
  host.window![BRIDGE_GLOBAL] = bridge;

  return {
    calls,
    names: () => calls.map((call) => call.name),
    uninstall() {
      if (madeWindow) delete host.window;
      else delete host.window![BRIDGE_GLOBAL];
    },
  };
}
