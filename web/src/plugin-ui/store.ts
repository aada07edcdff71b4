// The surfaces plugins have drawn, as this window knows them: one per plugin and target, kept
// from "plugin://ui" and seeded by `plugin_ui_snapshot`. A null tree ends a surface.
import { create } from "zustand";
import { isObject, type Json } from "./safe";

export interface Surface {
  plugin: string;
  target: string;
  tree: Json;
  meta: Json;
  /** Arrival order, so that dialogs queue oldest first. */
  seq: number;
}

interface SurfaceStore {
  surfaces: Record<string, Surface>;
}

export const useSurfaces = create<SurfaceStore>(() => ({ surfaces: {} }));

let nextSeq = 1;
/** Keys that an event has touched since the subscription was made: a snapshot never overrides them. */
let touched = new Set<string>();

export const surfaceKey = (plugin: string, target: string) => plugin + "\u0000" + target;

/** Reads one payload of "plugin://ui" or one record of the snapshot; null when it isn't one. */
export function readSurfaceEvent(p: unknown): { plugin: string; target: string; tree: Json; meta: Json } | null {
  if (!isObject(p) || typeof p.plugin !== "string" || typeof p.target !== "string") return null;
  const tree = (p.tree ?? null) as Json;
  const meta = (p.meta ?? null) as Json;
  return { plugin: p.plugin, target: p.target, tree, meta };
}

function put(surfaces: Record<string, Surface>, e: { plugin: string; target: string; tree: Json; meta: Json }) {
  const key = surfaceKey(e.plugin, e.target);
  if (e.tree === null) {
    delete surfaces[key];
    return;
  }
  const seq = surfaces[key]?.seq ?? nextSeq++;
  surfaces[key] = { plugin: e.plugin, target: e.target, tree: e.tree, meta: e.meta, seq };
}

/** Applies one "plugin://ui" event. `only` keeps the events of one plugin (a plugin window's own). */
export function applySurfaceEvent(payload: unknown, only?: string): void {
  const e = readSurfaceEvent(payload);
  if (!e || (only !== undefined && e.plugin !== only)) return;
  touched.add(surfaceKey(e.plugin, e.target));
  useSurfaces.setState((s) => {
    const surfaces = { ...s.surfaces };
    put(surfaces, e);
    return { surfaces };
  });
}

/**
 * Seeds the store from `plugin_ui_snapshot`. The subscription came first, so an event received
 * meanwhile is newer than the snapshot (the core announces a drawing before storing it): those
 * surfaces keep what the event said.
 */
export function applySnapshot(list: unknown, only?: string): void {
  if (!Array.isArray(list)) return;
  useSurfaces.setState((s) => {
    const surfaces = { ...s.surfaces };
    for (const item of list) {
      const e = readSurfaceEvent(item);
      if (!e || (only !== undefined && e.plugin !== only)) continue;
      if (touched.has(surfaceKey(e.plugin, e.target))) continue;
      put(surfaces, e);
    }
    return { surfaces };
  });
}

/** Takes a surface away at once (a dialog the user answered), before the core says so. */
export function dropSurface(plugin: string, target: string): void {
  useSurfaces.setState((s) => {
    const key = surfaceKey(plugin, target);
    if (!(key in s.surfaces)) return s;
    const surfaces = { ...s.surfaces };
    delete surfaces[key];
    return { surfaces };
  });
}

/** Forgets everything (a new subscription starts from its own snapshot). */
export function resetSurfaces(): void {
  touched = new Set();
  useSurfaces.setState({ surfaces: {} });
}

/** Surfaces by plugin id, then target, as the core orders them. */
export function sortedSurfaces(all: Record<string, Surface>, test: (s: Surface) => boolean): Surface[] {
  return Object.values(all)
    .filter(test)
    .sort((a, b) => (a.plugin === b.plugin ? cmp(a.target, b.target) : cmp(a.plugin, b.plugin)));
}

const cmp = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

/** A meta member as text, or null. */
export function metaText(meta: Json, key: string): string | null {
  if (!isObject(meta)) return null;
  const v = meta[key];
  return typeof v === "string" ? v : null;
}
