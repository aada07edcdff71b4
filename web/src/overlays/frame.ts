// The frame's side of the overlays in use: running overlays start again when the frame mounts,
// the live data follows the followed streams, and signing out stops every overlay. The kinds of
// overlay (widgets, and later the marketplace's) plug in as sources, so that this side never
// imports the screens that publish them.
import { invoke } from "../bridge";
import { useApp } from "../app/appState";
import { useLive } from "../live/store";
import { useActivity } from "../activity/store";
import { LiveFeed, NO_BETA, buildLive, moneyText, type BetaOverlay, type FeedEvent, type Goals, type LiveCaption, type PluginValues } from "./liveFeed";
import { pageStorage } from "../storage/keys";
import { showToast } from "../app/toasts";
import { readRuntime, stopOverlay } from "./runtime";
import { refreshTier } from "./tier";
import type { OverlayDoc } from "../overlay-host/payload";

/** The performance modes a plugin can give the running overlays; "auto" leaves it to the page. */
export const PERFORMANCE_MODES = ["auto", "quality", "balanced", "saver"] as const;
export type PerformanceMode = (typeof PERFORMANCE_MODES)[number];

/** What a kind of overlay gives the frame. */
export interface OverlaySource {
  /** Starts again those of its overlays that were running when the app last ran; answers any sentences to show. */
  restart(): Promise<void | string[]>;
  /** The goals its running overlays show, for the live data. */
  goals(): Goals;
  /** The document and values the first piece of one of its overlays in use shows, or null. */
  firstPiece?(id: string): { doc: OverlayDoc; values: Record<string, unknown> } | null;
  /** Presses a button setting in its running pieces; answers how many have one of that name. */
  press?(button: string, now: number): Promise<number>;
  /** Gives its running overlays a performance mode; answers how many took it. */
  perform?(mode: PerformanceMode): Promise<number>;
  /** The canvas of one of its widgets in use, or null. */
  widgetCanvas?(id: string): { width: number; height: number } | null;
  /** Fetches its running overlays again and republishes what changed; answers the sentences to show. */
  refresh?(): Promise<string[]>;
  /** Follows what it needs while the frame is mounted (OBS connecting, say); answers the stop. */
  follow?(): () => void;
}

/** How often the running overlays are fetched again from the cloud. */
export const OVERLAY_REFRESH_MS = 300_000;

let sourcesInUse: readonly OverlaySource[] = [];

let feed: LiveFeed | null = null;

let holds = 0;
const anyRunning = () => holds > 0 || Object.values(readRuntime().overlays).some((o) => o.running);

/**
 * Keeps the live data flowing while something shows an overlay that isn't running (a preview);
 * the answer lets go of it.
 */
export function holdLive(): () => void {
  holds++;
  feed?.changed();
  let held = true;
  return () => {
    if (held) holds--;
    held = false;
  };
}

/** How long a test alert stays in the live data: past the host page's own limit for alerts. */
export const TEST_ALERT_KEEP_MS = 60_000;
export const ONBOARDING_KEY = "tyx.onboarding";
let testAlerts: FeedEvent[] = [];
let testAlertCount = 0;

/** A made-up paid message that every running alert box shows, to see how alerts look. */
export function sendTestAlert(now = Date.now()): void {
  testAlerts = [
    ...testAlerts.filter((e) => now - e.ts < TEST_ALERT_KEEP_MS),
    {
      id: `test/${now}/${++testAlertCount}`, ts: now, type: "superchat", name: "Tessoray", amount: "$5.00", value: 5,
      message: "This is a test alert.", text: "",
    },
  ];
  try {
    const storage = pageStorage();
    const v = JSON.parse(storage?.getItem(ONBOARDING_KEY) ?? "null") as { state?: Record<string, unknown> } | null;
    const state = v && typeof v === "object" && v.state && typeof v.state === "object" ? v.state : {};
    storage?.setItem(ONBOARDING_KEY, JSON.stringify({ state: { ...state, testAlertSent: true }, version: 1 }));
  } catch {
    // remembering it is a nicety
  }
  feed?.changed();
}

const currentTestAlerts = (now: number) => testAlerts.filter((e) => now - e.ts < TEST_ALERT_KEEP_MS);

/** The alert types a plugin's alert plays as, by the type it names. */
const PLUGIN_ALERT_TYPES: Record<string, string> = {
  superchat: "superchat", supersticker: "supersticker", "member.new": "member", "member.gift": "gift",
  "member.milestone": "milestone", "subscriber.new": "subscriber",
};

