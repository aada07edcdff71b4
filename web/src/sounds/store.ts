// The sound library screen's state: the files of the sounds folder, uploads, removals, playing,
// and downloads from the catalogue with their progress.
import { create } from "zustand";
import { apiRequest, withQuery } from "../bridge/api";
import { failureText, invoke, readBytes, soundWrite, Subscriptions } from "../bridge";

export interface SoundFile { file: string; bytes: number; modifiedMs: number }
export interface CatalogSound { id: string; name: string; file: string; durationMs?: number }
export interface Progress { received: number; total: number | null }

export const MAX_SOUND_BYTES = 52_428_800;
export const SOUND_EXTENSIONS = ["mp3", "wav", "ogg", "m4a", "aac", "flac", "webm", "opus"];
const MIME: Record<string, string> = {
  mp3: "audio/mpeg", wav: "audio/wav", ogg: "audio/ogg", m4a: "audio/mp4", aac: "audio/aac",
  flac: "audio/flac", webm: "audio/webm", opus: "audio/ogg",
};

interface SoundsState {
  files: SoundFile[];
  loaded: boolean;
  error: string | null;
  busy: Record<string, boolean>;
  catalog: CatalogSound[];
  /** Whether the catalogue was asked for and answered (with sounds, none, or a failure). */
  catalogLoaded: boolean;
  catalogError: string | null;
  /** The catalogue's categories, and the one shown ("" for all). */
  categories: { id: string; name: string }[];
  category: string;
  downloads: Record<string, Progress>;
  playing: string | null;
}

export const useSounds = create<SoundsState>(() => ({
  files: [], loaded: false, error: null, busy: {}, catalog: [], catalogLoaded: false, catalogError: null, categories: [], category: "", downloads: {}, playing: null,
}));

const isEntry = (v: unknown): v is SoundFile =>
  typeof v === "object" && v !== null && typeof (v as SoundFile).file === "string" && typeof (v as SoundFile).bytes === "number";

export const extensionOf = (name: string) => (name.includes(".") ? name.slice(name.lastIndexOf(".") + 1).toLowerCase() : "");

export async function loadSounds(): Promise<void> {
  try {
    const list = await invoke<unknown>("sounds_list");
    useSounds.setState({ files: Array.isArray(list) ? list.filter(isEntry) : [], loaded: true, error: null });
  } catch (e) {
    useSounds.setState({ loaded: true, error: failureText(e, "Couldn't read your sounds.") });
  }
}

/** Checks a picked file before its bytes go to the core; answers the sentence to show, or null. */
export function checkUpload(name: string, size: number): string | null {
  if (!SOUND_EXTENSIONS.includes(extensionOf(name))) return "That isn't a sound file Tessoray can play.";
  if (size === 0) return "That file is empty.";
  if (size > MAX_SOUND_BYTES) return "That sound is larger than 50 MB.";
  return null;
}

export async function addSound(name: string, bytes: Uint8Array): Promise<string | null> {
  const problem = checkUpload(name, bytes.byteLength);
  if (problem) return problem;
  try {
    await soundWrite(name, bytes);
  } catch (e) {
    return failureText(e, "That sound couldn't be added.");
  }
  await loadSounds();
  return null;
}

export async function removeSound(file: string): Promise<string | null> {
  useSounds.setState((s) => ({ busy: { ...s.busy, [file]: true } }));
  try {
    await invoke("sound_remove", { file });
    useSounds.setState((s) => ({ files: s.files.filter((f) => f.file !== file) }));
    return null;
  } catch (e) {
    return failureText(e, "That sound couldn't be removed.");
  } finally {
    useSounds.setState((s) => {
      const busy = { ...s.busy };
      delete busy[file];
      return { busy };
    });
  }
}

let current: { audio: HTMLAudioElement; url: string } | null = null;

export function stopSound() {
  if (current) {
    current.audio.pause();
    URL.revokeObjectURL(current.url);
    current = null;
  }
  useSounds.setState({ playing: null });
}

function playBytes(key: string, bytes: ArrayBuffer, type: string) {
  stopSound();
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const audio = new Audio(url);
  current = { audio, url };
  audio.onended = () => {
    if (current?.audio === audio) stopSound();
  };
  useSounds.setState({ playing: key });
  void audio.play().catch(() => stopSound());
}

