// Start page of the workspace: its own title bar for the frameless window, the version, and
// the launch intents that later starts hand over. Works without the host bridge too, as a
// plain page in a browser.
'use strict';

(function () {
  const host = window.__MORVEX__;
  const bridge = host && host.core && typeof host.core.invoke === 'function' ? host : null;
  const status = document.getElementById('bridge-status');

  if (!bridge) {
    document.body.classList.add('no-bridge');
    status.textContent = 'Opened outside Morvex: window controls and launch intents are not available.';
    return;
  }
  status.textContent = 'Connected to Morvex.';

  // Title bar.
  const win = bridge.window && bridge.window.getCurrentWindow ? bridge.window.getCurrentWindow() : null;
  const maximizeButton = document.getElementById('btn-maximize');
  const ignore = () => {};

  async function refreshMaximized() {
    if (!win) return;
    try {
      const maximized = await win.isMaximized();
      maximizeButton.innerHTML = maximized ? '&#x2750;' : '&#x25A1;';
      maximizeButton.title = maximized ? 'Restore' : 'Maximize';
      maximizeButton.setAttribute('aria-label', maximizeButton.title);
    } catch (_) {
      // The query is optional; the button keeps working.
    }
  }

  if (win) {
    document.getElementById('drag-region').addEventListener('mousedown', (e) => {
      if (e.button !== 0) return;
      if (e.detail === 2) {
        win.toggleMaximize().then(refreshMaximized, ignore);
      } else {
        win.startDragging().catch(ignore);
      }
    });
    document.getElementById('btn-minimize').addEventListener('click', () => win.minimize().catch(ignore));
    maximizeButton.addEventListener('click', () => win.toggleMaximize().then(refreshMaximized, ignore));
    document.getElementById('btn-close').addEventListener('click', () => win.close().catch(ignore));
    window.addEventListener('resize', refreshMaximized);
    refreshMaximized();
  } else {
    document.body.classList.add('no-bridge');
  }

  // Version.
  bridge.core.invoke('updater_version').then(
    (version) => {
      if (typeof version === 'string') document.getElementById('version').textContent = 'v' + version;
    },
    ignore,
  );

  // Launch intents.
  const list = document.getElementById('intents');
  const empty = document.getElementById('no-intents');
  function addIntent(payload) {
    const entries = [];
    if (payload && typeof payload.workspace === 'string') entries.push(['Folder', payload.workspace]);
    if (payload && typeof payload.deep_link === 'string') entries.push(['Link', payload.deep_link]);
    if (!entries.length) entries.push(['Started again', '']);
    for (const [kind, value] of entries) {
      const li = document.createElement('li');
      const k = document.createElement('span');
      k.className = 'kind';
      k.textContent = kind;
      li.appendChild(k);
      li.appendChild(document.createTextNode(value));
      const t = document.createElement('time');
      t.textContent = new Date().toLocaleTimeString();
      li.appendChild(t);
      list.prepend(li);
    }
    empty.hidden = true;
  }
  if (bridge.event && typeof bridge.event.listen === 'function') {
    bridge.event.listen('morvex://launch-intent', (e) => addIntent(e && e.payload)).catch(() => {
      empty.textContent = 'Launch intents are not available.';
    });
  }
})();
