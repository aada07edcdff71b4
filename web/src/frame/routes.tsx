// The one table of the app's routes: the window that shows each, its sidebar label and group,
// and its page, loaded when first shown. The sidebar, the title bar, the page chosen for a
// path, the windows that skip the start sequence and the HTML documents (scripts/make-pages.ts)
// all come from it.
import { lazy, type ComponentType, type LazyExoticComponent } from "react";
import { isNotFoundPath, routePath } from "../app/router";

export type WindowKind = "main" | "chat-popout" | "plugin-studio" | "plugin-window" | "overlay-host";
export type Group = "top" | "create" | "automate" | "obs" | "bottom";

/** Sidebar groups in their order, with their headings. */
export const GROUPS: ReadonlyArray<{ id: Group; heading: string | null }> = [
  { id: "top", heading: null },
  { id: "create", heading: "Create" },
  { id: "automate", heading: "Automate" },
  { id: "obs", heading: null },
  { id: "bottom", heading: null },
];

type Loader = () => Promise<ComponentType>;

export interface RouteEntry {
  route: string;
  window: WindowKind;
  /** The sidebar's label; routes without one are not listed. */
  label?: string;
  group?: Group;
  /** Listed beneath this sidebar entry. */
  under?: string;
  /** The title bar's name for a route the sidebar doesn't list. */
  title?: string;
  /** The page; none where the document has an entry of its own. */
  load?: Loader;
  /** The document's own script instead of the app's. */
  entry?: string;
}

export const ROUTES: readonly RouteEntry[] = [
  { route: "/", window: "main", label: "Home", group: "top", load: () => import("../history/Reports").then((m) => m.HomeWithReport) },
  { route: "/dashboard/", window: "main", label: "Dashboard", group: "top", load: () => import("../live/Dashboard").then((m) => m.DashboardPage) },
  { route: "/overlays/", window: "main", label: "Marketplace", group: "create", load: () => import("../marketplace/MarketplacePage").then((m) => m.MarketplacePage) },
  { route: "/widgets/", window: "main", label: "Widgets", group: "create", load: () => import("../widgets/WidgetsPage").then((m) => m.WidgetsPage) },
  { route: "/alerts/", window: "main", load: () => import("../widgets/AlertsRedirect").then((m) => m.AlertsRedirect) },
  { route: "/chat-actions/", window: "main", label: "Chat Actions", group: "automate", load: () => import("../chat-actions/ChatActionsPage").then((m) => m.ChatActionsPage) },
  { route: "/autopilot/", window: "main", label: "Autopilot", group: "automate", load: () => import("../autopilot/AutopilotPage").then((m) => m.AutopilotPage) },
  { route: "/sounds/", window: "main", label: "Sounds", group: "automate", load: () => import("../sounds/SoundsPage").then((m) => m.SoundsPage) },
  { route: "/plugins/", window: "main", label: "Plugins", group: "automate", load: () => import("../plugins-page/PluginsPage").then((m) => m.PluginsPage) },
  { route: "/plugin-page/", window: "main", title: "Plugin", load: () => import("../plugins/PluginPage").then((m) => m.PluginPage) },
  { route: "/points/", window: "main", label: "Points", group: "automate", load: () => import("../points/PointsPage").then((m) => m.PointsPage) },
  { route: "/devices/", window: "main", label: "Devices", group: "automate", load: () => import("../devices/DevicesPage").then((m) => m.DevicesPage) },
  { route: "/scenes/", window: "main", label: "OBS", group: "obs", load: () => import("../obs/ScenesPage").then((m) => m.ScenesPage) },
  { route: "/obs/", window: "main", label: "OBS Tools", group: "obs", under: "/scenes/", load: () => import("../obs/ToolsPage").then((m) => m.ToolsPage) },
  { route: "/beta/", window: "main", label: "Beta Lab", group: "bottom", load: () => import("../beta/BetaPage").then((m) => m.BetaPage) },
  { route: "/integrations/", window: "main", label: "Connections", group: "bottom", load: () => import("../obs/IntegrationsPage").then((m) => m.IntegrationsPage) },
  { route: "/settings/", window: "main", label: "Settings", group: "bottom", load: () => import("../settings/SettingsPage").then((m) => m.SettingsPage) },
  { route: "/chat-popout/", window: "chat-popout", load: () => import("../windows/ChatPopout").then((m) => m.ChatPopout) },
  { route: "/plugin-studio/", window: "plugin-studio", load: () => import("../studio/StudioPage").then((m) => m.StudioPage) },
  { route: "/plugin-window/", window: "plugin-window", load: () => import("../windows/PluginWindow").then((m) => m.PluginWindow) },
  // OBS loads it from the overlay server: no bridge, no app state, a script of its own.
  { route: "/overlay-host/", window: "overlay-host", entry: "/src/overlay-host/main.tsx" },
];

