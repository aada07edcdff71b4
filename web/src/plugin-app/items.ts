// What running plugins add to the main window, read from the surfaces the frame keeps: their
// sidebar pages with tabs, their Ctrl+K commands, right-click and chat menu items, and the
// badges and colours beside viewers' names.
import type { Surface } from "../plugin-ui/store";
import { isObject, type Json } from "../plugin-ui/safe";

const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

export interface PageTab {
  id: string;
  title: string;
  icon: string | null;
}
export interface PluginPageItem {
  plugin: string;
  pluginName: string;
  id: string;
  title: string;
  icon: string;
  order: number;
  tabs: PageTab[];
}

/** The address of a plugin's page (and tab) in the main window. */
export function pageAddress(plugin: string, id: string, tab?: string): string {
  const q = new URLSearchParams({ p: plugin, id });
  if (tab) q.set("tab", tab);
  return "/plugin-page/?" + q.toString();
}

function readTabs(v: Json | undefined): PageTab[] {
  if (!Array.isArray(v)) return [];
  const out: PageTab[] = [];
  for (const t of v) {
    if (!isObject(t)) continue;
    const id = text(t.id);
    if (!id) continue;
    out.push({ id, title: text(t.title) ?? id, icon: text(t.icon) });
  }
  return out;
}

/**
 * Each running plugin's pages under its name: plugins by name, their pages by `order`, then by
 * title. A tab's own surface ("page:<id>/<tab>") isn't a page.
 */
export function pluginPages(surfaces: Surface[]): { plugin: string; pluginName: string; pages: PluginPageItem[] }[] {
  const byPlugin = new Map<string, { plugin: string; pluginName: string; pages: PluginPageItem[] }>();
  for (const s of surfaces) {
    if (!s.target.startsWith("page:") || s.target.includes("/")) continue;
    const meta = isObject(s.meta) ? s.meta : {};
    const pluginName = text(meta.pluginName) ?? s.plugin;
    const order = typeof meta.order === "number" && Number.isFinite(meta.order) ? meta.order : 0;
    const page: PluginPageItem = {
      plugin: s.plugin,
      pluginName,
      id: s.target.slice("page:".length),
      title: text(meta.title) ?? pluginName,
      icon: text(meta.icon) ?? "puzzle",
      order,
      tabs: readTabs(meta.tabs),
    };
    const group = byPlugin.get(s.plugin) ?? { plugin: s.plugin, pluginName, pages: [] };
    group.pages.push(page);
    byPlugin.set(s.plugin, group);
  }
  const groups = [...byPlugin.values()];
  for (const g of groups) g.pages.sort((a, b) => a.order - b.order || a.title.localeCompare(b.title) || cmp(a.id, b.id));
  return groups.sort((a, b) => a.pluginName.localeCompare(b.pluginName) || cmp(a.plugin, b.plugin));
}

export interface PaletteCommand {
  plugin: string;
  pluginName: string;
  target: string;
  name: string;
  description: string | null;
  /** The handler the core kept for the command's run function. */
  handler: string | null;
}

/** A handler reference of a tree member ({"$h": "h1"}), or null. */
export function handlerOf(v: Json | undefined): string | null {
  return isObject(v) && typeof v.$h === "string" ? v.$h : null;
}

/** Every running plugin's palette commands, by name. */
export function paletteCommands(surfaces: Surface[]): PaletteCommand[] {
  const out: PaletteCommand[] = [];
  for (const s of surfaces) {
    if (!s.target.startsWith("command:") || !isObject(s.tree) || s.tree.type !== "command") continue;
    const meta = isObject(s.meta) ? s.meta : {};
    out.push({
      plugin: s.plugin,
      pluginName: text(meta.pluginName) ?? s.plugin,
      target: s.target,
      name: text(s.tree.name) ?? s.target.slice("command:".length),
      description: text(s.tree.description),
      handler: handlerOf(s.tree.on_run),
    });
  }
  return out.sort((a, b) => a.name.localeCompare(b.name) || cmp(a.plugin, b.plugin) || cmp(a.target, b.target));
}

/** Whether a command matches what was typed: every word in its name, description or plugin. */
export function matchesQuery(c: PaletteCommand, query: string): boolean {
  const hay = [c.name, c.description ?? "", c.pluginName].join(" ").toLowerCase();
  return query
    .toLowerCase()
    .split(/\s+/)
    .filter(Boolean)
    .every((w) => hay.includes(w));
}

export type MenuPlace = "page" | "selection" | "link" | "chat";

export interface MenuItem {
  plugin: string;
  pluginName: string;
  target: string;
  label: string;
  icon: string | null;
  handler: string | null;
}

/**
 * The right-click menu's plugin items for a place: "page" items show everywhere, the others only
 * where they apply (a selection, a link, a chat message).
 */
export function contextMenuItems(surfaces: Surface[], places: MenuPlace[]): MenuItem[] {
  const out: MenuItem[] = [];
  for (const s of surfaces) {
    if (!s.target.startsWith("menu:") || !isObject(s.tree) || s.tree.type !== "menu_item") continue;
    const where = Array.isArray(s.tree.where) ? s.tree.where.filter((w): w is string => typeof w === "string") : ["page"];
    if (!where.some((w) => places.includes(w as MenuPlace))) continue;
    const meta = isObject(s.meta) ? s.meta : {};
    out.push({
      plugin: s.plugin,
      pluginName: text(meta.pluginName) ?? s.plugin,
      target: s.target,
      label: text(s.tree.label) ?? "",
      icon: text(s.tree.icon),
      handler: handlerOf(s.tree.on_click),
    });
  }
  return out.sort((a, b) => cmp(a.plugin, b.plugin) || cmp(a.target, b.target));
}

/** The chat message menu's plugin items. */
export function chatMenuItems(surfaces: Surface[]): MenuItem[] {
  const out: MenuItem[] = [];
  for (const s of surfaces) {
    if (!s.target.startsWith("chatmenu:") || !isObject(s.tree) || s.tree.type !== "chatmenu") continue;
    const meta = isObject(s.meta) ? s.meta : {};
    out.push({
      plugin: s.plugin,
      pluginName: text(meta.pluginName) ?? s.plugin,
      target: s.target,
      label: text(s.tree.label) ?? "",
      icon: null,
      handler: handlerOf(s.tree.on_click),
    });
  }
  return out.sort((a, b) => cmp(a.plugin, b.plugin) || cmp(a.target, b.target));
}

export interface Decoration {
  plugin: string;
  badge: string | null;
  color: string | null;
  title: string | null;
}

/** Every plugin's decoration of one viewer, by plugin id (each plugin's own badge stays apart). */
export function decorationsOf(surfaces: Surface[], viewerKey: string): Decoration[] {
  const out: Decoration[] = [];
  for (const s of surfaces) {
    if (s.target !== "decor" || !isObject(s.tree) || !isObject(s.tree.users)) continue;
    const d = s.tree.users[viewerKey];
    if (!isObject(d)) continue;
    const color = text(d.color);
    out.push({
      plugin: s.plugin,
      badge: text(d.badge),
      color: color && /^#[0-9a-fA-F]{6}$/.test(color) ? color : null,
      title: text(d.title),
    });
  }
  return out.sort((a, b) => cmp(a.plugin, b.plugin));
}

const cmp = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
