// The overlay host page in a real browser against the real overlay server: the headless runner
// serves the embedded pages, the test publishes an overlay with the overlay commands, Chromium
// loads it, sees its widget, an effect and an alert, and reconnects after the server restarts.
// Usage: node overlay_page.mjs <tessoray-runner> <web folder> <output folder>
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";

const SKIP = 77;
const [runnerPath, webDir, outDir] = process.argv.slice(2).map((p) => resolve(p));
const CHROMIUM = process.env.CHROMIUM_PATH || "/usr/bin/chromium";
if (!existsSync(join(webDir, "dist", "overlay-host", "index.html"))) {
  console.log("skipped: the pages are not built (web/dist)");
  process.exit(SKIP);
}
if (!existsSync(CHROMIUM)) {
  console.log(`skipped: no chromium at ${CHROMIUM}`);
  process.exit(SKIP);
}
let chromium;
try {
  ({ chromium } = createRequire(join(webDir, "package.json"))("playwright-core"));
} catch {
  console.log("skipped: playwright-core is not installed in web/");
  process.exit(SKIP);
}

const deadline = setTimeout(() => fail("took longer than 45 s"), 45_000);
const cleanups = [];
async function finish(code) {
  clearTimeout(deadline);
  for (const c of cleanups.reverse()) await c().catch(() => {});
  process.exit(code);
}
function fail(why) {
  console.error("FAIL: " + why);
  void finish(1);
}
function check(ok, why) {
  if (!ok) throw new Error(why);
}

