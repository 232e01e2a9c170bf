// A JSON reader and writer that keep what the language's own JSON functions
// lose: the order of an object's members (names that look like whole numbers
// would otherwise move to the front) and the text of every number (`1.0`,
// numbers beyond 2^53, `1e400`). Reading follows JSON.parse: the same grammar,
// and a name given twice keeps its first place and its last value.

/** A number exactly as it was written. */
export class JsonNumber {
  constructor(readonly text: string) {}
  valueOf(): number {
    return Number(this.text);
  }
}

/** An object with its members in the order they were written. */
export class JsonObject {
  readonly members = new Map<string, JsonValue>();
}

export type JsonValue = null | boolean | string | JsonNumber | JsonObject | JsonValue[];

const STRING = /"(?:[^"\\\u0000-\u001f]|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4}))*"/y;
const NUMBER = /-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/y;
const SPACE = /[ \t\n\r]*/y;

class Reader {
  private at = 0;
  constructor(private readonly text: string) {}

  document(): JsonValue {
    const value = this.value();
    this.space();
    if (this.at !== this.text.length) this.fail();
    return value;
  }

  private fail(): never {
    throw new SyntaxError(`Not JSON at character ${this.at}`);
  }

  private space(): void {
    SPACE.lastIndex = this.at;
    SPACE.test(this.text);
    this.at = SPACE.lastIndex;
  }

  private token(pattern: RegExp): string | null {
    pattern.lastIndex = this.at;
    const match = pattern.exec(this.text);
    if (match === null) return null;
    this.at = pattern.lastIndex;
    return match[0];
  }

  private string(): string {
    const token = this.token(STRING);
    if (token === null) this.fail();
    return JSON.parse(token) as string;
  }

  private value(): JsonValue {
    this.space();
    const c = this.text[this.at];
    if (c === "{") return this.object();
    if (c === "[") return this.array();
    if (c === '"') return this.string();
    for (const [word, value] of [["true", true], ["false", false], ["null", null]] as const) {
      if (this.text.startsWith(word, this.at)) {
        this.at += word.length;
        return value;
      }
    }
    const number = this.token(NUMBER);
    if (number === null) this.fail();
    return new JsonNumber(number);
  }

  private object(): JsonObject {
    const object = new JsonObject();
    this.at += 1;
    this.space();
    if (this.text[this.at] === "}") {
      this.at += 1;
      return object;
    }
    for (;;) {
      this.space();
      const name = this.string();
      this.space();
      if (this.text[this.at] !== ":") this.fail();
      this.at += 1;
      object.members.set(name, this.value());
      this.space();
      const next = this.text[this.at++];
      if (next === "}") return object;
      if (next !== ",") this.fail();
    }
  }

  private array(): JsonValue[] {
    const items: JsonValue[] = [];
    this.at += 1;
    this.space();
    if (this.text[this.at] === "]") {
      this.at += 1;
      return items;
    }
    for (;;) {
      items.push(this.value());
      this.space();
      const next = this.text[this.at++];
      if (next === "]") return items;
      if (next !== ",") this.fail();
    }
  }
}

/** Reads a JSON text; raises a SyntaxError where JSON.parse would. */
export function readJson(text: string): JsonValue {
  return new Reader(text).document();
}

/**
 * JSON.parse's value of a text that JSON.stringify, with this indent, writes
 * back exactly: such a value has lost nothing `readJson` keeps (no member
 * moved, no number's text changed, no name given twice) and costs a fraction
 * of it to read. Undefined for any other text, which wants `readJson`.
 */
export function readExactly(text: string, indent: string): unknown {
  try {
    const value: unknown = JSON.parse(text);
    return JSON.stringify(value, null, indent) === text ? value : undefined;
  } catch {
    // Not JSON, or nested too deep to write back.
    return undefined;
  }
}

