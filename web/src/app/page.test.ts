import { afterEach, describe, expect, it, vi } from "vitest";
import { pageEffects } from "./page";

describe("afterPaint", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  function setup(hidden: boolean) {
    vi.useFakeTimers();
    const frames: FrameRequestCallback[] = [];
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => {
      frames.push(cb);
      return frames.length;
    });
    vi.spyOn(document, "visibilityState", "get").mockReturnValue(hidden ? "hidden" : "visible");
    const f = vi.fn();
    pageEffects.afterPaint(f);
    const frame = () => frames.shift()!(0);
    return { f, frame };
  }

  it("a shown page waits for two animation frames, and no timer calls it early", () => {
    const { f, frame } = setup(false);
    vi.advanceTimersByTime(1000);
    expect(f).not.toHaveBeenCalled();
    frame();
    expect(f).not.toHaveBeenCalled();
    frame();
    expect(f).toHaveBeenCalledTimes(1);
  });

  it("a hidden page, which draws no frames, is answered by a timer; frames drawn later do not call again", () => {
    const { f, frame } = setup(true);
    vi.advanceTimersByTime(50);
    expect(f).toHaveBeenCalledTimes(1);
    frame();
    frame();
    expect(f).toHaveBeenCalledTimes(1);
  });
});
