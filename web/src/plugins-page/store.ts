// The Plugins page's data: the list with every plugin's record, replaced card by card by the
// answers of the commands that change one plugin, and the actions the page offers.
import { create } from "zustand";
import { failureText, invoke } from "../bridge";

export interface PermissionRow {
  id: string;
  title: string;
  description: string;
  sensitive: boolean;
  granted: boolean;
  optional: boolean;
}

export interface PluginStats {
  events: number;
  callbacks: number;
  errors: number;
  totalMs: number | null;
  maxMs: number | null;
  lastMs: number | null;
  middlewareIn: number;
  blocked: number;
  modified: number;
  apiCalls: Record<string, number>;
  memory: number;
  startedAt: number;
  metrics?: Record<string, Array<[number, number | null]>>;
}

export interface PluginUsage {
  subscriptions: string[];
  middleware: number;
  timers: number;
  windows: string[];
  panels: string[];
  hasSettings: boolean;
  httpPending: number;
}

export interface PluginInfo {
  id: string;
  name: string;
  version: string;
  author: string | null;
  description: string | null;
  homepage: string | null;
  dir: string;
  main: string;
  enabled: boolean;
  status: "library" | "disabled" | "needsApproval" | "error" | "running";
  error: string | null;
  permissions: PermissionRow[];
  stats: PluginStats;
  usage: PluginUsage;
  loadedAt: number | null;
  files: Array<{ path: string; size: number }>;
  source: { listingId: string; version: string; publisher: string; verified: boolean; installedAt: number } | null;
}

export interface BrokenPlugin {
  dir: string;
  folder: string;
  error: string;
}

export interface PluginListing {
  plugins: PluginInfo[];
  broken: BrokenPlugin[];
  dir: string;
  sdkVersion: number;
}

export interface TemplateInfo {
  id: string;
  title: string;
  blurb: string;
  permissions: string[];
}

interface PluginsState {
  listing: PluginListing | null;
  error: string | null;
  /** Ids with a command under way, so their buttons wait. */
  busy: Record<string, boolean>;
}

export const usePlugins = create<PluginsState>(() => ({ listing: null, error: null, busy: {} }));

export function resetPluginsForTests(): void {
  usePlugins.setState({ listing: null, error: null, busy: {} }, true);
}

export const STATUS_TEXT: Record<PluginInfo["status"], string> = {
  running: "Running",
  disabled: "Off",
  needsApproval: "Needs your approval",
  error: "Stopped",
  library: "Library",
};

export async function loadPlugins(): Promise<void> {
  try {
    const listing = await invoke<PluginListing>("plugin_list");
    usePlugins.setState({ listing, error: null });
  } catch (e) {
    usePlugins.setState({ error: failureText(e, "Couldn't read your plugins.") });
  }
}

/** Puts a changed plugin's record in place of its card (or adds it, in id order). */
export function replacePlugin(info: PluginInfo): void {
  const listing = usePlugins.getState().listing;
  if (!listing) return;
  const others = listing.plugins.filter((p) => p.id !== info.id);
  const plugins = [...others, info].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  usePlugins.setState({ listing: { ...listing, plugins } });
}

function setBusy(id: string, on: boolean): void {
  const busy = { ...usePlugins.getState().busy };
  if (on) busy[id] = true;
  else delete busy[id];
  usePlugins.setState({ busy });
}

/** Runs a command for one plugin; the failure's text, or null. */
async function forPlugin<T>(id: string, run: () => Promise<T>, done: (v: T) => void): Promise<string | null> {
  setBusy(id, true);
  try {
    done(await run());
    return null;
  } catch (e) {
    return failureText(e);
  } finally {
    setBusy(id, false);
  }
}

export function setEnabled(id: string, enabled: boolean, grant?: string[]): Promise<string | null> {
  return forPlugin(id, () => invoke<PluginInfo>("plugin_set_enabled", { id, enabled, grant: grant ?? null }), replacePlugin);
}

export function reloadPlugin(id: string): Promise<string | null> {
  return forPlugin(id, () => invoke<PluginInfo>("plugin_reload", { id }), replacePlugin);
}

export async function reloadAll(): Promise<string | null> {
  try {
    await invoke("plugin_reload_all");
  } catch (e) {
    return failureText(e);
  }
  await loadPlugins();
  return null;
}

export function deletePlugin(id: string): Promise<string | null> {
  return forPlugin(id, () => invoke("plugin_delete", { id }), () => void loadPlugins());
}

export async function createPlugin(args: {
  name: string;
  template: string;
  description?: string;
  author?: string;
}): Promise<{ id: string } | { error: string }> {
  try {
    const id = await invoke<string>("plugin_create", {
      name: args.name,
      template: args.template,
      description: args.description?.trim() ? args.description : null,
      author: args.author?.trim() ? args.author : null,
    });
    await loadPlugins();
    return { id };
  } catch (e) {
    return { error: failureText(e) };
  }
}

export function loadTemplates(): Promise<TemplateInfo[]> {
  return invoke<TemplateInfo[]>("plugin_templates");
}

/** The average time of a run, in milliseconds, as the card shows it. */
export function averageMs(s: PluginStats): string {
  if (!s.callbacks || s.totalMs === null) return "–";
  return (s.totalMs / s.callbacks).toFixed(2) + " ms";
}

/** Whether the studio made the plugin (it keeps its blocks in nodes.json). */
export function madeWithBlocks(p: PluginInfo): boolean {
  return p.files.some((f) => f.path === "nodes.json");
}
