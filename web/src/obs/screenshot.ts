import { invoke } from "../bridge";

export const SCREENSHOT_EVERY_MS = 2000;
export const SCREENSHOT_WIDTH = 480;

export interface ScreenshotDeps {
  isVisible: () => boolean;
  setInterval: (f: () => void, ms: number) => unknown;
  clearInterval: (h: unknown) => void;
  shoot: () => Promise<unknown>;
  onPicture: (dataUrl: string) => void;
  /** Why the last call brought no picture (the core's sentence, or null when it gave none). */
  onFailure?: (reason: string | null) => void;
}

/**
 * Asks OBS for a picture of the scene on air every 2 s while the document is visible, and at once
 * when it becomes visible again. A call still in flight makes the turn pass: a slow OBS is never
 * asked twice at once. A failure leaves the last picture; its reason is handed on for the preview
 * to say when there is no picture to show.
 */
export class ScreenshotLoop {
  private timer: unknown = null;
  private inFlight = false;
  private stopped = false;

  constructor(private readonly deps: ScreenshotDeps) {}

  start(): void {
    if (this.timer !== null || this.stopped) return;
    this.timer = this.deps.setInterval(() => this.tick(), SCREENSHOT_EVERY_MS);
    this.tick();
  }

  /** Called on every visibility change of the document. */
  visibilityChanged(): void {
    this.tick();
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) this.deps.clearInterval(this.timer);
    this.timer = null;
  }

  private tick(): void {
    if (this.stopped || this.inFlight || !this.deps.isVisible()) return;
    this.inFlight = true;
    let call: Promise<unknown>;
    try {
      call = this.deps.shoot();
    } catch (e) {
      call = Promise.reject(e);
    }
    call.then(
      (pic) => {
        this.inFlight = false;
        if (this.stopped) return;
        if (typeof pic === "string" && pic.startsWith("data:image/")) this.deps.onPicture(pic);
        else this.deps.onFailure?.(null);
      },
      (e) => {
        this.inFlight = false;
        if (!this.stopped) this.deps.onFailure?.(typeof e === "string" && e !== "" ? e : null);
      },
    );
  }
}

let pending: Promise<unknown> | null = null;

/**
 * One `obs_screenshot` for the whole page: a preview that comes back (switched off and on, or a
 * route left and entered again) while the last call is still out shares that call's answer.
 */
export function shootObs(): Promise<unknown> {
  if (pending) return pending;
  const call = invoke("obs_screenshot", { width: SCREENSHOT_WIDTH });
  pending = call;
  const done = () => {
    if (pending === call) pending = null;
  };
  call.then(done, done);
  return call;
}

/** For tests: a call left unanswered by one test is not shared with the next. */
export function resetScreenshotsForTests(): void {
  pending = null;
}
