// Overlays in use, as the pages that publish them keep them: one token per piece, made once and
// kept in "tyx.runtime.v1" so the OBS source's address stays valid across restarts.
import { failureText, invoke } from "../bridge";
import { pageStorage } from "../storage/keys";

export const RUNTIME_KEY = "tyx.runtime.v1";
export const START_FAILED = "That couldn't be started.";

export interface OverlayInUse { name: string; token: string; running: boolean }
type Runtime = { overlays: Record<string, OverlayInUse> };

/** 24 random bytes from the platform's cryptographic source, base64 with the URL alphabet, no padding. */
export function newToken(): string {
  const bytes = new Uint8Array(24);
  crypto.getRandomValues(bytes);
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

const TOKEN = /^[A-Za-z0-9_-]{32}$/;

export function readRuntime(storage = pageStorage()): Runtime {
  try {
    const v = JSON.parse(storage?.getItem(RUNTIME_KEY) ?? "null") as unknown;
    if (v && typeof v === "object" && "overlays" in v && typeof (v as Runtime).overlays === "object" && (v as Runtime).overlays) {
      const out: Runtime = { overlays: {} };
      for (const [id, o] of Object.entries((v as Runtime).overlays))
        if (o && typeof o.token === "string" && TOKEN.test(o.token))
          out.overlays[id] = { name: String(o.name ?? id), token: o.token, running: o.running === true };
      return out;
    }
  } catch {
    /* an unreadable record starts empty */
  }
  return { overlays: {} };
}

function writeRuntime(r: Runtime, storage = pageStorage()) {
  try {
    storage?.setItem(RUNTIME_KEY, JSON.stringify(r));
  } catch {
    /* a full storage keeps the tokens of this session only */
  }
}

/** The overlay's entry, made with a fresh token the first time it is used. */
export function overlayInUse(id: string, name: string): OverlayInUse {
  const r = readRuntime();
  const o = r.overlays[id] ?? { name, token: newToken(), running: false };
  o.name = name;
  r.overlays[id] = o;
  writeRuntime(r);
  return o;
}

function setRunning(id: string, running: boolean) {
  const r = readRuntime();
  if (r.overlays[id]) {
    r.overlays[id].running = running;
    writeRuntime(r);
  }
}

let base: Promise<string> | null = null;
/** The overlay server's origin, starting it on first use. */
export function overlayBase(): Promise<string> {
  base ??= invoke<{ base?: unknown }>("overlay_server").then((a) => {
    if (typeof a?.base !== "string") throw new Error("The overlay server didn't start.");
    return a.base;
  });
  base.catch(() => (base = null));
  return base;
}

export function hostAddress(origin: string, token: string, transparent: boolean): string {
  return origin + "/overlay-host/?t=" + token + (transparent ? "&bg=none" : "");
}

/** Publishes an overlay's state; marks it running. Answers null, or the sentence to show. */
export async function startOverlay(id: string, name: string, state: (origin: string) => unknown): Promise<string | null> {
  const o = overlayInUse(id, name);
  try {
    const origin = await overlayBase();
    await invoke("overlay_publish", { token: o.token, payload: state(origin) });
    setRunning(id, true);
    return null;
  } catch (e) {
    // Nothing half-started stays published.
    await invoke("overlay_unpublish", { token: o.token }).catch(() => {});
    setRunning(id, false);
    return failureText(e, START_FAILED);
  }
}

export async function stopOverlay(id: string): Promise<void> {
  const o = readRuntime().overlays[id];
  if (!o) return;
  await invoke("overlay_unpublish", { token: o.token }).catch(() => {});
  setRunning(id, false);
}

export function resetRuntimeForTests() {
  base = null;
}
