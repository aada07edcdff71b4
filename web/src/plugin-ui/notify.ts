// Plugin notifications as toasts: the larger of 1 s and the plugin's time on screen, or until
// closed when that is 0; an action closes the toast and tells the plugin which one was pressed.
import { showToast, type Toast } from "../app/toasts";
import { isObject, textOf } from "./safe";
import { sendUiEvent } from "./events";

const LEVELS: Record<string, Toast["kind"]> = { info: "info", success: "success", warning: "warning", error: "error" };
const MIN_MS = 1000;

/** How long a notification shows: 0 keeps it until it is closed. */
export function notifyDuration(d: unknown): number {
  if (typeof d !== "number" || !Number.isFinite(d)) return 5000;
  if (d === 0) return Infinity;
  return Math.max(MIN_MS, d);
}

/** Shows one "plugin://notify" payload; anything that isn't one is ignored. */
export function showNotification(p: unknown): void {
  if (!isObject(p) || typeof p.plugin !== "string" || typeof p.id !== "string") return;
  const plugin = p.plugin;
  const id = p.id;
  const actions = (Array.isArray(p.actions) ? p.actions : [])
    .slice(0, 3)
    .filter(isObject)
    .filter((a) => typeof a.id === "string")
    .map((a) => ({
      label: textOf(a.label) || "OK",
      run: () => sendUiEvent(plugin, "notify:" + id, a.id as string, null),
    }));
  const title = textOf(p.title);
  showToast({
    key: "plugin:" + plugin + ":" + id,
    kind: Object.hasOwn(LEVELS, textOf(p.level)) ? LEVELS[textOf(p.level)] : "info",
    title: title || textOf(p.pluginName) || undefined,
    text: textOf(p.message),
    ms: notifyDuration(p.duration),
    actions,
  });
}
