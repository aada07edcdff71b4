// Cloud overlays and themes: the catalogue, a preview, the user's own copy (a fork), and the
// copies in use. A copy is published piece by piece (a theme has one piece per member) and placed
// into OBS; while it runs the frame fetches its documents again and republishes what changed, and
// stops a copy the service no longer gives (403 or 404).
import { ApiError, apiRequest, withQuery } from "../bridge/api";
import { failureText, invoke } from "../bridge";
import { useObs } from "../obs/store";
import { hostAddress, overlayBase, placeInObs, readRuntime, removeFromObs, startOverlay, stopOverlay } from "../overlays/runtime";
import { TIER_PERF, currentTier } from "../overlays/tier";
import { isObj, isOverlayDoc, type OverlayDoc } from "../overlay-host/payload";
import type { OverlaySource } from "../overlays/frame";
import { pageStorage } from "../storage/keys";

export const COPIES_KEY = "tyx.cloudOverlays.v1";
export const GONE_SUFFIX = " isn't available any more, so it was stopped.";
export const NOT_ADDED = "OBS didn't add it.";
export const REFRESH_EVERY_MS = 300_000;

export type CloudKind = "overlay" | "theme";
export interface CatalogItem { id: string; kind: CloudKind; name: string; category: string; description: string; picture: string }
export interface Piece { name: string; asset: string }
export interface CloudCopy { id: string; from: string; kind: CloudKind; name: string; pieces: Piece[] }
export interface Preview { item: CatalogItem; pieces: { name: string; width: number; height: number }[] }

const text = (v: unknown, max: number) => (typeof v === "string" ? v.slice(0, max) : "");
const ID = /^[A-Za-z0-9_-]{1,80}$/;
const picture = (v: unknown) => (typeof v === "string" && /^(https:\/\/|http:\/\/127\.0\.0\.1:)/.test(v) ? v : "");

export function checkCatalogItem(v: unknown): CatalogItem | null {
  if (!isObj(v) || typeof v.id !== "string" || !ID.test(v.id) || typeof v.name !== "string") return null;
  if (v.kind !== "overlay" && v.kind !== "theme") return null;
  return {
    id: v.id, kind: v.kind, name: v.name.slice(0, 80), category: text(v.category, 40),
    description: text(v.description, 300), picture: picture(v.picture),
  };
}

export function checkCopy(v: unknown): CloudCopy | null {
  if (!isObj(v) || typeof v.id !== "string" || !ID.test(v.id) || typeof v.name !== "string") return null;
  if (v.kind !== "overlay" && v.kind !== "theme") return null;
  const pieces = (Array.isArray(v.pieces) ? v.pieces : [])
    .filter((p): p is Record<string, unknown> => isObj(p) && typeof p.asset === "string" && ID.test(p.asset))
    .slice(0, 12)
    .map((p, i) => ({ name: text(p.name, 80) || `${String(v.name)} ${i + 1}`, asset: p.asset as string }));
  if (!pieces.length) return null;
  return { id: v.id, from: text(v.from, 80), kind: v.kind, name: v.name.slice(0, 80), pieces };
}

// ---- The catalogue ---------------------------------------------------------------------------

export async function searchCatalog(q: { category?: string; q?: string; offset?: number; limit?: number }): Promise<{ items: CatalogItem[]; total: number }> {
  const v = await apiRequest("GET", withQuery("/api/v1/catalog/overlays", { category: q.category, q: q.q, offset: q.offset, limit: q.limit }));
  const items = (isObj(v) && Array.isArray(v.items) ? v.items : []).map(checkCatalogItem).filter((x): x is CatalogItem => x !== null);
  return { items, total: isObj(v) && typeof v.total === "number" ? v.total : items.length };
}

export async function previewItem(id: string): Promise<Preview> {
  const v = await apiRequest("GET", `/api/v1/market/${encodeURIComponent(id)}/preview`);
  const item = isObj(v) ? checkCatalogItem(v.item) : null;
  if (!item) throw new Error("The preview couldn't be read.");
  const pieces = (isObj(v) && Array.isArray(v.pieces) ? v.pieces : []).filter(isObj).slice(0, 12).map((p) => ({
    name: text(p.name, 80), width: typeof p.width === "number" ? Math.round(p.width) : 0, height: typeof p.height === "number" ? Math.round(p.height) : 0,
  }));
  return { item, pieces };
}

