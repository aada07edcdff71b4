// The kinds of plugin call into the app that this version carries out, by kind name. Each feature
// that serves one adds its handler here; any other kind is answered with a "can't do" sentence.
import type { AppCallKinds } from "../plugin-ui";
import { pressButton, sendPluginEffect, setPerformance, spawnOverlay } from "../overlays/frame";
import { PLUGIN_APP_CALLS } from "../plugin-app";

/** The effects the overlay host pages draw themselves, passed on to every running overlay. */
const DRAWN_EFFECTS = new Set(["confetti", "rain", "lower_third", "draw", "clear_draw", "canvas"]);

export const APP_CALL_KINDS: AppCallKinds = {
  ...PLUGIN_APP_CALLS,
  "overlay.fx": async (args, call) => {
    const kind = typeof args.kind === "string" ? args.kind.slice(0, 20) : "";
    const text = (v: unknown, max: number) => (typeof v === "string" ? v.slice(0, max) : "");
    if (kind === "press") return pressButton(text(args.button, 40));
    if (kind === "performance") return setPerformance(text(args.mode, 10));
    if (kind !== "spawn" && !DRAWN_EFFECTS.has(kind)) throw new Error(`Unknown effect "${kind}".`);
    const fx = kind === "draw" || kind === "clear_draw" || kind === "canvas" ? { ...args, plugin: call.plugin } : args;
    try {
      return await (kind === "spawn" ? spawnOverlay(args) : sendPluginEffect(fx));
    } catch (e) {
      // A drawing nobody asked an answer for reaches no overlay quietly.
      if (call.id === 0) return 0;
      throw e;
    }
  },
};
