// The plugins' pad buttons as the Stream Deck and the phones take them. Plugins publish their
// buttons as surfaces; here they become the lists the core accepts: labels and groups folded and
// cut, colours in one spelling, ids short enough for either pad, each id once, at most 48 a pad.
// The core refuses a whole list for one id it can't take, so nothing a plugin sends may reach it
// unshaped.
import type { Surface } from "../plugin-ui/store";

export interface PadButton { id: string; label: string; group: string; color?: string }
/** One plugin button ready for the pads, with the surface a press goes back to. */
export interface PluginPadButton extends PadButton { surface: Surface; handler: string; deck: boolean; remote: boolean }

export const MAX_PAD_BUTTONS = 48;
export const LABEL_CHARS = 40;
export const GROUP_CHARS = 24;
export const ID_BYTES = 64;

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

/** Every run of white space one space, the ends trimmed, then the first `max` characters. */
export function fold(v: unknown, max: number): string {
  if (typeof v !== "string") return "";
  return Array.from(v.replace(/\s+/g, " ").trim()).slice(0, max).join("").trimEnd();
}

/** 32-bit FNV-1a over the text's UTF-16 code units, written in base 36. */
export function fnv1a36(s: string): string {
  let h = 0x811c9dc5;
  for (let i = 0; i < s.length; i++) {
    h ^= s.charCodeAt(i);
    h = Math.imul(h, 0x01000193);
  }
  return (h >>> 0).toString(36);
}

const bytes = (s: string) => new TextEncoder().encode(s).length;

/** The id a plugin's button travels under; null when no form of it fits. */
export function padId(plugin: string, buttonId: string): string | null {
  const forms = [`plugin:${plugin}:${buttonId}`, `plugin:${plugin}:#${fnv1a36(buttonId)}`, `plugin:#${fnv1a36(plugin)}:${buttonId}`];
  return forms.find((f) => bytes(f) <= ID_BYTES) ?? null;
}

const COLOR = /^#[0-9a-fA-F]{6}$/;

/** The plugins' buttons, sorted by group, each id once. */
export function pluginButtons(surfaces: Iterable<Surface>): PluginPadButton[] {
  const list = [...surfaces].filter((s) => s.target.startsWith("button:")).sort((a, b) => a.seq - b.seq);
  const out: PluginPadButton[] = [];
  for (const s of list) {
    const t = obj(s.tree);
    const handler = obj(t.on_press).$h;
    const label = fold(t.label, LABEL_CHARS);
    const deck = t.deck === true, remote = t.remote === true;
    if (t.type !== "button_pad" || !label || typeof handler !== "string" || !handler || (!deck && !remote)) continue;
    const id = padId(s.plugin, s.target.slice("button:".length));
    if (!id) continue;
    const group = fold(t.group, GROUP_CHARS) || fold(obj(s.meta).pluginName, GROUP_CHARS) || fold(s.plugin, GROUP_CHARS);
    const b: PluginPadButton = { id, label, group, surface: s, handler, deck, remote };
    if (typeof t.color === "string" && COLOR.test(t.color)) b.color = t.color.toLowerCase();
    out.push(b);
  }
  // A stable sort: within a group the buttons keep the order they came in.
  out.sort((a, b) => (a.group < b.group ? -1 : a.group > b.group ? 1 : 0));
  const seen = new Set<string>();
  return out.filter((b) => !seen.has(b.id) && !!seen.add(b.id));
}

/** A button as the core takes it: id, label, group and the colour only when there is one. */
export const wire = (b: PadButton): PadButton => ({ id: b.id, label: b.label, group: b.group, ...(b.color ? { color: b.color } : {}) });

/** The two pads' lists: the Stream Deck's, and the phones' with the streamer's own buttons first. */
export function padLists(plugins: PluginPadButton[], own: PadButton[]): { deck: PadButton[]; remote: PadButton[] } {
  const ownIds = new Set(own.map((b) => b.id));
  return {
    deck: plugins.filter((b) => b.deck).slice(0, MAX_PAD_BUTTONS).map(wire),
    remote: [...own, ...plugins.filter((b) => b.remote && !ownIds.has(b.id))].slice(0, MAX_PAD_BUTTONS).map(wire),
  };
}
