import { DEVICE_KEY, isMirrored, storageKeys, type DeviceMarker } from "./keys";

export type Call = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

/** Longest gap between two automatic backups, and between two checks in one page load. */
export const BACKUP_EVERY_MS = 72_000_000;
export const MIRROR_EVERY_MS = 4_000;
const FLUSH_WAIT_MS = 50;
const FLUSH_WAITS = 20;

export interface MirrorDeps {
  storage: Storage;
  call: Call;
  now: () => number;
  setInterval: (f: () => void, ms: number) => unknown;
  clearInterval: (h: unknown) => void;
  setTimeout: (f: () => void, ms: number) => unknown;
  /** Page events that start a run: the document becoming hidden and "pagehide". */
  onPageLeave?: (run: () => void) => () => void;
}

/**
 * Copy-back into a fresh web-view profile. Returns whether at least one value was written (the
 * caller then reloads the page).
 */
export async function copyBack(storage: Storage | null, call: Call, now: () => number): Promise<boolean> {
  if (!storage) return false;
  let present: Set<string>;
  try {
    if (storage.getItem(DEVICE_KEY) !== null) return false;
    const keys = storageKeys(storage);
    if (keys === null) return false;
    present = new Set(keys);
  } catch {
    return false;
  }
  let stored: unknown;
  try {
    stored = await call("data_read_all", {});
  } catch {
    return false; // no marker: the next start tries again
  }
  let count = 0;
  if (stored && typeof stored === "object") {
    for (const [key, value] of Object.entries(stored as Record<string, unknown>)) {
      if (!isMirrored(key) || present.has(key) || typeof value !== "string") continue;
      try {
        storage.setItem(key, value);
        count++;
      } catch {
        // a value local storage refuses (quota) is skipped and not counted
      }
    }
  }
  const marker: DeviceMarker = { since: now(), restored: count };
  try {
    storage.setItem(DEVICE_KEY, JSON.stringify(marker));
  } catch {
    // without the marker the next start simply copies again; present values are never overwritten
  }
  return count > 0;
}

/** Writes a restored backup's values back: mirrored keys only; nothing else is touched. */
export function writeBack(values: unknown, storage: Storage): number {
  let n = 0;
  if (!values || typeof values !== "object") return 0;
  for (const [key, value] of Object.entries(values as Record<string, unknown>)) {
    if (!isMirrored(key) || typeof value !== "string") continue;
    try {
      storage.setItem(key, value);
      n++;
    } catch {
      // skipped like a failed copy-back write
    }
  }
  return n;
}

/** The mirror of one page load. */
export class Mirror {
  private copy: Map<string, string> | null = null;
  private busy = false;
  private disabled = false;
  private lastBackupCheck = 0;
  private session: { stopped: boolean } | null = null;
  private current: Promise<void> | null = null;

  constructor(private readonly deps: MirrorDeps) {}

  /** Starts the mirror (the frame, when it mounts); the answer stops it. */
  start(): () => void {
    const session = { stopped: false };
    this.session = session;
    const tick = () => {
      if (!session.stopped) void this.run();
    };
    tick();
    const timer = this.deps.setInterval(tick, MIRROR_EVERY_MS);
    const offLeave = this.deps.onPageLeave?.(tick) ?? (() => {});
    return () => {
      session.stopped = true;
      this.deps.clearInterval(timer);
      offLeave();
      if (this.session === session) this.session = null;
    };
  }

  /** Disabled for the rest of the page's life (clearing everything). */
  disable(): void {
    this.disabled = true;
  }

  get isDisabled(): boolean {
    return this.disabled;
  }

  get isBusy(): boolean {
    return this.busy;
  }

  /** One run; skipped while another runs, when stopped or disabled. */
  run(): Promise<void> {
    if (this.busy || this.disabled || !this.session || this.session.stopped) return Promise.resolve();
    this.busy = true;
    const p = this.runBody().catch(() => {}).finally(() => {
      this.busy = false;
      this.current = null;
    });
    this.current = p;
    return p;
  }

  /** Waits for a running run (at most 20 × 50 ms), then runs once more and waits for it. */
  async flush(): Promise<void> {
    for (let i = 0; i < FLUSH_WAITS && this.busy; i++) {
      await new Promise<void>((resolve) => this.deps.setTimeout(resolve, FLUSH_WAIT_MS));
    }
    await this.run();
  }

  private async runBody(): Promise<void> {
    const { storage, call } = this.deps;
    if (this.copy === null) {
      const all = await call("data_read_all", {});
      const copy = new Map<string, string>();
      if (all && typeof all === "object") {
        for (const [k, v] of Object.entries(all as Record<string, unknown>)) if (typeof v === "string") copy.set(k, v);
      }
      this.copy = copy;
    }
    const copy = this.copy;
    const keys = storageKeys(storage);
    if (keys === null) return;
    const present = new Set(keys);
    const writes: Array<[string, string]> = [];
    for (const key of keys) {
      if (!isMirrored(key)) continue;
      const value = storage.getItem(key);
      if (value !== null && copy.get(key) !== value) writes.push([key, value]);
    }
    const removals = [...copy.keys()].filter((k) => isMirrored(k) && !present.has(k));
    for (const [key, value] of writes) {
      if (this.disabled) return;
      await call("data_write", { key, value });
      copy.set(key, value);
    }
    if (storage.getItem(DEVICE_KEY) !== null) {
      for (const key of removals) {
        if (this.disabled) return;
        await call("data_remove", { key });
        copy.delete(key);
      }
    }
    await this.backupCheck();
  }

  private async backupCheck(): Promise<void> {
    const now = this.deps.now();
    if (!(now - this.lastBackupCheck > BACKUP_EVERY_MS)) return;
    this.lastBackupCheck = now;
    const list = await this.deps.call("data_backups", {});
    const newestAuto = Array.isArray(list)
      ? (list as Array<{ auto?: unknown; at?: unknown }>).find((b) => b && b.auto === true)
      : undefined;
    const at = typeof newestAuto?.at === "number" ? newestAuto.at : null;
    if (at === null || now - at > BACKUP_EVERY_MS) {
      await this.deps.call("data_backup", { auto: true });
    }
  }

  /** The run in progress, if any (tests and flush use it). */
  get running(): Promise<void> | null {
    return this.current;
  }
}
