#include <string>
#include <string_view>

#include "shell/ipc.hpp"

namespace shell::ipc {
namespace {

// The page bridge, injected at document start before any other script of the
// page. It is plain ES2017 so it runs in any web view the shell may use. The
// tests in ui/shell read it from this file, between the raw-string markers.
//
// The invoke key lives only in this closure: no function that the page can
// reach has it in its source text, and requests go through the fetch that was
// there before the page's own code ran, so a page that wraps fetch later
// never sees the key.
constexpr std::string_view kBridgeScript = R"js((function (window) {
  "use strict";
  if (window.__SHELL_BRIDGE__) return;

  var KEY = "@INVOKE_KEY@";
  var HANDLER = "@MESSAGE_HANDLER@";
  var IPC_URL = "@IPC_URL@";
  var STATUS_HEADER = "@STATUS_HEADER@";
  var KEY_HEADER = "@KEY_HEADER@";
  var CALLBACK_HEADER = "@CALLBACK_HEADER@";
  var ERROR_HEADER = "@ERROR_HEADER@";
  var SERIALIZE = Symbol.for("shell.serialize");
  var QUEUE_TICK_MS = 50;

  var pageFetch = typeof window.fetch === "function" ? window.fetch : null;
  // Once a request fails in the web view itself, every later call of this
  // page goes over the script-message channel.
  var useMessages = false;
  var callbacks = new Map();
  var queue = [];
  var queueTimer = null;

  function messageHandler() {
    var webkit = window.webkit;
    var handlers = webkit && webkit.messageHandlers;
    return handlers && handlers[HANDLER] ? handlers[HANDLER] : null;
  }

  function ready() {
    if (!pageFetch && typeof window.fetch === "function") pageFetch = window.fetch;
    return pageFetch !== null || messageHandler() !== null;
  }

  function randomId() {
    var ids = new Uint32Array(1);
    do {
      window.crypto.getRandomValues(ids);
    } while (callbacks.has(ids[0]));
    return ids[0];
  }

  function transformCallback(fn, once) {
    var id = randomId();
    callbacks.set(id, function (value) {
      if (once) callbacks.delete(id);
      return fn(value);
    });
    return id;
  }

  function runCallback(id, value) {
    var fn = callbacks.get(id);
    if (fn) fn(value);
  }

  // ---- The request body -------------------------------------------------

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  function asUint8(value) {
    if (value instanceof Uint8Array) return value;
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  }

  function isByteList(value) {
    if (!Array.isArray(value)) return false;
    for (var i = 0; i < value.length; i++) {
      var n = value[i];
      if (typeof n !== "number" || n < 0 || n > 255 || n !== Math.floor(n)) return false;
    }
    return true;
  }

  function isBlob(value) {
    return typeof window.Blob === "function" && value instanceof window.Blob;
  }

  // Every byte value's decimal form followed by a comma, four slots each, so
  // a byte list is written by table look-up instead of number formatting.
  var DIGITS = new Uint8Array(256 * 4);
  var DIGITS_LENGTH = new Uint8Array(256);
  (function () {
    for (var n = 0; n < 256; n++) {
      var text = n + ",";
      for (var i = 0; i < text.length; i++) DIGITS[n * 4 + i] = text.charCodeAt(i);
      DIGITS_LENGTH[n] = text.length;
    }
  })();

  var encoder = new TextEncoder();
  // The JSON writer's buffer, kept between calls: fresh memory is what makes
  // a large body slow. A call owns it until its request is done (the web
  // view may read the body after fetch returns); a call made meanwhile gets
  // a buffer of its own.
  var spareBuffer = null;

  function JsonWriter() {
    this.out = spareBuffer || new Uint8Array(1024);
    spareBuffer = null;
    this.at = 0;
    this.seen = [];
  }

  JsonWriter.prototype.ensure = function (extra) {
    var needed = this.at + extra;
    if (needed <= this.out.length) return;
    var size = this.out.length * 2;
    while (size < needed) size *= 2;
    var bigger = new Uint8Array(size);
    bigger.set(this.out.subarray(0, this.at));
    this.out = bigger;
  };

  JsonWriter.prototype.text = function (s) {
    // UTF-8 takes at most three bytes per UTF-16 unit.
    this.ensure(s.length * 3);
    this.at += encoder.encodeInto(s, this.out.subarray(this.at)).written;
  };

  JsonWriter.prototype.byte = function (b) {
    this.ensure(1);
    this.out[this.at++] = b;
  };

