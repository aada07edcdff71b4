// Tips in the pages: the services' cards on Connections (link, status sentence, unlink, the
// core's refusals) and the tips the main window keeps and passes on to plugins.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { clearActivity, resetActivityForTests, useActivity } from "../activity/store";
import { clearData, setLocalClearer } from "../settings/dataOps";
import { Subscriptions } from "../bridge";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { TipsCards } from "./TipsCards";
import { FRESH_MS, TIPS_KEY, readTip, resetTipsForTests, startTips, takeTip, takeTips, useTips } from "./store";

const TOKEN_HINT = "That isn't a Streamlabs socket API token (Streamlabs, Settings, API Settings, API Tokens).";

/** A core whose donation commands answer as the real ones do. */
function core() {
  const st = { streamlabs: { linked: false, status: "off", error: null as string | null }, streamelements: { linked: false, status: "off", error: null as string | null } };
  const status = () => (["streamlabs", "streamelements"] as const).map((s) => ({ source: s, ...st[s] }));
  const b = new FakeBridge()
    .on("donations_info", () => status())
    .on("donations_connect", ({ source, token }) => {
      if (String(token).trim().length < 20) return Promise.reject(TOKEN_HINT);
      st[source as "streamlabs"] = { linked: true, status: "connecting", error: null };
      return status();
    })
    .on("donations_disconnect", ({ source }) => {
      st[source as "streamlabs"] = { linked: false, status: "off", error: null };
      return status();
    })
    .on("plugin_set_data", () => null)
    .on("plugin_emit", () => null);
  return { b, st, status };
}

let c: ReturnType<typeof core>;
beforeEach(() => {
  localStorage.clear();
  resetTipsForTests();
  resetActivityForTests();
  c = core();
  installBridge(c.b);
});
afterEach(() => {
  cleanup();
  installBridge(undefined);
});

const card = (name: string) => document.querySelector(`[data-card=${name}]`) as HTMLElement;
const statusOf = (name: string) => card(name).querySelector("[data-tips-status]")!;

describe("the tips cards", () => {
  it("link with a token, follow the status and unlink", async () => {
    render(<TipsCards />);
    await act(() => settle(20));
    expect(c.b.listenerCount("donations://changed")).toBe(1);
    expect(statusOf("tips-streamlabs").textContent).toBe("Not linked.");
    const field = screen.getByLabelText("Streamlabs Socket API token");
    fireEvent.change(field, { target: { value: "short" } });
    await act(async () => {
      fireEvent.click(card("tips-streamlabs").querySelector("button[type=submit]")!);
      await settle(10);
    });
    expect(screen.getByRole("alert").textContent).toBe(TOKEN_HINT);
    fireEvent.change(field, { target: { value: "a-long-enough-socket-api-token" } });
    await act(async () => {
      fireEvent.click(card("tips-streamlabs").querySelector("button[type=submit]")!);
      await settle(10);
    });
    expect(c.b.called("donations_connect").at(-1)).toEqual({ source: "streamlabs", token: "a-long-enough-socket-api-token" });
    expect((field as HTMLInputElement).value).toBe("");
    expect(statusOf("tips-streamlabs").textContent).toBe("Connecting…");

    // The core's events move the status on; a refused token shows the core's sentence.
    await act(async () => {
      c.st.streamlabs = { linked: true, status: "connected", error: null };
      c.b.emit("donations://changed", c.status());
      await settle(5);
    });
    expect(statusOf("tips-streamlabs").textContent).toBe("Linked: tips arrive as they come.");
    await act(async () => {
      c.st.streamlabs = { linked: true, status: "error", error: "Streamlabs refused the token. Copy the socket API token again." };
      c.b.emit("donations://changed", c.status());
      await settle(5);
    });
    expect(statusOf("tips-streamlabs").textContent).toBe("Streamlabs refused the token. Copy the socket API token again.");
    expect(statusOf("tips-streamelements").textContent).toBe("Not linked.");

    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Unlink" }));
      await settle(10);
    });
    expect(c.b.called("donations_disconnect")).toEqual([{ source: "streamlabs" }]);
    expect(statusOf("tips-streamlabs").textContent).toBe("Not linked.");
  });
});

