// "plugin://action": what a plugin asks the main window to do at once, a sound of the Sound
// Library or one of the streamer's alerts played as if it had happened.
import { sendPluginAlert } from "../overlays/frame";
import { playPluginSound } from "../sounds/pluginSounds";

export function onPluginAction(payload: unknown): void {
  if (!payload || typeof payload !== "object") return;
  const p = payload as Record<string, unknown>;
  if (typeof p.plugin !== "string") return;
  if (p.kind === "sound" && typeof p.name === "string") void playPluginSound(p.name);
  else if (p.kind === "alert") sendPluginAlert(p.plugin, p.alert);
}
