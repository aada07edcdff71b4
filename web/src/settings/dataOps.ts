import { failureText, invoke } from "../bridge";
import { pageEffects } from "../app/page";
import { flushMirror, forgetMirroredKeys, mirror, writeBackRestored } from "../storage/page";
import { pageStorage } from "../storage/keys";

export type ClearChoice = "streams" | "events" | "ai" | "plugins" | "everything";

export const CLEAR_CHOICES: ReadonlyArray<{ id: ClearChoice; label: string; question: string }> = [
  { id: "streams", label: "Stream history and reports", question: "Clear your stream history and reports?" },
  { id: "events", label: "Recent activity", question: "Clear the recent activity?" },
  { id: "ai", label: "AI work history", question: "Clear the AI work history?" },
  { id: "plugins", label: "Plugins' data", question: "Clear what your plugins saved?" },
  { id: "everything", label: "Everything Tessoray remembers", question: "Clear everything Tessoray remembers?" },
];

export const BACKUP_FIRST = "A backup is made first, so you can bring it back from Backups.";
export const CLEARED = "Cleared.";
export const CLEARED_LINE = "A backup was made first: Restore under Backups brings it back.";
export const CLEARED_RELOADING = "Cleared. Tessoray is reloading…";
export const RESTORED_RELOADING = "Restored. Tessoray is reloading…";

/**
 * How the page features empty their own records in local storage. A feature that keeps such a
 * record in memory registers its own clearer so its store is emptied too; without one the
 * feature's key is removed (the mirror then removes it from the core's store).
 */
const localClearers: Record<"streams" | "events" | "ai", Array<() => void>> = {
  streams: [() => removeKeys(["tyx.streams.v1", "tyx.reports.v1"])],
  events: [() => removeKeys(["tyx.events.v1"])],
  ai: [() => removeKeys(["tyx.ai.tasks.v1"])],
};

export function setLocalClearer(choice: "streams" | "events" | "ai", clear: () => void): void {
  localClearers[choice] = [clear];
}

function removeKeys(keys: string[]): void {
  const s = pageStorage();
  for (const k of keys) s?.removeItem(k);
}

export const RELOAD_AFTER = { restore: 900, everything: 700, cache: 900 } as const;

/**
 * Clears one choice. Every choice first flushes the mirror and makes a backup; when the backup fails,
 * nothing is cleared and the failure is thrown. "everything" ends in a reload.
 */
export async function clearData(choice: ClearChoice, now: () => number = Date.now): Promise<"cleared" | "reloading"> {
  await flushMirror();
  await invoke("data_backup", { auto: false });
  switch (choice) {
    case "streams":
    case "events":
    case "ai":
      for (const c of localClearers[choice]) c();
      return "cleared";
    case "plugins":
      await invoke("data_clear", { part: "plugin-data" });
      invoke("plugin_reload_all", {}).catch(() => {});
      return "cleared";
    case "everything":
      // No run may write the old values back once the store is cleared.
      mirror().disable();
      await invoke("data_clear", { part: "values" });
      forgetMirroredKeys(now());
      window.setTimeout(() => pageEffects.reload(), RELOAD_AFTER.everything);
      return "reloading";
  }
}

export const CLEAR_FAILED = "Couldn't clear that.";

export async function restoreBackup(name: string): Promise<void> {
  const values = await invoke("data_restore", { name });
  writeBackRestored(values);
  invoke("plugin_reload_all", {}).catch(() => {});
  window.setTimeout(() => pageEffects.reload(), RELOAD_AFTER.restore);
}

/** The overlay picture files named in "tyx.assetFiles". */
export function assetFiles(): string[] {
  const raw = pageStorage()?.getItem("tyx.assetFiles");
  if (!raw) return [];
  try {
    let v = JSON.parse(raw) as unknown;
    if (v && typeof v === "object" && "state" in (v as object) && typeof (v as { state: unknown }).state === "object")
      v = (v as { state: unknown }).state;
    if (!v || typeof v !== "object" || Array.isArray(v)) return [];
    return Object.values(v as Record<string, unknown>).filter((f): f is string => typeof f === "string" && f !== "");
  } catch {
    return [];
  }
}

export async function clearCache(alsoPictures: boolean): Promise<void> {
  if (alsoPictures) {
    const files = assetFiles();
    await Promise.all(files.map((file) => invoke("overlay_media_remove", { file }).catch(() => {})));
    pageStorage()?.removeItem("tyx.assetFiles");
  }
  await invoke("cache_clear_now", {});
  await invoke("cache_clear", {});
  window.setTimeout(() => pageEffects.reload(), RELOAD_AFTER.cache);
}

export { failureText };
