// A stand-in for the shell's bridge object (docs/bridge.md), injected into pages by the smoke run.
// Commands answer from small in-page state; signing in completes a moment after it began.
(() => {
  const label = location.pathname.startsWith("/splash") ? "splash" : "main";
  const listeners = new Map();
  const emit = (event, payload) => (listeners.get(event) || []).slice().forEach((h) => h({ event, payload }));
  const now = Date.now();
  let auth = window.__signedIn
    ? { status: "signed_in", user: { name: "Streamer" }, offline: false, url: null, startedAt: null, error: null }
    : { status: "signed_out", user: null, offline: false, url: null, startedAt: null, error: null };
  let settings = { autoUpdate: true, channel: "stable", gpu: true, captureHidden: false };
  const calls = [];
  window.__bridgeCalls = calls;
  window.__emit = emit;
  const answers = {
    boot_status: () => ({ step: "update", message: "Checking for updates", detail: "Looking for a newer Tessoray", progress: 0.42, version: "0.1.6" }),
    app_info: () => ({ version: "0.1.6", channel: "stable", siteOrigin: "https://tessoray.test", platform: "linux", debug: false, native: true }),
    settings_get: () => settings,
    settings_set: (a) => (settings = { ...settings, ...a.patch }),
    auth_restore: () => auth,
    auth_begin: () => {
      auth = { ...auth, status: "signing_in", url: "https://tessoray.test/login?desktop=1", startedAt: Date.now() };
      setTimeout(() => {
        auth = { status: "signed_in", user: { name: "Streamer", email: "streamer@example.test" }, offline: false, url: null, startedAt: null, error: null };
        emit("auth://changed", auth);
      }, 300);
      return auth;
    },
    auth_cancel: () => (auth = { ...auth, status: "signed_out" }),
    api_request: () => ({ status: 200, body: { name: "Streamer" } }),
    data_read_all: () => ({}),
    data_backups: () => [
      { name: "backup-2.json", auto: false, at: now - 3_600_000, bytes: 18_432 },
      { name: "backup-1.json", auto: true, at: now - 26 * 3_600_000, bytes: 17_900 },
    ],
    data_backup: () => ({ name: "backup-3.json", bytes: 18_500 }),
    data_overview: () => ({
      parts: [
        { id: "data", bytes: 48_213, files: 31 },
        { id: "plugin-data", bytes: 2_048, files: 2 },
        { id: "plugins", bytes: 120_000, files: 14 },
        { id: "sounds", bytes: 3_400_000, files: 9 },
        { id: "overlay-media", bytes: 820_000, files: 5 },
        { id: "obs-scenes", bytes: 0, files: 0 },
        { id: "backups", bytes: 36_332, files: 2 },
        { id: "settings", bytes: 212, files: 1 },
      ],
      total: 4_426_805,
      folder: "/home/streamer/.local/share/app.tessoray.desktop",
    }),
    cache_info: () => ({ bytes: 52_428_800, pending: false, gpuSupported: true, gpuNow: true }),
    capture_hidden_get: () => false,
    capture_hidden_set: (a) => a.on,
    "plugin:window|is_maximized": () => false,
    // Followed streams and their chat, when the smoke run sets some up.
    live_snapshot: () => window.__live || { states: [], messages: [] },
  };
  window.tessoray = {
    label,
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const f = answers[cmd];
      return Promise.resolve(f ? f(args || {}) : null);
    },
    invokeRaw(cmd) {
      calls.push({ cmd });
      return Promise.resolve(null);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return Promise.resolve(() => {
        const l = listeners.get(event) || [];
        const i = l.indexOf(handler);
        if (i >= 0) l.splice(i, 1);
      });
    },
  };
})();
