// Writes the HTML document of every route of the route table under pages/ (run after adding a
// route: npx vite-node scripts/make-pages.ts).
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { ROUTES } from "../src/frame/routes";

const here = dirname(new URL(import.meta.url).pathname);

// A document with a script of its own (the overlay host page, shown by OBS) has no theme script.
const doc = (route: string, entry?: string) =>
  entry
    ? `<!doctype html>
<html lang="en" data-route="${route}">
  <head>
    <meta charset="utf-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1" />
    <title>Tessoray overlay</title>
  </head>
  <body>
    <div id="root"></div>
    <script type="module" src="${entry}"></script>
  </body>
</html>
`
    : `<!doctype html>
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

const out = (rel: string, text: string) => {
  const file = join(here, "..", "pages", rel);
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, text);
};
for (const r of ROUTES) out(r.route === "/" ? "index.html" : r.route.slice(1) + "index.html", doc(r.route, r.entry));
// The not-found document under its three keys.
for (const rel of ["404.html", "404/index.html", "_not-found/index.html"]) out(rel, doc("/404"));
