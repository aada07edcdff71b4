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
