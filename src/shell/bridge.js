// Injected by the window before the page's own script: the bound objects App
// and Test, whose methods answer promises, and `on` to receive the events the
// application sends. Calls travel as JSON text over the "corvane" script
// message channel and come back as JSON text.
(() => {
  "use strict";
  const channel = window.webkit.messageHandlers.corvane;
  // Each call is numbered, so that a proof run's trace can follow one call
  // from the page into the program and back.
  let calls = 0;
  const post = (object, method, args) =>
    channel.postMessage(JSON.stringify({ object, method, args, call: ++calls })).then((text) => JSON.parse(text));
  const bound = (object) =>
    new Proxy({}, {
      // "then" stays undefined so that the object itself is never taken for
      // a promise.
      get: (_, method) =>
        typeof method === "string" && method !== "then" ? (...args) => post(object, method, args) : undefined,
    });
  let listener = null;
  Object.defineProperty(window, "corvane", {
    value: Object.freeze({
      App: bound("App"),
      Test: bound("Test"),
      // One listener, called as listener(name, payload). Events wait in the
      // window until the page has subscribed.
      on(fn) {
        listener = fn;
        post("shell", "ready", []);
      },
      deliver(name, payload) {
        if (listener) listener(name, payload);
      },
    }),
  });
})();
