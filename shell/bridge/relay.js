// @ts-check
/* global meet, channelEvents */
/* exported installRelay */
// The relay, in the message handler's own script world of the top frame on
// the page origin. It holds the key, so a call the bridge hands it needs
// none, and it posts to the handler, which nothing outside this world sees.

/**
 * @typedef {{ postMessage(message: { key: string, call: string }): unknown }} MessageHandler
 * @typedef {Window & { webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> } }} RelayWindow
 */

/**
 * @param {RelayWindow & typeof globalThis} window
 * @param {import("./names.mjs").IpcNames} ipc
 * @param {string} key
 */
function installRelay(window, ipc, key) {
  var ID_AT = "{\"id\":".length;
  var events = channelEvents(ipc.kChannelEvent);
  var webkit = window.webkit;
  var handler = webkit && webkit.messageHandlers && webkit.messageHandlers[ipc.kMessageHandler];
  if (!handler || window.top !== window) return;
  var post = handler;
  meet(window, ipc.kChannelEvent, function(channel) {
    channel.addEventListener(events.request, function(event) {
      var call = /** @type {CustomEvent} */ (event).detail;
      if (typeof call !== "string") return;
      var id = call.slice(ID_AT, call.indexOf(","));
      /** @param {string} reply */
      function answer(reply) {
        channel.dispatchEvent(new window.CustomEvent(events.answer + "-" + id, {detail: reply}));
      }
      // A failure to post reads as the host's own failed answer would.
      /** @param {string} why */
      function failed(why) {
        answer(JSON.stringify({status: "error", type: "text/plain", body: why}));
      }
      Promise.resolve(post.postMessage({key: key, call: call}))
          .then(
              function(reply) {
                if (typeof reply === "string") answer(reply);
                else failed("the host gave no answer");
              },
              function(error) {
                failed(String(error && error.message ? error.message : error));
              });
    });
  });
}
