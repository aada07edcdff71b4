// Each plugin's console as the pages keep it: the lines its runs write arrive as "plugin://log"
// and are gathered for 100 ms before they are drawn, so a chatty plugin costs one redraw per
// tenth of a second; the lines written before the page looked come from plugin_console.
import { create } from "zustand";
import { invoke } from "../bridge";

export interface ConsoleEntry {
  seq: number;
  ts: number;
  level: "debug" | "info" | "warn" | "error";
  source: string;
  message: string;
  detail: string | null;
}

export const CONSOLE_KEEP = 2000;
export const GATHER_MS = 100;

export const useConsole = create<{ lines: Record<string, ConsoleEntry[]> }>(() => ({ lines: {} }));

let pending = new Map<string, { cleared: boolean; entries: ConsoleEntry[] }>();
let timer: ReturnType<typeof setTimeout> | null = null;

export function resetConsoleForTests(): void {
  pending = new Map();
  if (timer) clearTimeout(timer);
  timer = null;
  useConsole.setState({ lines: {} }, true);
}

function isEntry(v: unknown): v is ConsoleEntry {
  const e = v as ConsoleEntry;
  return !!e && typeof e === "object" && typeof e.seq === "number" && typeof e.message === "string";
}

/** Appends entries after the ones kept, by sequence number (a line is never shown twice). */
function merge(kept: ConsoleEntry[], more: ConsoleEntry[]): ConsoleEntry[] {
  const last = kept.length ? kept[kept.length - 1].seq : -1;
  const seen = new Set(kept.map((e) => e.seq));
  const fresh = more.filter((e) => !seen.has(e.seq));
  const all = fresh.every((e) => e.seq > last) ? [...kept, ...fresh] : [...kept, ...fresh].sort((a, b) => a.seq - b.seq);
  return all.length > CONSOLE_KEEP ? all.slice(all.length - CONSOLE_KEEP) : all;
}

function flush(): void {
  timer = null;
  const batch = pending;
  pending = new Map();
  const lines = { ...useConsole.getState().lines };
  for (const [plugin, p] of batch) lines[plugin] = merge(p.cleared ? [] : (lines[plugin] ?? []), p.entries);
  useConsole.setState({ lines });
}

/** The frame's handler of "plugin://log" {plugin, cleared, entry}. */
export function onPluginLog(payload: unknown): void {
  const p = payload as { plugin?: unknown; cleared?: unknown; entry?: unknown };
  if (!p || typeof p.plugin !== "string") return;
  let slot = pending.get(p.plugin);
  if (!slot) pending.set(p.plugin, (slot = { cleared: false, entries: [] }));
  if (p.cleared === true) {
    slot.cleared = true;
    slot.entries = [];
  }
  if (isEntry(p.entry)) slot.entries.push(p.entry);
  if (!timer) timer = setTimeout(flush, GATHER_MS);
}

/** Fetches what the plugin's console already holds. */
export async function loadConsole(plugin: string): Promise<void> {
  try {
    const earlier = await invoke<unknown[]>("plugin_console", { id: plugin });
    const entries = (Array.isArray(earlier) ? earlier : []).filter(isEntry);
    const lines = { ...useConsole.getState().lines };
    lines[plugin] = merge(lines[plugin] ?? [], entries);
    useConsole.setState({ lines });
  } catch {
    // the lines heard from now on still show
  }
}

export async function clearConsole(plugin: string): Promise<void> {
  await invoke("plugin_console_clear", { id: plugin }).catch(() => {});
  const lines = { ...useConsole.getState().lines };
  lines[plugin] = [];
  useConsole.setState({ lines });
}