/** The entry of a path, or null when no page has it. */
export function routeOf(path: string): RouteEntry | null {
  const p = routePath(path);
  return ROUTES.find((r) => r.route === p) ?? null;
}

export { isNotFoundPath };

/** Whether a path belongs to a window that shows its page without the main window's start. */
export function isSecondaryPath(path: string): boolean {
  return ROUTES.some((r) => r.window !== "main" && path.startsWith(r.route.slice(0, -1)));
}

export interface SidebarEntry {
  route: string;
  label: string;
  children: SidebarEntry[];
}

/** The sidebar: its groups in order, each with its entries and the entries listed beneath them. */
export function sidebar(): Array<{ heading: string | null; entries: SidebarEntry[] }> {
  const listed = ROUTES.filter((r) => r.label !== undefined && r.group !== undefined);
  const entry = (r: RouteEntry): SidebarEntry => ({
    route: r.route,
    label: r.label!,
    children: listed.filter((c) => c.under === r.route).map(entry),
  });
  return GROUPS.map((g) => ({
    heading: g.heading,
    entries: listed.filter((r) => r.group === g.id && r.under === undefined).map(entry),
  }));
}

/** Every sidebar entry, children included, in sidebar order. */
export function sidebarEntries(): SidebarEntry[] {
  const out: SidebarEntry[] = [];
  for (const g of sidebar()) for (const e of g.entries) out.push(e, ...e.children);
  return out;
}

/** An entry is active when the path with "/" added begins with its route ("/" only for itself). */
export function isActive(route: string, path: string): boolean {
  if (route === "/") return path === "/";
  return (path + "/").startsWith(route);
}

/** The title bar's name of a route: its sidebar label, or its own title. */
export function routeTitle(r: RouteEntry): string {
  return r.label ?? r.title ?? "Tessoray";
}

const pages = new Map<string, LazyExoticComponent<ComponentType>>();
const loaded = new Map<string, ComponentType>();

/** Fetches a route's page code; once it is here the page renders without waiting. */
export function loadPage(r: RouteEntry): Promise<void> {
  if (!r.load || loaded.has(r.route)) return Promise.resolve();
  return r.load().then((c) => void loaded.set(r.route, c));
}

/** The route's page, loaded on first use and the same component afterwards. */
export function pageOf(r: RouteEntry): LazyExoticComponent<ComponentType> | null {
  if (!r.load) return null;
  let p = pages.get(r.route);
  if (!p) {
    p = lazy(() => {
      // A page fetched ahead is handed over at once (a thenable that answers synchronously),
      // so that its first render never shows the loading state.
      const ready = loaded.get(r.route);
      if (ready) return { then: (take: (m: { default: ComponentType }) => void) => take({ default: ready }) } as unknown as Promise<{ default: ComponentType }>;
      return loadPage(r).then(() => ({ default: loaded.get(r.route)! }));
    });
    pages.set(r.route, p);
  }
  return p;
}

/** Fetches the main window's pages ahead of their first visit, so that moving between them never waits. */
export function preloadPages(): void {
  for (const r of ROUTES) if (r.window === "main") void loadPage(r).catch(() => {});
}
