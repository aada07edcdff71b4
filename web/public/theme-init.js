// Runs before the first paint of every document: the stored look, so no page flashes the wrong one.
(function () {
  var root = document.documentElement;
  var choice = null;
  var platform = null;
  try {
    choice = window.localStorage.getItem("tyx.theme");
    platform = window.localStorage.getItem("tyx.platform");
  } catch (e) {
    choice = null;
  }
  var dark = true;
  if (choice === "light") dark = false;
  else if (choice === "system") {
    try {
      dark = window.matchMedia("(prefers-color-scheme: dark)").matches;
    } catch (e) {
      dark = false;
    }
  }
  root.classList.toggle("dark", dark);
  root.setAttribute("data-theme", dark ? "dark" : "light");
  root.style.colorScheme = dark ? "dark" : "light";
  var mac = false;
  try {
    mac = /Mac/.test(navigator.platform || "") || platform === "mac";
  } catch (e) {
    mac = platform === "mac";
  }
  if (mac) root.setAttribute("data-platform", "mac");
})();
