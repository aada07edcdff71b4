// The stand-in main page tells the core it is ready, so that the boot sequence can show it.
window.addEventListener("DOMContentLoaded", () => {
  if (window.tessoray) window.tessoray.invoke("app_ready").catch(() => {});
});
