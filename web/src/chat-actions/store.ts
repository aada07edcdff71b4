// Chat actions at work: the flows and counters the user keeps, the action log, and the engine the
// frame feeds with every new chat line of the followed streams (so flows run on every route).
import { create } from "zustand";
import { failureText, invoke, readBytes } from "../bridge";
import type { ChatMessage } from "../live/types";
import { useObs } from "../obs/store";
import { sendPluginEffect } from "../overlays/frame";
import { PLUGIN_APP_CALLS } from "../plugin-app";
import { extensionOf } from "../sounds/store";
import { pageStorage } from "../storage/keys";
import { FlowEngine, LOG_LIMIT, isFlow, type Effects, type Flow, type LogEntry } from "./engine";
import { readStored, writeStored } from "./stored";

export const FLOWS_KEY = "tyx.chat-actions";
export const COUNTERS_KEY = "tyx.chat-action-counters";

export interface ChatActionsState {
  flows: Flow[];
  counters: Record<string, number>;
  log: LogEntry[];
  /** The notice shown when a stored value couldn't be read and was kept aside. */
  notice: string | null;
  loaded: boolean;
}

export const useChatActions = create<ChatActionsState>(() => ({ flows: [], counters: {}, log: [], notice: null, loaded: false }));

const checkFlows = (s: unknown): Flow[] | null => {
  const flows = (s as { flows?: unknown } | null)?.flows;
  return Array.isArray(flows) && flows.every(isFlow) ? flows : null;
};
const checkCounters = (s: unknown): Record<string, number> | null => {
  const c = (s as { counters?: unknown } | null)?.counters;
  if (!c || typeof c !== "object" || Array.isArray(c)) return null;
  return Object.values(c).every((v) => typeof v === "number" && Number.isFinite(v)) ? (c as Record<string, number>) : null;
};

export const DAMAGED_FLOWS = "Your chat actions couldn't be read, so this page started with none. The old copy was kept aside.";

/** Reads the flows and counters once per page load (again after `resetChatActionsForTests`). */
export function loadChatActions(storage: Storage | null = pageStorage()): void {
  if (useChatActions.getState().loaded) return;
  const flows = readStored(storage, FLOWS_KEY, checkFlows, () => [] as Flow[]);
  const counters = readStored(storage, COUNTERS_KEY, checkCounters, () => ({}) as Record<string, number>);
  useChatActions.setState({
    flows: flows.value,
    counters: counters.value,
    notice: flows.damaged || counters.damaged ? DAMAGED_FLOWS : null,
    loaded: true,
  });
  engine?.setFlows(flows.value);
}

export function saveFlows(flows: Flow[], storage: Storage | null = pageStorage()): void {
  useChatActions.setState({ flows });
  writeStored(storage, FLOWS_KEY, { flows });
  engine?.setFlows(flows);
}

export function setCounter(name: string, value: number, storage: Storage | null = pageStorage()): void {
  const counters = { ...useChatActions.getState().counters, [name]: value };
  useChatActions.setState({ counters });
  writeStored(storage, COUNTERS_KEY, { counters });
}

export function removeCounter(name: string, storage: Storage | null = pageStorage()): void {
  const counters = { ...useChatActions.getState().counters };
  delete counters[name];
  useChatActions.setState({ counters });
  writeStored(storage, COUNTERS_KEY, { counters });
}

function addLog(e: LogEntry): void {
  useChatActions.setState((s) => ({ log: [e, ...s.log].slice(0, LOG_LIMIT) }));
}

export function clearLog(): void {
  useChatActions.setState({ log: [] });
}

const MIME: Record<string, string> = { mp3: "audio/mpeg", wav: "audio/wav", ogg: "audio/ogg", m4a: "audio/mp4", flac: "audio/flac", webm: "audio/webm", opus: "audio/ogg", aac: "audio/aac" };

export const SOUND_NOT_PLAYED = "That sound couldn't be played.";

/**
 * Library sounds play over each other: two flows firing together are both heard. A sound the web
 * view can't play fails its step, so the log says so and the flow goes no further.
 */
