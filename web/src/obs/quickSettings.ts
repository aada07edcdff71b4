/*
 * The few OBS settings a streamer changes most, read and written through `obs_request`: the
 * output resolution and frame rate (GetVideoSettings/SetVideoSettings) and, with OBS's simple
 * output mode, the video and audio bitrates (the profile's SimpleOutput parameters).
 */
import type { Ask } from "./scenePack";

export interface QuickSettings {
  baseWidth: number;
  baseHeight: number;
  outputWidth: number;
  outputHeight: number;
  fpsNumerator: number;
  fpsDenominator: number;
  /** OBS's output mode: the bitrates apply only to "Simple". */
  mode: string;
  videoKbps: number | null;
  audioKbps: number | null;
}

export const RESOLUTIONS: ReadonlyArray<readonly [number, number]> = [
  [1920, 1080],
  [1600, 900],
  [1280, 720],
  [1024, 576],
  [854, 480],
];
export const FRAME_RATES = [24, 25, 30, 48, 50, 60];
export const AUDIO_KBPS = [64, 96, 128, 160, 192, 256, 320];
export const VIDEO_KBPS_MIN = 500;
export const VIDEO_KBPS_MAX = 50000;
export const VIDEO_KBPS_BAD = `The video bitrate is a whole number of kbps from ${VIDEO_KBPS_MIN} to ${VIDEO_KBPS_MAX}.`;

type Obj = Record<string, unknown>;
const obj = (v: unknown): Obj => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : {});
const num = (v: unknown, fallback: number): number => (typeof v === "number" && Number.isFinite(v) ? v : fallback);
const kbps = (v: unknown): number | null => {
  const t = typeof v === "string" ? v.trim() : "";
  return /^\d{1,6}$/.test(t) ? Number(t) : null;
};

async function parameter(ask: Ask, category: string, name: string): Promise<unknown> {
  return obj(await ask("GetProfileParameter", { parameterCategory: category, parameterName: name })).parameterValue;
}

export async function readQuickSettings(ask: Ask): Promise<QuickSettings> {
  const v = obj(await ask("GetVideoSettings"));
  const mode = await parameter(ask, "Output", "Mode");
  return {
    baseWidth: num(v.baseWidth, 0),
    baseHeight: num(v.baseHeight, 0),
    outputWidth: num(v.outputWidth, 0),
    outputHeight: num(v.outputHeight, 0),
    fpsNumerator: num(v.fpsNumerator, 30),
    fpsDenominator: num(v.fpsDenominator, 1) || 1,
    mode: typeof mode === "string" && mode ? mode : "Simple",
    videoKbps: kbps(await parameter(ask, "SimpleOutput", "VBitrate")),
    audioKbps: kbps(await parameter(ask, "SimpleOutput", "ABitrate")),
  };
}

/** The frame rate as people say it: "30", "29.97". */
export function fpsText(numerator: number, denominator: number): string {
  const f = numerator / (denominator || 1);
  return Number.isInteger(f) ? String(f) : f.toFixed(2);
}

export interface QuickChoice {
  width: number;
  height: number;
  fps: number;
  videoKbps: string;
  audioKbps: number | null;
}

/** The video bitrate typed, or the sentence why it can't be one. */
export function checkVideoKbps(text: string): number | string {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return VIDEO_KBPS_BAD;
  const n = Number(t);
  return n >= VIDEO_KBPS_MIN && n <= VIDEO_KBPS_MAX ? n : VIDEO_KBPS_BAD;
}

/** Sends what changed; OBS's refusal rejects with its sentence. */
export async function writeQuickSettings(ask: Ask, now: QuickSettings, choice: QuickChoice): Promise<void> {
  const fpsNow = now.fpsNumerator / (now.fpsDenominator || 1);
  if (choice.width !== now.outputWidth || choice.height !== now.outputHeight || choice.fps !== fpsNow) {
    await ask("SetVideoSettings", {
      outputWidth: choice.width,
      outputHeight: choice.height,
      fpsNumerator: choice.fps,
      fpsDenominator: 1,
    });
  }
  if (now.mode !== "Simple") return;
  const video = checkVideoKbps(choice.videoKbps);
  if (typeof video === "number" && video !== now.videoKbps)
    await ask("SetProfileParameter", { parameterCategory: "SimpleOutput", parameterName: "VBitrate", parameterValue: String(video) });
  if (choice.audioKbps !== null && choice.audioKbps !== now.audioKbps)
    await ask("SetProfileParameter", {
      parameterCategory: "SimpleOutput",
      parameterName: "ABitrate",
      parameterValue: String(choice.audioKbps),
    });
}
