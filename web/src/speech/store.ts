// Speech recognition as the pages see it: the core's status ("speech://changed", `speech_info`),
// the live caption the frame keeps from "captions://text" for the overlays, how long a caption
// stays on stream once the words stop, and the language finished captions are translated into.
import { create } from "zustand";
import { Subscriptions, failureText, invoke, type BridgeEvent } from "../bridge";
import { isAiLanguage } from "../ai/options";
import { runAiJob } from "../ai/jobs";
import { readStored, writeStored } from "../chat-actions/stored";
import { pageStorage } from "../storage/keys";

export interface SpeechStatus {
  available: boolean;
  language: string | null;
  listening: boolean;
  captions: boolean;
  plugins: string[];
  error: string | null;
}

export interface Caption {
  text: string;
  final: boolean;
}

export const CAPTIONS_KEY = "tyx.captions.v1";
export const HOLD_DEFAULT = 5;
export const HOLD_MIN = 1;
export const HOLD_MAX = 60;
/** The overlays take a caption of up to 300 characters: its newest words are kept. */
export const CAPTION_MAX = 300;

interface SpeechState {
  status: SpeechStatus | null;
  /** The caption on stream now, or null once it has stayed its time. */
  caption: Caption | null;
  /** The sentence of the last switch or stop that failed. */
  failure: string | null;
  busy: boolean;
  holdSeconds: number;
  /** The language finished captions are translated into by the cloud AI, or null for none. */
  translation: string | null;
}

export const useSpeech = create<SpeechState>(() => ({
  status: null, caption: null, failure: null, busy: false, holdSeconds: HOLD_DEFAULT, translation: null,
}));

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const optText = (v: unknown): string | null => (typeof v === "string" ? v : null);

export function readSpeechStatus(v: unknown): SpeechStatus {
  const o = obj(v);
  return {
    available: o.available === true, language: optText(o.language), listening: o.listening === true, captions: o.captions === true,
    plugins: Array.isArray(o.plugins) ? o.plugins.filter((p): p is string => typeof p === "string") : [], error: optText(o.error),
  };
}

export function readCaption(v: unknown): Caption | null {
  const o = obj(v);
  if (typeof o.text !== "string" || o.text.trim() === "") return null;
  return { text: o.text, final: o.final === true };
}

const checkHold = (v: unknown): number | null => {
  const h = obj(v).holdSeconds;
  return typeof h === "number" && Number.isInteger(h) && h >= HOLD_MIN && h <= HOLD_MAX ? h : null;
};

interface CaptionSettings {
  holdSeconds: number;
  translation: string | null;
}

// The hold time is what the captions' stored state is; a translation this version doesn't offer
// reads as none and leaves the hold time as it was.
const readCaptionSettings = (s: unknown): CaptionSettings | null => {
  const h = checkHold(s);
  const t = obj(s).translation;
  return h === null ? null : { holdSeconds: h, translation: isAiLanguage(t) ? t : null };
};

const captionDefaults = (): CaptionSettings => ({ holdSeconds: HOLD_DEFAULT, translation: null });

/** Reads "tyx.captions.v1" into the store. */
export function loadCaptionSettings(storage: Storage | null = pageStorage()): void {
  useSpeech.setState({ ...readStored(storage, CAPTIONS_KEY, readCaptionSettings, captionDefaults).value });
}

/** The captions' translation language as stored now, so a choice made in another window counts. */
function storedTranslation(storage: Storage | null = pageStorage()): string | null {
  try {
    const raw = storage?.getItem(CAPTIONS_KEY) ?? null;
    return raw === null ? null : (readCaptionSettings((JSON.parse(raw) as { state?: unknown } | null)?.state)?.translation ?? null);
  } catch {
    return null;
  }
}

function saveCaptionSettings(change: Partial<CaptionSettings>, storage: Storage | null): void {
  const { holdSeconds, translation } = { ...useSpeech.getState(), ...change };
  useSpeech.setState({ holdSeconds, translation });
  writeStored(storage, CAPTIONS_KEY, { holdSeconds, translation });
}

