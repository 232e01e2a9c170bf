// Types of the fake service for TypeScript tests.

export interface FakeAnswer {
  status?: number;
  body?: unknown;
  raw?: string;
  headers?: Record<string, string>;
  delay?: number;
  drop?: boolean;
  breakOff?: boolean;
}

export interface ReceivedPart {
  name: string | null;
  filename: string | null;
  contentType: string | null;
  size: number;
  sha256: string;
  headers: Record<string, string>;
  value?: string;
}

export interface ReceivedRequest {
  seq: number;
  at: number;
  method: string;
  path: string;
  url: string;
  headers: Record<string, string | string[] | undefined>;
  rawHeaders: [string, string][];
  size: number;
  text?: string;
  json?: unknown;
  parts?: ReceivedPart[];
  multipartError?: string;
}

export declare class FakeService {
  readonly host: string;
  readonly port: number;
  readonly url: string;
  script(path: string, ...answers: (FakeAnswer | FakeAnswer[])[]): void;
  received(filter?: { path?: string; method?: string }): ReceivedRequest[];
  revoke(accessToken: string): void;
  reset(): void;
  stop(): Promise<void>;
}

export declare function startFakeService(options?: { port?: number; host?: string }): Promise<FakeService>;
export declare function parseMultipart(body: Uint8Array, contentType: string): ReceivedPart[];