  JsonWriter.prototype.bytes = function (data) {
    var n = data.length;
    if (n === 0) {
      this.text("[]");
      return;
    }
    this.ensure(n * 4 + 2);
    var out = this.out;
    var at = this.at;
    out[at++] = 0x5b; // [
    for (var i = 0; i < n; i++) {
      var v = data[i];
      var slot = v * 4;
      out[at] = DIGITS[slot];
      out[at + 1] = DIGITS[slot + 1];
      out[at + 2] = DIGITS[slot + 2];
      out[at + 3] = DIGITS[slot + 3];
      at += DIGITS_LENGTH[v];
    }
    out[at - 1] = 0x5d; // the last comma becomes ]
    this.at = at;
  };

  // The value as JSON.stringify would write it, except that a map becomes an
  // object, a byte array or array buffer a list of numbers, and an object
  // with the shell's own conversion is written as what it gives.
  JsonWriter.prototype.value = function (value, key, holder) {
    if (value !== null && typeof value === "object" && typeof value[SERIALIZE] === "function") {
      value = value[SERIALIZE]();
    } else if (value !== null && (typeof value === "object" || typeof value === "bigint") &&
               typeof value.toJSON === "function") {
      value = value.toJSON(key);
    }
    switch (typeof value) {
      case "string":
        this.text(JSON.stringify(value));
        return true;
      case "number":
        this.text(isFinite(value) ? String(value) : "null");
        return true;
      case "boolean":
        this.text(value ? "true" : "false");
        return true;
      case "bigint":
        throw new TypeError("A BigInt cannot be sent to the host.");
      case "undefined":
      case "function":
      case "symbol":
        return false;
    }
    if (value === null) {
      this.text("null");
      return true;
    }
    if (isBlob(value)) throw new TypeError("A Blob cannot be sent to the host; send its bytes instead.");
    if (value instanceof ArrayBuffer || value instanceof Uint8Array) {
      this.bytes(asUint8(value));
      return true;
    }
    if (ArrayBuffer.isView(value) && !(value instanceof DataView)) {
      // Other typed arrays go as their element values.
      this.text(JSON.stringify(Array.prototype.slice.call(value)));
      return true;
    }
    if (this.seen.indexOf(value) >= 0) throw new TypeError("A cyclic value cannot be sent to the host.");
    this.seen.push(value);
    if (Array.isArray(value)) {
      this.byte(0x5b);
      for (var i = 0; i < value.length; i++) {
        if (i > 0) this.byte(0x2c);
        if (!this.value(value[i], String(i), value)) this.text("null");
      }
      this.byte(0x5d);
    } else {
      var entries = value instanceof Map ? Array.from(value.entries()) : Object.keys(value).map(function (k) {
        return [k, value[k]];
      });
      this.byte(0x7b);
      var first = true;
      for (var j = 0; j < entries.length; j++) {
        var mark = this.at;
        if (!first) this.byte(0x2c);
        this.text(JSON.stringify(String(entries[j][0])));
        this.byte(0x3a);
        if (this.value(entries[j][1], String(entries[j][0]), value)) first = false;
        else this.at = mark; // a member without a JSON value is left out
      }
      this.byte(0x7d);
    }
    this.seen.pop();
    return true;
  };

  function headerValue(headers, name) {
    var lower = name.toLowerCase();
    for (var k in headers) if (k.toLowerCase() === lower) return headers[k];
    return undefined;
  }

  // The body and its content type, and the buffer to give back when done.
  function encodeBody(args, headers) {
    if (isBlob(args)) throw new TypeError("A Blob cannot be sent to the host; send its bytes instead.");
    if (isBytes(args) || isByteList(args)) {
      var raw = Array.isArray(args) ? Uint8Array.from(args) : asUint8(args);
      return { bytes: raw, type: headerValue(headers, "Content-Type") || "application/octet-stream", lease: null };
    }
    var writer = new JsonWriter();
    if (!writer.value(args === undefined ? {} : args, "", null)) writer.text("{}");
    return { bytes: writer.out.subarray(0, writer.at), type: "application/json", lease: writer.out };
  }

  function release(body) {
    if (body.lease && (!spareBuffer || spareBuffer.length < body.lease.length)) spareBuffer = body.lease;
    body.lease = null;
  }

  // ---- The two channels -------------------------------------------------

  function requestHeaders(call, body) {
    var out = {};
    var own = call.headers;
    for (var k in own) if (k.toLowerCase() !== "content-type") out[k] = String(own[k]);
    out["Content-Type"] = body.type;
    out[KEY_HEADER] = KEY;
    out[CALLBACK_HEADER] = String(call.callback);
    out[ERROR_HEADER] = String(call.error);
    return out;
  }

