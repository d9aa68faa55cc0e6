#pragma once
// The relay injected into every frame, in its own script world, at document start. Page scripts
// cannot reach the native handler; they talk to this relay through DOM events on `document`, and
// the relay adds what a page cannot forge: its origin, whether it is the top frame and whether a
// frame of another origin holds it. A page of the program's origin held by a frame of another
// origin is stopped before any of its own scripts run (the web view applies no frame-ancestors
// policy to the page scheme).
#include <string>

namespace velmo::shell {

// Stands for the program's origin (a JS string literal) in the scripts below.
inline constexpr const char* kOriginPlaceholder = "__VELMO_PAGE_ORIGIN__";

inline constexpr const char* kBridgeWorld = "velmo-bridge";
inline constexpr const char* kBridgeHandler = "velmo";

inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__velmoBridgeInstalled) return;
  window.__velmoBridgeInstalled = true;
  const own = location.origin;
  const foreignAncestor = (() => {
    const listed = location.ancestorOrigins;
    if (listed) for (let i = 0; i < listed.length; i++) if (listed[i] !== own) return true;
    try {
      for (let w = window; w.parent !== w; w = w.parent) if (w.parent.location.origin !== own) return true;
    } catch (_) { return true; }
    return false;
  })();
  if (foreignAncestor && own === __VELMO_PAGE_ORIGIN__) {
    window.stop();
    if (document.documentElement) document.documentElement.replaceChildren();
    return;
  }
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmo;
  const reply = (detail) =>
    document.dispatchEvent(new CustomEvent('velmo:ipc-reply', { detail: JSON.stringify(detail) }));
  document.addEventListener('velmo:ipc', (ev) => {
    let req;
    try { req = JSON.parse(String(ev.detail)); } catch (_) { return; }
    if (!req || typeof req !== 'object') return;
    const id = req.id;
    if (!handler) { reply({ id, ok: false, error: 'native bridge unavailable' }); return; }
    let message;
    try {
      message = JSON.stringify({
        id,
        cmd: typeof req.cmd === 'string' ? req.cmd : '',
        args: req.args === undefined ? {} : req.args,
        origin: location.origin,
        top: window.top === window,
        foreignAncestor,
      });
    } catch (e) { reply({ id, ok: false, error: String(e) }); return; }
    handler.postMessage(message).then(
      (text) => {
        let value = null;
        try { value = JSON.parse(text); } catch (_) { value = null; }
        reply({ id, ok: true, value });
      },
      (err) => reply({ id, ok: false, error: typeof err === 'string' ? err : (err && err.message) || String(err) }));
  });
  document.addEventListener('velmo:ping', () => {
    if (document.documentElement) document.documentElement.dataset.velmoNative = '1';
  });
})();)JS";

}  // namespace velmo::shell
