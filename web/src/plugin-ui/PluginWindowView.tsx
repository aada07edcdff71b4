// A plugin's own window: it follows its plugin's surfaces, draws "window:" + its key, tells the
// core once a tree is on screen (the core shows the window then), and closes itself when the
// plugin takes the tree away. Links inside open nothing here: this window has no opener.
import { useEffect, useRef, type ReactNode } from "react";
import { Subscriptions, invoke, quietly } from "../bridge";
import { shell } from "../bridge/shell";
import { pageEffects } from "../app/page";
import { PluginTree } from "./Renderer";
import { applySnapshot, applySurfaceEvent, metaText, surfaceKey, useSurfaces } from "./store";

export const WAITING = "Waiting for the plugin…";

/** The title of a window's surface: its meta's title, else the plugin's name, else "Plugin". */
export function windowTitle(meta: unknown): { title: string; pluginName: string | null } {
  const m = meta as Parameters<typeof metaText>[0];
  const title = metaText(m, "title") || metaText(m, "pluginName") || "Plugin";
  return { title, pluginName: metaText(m, "pluginName") };
}

export function PluginWindowView(props: {
  label: string;
  pluginId: string;
  windowKey: string;
  bar: (title: string) => ReactNode;
}) {
  const { label, pluginId, windowKey } = props;
  const target = "window:" + windowKey;
  const s = useSurfaces((st) => st.surfaces[surfaceKey(pluginId, target)]);
  const hadTree = useRef(false);

  useEffect(() => {
    const subs = new Subscriptions();
    void (async () => {
      await subs.add("plugin://ui", (e) => applySurfaceEvent(e.payload, pluginId));
      if (subs.isClosed) return;
      try {
        applySnapshot(await invoke("plugin_ui_snapshot"), pluginId);
      } catch {
        // the next event draws
      }
    })();
    return () => subs.close();
  }, [pluginId]);

  // Each tree that arrives is reported once painted; a tree taken away after one showed closes the window.
  const tree = s?.tree;
  useEffect(() => {
    if (tree !== undefined) {
      hadTree.current = true;
      pageEffects.afterPaint(() => quietly(invoke("plugin_window_ready", { label })));
    } else if (hadTree.current) {
      quietly(shell.close());
    }
  }, [tree, label]);

  const { title, pluginName } = windowTitle(s?.meta ?? null);
  useEffect(() => {
    document.title = title;
  }, [title]);
  const barTitle = pluginName && pluginName !== title ? `${title} · ${pluginName}` : title;
  return (
    <div className="plugin-window" data-plugin-window={label}>
      {props.bar(barTitle)}
      {s ? (
        <div className="plugin-window-body">
          <PluginTree plugin={pluginId} target={target} tree={s.tree} />
        </div>
      ) : (
        <div className="fullscreen muted">{WAITING}</div>
      )}
    </div>
  );
}
