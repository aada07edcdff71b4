// The followed streams' chat as recent activity: which kinds become which events, once each,
// the 200 newest kept, and what is never kept; and the overlays' live data built from them.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Subscriptions } from "../bridge";
import { flushLiveChat, startLive } from "../live/store";
import type { ChatMessage } from "../live/types";
import { buildLive } from "../overlays/liveFeed";
import { EMPTY_LIVE } from "../live/store";
import { checkLive } from "../overlay-host/payload";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { chatActivity, feedActivityFromChat } from "./fromChat";
import { EVENTS_KEY, activityRecord, addActivity, resetActivityForTests, useActivity, type ActivityEvent } from "./store";

const msg = (id: string, kind: string, over: Partial<ChatMessage> = {}, author: Partial<ChatMessage["author"]> = {}): ChatMessage => ({
  id, streamId: "vid", ts: 1000, kind, parts: [{ t: "text", text: "hi " }, { t: "emoji", url: "u", label: ":wave:" }],
  author: { id: "a", name: "@Ann", ...author }, ...over,
});
const kept = () => (JSON.parse(localStorage.getItem(EVENTS_KEY) ?? "null")?.state?.events ?? []) as ActivityEvent[];

let b: FakeBridge;
beforeEach(() => {
  localStorage.clear();
  resetActivityForTests();
  b = new FakeBridge();
  installBridge(b);
});
afterEach(() => installBridge(undefined));

describe("chat messages as activity events", () => {
  const paid = { amountText: "$10.00", amount: { value: 10, currency: "USD" } };
  it.each<[string, ChatMessage, Partial<ActivityEvent> | null]>([
    ["a Super Chat", msg("s", "superChat", paid),
      { id: "vid/s", ts: 1000, type: "superchat", name: "@Ann", amount: { value: 10, currency: "USD" }, text: "hi :wave:", detail: null, simulated: false, amountText: "$10.00" }],
    ["a Super Chat without words or a readable amount", msg("s0", "superChat", { parts: [], amountText: "10 zł", amount: { value: null, currency: "" } }),
      { type: "superchat", amount: null, text: null, amountText: "10 zł" }],
    ["a Super Sticker", msg("k", "superSticker", { ...paid, parts: [] }), { type: "supersticker", amount: { value: 10, currency: "USD" }, text: null }],
    ["a new member", msg("m", "member", { parts: [], headline: "Welcome to River Synths!" }, { memberLabel: "New member" }),
      { type: "member.new", amount: null, text: null, detail: "Welcome to River Synths!", level: "New member" }],
    ["gifted memberships", msg("g", "gift", { parts: [], headline: "Sent 5 gift memberships", count: 5 }),
      { type: "member.gift", detail: "Sent 5 gift memberships", count: 5 }],
    ["gifted memberships without a count", msg("g1", "gift", { parts: [] }), { type: "member.gift", count: 1 }],
    ["a member milestone", msg("ms", "milestone", { headline: "Member for 6 months" }, { memberLabel: "Member (6 months)" }),
      { type: "member.milestone", text: "hi :wave:", detail: "Member for 6 months", level: "Member (6 months)" }],
    ["the test stream's Super Chat", msg("t", "superChat", { ...paid, streamId: "simulator" }), { id: "simulator/t", simulated: true }],
    ["plain chat", msg("x", "text"), null],
    ["a received gift membership", msg("r", "giftReceived"), null],
    ["a jewel gift", msg("j", "jewel"), null],
    ["an unknown kind", msg("u", "poll"), null],
  ])("%s", (_, m, want) => {
    const e = chatActivity(m);
    if (want === null) expect(e).toBeNull();
    else expect(e).toMatchObject(want);
  });
});

