// The effects shown on a host page: at most 24 at once, keyed ones replacing their own kind.
import { effectLifetime, type Effect } from "./payload";

export const MAX_EFFECTS = 24;

export interface ShownEffect { n: number; fx: Effect; startedAt: number; until: number | null }

export class EffectTable {
  shown: ShownEffect[] = [];
  private next = 1;

  add(fx: Effect, now: number) {
    if ("key" in fx) this.shown = this.shown.filter((e) => !("key" in e.fx) || e.fx.key !== fx.key);
    if (fx.kind === "clear_draw") return;
    if (this.shown.length >= MAX_EFFECTS) {
      const i = this.shown.findIndex((e) => !("key" in e.fx));
      this.shown.splice(i >= 0 ? i : 0, 1);
    }
    const life = effectLifetime(fx);
    this.shown.push({ n: this.next++, fx, startedAt: now, until: life === null ? null : now + life });
  }

  /** Drops the effects whose time is over; answers whether anything changed. */
  expire(now: number): boolean {
    const before = this.shown.length;
    this.shown = this.shown.filter((e) => e.until === null || e.until > now);
    return this.shown.length !== before;
  }
}
