// The page part, put into every http and https page and frame after
// i18n.js. It shows the short messages of the background part; the overlay
// element "vtl-vantrel" with its closed shadow root is where the page's
// video button lives as well. It never talks to the program itself.
(() => {
  const ext = globalThis.chrome ?? globalThis.browser;
  const port = Number(location.port);
  // The program's own windows are left alone.
  if ((location.hostname === '127.0.0.1' || location.hostname === 'localhost') && port >= 28640 && port <= 28644) return;

  // A newer copy (after the extension was reloaded) replaces this one.
  try { if (typeof window.__vtlStop === 'function') window.__vtlStop(); } catch { /* left by a page */ }
  for (const el of document.querySelectorAll('vtl-vantrel')) el.remove();

  const top = window === window.top;
  let host = null;
  let shadow = null;
  let toastTimer = 0;
  let stopped = false;

  function overlay() {
    if (host && host.isConnected) return shadow;
    host = document.createElement('vtl-vantrel');
    // Page styles cannot reach into the closed shadow root; the host itself
    // is reset so that it takes no room and no events.
    host.style.cssText = 'all: initial; position: fixed; inset: auto; width: 0; height: 0; z-index: 2147483647;';
    shadow = host.attachShadow({ mode: 'closed' });
    const style = document.createElement('style');
    style.textContent = `
      .toast { position: fixed; right: 16px; bottom: 16px; max-width: 360px; box-sizing: border-box;
        padding: 10px 14px; border-radius: 6px; background: #0E1A2E; color: #fff;
        font: 13px/1.4 system-ui, -apple-system, "Segoe UI", sans-serif; box-shadow: 0 4px 16px rgba(0,0,0,.3);
        z-index: 2147483647; pointer-events: none; }
    `;
    shadow.append(style);
    (document.body || document.documentElement).append(host);
    return shadow;
  }

  function showToast(text) {
    if (!top || stopped || !text) return;
    const root = overlay();
    root.querySelector('.toast')?.remove();
    const box = document.createElement('div');
    box.className = 'toast';
    box.textContent = String(text);
    root.append(box);
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => box.remove(), 4500);
  }

  function onMessage(msg) {
    if (msg && msg.type === 'vtl-toast') showToast(msg.text);
  }

  function stop() {
    stopped = true;
    clearTimeout(toastTimer);
    try { ext.runtime.onMessage.removeListener(onMessage); } catch { /* extension gone */ }
    host?.remove();
  }
  window.__vtlStop = stop;

  try { ext.runtime.onMessage.addListener(onMessage); } catch { stop(); }
})();