// ---- The user's copies -----------------------------------------------------------------------

export function readCopies(storage = pageStorage()): Record<string, CloudCopy> {
  try {
    const v = JSON.parse(storage?.getItem(COPIES_KEY) ?? "null") as unknown;
    const out: Record<string, CloudCopy> = {};
    if (isObj(v) && isObj(v.copies))
      for (const c of Object.values(v.copies)) {
        const ok = checkCopy(c);
        if (ok) out[ok.id] = ok;
      }
    return out;
  } catch {
    return {};
  }
}

function writeCopies(all: Record<string, CloudCopy>) {
  try {
    pageStorage()?.setItem(COPIES_KEY, JSON.stringify({ copies: all }));
  } catch {
    /* kept for this session only */
  }
}

/** Makes the user's own copy of a catalogue overlay or theme; answers it. */
export async function forkOverlay(item: CatalogItem): Promise<CloudCopy> {
  const v = await apiRequest("POST", "/api/v1/overlays/fork", { id: item.id });
  const copy = checkCopy(isObj(v) ? v.overlay : null);
  if (!copy) throw new Error("The service's copy of it couldn't be read.");
  writeCopies({ ...readCopies(), [copy.id]: copy });
  return copy;
}

const pieceId = (copy: string, i: number) => `cloud:${copy}/${i}`;

/** The pieces' documents, as the service has them now. */
async function fetchDocs(c: CloudCopy): Promise<OverlayDoc[]> {
  const docs: OverlayDoc[] = [];
  for (const p of c.pieces) {
    const v = await apiRequest("GET", `/api/v1/assets/${encodeURIComponent(p.asset)}/content`);
    const doc = isObj(v) ? v.doc : null;
    if (!isOverlayDoc(doc)) throw new Error(`${p.name} isn't an overlay this version of Tessoray can show.`);
    docs.push(doc);
  }
  return docs;
}

/** The values a document's settings declare as their defaults; pictures and settings without one are left out. */
function defaults(doc: OverlayDoc): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const s of doc.settings ?? [])
    if (typeof s.key === "string" && s.type !== "picture" && s.type !== "image" && s.default !== undefined && s.default !== null) out[s.key] = s.default;
  return out;
}

// What each running copy last published, so a refresh republishes only a change.
const published = new Map<string, { docs: OverlayDoc[]; text: string }>();
// One operation after another per copy.
const chains = new Map<string, Promise<unknown>>();
function inChain<T>(id: string, op: () => Promise<T>): Promise<T> {
  const next = (chains.get(id) ?? Promise.resolve()).then(op, op);
  chains.set(id, next.catch(() => {}));
  return next;
}

export const isRunning = (c: CloudCopy) => c.pieces.some((_, i) => readRuntime().overlays[pieceId(c.id, i)]?.running);

async function publishPieces(c: CloudCopy, docs: OverlayDoc[]): Promise<string | null> {
  const perf = TIER_PERF[currentTier()];
  for (let i = 0; i < c.pieces.length; i++) {
    const failed = await startOverlay(pieceId(c.id, i), c.pieces[i].name, (_base, since) => ({
      v: 1, name: c.pieces[i].name, doc: docs[i], values: defaults(docs[i]), images: {}, since, perf,
    }));
    if (failed) {
      for (let j = 0; j < i; j++) await stopOverlay(pieceId(c.id, j));
      return failed;
    }
  }
  return null;
}

const themeScene = (c: CloudCopy, p: Piece) => `${c.name}: ${p.name}`;

/** Places every piece into OBS; answers the sentences of what OBS refused, one per piece. */
async function place(c: CloudCopy, docs: OverlayDoc[]): Promise<string[]> {
  const obs = useObs.getState().state;
  if (obs?.status !== "connected") return [];
  const base = await overlayBase();
  const perf = TIER_PERF[currentTier()];
  const out: string[] = [];
  for (let i = 0; i < c.pieces.length; i++) {
    const token = readRuntime().overlays[pieceId(c.id, i)]?.token;
    if (!token) continue;
    let scene = obs.currentScene;
    if (c.kind === "theme") {
      // A theme's members each get a scene of their own, made once.
      scene = themeScene(c, c.pieces[i]);
      await invoke("obs_request", { kind: "CreateScene", data: { sceneName: scene } }).catch(() => {});
    }
    const failed = await placeInObs({
      name: c.pieces[i].name, address: hostAddress(base, token, true), width: docs[i].canvas.width,
      height: docs[i].canvas.height, fps: perf.fps, shutdownWhenHidden: perf.quality.still,
    }, scene);
    if (failed) out.push(c.kind !== "theme" && !scene ? failed : `${c.pieces[i].name}: ${NOT_ADDED}`);
  }
  return out;
}

