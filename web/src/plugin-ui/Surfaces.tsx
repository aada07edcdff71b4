// The places plugin surfaces show in the main window: Dashboard sections, a plugin's settings
// panel and the pages plugins add. Each reads the frame's store and draws through the renderer.
import type { ReactNode } from "react";
import { Card } from "../ui";
import { PluginTree } from "./Renderer";
import { metaText, sortedSurfaces, surfaceKey, useSurfaces } from "./store";
import { isObject, num } from "./safe";
import { openExternal } from "./events";

/** The Dashboard's plugin sections ("panel:" surfaces), by plugin and id, "half" or "full" wide. */
export function PluginSections() {
  const all = useSurfaces((s) => s.surfaces);
  const sections = sortedSurfaces(all, (s) => s.target.startsWith("panel:"));
  if (sections.length === 0) return null;
  return (
    <div className="plugin-sections" aria-label="Plugin sections">
      {sections.map((s) => {
        const meta = isObject(s.meta) ? s.meta : {};
        const full = meta.size === "full";
        const height = num(meta.height, 120, 900);
        const title = metaText(s.meta, "title") || metaText(s.meta, "pluginName") || s.plugin;
        return (
          <div
            key={surfaceKey(s.plugin, s.target)}
            className={"card plugin-section" + (full ? " full" : "")}
            data-plugin-section={s.plugin + "/" + s.target.slice("panel:".length)}
            style={height !== null ? { height } : undefined}
          >
            <h2 className="pu-section-title">{title}</h2>
            <PluginTree plugin={s.plugin} target={s.target} tree={s.tree} openLink={openExternal} />
          </div>
        );
      })}
    </div>
  );
}

/**
 * A plugin's settings panel (its "settings" surface), for the plugin's card on the Plugins page.
 * Draws nothing while the plugin has none. Needs the frame mounted (it keeps the surfaces).
 *
 *   <PluginSettingsPanel plugin={p.id} />
 */
export function PluginSettingsPanel(props: { plugin: string }) {
  const s = useSurfaces((st) => st.surfaces[surfaceKey(props.plugin, "settings")]);
  if (!s) return null;
  const title = metaText(s.meta, "title") || "Settings";
  return (
    <section className="plugin-settings" data-plugin-settings={props.plugin} aria-label={title}>
      <h3 className="pu-section-title">{title}</h3>
      <PluginTree plugin={s.plugin} target={s.target} tree={s.tree} openLink={openExternal} />
    </section>
  );
}

/** Whether a plugin has drawn a settings panel (for showing the card's settings button). */
export function useHasPluginSettings(plugin: string): boolean {
  return useSurfaces((st) => surfaceKey(plugin, "settings") in st.surfaces);
}

export const PAGE_GONE = "The plugin that made it may be off, or it took the page away.";

/** The target a "/plugin-page/" address names: "page:" + id, and + "/" + tab when a tab is given. */
export function pageTarget(search: string): { plugin: string; target: string } | null {
  const q = new URLSearchParams(search);
  const plugin = q.get("p");
  const id = q.get("id");
  if (!plugin || !id) return null;
  const tab = q.get("tab");
  return { plugin, target: "page:" + id + (tab ? "/" + tab : "") };
}

/** A page a plugin added, or `fallback` when it isn't there. */
export function PluginPageSurface(props: { search: string; fallback: ReactNode }) {
  const where = pageTarget(props.search);
  const s = useSurfaces((st) => (where ? st.surfaces[surfaceKey(where.plugin, where.target)] : undefined));
  if (!s) return <>{props.fallback}</>;
  const title = metaText(s.meta, "title") || metaText(s.meta, "pluginName");
  return (
    <Card title={title ?? undefined} name="plugin-page">
      <PluginTree plugin={s.plugin} target={s.target} tree={s.tree} openLink={openExternal} />
    </Card>
  );
}