/** The value as JSON.parse would have given it. */
export function toPlain(value: JsonValue): unknown {
  if (value instanceof JsonNumber) return value.valueOf();
  if (Array.isArray(value)) return value.map(toPlain);
  if (value instanceof JsonObject) {
    const out: Record<string, unknown> = {};
    // Defined, not assigned, so that a member named "__proto__" stays a member.
    for (const [name, member] of value.members) {
      Object.defineProperty(out, name, { value: toPlain(member), enumerable: true, writable: true, configurable: true });
    }
    return out;
  }
  return value;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const NEEDS_PLAIN = /[.eE]|^-0$/;
const NUMBER_PARTS = /^(-?)(\d+)(?:\.(\d+))?(?:[eE]([+-]?\d+))?$/;
// Enough for every number a double holds (up to 1.8e308, down to 5e-324).
const MAX_ADDED_ZEROS = 400;

/**
 * A JSON number's text in plain decimal: no exponent, no sign on zero and no
 * zeros that say nothing ("1e3" is "1000", "1.50" is "1.5", "-0" is "0"). Every
 * digit is kept, so no number changes its value. A number that would need more
 * than MAX_ADDED_ZEROS zeros keeps its text, so that a short text never costs
 * memory out of all proportion to it.
 */
export function plainDecimal(text: string): string {
  if (!NEEDS_PLAIN.test(text)) return text;
  const parts = NUMBER_PARTS.exec(text);
  if (parts === null) return text;
  const [, sign, whole, fraction = "", exponent = "0"] = parts;
  // The significant digits, and where the decimal point falls among them.
  const lead = (whole + fraction).search(/[1-9]/);
  if (lead < 0) return "0";
  const digits = (whole + fraction).slice(lead).replace(/0+$/, "");
  const point = whole.length + Number(exponent) - lead;
  if (point - digits.length > MAX_ADDED_ZEROS || -point > MAX_ADDED_ZEROS) return text;
  if (point >= digits.length) return sign + digits + "0".repeat(point - digits.length);
  if (point > 0) return sign + digits.slice(0, point) + "." + digits.slice(point);
  return sign + "0." + "0".repeat(-point) + digits;
}

export interface WriteOptions {
  /** With an indent the layout is JSON.stringify's with that indent; without, compact. */
  indent?: string;
  /** Every number in plain decimal (`plainDecimal`) rather than as read or as JSON.stringify gives it. */
  plainNumbers?: boolean;
}

/**
 * Writes a value read by `readJson`, or a plain value, or a mix of both.
 * Plain values are written as JSON.stringify writes them.
 */
export function writeJson(value: unknown, options: WriteOptions = {}): string {
  const number = options.plainNumbers ? plainDecimal : (text: string) => text;
  const write = (value: unknown, depth: string): string => {
    if (value instanceof JsonNumber) return number(value.text);
    if (value === null || value === undefined) return "null";
    if (typeof value === "number") return number(JSON.stringify(value));
    if (typeof value !== "object") return JSON.stringify(value) ?? "null";

    const inner = options.indent === undefined ? undefined : depth + options.indent;
    const open = inner === undefined ? "" : "\n" + inner;
    const close = inner === undefined ? "" : "\n" + depth;
    const separator = inner === undefined ? "," : ",\n" + inner;
    const colon = inner === undefined ? ":" : ": ";

    if (Array.isArray(value)) {
      if (value.length === 0) return "[]";
      return "[" + open + value.map((item) => write(item, inner ?? "")).join(separator) + close + "]";
    }
    let members: [string, unknown][];
    if (value instanceof JsonObject) members = [...value.members];
    else if (value instanceof Map) members = [...(value as Map<string, unknown>)];
    else if (isPlainObject(value)) members = Object.entries(value).filter(([, member]) => member !== undefined);
    else return "null";
    if (members.length === 0) return "{}";
    const written = members.map(([name, member]) => JSON.stringify(name) + colon + write(member, inner ?? ""));
    return "{" + open + written.join(separator) + close + "}";
  };
  return write(value, "");
}
