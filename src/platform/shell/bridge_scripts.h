// The scripts the shell adds to every page its windows load, in this order:
// the channel bridge, the system-shell and URL-opener link handlers, and the
// notification-permission query. They run under the page's content policy.
#pragma once

namespace shell {

inline constexpr const char* kBridgeScript = R"js((() => {
  if (window.__TANDREL_IPC__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tandrel;
  if (!handler) return;
  const pageKey = (crypto.randomUUID ? crypto.randomUUID() : String(Math.random()).slice(2));
  let nextId = 1;
  const listeners = new Map();
  const decodeError = (e) => {
    const text = e && typeof e.message === "string" ? e.message : String(e);
    let value;
    try { value = JSON.parse(text); } catch (_) { value = text; }
    throw value;
  };
  const invoke = (name, args) =>
    handler.postMessage(JSON.stringify({ cmd: String(name), args: args === undefined ? {} : args }))
      .then((text) => (text === undefined || text === "" ? null : JSON.parse(text)), decodeError);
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
  Object.defineProperty(window, "__TANDREL_IPC__", { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, "__TANDREL_DELIVER__", { value: deliver });
})();)js";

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

inline constexpr const char* kNotificationScript = R"js((() => {
  const ipc = window.__TANDREL_IPC__;
  if (!ipc) return;
  ipc.invoke("plugin:notification|is_permission_granted", {}).catch(() => {});
})();)js";

}  // namespace shell
