// The Devices screen's lights and Home Assistant: the saved lights with what the core knows of
// them, what a search found, and the link's status. Every failure is the core's own sentence.
import { create } from "zustand";
import { failureText, invoke } from "../bridge";

export type LightKind = "elgato" | "hue" | "nanoleaf" | "govee";
export const KINDS: ReadonlyArray<{ id: LightKind; label: string }> = [
  { id: "elgato", label: "Elgato" },
  { id: "hue", label: "Philips Hue" },
  { id: "nanoleaf", label: "Nanoleaf" },
  { id: "govee", label: "Govee" },
];
export const kindLabel = (k: string): string => KINDS.find((x) => x.id === k)?.label ?? k;

export interface Light { id: string; kind: string; name: string; address: string; color: boolean; online: boolean | null }
export interface Found { kind: string; name: string; address: string; known: boolean; needsPairing: boolean }
export interface HaStatus { url: string | null; connected: boolean; version: string | null; error: string | null }

interface DevicesState {
  lights: Light[];
  loaded: boolean;
  error: string | null;
  found: Found[] | null;
  searching: boolean;
  ha: HaStatus | null;
}

const NO_HA: HaStatus = { url: null, connected: false, version: null, error: null };

export const useDevices = create<DevicesState>(() => ({ lights: [], loaded: false, error: null, found: null, searching: false, ha: null }));

export function resetDevicesForTests(): void {
  useDevices.setState({ lights: [], loaded: false, error: null, found: null, searching: false, ha: null });
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const optText = (v: unknown): string | null => (typeof v === "string" ? v : null);

function readLight(v: unknown): Light {
  const l = obj(v);
  return {
    id: text(l.id), kind: text(l.kind), name: text(l.name), address: text(l.address), color: l.color === true,
    online: typeof l.online === "boolean" ? l.online : null,
  };
}
function readFound(v: unknown): Found {
  const f = obj(v);
  return { kind: text(f.kind), name: text(f.name), address: text(f.address), known: f.known === true, needsPairing: f.needsPairing === true };
}
function readHa(v: unknown): HaStatus {
  const h = obj(v);
  return { url: optText(h.url), connected: h.connected === true, version: optText(h.version), error: optText(h.error) };
}

export async function loadLights(): Promise<void> {
  try {
    const r = await invoke("lights_list");
    useDevices.setState({ lights: Array.isArray(r) ? r.map(readLight) : [], loaded: true, error: null });
  } catch (e) {
    useDevices.setState({ loaded: true, error: failureText(e, "Couldn't read the lights.") });
  }
}

/** Each action answers the sentence to show when it failed, or null. */
export async function addLight(kind: string, address: string, name: string | null): Promise<string | null> {
  try {
    await invoke("lights_add", { kind, address, name: name && name.trim() ? name : null });
  } catch (e) {
    return failureText(e);
  }
  await loadLights();
  const found = useDevices.getState().found;
  if (found) {
    // What was just added is marked as added in the search results too.
    useDevices.setState({ found: found.map((f) => (f.kind === kind && f.address === address ? { ...f, known: true } : f)) });
  }
  return null;
}

export async function renameLight(id: string, name: string): Promise<string | null> {
  try {
    await invoke("lights_rename", { id, name });
  } catch (e) {
    return failureText(e);
  }
  await loadLights();
  return null;
}

export async function removeLight(id: string): Promise<string | null> {
  try {
    await invoke("lights_remove", { id });
  } catch (e) {
    return failureText(e);
  }
  await loadLights();
  return null;
}

/** The count of lights that answered the test flash, as a sentence, or the core's refusal. */
export async function testLight(id: string): Promise<{ text: string; error: boolean }> {
  try {
    const n = Number(await invoke("lights_test", { id }));
    return { text: n === 1 ? "The light flashed." : `${n} lights flashed.`, error: false };
  } catch (e) {
    return { text: failureText(e), error: true };
  }
}

export async function findLights(): Promise<void> {
  useDevices.setState({ searching: true });
  try {
    const r = await invoke("lights_discover");
    useDevices.setState({ found: Array.isArray(r) ? r.map(readFound) : [], searching: false });
  } catch {
    useDevices.setState({ found: [], searching: false });
  }
}

export async function loadHa(): Promise<void> {
  try {
    useDevices.setState({ ha: readHa(await invoke("ha_info")) });
  } catch {
    useDevices.setState({ ha: NO_HA });
  }
}

export async function connectHa(url: string, token: string): Promise<string | null> {
  try {
    useDevices.setState({ ha: readHa(await invoke("ha_connect", { url, token })) });
    return null;
  } catch (e) {
    return failureText(e);
  }
}

export async function forgetHa(): Promise<string | null> {
  try {
    useDevices.setState({ ha: readHa(await invoke("ha_forget")) });
    return null;
  } catch (e) {
    return failureText(e);
  }
}
