#pragma once
// The relay injected into every frame, in its own script world, at document start. Page scripts
// cannot reach the native handler; they talk to this relay through DOM events on `document`, and
// the relay adds what a page cannot forge: its origin and whether it is the top frame.
namespace velmo::shell {

inline constexpr const char* kBridgeWorld = "velmo-bridge";
inline constexpr const char* kBridgeHandler = "velmo";

inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__velmoBridgeInstalled) return;
  window.__velmoBridgeInstalled = true;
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
