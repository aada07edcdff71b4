import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useApp } from "../app/appState";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { resetOverlayFrameForTests, startOverlayFrame } from "./frame";
import { TIER_KEY, TIER_MAX_AGE_MS, refreshTier, resetTierForTests, storedTier, tierOf } from "./tier";

const GB = 1024 ** 3;
const NOW = 1_800_000_000_000;

describe("the machine's tier", () => {
  it.each([
    ["a strong desktop", { logicalCores: 16, memoryBytes: 32 * GB, gpus: [{ dedicatedBytes: 8 * GB }] }, "high"],
    ["many cores without a graphics card's memory", { logicalCores: 16, memoryBytes: 32 * GB, gpus: [] }, "mid"],
    ["a middling laptop (8 GB shows as a little less)", { logicalCores: 8, memoryBytes: 7.8 * GB, gpus: [{ dedicatedBytes: 0 }] }, "mid"],
    ["a small laptop", { logicalCores: 4, memoryBytes: 8 * GB, gpus: [] }, "low"],
    ["a reading that failed (all zero)", { logicalCores: 0, memoryBytes: 0, gpus: [] }, "mid"],
    ["nonsense", { logicalCores: "many", memoryBytes: null, gpus: "yes" }, "mid"],
  ])("%s is %s", (_, profile, tier) => {
    expect(tierOf(profile as never)).toBe(tier);
  });
});

describe("measuring it", () => {
  let b: FakeBridge;
  beforeEach(() => {
    localStorage.clear();
    resetTierForTests();
    resetOverlayFrameForTests();
    b = new FakeBridge().on("system_profile", () => ({ logicalCores: 16, memoryBytes: 32 * GB, gpus: [{ dedicatedBytes: 8 * GB }] }));
    installBridge(b);
  });
  afterEach(() => installBridge(undefined));

  it.each([
    ["nothing stored", null, false, true],
    ["an unreadable record", "{not json", false, true],
    ["a tier this app doesn't know", JSON.stringify({ tier: "ultra", checkedAt: NOW }), false, true],
    ["one measured a week ago", JSON.stringify({ tier: "low", checkedAt: NOW - TIER_MAX_AGE_MS }), false, true],
    ["one measured yesterday", JSON.stringify({ tier: "low", checkedAt: NOW - 86_400_000 }), false, false],
    ["one measured yesterday, with a fresh measurement asked for", JSON.stringify({ tier: "low", checkedAt: NOW - 86_400_000 }), true, true],
  ])("%s: measured again is %s", async (_, stored, fresh, measured) => {
    if (stored !== null) localStorage.setItem(TIER_KEY, stored);
    const tier = await refreshTier(fresh, () => NOW);
    expect(b.called("system_profile")).toHaveLength(measured ? 1 : 0);
    expect(tier).toBe(measured ? "high" : "low");
    expect(storedTier()).toEqual(measured ? { tier: "high", checkedAt: NOW } : { tier: "low", checkedAt: NOW - 86_400_000 });
  });

  it("two asks at once measure once", async () => {
    await Promise.all([refreshTier(), refreshTier()]);
    expect(b.called("system_profile")).toHaveLength(1);
  });

  it("the frame measures when it mounts, before it starts the running overlays again", async () => {
    useApp.setState((s) => ({ auth: { ...s.auth, status: "signed_in" } }));
    const order: string[] = [];
    b.on("system_profile", () => (order.push("measure"), { logicalCores: 4, memoryBytes: 4 * GB, gpus: [] }));
    const stop = startOverlayFrame([{ restart: async () => void order.push(`restart with ${storedTier()?.tier}`), goals: () => ({}) }]);
    await settle(20);
    expect(order).toEqual(["measure", "restart with low"]);
    stop();
  });
});
