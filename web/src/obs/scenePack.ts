/*
 * A scene pack's content, built from OBS and put back into it through `obs_request`: the
 * scenes in OBS's order, each with its items bottom first (source, shown or hidden, place),
 * and the inputs those items show, with their kind and settings. The app's own overlays
 * ("Tessoray: " names) are left out: "Add to OBS" places them, with addresses of this run.
 */
import { invoke } from "../bridge";

export const PACK_FORMAT = "tessoray-obs-scenes";
export const OWN_OVERLAY_PREFIX = "Tessoray: ";

export interface PackItem {
  source: string;
  enabled: boolean;
  /** The item shows another scene of the pack (or of OBS), not an input. */
  scene?: boolean;
  transform?: Record<string, unknown>;
}
export interface PackScene {
  name: string;
  items: PackItem[];
}
export interface PackInput {
  name: string;
  kind: string;
  settings: Record<string, unknown>;
}
export interface ScenePack {
  format: typeof PACK_FORMAT;
  version: 1;
  scenes: PackScene[];
  inputs: PackInput[];
}

/** One request through the core's guarded relay. */
export type Ask = (kind: string, data?: Record<string, unknown>) => Promise<unknown>;
export const askObs: Ask = (kind, data) => invoke("obs_request", { kind, data: data ?? null });

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

/** OBS's scene list, top first (OBS numbers them bottom first). */
export async function sceneNames(ask: Ask): Promise<string[]> {
  const scenes = list(obj(await ask("GetSceneList")).scenes)
    .map(obj)
    .filter((s) => text(s.sceneName) !== null);
  scenes.sort((a, b) => Number(b.sceneIndex ?? 0) - Number(a.sceneIndex ?? 0));
  return scenes.map((s) => s.sceneName as string);
}

/** The parts of an item's place that OBS takes back (the sizes it reports are its own). */
const TRANSFORM_KEYS = [
  "positionX", "positionY", "rotation", "scaleX", "scaleY", "alignment",
  "cropLeft", "cropRight", "cropTop", "cropBottom", "boundsType", "boundsAlignment", "boundsWidth", "boundsHeight",
];
const BOUNDS_KEYS = new Set(["boundsAlignment", "boundsWidth", "boundsHeight"]);

export function placeOf(transform: unknown): Record<string, unknown> | undefined {
  const t = obj(transform);
  const bounded = typeof t.boundsType === "string" && t.boundsType !== "OBS_BOUNDS_NONE";
  const out: Obj = {};
  for (const k of TRANSFORM_KEYS) {
    if (!(k in t) || (BOUNDS_KEYS.has(k) && !bounded)) continue;
    out[k] = t[k];
  }
  return Object.keys(out).length ? out : undefined;
}

/** Reads `scenes` (all of OBS's when none are named) and the inputs they show. */
export async function buildPack(ask: Ask, only?: string[]): Promise<ScenePack> {
  const all = await sceneNames(ask);
  const names = only ? all.filter((n) => only.includes(n)) : all;
  const scenes: PackScene[] = [];
  const inputNames: string[] = [];
  for (const name of names) {
    const items: PackItem[] = [];
    for (const raw of list(obj(await ask("GetSceneItemList", { sceneName: name })).sceneItems)) {
      const it = obj(raw);
      const source = text(it.sourceName);
      if (!source || source.startsWith(OWN_OVERLAY_PREFIX)) continue;
      const isScene = it.sourceType === "OBS_SOURCE_TYPE_SCENE";
      const item: PackItem = { source, enabled: it.sceneItemEnabled !== false };
      if (isScene) item.scene = true;
      const place = placeOf(it.sceneItemTransform);
      if (place) item.transform = place;
      items.push(item);
      if (!isScene && !inputNames.includes(source)) inputNames.push(source);
    }
    scenes.push({ name, items });
  }
  const inputs: PackInput[] = [];
  for (const name of inputNames) {
    const answer = obj(await ask("GetInputSettings", { inputName: name }));
    inputs.push({ name, kind: text(answer.inputKind) ?? "", settings: obj(answer.inputSettings) });
  }
  return { format: PACK_FORMAT, version: 1, scenes, inputs };
}

