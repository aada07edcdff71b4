// Page-level effects, behind one object so tests can watch them instead of reloading jsdom.
export const pageEffects = {
  reload(): void {
    window.location.reload();
  },
  /** Calls `f` after the next two animation frames, i.e. once the current screen was painted. */
  afterPaint(f: () => void): void {
    let done = false;
    const once = () => {
      if (done) return;
      done = true;
      f();
    };
    requestAnimationFrame(() => requestAnimationFrame(once));
    // A hidden window draws no frames until it is shown, and the main window and the chat
    // pop-out are shown only once their page reports ready: there the rendered screen is enough.
    if (document.visibilityState === "hidden") setTimeout(once, 50);
  },
};
