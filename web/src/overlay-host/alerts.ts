// The alert queue: new paid messages, members and subscribers become alerts one after another
// (or the newest at once in stack mode). Events seen before, or too old, never alert.
import type { LiveEvent, OverlayDoc } from "./payload";

export const SEEN_MEMORY = 500;
export const MAX_WAITING = 20;
export const MAX_AGE_MS = 30_000;

export interface Alert { event: LiveEvent; startedAt: number }

export function alertSettings(doc: OverlayDoc | null): { durationMs: number; stack: boolean } {
  const layers = (doc?.layers ?? []).filter((l) => l.type === "alert");
  const durations = layers.map((l) => (typeof l.durationMs === "number" && Number.isFinite(l.durationMs) ? l.durationMs : 0));
  return {
    durationMs: layers.length ? Math.max(...durations) : 6000,
    stack: layers.length > 0 && layers[0].queue === "stack",
  };
}

export class AlertQueue {
  private seen: string[] = [];
  private seenSet = new Set<string>();
  private primed = false;
  waiting: LiveEvent[] = [];
  current: Alert | null = null;

  private remember(id: string) {
    if (this.seenSet.has(id)) return;
    this.seen.push(id);
    this.seenSet.add(id);
    while (this.seen.length > SEEN_MEMORY) this.seenSet.delete(this.seen.shift()!);
  }

  /** Takes the events of a new live payload; the first one after loading only fills the memory. */
  take(events: LiveEvent[], now: number, stack: boolean) {
    const fresh = events.filter((e) => !this.seenSet.has(e.id));
    for (const e of fresh) this.remember(e.id);
    if (!this.primed) {
      this.primed = true;
      return;
    }
    const due = fresh.filter((e) => now - e.ts <= MAX_AGE_MS).sort((a, b) => a.ts - b.ts);
    if (!due.length) return;
    if (stack) {
      this.current = { event: due[due.length - 1], startedAt: now };
      this.waiting = [];
    } else {
      this.waiting.push(...due);
      if (this.waiting.length > MAX_WAITING) this.waiting = this.waiting.slice(-MAX_WAITING);
    }
  }

  /** Advances the queue; answers true when a new alert began. */
  tick(now: number, durationMs: number): boolean {
    if (this.current && now - this.current.startedAt >= durationMs) this.current = null;
    if (!this.current && this.waiting.length) {
      this.current = { event: this.waiting.shift()!, startedAt: now };
      return true;
    }
    return false;
  }
}
