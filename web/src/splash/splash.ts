// The splash page: plain DOM, no framework, so it paints as soon as the window opens.

export interface BootStatus {
  step?: string;
  message?: unknown;
  detail?: unknown;
  progress?: unknown;
  version?: unknown;
  warn?: unknown;
  /** What the step waits on when the core can name it: "keyring" while the keyring is read. */
  wait?: unknown;
}

export interface SplashBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: { event: string; payload: unknown }) => void): Promise<() => void>;
}

export interface SplashClock {
  now(): number;
  setInterval(f: () => void, ms: number): unknown;
}

export const STEPS = ["start", "update", "account"] as const;
export const SLOW_AFTER_MS = 20_000;
export const CHECK_EVERY_MS = 2_000;
export const SLOW_MESSAGE = "Taking longer than usual…";
export const SLOW_DETAIL = "Tessoray will open as soon as it can.";
export const KEYRING_MESSAGE = "Waiting for the system keyring…";
export const KEYRING_DETAIL = "It may be asking for its password in a window of its own.";

export function startSplash(doc: Document, bridge: SplashBridge | null, clock: SplashClock): void {
  const $ = (id: string) => doc.getElementById(id)!;
  const card = $("card");
  let shownAt = clock.now();
  let waitingOn: unknown = undefined;

  const show = (s: BootStatus) => {
    shownAt = clock.now();
    waitingOn = s.wait;
    if (typeof s.message === "string") $("message").textContent = s.message;
    $("detail").textContent = typeof s.detail === "string" ? s.detail : "";
    if (typeof s.version === "string" && s.version) {
      $("version").textContent = "v" + s.version;
      ($("beta") as HTMLElement).hidden = !s.version.includes("-");
    }
    card.classList.toggle("warn", s.warn === true);

    const bar = $("bar");
    const fill = $("fill") as HTMLElement;
    if (typeof s.progress === "number" && Number.isFinite(s.progress)) {
      const pct = Math.min(100, Math.max(0, Math.round(s.progress * 100)));
      bar.classList.remove("indeterminate");
      fill.style.width = pct + "%";
      bar.setAttribute("aria-valuenow", String(pct));
    } else if (s.step === "ready") {
      bar.classList.remove("indeterminate");
      fill.style.width = "100%";
      bar.setAttribute("aria-valuenow", "100");
    } else {
      bar.classList.add("indeterminate");
      fill.style.width = "";
      bar.removeAttribute("aria-valuenow");
    }

    const idx = s.step === "ready" ? STEPS.length : STEPS.indexOf(s.step as (typeof STEPS)[number]);
    doc.querySelectorAll<HTMLElement>("#steps li").forEach((li, i) => {
      li.classList.toggle("done", idx >= 0 && i < idx);
      li.classList.toggle("active", i === idx);
    });
    card.setAttribute("aria-busy", s.step === "ready" ? "false" : "true");
  };

  show({ step: "start", message: "Starting up…" });

  clock.setInterval(() => {
    if (clock.now() - shownAt > SLOW_AFTER_MS && !card.classList.contains("warn")) {
      const keyring = waitingOn === "keyring";
      $("message").textContent = keyring ? KEYRING_MESSAGE : SLOW_MESSAGE;
      $("detail").textContent = keyring ? KEYRING_DETAIL : SLOW_DETAIL;
      card.classList.add("warn");
    }
  }, CHECK_EVERY_MS);

  if (!bridge) return;
  // Subscribe first, then ask without waiting: an event that comes first is simply newer.
  bridge
    .listen("boot://status", (e) => {
      if (e && e.payload && typeof e.payload === "object") show(e.payload as BootStatus);
    })
    .catch(() => {});
  bridge.invoke("boot_status", {}).then(
    (s) => {
      if (s && typeof s === "object") show(s as BootStatus);
    },
    () => {},
  );
}