/** The pack in a text, or the sentence why it isn't one the page can put into OBS. */
export function readPack(content: string): ScenePack | string {
  let v: unknown;
  try {
    v = JSON.parse(content);
  } catch {
    return "That scene pack can't be read.";
  }
  const o = obj(v);
  if (o.format !== PACK_FORMAT || !Array.isArray(o.scenes)) return "That scene pack can't be read.";
  const scenes: PackScene[] = [];
  for (const s of o.scenes.map(obj)) {
    const name = text(s.name);
    if (!name) continue;
    const items = list(s.items)
      .map(obj)
      .filter((i) => text(i.source) !== null)
      .map((i) => {
        const item: PackItem = { source: i.source as string, enabled: i.enabled !== false };
        if (i.scene === true) item.scene = true;
        const place = placeOf(i.transform);
        if (place) item.transform = place;
        return item;
      });
    scenes.push({ name, items });
  }
  const inputs = list(o.inputs)
    .map(obj)
    .filter((i) => text(i.name) !== null && text(i.kind) !== null)
    .map((i) => ({ name: i.name as string, kind: i.kind as string, settings: obj(i.settings) }));
  return { format: PACK_FORMAT, version: 1, scenes, inputs };
}

export interface PutResult {
  added: string[];
  /** Scenes OBS already had: left as they are. */
  kept: string[];
  sources: number;
  /** New sources whose pack settings OBS didn't get: the streamer sets them up in OBS. */
  toSetUp: string[];
}

/**
 * Makes the pack's scenes that OBS doesn't have, with their items bottom first: an input OBS
 * has already is shown as it is, a missing one is made of the pack's kind (with OBS's own
 * settings). Scenes OBS has already are left alone. Every scene is made before any item, so an item may show another scene.
 */
export async function putPack(ask: Ask, pack: ScenePack): Promise<PutResult> {
  const have = new Set(await sceneNames(ask));
  const inputs = new Set(
    list(obj(await ask("GetInputList")).inputs)
      .map((i) => text(obj(i).inputName))
      .filter((n): n is string => n !== null),
  );
  const defs = new Map(pack.inputs.map((i) => [i.name, i]));
  const result: PutResult = { added: [], kept: [], sources: 0, toSetUp: [] };
  const fresh: PackScene[] = [];
  for (const scene of pack.scenes) {
    if (have.has(scene.name)) {
      result.kept.push(scene.name);
      continue;
    }
    await ask("CreateScene", { sceneName: scene.name });
    have.add(scene.name);
    result.added.push(scene.name);
    fresh.push(scene);
  }
  for (const scene of fresh) {
    for (const item of scene.items) {
      const def = item.scene ? undefined : defs.get(item.source);
      let answer: unknown;
      if (item.scene ? have.has(item.source) : inputs.has(item.source)) {
        answer = await ask("CreateSceneItem", { sceneName: scene.name, sourceName: item.source, sceneItemEnabled: item.enabled });
      } else if (def) {
        // Without its settings: the core passes a new input's settings only for the app's own
        // overlays, so that no file can make OBS load another file or page.
        answer = await ask("CreateInput", {
          sceneName: scene.name,
          inputName: def.name,
          inputKind: def.kind,
          sceneItemEnabled: item.enabled,
        });
        inputs.add(def.name);
        result.sources++;
        if (Object.keys(def.settings).length) result.toSetUp.push(def.name);
      } else {
        continue; // neither in OBS nor in the pack
      }
      const id = obj(answer).sceneItemId;
      if (item.transform && typeof id === "number")
        await ask("SetSceneItemTransform", { sceneName: scene.name, sceneItemId: id, sceneItemTransform: item.transform });
    }
  }
  return result;
}

/** What putting a pack into OBS did, in one or two sentences. */
export function putSummary(r: PutResult): string {
  const scenes = (n: number) => (n === 1 ? "1 scene" : `${n} scenes`);
  const sources = r.sources === 1 ? "1 new source" : `${r.sources} new sources`;
  const parts: string[] = [];
  if (r.added.length) parts.push(`Added ${scenes(r.added.length)} to OBS (${r.added.join(", ")}) with ${sources}.`);
  else parts.push("Nothing was added to OBS.");
  if (r.kept.length) parts.push(`OBS already has ${r.kept.join(", ")}, so ${r.kept.length === 1 ? "it was" : "they were"} left as ${r.kept.length === 1 ? "it is" : "they are"}.`);
  if (r.toSetUp.length)
    parts.push(`New sources start with OBS's own settings: set up ${r.toSetUp.join(", ")} in OBS.`);
  return parts.join(" ");
}
