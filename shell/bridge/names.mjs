// @ts-check
// The protocol's names and limits that the bridge and the relay are written
// with, read from the host's own declarations in shell/include/shell/ipc.hpp,
// so that the scripts, their tests and the benchmarks all use the values the
// host is compiled with. A constant that is missing there, or that is not a
// plain text or whole number, stops whoever imports this.
import {readFileSync} from "node:fs";
import {dirname, join} from "node:path";
import {fileURLToPath} from "node:url";

/**
 * The constants the scripts use, by their names in ipc.hpp, and their kind.
 * @satisfies {Record<string, "text" | "number">}
 */
const USED = /** @type {const} */ ({
  kIpcUrl: "text",
  kMessageHandler: "text",
  kChannelEvent: "text",
  kStatusHeader: "text",
  kKeyHeader: "text",
  kCallbackHeader: "text",
  kErrorHeader: "text",
  kLengthHeader: "text",
  kArgsHeader: "text",
  kBytesAtHeader: "text",
  kPartAtHeader: "text",
  kPartLengthHeader: "text",
  kBodyPartBytes: "number",
  kMaxArgsHeader: "number",
  kBatchHeader: "text",
  kMaxBatchCalls: "number",
  kMaxBatchBytes: "number",
  kMaxBatchedArgument: "number",
});

/** @typedef {{ -readonly [K in keyof typeof USED]: (typeof USED)[K] extends "text" ? string : number }} IpcNames */

// Paths, not URLs: a test's page globals may replace URL.
export const IPC_HEADER = join(dirname(fileURLToPath(import.meta.url)), "../include/shell/ipc.hpp");

// A whole number as ipc.hpp writes one: digits, `std::size_t{n}`, `*` and `<<`.
/** @param {string} expression */
function wholeNumber(expression) {
  const terms = expression.replace(/std::size_t\{(\d+)\}/g, "$1").trim();
  if (!/^[\d\s*<]+$/.test(terms)) return undefined;
  let value = 1;
  for (const product of terms.split("*")) {
    const [base, shift, ...rest] = product.split("<<").map((t) => t.trim());
    if (rest.length > 0 || !/^\d+$/.test(base) || (shift !== undefined && !/^\d+$/.test(shift))) return undefined;
    value *= Number(base) * 2 ** Number(shift ?? 0);
  }
  return Number.isSafeInteger(value) ? value : undefined;
}

/**
 * The constants of USED as the given text of ipc.hpp declares them.
 * @param {string} header
 * @returns {IpcNames}
 */
export function readIpcNames(header) {
  /** @type {Record<string, string | number>} */
  const out = {};
  for (const [name, kind] of Object.entries(USED)) {
    const text = new RegExp(`constexpr std::string_view ${name} = "([^"\\\\]*)";`).exec(header);
    const number = new RegExp(`constexpr std::size_t ${name} = ([^;]+);`).exec(header);
    const value = kind === "text" ? text?.[1] : number && wholeNumber(number[1]);
    if (value === undefined || value === null)
      throw new Error(`ipc.hpp declares no ${kind === "text" ? "plain text" : "whole number"} ${name}`);
    out[name] = value;
  }
  return /** @type {IpcNames} */ (out);
}

export const ipcNames = readIpcNames(readFileSync(IPC_HEADER, "utf8"));
