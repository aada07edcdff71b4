// The app calls of speech, the clipboard, saved files and permissions asked for while running,
// carried out by the main window for plugins.
import { create } from "zustand";
import { invoke } from "../bridge";
import { showToast, toast } from "../app/toasts";
import type { AppCallHandler } from "../plugin-ui";

export const NO_SPEECH = "Speech isn't available on this computer.";
export const NO_CLIPBOARD = "The clipboard isn't available here.";
export const noVoice = (name: string) => `No voice is called "${name}".`;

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

const num = (v: unknown, fallback: number) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);

const say: AppCallHandler = async (args) => {
  const s = engine();
  if (!s) throw new Error(NO_SPEECH);
  const text = typeof args.text === "string" ? args.text : "";
  const u = makeUtterance(text);
  if (typeof args.voice === "string") {
    const voice = (await listVoices()).find((v) => v.name === args.voice);
    if (!voice) throw new Error(noVoice(args.voice));
    u.voice = voice;
  }
  u.rate = num(args.rate, 1);
  u.pitch = num(args.pitch, 1);
  u.volume = num(args.volume, 1);
  if (args.interrupt === true) s.cancel();
  return new Promise((resolve, reject) => {
    u.onend = () => resolve(true);
    u.onerror = (e) => {
      const why = (e as SpeechSynthesisErrorEvent).error;
      // A text that was cancelled by a later interrupting one wasn't said: that's its answer.
      reject(new Error(why === "interrupted" || why === "canceled" ? "It was stopped before it was said." : `Speech failed: ${why ?? "unknown error"}.`));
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
  answer: (allowed: boolean) => void;
}
export const usePermissionAsks = create<{ asks: PermissionAsk[] }>(() => ({ asks: [] }));
let nextAsk = 1;

const text = (v: unknown) => (typeof v === "string" ? v : "");

export const PLUGIN_APP_CALLS: Record<string, AppCallHandler> = {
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
    const name = text(args.name);
    try {
      const path = await invoke<string>("plugin_save_download", { name, text: text(args.text) });
      const shown = typeof path === "string" ? path.split("/").pop() || name : name;
      showToast({
        kind: "success",
        ms: 8000,
        title: `${call.name} saved a file`,
        text: `${shown} is in your Downloads folder.`,
        actions: typeof path === "string" ? [{ label: "Show in folder", run: () => void invoke("reveal_saved_file", { path }).catch(() => {}) }] : [],
      });
      return true;
    } catch (e) {
      const why = e instanceof Error ? e.message : typeof e === "string" ? e : "It didn't work.";
      toast(`${call.name} couldn't save ${name}: ${why}`, "error");
      throw e instanceof Error ? e : new Error(why);
    }
  },
  "permission.request": (args, call) =>
    new Promise<boolean>((resolve) => {
      const key = nextAsk++;
      const ask: PermissionAsk = {
        key,
        plugin: call.plugin,
        pluginName: call.name,
        permission: text(args.permission),
        title: text(args.title) || text(args.permission),
        description: text(args.description),
        sensitive: args.sensitive === true,
        why: text(args.why),
        answer: (allowed) => {
          usePermissionAsks.setState((s) => ({ asks: s.asks.filter((a) => a.key !== key) }));
          resolve(allowed);
        },
      };
      usePermissionAsks.setState((s) => ({ asks: [...s.asks, ask] }));
    }),
};
