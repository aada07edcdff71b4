// Reading a feature's stored value in the {state, version} form the pages' stores use. A value
// that can't be read is never overwritten: it is kept aside under its key with " (damaged)" so
// nothing the user made is lost, and the feature starts from its defaults with a notice.

export const damagedKey = (key: string) => key + " (damaged)";
export const DAMAGED_NOTICE = "Your saved settings here couldn't be read, so this page started fresh. The old copy was kept.";

export interface Loaded<T> {
  value: T;
  /** True when the stored text was unreadable and was kept aside. */
  damaged: boolean;
}

export function readStored<T>(storage: Storage | null, key: string, check: (state: unknown) => T | null, defaults: () => T): Loaded<T> {
  let raw: string | null = null;
  try {
    raw = storage?.getItem(key) ?? null;
  } catch {
    return { value: defaults(), damaged: false };
  }
  if (raw === null) return { value: defaults(), damaged: false };
  let value: T | null = null;
  try {
    const parsed = JSON.parse(raw) as { state?: unknown };
    value = parsed && typeof parsed === "object" ? check(parsed.state) : null;
  } catch {
    value = null;
  }
  if (value !== null) return { value, damaged: false };
  try {
    storage?.setItem(damagedKey(key), raw);
    storage?.removeItem(key);
  } catch {
    // A storage that refuses the copy keeps the original under its own key: still nothing lost.
  }
  return { value: defaults(), damaged: true };
}

export function writeStored(storage: Storage | null, key: string, state: unknown, version = 1): void {
  try {
    storage?.setItem(key, JSON.stringify({ state, version }));
  } catch {
    // a full storage keeps the last value; the page keeps working from memory
  }
}
