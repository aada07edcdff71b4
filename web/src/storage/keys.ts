/** The device marker: written by the first start that could read the store; never mirrored. */
export const DEVICE_KEY = "tyx.device.v1";

/** Whether a local-storage key is mirrored into the core's key-value store. */
export function isMirrored(key: string): boolean {
  return key.startsWith("tyx.") && !key.startsWith("tyx.mock.") && key !== DEVICE_KEY;
}

export interface DeviceMarker {
  since: number;
  restored: number;
  reset?: true;
}

/** Every key in a storage; an unreadable storage gives null. */
export function storageKeys(storage: Storage): string[] | null {
  try {
    const keys: string[] = [];
    for (let i = 0; i < storage.length; i++) {
      const k = storage.key(i);
      if (k !== null) keys.push(k);
    }
    return keys;
  } catch {
    return null;
  }
}

export function pageStorage(): Storage | null {
  try {
    return typeof window !== "undefined" ? window.localStorage : null;
  } catch {
    return null;
  }
}
