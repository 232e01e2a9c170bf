// @ts-check
// The two scripts the shell injects, as the host carries them: the bridge
// for the page's world, the relay for the message handler's. Each is its
// file in this folder with the meeting of the two written in front, inside
// a closure of its own, and called with the protocol's names and the invoke
// key. The build embeds what this gives (embed.mjs); the tests and the
// benchmarks run the same text.
import {readFileSync} from "node:fs";
import {dirname, join} from "node:path";
import {fileURLToPath} from "node:url";

import {ipcNames} from "./names.mjs";

/** @typedef {import("./names.mjs").IpcNames} IpcNames */

/** @param {string} name */
const source = (name) => readFileSync(join(dirname(fileURLToPath(import.meta.url)), name), "utf8");

/**
 * @param {string} file
 * @param {string} install
 * @param {string} key
 * @param {IpcNames} names
 */
function script(file, install, key, names) {
  return [
    "(function (window) {",
    "\"use strict\";",
    source("meet.js"),
    source(file),
    `${install}(window, ${JSON.stringify(names)}, ${JSON.stringify(key)});`,
    "})(window);",
    "",
  ].join("\n");
}

/**
 * The page bridge with `key` written in. A test may change a name or limit.
 * @param {string} key
 * @param {Partial<IpcNames>} [changed]
 */
export function bridgeScript(key, changed = {}) {
  return script("bridge.js", "installBridge", key, {...ipcNames, ...changed});
}

/**
 * The relay with `key` written in.
 * @param {string} key
 */
export function relayScript(key) {
  return script("relay.js", "installRelay", key, ipcNames);
}
