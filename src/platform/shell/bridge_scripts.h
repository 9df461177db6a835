// The scripts the shell adds to every page its windows load, in this order:
// the channel bridge, the system-shell and URL-opener link handlers, and the
// notification-permission query. They run under the page's content policy.
// The bridge's "@CALL_KEY@" is replaced with the view's call key.
#pragma once

#include <string_view>

namespace shell {

// The bridge script spells this text out itself instead of using the constant, so a change here
// must be made there too, or the replacement finds nothing.
inline constexpr std::string_view kCallKeyPlaceholder = "@CALL_KEY@";

// Defines the page's invoke, invokeText and listen, and the function through which events arrive.
// It does nothing when the bridge already exists or the page has no message handler. Answers
// arrive as rejections that settle() decodes: '{"a":1}=' returns the object, a bare "=" returns
// null (the text "null" for invokeText), and '"busy"!' throws "busy". listen() stores its callback
// before asking the shell, so an event that comes ahead of the answer is not lost, and removes it
// if the call fails. Delivery skips unknown ids, and a callback that throws does not stop the
// others.
inline constexpr const char* kBridgeScript = R"js((() => {
  if (window.__TANDREL_IPC__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tandrel;
  if (!handler) return;
  // Only this script, in the top frame, knows the key; the shell refuses
  // calls without it (other frames can reach the handler too).
  const callKey = "@CALL_KEY@";
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const pageKey = (crypto.randomUUID ? crypto.randomUUID() : String(Math.random()).slice(2));
  let nextId = 1;
  const listeners = new Map();
  // Every answer comes as a message string, JSON text with one mark at its
  // end: "=" an answer, "!" a failure. Text without a mark is the web
  // view's own failure.
  const settle = (e, asText) => {
    const text = e && typeof e.message === "string" ? e.message : String(e);
    const mark = text.slice(-1);
    const body = mark === "=" || mark === "!" ? text.slice(0, -1) : text;
    if (mark === "=") return asText ? (body === "" ? "null" : body) : body === "" ? null : JSON.parse(body);
    let value;
    try { value = JSON.parse(body); } catch (_) { value = body; }
    throw value;
  };
  const call = (name, args, asText) =>
    post(stringify({ cmd: String(name), args: args === undefined ? {} : args, key: callKey })).then(
      () => (asText ? "null" : null),
      (e) => settle(e, asText),
    );
  // Resolved only when the shell let the call go unanswered.
  const invoke = (name, args) => call(name, args, false);
  // The answer as its JSON text, for a large one that the page reads later
  // than it lands: reading it holds the page's thread for tens of
  // milliseconds.
  const invokeText = (name, args) => call(name, args, true);
  const listen = async (event, fn) => {
    const id = pageKey + ":" + nextId++;
    listeners.set(id, fn);
    try {
      await invoke("plugin:event|listen", { event: String(event), handler: id });
    } catch (e) {
      listeners.delete(id);
      throw e;
    }
    return () => {
      if (!listeners.delete(id)) return;
      invoke("plugin:event|unlisten", { event: String(event), eventId: id }).catch(() => {});
    };
  };
  const deliver = (text) => {
    const message = JSON.parse(text);
    for (const id of message.ids) {
      const fn = listeners.get(id);
      if (!fn) continue;
      try { fn(message.payload); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, "__TANDREL_IPC__", { value: Object.freeze({ invoke, invokeText, listen }) });
  Object.defineProperty(window, "__TANDREL_DELIVER__", { value: deliver });
})();)js";

// Sends clicks on "_blank" links to the shell's open command. closest() also catches clicks on
// elements inside the link, such as an image. a.href is the resolved address, so "/help" on an
// https page passes the scheme test, while a file: link is left to the web view. Listening on
// document makes this run before the window listener of kOpenerLinkScript, and preventDefault()
// tells that one the click is taken, so a link is not opened twice.
inline constexpr const char* kShellLinkScript = R"js((() => {
  const ipc = window.__TANDREL_IPC__;
  if (!ipc) return;
  document.addEventListener("click", (e) => {
    const a = e.target instanceof Element ? e.target.closest("a") : null;
    if (!a || a.target !== "_blank") return;
    const href = a.href || "";
    if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
    e.preventDefault();
    ipc.invoke("plugin:shell|open", { path: href }).catch(() => {});
  });
})();)js";

// Handles link clicks that nothing before it has claimed, chiefly Ctrl or Shift with the main
// button on an ordinary link; a plain click on the same link stays with the page. The
// defaultPrevented test is what keeps it apart from kShellLinkScript. An href that does not parse,
// such as an empty one, makes new URL() throw and the click is left alone. Like the other link
// script it needs the bridge to have run first, and returns without it.
inline constexpr const char* kOpenerLinkScript = R"js((() => {
  const ipc = window.__TANDREL_IPC__;
  if (!ipc) return;
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target instanceof Element ? e.target.closest("a") : null;
    if (!a) return;
    if (!(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href); } catch (_) { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    e.preventDefault();
    ipc.invoke("plugin:opener|open_url", { url: url.href }).catch(() => {});
  });
})();)js";

// Sends the permission query once each time the script runs. Both the answer and a failure are
// dropped here, so the page sees no result, and the empty catch keeps a refused call from
// surfacing as an unhandled rejection.
inline constexpr const char* kNotificationScript = R"js((() => {
  const ipc = window.__TANDREL_IPC__;
  if (!ipc) return;
  ipc.invoke("plugin:notification|is_permission_granted", {}).catch(() => {});
})();)js";

// Test builds under automation only: keeps every page error from the first
// script on, for end-to-end tests to read.
inline constexpr const char* kPageErrorScript = R"js((() => {
  const errors = [];
  Object.defineProperty(window, "__TANDREL_PAGE_ERRORS__", { value: errors });
  window.addEventListener("error", (e) => errors.push(String(e.message || e.type)));
  window.addEventListener("unhandledrejection", (e) =>
    errors.push("unhandled rejection: " + String((e.reason && e.reason.message) || e.reason)));
})();)js";

}  // namespace shell