/** A plugin's alert ("plugin://action" of kind "alert"): a simulated event every alert box plays. */
export function sendPluginAlert(plugin: string, alert: unknown, now = Date.now()): boolean {
  if (!alert || typeof alert !== "object") return false;
  const a = alert as Record<string, unknown>;
  const type = typeof a.type === "string" ? PLUGIN_ALERT_TYPES[a.type] : undefined;
  if (!type) return false;
  const value = typeof a.amount === "number" && Number.isFinite(a.amount) ? a.amount : null;
  const currency = typeof a.currency === "string" ? a.currency.slice(0, 3) : "USD";
  const amount = value === null ? "" : moneyText(value, currency);
  testAlerts = [
    ...testAlerts.filter((e) => now - e.ts < TEST_ALERT_KEEP_MS),
    {
      id: `plugin:${plugin}/${now}/${++testAlertCount}`, ts: now, type,
      name: typeof a.name === "string" ? a.name.slice(0, 60) : "Someone", amount, value: value ?? 0,
      message: typeof a.message === "string" ? a.message.slice(0, 500) : "",
      text: typeof a.detail === "string" ? a.detail.slice(0, 200) : "",
    },
  ];
  feed?.changed();
  return true;
}

let pluginValues: PluginValues = {};
// The plugins whose values arrived as events since this page loaded: newer than any snapshot.
let pluginsHeard = new Set<string>();
let betaValues: BetaOverlay = NO_BETA;

/** Beta Lab's hype, question and poll for the overlays; the live data goes out when they change. */
export function setBetaOverlay(v: BetaOverlay): void {
  if (JSON.stringify(v) === JSON.stringify(betaValues)) return;
  betaValues = v;
  feed?.changed();
}

let liveCaption: LiveCaption | null = null;

/** The live caption for the overlays, or null when there is none; the live data goes out when it changes. */
export function setLiveCaption(c: LiveCaption | null): void {
  if (JSON.stringify(c) === JSON.stringify(liveCaption)) return;
  liveCaption = c;
  feed?.changed();
}

/** "plugin://overlay": a plugin's whole set of overlay values; an empty set takes it away. */
export function takePluginOverlay(payload: unknown): void {
  if (!payload || typeof payload !== "object") return;
  const { plugin, values } = payload as { plugin?: unknown; values?: unknown };
  if (typeof plugin !== "string" || !values || typeof values !== "object" || Array.isArray(values)) return;
  pluginsHeard.add(plugin);
  setPluginValues(plugin, values as Record<string, unknown>);
}

function setPluginValues(plugin: string, values: Record<string, unknown>): void {
  const kept: Record<string, boolean | number | string> = {};
  for (const [k, v] of Object.entries(values))
    if (typeof v === "boolean" || typeof v === "string" || (typeof v === "number" && Number.isFinite(v))) kept[k] = v;
  const next = { ...pluginValues };
  if (Object.keys(kept).length) next[plugin] = kept;
  else delete next[plugin];
  pluginValues = next;
  feed?.changed();
}

/** "plugin://overlay" is about to be listened to: what is heard from now on is newer than the snapshot. */
export function listenToPluginOverlays(): void {
  pluginsHeard = new Set();
}

/**
 * The values the running plugins published before this page listened ("plugin_overlay_values"),
 * read once after subscribing to "plugin://overlay"; a plugin heard from meanwhile keeps what it sent.
 */
export async function seedPluginOverlays(): Promise<void> {
  let all: unknown;
  try {
    all = await invoke("plugin_overlay_values");
  } catch {
    return;
  }
  if (!all || typeof all !== "object" || Array.isArray(all)) return;
  for (const [plugin, values] of Object.entries(all as Record<string, unknown>))
    if (!pluginsHeard.has(plugin) && values && typeof values === "object" && !Array.isArray(values))
      setPluginValues(plugin, values as Record<string, unknown>);
}

/** The visual effects a plugin shows ("overlay.fx"), sent to every running overlay; their number. */
export async function sendPluginEffect(fx: Record<string, unknown>): Promise<number> {
  const running = Object.entries(readRuntime().overlays).filter(([, o]) => o.running);
  if (!running.length) throw new Error("No overlay is running: press Use on one first (Overlays or Widgets).");
  const overlays = running.filter(([id]) => !id.startsWith("widget:"));
  // Widgets are small boxes around the stream: an effect in each would repeat all over the
  // picture, so with widgets alone it plays once, in the largest.
  let tokens = overlays.map(([, o]) => o.token);
  if (!tokens.length) {
    const area = (id: string) => {
      for (const s of sourcesInUse) {
        const c = s.widgetCanvas?.(id);
        if (c) return c.width * c.height;
      }
      return 0;
    };
    let best = running[0];
    for (const r of running) if (area(r[0]) > area(best[0])) best = r;
    tokens = [best[1].token];
  }
  return Number(await invoke("overlay_fx", { tokens, payload: fx })) || 0;
}

