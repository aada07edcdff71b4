// Headless Chromium for a test program, as OBS's browser sources load overlay pages: one JSON
// line per request on stdin, one answer line per request on stdout.
//   {"op":"open","page":"a","url":"...","width":900,"height":240}   a page of its own size
//   {"op":"eval","page":"a","script":"return 1"}                      the body of an async function
//   {"op":"wait","page":"a","condition":"!!document.querySelector('x')","timeout_ms":8000}
//   {"op":"shot","page":"a","path":"/tmp/a.png"}
// Answers: {"ok":true,"value":...} or {"ok":false,"error":"..."}. The first line says
// {"ready":true} once the browser runs, or {"ready":false,"error":...} when it can't.
// Usage: node browser.mjs <web folder> (playwright-core comes from its node_modules)
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";

const webDir = resolve(process.argv[2] ?? ".");
const CHROMIUM = process.env.CHROMIUM_PATH || "/usr/bin/chromium";
const say = (o) => process.stdout.write(JSON.stringify(o) + "\n");

let context;
const profile = mkdtempSync(join(tmpdir(), "tessoray-browser-"));
const pages = new Map();
const problems = [];

async function start() {
  const { chromium } = createRequire(join(webDir, "package.json"))("playwright-core");
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--no-first-run", "--disable-sync",
      // OBS lets its browser sources play sound without a click; so does this browser.
      "--autoplay-policy=no-user-gesture-required"],
  });
}

async function handle(m) {
  if (m.op === "open") {
    const page = await context.newPage();
    await page.setViewportSize({ width: m.width ?? 960, height: m.height ?? 540 });
    page.on("pageerror", (e) => problems.push(`${m.page}: ${e}`));
    pages.set(m.page, page);
    await page.goto(m.url);
    return true;
  }
  if (m.op === "problems") return problems;
  const page = pages.get(m.page);
  if (!page) throw new Error(`no page "${m.page}"`);
  if (m.op === "eval") return await page.evaluate(`(async () => { ${m.script} })()`);
  if (m.op === "wait") {
    // The condition is checked in the page at each animation frame. It is part of the evaluated
    // source itself: the overlay pages' policy forbids making code from a string inside them.
    const held = await page.evaluate(`new Promise((done) => {
      const until = performance.now() + ${Number(m.timeout_ms ?? 10_000)};
      const look = async () => {
        let ok = false;
        try { ok = !!(await (async () => (${m.condition}))()); } catch { ok = false; }
        if (ok || performance.now() > until) done(ok); else requestAnimationFrame(look);
      };
      look();
    })`);
    if (!held) throw new Error("the condition did not hold in time");
    return true;
  }
  if (m.op === "shot") {
    await page.screenshot({ path: m.path });
    return true;
  }
  throw new Error(`unknown op "${m.op}"`);
}

try {
  await start();
  say({ ready: true });
} catch (e) {
  say({ ready: false, error: String(e?.message ?? e) });
  rmSync(profile, { recursive: true, force: true });
  process.exit(0);
}

// One request at a time, in order: the test waits for each answer before the next.
let queue = Promise.resolve();
createInterface({ input: process.stdin })
  .on("line", (line) => {
    queue = queue.then(async () => {
      let m;
      try {
        m = JSON.parse(line);
      } catch {
        say({ ok: false, error: "not a JSON line" });
        return;
      }
      try {
        say({ ok: true, value: (await handle(m)) ?? null });
      } catch (e) {
        say({ ok: false, error: String(e?.message ?? e) });
      }
    });
  })
  .on("close", () => {
    queue.then(async () => {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
      process.exit(0);
    });
  });
