/** How long the main window stays hidden before it lowers its memory use. */
export const BACKGROUND_AFTER_MS = 10_000;

export type BackgroundPhase = { kind: "shown" } | { kind: "hiding"; since: number } | { kind: "background" };

export interface BackgroundDeps {
  isHidden: () => boolean;
  now: () => number;
  setTimeout: (f: () => void, ms: number) => unknown;
  clearTimeout: (h: unknown) => void;
  /** Sets the page-wide "interface put away" flag; must take effect synchronously. */
  setPutAway: (away: boolean) => void;
  setMemoryLow: (low: boolean) => void;
}

/**
 * The main window's background mode: hidden for 10 s, the frame puts its interface away and asks
 * for a low memory target; visible again, it comes back and asks for the normal target.
 */
export class BackgroundMode {
  private phase: BackgroundPhase = { kind: "shown" };
  private timer: unknown = null;

  constructor(private readonly deps: BackgroundDeps) {}

  get current(): BackgroundPhase {
    return this.phase;
  }

  /** Evaluated at mount and on every visibility change. */
  evaluate(): void {
    const hidden = this.deps.isHidden();
    switch (this.phase.kind) {
      case "shown":
        if (hidden) {
          this.phase = { kind: "hiding", since: this.deps.now() };
          this.arm(BACKGROUND_AFTER_MS);
        }
        break;
      case "hiding":
        if (!hidden) {
          this.cancel();
          this.phase = { kind: "shown" };
        }
        break;
      case "background":
        if (!hidden) {
          this.phase = { kind: "shown" };
          this.deps.setPutAway(false);
          this.deps.setMemoryLow(false);
        }
        break;
    }
  }

  /** The frame unmounts: leave the background mode if in it. */
  dispose(): void {
    this.cancel();
    if (this.phase.kind === "background") {
      this.deps.setPutAway(false);
      this.deps.setMemoryLow(false);
    }
    this.phase = { kind: "shown" };
  }

  private arm(ms: number): void {
    this.cancel();
    this.timer = this.deps.setTimeout(() => this.fire(), ms);
  }

  private cancel(): void {
    if (this.timer !== null) this.deps.clearTimeout(this.timer);
    this.timer = null;
  }

  private fire(): void {
    this.timer = null;
    if (this.phase.kind !== "hiding") return;
    const elapsed = this.deps.now() - this.phase.since;
    // A timer that fires early is armed again for the rest; a clock that went back counts as due.
    if (elapsed >= 0 && elapsed < BACKGROUND_AFTER_MS) {
      this.arm(BACKGROUND_AFTER_MS - elapsed);
      return;
    }
    this.phase = { kind: "background" };
    this.deps.setPutAway(true);
    this.deps.setMemoryLow(true);
  }
}