export function saveCaptionHold(seconds: number, storage: Storage | null = pageStorage()): void {
  const h = Math.min(HOLD_MAX, Math.max(HOLD_MIN, Math.round(Number.isFinite(seconds) ? seconds : HOLD_DEFAULT)));
  saveCaptionSettings({ holdSeconds: h }, storage);
}

export function saveCaptionTranslation(language: string | null, storage: Storage | null = pageStorage()): void {
  saveCaptionSettings({ translation: isAiLanguage(language) ? language : null }, storage);
}

const takeStatus = (e: BridgeEvent) => useSpeech.setState({ status: readSpeechStatus(e.payload) });

/** The Devices screen: subscribes to the status, then asks for it. */
export async function followSpeech(subs: Subscriptions): Promise<void> {
  await subs.add("speech://changed", takeStatus);
  if (subs.isClosed) return;
  await readStatus();
}

/** The captions card: asks for the status and subscribes at once, without waiting between them. */
export function followSpeechAtOnce(subs: Subscriptions): Promise<unknown> {
  return Promise.all([readStatus(), subs.add("speech://changed", takeStatus)]);
}

async function readStatus(): Promise<void> {
  try {
    useSpeech.setState({ status: readSpeechStatus(await invoke("speech_info")) });
  } catch (e) {
    useSpeech.setState({ failure: failureText(e, "Couldn't read the speech recognition's status.") });
  }
}

async function statusCall(cmd: string, args: Record<string, unknown>): Promise<void> {
  useSpeech.setState({ busy: true });
  try {
    useSpeech.setState({ status: readSpeechStatus(await invoke(cmd, args)), failure: null, busy: false });
  } catch (e) {
    useSpeech.setState({ failure: failureText(e), busy: false });
  }
}

/** The app's own caption switch. */
export const setCaptions = (on: boolean): Promise<void> => statusCall("captions_set", { on });
/** Ends every plugin's listening and the captions. */
export const stopAllListening = (): Promise<void> => statusCall("speech_stop_all", {});

/**
 * The frame's side: keeps the latest "captions://text" as the live caption, hands it to `show`
 * ({text, translated} for the overlays, or null) and takes it away once it has stayed its time
 * with nothing new said. Answers the stop.
 */
export function startCaptionFeed(show: (c: { text: string; translated: string | null } | null) => void): () => void {
  loadCaptionSettings();
  const subs = new Subscriptions();
  let timer: ReturnType<typeof setTimeout> | null = null;
  let closed = false;
  const clear = () => {
    timer = null;
    useSpeech.setState({ caption: null });
    show(null);
  };
  void subs.add("captions://text", (e) => {
    const c = readCaption(e.payload);
    if (!c) return;
    const chars = [...c.text];
    const text = chars.length > CAPTION_MAX ? chars.slice(-CAPTION_MAX).join("") : c.text;
    const caption = { text, final: c.final };
    useSpeech.setState({ caption });
    show({ text, translated: null });
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(clear, useSpeech.getState().holdSeconds * 1000);
    const to = c.final ? storedTranslation() : null;
    if (to)
      void translateCaption(text, to).then((translated) => {
        // Said again meanwhile, or gone: the translation belongs to words no longer shown.
        if (translated !== null && !closed && useSpeech.getState().caption === caption) show({ text, translated });
      });
  });
  return () => {
    closed = true;
    subs.close();
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
}

/**
 * A finished caption in the language the streamer chose for them, by the cloud AI (listed in the
 * AI activity like any job); null when the AI couldn't, and the caption stays as said.
 */
export async function translateCaption(text: string, language: string): Promise<string | null> {
  try {
    const answer = await runAiJob({
      title: `Live captions: to ${language}: ${text.replace(/\s+/g, " ").slice(0, 70)}`,
      mode: "translate", prompt: text, language, json: false,
    });
    return typeof answer === "string" && answer.trim() !== "" ? answer : null;
  } catch {
    return null;
  }
}

export function resetSpeechForTests(): void {
  useSpeech.setState({ status: null, caption: null, failure: null, busy: false, holdSeconds: HOLD_DEFAULT, translation: null });
}
