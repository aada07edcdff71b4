// How the app's AI writes for this streamer, chosen on the AI tab of Settings and kept in
// "tyx.ai.v1" (which the cloud copy carries to the streamer's other computers): the language it
// answers in and its tone. The AI jobs the pages send read them (see jobs.ts). The language live
// captions are translated into is a captions setting (speech/store.ts), chosen on the same tab.
import { create } from "zustand";
import { readStored, writeStored } from "../chat-actions/stored";
import { pageStorage } from "../storage/keys";

export const AI_OPTIONS_KEY = "tyx.ai.v1";

/** The languages offered, by the English name the AI is told. */
export const AI_LANGUAGES = [
  "English", "Spanish", "Portuguese", "French", "German", "Italian", "Dutch", "Polish", "Turkish", "Russian",
  "Arabic", "Hindi", "Indonesian", "Japanese", "Korean", "Chinese",
] as const;

export const AI_TONES = ["friendly", "neutral", "playful", "formal"] as const;
export type AiTone = (typeof AI_TONES)[number];

export const TONE_NAMES: Record<AiTone, string> = {
  friendly: "Friendly", neutral: "Plain", playful: "Playful", formal: "Formal",
};

export interface AiOptions {
  /** The language the AI answers in when a request names none. */
  language: string;
  tone: AiTone;
}

export const AI_DEFAULTS: AiOptions = { language: "English", tone: "friendly" };

export const isAiLanguage = (v: unknown): v is string => typeof v === "string" && (AI_LANGUAGES as readonly string[]).includes(v);
const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

/**
 * The options of a stored state, each one on its own: a value this version doesn't know reads
 * as its default and leaves the others as they were.
 */
export function readAiOptions(state: unknown): AiOptions {
  const o = obj(state);
  return {
    language: isAiLanguage(o.language) ? o.language : AI_DEFAULTS.language,
    tone: (AI_TONES as readonly unknown[]).includes(o.tone) ? (o.tone as AiTone) : AI_DEFAULTS.tone,
  };
}

interface AiOptionsState extends AiOptions {
  /** True when the stored value couldn't be read at all and was kept aside. */
  damaged: boolean;
}

export const useAiOptions = create<AiOptionsState>(() => ({ ...AI_DEFAULTS, damaged: false }));

/** Reads "tyx.ai.v1" into the store; text that isn't a stored state is kept aside. */
export function loadAiOptions(storage: Storage | null = pageStorage()): AiOptions {
  const r = readStored(storage, AI_OPTIONS_KEY, (s) => (s && typeof s === "object" && !Array.isArray(s) ? readAiOptions(s) : null), () => ({
    ...AI_DEFAULTS,
  }));
  useAiOptions.setState({ ...r.value, damaged: r.damaged });
  return r.value;
}

/** The options as they are stored now: read afresh, so a change from another window or the cloud copy counts. */
export function currentAiOptions(storage: Storage | null = pageStorage()): AiOptions {
  let raw: string | null = null;
  try {
    raw = storage?.getItem(AI_OPTIONS_KEY) ?? null;
  } catch {
    raw = null;
  }
  if (raw === null) return { ...AI_DEFAULTS };
  try {
    return readAiOptions((JSON.parse(raw) as { state?: unknown } | null)?.state);
  } catch {
    return { ...AI_DEFAULTS };
  }
}

/** The stored state's members as they are, or none when it can't be read. */
function storedMembers(storage: Storage | null): Record<string, unknown> {
  try {
    return obj((JSON.parse(storage?.getItem(AI_OPTIONS_KEY) ?? "null") as { state?: unknown } | null)?.state);
  } catch {
    return {};
  }
}

/**
 * Changes some of the options and keeps the whole set. Members this version doesn't read (kept
 * by a newer one on another computer, through the cloud copy) are written back as they were.
 */
export function setAiOptions(change: Partial<AiOptions>, storage: Storage | null = pageStorage()): AiOptions {
  const before = useAiOptions.getState();
  const next = readAiOptions({
    language: change.language ?? before.language,
    tone: change.tone ?? before.tone,
  });
  useAiOptions.setState({ ...next, damaged: false });
  writeStored(storage, AI_OPTIONS_KEY, { ...storedMembers(storage), ...next });
  return next;
}

export function resetAiOptionsForTests(): void {
  useAiOptions.setState({ ...AI_DEFAULTS, damaged: false });
}