/** Starts a copy: publishes every piece, then places it into OBS. Answers null, or what to show. */
export function startCopy(id: string): Promise<string | null> {
  return inChain(id, async () => {
    const c = readCopies()[id];
    if (!c) return "That overlay isn't in your library any more.";
    let docs: OverlayDoc[];
    try {
      docs = await fetchDocs(c);
    } catch (e) {
      return gone(e) ? await stopGone(c) : failureText(e, "That couldn't be started.");
    }
    const failed = await publishPieces(c, docs);
    if (failed) return failed;
    published.set(id, { docs, text: JSON.stringify(docs) });
    const refused = await place(c, docs).catch((e: unknown) => [failureText(e, "OBS didn't take it.")]);
    return refused.length ? refused.join(" ") : null;
  });
}

async function unplace(c: CloudCopy) {
  if (useObs.getState().state?.status !== "connected") return;
  for (const p of c.pieces) await removeFromObs(p.name);
  if (c.kind === "theme")
    for (const p of c.pieces) await invoke("obs_request", { kind: "RemoveScene", data: { sceneName: themeScene(c, p) } }).catch(() => {});
}

async function stopNow(c: CloudCopy) {
  for (let i = 0; i < c.pieces.length; i++) await stopOverlay(pieceId(c.id, i));
  published.delete(c.id);
  await unplace(c);
}

export function stopCopy(id: string): Promise<void> {
  return inChain(id, async () => {
    const c = readCopies()[id];
    if (c) await stopNow(c);
  });
}

const gone = (e: unknown) => e instanceof ApiError && (e.status === 403 || e.status === 404);

async function stopGone(c: CloudCopy): Promise<string> {
  await stopNow(c);
  return c.name + GONE_SUFFIX;
}

/**
 * Fetches every running copy again: a changed document is republished and placed again, a copy
 * the service no longer gives is stopped. Answers the sentences to show; other failures (offline)
 * leave the copy as it was until the next time.
 */
export async function refreshCopies(): Promise<string[]> {
  const out: string[] = [];
  await Promise.all(Object.values(readCopies()).filter(isRunning).map((c) => inChain(c.id, async () => {
    let docs: OverlayDoc[];
    try {
      docs = await fetchDocs(c);
    } catch (e) {
      if (gone(e)) out.push(await stopGone(c));
      return;
    }
    const t = JSON.stringify(docs);
    if (published.get(c.id)?.text === t) return;
    if (await publishPieces(c, docs)) return;
    published.set(c.id, { docs, text: t });
    out.push(...(await place(c, docs).catch(() => [])));
  })));
  return out;
}

/** The copies as the frame's overlays see them. */
export const cloudOverlays: OverlaySource = {
  // Only a copy the service no longer gives is worth a word when the app starts.
  async restart() {
    const out: string[] = [];
    for (const c of Object.values(readCopies()))
      if (isRunning(c)) {
        const said = await startCopy(c.id);
        if (said?.endsWith(GONE_SUFFIX)) out.push(said);
      }
    return out;
  },
  goals: () => ({}),
  refresh: refreshCopies,
  firstPiece(id) {
    const m = /^cloud:(.+)\/(\d+)$/.exec(id);
    const doc = m ? published.get(m[1])?.docs[Number(m[2])] : undefined;
    return doc ? { doc, values: defaults(doc) } : null;
  },
  // OBS connecting places every running copy again.
  follow: () =>
    useObs.subscribe((s, prev) => {
      if (s.state?.status !== "connected" || prev.state?.status === "connected") return;
      for (const c of Object.values(readCopies())) {
        const p = published.get(c.id);
        if (p && isRunning(c)) void inChain(c.id, () => place(c, p.docs)).catch(() => {});
      }
    }),
};

export function resetCloudOverlaysForTests(): void {
  published.clear();
  chains.clear();
}
