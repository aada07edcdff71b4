// A plugin's sound ("plugin://action" of kind "sound"): the Sound Library's sound of that name,
// played here; the streamer hears of one that isn't there.
import { toast } from "../app/toasts";
import { loadSounds, playSound, useSounds } from "./store";

const baseName = (file: string) => (file.includes(".") ? file.slice(0, file.lastIndexOf(".")) : file);

/** Plays the sound named `name` (its file, or its name without regard to case); the toast says what failed. */
export async function playPluginSound(name: string): Promise<void> {
  if (!useSounds.getState().loaded) await loadSounds();
  const files = useSounds.getState().files;
  const wanted = name.trim().toLowerCase();
  const found =
    files.find((f) => f.file === name) ??
    files.find((f) => f.file.toLowerCase() === wanted || baseName(f.file).toLowerCase() === wanted);
  if (!found) {
    toast(`A plugin tried to play \u201c${name}\u201d, but there is no sound with that name in your Sound Library.`, "error");
    return;
  }
  const failed = await playSound(found.file);
  if (failed) toast("A plugin's sound couldn't play. " + failed, "error");
}
