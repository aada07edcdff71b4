// The cloud copy: the keys that follow the user to another computer, sent to and taken from the
// account's "/api/v1/sync". Taking the copy replaces those keys whole (the cloud's value wins for
// each key it holds) after the mirror has written what it still owed, then the page reloads.
import { apiRequest } from "../bridge/api";
import { failureText } from "../bridge";
import { flushMirror } from "../storage/page";
import { pageStorage, storageKeys } from "../storage/keys";

export const CLOUD_KEY = "tyx.cloud.v1";
const FIXED = new Set([
  "tyx.chat-actions", "tyx.chat-action-counters", "tyx.widgets", "tyx.widget.picture", "tyx.goals.v1", "tyx.autopilot.v1",
  "tyx.streams.v1", "tyx.reports.v1", "tyx.money", "tyx.ai.v1", "tyx.lists", "tyx.chatview", "tyx.theme",
]);
const STAYS = new Set(["tyx.beta.remote.v1", "tyx.beta.hotkeys.v1"]);

export function isSynced(key: string): boolean {
  if (FIXED.has(key)) return true;
  return key.startsWith("tyx.beta.") && !STAYS.has(key) && !key.endsWith(" (damaged)");
}

const STREAMS = "tyx.streams.v1";

/** The stream history without the stream in progress, which stays on this computer. */
function withoutLive(text: string): string | null {
  try {
    const v = JSON.parse(text) as { state?: Record<string, unknown> };
    if (!v || typeof v !== "object" || !v.state || typeof v.state !== "object") return null;
    const state = { ...v.state };
    delete state.live;
    return JSON.stringify({ ...v, state });
  } catch {
    return null;
  }
}

export function collect(storage: Storage | null): Record<string, string> {
  const out: Record<string, string> = {};
  for (const k of storageKeys(storage ?? ({ length: 0 } as Storage)) ?? []) {
    if (!isSynced(k)) continue;
    const text = storage?.getItem(k);
    if (text === null || text === undefined) continue;
    if (k === STREAMS) {
      const t = withoutLive(text);
      if (t !== null) out[k] = t;
    } else out[k] = text;
  }
  return out;
}

/** Writes the cloud's values: only synced keys, and this computer's stream in progress kept. */
export function apply(storage: Storage, data: Record<string, unknown>): number {
  let n = 0;
  for (const [k, v] of Object.entries(data)) {
    if (!isSynced(k) || typeof v !== "string") continue;
    let text = v;
    if (k === STREAMS) {
      try {
        const local = JSON.parse(storage.getItem(STREAMS) ?? "null") as { state?: { live?: unknown } } | null;
        const cloud = JSON.parse(v) as { state?: Record<string, unknown> };
        if (local?.state?.live && cloud?.state && typeof cloud.state === "object") text = JSON.stringify({ ...cloud, state: { ...cloud.state, live: local.state.live } });
      } catch {
        // an unreadable value is written as it came; the history keeps it aside when it reads it
      }
    }
    try {
      storage.setItem(k, text);
      n++;
    } catch {
      // a full storage keeps the old value of that key
    }
  }
  return n;
}

export interface CloudState {
  uploadedAt: number | null;
  downloadedAt: number | null;
}

export function readCloudState(storage: Storage | null = pageStorage()): CloudState {
  try {
    const v = JSON.parse(storage?.getItem(CLOUD_KEY) ?? "null") as { state?: Partial<CloudState> } | null;
    return { uploadedAt: v?.state?.uploadedAt ?? null, downloadedAt: v?.state?.downloadedAt ?? null };
  } catch {
    return { uploadedAt: null, downloadedAt: null };
  }
}

function writeCloudState(s: CloudState, storage: Storage | null) {
  try {
    storage?.setItem(CLOUD_KEY, JSON.stringify({ state: s, version: 1 }));
  } catch {
    // the times are only shown; nothing depends on them
  }
}

export async function upload(storage: Storage | null = pageStorage(), now = Date.now()): Promise<string | null> {
  try {
    const r = await apiRequest<{ updatedAt?: number }>("PUT", "/api/v1/sync", { data: collect(storage) });
    writeCloudState({ ...readCloudState(storage), uploadedAt: typeof r?.updatedAt === "number" ? r.updatedAt : now }, storage);
    return null;
  } catch (e) {
    return failureText(e, "Your settings couldn't be copied to your account.");
  }
}

export const NOTHING_IN_CLOUD = "Your account has no copy yet.";

/** Takes the account's copy into this computer and reloads; answers the sentence when it couldn't. */
export async function download(storage: Storage | null = pageStorage(), reload = () => window.location.reload(), now = Date.now()): Promise<string | null> {
  let data: Record<string, unknown>;
  try {
    const r = await apiRequest<{ data?: Record<string, unknown>; updatedAt?: number | null }>("GET", "/api/v1/sync?data=1");
    if (!r?.data || typeof r.data !== "object" || !Object.keys(r.data).length) return NOTHING_IN_CLOUD;
    data = r.data;
  } catch (e) {
    return failureText(e, "Your account's copy couldn't be read.");
  }
  if (!storage) return "This computer's storage can't be written.";
  // What the mirror still owes the core goes first, so the copy-back can't bring older values back.
  await flushMirror();
  apply(storage, data);
  writeCloudState({ ...readCloudState(storage), downloadedAt: now }, storage);
  reload();
  return null;
}
