import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BackgroundMode } from "./background";

describe("background mode", () => {
  let hidden = false;
  let events: string[] = [];
  let mode: BackgroundMode;

  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(1_700_000_000_000);
    hidden = false;
    events = [];
    mode = new BackgroundMode({
      isHidden: () => hidden,
      now: () => Date.now(),
      setTimeout: (f, ms) => setTimeout(f, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      setPutAway: (away) => events.push(away ? "away" : "back"),
      setMemoryLow: (low) => events.push(`webview_memory ${low}`),
    });
    mode.evaluate();
  });
  afterEach(() => vi.useRealTimers());

  const hide = () => {
    hidden = true;
    mode.evaluate();
  };
  const show = () => {
    hidden = false;
    mode.evaluate();
  };

  it("hidden for 9 s and shown again sends nothing", () => {
    hide();
    vi.advanceTimersByTime(9_000);
    show();
    vi.advanceTimersByTime(60_000);
    expect(events).toEqual([]);
    expect(mode.current.kind).toBe("shown");
  });

  it("hidden for 10 s puts the interface away before asking for low memory; shown brings it back first", () => {
    hide();
    vi.advanceTimersByTime(9_999);
    expect(events).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(events).toEqual(["away", "webview_memory true"]);
    show();
    expect(events).toEqual(["away", "webview_memory true", "back", "webview_memory false"]);
  });

  it("a timer that fires early is armed again for the rest", () => {
    hide();
    // the wall clock lags the timer: at the timer's firing only 6 s have passed
    vi.setSystemTime(Date.now() - 4_000);
    vi.advanceTimersByTime(10_000);
    expect(events).toEqual([]);
    vi.advanceTimersByTime(3_999);
    expect(events).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(events).toEqual(["away", "webview_memory true"]);
  });

  it("a clock that went back before the start of hiding counts as due", () => {
    hide();
    vi.setSystemTime(Date.now() - 60_000);
    vi.advanceTimersByTime(10_000);
    expect(events).toEqual(["away", "webview_memory true"]);
  });

  it("hiding twice in a row keeps the first start", () => {
    hide();
    vi.advanceTimersByTime(5_000);
    mode.evaluate();
    vi.advanceTimersByTime(5_000);
    expect(events).toEqual(["away", "webview_memory true"]);
  });

  it("unmounting in the background restores the interface and the memory target; otherwise sends nothing", () => {
    hide();
    vi.advanceTimersByTime(10_000);
    mode.dispose();
    expect(events.slice(2)).toEqual(["back", "webview_memory false"]);
    events = [];
    hide();
    mode.dispose();
    vi.advanceTimersByTime(20_000);
    expect(events).toEqual([]);
  });
});
