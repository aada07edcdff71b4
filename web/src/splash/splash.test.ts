import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { beforeEach, describe, expect, it } from "vitest";
import { KEYRING_DETAIL, KEYRING_MESSAGE, SLOW_DETAIL, SLOW_MESSAGE, startSplash, type BootStatus } from "./splash";
import { FakeBridge, settle } from "../testing/fakeBridge";

const markup = readFileSync(resolve(__dirname, "../../pages/splash.html"), "utf8");

function page() {
  const body = /<body>([\s\S]*)<\/body>/.exec(markup)![1].replace(/<script[\s\S]*?<\/script>/g, "");
  document.body.innerHTML = body;
  const clock = { t: 0, timers: [] as Array<{ f: () => void; every: number; next: number }> };
  const advance = (ms: number) => {
    const end = clock.t + ms;
    for (;;) {
      const due = clock.timers.filter((x) => x.next <= end).sort((a, b) => a.next - b.next)[0];
      if (!due) break;
      clock.t = due.next;
      due.next += due.every;
      due.f();
    }
    clock.t = end;
  };
  return {
    clock,
    advance,
    deps: {
      now: () => clock.t,
      setInterval: (f: () => void, every: number) => clock.timers.push({ f, every, next: clock.t + every }),
    },
  };
}

const $ = (id: string) => document.getElementById(id)!;
const view = () => ({
  message: $("message").textContent,
  detail: $("detail").textContent,
  warn: $("card").classList.contains("warn"),
  width: ($("fill") as HTMLElement).style.width,
  indeterminate: $("bar").classList.contains("indeterminate"),
  done: [...document.querySelectorAll("#steps li.done")].map((l) => l.getAttribute("data-step")),
  active: [...document.querySelectorAll("#steps li.active")].map((l) => l.getAttribute("data-step")),
  busy: $("card").getAttribute("aria-busy"),
});

describe("splash", () => {
  let b: FakeBridge;
  beforeEach(() => {
    b = new FakeBridge("splash");
  });

  it("starts at step start, subscribes before it asks, and shows the answer", async () => {
    b.on("boot_status", () => ({ step: "update", message: "Checking for updates", progress: null, version: "0.1.6" }));
    const p = page();
    startSplash(document, b, p.deps);
    expect(b.log).toEqual(["listen:boot://status", "invoke:boot_status"]);
    await settle();
    expect(view()).toMatchObject({ message: "Checking for updates", indeterminate: true, done: ["start"], active: ["update"] });
    expect($("version").textContent).toBe("v0.1.6");
    expect(($("beta") as HTMLElement).hidden).toBe(true);
  });

  it("a null answer or a failed call changes nothing", async () => {
    for (const setup of [() => b.on("boot_status", () => null), () => b.fail("boot_status", "nope")]) {
      setup();
      const p = page();
      startSplash(document, b, p.deps);
      await settle();
      expect(view()).toMatchObject({ message: "Starting up…", detail: "", active: ["start"], done: [] });
    }
  });

  const cases: Array<[string, BootStatus, Partial<ReturnType<typeof view>>]> = [
    ["progress 1.004 shows 100 %", { step: "update", progress: 1.004 }, { width: "100%", indeterminate: false }],
    ["progress 0.426 shows 43 %", { step: "update", progress: 0.426 }, { width: "43%" }],
    ["negative progress clamps to 0", { step: "update", progress: -2 }, { width: "0%" }],
    ["absent progress at update runs the bar", { step: "update" }, { indeterminate: true }],
    ["NaN progress runs the bar", { step: "account", progress: Number.NaN }, { indeterminate: true, done: ["start", "update"], active: ["account"] }],
    ["ready fills the bar and marks every step done", { step: "ready", message: "Ready" }, { width: "100%", indeterminate: false, done: ["start", "update", "account"], active: [], busy: "false" }],
    ["detail that is not text empties the line", { step: "start", detail: 5 as unknown as string }, { detail: "" }],
    ["message that is not text keeps the headline", { step: "start", message: 7 as unknown as string }, { message: "Starting up…" }],
    ["warn switches the warning look on", { step: "account", message: "Couldn't restore", warn: true }, { warn: true }],
  ];
  it.each(cases)("%s", (_n, status, expected) => {
    const p = page();
    startSplash(document, b, p.deps);
    b.emit("boot://status", status);
    expect(view()).toMatchObject(expected);
  });

  it.each([
    ["0.2.0-beta.1", false],
    ["0.1.0", true],
  ])("version %s: Beta badge hidden = %s", (version, hidden) => {
    const p = page();
    startSplash(document, b, p.deps);
    b.emit("boot://status", { step: "start", version });
    expect(($("beta") as HTMLElement).hidden).toBe(hidden);
  });

  it("an event without a payload is ignored", () => {
    const p = page();
    startSplash(document, b, p.deps);
    b.emit("boot://status", { step: "update", message: "Updates" });
    b.emit("boot://status", null);
    expect(view().message).toBe("Updates");
  });

  it("20 s without a status shows the warning; the next status replaces it and its warn decides", () => {
    const p = page();
    startSplash(document, b, p.deps);
    b.emit("boot://status", { step: "update", message: "Checking for updates" });
    p.advance(20_000);
    expect(view().warn).toBe(false); // not more than 20 s yet
    p.advance(2_000);
    expect(view()).toMatchObject({ message: SLOW_MESSAGE, detail: SLOW_DETAIL, warn: true });
    b.emit("boot://status", { step: "account", message: "Signing you in", warn: false });
    expect(view()).toMatchObject({ message: "Signing you in", detail: "", warn: false });
    p.advance(10_000);
    expect(view().warn).toBe(false);
  });

  it("a long wait on the keyring is named as such, and only while the keyring is what the start waits on", () => {
    const p = page();
    startSplash(document, b, p.deps);
    b.emit("boot://status", { step: "account", message: "Restoring your account…", wait: "keyring" });
    p.advance(10_000);
    expect(view()).toMatchObject({ message: "Restoring your account…", warn: false });
    p.advance(12_000);
    expect(view()).toMatchObject({ message: KEYRING_MESSAGE, detail: KEYRING_DETAIL, warn: true });
    // The keyring answered; a slow network after it is not put down to the keyring.
    b.emit("boot://status", { step: "account", message: "Restoring your account…" });
    expect(view()).toMatchObject({ message: "Restoring your account…", warn: false });
    p.advance(22_000);
    expect(view()).toMatchObject({ message: SLOW_MESSAGE, detail: SLOW_DETAIL, warn: true });
    // Another kind of wait is not named.
    b.emit("boot://status", { step: "update", message: "Checking for updates", wait: "network" });
    p.advance(22_000);
    expect(view()).toMatchObject({ message: SLOW_MESSAGE, detail: SLOW_DETAIL });
  });

  it("a card already in its warning look keeps the status text", () => {
    const p = page();
    startSplash(document, b, p.deps);
    b.emit("boot://status", { step: "update", message: "Update failed", detail: "Starting anyway", warn: true });
    p.advance(30_000);
    expect(view()).toMatchObject({ message: "Update failed", detail: "Starting anyway", warn: true });
  });
});
