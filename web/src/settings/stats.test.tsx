import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { KEPT, POLL_MS, STATS_FAILED, StatsTab, sampleOf, type AppStats } from "./StatsTab";

function stats(n: number): AppStats {
  return {
    cpuPercent: n,
    cores: 8,
    uptimeSec: n,
    memory: { totalBytes: 100_000_000 + n, residentBytes: 180_000_000, appBytes: 1, windowsBytes: 1, otherBytes: 1, systemTotalBytes: 1 },
    processes: [
      { pid: 10, name: "tessoray", kind: "app", memoryBytes: 60_000_000, residentBytes: 120_000_000, cpuPercent: 1.5 },
      { pid: 11, name: "WebKitWebProcess", kind: "window", memoryBytes: 40_000_000, residentBytes: 60_000_000, cpuPercent: null },
    ],
    gpu: { available: false, name: null, utilizationPercent: null, note: "This computer doesn't report graphics use per program." },
    network: { sentPerSec: 2048, receivedPerSec: 4096, requests: 3, obsSentBytes: 0, obsReceivedBytes: 0 },
    plugins: [],
    streams: 0,
  };
}

async function tick(ms: number) {
  await act(async () => {
    vi.advanceTimersByTime(ms);
    await settle(10);
  });
}

let visibility: DocumentVisibilityState = "visible";
beforeEach(() => {
  vi.useFakeTimers();
  visibility = "visible";
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  installBridge(undefined);
});

describe("app stats", () => {
  it("reads at once and every two seconds, keeping the last thirty samples", async () => {
    let n = 0;
    const b = new FakeBridge().on("app_stats", () => stats(++n));
    installBridge(b);
    render(<StatsTab />);
    await tick(0);
    expect(b.called("app_stats")).toHaveLength(1);
    // The proportional sum, said as such, with the resident sum beside it.
    const memory = document.querySelector("[data-stat=memory]")!;
    expect(memory.querySelector("figcaption")?.textContent).toBe("Memory, proportional");
    expect(memory.querySelector(".stat-value")?.textContent).toBe("95 MB");
    expect(memory.querySelector("[data-resident]")?.textContent).toBe("172 MB resident");
    expect([...document.querySelectorAll("tr[data-pid='10'] td")].map((c) => c.textContent)).toEqual(["tessoray", "Tessoray", "57 MB", "114 MB", "1.5 %"]);
    expect(document.querySelector("tr[data-pid='11']")?.textContent).toContain("Window");
    expect(screen.getByText("This computer doesn't report graphics use per program.")).toBeTruthy();
    await tick(POLL_MS);
    expect(b.called("app_stats")).toHaveLength(2);
    for (let i = 0; i < 40; i++) await tick(POLL_MS);
    expect(b.called("app_stats")).toHaveLength(42);
    const points = document.querySelector("[data-stat=cpu] polyline")!.getAttribute("points")!.split(" ");
    expect(points).toHaveLength(KEPT);
  });

  it("never has two calls in flight and stops while the window is hidden", async () => {
    let answer: ((v: AppStats) => void) | null = null;
    const b = new FakeBridge().on("app_stats", () => new Promise<AppStats>((r) => (answer = r)));
    installBridge(b);
    render(<StatsTab />);
    await tick(POLL_MS * 3);
    expect(b.called("app_stats")).toHaveLength(1);  // the first hasn't answered
    await act(async () => {
      answer!(stats(1));
      await settle(10);
    });
    await tick(POLL_MS);
    expect(b.called("app_stats")).toHaveLength(2);
    await act(async () => {
      answer!(stats(2));
      await settle(10);
    });
    visibility = "hidden";
    await tick(POLL_MS * 5);
    expect(b.called("app_stats")).toHaveLength(2);
    visibility = "visible";
    await act(async () => {
      document.dispatchEvent(new Event("visibilitychange"));
      await settle(10);
    });
    expect(b.called("app_stats")).toHaveLength(3);
  });

  it.each([
    ["Couldn't read the app's figures from the system right now.", "Couldn't read the app's figures from the system right now."],
    [{}, STATS_FAILED],
  ])("a failure (%o) is said", async (failure, text) => {
    installBridge(new FakeBridge().fail("app_stats", failure));
    render(<StatsTab />);
    await tick(0);
    expect(screen.getByRole("alert").textContent).toBe(text);
  });

  // An answer that isn't the figures (an older core, a broken one) is a failure to read them,
  // not a blank tab: the tab once threw reading `memory` of null.
  it.each([[null], ["figures"], [{ memory: null }], [{ ...stats(1), gpu: undefined }]])("an answer of %o is said as a failure", async (answer) => {
    installBridge(new FakeBridge().on("app_stats", () => answer));
    render(<StatsTab />);
    await tick(0);
    expect(screen.getByRole("alert").textContent).toBe(STATS_FAILED);
  });

  it("keeps graphics as 0 when the app's share isn't known", () => {
    const s = stats(5);
    expect(sampleOf(s)).toEqual({ memory: 100_000_005, cpu: 5, gpu: 0, down: 4096, up: 2048 });
    s.gpu = { available: true, name: "x", utilizationPercent: 12.5, note: null };
    expect(sampleOf(s).gpu).toBe(12.5);
  });
});
