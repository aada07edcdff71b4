export interface SidebarEntry {
  route: string;
  label: string;
  /** Entries listed beneath this one. */
  children?: SidebarEntry[];
}

export interface SidebarGroup {
  heading: string | null;
  entries: SidebarEntry[];
}

export const SIDEBAR: readonly SidebarGroup[] = [
  {
    heading: null,
    entries: [
      { route: "/", label: "Home" },
      { route: "/dashboard/", label: "Dashboard" },
    ],
  },
  {
    heading: "Create",
    entries: [
      { route: "/overlays/", label: "Marketplace" },
      { route: "/widgets/", label: "Widgets" },
    ],
  },
  {
    heading: "Automate",
    entries: [
      { route: "/chat-actions/", label: "Chat Actions" },
      { route: "/autopilot/", label: "Autopilot" },
      { route: "/sounds/", label: "Sounds" },
      { route: "/plugins/", label: "Plugins" },
      { route: "/points/", label: "Points" },
      { route: "/devices/", label: "Devices" },
    ],
  },
  {
    heading: null,
    entries: [{ route: "/scenes/", label: "OBS", children: [{ route: "/obs/", label: "OBS Tools" }] }],
  },
  {
    heading: null,
    entries: [
      { route: "/beta/", label: "Beta Lab" },
      { route: "/integrations/", label: "Connections" },
      { route: "/settings/", label: "Settings" },
    ],
  },
];

/** Every sidebar entry, children included, in sidebar order. */
export function sidebarEntries(): SidebarEntry[] {
  const out: SidebarEntry[] = [];
  for (const g of SIDEBAR) for (const e of g.entries) out.push(e, ...(e.children ?? []));
  return out;
}

/** An entry is active when the path with "/" added begins with its route ("/" only for itself). */
export function isActive(route: string, path: string): boolean {
  if (route === "/") return path === "/";
  return (path + "/").startsWith(route);
}

/** Routes of the main window that have a document of their own. */
export const MAIN_ROUTES = [
  "/",
  "/dashboard/",
  "/overlays/",
  "/widgets/",
  "/alerts/",
  "/chat-actions/",
  "/autopilot/",
  "/sounds/",
  "/plugins/",
  "/plugin-page/",
  "/points/",
  "/devices/",
  "/scenes/",
  "/obs/",
  "/beta/",
  "/integrations/",
  "/settings/",
] as const;

/** Routes shown by windows of their own. */
export const WINDOW_ROUTES = ["/chat-popout/", "/plugin-studio/", "/plugin-window/", "/overlay-host/"] as const;

export const NOT_FOUND_PATHS = ["/404", "/404/", "/_not-found", "/_not-found/"];

/** The route a path belongs to, or null when no page has it. */
export function routeOf(path: string): string | null {
  let p = path.replace(/index\.html$/, "").replace(/\.html$/, "");
  if (p === "") p = "/";
  if (!p.endsWith("/")) p += "/";
  const all: readonly string[] = [...MAIN_ROUTES, ...WINDOW_ROUTES];
  return all.includes(p) ? p : null;
}

export function isNotFoundPath(path: string): boolean {
  const p = path.replace(/index\.html$/, "").replace(/\.html$/, "");
  return NOT_FOUND_PATHS.includes(p);
}

/** Labels of the routes that are not in the sidebar, for the title bar. */
export function routeTitle(route: string): string {
  const e = sidebarEntries().find((x) => x.route === route);
  if (e) return e.label;
  if (route === "/plugin-page/") return "Plugin";
  return "Tessoray";
}

export interface PluginLabel {
  pluginId: string;
  windowKey: string;
}

/** "plugin__" + plugin id (a-z, 0-9, "-") + "__" + window key (a-z, 0-9, "_", "-"). */
export function parsePluginLabel(label: string): PluginLabel | null {
  const m = /^plugin__([a-z0-9-]+?)__([a-z0-9_-]+)$/.exec(label);
  if (!m) return null;
  return { pluginId: m[1], windowKey: m[2] };
}
