// Browser smoke run: serves the built pages on 127.0.0.1, injects the fake bridge into Debian's
// chromium and writes screenshots of the splash, the sign-in screen, the frame and the settings page.
import { createServer } from "node:http";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, extname, join, resolve } from "node:path";
import { chromium } from "playwright-core";

const web = resolve(dirname(new URL(import.meta.url).pathname), "..");
const dist = join(web, "dist");
const out = join(web, "test-results");
const CHROMIUM = process.env.CHROMIUM_PATH || "/usr/bin/chromium";

if (!existsSync(join(dist, "index.html"))) {
  console.error("smoke: web/dist is missing; run `npm run build` first");
  process.exit(1);
}
if (!existsSync(CHROMIUM)) {
  console.error(`smoke: no chromium at ${CHROMIUM}`);
  process.exit(1);
}

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".woff2": "font/woff2" };
const isFile = (p) => existsSync(p) && statSync(p).isFile();

// Resolves a path the way the app's page table does: the key, then ".html", then "/index.html",
// then the main page.
function resolvePage(urlPath) {
  let p = decodeURIComponent(urlPath.split("?")[0]).replace(/\/$/, "").replace(/^\//, "");
  if (p === "") p = "index.html";
  const parts = p.split(/[\\/]/).filter((x) => x && x !== "." && x !== "..");
  const base = join(dist, ...parts);
  for (const c of [base, base + ".html", join(base, "index.html")]) if (c.startsWith(dist) && isFile(c)) return c;
  return join(dist, "index.html");
}

const server = createServer((req, res) => {
  const file = resolvePage(req.url || "/");
  res.writeHead(200, { "content-type": types[extname(file)] || "application/octet-stream" });
  res.end(readFileSync(file));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const origin = `http://127.0.0.1:${server.address().port}`;

const profile = mkdtempSync(join(tmpdir(), "tessoray-smoke-"));
mkdirSync(out, { recursive: true });
// A fresh profile folder for every run (the persistent context owns --user-data-dir).
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: CHROMIUM,
  headless: true,
  args: [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--no-first-run",
    "--disable-sync",
  ],
});

const failures = [];
const check = (ok, what) => {
  if (!ok) failures.push(what);
};

try {
  const fake = readFileSync(join(web, "scripts", "fake-bridge.js"), "utf8");

  const splash = await browser.newPage();
  await splash.setViewportSize({ width: 520, height: 340 });
  await splash.addInitScript(fake);
  await splash.goto(`${origin}/splash.html`);
  await splash.waitForFunction(() => document.getElementById("message")?.textContent === "Checking for updates");
  check((await splash.locator("#fill").getAttribute("style"))?.includes("42%"), "splash progress");
  await splash.screenshot({ path: join(out, "splash.png") });

  const page = await browser.newPage();
  await page.setViewportSize({ width: 1360, height: 840 });
  await page.addInitScript(fake);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${origin}/`);
  await page.getByRole("button", { name: "Sign in with Tessoray" }).waitFor();
  await page.waitForFunction(() => window.__bridgeCalls.some((c) => c.cmd === "app_ready"));
  await page.screenshot({ path: join(out, "sign-in.png") });

  await page.getByRole("button", { name: "Sign in with Tessoray" }).click();
  await page.getByText("Waiting for your browser…").waitFor();
  await page.getByRole("navigation", { name: "Main" }).waitFor();
  check((await page.locator(".sidebar a[aria-current=page]").textContent()) === "Home", "Home is the active entry");
  await page.screenshot({ path: join(out, "frame.png") });

  await page.getByRole("link", { name: "Settings" }).click();
  await page.getByRole("tab", { name: "On this PC" }).click();
  await page.getByText("in all", { exact: false }).waitFor();
  await page.getByRole("switch", { name: "Use the graphics card" }).waitFor();
  check(new URL(page.url()).hash === "#data", "settings tab in the fragment");
  await page.screenshot({ path: join(out, "settings.png"), fullPage: true });

  const readyCalls = await page.evaluate(() => window.__bridgeCalls.filter((c) => c.cmd === "app_ready").length);
  check(readyCalls === 1, `app_ready sent once (sent ${readyCalls})`);
  check(errors.length === 0, `no page errors (${errors.join("; ")})`);

  const now = Date.now();
  // Eight followed streams leave the chat in view: compact tiles, and each line tagged with its stream.
  const names = ["River Synths", "Night Owl Radio", "Pixel Forge", "Lena Plays", "Code & Coffee", "Speedrun Sam", "Garden Live", "Deep Sea Cam"];
  const live = {
    states: names.map((channelName, i) => ({
      phase: i === 5 ? "upcoming" : "live", videoId: `stream0000${i}`.slice(-11), title: `${channelName} live`, channelName,
      viewers: 120 * (i + 1) + 7, likes: 30 * (i + 1), startedAt: now - 3_600_000 * (i + 1), chat: "on",
    })),
    messages: Array.from({ length: 24 }, (_, k) => ({
      id: `m${k}`, streamId: `stream0000${k % 8}`.slice(-11), ts: now - (24 - k) * 1000, kind: "text",
      author: { id: `a${k}`, name: `Viewer ${k}` }, parts: [{ t: "text", text: `hello from stream ${(k % 8) + 1}` }],
    })),
  };
  const dash = await browser.newPage();
  await dash.setViewportSize({ width: 1360, height: 840 });
  await dash.addInitScript(`window.__signedIn = true; window.__live = ${JSON.stringify(live)};`);
  await dash.addInitScript(fake);
  await dash.goto(`${origin}/dashboard/`);
  await dash.locator(".stream-tag").first().waitFor();
  check((await dash.locator("[data-stream].compact").count()) === 8, "eight compact stream tiles");
  const chatTop = await dash.getByRole("heading", { name: "Chat" }).evaluate((h) => h.getBoundingClientRect().top);
  check(chatTop < 840 - 200, `the chat is in view with eight streams (its heading at ${chatTop})`);
  await dash.screenshot({ path: join(out, "dashboard-eight.png") });

  const nf = await browser.newPage();
  await nf.addInitScript(fake);
  await nf.goto(`${origin}/no-such-page/`);
  await nf.getByRole("button", { name: "Sign in with Tessoray" }).waitFor();
  check((await nf.getByText("This screen isn't here").count()) === 0, "an unknown address shows the main page");
} finally {
  await browser.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
}

if (failures.length) {
  console.error("smoke: failed: " + failures.join(", "));
  process.exit(1);
}
console.log(`smoke: screenshots in ${out}`);
