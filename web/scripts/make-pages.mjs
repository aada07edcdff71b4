// Writes the HTML document of every route under pages/ (run after adding a route).
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";

const here = dirname(new URL(import.meta.url).pathname);
const routes = [
  "/", "/dashboard/", "/overlays/", "/widgets/", "/alerts/", "/chat-actions/", "/autopilot/", "/sounds/",
  "/plugins/", "/plugin-page/", "/points/", "/devices/", "/scenes/", "/obs/", "/beta/", "/integrations/",
  "/settings/", "/chat-popout/", "/plugin-studio/", "/plugin-window/", "/overlay-host/",
];
// The overlay host page (shown by OBS, no bridge) has its own small entry and no theme script.
const entries = { "/overlay-host/": "/src/overlay/main.tsx" };
const doc = (route) => entries[route] ? `<!doctype html>
<html lang="en" data-route="${route}">
  <head>
    <meta charset="utf-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1" />
    <title>Tessoray overlay</title>
  </head>
  <body>
    <div id="root"></div>
    <script type="module" src="${entries[route]}"></script>
  </body>
</html>
` : `<!doctype html>
<html lang="en" class="dark" data-theme="dark" data-route="${route}">
  <head>
    <meta charset="utf-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1" />
    <title>Tessoray</title>
    <script src="/theme-init.js"></script>
  </head>
  <body>
    <div id="root"></div>
    <script type="module" src="/src/main.tsx"></script>
  </body>
</html>
`;
const out = (rel, route) => {
  const file = join(here, "..", "pages", rel);
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, doc(route));
};
for (const r of routes) out(r === "/" ? "index.html" : r.slice(1) + "index.html", r);
for (const rel of ["404.html", "404/index.html", "_not-found/index.html"]) out(rel, "/404");
