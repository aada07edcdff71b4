// Developer mode: while it is on, the core reloads a plugin as soon as one of its files
// changes. The switch is kept in local storage ("tyx.dev") and the core hears it whenever it
// changes and each time the frame mounts, since the core forgets it at every start.
import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import { invoke } from "../bridge";

export const DEV_KEY = "tyx.dev";

export const useDev = create<{ on: boolean; setOn: (on: boolean) => void }>()(
  persist((set) => ({ on: false, setOn: (on: boolean) => set({ on }) }), {
    name: DEV_KEY,
    version: 1,
    storage: createJSONStorage(() => localStorage),
    partialize: (s) => ({ on: s.on }),
  }),
);

/** The frame's side: the switch now, then every change. Returns the unsubscribe. */
export function followDevMode(): () => void {
  const send = (on: boolean) => void invoke("plugin_set_dev", { on }).catch(() => {});
  send(useDev.getState().on);
  return useDev.subscribe((s, before) => {
    if (s.on !== before.on) send(s.on);
  });
}

/** The frame's data for plugins that no feature owns: the app's language, once. */
export function sendAppData(): void {
  const locale = typeof navigator !== "undefined" && navigator.language ? navigator.language : "en";
  void invoke("plugin_set_data", { kind: "app", value: { locale } }).catch(() => {});
}