/** "overlay.fx" "press": the button setting of that name gets the current time in every running piece. */
export async function pressButton(button: string, now = Date.now()): Promise<number> {
  let n = 0;
  for (const s of sourcesInUse) n += (await s.press?.(button, now)) ?? 0;
  if (!n) throw new Error(`No running overlay has a button setting called "${button}".`);
  return n;
}

/** "overlay.fx" "performance": every running overlay takes the mode; their number. */
export async function setPerformance(mode: string): Promise<number> {
  if (!(PERFORMANCE_MODES as readonly string[]).includes(mode))
    throw new Error('The mode is "auto", "quality", "balanced" or "saver".');
  let n = 0;
  for (const s of sourcesInUse) n += (await s.perform?.(mode as PerformanceMode)) ?? 0;
  return n;
}

const fraction = (v: unknown, def: number) => (typeof v === "number" && Number.isFinite(v) ? v : def);

/**
 * "overlay.fx" "spawn": an overlay in use, found by its name or id, shown for a while on top of the
 * running overlays with the plugin's values over its own.
 */
export async function spawnOverlay(args: Record<string, unknown>): Promise<number> {
  const widget = typeof args.widget === "string" ? args.widget.slice(0, 120) : "";
  const wanted = widget.trim().toLowerCase();
  const found = Object.entries(readRuntime().overlays).find(
    ([id, o]) => id === widget || (wanted !== "" && o.name.trim().toLowerCase() === wanted));
  if (!found) throw new Error(`No widget called "${widget}" in your library (use it once, then plugins can show it).`);
  let piece: { doc: OverlayDoc; values: Record<string, unknown> } | null = null;
  for (const s of sourcesInUse) piece ??= s.firstPiece?.(found[0]) ?? null;
  if (!piece) throw new Error("That item has nothing to show.");
  const vars = args.vars && typeof args.vars === "object" && !Array.isArray(args.vars) ? (args.vars as Record<string, unknown>) : {};
  return sendPluginEffect({
    kind: "spawn", doc: piece.doc, values: { ...piece.values, ...vars }, seconds: fraction(args.seconds, 8),
    x: fraction(args.x, 0.5), y: fraction(args.y, 0.5), scale: fraction(args.scale, 1),
  });
}

/** For tests: a new page load. */
export function resetOverlayFrameForTests(): void {
  holds = 0;
  pluginValues = {};
  pluginsHeard = new Set();
  betaValues = NO_BETA;
  liveCaption = null;
  testAlerts = [];
  sourcesInUse = [];
}

/** Something the live data is built from changed (a widget started, a goal moved). */
export function liveChanged() {
  feed?.changed();
}

export async function stopAllOverlays(): Promise<void> {
  for (const [id, o] of Object.entries(readRuntime().overlays)) if (o.running) await stopOverlay(id);
  await invoke("overlay_clear").catch(() => {});
  feed?.forget();
}

export function startOverlayFrame(sources: readonly OverlaySource[]): () => void {
  const goals = (): Goals => Object.assign({}, ...sources.map((s) => s.goals()));
  const f = new LiveFeed(
    () => {
      const now = Date.now();
      return buildLive(useLive.getState(), now, goals(), currentTestAlerts(now), pluginValues, betaValues, liveCaption,
        useActivity.getState().events);
    },
    anyRunning,
    (payload) => invoke("overlay_live", { payload }),
  );
  feed = f;
  sourcesInUse = sources;
  // The tier first, so that the overlays started again draw as much as this computer takes.
  if (useApp.getState().auth.status === "signed_in")
    void refreshTier()
      .then(() => Promise.all(sources.map((s) => s.restart().catch(() => {}))))
      .then((all) => {
        for (const text of all.flat()) if (text) showToast({ text, kind: "warning", ms: Infinity });
        f.changed();
      });
  f.changed();
  let refreshing = false;
  const every = window.setInterval(() => {
    if (refreshing || useApp.getState().auth.status !== "signed_in") return;
    refreshing = true;
    void Promise.all(sources.map((s) => s.refresh?.().catch(() => [] as string[]) ?? []))
      .then((all) => {
        for (const text of all.flat()) showToast({ text, kind: "warning", ms: Infinity });
        f.changed();
      })
      .finally(() => (refreshing = false));
  }, OVERLAY_REFRESH_MS);
  const unfollow = sources.map((s) => s.follow?.() ?? (() => {}));
  const offLive = useLive.subscribe(() => f.changed());
  const offActivity = useActivity.subscribe(() => f.changed());
  const offApp = useApp.subscribe((s, prev) => {
    if (prev.auth.status === "signed_in" && s.auth.status === "signed_out") void stopAllOverlays();
  });
  return () => {
    window.clearInterval(every);
    for (const u of unfollow) u();
    offLive();
    offActivity();
    offApp();
    f.stop();
    if (feed === f) feed = null;
    if (sourcesInUse === sources) sourcesInUse = [];
  };
}
