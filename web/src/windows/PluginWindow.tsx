import { bridge } from "../bridge";
import { parsePluginLabel } from "./pluginLabel";
import { WindowBar } from "./WindowBar";

/** "/plugin-window/": a window whose content a plugin draws; its label names the plugin. */
export function PluginWindow() {
  const label = bridge()?.label ?? "";
  const parsed = parsePluginLabel(label);
  if (!parsed) return <div className="fullscreen">This window doesn't belong to a plugin.</div>;
  return (
    <div style={{ display: "grid", gridTemplateRows: "40px 1fr", height: "100%" }}>
      <WindowBar title="Plugin" pin />
      <div className="fullscreen muted">Waiting for the plugin…</div>
    </div>
  );
}
