// The phone remote and the hotkeys as the pages drive them: the remote's status from the core,
// the streamer's own buttons and hotkeys (kept in this window's storage) bound to actions the
// pages have, and the plugins' pad buttons collected from their surfaces for the Stream Deck and
// the phones. A press, from whichever pad, runs its action here.
import { create } from "zustand";
import { Subscriptions, failureText, invoke, quietly } from "../bridge";
import { showToast } from "../app/toasts";
import { obsSetScene, useObs } from "../obs/store";
import { useSurfaces } from "../plugin-ui/store";
import { padLists, pluginButtons, type PadButton } from "./pads";
import { pageStorage } from "../storage/keys";

export interface Phone { id: string; name: string; added: number }
export interface RemoteStatus {
  running: boolean;
  port: number | null;
  address: string | null;
  code: string;
  phones: Phone[];
}
/** What a button or a hotkey does: for now a switch to an OBS scene. */
export interface Action { kind: "scene"; scene: string }
export interface OwnButton { id: string; label: string; action: Action }
export interface OwnHotkey { id: string; keys: string; action: Action }
export interface HotkeyResult { id: string; ok: boolean; error?: string }

export const BUTTONS_KEY = "tyx.remote.buttons.v1";
export const HOTKEYS_KEY = "tyx.hotkeys.v1";
export const MAX_OWN_BUTTONS = 24;
export const MAX_HOTKEYS = 24;

interface RemoteState {
  status: RemoteStatus | null;
  error: string | null;
  buttons: OwnButton[];
  hotkeys: OwnHotkey[];
  results: Record<string, HotkeyResult>;
}

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const text = (v: unknown): string => (typeof v === "string" ? v : "");

function readAction(v: unknown): Action | null {
  const a = obj(v);
  return a.kind === "scene" && typeof a.scene === "string" ? { kind: "scene", scene: a.scene } : null;
}
function readList<T>(key: string, read: (v: Record<string, unknown>, action: Action) => T | null): T[] {
  try {
    const v = JSON.parse(pageStorage()?.getItem(key) ?? "[]") as unknown;
    if (!Array.isArray(v)) return [];
    const out: T[] = [];
    for (const x of v) {
      const action = readAction(obj(x).action);
      const item = action ? read(obj(x), action) : null;
      if (item) out.push(item);
    }
    return out;
  } catch {
    return [];
  }
}
const readButtons = () =>
  readList<OwnButton>(BUTTONS_KEY, (b, action) => (typeof b.id === "string" && typeof b.label === "string" ? { id: b.id, label: b.label, action } : null));
const readHotkeys = () =>
  readList<OwnHotkey>(HOTKEYS_KEY, (h, action) => (typeof h.id === "string" && typeof h.keys === "string" ? { id: h.id, keys: h.keys, action } : null));

export const useRemote = create<RemoteState>(() => ({ status: null, error: null, buttons: readButtons(), hotkeys: readHotkeys(), results: {} }));

export function resetRemoteForTests(): void {
  useRemote.setState({ status: null, error: null, buttons: readButtons(), hotkeys: readHotkeys(), results: {} });
  useDeck.setState({ status: null });
  lastDeck = "";
  lastRemote = "";
}

function save(key: string, value: unknown): void {
  try {
    pageStorage()?.setItem(key, JSON.stringify(value));
  } catch {
    // kept for this run only
  }
}

export function readStatus(v: unknown): RemoteStatus {
  const s = obj(v);
  return {
    running: s.running === true,
    port: typeof s.port === "number" ? s.port : null,
    address: typeof s.address === "string" ? s.address : null,
    code: text(s.code),
    phones: Array.isArray(s.phones)
      ? s.phones.map((p) => ({ id: text(obj(p).id), name: text(obj(p).name), added: Number(obj(p).added) || 0 }))
      : [],
  };
}