describe("feeding the recent activity", () => {
  it("adds each event once, tells plugins once, and keeps plain chat out", () => {
    const sc = msg("s", "superChat", { amountText: "$5.00", amount: { value: 5, currency: "USD" }, ts: 2000 });
    expect(feedActivityFromChat([msg("x", "text"), sc, msg("m", "member", { ts: 1500 })]).map((e) => e.id)).toEqual(["vid/s", "vid/m"]);
    expect(feedActivityFromChat([sc, msg("x", "text")])).toEqual([]);
    expect(useActivity.getState().events.map((e) => e.id)).toEqual(["vid/s", "vid/m"]);
    // The same message id in another stream is another event.
    expect(feedActivityFromChat([{ ...sc, streamId: "other" }]).map((e) => e.id)).toEqual(["other/s"]);
    const emits = b.called("plugin_emit").map((c) => [c.event, (c.payload as { id: string }).id]);
    expect(emits).toEqual([
      ["events.member.new", "vid/m"], ["events.any", "vid/m"], ["events.superchat", "vid/s"], ["events.any", "vid/s"],
      ["events.superchat", "other/s"], ["events.any", "other/s"],
    ]);
    // Plugins get the record's own fields only.
    expect(Object.keys(b.called("plugin_emit")[0].payload as object).sort()).toEqual(
      ["amount", "detail", "id", "name", "simulated", "text", "ts", "type"]);
    expect(kept().map((e) => e.id)).toEqual(["other/s", "vid/s", "vid/m"]);
  });

  it("keeps the 200 newest, and never keeps the test stream's or widgets' own events", () => {
    const many = Array.from({ length: 230 }, (_, i) => msg("s" + i, "superChat", { ts: 10_000 + i }));
    feedActivityFromChat(many);
    const events = useActivity.getState().events;
    expect(events).toHaveLength(200);
    expect(events[0].id).toBe("vid/s229");
    expect(events.at(-1)!.id).toBe("vid/s30");
    expect(kept()).toHaveLength(200);
    // An older one arriving late stays out; a newer one pushes the oldest out.
    feedActivityFromChat([msg("late", "superChat", { ts: 5 }), msg("new", "member", { ts: 20_000 })]);
    expect(useActivity.getState().events.map((e) => e.id)).not.toContain("vid/late");
    expect(useActivity.getState().events[0].id).toBe("vid/new");
    expect(useActivity.getState().events.at(-1)!.id).toBe("vid/s31");

    feedActivityFromChat([msg("sim", "superChat", { streamId: "simulator", ts: 30_000 })]);
    addActivity([{ id: "w1", ts: 30_001, type: "superchat", name: "Test", amount: null, text: null, detail: null, simulated: false, widgetsOnly: true }]);
    expect(useActivity.getState().events.slice(0, 2).map((e) => e.id)).toEqual(["w1", "simulator/sim"]);
    expect(kept()[0].id).toBe("vid/new");
    expect(kept().map((e) => e.id)).not.toContain("simulator/sim");
    // Widgets' own events never reach plugins; the test stream's do, marked as simulated.
    const last = b.called("plugin_emit").slice(-2).map((c) => c.payload as ActivityEvent);
    expect(last.map((p) => [p.id, p.simulated])).toEqual([["simulator/sim", true], ["simulator/sim", true]]);
  });

  it("new chat from live://chat becomes activity, backlog and snapshot chat do not", async () => {
    const old = msg("old", "superChat", { ts: 1 });
    b.on("live_snapshot", () => ({ states: [{ phase: "live", videoId: "vid" }], messages: [old] }));
    const subs = new Subscriptions();
    await startLive(subs, { onFresh: feedActivityFromChat });
    b.emit("live://chat", { videoId: "vid", backlog: true, messages: [msg("back", "member", { ts: 2 })] });
    b.emit("live://chat", { videoId: "vid", messages: [old, msg("now", "gift", { ts: 3, count: 2 })] });
    b.emit("live://chat", { videoId: "unfollowed", messages: [msg("else", "superChat", { streamId: "unfollowed" })] });
    // The chat goes in at the next frame.
    flushLiveChat();
    await settle();
    expect(useActivity.getState().events.map((e) => e.id)).toEqual(["vid/now"]);
    subs.close();
  });
});

