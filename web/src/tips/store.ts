// Tips from Streamlabs and StreamElements: the services' link status as the core reports it,
// and the tips the core hands the main window, kept (the 50 newest) for plugins and announced
// to them as "donations.tip" while fresh.
import { create } from "zustand";
import { addActivity } from "../activity";
import { Subscriptions, failureText, invoke, quietly } from "../bridge";
import { pageStorage } from "../storage/keys";

export type TipSource = "streamlabs" | "streamelements";
export const TIP_SERVICES: ReadonlyArray<{ id: TipSource; label: string; token: string; where: string }> = [
  { id: "streamlabs", label: "Streamlabs", token: "Socket API token", where: "Streamlabs, Settings, API Settings, API Tokens" },
  { id: "streamelements", label: "StreamElements", token: "JWT token", where: "StreamElements, your account, Channels, Show secrets" },
];

export interface SourceStatus { source: TipSource; linked: boolean; status: string; error: string | null }
export interface Tip {
  source: string;
  id: string;
  name: string;
  amount: { value: number; currency: string } | null;
  message: string;
  ts: number;
}

export const TIPS_KEY = "tyx.tips.v1";
const KEEP = 50;
const SEEN = 400;
/** A tip older than this is history: it is kept, but no longer announced. */
export const FRESH_MS = 600_000;
const SOURCES = new Set(["streamlabs", "streamelements", "kofi"]);
// Defined before the store, which reads the kept tips as it is made.
const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
// Control and direction-changing characters.
const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;

interface TipsState {
  sources: SourceStatus[];
  loaded: boolean;
  error: string | null;
  recent: Tip[];
  seen: string[];
  /** Where each signed-in user's Ko-fi history was read up to, by user id. */
  cursors: Record<string, string>;
  kofi: KofiStatus;
}

export interface KofiStatus { loaded: boolean; linked: boolean; error: string | null }
const KOFI_UNKNOWN: KofiStatus = { loaded: false, linked: false, error: null };

const OFF: SourceStatus[] = TIP_SERVICES.map((s) => ({ source: s.id, linked: false, status: "off", error: null }));

export const useTips = create<TipsState>(() => ({ sources: OFF, loaded: false, error: null, kofi: KOFI_UNKNOWN, ...readKept() }));

export function resetTipsForTests(): void {
  useTips.setState({ sources: OFF, loaded: false, error: null, kofi: KOFI_UNKNOWN, ...readKept() });
}

function readKept(): { recent: Tip[]; seen: string[]; cursors: Record<string, string> } {
  try {
    const v = JSON.parse(pageStorage()?.getItem(TIPS_KEY) ?? "null") as { recent?: unknown; seen?: unknown; cursors?: unknown } | null;
    const recent = Array.isArray(v?.recent) ? v!.recent.map((t) => readTip(t, Date.now())).filter((t): t is Tip => t !== null) : [];
    const seen = Array.isArray(v?.seen) ? v!.seen.filter((s): s is string => typeof s === "string").slice(-SEEN) : [];
    const cursors = Object.fromEntries(Object.entries(obj(v?.cursors)).filter((e): e is [string, string] => typeof e[1] === "string"));
    return { recent: recent.slice(0, KEEP), seen, cursors };
  } catch {
    return { recent: [], seen: [], cursors: {} };
  }
}

/** Writes the tips, the seen ids and the cursors to "tyx.tips.v1". */
export function keepTips(): void {
  const { recent, seen, cursors } = useTips.getState();
  try {
    pageStorage()?.setItem(TIPS_KEY, JSON.stringify({ recent, seen, cursors }));
  } catch {
    // a full storage only loses the list after a restart
  }
}


/** A tip as the pages keep it, or null when it can't be one. */
export function readTip(v: unknown, now: number): Tip | null {
  const t = obj(v);
  if (typeof t.source !== "string" || !SOURCES.has(t.source)) return null;
  const id = (typeof t.id === "string" ? t.id : "").replace(HIDDEN, "").trim().slice(0, 120);
  if (!id) return null;
  const name = (typeof t.name === "string" ? t.name : "").replace(/[\r\n]+/g, " ").slice(0, 60);
  const a = obj(t.amount);
  const currency = typeof a.currency === "string" ? a.currency.toUpperCase() : "";
  const amount =
    typeof a.value === "number" && Number.isFinite(a.value) && a.value >= 0 && /^[A-Z]{3}$/.test(currency)
      ? { value: a.value, currency }
      : null;
  const ts = typeof t.ts === "number" && t.ts > 0 && t.ts <= now ? t.ts : now;
  return { source: t.source, id, name: name || "Someone", amount, message: (typeof t.message === "string" ? t.message : "").slice(0, 500), ts };
}

