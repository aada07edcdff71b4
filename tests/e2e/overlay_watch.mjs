// Watches an overlay page in headless Chromium, as OBS's browser source would show it: waits for
// each given text in turn, telling the test on its output ("saw <text>") as each one shows, and
// photographs the page after the last. Exits 1 when a text doesn't show within a minute.
// Usage: node overlay_watch.mjs <web folder> <address> <screenshot> <text>...
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";

const [webDir, address, png, ...texts] = process.argv.slice(2);
const CHROMIUM = process.env.CHROMIUM_PATH || "/usr/bin/chromium";
const { chromium } = createRequire(join(resolve(webDir), "package.json"))("playwright-core");

const profile = mkdtempSync(join(tmpdir(), "tessoray-overlay-watch-"));
let browser;
let code = 1;
try {
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 800, height: 200 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--no-first-run", "--disable-sync"],
  });
  const page = browser.pages()[0] ?? (await browser.newPage());
  await page.goto(address);
  for (const text of texts) {
    await page.getByText(text).first().waitFor({ timeout: 60_000 });
    console.log("saw " + text);
  }
  mkdirSync(dirname(png), { recursive: true });
  await page.screenshot({ path: png });
  code = 0;
} catch (e) {
  console.error("FAIL: " + (e?.stack || String(e)));
} finally {
  await browser?.close().catch(() => {});
  rmSync(profile, { recursive: true, force: true });
}
process.exit(code);