describe("the overlays' live data from the recent activity", () => {
  const ev = (id: string, ts: number, type: string, over: Partial<ActivityEvent> = {}): ActivityEvent => ({
    id, ts, type, name: id.toUpperCase(), amount: null, text: null, detail: null, simulated: false, ...over,
  });

  it("lists the 20 newest of the six kinds and the newest of each as latest", () => {
    const activity = [
      ev("m1", 10, "member.new", { level: "New member" }),
      ev("tip", 50, "superchat", { amount: { value: 3, currency: "EUR" }, text: "coffee", detail: "Ko-fi" }),
      ev("s1", 30, "superchat", { amount: { value: 10, currency: "USD" }, amountText: "$10.00", text: "thanks!" }),
      ev("m2", 20, "member.new", { level: "Gold" }),
      ev("g1", 25, "member.gift", { count: 5, detail: "Sent 5 gift memberships" }),
      ev("ms", 26, "member.milestone"),
      ev("sub", 27, "subscriber.new"),
      ev("st", 28, "supersticker", { amount: { value: 2, currency: "USD" }, amountText: "$2.00" }),
      ev("other", 60, "follow"),
    ];
    const live = buildLive(EMPTY_LIVE, 100, {}, [], {}, undefined, null, activity);
    expect(live.events.map((e) => [e.id, e.type])).toEqual([
      ["tip", "superchat"], ["s1", "superchat"], ["st", "supersticker"], ["sub", "subscriber"], ["ms", "milestone"],
      ["g1", "gift"], ["m2", "member"], ["m1", "member"],
    ]);
    expect(live.events[0]).toEqual({ id: "tip", ts: 50, type: "superchat", name: "TIP", amount: expect.stringContaining("3"), value: 3, message: "coffee", text: "Ko-fi" });
    expect(live.events[1]).toMatchObject({ amount: "$10.00", value: 10, message: "thanks!" });
    expect(live.latest).toEqual({
      member: { name: "M2", level: "Gold" },
      superchat: { name: "TIP", amount: live.events[0].amount, message: "coffee" },
      subscriber: { name: "SUB" },
      gift: { name: "G1", count: 5 },
    });
    // The host page takes it as it is.
    const seen = checkLive(JSON.parse(JSON.stringify(live)))!;
    expect(seen.events).toEqual(JSON.parse(JSON.stringify(live.events)));
    expect(seen.latest).toEqual(live.latest);

    const many = Array.from({ length: 30 }, (_, i) => ev("e" + i, 1000 + i, "superchat"));
    const capped = buildLive(EMPTY_LIVE, 100, {}, [], {}, undefined, null, [...activity, ...many]);
    expect(capped.events).toHaveLength(20);
    expect(capped.events[0].id).toBe("e29");
    expect(capped.events.at(-1)!.id).toBe("e10");
    expect(buildLive(EMPTY_LIVE, 100).latest).toEqual({ member: null, superchat: null, subscriber: null, gift: null });
  });
});

describe("the plugin description of an event", () => {
  it("names exactly the fields plugins are given, with the amount's own fields", () => {
    const sdk = readFileSync(resolve(__dirname, "../../../src/plugins/sdk/tessoray.d.lua"), "utf8");
    const fields = (cls: string) => {
      const block = sdk.slice(sdk.indexOf(`---@class ${cls}\n`)).split("\n\n")[0];
      return Object.fromEntries([...block.matchAll(/^---@field (\w+) (\S+)/gm)].map((m) => [m[1], m[2]]));
    };
    const record = activityRecord(chatActivity(msg("s", "superChat", { amount: { value: 5, currency: "USD" } }))!);
    const described = fields("StreamEvent");
    expect(Object.keys(described).sort()).toEqual(Object.keys(record).sort());
    expect(described.amount).toBe("TipAmount|nil");
    expect(Object.keys(fields("TipAmount")).sort()).toEqual(Object.keys(record.amount!).sort());
  });
});
