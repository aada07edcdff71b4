import type { BridgeEvent, TessorayBridge } from "./types";

export type { BridgeEvent, TessorayBridge } from "./types";

/** The sentence shown for a failed action that names no fallback of its own. */
export const GENERIC_FAILURE = "Something went wrong. Try again.";

/** Text of the failure a page shows when it is opened outside the app (no bridge). */
export const NO_BRIDGE = "Tessoray isn't running here.";

/**
 * Optional arguments that a caller may leave out. The core reads absent and null alike, but the
 * pages always send the key, with null, so every call carries the command's full argument set.
 */
export const OPTIONAL_ARGS: Readonly<Record<string, readonly string[]>> = {
  obs_connect: ["password"],
  obs_screenshot: ["width"],
  plugin_studio_open: ["id"],
  plugin_open_folder: ["id"],
  remote_forget: ["id"],
  data_open_folder: ["part"],
  plugin_set_enabled: ["grant"],
  plugin_create: ["description", "author"],
  obs_request: ["data"],
  plugin_ui_event: ["value"],
  points_list: ["query", "limit", "offset"],
  viewers_list: ["by", "limit", "query", "offset"],
  plugin_ai_done: ["answer"],
  plugin_call_done: ["result"],
  lights_add: ["name"],
};

/** Arguments the core decodes as whole numbers; a fractional value would be refused there. */
export const WHOLE_NUMBER_ARGS: Readonly<Record<string, readonly string[]>> = {
  points_adjust: ["delta"],
  points_change: ["amount"],
  points_transfer: ["amount"],
};

export function bridge(): TessorayBridge | null {
  return typeof window !== "undefined" && window.tessoray ? window.tessoray : null;
}

/** Whether the real command bridge of the app is present. */
export function isNative(): boolean {
  return bridge() !== null;
}

export function windowLabel(): string {
  return bridge()?.label ?? "main";
}

/** Fills left-out optional arguments with null and rounds the whole-number arguments. */
export function prepareArgs(cmd: string, args?: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = { ...(args ?? {}) };
  for (const key of OPTIONAL_ARGS[cmd] ?? []) {
    if (out[key] === undefined) out[key] = null;
  }
  for (const key of WHOLE_NUMBER_ARGS[cmd] ?? []) {
    const v = out[key];
    if (typeof v === "number" && Number.isFinite(v)) out[key] = Math.round(v);
  }
  for (const [k, v] of Object.entries(out)) if (v === undefined) delete out[k];
  return out;
}

/** Invokes an app command or a shell command ("plugin:<module>|<command>"). */
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(NO_BRIDGE);
  try {
    return b.invoke(cmd, prepareArgs(cmd, args)) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Invokes a raw-byte command; the answer is JSON, or an ArrayBuffer for the byte-answering ones. */
export function invokeRaw<T = unknown>(
  cmd: string,
  body: Uint8Array,
  headers: Record<string, string> = {},
): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(NO_BRIDGE);
  try {
    return b.invokeRaw(cmd, body, headers) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Stores a sound file in the library; `overwrite` replaces an existing file of that name. */
export function soundWrite(fileName: string, bytes: Uint8Array, overwrite = false): Promise<unknown> {
  const headers: Record<string, string> = { "x-sound-file": encodeURIComponent(fileName) };
  if (overwrite) headers["x-sound-overwrite"] = "1";
  return invokeRaw("sound_write", bytes, headers);
}

/** Stores an overlay picture. */
export function overlayMediaSave(fileName: string, bytes: Uint8Array): Promise<unknown> {
  return invokeRaw("overlay_media_save", bytes, { "x-picture-file": encodeURIComponent(fileName) });
}

/** The commands that answer raw bytes; a JSON call to them resolves with an ArrayBuffer. */
export const BYTE_ANSWER_COMMANDS = ["sound_read", "sound_preview", "overlay_media_read"] as const;

export function readBytes(
  cmd: (typeof BYTE_ANSWER_COMMANDS)[number],
  args: Record<string, unknown>,
): Promise<ArrayBuffer> {
  return invoke<ArrayBuffer>(cmd, args);
}

/**
 * The text shown for a failure: the core's sentence unchanged; the caller's fallback only when the
 * failure carries no text (not a string or an empty one; a thrown error counts with its message).
 */
export function failureText(e: unknown, fallback: string = GENERIC_FAILURE): string {
  if (typeof e === "string") return e.length > 0 ? e : fallback;
  if (e instanceof Error) return e.message.length > 0 ? e.message : fallback;
  return fallback;
}

/** Subscribes to an event; resolves with the unsubscribe function. */
export function listen(event: string, handler: (e: BridgeEvent) => void): Promise<() => void> {
  const b = bridge();
  if (!b) return Promise.resolve(() => {});
  return b.listen(event, handler);
}

/**
 * Subscriptions owned by a component. `add` subscribes and resolves once the subscription is in
 * place, so the caller can ask for the matching snapshot after it. `close` unsubscribes everything,
 * including subscriptions that are still being set up.
 */
export class Subscriptions {
  private readonly offs: Array<() => void> = [];
  private closed = false;

  async add(event: string, handler: (e: BridgeEvent) => void): Promise<void> {
    const off = await listen(event, (e) => {
      if (!this.closed) handler(e);
    });
    if (this.closed) {
      safeCall(off);
      return;
    }
    this.offs.push(off);
  }

  close(): void {
    this.closed = true;
    for (const off of this.offs.splice(0)) safeCall(off);
  }

  get isClosed(): boolean {
    return this.closed;
  }
}

function safeCall(f: () => unknown): void {
  try {
    const r = f();
    if (r && typeof (r as Promise<unknown>).catch === "function") (r as Promise<unknown>).catch(() => {});
  } catch {
    // an unsubscribe that fails leaves nothing to do
  }
}

/** Ignores a failure on purpose: for calls whose failures the pages drop without a word. */
export function quietly(p: Promise<unknown>): void {
  p.catch(() => {});
}
