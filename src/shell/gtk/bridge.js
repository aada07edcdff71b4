// The page bridge: injected into every page of the app's windows before the page's own
// scripts. The shell fills in the window's label and this run's invoke key.
(function () {
  "use strict";
  if (window.tessoray) return;
  var label = __TESSORAY_LABEL__;
  var key = __TESSORAY_KEY__;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tessoray;
  var listeners = new Map(); // id -> {event, fn}
  var nextId = 1;
  var LEFT = "This page was left, so it can't use the app any more.";

  // A page that was left (a reload, a crash's recovery) may still have work under way: the
  // answers to its last calls come back after the new page is in. That work reaches this
  // window's current page through "window" and would act through this page's bridge: its
  // handler would then run beside this page's own for every event (each plugin call carried
  // out twice). Whatever it hands over (a handler, arguments) was made in its own script
  // world, so it is told apart from this page's own and refused.
  function fromElsewhere(v) {
    if (v === null || (typeof v !== "object" && typeof v !== "function")) return false;
    return Object.getPrototypeOf(v) !== null && !(v instanceof Object);
  }

  function invoke(cmd, args) {
    if (fromElsewhere(args)) return Promise.reject(LEFT);
    if (!handler) return Promise.reject("The app's command channel is not available.");
    var message = JSON.stringify({ key: key, cmd: String(cmd), args: args === undefined ? {} : args });
    return handler.postMessage(message).then(function (text) {
      var r = JSON.parse(text);
      if (r.ok && typeof r.bytes === "string") return bytesOf(r.bytes);
      if (r.ok) return r.value;
      throw r.error;
    });
  }

  function bytesOf(base64) {
    var text = atob(base64);
    var out = new Uint8Array(text.length);
    for (var i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
    return out.buffer;
  }

  function invokeRaw(cmd, body, headers) {
    if (fromElsewhere(body) || fromElsewhere(headers)) return Promise.reject(LEFT);
    var h = Object.assign({}, headers || {});
    h["Tessoray-Invoke-Key"] = key;
    return fetch("ipc://localhost/" + encodeURIComponent(String(cmd)), {
      method: "POST",
      body: body,
      headers: h,
    }).then(function (res) {
      var type = res.headers.get("Content-Type") || "";
      if (!res.ok) {
        return res.text().then(function (t) {
          var v;
          try { v = JSON.parse(t); } catch (e) { v = t; }
          throw v;
        });
      }
      if (type.indexOf("application/json") === 0) return res.json();
      return res.arrayBuffer();
    });
  }

  function listen(event, fn) {
    if (fromElsewhere(fn)) return Promise.reject(LEFT);
    var id = nextId++;
    listeners.set(id, { event: String(event), fn: fn });
    return invoke("plugin:event|listen", { event: String(event), target: { kind: "Any" }, handler: id }).then(
      function () {
        return function unlisten() {
          if (!listeners.delete(id)) return Promise.resolve();
          return invoke("plugin:event|unlisten", { event: String(event), eventId: id });
        };
      },
      function (e) {
        listeners.delete(id);
        throw e;
      }
    );
  }

  // Called by the shell with an event delivered to this window.
  function dispatch(event, payload) {
    listeners.forEach(function (l) {
      if (l.event === event) {
        try { l.fn({ event: event, payload: payload }); } catch (e) { console.error(e); }
      }
    });
  }

  var bridge = { label: label, invoke: invoke, invokeRaw: invokeRaw, listen: listen };
  Object.freeze(bridge);
  Object.defineProperty(window, "tessoray", { value: bridge, writable: false, configurable: false });
  Object.defineProperty(window, "__tessorayDispatch", { value: dispatch, writable: false, configurable: false });

  // Links meant for a new window or tab open in the system's handler (through the opener,
  // so the window's permission set decides).
  document.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.target && e.target.closest ? e.target.closest("a[href]") : null;
    if (!a) return;
    var url;
    try { url = new URL(a.href, location.href); } catch (err) { return; }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) < 0) return;
    if (a.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    e.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch(function () {});
  }, true);
})();
