// The app calls of speech, the clipboard, saved files and permissions asked for while running,
// carried out by the main window for plugins.
import { create } from "zustand";
import { invoke } from "../bridge";
import { showToast } from "../app/toasts";
import type { AppCallHandler } from "../plugin-ui";
import { GOAL_CALLS } from "./goals";
import { YOUTUBE_CALLS } from "./youtube";
import { SERVICE_CALLS } from "./services";

export const NO_SPEECH = "This PC can't speak text.";
export const NOTHING_TO_SAY = "Nothing to say.";
export const TOO_MUCH_WAITING = "Too much is waiting to be said.";
/** How many texts may wait to be spoken. */
const MAX_WAITING = 10;
let waiting = 0;
export const NO_CLIPBOARD = "The clipboard isn't available here.";
export const noVoice = (name: string) => `No voice is called "${name}".`;
export const couldntSpeak = (why: string) => `Couldn't speak it (${why}).`;

/** The speech engine the calls use: the web view's own (tests give their own). */
export interface SpeechEngine {
  speak(u: SpeechSynthesisUtterance): void;
  cancel(): void;
  getVoices(): SpeechSynthesisVoice[];
  addEventListener(type: "voiceschanged", f: () => void): void;
  removeEventListener(type: "voiceschanged", f: () => void): void;
}
let engine: () => SpeechEngine | null = () =>
  typeof window !== "undefined" && "speechSynthesis" in window ? window.speechSynthesis : null;
let makeUtterance = (text: string) => new SpeechSynthesisUtterance(text);
/** Replaces the speech engine (tests). */
export function setSpeechForTests(e: SpeechEngine | null, utter?: (text: string) => SpeechSynthesisUtterance): void {
  engine = () => e;
  if (utter) makeUtterance = utter;
}

/** The voices, waiting a moment for the engine to list them when it hasn't yet. */
export async function listVoices(waitMs = 1500): Promise<SpeechSynthesisVoice[]> {
  const s = engine();
  if (!s) throw new Error(NO_SPEECH);
  const now = s.getVoices();
  if (now.length > 0) return now;
  return new Promise((resolve) => {
    const done = () => {
      s.removeEventListener("voiceschanged", done);
      clearTimeout(timer);
      resolve(s.getVoices());
    };
    const timer = setTimeout(done, waitMs);
    s.addEventListener("voiceschanged", done);
  });
}

const clamp = (v: unknown, lo: number, hi: number, fallback: number) =>
  typeof v === "number" && Number.isFinite(v) ? Math.min(Math.max(v, lo), hi) : fallback;

const say: AppCallHandler = async (args) => {
  const s = engine();
  if (!s) throw new Error(NO_SPEECH);
  const text = (typeof args.text === "string" ? args.text : "").slice(0, 500).trim();
  if (!text) throw new Error(NOTHING_TO_SAY);
  if (waiting >= MAX_WAITING) throw new Error(TOO_MUCH_WAITING);
  const u = makeUtterance(text);
  if (typeof args.voice === "string") {
    const name = args.voice.slice(0, 200);
    const voice = (await listVoices()).find((v) => v.name === name);
    if (!voice) throw new Error(noVoice(name));
    u.voice = voice;
  }
  u.rate = clamp(args.rate, 0.5, 2, 1);
  u.pitch = clamp(args.pitch, 0, 2, 1);
  u.volume = clamp(args.volume, 0, 1, 1);
  if (args.interrupt === true) s.cancel();
  waiting++;
  return new Promise((resolve, reject) => {
    u.onend = () => {
      waiting--;
      resolve(true);
    };
    u.onerror = (e) => {
      waiting--;
      reject(new Error(couldntSpeak(String((e as SpeechSynthesisErrorEvent).error ?? "unknown error"))));
    };
    s.speak(u);
  });
};

/** Permission requests waiting for the user, oldest first. */
export interface PermissionAsk {
  key: number;
  plugin: string;
  pluginName: string;
  permission: string;
  title: string;
  description: string;
  sensitive: boolean;
  why: string;
  /** Everyone waiting for this answer. */
  waiters: ((allowed: boolean) => void)[];
  answer: (allowed: boolean) => void;
}
export const usePermissionAsks = create<{ asks: PermissionAsk[] }>(() => ({ asks: [] }));
let nextAsk = 1;

const text = (v: unknown) => (typeof v === "string" ? v : "");

export const PLUGIN_APP_CALLS: Record<string, AppCallHandler> = {
  ...GOAL_CALLS,
  ...YOUTUBE_CALLS,
  ...SERVICE_CALLS,
  "tts.say": say,
  "tts.stop": () => {
    engine()?.cancel();
    return true;
  },
  "tts.voices": async () =>
    (await listVoices()).map((v) => ({ name: v.name, lang: v.lang, default: v.default === true })),
  "clipboard.copy": async (args) => {
    if (typeof navigator === "undefined" || !navigator.clipboard) throw new Error(NO_CLIPBOARD);
    await navigator.clipboard.writeText(text(args.text));
    return true;
  },
  "file.save": async (args, call) => {
    const name = text(args.name).slice(0, 80);
    const path = await invoke<string>("plugin_save_download", { name, text: text(args.text).slice(0, 2_097_152) });
    showToast({
      kind: "success",
      ms: 8000,
      title: `${call.name} saved ${name}`,
      text: "In your Downloads folder",
      actions: [{ label: "Show", run: () => void invoke("reveal_saved_file", { path }).catch(() => {}) }],
    });
    return true;
  },

  "permission.request": (args, call) =>
    new Promise<boolean>((resolve) => {
      const permission = text(args.permission).slice(0, 60);
      // A second ask of the same plugin for the same permission joins the one waiting.
      const same = usePermissionAsks.getState().asks.find((a) => a.plugin === call.plugin && a.permission === permission);
      if (same) {
        same.waiters.push(resolve);
        return;
      }
      const key = nextAsk++;
      const ask: PermissionAsk = {
        key,
        plugin: call.plugin,
        pluginName: call.name,
        permission,
        title: text(args.title).slice(0, 100) || permission,
        description: text(args.description).slice(0, 400),
        sensitive: args.sensitive === true,
        why: text(args.why).slice(0, 200),
        waiters: [resolve],
        answer: (allowed) => {
          usePermissionAsks.setState((s) => ({ asks: s.asks.filter((a) => a.key !== key) }));
          for (const w of ask.waiters) w(allowed);
        },
      };
      usePermissionAsks.setState((s) => ({ asks: [...s.asks, ask] }));
    }),
};
