// @ts-check
/* global meet, channelEvents */
/* exported installBridge */
// The page bridge, injected at document start before any other script of the
// page. It is plain ES2017 so it runs in any web view the shell may use.
//
// The invoke key lives only in this closure. Everything the bridge calls
// while a request holds the key (fetch, the JSON writer, the engine's own
// getters) is taken here, before the page's own code runs, and requests are
// built from objects without a prototype, so a page that later patches
// fetch, JSON, a global or Object.prototype (a setter or getter for a
// header's name) never sees the key pass by. A call on the message channel
// carries no key here at all: the relay sends its own beside the call.

/**
 * @typedef {Window & typeof globalThis & { __SHELL_BRIDGE__?: unknown }} BridgeWindow
 */

/**
 * @param {BridgeWindow} window
 * @param {import("./names.mjs").IpcNames} ipc
 * @param {string} KEY
 */
function installBridge(window, ipc, KEY) {
  if (window.__SHELL_BRIDGE__) return;

  var IPC_URL = ipc.kIpcUrl;
  var STATUS_HEADER = ipc.kStatusHeader;
  var KEY_HEADER = ipc.kKeyHeader;
  var CALLBACK_HEADER = ipc.kCallbackHeader;
  var ERROR_HEADER = ipc.kErrorHeader;
  var LENGTH_HEADER = ipc.kLengthHeader;
  var ARGS_HEADER = ipc.kArgsHeader;
  var BYTES_AT_HEADER = ipc.kBytesAtHeader;
  var PART_AT_HEADER = ipc.kPartAtHeader;
  var PART_LENGTH_HEADER = ipc.kPartLengthHeader;
  var PART_BYTES = ipc.kBodyPartBytes;
  var MAX_ARGS_HEADER = ipc.kMaxArgsHeader;
  var BATCH_HEADER = ipc.kBatchHeader;
  var MAX_BATCH_CALLS = ipc.kMaxBatchCalls;
  var MAX_BATCH_BYTES = ipc.kMaxBatchBytes;
  var MAX_BATCHED_ARGUMENT = ipc.kMaxBatchedArgument;
  var EVENTS = channelEvents(ipc.kChannelEvent);
  var SERIALIZE = Symbol.for("shell.serialize");
  var QUEUE_TICK_MS = 50;

  var apply = Reflect.apply;
  var bind = Function.prototype.bind;
  var create = Object.create;
  var getOwnDescriptor = Object.getOwnPropertyDescriptor;
  var jsonStringify = JSON.stringify;
  var jsonParse = JSON.parse;
  var encodeComponent = encodeURIComponent;
  var isView = ArrayBuffer.isView;
  var isArray = Array.isArray;
  var getPrototype = Object.getPrototypeOf;
  var objectPrototype = Object.prototype;
  var U8 = Uint8Array;
  var typedProto = Object.getPrototypeOf(U8.prototype);
  /**
   * The engine's own getter of `name` on `proto`, as it is now.
   * @param {object} proto
   * @param {PropertyKey} name
   * @returns {(...args: any[]) => any}
   */
  function getter(proto, name) {
    var descriptor = getOwnDescriptor(proto, name);
    return /** @type {any} */ (descriptor && descriptor.get);
  }
  var typedTag = getter(typedProto, Symbol.toStringTag);
  var typedBuffer = getter(typedProto, "buffer");
  var typedOffset = getter(typedProto, "byteOffset");
  var typedLength = getter(typedProto, "byteLength");
  var viewBuffer = getter(DataView.prototype, "buffer");
  var viewOffset = getter(DataView.prototype, "byteOffset");
  var viewLength = getter(DataView.prototype, "byteLength");
  var bufferLength = getter(ArrayBuffer.prototype, "byteLength");
  var CustomEvent = window.CustomEvent;
  var targetProto = window.EventTarget && window.EventTarget.prototype;
  var dispatch = targetProto && targetProto.dispatchEvent;
  var listen = targetProto && targetProto.addEventListener;
  var unlisten = targetProto && targetProto.removeEventListener;
  var eventDetail = CustomEvent && getter(CustomEvent.prototype, "detail");
  var BRIDGE_HEADERS = [
    "content-type",
    KEY_HEADER.toLowerCase(),
    CALLBACK_HEADER.toLowerCase(),
    ERROR_HEADER.toLowerCase(),
    LENGTH_HEADER.toLowerCase(),
    ARGS_HEADER.toLowerCase(),
    BYTES_AT_HEADER.toLowerCase(),
    PART_AT_HEADER.toLowerCase(),
    PART_LENGTH_HEADER.toLowerCase(),
  ];


  // The relay's element, once the two have met; calls and answers go as
  // events on it.
  /** @type {EventTarget | null} */
  var relay = null;
  if (window.document && CustomEvent && typeof dispatch === "function")
    meet(window, ipc.kChannelEvent, function(channel) {
      relay = channel;
    });

  // The fetch as it is before the page runs. Only a web view that has none
  // yet (and no relay) makes the bridge look for it later, and queue its
  // calls.
  /** @type {typeof fetch | null} */
  var pageFetch = null;
  function takeChannels() {
    if (!pageFetch && typeof window.fetch === "function") pageFetch = apply(bind, window.fetch, [window]);
  }
  takeChannels();
  // Once a request fails in the web view itself, every later call of this
  // page goes over the script-message channel.
  var useMessages = false;
  var callbacks = new Map();
  /** @type {Array<{ call: any, body: any }>} */
  var queue = [];
  /** @type {any} */
  var queueTimer = null;

  function ready() {
    takeChannels();
    return pageFetch !== null || relay !== null;
  }

  // Random ids are drawn a batch at a time: two are taken for every call.
  var randomIds = new Uint32Array(64);
  var randomIdsLeft = 0;
  function randomId() {
    var id;
    do {
      if (randomIdsLeft === 0) {
        window.crypto.getRandomValues(randomIds);
        randomIdsLeft = randomIds.length;
      }
      id = randomIds[--randomIdsLeft];
    } while (callbacks.has(id));
    return id;
  }

  function transformCallback(fn, once) {
    var id = randomId();
    callbacks.set(id, function(value) {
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

  // The bytes of a typed array, data view or array buffer as a Uint8Array
  // made here; null for anything else. The engine's own getters tell, not
  // instanceof, which a page can bend, so nothing but bytes is ever sent as
  // the body (never a Blob, which the host cannot read).
  function viewBytes(value) {
    if (value === null || typeof value !== "object") return null;
    if (isView(value)) {
      if (apply(typedTag, value, []) !== undefined)
        return new U8(apply(typedBuffer, value, []), apply(typedOffset, value, []), apply(typedLength, value, []));
      return new U8(apply(viewBuffer, value, []), apply(viewOffset, value, []), apply(viewLength, value, []));
    }
    // Arrays and plain objects, which nearly every argument is made of, are
    // told apart without the getter: its exception costs more than the rest
    // of a small call's encoding.
    if (isArray(value)) return null;
    var prototype = getPrototype(value);
    if (prototype === objectPrototype || prototype === null) return null;
    try {
      apply(bufferLength, value, []);
    } catch (_notABuffer) {
      return null;
    }
    return new U8(value);
  }

  // The bytes of a value that the JSON road writes as a list of byte values
  // (an array buffer, a Uint8Array or a Uint8ClampedArray); null otherwise.
  function byteArray(value) {
    if (value === null || typeof value !== "object") return null;
    if (isView(value)) {
      var tag = apply(typedTag, value, []);
      return tag === "Uint8Array" || tag === "Uint8ClampedArray" ? viewBytes(value) : null;
    }
    return viewBytes(value);
  }

  function isByteList(value) {
    if (!Array.isArray(value)) return false;
    for (var i = 0; i < value.length; i++) {
      var n = value[i];
      if (typeof n !== "number" || n < 0 || n > 255 || n !== Math.floor(n)) return false;
    }
    return true;
  }

  function listBytes(list) {
    var out = new U8(list.length);
    for (var i = 0; i < list.length; i++) out[i] = list[i];
    return out;
  }

  function isBlob(value) {
    return typeof window.Blob === "function" && value instanceof window.Blob;
  }

  // Every byte value's decimal form followed by a comma, four slots each, so
  // a byte list is written by table look-up instead of number formatting.
  var DIGITS = new U8(256 * 4);
  var DIGITS_LENGTH = new U8(256);
  (function() {
    for (var n = 0; n < 256; n++) {
      var text = n + ",";
      for (var i = 0; i < text.length; i++) DIGITS[n * 4 + i] = text.charCodeAt(i);
      DIGITS_LENGTH[n] = text.length;
    }
  })();

  var encoder = new TextEncoder();

  // Writes a call's argument as JSON. With `lift`, the first byte array is
  // left out (null in its place) and kept, with its place as a JSON pointer,
  // to go as the raw body.
  // It starts small: most arguments are a few dozen bytes, and a small typed
  // array costs the web view far less to make than a kilobyte.
  function JsonWriter(lift) {
    this.out = new U8(64);
    this.at = 0;
    this.seen = [];
    this.path = [];
    this.lift = lift;
    this.lifted = null;
  }

  JsonWriter.prototype.ensure = function(extra) {
    var needed = this.at + extra;
    if (needed <= this.out.length) return;
    var size = this.out.length * 2;
    while (size < needed) size *= 2;
    var bigger = new U8(size);
    bigger.set(this.out.subarray(0, this.at));
    this.out = bigger;
  };

  JsonWriter.prototype.text = function(s) {
    var n = s.length;
    // UTF-8 takes at most three bytes per UTF-16 unit.
    this.ensure(n * 3);
    var out = this.out;
    var at = this.at;
    // A short ASCII text (a name, a path, a number) is copied here; the
    // encoder's call costs more than such a text.
    if (n <= 64) {
      var i = 0;
      for (; i < n; i++) {
        var c = s.charCodeAt(i);
        if (c >= 0x80) break;
        out[at + i] = c;
      }
      if (i === n) {
        this.at = at + n;
        return;
      }
    }
    this.at = at + encoder.encodeInto(s, out.subarray(at)).written;
  };

  JsonWriter.prototype.byte = function(b) {
    this.ensure(1);
    this.out[this.at++] = b;
  };

  JsonWriter.prototype.pointer = function() {
    var out = "";
    for (var i = 0; i < this.path.length; i++) out += "/" + this.path[i].replace(/~/g, "~0").replace(/\//g, "~1");
    return out;
  };

  JsonWriter.prototype.bytes = function(data) {
    if (this.lift && this.lifted === null && this.path.length > 0) {
      this.lifted = {at: this.pointer(), bytes: data};
      this.text("null");
      return;
    }
    var n = data.length;
    if (n === 0) {
      this.text("[]");
      return;
    }
    this.ensure(n * 4 + 2);
    var out = this.out;
    var at = this.at;
    out[at++] = 0x5b;  // [
    for (var i = 0; i < n; i++) {
      var v = data[i];
      var slot = v * 4;
      out[at] = DIGITS[slot];
      out[at + 1] = DIGITS[slot + 1];
      out[at + 2] = DIGITS[slot + 2];
      out[at + 3] = DIGITS[slot + 3];
      at += DIGITS_LENGTH[v];
    }
    out[at - 1] = 0x5d;  // the last comma becomes ]
    this.at = at;
  };

  // The value as JSON.stringify would write it, except that a map becomes an
  // object, a byte array or array buffer a list of numbers, and an object
  // with the shell's own conversion is written as what it gives.
  JsonWriter.prototype.value = function(value, key) {
    if (value !== null && typeof value === "object" && typeof value[SERIALIZE] === "function") {
      value = value[SERIALIZE]();
    } else if (
        value !== null && (typeof value === "object" || typeof value === "bigint") &&
        typeof value.toJSON === "function") {
      value = value.toJSON(key);
    }
    switch (typeof value) {
      case "string": this.text(jsonStringify(value)); return true;
      case "number": this.text(isFinite(value) ? String(value) : "null"); return true;
      case "boolean": this.text(value ? "true" : "false"); return true;
      case "bigint": throw new TypeError("A BigInt cannot be sent to the host.");
      case "undefined":
      case "function":
      case "symbol": return false;
    }
    if (value === null) {
      this.text("null");
      return true;
    }
    if (isBlob(value)) throw new TypeError("A Blob cannot be sent to the host; send its bytes instead.");
    var bytes = byteArray(value);
    if (bytes) {
      this.bytes(bytes);
      return true;
    }
    if (isView(value) && apply(typedTag, value, []) !== undefined) {
      // Other typed arrays go as their element values.
      this.text(jsonStringify(Array.prototype.slice.call(value)));
      return true;
    }
    if (this.seen.indexOf(value) >= 0) throw new TypeError("A cyclic value cannot be sent to the host.");
    this.seen.push(value);
    if (Array.isArray(value)) {
      this.byte(0x5b);
      for (var i = 0; i < value.length; i++) {
        if (i > 0) this.byte(0x2c);
        this.path.push(String(i));
        if (!this.value(value[i], String(i), value)) this.text("null");
        this.path.pop();
      }
      this.byte(0x5d);
    } else {
      var entries = value instanceof Map ? Array.from(value.entries()) : Object.keys(value).map(function(k) {
        return [k, value[k]];
      });
      this.byte(0x7b);
      var first = true;
      for (var j = 0; j < entries.length; j++) {
        var mark = this.at;
        var lifted = this.lifted;
        var name = String(entries[j][0]);
        if (!first) this.byte(0x2c);
        this.text(jsonStringify(name));
        this.byte(0x3a);
        this.path.push(name);
        if (this.value(entries[j][1], name, value)) first = false;
        else this.at = mark;  // a member without a JSON value is left out
        this.path.pop();
        if (this.at === mark) this.lifted = lifted;
      }
      this.byte(0x7d);
    }
    this.seen.pop();
    return true;
  };

  // The JSON text as a header value (what encodeURIComponent gives), or null
  // when it would be longer than `limit`.
  var UNRESERVED = new U8(128);
  (function() {
    var keep = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.!~*'()";
    for (var i = 0; i < keep.length; i++) UNRESERVED[keep.charCodeAt(i)] = 1;
  })();
  var HEX = "0123456789ABCDEF";

  function percentEncoded(bytes, length, limit) {
    var out = "";
    for (var i = 0; i < length; i++) {
      var b = bytes[i];
      out += b < 128 && UNRESERVED[b] ? String.fromCharCode(b) : "%" + HEX[b >> 4] + HEX[b & 15];
      if (out.length > limit) return null;
    }
    return out;
  }

  function headerValue(headers, name) {
    var lower = name.toLowerCase();
    for (var k in headers)
      if (k.toLowerCase() === lower) return headers[k];
    return undefined;
  }

  // The body, its content type and, for an argument whose byte array goes
  // raw, the rest of the argument and the array's place.
  function encodeBody(args, headers) {
    if (isBlob(args)) throw new TypeError("A Blob cannot be sent to the host; send its bytes instead.");
    var raw = viewBytes(args) || (isByteList(args) ? listBytes(args) : null);
    if (raw) return {bytes: raw, type: headerValue(headers, "Content-Type") || "application/octet-stream"};
    var value = args === undefined ? {} : args;
    var writer = new JsonWriter(true);
    if (!writer.value(value, "", null)) writer.text("{}");
    if (writer.lifted) {
      var rest = percentEncoded(writer.out, writer.at, MAX_ARGS_HEADER);
      if (rest !== null)
        return {bytes: writer.lifted.bytes, type: "application/octet-stream", rest: rest, at: writer.lifted.at};
      // Too large for a header: the whole argument goes as JSON.
      writer = new JsonWriter(false);
      if (!writer.value(value, "", null)) writer.text("{}");
    }
    return {bytes: writer.out.subarray(0, writer.at), type: "application/json"};
  }

  // ---- The two channels -------------------------------------------------

  // Without a prototype, so that no setter or getter of the page runs while
  // the key is written or read. The key goes only on a request of the IPC
  // scheme (`withKey`).
  function requestHeaders(call, body, withKey, part) {
    var out = create(null);
    var own = call.headers;
    for (var k in own)
      if (BRIDGE_HEADERS.indexOf(k.toLowerCase()) < 0) out[k] = String(own[k]);
    out["Content-Type"] = body.type;
    if (withKey) out[KEY_HEADER] = KEY;
    out[CALLBACK_HEADER] = String(call.callback);
    out[ERROR_HEADER] = String(call.error);
    out[LENGTH_HEADER] = String(body.bytes.length);
    if (body.rest !== undefined) {
      out[ARGS_HEADER] = body.rest;
      out[BYTES_AT_HEADER] = body.at;
    }
    if (part) {
      out[PART_AT_HEADER] = String(part.at);
      out[PART_LENGTH_HEADER] = String(part.length);
    }
    return out;
  }

  function readAnswer(response) {
    var type = (response.headers.get("Content-Type") || "").toLowerCase();
    var ok = response.headers.get(STATUS_HEADER) === "ok";
    var read = type.indexOf("application/json") === 0 ? response.json() :
        type.indexOf("text/plain") === 0              ? response.text() :
                                                        response.arrayBuffer();
    return read.then(function(value) {
      return {ok: ok, value: value};
    });
  }

  function fetchPart(call, body, bytes, part) {
    var init = create(null);
    init.method = "POST";
    init.body = bytes;
    init.headers = requestHeaders(call, body, true, part);
    // Only called once a fetch has been taken.
    return /** @type {typeof fetch} */ (pageFetch)(IPC_URL + encodeComponent(call.name), init);
  }

  // A large body goes in parts, each sent once the host has taken the one
  // before it, and one such body at a time (the host gathers one per
  // window): the web view copies each request's body several times on its
  // way, and so holds those copies of one part only. The answer is the last
  // part's, or that of the first part the host refuses. The caller's bytes
  // are read as the parts go, so they must stay as they are until the call
  // is answered (the page's own callers hand over bytes nothing else holds).
  var partsDone = Promise.resolve();
  function fetchInParts(call, body) {
    var bytes = body.bytes;
    var buffer = apply(typedBuffer, bytes, []);
    var offset = apply(typedOffset, bytes, []);
    var total = apply(typedLength, bytes, []);
    function from(at) {
      var length = Math.min(PART_BYTES, total - at);
      var part = {at: at, length: length};
      return fetchPart(call, body, new U8(buffer, offset + at, length), part).then(function(response) {
        if (at + length === total || response.headers.get(STATUS_HEADER) !== "ok") return response;
        return response.arrayBuffer().then(function() {
          return from(at + length);
        });
      });
    }
    var sent = partsDone.then(function() {
      return from(0);
    });
    partsDone = sent.then(function() {}, function() {});
    return sent;
  }

  function sendByFetch(call, body) {
    var request;
    try {
      request = body.bytes.length > PART_BYTES ? fetchInParts(call, body) : fetchPart(call, body, body.bytes, null);
    } catch (error) {
      request = Promise.reject(error);
    }
    return request.then(readAnswer, function(error) {
      // The web view refused the request itself (the scheme, a content
      // security policy): from now on this page uses the message channel.
      if (!relay) throw String(error && error.message ? error.message : error);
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
    var out = new U8(binary.length);
    for (var i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out.buffer;
  }

  // A call's message goes to the relay as its JSON text, with an id as the
  // first member, and its answer comes back as the host's reply text in an
  // event named with that id. Neither text is cut or joined on the way, so
  // a large body is not copied again.
  var relayedCount = 0;

  function sendByMessage(call, body) {
    var message = create(null);
    var id = ++relayedCount;
    message.id = id;
    message.name = encodeComponent(call.name);
    message.callback = call.callback;
    message.error = call.error;
    message.headers = requestHeaders(call, body, false);
    message.body = toBase64(body.bytes);
    var init = create(null);
    init.detail = jsonStringify(message);
    var answered = EVENTS.answer + "-" + id;
    return new Promise(function(resolve) {
             function take(event) {
               apply(unlisten, relay, [answered, take]);
               resolve(apply(eventDetail, event, []));
             }
             apply(listen, relay, [answered, take]);
             try {
               apply(dispatch, relay, [new CustomEvent(EVENTS.request, init)]);
             } catch (error) {
               apply(unlisten, relay, [answered, take]);
               throw error;
             }
           })
        .then(function(reply) {
          var answer = jsonParse(reply);
          var type = String(answer.type || "").toLowerCase();
          var value = type.indexOf("application/json") === 0 ? jsonParse(answer.body) :
              type.indexOf("text/plain") === 0               ? answer.body :
                                                               fromBase64(answer.body);
          return {ok: answer.status === "ok", value: value};
        });
  }

  /**
   * Runs the call's callback with its answer once `sent` settles.
   * @param {any} call
   * @param {Promise<{ ok: boolean, value: unknown }>} sent
   */
  function settle(call, sent) {
    sent.then(
            function(answer) {
              runCallback(answer.ok ? call.callback : call.error, answer.value);
            },
            function(error) {
              runCallback(call.error, error);
            })
        .then(function() {
          callbacks.delete(call.callback);
          callbacks.delete(call.error);
        });
  }

  function send(call, body) {
    var sent;
    try {
      sent = !useMessages && pageFetch ? sendByFetch(call, body) : sendByMessage(call, body);
    } catch (error) {
      sent = Promise.reject(error);
    }
    settle(call, sent);
  }

  // ---- Calls that cross together ----------------------------------------

  // The calls made in the same turn of the page's event loop gather here
  // and go in one request once the page's script has run to its end, as
  // one of the microtasks behind it: the web view's cost is per request.
  // A call goes alone when it has a raw body or headers of its own, when
  // its argument is large, when its caller asks (a call that waits on the
  // world, such as a request's answer, which the host would send back to go
  // alone anyway), or on the message channel.
  /** @type {Array<{ call: any, body: any, name: string }> | null} */
  var gathering = null;
  var gatheredBytes = 0;
  var gatherScheduled = false;
  var promiseThen = Promise.prototype.then;
  var settled = Promise.resolve();
  var decoder = new TextDecoder();
  // A call's entry in the list beside its encoded name: brackets, quotes,
  // commas, two ids and a length.
  var ENTRY_BYTES = 40;

  function batchable(call, body) {
    if (useMessages || !pageFetch || body.type !== "application/json" || body.rest !== undefined) return false;
    if (call.alone || body.bytes.length > MAX_BATCHED_ARGUMENT) return false;
    for (var k in call.headers) return false;
    return true;
  }

  function route(call, body) {
    if (!batchable(call, body)) {
      send(call, body);
      return;
    }
    var name = encodeComponent(call.name);
    var size = name.length + ENTRY_BYTES + body.bytes.length;
    if (gathering && (gathering.length === MAX_BATCH_CALLS || gatheredBytes + size > MAX_BATCH_BYTES)) sendGathered();
    if (!gathering) {
      gathering = [];
      gatheredBytes = 2;  // the list's brackets and the line feed after it
    }
    gathering.push({call: call, body: body, name: name});
    gatheredBytes += size;
    if (!gatherScheduled) {
      gatherScheduled = true;
      apply(promiseThen, settled, [function() {
              gatherScheduled = false;
              sendGathered();
            }]);
    }
  }

  function sendGathered() {
    var calls = gathering;
    gathering = null;
    if (!calls) return;
    if (calls.length === 1) send(calls[0].call, calls[0].body);
    else sendBatch(calls);
  }

  // The calls' list, a line feed, then their arguments, as one request.
  function sendBatch(calls) {
    var list = [];
    var total = 0;
    for (var i = 0; i < calls.length; i++) {
      var call = calls[i].call;
      list.push([calls[i].name, call.callback, call.error, calls[i].body.bytes.length]);
      total += calls[i].body.bytes.length;
    }
    var head = encoder.encode(jsonStringify(list) + "\n");
    var bytes = new U8(head.length + total);
    bytes.set(head, 0);
    var at = head.length;
    for (var j = 0; j < calls.length; j++) {
      bytes.set(calls[j].body.bytes, at);
      at += calls[j].body.bytes.length;
    }
    var init = create(null);
    init.method = "POST";
    init.body = bytes;
    var headers = create(null);
    headers["Content-Type"] = "application/octet-stream";
    headers[KEY_HEADER] = KEY;
    headers[BATCH_HEADER] = String(calls.length);
    headers[LENGTH_HEADER] = String(bytes.length);
    init.headers = headers;
    var answers;
    try {
      answers = /** @type {typeof fetch} */ (pageFetch)(IPC_URL, init)
                    .then(
                        function(response) {
                          return readBatch(response, calls.length);
                        },
                        function(error) {
                          // As for a call alone: the web view refused the request itself.
                          if (!relay) throw String(error && error.message ? error.message : error);
                          useMessages = true;
                          return null;
                        });
    } catch (error) {
      answers = Promise.reject(error);
    }
    calls.forEach(function(entry, index) {
      settle(entry.call, answers.then(function(list) {
        if (!list) return sendByMessage(entry.call, entry.body);
        // A command the host runs on its workers is sent back to go alone.
        return list[index].alone ? sendByFetch(entry.call, entry.body) : list[index];
      }));
    });
  }

  // Each call's answer, in the calls' order; a failure of the whole batch
  // is every call's.
  /**
   * @param {Response} response
   * @param {number} count
   * @returns {Promise<Array<{ ok: boolean, alone?: boolean, value: unknown }>>}
   */
  function readBatch(response, count) {
    if (response.headers.get(STATUS_HEADER) !== "ok")
      return readAnswer(response).then(function(answer) {
        var every = [];
        for (var i = 0; i < count; i++) every.push(answer);
        return every;
      });
    return response.arrayBuffer().then(function(buffer) {
      var bytes = new U8(buffer);
      var end = bytes.indexOf(10);
      var list = end < 0 ? null : jsonParse(decoder.decode(bytes.subarray(0, end)));
      if (!isArray(list) || list.length !== count) throw "the host's answer does not hold one for each call";
      var out = [];
      var at = end + 1;
      for (var i = 0; i < count; i++) {
        var type = String(list[i][1]).toLowerCase();
        var length = list[i][2];
        var body = bytes.subarray(at, at + length);
        var value = type.indexOf("application/json") === 0 ? jsonParse(decoder.decode(body)) :
            type.indexOf("text/plain") === 0               ? decoder.decode(body) :
                                                             buffer.slice(at, at + length);
        at += length;
        out.push({ok: list[i][0] === "ok", alone: list[i][0] === "alone", value: value});
      }
      return out;
    });
  }

  function drainQueue() {
    if (!ready()) return;
    clearInterval(queueTimer);
    queueTimer = null;
    var waiting = queue;
    queue = [];
    for (var i = 0; i < waiting.length; i++) route(waiting[i].call, waiting[i].body);
  }

  function invoke(name, args, options) {
    return new Promise(function(resolve, reject) {
      if (typeof name !== "string") throw new TypeError("A command name must be a text.");
      var headers = (options && options.headers) || {};
      var body = encodeBody(args, headers);
      var call = {
        name: name,
        headers: headers,
        alone: !!(options && options.alone),
        callback: transformCallback(resolve, true),
        error: 0,
      };
      call.error = transformCallback(reject, true);
      if (ready() && queue.length === 0) {
        route(call, body);
        return;
      }
      // Until a channel exists the call waits.
      queue.push({call: call, body: body});
      if (queueTimer === null) queueTimer = setInterval(drainQueue, QUEUE_TICK_MS);
    });
  }

  var bridge = Object.freeze({
    invoke: invoke,
    transformCallback: transformCallback,
    runCallback: runCallback,
  });
  Object.defineProperty(window, "__SHELL_BRIDGE__", {value: bridge, writable: false, configurable: false});
}
