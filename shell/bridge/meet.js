// @ts-check
/* exported channelEvents, meet */
// How the bridge and the relay find each other, written into both. The two
// worlds share only the document. Each side, at document start and so before
// any page script, announces an element of its own by an event that bubbles
// to the document; the side already there hears it, takes that element as
// the channel and says so on it. Scripts of two worlds are injected in no
// fixed order, so either side may be first. Once met, neither listens on
// the document any more, and the element is back out of it: no page script
// and no frame holds it.

/**
 * The names of the channel's events, each made from `prefix`.
 * @param {string} prefix
 */
function channelEvents(prefix) {
  return {
    hello: prefix + "-hello",
    heard: prefix + "-heard",
    request: prefix + "-request",
    answer: prefix + "-answer",
  };
}

/**
 * Calls `met` with the element the two sides share, once they have met.
 * @param {Window & typeof globalThis} window
 * @param {string} prefix
 * @param {(channel: EventTarget) => void} met
 */
function meet(window, prefix, met) {
  var events = channelEvents(prefix);
  var doc = window.document;
  var own = doc.createElement("span");
  var done = false;
  /** @param {EventTarget} channel */
  function take(channel) {
    done = true;
    doc.removeEventListener(events.hello, hear, true);
    met(channel);
  }
  /** @param {Event} event */
  function hear(event) {
    var other = event.target;
    if (done || other === own || !other) return;
    take(other);
    other.dispatchEvent(new window.CustomEvent(events.heard));
  }
  own.addEventListener(events.heard, function() {
    if (!done) take(own);
  });
  doc.addEventListener(events.hello, hear, true);
  var root = doc.documentElement || doc;
  root.appendChild(own);
  try {
    own.dispatchEvent(new window.CustomEvent(events.hello, {bubbles: true}));
  } finally {
    root.removeChild(own);
  }
}