  function readAnswer(response) {
    var type = (response.headers.get("Content-Type") || "").toLowerCase();
    var ok = response.headers.get(STATUS_HEADER) === "ok";
    var read = type.indexOf("application/json") === 0 ? response.json()
             : type.indexOf("text/plain") === 0 ? response.text()
             : response.arrayBuffer();
    return read.then(function (value) { return { ok: ok, value: value }; });
  }

  function sendByFetch(call, body) {
    var request;
    try {
      request = pageFetch.call(window, IPC_URL + encodeURIComponent(call.name), {
        method: "POST",
        body: body.bytes,
        headers: requestHeaders(call, body),
      });
    } catch (error) {
      request = Promise.reject(error);
    }
    return request.then(function (response) {
      release(body);
      return readAnswer(response);
    }, function (error) {
      // The web view refused the request itself (the scheme, a content
      // security policy): from now on this page uses the message channel.
      if (!messageHandler()) {
        release(body);
        throw String(error && error.message ? error.message : error);
      }
      useMessages = true;
      return sendByMessage(call, body);
    });
  }

  // The message channel carries text only, so the body goes as base64.
  function toBase64(bytes) {
    var chunks = [];
    for (var i = 0; i < bytes.length; i += 0x8000)
      chunks.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    return window.btoa(chunks.join(""));
  }

  function fromBase64(text) {
    var binary = window.atob(text);
    var out = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out.buffer;
  }

  function sendByMessage(call, body) {
    var message;
    try {
      message = JSON.stringify({
        name: encodeURIComponent(call.name),
        key: KEY,
        callback: call.callback,
        error: call.error,
        headers: requestHeaders(call, body),
        body: toBase64(body.bytes),
      });
    } finally {
      release(body);
    }
    return Promise.resolve(messageHandler().postMessage(message)).then(function (reply) {
      var answer = JSON.parse(reply);
      var type = String(answer.type || "").toLowerCase();
      var value = type.indexOf("application/json") === 0 ? JSON.parse(answer.body)
                : type.indexOf("text/plain") === 0 ? answer.body
                : fromBase64(answer.body);
      return { ok: answer.status === "ok", value: value };
    });
  }

  function send(call, body) {
    var sent;
    try {
      sent = !useMessages && pageFetch ? sendByFetch(call, body) : sendByMessage(call, body);
    } catch (error) {
      sent = Promise.reject(error);
    }
    sent.then(function (answer) {
      runCallback(answer.ok ? call.callback : call.error, answer.value);
    }, function (error) {
      runCallback(call.error, error);
    }).then(function () {
      callbacks.delete(call.callback);
      callbacks.delete(call.error);
    });
  }

  function drainQueue() {
    if (!ready()) return;
    clearInterval(queueTimer);
    queueTimer = null;
    var waiting = queue;
    queue = [];
    for (var i = 0; i < waiting.length; i++) send(waiting[i].call, waiting[i].body);
  }

  function invoke(name, args, options) {
    return new Promise(function (resolve, reject) {
      if (typeof name !== "string") throw new TypeError("A command name must be a text.");
      var headers = (options && options.headers) || {};
      var body = encodeBody(args, headers);
      var call = {
        name: name,
        headers: headers,
        callback: transformCallback(resolve, true),
        error: 0,
      };
      call.error = transformCallback(reject, true);
      if (ready() && queue.length === 0) {
        send(call, body);
        return;
      }
      // Until a channel exists the call waits; its body is copied so that
      // the kept buffer is free for the next call.
      if (body.lease) {
        body = { bytes: body.bytes.slice(), type: body.type, lease: body.lease };
        release(body);
      }
      queue.push({ call: call, body: body });
      if (queueTimer === null) queueTimer = setInterval(drainQueue, QUEUE_TICK_MS);
    });
  }

  var bridge = Object.freeze({
    invoke: invoke,
    transformCallback: transformCallback,
    runCallback: runCallback,
  });
  Object.defineProperty(window, "__SHELL_BRIDGE__", { value: bridge, writable: false, configurable: false });
})(window);
)js";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string bridge_script(std::string_view invoke_key) {
  std::string script(kBridgeScript);
  replace_all(script, "@INVOKE_KEY@", invoke_key);
  replace_all(script, "@MESSAGE_HANDLER@", kMessageHandler);
  replace_all(script, "@IPC_URL@", kIpcUrl);
  replace_all(script, "@STATUS_HEADER@", kStatusHeader);
  replace_all(script, "@KEY_HEADER@", kKeyHeader);
  replace_all(script, "@CALLBACK_HEADER@", kCallbackHeader);
  replace_all(script, "@ERROR_HEADER@", kErrorHeader);
  return script;
}

}  // namespace shell::ipc
