import { invoke } from "../bridge";
import { DEVICE_KEY, isMirrored, pageStorage, storageKeys, type DeviceMarker } from "./keys";
import { Mirror, copyBack, writeBack } from "./mirror";

export { DEVICE_KEY, isMirrored } from "./keys";

const realDeps = () => ({
  storage: pageStorage() as Storage,
  call: (cmd: string, args?: Record<string, unknown>) => invoke(cmd, args),
  now: () => Date.now(),
  setInterval: (f: () => void, ms: number) => window.setInterval(f, ms),
  clearInterval: (h: unknown) => window.clearInterval(h as number),
  setTimeout: (f: () => void, ms: number) => window.setTimeout(f, ms),
  onPageLeave: (run: () => void) => {
    const onVis = () => {
      if (document.visibilityState === "hidden") run();
    };
    document.addEventListener("visibilitychange", onVis);
    window.addEventListener("pagehide", run);
    return () => {
      document.removeEventListener("visibilitychange", onVis);
      window.removeEventListener("pagehide", run);
    };
  },
});

let pageMirror: Mirror | null = null;

/** The mirror of this page load (one per load; a reload starts a new one). */
export function mirror(): Mirror {
  if (!pageMirror) pageMirror = new Mirror(realDeps());
  return pageMirror;
}

/** For tests: replace the page's mirror. */
export function setPageMirror(m: Mirror | null): void {
  pageMirror = m;
}

export function copyBackIntoProfile(): Promise<boolean> {
  return copyBack(pageStorage(), (c, a) => invoke(c, a), () => Date.now());
}

/** Waits for a running mirror run, then runs once more; nothing when the frame isn't mounted. */
export function flushMirror(): Promise<void> {
  return mirror().flush();
}

export function writeBackRestored(values: unknown): number {
  const s = pageStorage();
  return s ? writeBack(values, s) : 0;
}

/** Clearing everything: stop the mirror for good, drop mirrored keys, mark the reset. */
export function forgetMirroredKeys(now: number): void {
  const s = pageStorage();
  if (!s) return;
  for (const key of storageKeys(s) ?? []) if (isMirrored(key)) s.removeItem(key);
  const marker: DeviceMarker = { since: now, restored: 0, reset: true };
  s.setItem(DEVICE_KEY, JSON.stringify(marker));
}