async function playLibrarySound(file: string): Promise<void> {
  const bytes = await readBytes("sound_read", { file });
  const url = URL.createObjectURL(new Blob([bytes], { type: MIME[extensionOf(file)] ?? "audio/mpeg" }));
  const audio = new Audio(url);
  audio.onended = () => URL.revokeObjectURL(url);
  try {
    await audio.play();
  } catch {
    URL.revokeObjectURL(url);
    throw SOUND_NOT_PLAYED;
  }
}

export const realEffects = (): Effects => ({
  now: () => Date.now(),
  wait: (ms) => new Promise((r) => setTimeout(r, ms)),
  playSound: playLibrarySound,
  overlayFx: async (fx) => void (await sendPluginEffect(fx)),
  currentScene: () => useObs.getState().state?.currentScene ?? null,
  setScene: async (name) => void (await invoke("obs_set_scene", { name })),
  setSourceVisible: async (sceneName, sourceName, visible) => {
    const found = (await invoke("obs_request", { kind: "GetSceneItemId", data: { sceneName, sourceName } })) as { sceneItemId?: number } | null;
    await invoke("obs_request", { kind: "SetSceneItemEnabled", data: { sceneName, sceneItemId: found?.sceneItemId ?? 0, sceneItemEnabled: visible } });
  },
  pointsOf: async (user) => Number(((await invoke("points_get", { id: user.id, name: user.name })) as { points?: number } | null)?.points ?? 0),
  changePoints: async (user, amount, reason) => void (await invoke("points_change", { id: user.id, name: user.name, amount, set: null, reason })),
  speak: async (text) => void (await PLUGIN_APP_CALLS["tts.say"]({ text }, { plugin: "", name: "Chat Actions", id: 0, kind: "tts.say", args: { text } })),
  notifyPhones: async (title, text) => void (await invoke("remote_notify", { title, text, level: "info" })),
  counters: () => useChatActions.getState().counters,
  setCounter: (name, value) => setCounter(name, value),
  failureText: (e) => failureText(e),
});

let engine: FlowEngine | null = null;

/** The frame's engine: made when the frame mounts, dropped when it goes. */
export function startChatActions(effects: Effects = realEffects()): () => void {
  engine = new FlowEngine(effects, addLog);
  loadChatActions();
  engine.setFlows(useChatActions.getState().flows);
  return () => {
    engine = null;
  };
}

/** The frame's feed: every new (not backlog) chat line. */
export function feedChatActions(messages: ChatMessage[]): void {
  if (!engine) return;
  for (const m of messages) engine.take(m);
}

/** A chat line as the chat simulator would make it, fitting the flow's trigger. */
export function madeUpLine(f: Flow, now: number): ChatMessage {
  const t = f.trigger;
  const base: ChatMessage = {
    id: "test-" + now, streamId: "test", ts: now, kind: "text",
    author: { id: "UCtestviewer", name: "Test Viewer", member: true, moderator: true },
    parts: [{ t: "text", text: "Hello!" }],
  };
  switch (t.kind) {
    case "command":
      return { ...base, parts: [{ t: "text", text: (t.command.startsWith("!") ? t.command : "!" + t.command) + " test" }] };
    case "keyword":
      return { ...base, parts: [{ t: "text", text: t.pattern.replace(/[*?]/g, "") }] };
    case "superChat":
    case "sticker":
      return { ...base, kind: t.kind === "superChat" ? "superChat" : "superSticker", amount: { value: Math.max(t.min, 5), currency: "USD" }, amountText: "$" + Math.max(t.min, 5).toFixed(2) };
    case "gift":
      return { ...base, kind: "gift", count: Math.max(t.min, 1) };
    case "membership":
      return { ...base, kind: "member" };
    case "newChatter":
      return base;
    case "redeem":
      return { ...base, parts: [{ t: "text", text: `!redeem ${t.name} test` }] };
  }
}

/** The "test" button: the flow runs once for a made-up line, whatever its cooldowns say. */
export async function testFlow(f: Flow): Promise<void> {
  const e = engine ?? new FlowEngine(realEffects(), addLog);
  await e.test(f, madeUpLine(f, Date.now()));
}

export function resetChatActionsForTests(): void {
  engine = null;
  useChatActions.setState({ flows: [], counters: {}, log: [], notice: null, loaded: false }, false);
}