describe("tips for plugins", () => {
  const now = 1_800_000_000_000;
  const tip = (over: Record<string, unknown> = {}) => ({
    source: "streamlabs", id: "t1", name: "Ann", amount: { value: 5, currency: "usd" }, message: "hi", ts: now - 1000, ...over,
  });

  it("reads a tip by the pages' rules", () => {
    const cases: Array<[string, Record<string, unknown>, unknown]> = [
      ["a whole tip", tip(), { source: "streamlabs", id: "t1", name: "Ann", amount: { value: 5, currency: "USD" }, message: "hi", ts: now - 1000 }],
      ["another source", tip({ source: "paypal" }), null],
      ["an empty id once cleaned", tip({ id: " \u0007\u202e " }), null],
      ["a long id", tip({ id: "i".repeat(200) }), expect.objectContaining({ id: "i".repeat(120) })],
      ["line breaks in the name", tip({ name: "a\r\nb" }), expect.objectContaining({ name: "a b" })],
      ["an empty name", tip({ name: "" }), expect.objectContaining({ name: "Someone" })],
      ["a negative amount", tip({ amount: { value: -1, currency: "USD" } }), expect.objectContaining({ amount: null })],
      ["a bad currency", tip({ amount: { value: 1, currency: "US" } }), expect.objectContaining({ amount: null })],
      ["a time in the future", tip({ ts: now + 5 }), expect.objectContaining({ ts: now })],
      ["a long message", tip({ message: "m".repeat(600) }), expect.objectContaining({ message: "m".repeat(500) })],
    ];
    for (const [what, raw, want] of cases) expect(readTip(raw, now), what).toEqual(want);
  });

  it("keeps the newest, drops repeats and announces fresh tips", async () => {
    const subs = new Subscriptions();
    await startTips(subs);
    expect(c.b.called("plugin_set_data")).toEqual([{ kind: "donations", value: [] }]);
    const fresh = tip({ ts: Date.now() - 1000 });
    c.b.emit("donations://tip", fresh);
    await settle(5);
    const tipsEmitted = () => c.b.called("plugin_emit").filter((e) => (e as { event: string }).event === "donations.tip");
    expect(tipsEmitted()).toEqual([{ event: "donations.tip", payload: readTip(fresh, Date.now()) }]);
    expect(takeTip(tip(), now)).toBeNull();
    expect(takeTip(tip({ id: "old", ts: now - FRESH_MS - 1 }), now)).not.toBeNull();
    await settle(5);
    expect(tipsEmitted()).toHaveLength(1);
    for (let i = 0; i < 60; i++) takeTip(tip({ id: `n${i}`, ts: now - 500 + i }), now);
    const recent = useTips.getState().recent;
    expect(recent).toHaveLength(50);
    expect(recent[0].id).toBe("n59");
    const last = c.b.called("plugin_set_data").filter((d) => (d as { kind: string }).kind === "donations").at(-1) as { kind: string; value: Array<{ id: string }> };
    expect(last.value.map((t) => t.id)).toEqual(recent.map((t) => t.id));
    expect(JSON.parse(localStorage.getItem(TIPS_KEY)!).recent).toHaveLength(50);
    subs.close();
  });
});

describe("tips as activity", () => {
  const now = 1_800_000_000_000;
  const tip = (over: Record<string, unknown> = {}) => ({
    source: "kofi", id: "k1", name: "Bo", amount: { value: 3, currency: "EUR" }, message: "coffee", ts: now - 1000, ...over,
  });
  const emitted = () => c.b.called("plugin_emit") as Array<{ event: string; payload: Record<string, unknown> }>;

  it("becomes a superchat event named by its source, dated now while fresh and at its time when old", () => {
    takeTips([tip(), tip({ source: "streamelements", id: "old", ts: now - FRESH_MS - 1, amount: null })], { now });
    expect(useActivity.getState().events).toEqual([
      { id: "tip:kofi:k1", ts: now, type: "superchat", name: "Bo", amount: { value: 3, currency: "EUR" }, text: "coffee", detail: "Ko-fi", simulated: false },
      { id: "tip:streamelements:old", ts: now - FRESH_MS - 1, type: "superchat", name: "Bo", amount: null, text: "coffee", detail: "StreamElements", simulated: false },
    ]);
    // Plugins hear both events, and only the fresh tip as a tip.
    expect(emitted().map((e) => [e.event, e.payload.id])).toEqual([
      ["events.superchat", "tip:kofi:k1"], ["events.any", "tip:kofi:k1"], ["donations.tip", "k1"],
      ["events.superchat", "tip:streamelements:old"], ["events.any", "tip:streamelements:old"],
    ]);
    const events = c.b.called("plugin_set_data").filter((d) => (d as { kind: string }).kind === "events").at(-1) as { value: unknown[] };
    expect(events.value).toHaveLength(2);
    expect(JSON.parse(localStorage.getItem("tyx.events.v1")!).state.events).toHaveLength(2);
  });

  it("never repeats a tip, and history is listed without events or emits", () => {
    takeTips([tip({ id: "h1" }), tip({ id: "h2" })], { history: true, now });
    expect(useTips.getState().recent.map((t) => t.id).sort()).toEqual(["h1", "h2"]);
    expect(useActivity.getState().events).toEqual([]);
    expect(emitted()).toEqual([]);
    expect(c.b.called("plugin_set_data").filter((d) => (d as { kind: string }).kind === "donations")).toHaveLength(1);
    // Seen as history, so neither the live feed nor a later read makes them events.
    expect(takeTips([tip({ id: "h1" })], { now })).toEqual([]);
    expect(useActivity.getState().events).toEqual([]);
  });

  it("clearing the recent activity empties the list plugins read", async () => {
    c.b.on("data_backup", () => null);
    setLocalClearer("events", clearActivity);
    takeTip(tip(), now);
    expect(useActivity.getState().events).toHaveLength(1);
    await clearData("events");
    expect(useActivity.getState().events).toEqual([]);
    expect(localStorage.getItem("tyx.events.v1")).toBeNull();
    expect(c.b.called("plugin_set_data").at(-1)).toEqual({ kind: "events", value: [] });
  });

  it("the tips kept in storage are there after a reload", async () => {
    takeTip(tip(), now);
    vi.resetModules();
    const again = await import("./store");
    expect(again.useTips.getState().recent.map((t) => t.id)).toEqual(["k1"]);
  });
});
