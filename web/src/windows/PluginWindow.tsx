import { bridge } from "../bridge";
import { PluginWindowView } from "../plugin-ui";
import { parsePluginLabel } from "./pluginLabel";
import { WindowBar } from "./WindowBar";

/** "/plugin-window/": a window whose content a plugin draws; its label names the plugin and the window. */
export function PluginWindow() {
  const label = bridge()?.label ?? "";
  const parsed = parsePluginLabel(label);
  if (!parsed) return <div className="fullscreen">This window doesn't belong to a plugin.</div>;
  return (
    <PluginWindowView
      label={label}
      pluginId={parsed.pluginId}
      windowKey={parsed.windowKey}
      bar={(title) => <WindowBar title={title} pin />}
    />
  );
}