// ---- the runner: JSON lines in, JSON lines out -------------------------------------------------
function startRunner(appData) {
  const child = spawn(runnerPath, ["--app-data", appData], { stdio: ["pipe", "pipe", "inherit"] });
  const pending = new Map();
  let next = 1;
  createInterface({ input: child.stdout }).on("line", (line) => {
    let m;
    try {
      m = JSON.parse(line);
    } catch {
      return;
    }
    if (m.id !== undefined && pending.has(m.id)) {
      const { ok, no } = pending.get(m.id);
      pending.delete(m.id);
      m.ok ? ok(m.result) : no(new Error(`command failed: ${m.error}`));
    }
  });
  const exited = new Promise((r) => child.on("exit", r));
  return {
    call(cmd, args = {}) {
      const id = next++;
      child.stdin.write(JSON.stringify({ id, cmd, args, window: "main" }) + "\n");
      return new Promise((ok, no) => pending.set(id, { ok, no }));
    },
    callBytes(cmd, bytes, headers) {
      const id = next++;
      child.stdin.write(JSON.stringify({ id, cmd, bytes: Buffer.from(bytes).toString("base64"), headers, window: "main" }) + "\n");
      return new Promise((ok, no) => pending.set(id, { ok, no }));
    },
    async stop() {
      child.stdin.end();
      const t = setTimeout(() => child.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(t);
    },
  };
}

const appData = mkdtempSync(join(tmpdir(), "tessoray-overlay-page-"));
cleanups.push(async () => rmSync(appData, { recursive: true, force: true }));
// Port 0: any free port, so test runs side by side never collide.
writeFileSync(join(appData, "overlay-server.json"), '{\n  "port": 0\n}');

const token = randomBytes(24).toString("base64url");
const DOC = {
  canvas: { width: 960, height: 300 },
  layers: [
    { id: "title", type: "text", text: "{headline}", x: 20, y: 10, style: { fontSize: 28, color: "#1e1e25" } },
    { id: "goal", type: "goal", goal: "subs", x: 20, y: 60, width: 600, style: { fontSize: 26, background: "rgba(0,0,0,0.55)" } },
    { id: "alert", type: "alert", durationMs: 20000, text: "{name} just became a member", x: 20, y: 160, width: 460, style: { fontSize: 30, background: "#5b3cc4" } },
  ],
};
// A quarter second of silence as a WAV file: the alert's sound, served from the library by "/a/".
function silentWav() {
  const rate = 8000, samples = 2000, b = Buffer.alloc(44 + samples);
  b.write("RIFF", 0); b.writeUInt32LE(36 + samples, 4); b.write("WAVEfmt ", 8); b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(rate, 24); b.writeUInt32LE(rate, 28);
  b.writeUInt16LE(1, 32); b.writeUInt16LE(8, 34); b.write("data", 36); b.writeUInt32LE(samples, 40); b.fill(128, 44);
  return b;
}
const stateFor = (base, headline) => ({
  v: 1, name: "Subscriber goal", doc: { ...DOC, settings: [{ key: "ding", type: "sound", moment: "alert" }] },
  values: { headline }, images: {}, since: Date.now(),
  sounds: { ding: { url: `${base}/a/${token}/ding.wav`, volume: 0.5 } },
  perf: { level: "quality", fps: 30, quality: { effects: "full", particles: 1, still: false } },
});
const liveWith = (events) => ({
  v: 1, t: Date.now(), channelName: "Test channel", viewers: 12, likes: 3, subscribers: 100, members: null,
  latest: {}, chat: [], events, hype: null, question: null, poll: null, plugins: {},
  goals: { subs: { title: "Road to 10 members", current: 3, target: 10 } }, captions: null,
});

async function serve(runner, headline) {
  const server = await runner.call("overlay_server");
  check(typeof server.base === "string" && server.port > 0, "overlay_server answers a base and a port");
  await runner.call("overlay_publish", { token, payload: stateFor(server.base, headline) });
  return server;
}

try {
  let runner = startRunner(appData);
  cleanups.push(async () => runner.stop());
  const stored = await runner.callBytes("sound_write", silentWav(), { "x-sound-file": "ding.wav" });
  check(stored?.file === "ding.wav", "the alert sound is stored in the library");
  const first = await serve(runner, "Before the restart");
  // A runner built before the pages were carries only the stand-in pages.
  const hostDoc = await fetch(`${first.base}/overlay-host/`);
  if (hostDoc.status === 404) {
    console.log("skipped: the runner was built without web/dist; build the pages, then the runner");
    await finish(SKIP);
  }
  const policy = hostDoc.headers.get("content-security-policy") ?? "";
  check(/script-src 'self'/.test(policy), `the host page is served with the overlay server's policy (${policy})`);
  await runner.call("overlay_live", { payload: liveWith([{ id: "old-1", type: "member", name: "Old", ts: Date.now() - 5000 }]) });

  const profile = mkdtempSync(join(tmpdir(), "tessoray-overlay-chromium-"));
  cleanups.push(async () => rmSync(profile, { recursive: true, force: true }));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 960, height: 300 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--no-first-run", "--disable-sync",
      // OBS lets its browser sources play sound without a click; so does this browser.
      "--autoplay-policy=no-user-gesture-required"],
  });
  cleanups.push(async () => browser.close());
  const page = browser.pages()[0] ?? (await browser.newPage());
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error" && /Content Security Policy|Refused to/.test(m.text())) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  // Counts the sounds that really started playing.
  await page.addInitScript(() => {
    const play = HTMLMediaElement.prototype.play;
    window.__overlaySoundsPlayed = 0;
    HTMLMediaElement.prototype.play = function () {
      return play.call(this).then((r) => {
        window.__overlaySoundsPlayed++;
        return r;
      });
    };
  });
  const soundLoads = [];
  page.on("response", (r) => {
    if (r.url().includes(`/a/${token}/ding.wav`)) soundLoads.push(r.status());
  });

  // The host page from the server itself, transparent as OBS loads it.
  await page.goto(`${first.base}/overlay-host/?t=${encodeURIComponent(token)}&bg=none`);
  await page.locator('.ov-host[data-status="open"]').waitFor({ timeout: 8000 });
  await page.getByText("Road to 10 members").waitFor({ timeout: 5000 });
  await page.getByText("Before the restart").waitFor({ timeout: 5000 });
  check((await page.locator(".ov-goal-count").textContent()) === "3 / 10", "the goal widget shows 3 / 10");
  // The first live data only fills the page's memory of events: no alert for "Old".
  check((await page.locator(".ov-alert").count()) === 0, "no alert for events seen at load");

  // An effect sent with overlay_fx reaches this page and plays.
  const reached = await runner.call("overlay_fx", {
    tokens: [token],
    payload: { kind: "lower_third", title: "Ada joined", subtitle: "Welcome to the channel", accent: "#34D399", position: "right", seconds: 20 },
  });
  check(reached === 1, `overlay_fx reaches one page (answered ${JSON.stringify(reached)})`);
  await page.locator(".ov-fx-lower_third").getByText("Ada joined").waitFor({ timeout: 5000 });
  await runner.call("overlay_fx", { tokens: [token], payload: { kind: "confetti", seconds: 10, count: 80 } });
  await page.locator(".ov-fx-confetti").waitFor({ timeout: 5000 });

  // A new member in the live data becomes an alert.
  await runner.call("overlay_live", { payload: liveWith([
    { id: "old-1", type: "member", name: "Old", ts: Date.now() - 5000 },
    { id: "new-1", type: "member", name: "Grace", ts: Date.now() },
  ]) });
  await page.getByText("Grace just became a member").waitFor({ timeout: 5000 });
  // The alert's sound is fetched from the server's sound route and plays.
  await page.waitForFunction(() => window.__overlaySoundsPlayed >= 1, null, { timeout: 5000 });
  check(soundLoads.some((s) => s === 200 || s === 206), `the alert sound loads from /a/ (statuses ${soundLoads.join(",")})`);

  mkdirSync(outDir, { recursive: true });
  // The picture shows the alert and the lower third at rest, not half-way through their entry.
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState === "finished"), null, { timeout: 3000 });
  await page.screenshot({ path: join(outDir, "overlay-host.png") });

  // Restart: the page loses its socket, waits, and comes back to the same port.
  await runner.stop();
  await page.locator('.ov-host[data-status="waiting"]').waitFor({ timeout: 5000 });
  const saved = JSON.parse(readFileSync(join(appData, "overlay-server.json"), "utf8"));
  check(saved.port === first.port, "the chosen port is kept for the next start");
  runner = startRunner(appData);
  const second = await serve(runner, "After the restart");
  check(second.base === first.base, `the server comes back on ${first.base} (got ${second.base})`);
  await runner.call("overlay_live", { payload: liveWith([]) });
  await page.getByText("After the restart").waitFor({ timeout: 12_000 });
  await page.locator('.ov-host[data-status="open"]').waitFor({ timeout: 2000 });
  await page.screenshot({ path: join(outDir, "overlay-host-after-restart.png") });

  // Unpublishing empties the page.
  await runner.call("overlay_unpublish", { token });
  await page.locator('.ov-host[data-gone="1"]').waitFor({ timeout: 5000 });
  check((await page.getByText("Road to 10 members").count()) === 0, "an unpublished overlay is no longer drawn");

  check(problems.length === 0, "no page errors or blocked scripts: " + problems.join(" | "));
  console.log(`overlay page: widget, effect, alert, restart and reconnect on ${first.base}; screenshots in ${outDir}`);
  await finish(0);
} catch (e) {
  fail(e?.stack || String(e));
}