function sendRecent(): void {
  quietly(invoke("plugin_set_data", { kind: "donations", value: useTips.getState().recent }));
}

export const SOURCE_NAMES: Record<string, string> = { streamlabs: "Streamlabs", streamelements: "StreamElements", kofi: "Ko-fi" };

/** Lists a new tip; null when it can't be one or was seen before. Sends nothing. */
function listTip(payload: unknown, now: number): Tip | null {
  const tip = readTip(payload, now);
  if (!tip) return null;
  const key = `${tip.source}:${tip.id}`;
  const { recent, seen } = useTips.getState();
  if (seen.includes(key)) return null;
  const others = recent.filter((t) => `${t.source}:${t.id}` !== key);
  const next = [tip, ...others].sort((x, y) => y.ts - x.ts).slice(0, KEEP);
  useTips.setState({ recent: next, seen: [...seen, key].slice(-SEEN) });
  return tip;
}

/** A tip that happened: an activity event, and while fresh "donations.tip" for plugins. */
function announce(tip: Tip, now: number): void {
  const fresh = now - tip.ts <= FRESH_MS;
  addActivity([{
    id: `tip:${tip.source}:${tip.id}`, ts: fresh ? now : tip.ts, type: "superchat", name: tip.name, amount: tip.amount,
    text: tip.message, detail: SOURCE_NAMES[tip.source], simulated: false,
  }]);
  if (fresh) quietly(invoke("plugin_emit", { event: "donations.tip", payload: tip }));
}

/**
 * Takes tips in the order given. History (the first read of an account's past tips) is listed
 * only; other new tips are also announced. "donations" goes out again when any was new.
 */
export function takeTips(payloads: readonly unknown[], opts: { history?: boolean; now?: number } = {}): Tip[] {
  const now = opts.now ?? Date.now();
  const taken = payloads.map((p) => listTip(p, now)).filter((t): t is Tip => t !== null);
  if (!taken.length) return taken;
  keepTips();
  sendRecent();
  if (!opts.history) for (const t of taken) announce(t, now);
  return taken;
}

/** "donations://tip": a new tip joins the newest and is announced. Null when dropped. */
export function takeTip(payload: unknown, now = Date.now()): Tip | null {
  return takeTips([payload], { now })[0] ?? null;
}

function readStatus(v: unknown): SourceStatus[] {
  if (!Array.isArray(v)) return OFF;
  return TIP_SERVICES.map((s) => {
    const e = obj(v.find((x) => obj(x).source === s.id));
    return {
      source: s.id, linked: e.linked === true, status: typeof e.status === "string" ? e.status : "off",
      error: typeof e.error === "string" ? e.error : null,
    };
  });
}

/** "donations://changed" or an answer of the donation commands. */
export function takeStatus(v: unknown): void {
  useTips.setState({ sources: readStatus(v), loaded: true, error: null });
}

export async function loadTipSources(): Promise<void> {
  try {
    takeStatus(await invoke("donations_info"));
  } catch (e) {
    useTips.setState({ loaded: true, error: failureText(e) });
  }
}

/** Links a service with its token; the core's sentence when it refuses. */
export async function linkTips(source: TipSource, token: string): Promise<string | null> {
  try {
    takeStatus(await invoke("donations_connect", { source, token }));
    return null;
  } catch (e) {
    return failureText(e);
  }
}

export async function unlinkTips(source: TipSource): Promise<string | null> {
  try {
    takeStatus(await invoke("donations_disconnect", { source }));
    return null;
  } catch (e) {
    return failureText(e);
  }
}

/** The main window's part: every tip from the core, and the list plugins read from the start. */
export async function startTips(subs: Subscriptions): Promise<void> {
  sendRecent();
  await subs.add("donations://tip", (e) => void takeTip(e.payload));
}

/** The cards' part: the status as it changes, asked for once the subscription is in place. */
export async function followTipSources(subs: Subscriptions): Promise<void> {
  await subs.add("donations://changed", (e) => takeStatus(e.payload));
  if (!subs.isClosed) await loadTipSources();
}

/** The sentence under a service's name. */
export function statusLine(s: SourceStatus): string {
  if (s.status === "error") return s.error ?? "It stopped.";
  if (s.status === "connected") return "Linked: tips arrive as they come.";
  if (s.status === "connecting") return "Connecting…";
  return s.linked ? "Linked, not connected." : "Not linked.";
}