export async function playSound(file: string): Promise<string | null> {
  try {
    const bytes = await readBytes("sound_read", { file });
    playBytes(file, bytes, MIME[extensionOf(file)] ?? "audio/mpeg");
    return null;
  } catch (e) {
    return failureText(e, "That sound couldn't be played.");
  }
}

export const audioPath = (id: string) => "/api/v1/sounds/" + encodeURIComponent(id) + "/audio";

export const CATALOG_FAILED = "The sound catalogue couldn't be loaded.";

/** The catalogue's categories; without them the catalogue shows whole. */
export async function loadCategories(): Promise<void> {
  try {
    const body = await apiRequest<{ categories?: unknown }>("GET", "/api/v1/sounds/categories");
    const list = Array.isArray(body?.categories) ? body.categories : [];
    useSounds.setState({
      categories: list
        .filter((c): c is { id: string; name: string } => !!c && typeof c === "object" && typeof c.id === "string" && c.id !== "" && typeof c.name === "string")
        .map((c) => ({ id: c.id, name: c.name.slice(0, 40) })),
    });
  } catch {
    useSounds.setState({ categories: [] });
  }
}

/** The catalogue, of one category when `category` names one ("" for all). */
export async function loadCatalog(category = useSounds.getState().category): Promise<void> {
  useSounds.setState({ catalogLoaded: false, catalogError: null, category });
  try {
    const body = await apiRequest<{ sounds?: unknown }>("GET", withQuery("/api/v1/sounds", { category }));
    // An answer without a list of sounds is one the page can't read: said, not shown as empty.
    if (!body || typeof body !== "object" || !Array.isArray(body.sounds)) throw new Error("");
    const catalog: CatalogSound[] = [];
    for (const s of body.sounds) {
      if (typeof s !== "object" || s === null) continue;
      const o = s as Record<string, unknown>;
      if (typeof o.id !== "string" || typeof o.name !== "string") continue;
      const file = typeof o.file === "string" && o.file ? o.file : o.name + ".mp3";
      catalog.push({ id: o.id, name: o.name, file, durationMs: typeof o.durationMs === "number" ? o.durationMs : undefined });
    }
    useSounds.setState({ catalog, catalogLoaded: true, catalogError: null });
  } catch (e) {
    useSounds.setState({ catalog: [], catalogLoaded: true, catalogError: failureText(e, CATALOG_FAILED) });
  }
}

export async function previewCatalogSound(s: CatalogSound): Promise<string | null> {
  try {
    const bytes = await readBytes("sound_preview", { path: audioPath(s.id) });
    playBytes("catalog:" + s.id, bytes, MIME[extensionOf(s.file)] ?? "audio/mpeg");
    return null;
  } catch (e) {
    return failureText(e, "That sound couldn't be played.");
  }
}

export async function downloadCatalogSound(s: CatalogSound): Promise<string | null> {
  if (useSounds.getState().downloads[s.id]) return null;
  useSounds.setState((st) => ({ downloads: { ...st.downloads, [s.id]: { received: 0, total: null } } }));
  try {
    await invoke("sound_download", { id: s.id, path: audioPath(s.id), file: s.file });
    await loadSounds();
    return null;
  } catch (e) {
    return failureText(e, "That sound couldn't be downloaded.");
  } finally {
    useSounds.setState((st) => {
      const downloads = { ...st.downloads };
      delete downloads[s.id];
      return { downloads };
    });
  }
}

/** Follows "sounds://progress" for the downloads this window started. */
export async function followProgress(subs: Subscriptions): Promise<void> {
  await subs.add("sounds://progress", (e) => {
    const p = e.payload as { id?: unknown; received?: unknown; total?: unknown } | null;
    if (!p || typeof p.id !== "string" || typeof p.received !== "number") return;
    const id = p.id;
    const total = typeof p.total === "number" && p.total > 0 ? p.total : null;
    useSounds.setState((st) =>
      st.downloads[id] ? { downloads: { ...st.downloads, [id]: { received: p.received as number, total } } } : {},
    );
  });
}

export function progressText(p: Progress): string {
  if (p.total) return `${Math.min(100, Math.floor((p.received / p.total) * 100))}%`;
  return p.received > 0 ? `${Math.round(p.received / 1024)} KB` : "Starting…";
}

export function resetSoundsForTests() {
  stopSound();
  useSounds.setState({ files: [], loaded: false, error: null, busy: {}, catalog: [], catalogLoaded: false, catalogError: null, categories: [], category: "", downloads: {}, playing: null });
}
