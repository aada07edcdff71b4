// Page-level effects, behind one object so tests can watch them instead of reloading jsdom.
export const pageEffects = {
  reload(): void {
    window.location.reload();
  },
  /** Calls `f` after the next two animation frames, i.e. once the current screen was painted. */
  afterPaint(f: () => void): void {
    requestAnimationFrame(() => requestAnimationFrame(f));
  },
};