async function statusCall(cmd: string, args?: Record<string, unknown>): Promise<string | null> {
  try {
    useRemote.setState({ status: readStatus(await invoke(cmd, args)), error: null });
    return null;
  } catch (e) {
    const m = failureText(e);
    useRemote.setState({ error: m });
    return m;
  }
}
export const loadRemote = () => statusCall("remote_info");
export const startRemote = () => statusCall("remote_start");
export const stopRemote = () => statusCall("remote_stop");
export const newCode = () => statusCall("remote_new_code");
/** Forgets one phone, or every phone without an id. */
export const forgetPhone = (id?: string) => statusCall("remote_forget", id ? { id } : {});

// ---- the streamer's buttons and hotkeys ----

const newId = (prefix: string) => `${prefix}-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 6)}`;

export function addButton(label: string, scene: string): void {
  const l = label.trim().slice(0, 40);
  if (!l || !scene || useRemote.getState().buttons.length >= MAX_OWN_BUTTONS) return;
  const buttons = [...useRemote.getState().buttons, { id: newId("own"), label: l, action: { kind: "scene" as const, scene } }];
  useRemote.setState({ buttons });
  save(BUTTONS_KEY, buttons);
  syncPads();
}
export function removeButton(id: string): void {
  const buttons = useRemote.getState().buttons.filter((b) => b.id !== id);
  useRemote.setState({ buttons });
  save(BUTTONS_KEY, buttons);
  syncPads();
}

/** Sends every hotkey to the core, which answers each one's outcome. */
export async function sendHotkeys(): Promise<void> {
  const list = useRemote.getState().hotkeys.map((h) => ({ id: h.id, keys: h.keys }));
  try {
    const r = await invoke("hotkeys_set", { list });
    const results: Record<string, HotkeyResult> = {};
    if (Array.isArray(r))
      for (const x of r) {
        const o = obj(x);
        results[text(o.id)] = { id: text(o.id), ok: o.ok === true, ...(typeof o.error === "string" ? { error: o.error } : {}) };
      }
    useRemote.setState({ results, error: null });
  } catch (e) {
    useRemote.setState({ error: failureText(e) });
  }
}
export async function addHotkey(keys: string, scene: string): Promise<void> {
  if (!keys || !scene || useRemote.getState().hotkeys.length >= MAX_HOTKEYS) return;
  const hotkeys = [...useRemote.getState().hotkeys, { id: newId("key"), keys, action: { kind: "scene" as const, scene } }];
  useRemote.setState({ hotkeys });
  save(HOTKEYS_KEY, hotkeys);
  await sendHotkeys();
}
export async function removeHotkey(id: string): Promise<void> {
  const hotkeys = useRemote.getState().hotkeys.filter((h) => h.id !== id);
  useRemote.setState({ hotkeys });
  save(HOTKEYS_KEY, hotkeys);
  await sendHotkeys();
}

/** A key press as the hotkey grammar names it ("Control+Shift+B"); null for a lone modifier. */
export function recordedKeys(e: { key: string; code: string; ctrlKey: boolean; altKey: boolean; shiftKey: boolean; metaKey: boolean }): string | null {
  if (["Control", "Shift", "Alt", "Meta", "OS"].includes(e.key)) return null;
  // Tab and Shift+Tab leave the field as everywhere else: recording them would keep the keyboard in it.
  if (e.key === "Tab" && !e.ctrlKey && !e.altKey && !e.metaKey) return null;
  const parts: string[] = [];
  if (e.ctrlKey) parts.push("Control");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  if (e.metaKey) parts.push("Super");
  parts.push(e.code || e.key);
  return parts.join("+");
}

async function runAction(a: Action): Promise<void> {
  if (a.kind === "scene") await obsSetScene(a.scene);
}

// ---- the pads ----

const ownPadButtons = (): PadButton[] => useRemote.getState().buttons.map((b) => ({ id: b.id, label: b.label, group: "Tessoray" }));
const currentPads = () => padLists(pluginButtons(Object.values(useSurfaces.getState().surfaces)), ownPadButtons());

let lastDeck = "";
let lastRemote = "";

/** Sends the pads' button lists when they differ from what was sent last. */
export function syncPads(): void {
  const { deck, remote } = currentPads();
  const deckText = JSON.stringify(deck);
  if (deckText !== lastDeck) {
    lastDeck = deckText;
    quietly(invoke("deck_set_buttons", { buttons: deck }));
  }
  const scene = useObs.getState().state?.currentScene;
  const status = typeof scene === "string" && scene ? `Scene: ${scene}` : "";
  const remoteText = JSON.stringify({ buttons: remote, status });
  if (remoteText !== lastRemote) {
    lastRemote = remoteText;
    invoke("remote_set_buttons", { buttons: remote, status }).catch(() => {
      lastRemote = "";
    });
  }
}

export const GONE = "That button isn't there any more.";

/** A press of a pad button: the streamer's action, or the plugin's on_press, looked up among that pad's buttons. */
export async function pressPad(id: string, from: string, pad: "deck" | "remote"): Promise<void> {
  const own = pad === "remote" ? useRemote.getState().buttons.find((b) => b.id === id) : undefined;
  const shown = new Set(currentPads()[pad].map((b) => b.id));
  const button = shown.has(id) ? pluginButtons(Object.values(useSurfaces.getState().surfaces)).find((b) => b.id === id) : undefined;
  const label = own?.label || button?.label || id;
  try {
    if (own) return await runAction(own.action);
    if (!button) throw new Error(GONE);
    await invoke("plugin_ui_event", { plugin: button.surface.plugin, target: button.surface.target, handler: button.handler, value: null });
  } catch (e) {
    showToast({ kind: "error", ms: 5000, title: `${from}${label}`, text: failureText(e, "The plugin didn't answer.") });
  }
}

// ---- the Stream Deck's status ----

/** The core's word on the Stream Deck: how many are connected, and the port they connect to. */
export interface DeckStatus { connected: number; port: number | null }
export const useDeck = create<{ status: DeckStatus | null }>(() => ({ status: null }));

export function readDeckStatus(v: unknown): DeckStatus {
  const s = obj(v);
  const connected = typeof s.connected === "number" && Number.isFinite(s.connected) && s.connected > 0 ? Math.floor(s.connected) : 0;
  return { connected, port: typeof s.port === "number" && s.port > 0 ? s.port : null };
}

/** The main window's part: the pads' lists kept current and every press carried out. Returns the stop. */
export function startPads(subs: Subscriptions): () => void {
  const stops = [useSurfaces.subscribe(syncPads), useRemote.subscribe(syncPads), useObs.subscribe(syncPads)];
  syncPads();
  void listenToPads(subs);
  return () => stops.forEach((stop) => stop());
}

async function listenToPads(subs: Subscriptions): Promise<void> {
  await subs.add("deck://changed", (e) => useDeck.setState({ status: readDeckStatus(e.payload) }));
  await subs.add("deck://press", (e) => void pressPad(text(e.payload), "Stream Deck: ", "deck"));
  await subs.add("remote://press", (e) => {
    const p = obj(e.payload);
    const phone = useRemote.getState().status?.phones.find((x) => x.id === text(p.phone));
    void pressPad(text(p.id), `From ${phone?.name || "a phone"}: `, "remote");
  });
  await subs.add("remote://changed", () => void loadRemote());
  await subs.add("hotkey://pressed", (e) => {
    const h = useRemote.getState().hotkeys.find((x) => x.id === text(e.payload));
    if (h) runAction(h.action).catch((err) => showToast({ kind: "error", ms: 5000, title: h.keys, text: failureText(err) }));
  });
  if (subs.isClosed) return;
  // Asked only once the change event is heard, so no change slips between the two.
  try {
    const status = readDeckStatus(await invoke("deck_info"));
    if (!subs.isClosed) useDeck.setState({ status });
  } catch {
    // the status stays unknown; the next change brings it
  }
  if (!subs.isClosed) await sendHotkeys();
}
