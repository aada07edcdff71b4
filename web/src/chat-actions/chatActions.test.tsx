import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Subscriptions } from "../bridge";
import { flushLiveChat, resetLive, startLive } from "../live/store";
import { setObsState } from "../obs/store";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import { MemStorage } from "../testing/memStorage";
import { ChatActionsPage } from "./ChatActionsPage";
import { triggerHit, type Effects, type Flow, type Trigger } from "./engine";
import { SOUND_NOT_PLAYED, madeUpLine, saveFlows, DAMAGED_FLOWS, FLOWS_KEY, COUNTERS_KEY, feedChatActions, loadChatActions, realEffects, resetChatActionsForTests, startChatActions, useChatActions } from "./store";
import { damagedKey } from "./stored";

const hype: Flow = {
  id: "f1", name: "Hype", enabled: true, trigger: { kind: "command", command: "!hype" },
  conditions: { role: "anyone", userCooldown: 0, globalCooldown: 30, pointsCost: 0 },
  actions: [{ kind: "counter", name: "hypes", op: "add", value: 1 }, { kind: "scene", scene: "Hype", flash: 0 }],
};
const stored = (state: unknown) => JSON.stringify({ state, version: 1 });
const chat = (id: string, text: string) => ({
  id, streamId: "v1", ts: 1, kind: "text", author: { id: "UCa", name: "Ann" }, parts: [{ t: "text", text }],
});

describe("the test button's made-up line", () => {
  it.each<Trigger>([
    { kind: "command", command: "hype" },
    { kind: "keyword", mode: "wildcard", pattern: "*raid*" },
    { kind: "superChat", min: 20 },
    { kind: "sticker", min: 0 },
    { kind: "gift", min: 3 },
    { kind: "membership" },
    { kind: "newChatter" },
    { kind: "redeem", name: "hydrate" },
  ])("fires the flow's own trigger: %j", (trigger) => {
    expect(triggerHit(trigger, madeUpLine({ ...hype, trigger }, 1), false)).not.toBeNull();
  });
});

describe("stored flows and counters", () => {
  beforeEach(() => resetChatActionsForTests());

  it.each([
    ["not JSON", "{flows: oops", FLOWS_KEY],
    ["a flow of the wrong shape", stored({ flows: [{ id: "x" }] }), FLOWS_KEY],
    ["counters that aren't numbers", stored({ counters: { wins: "three" } }), COUNTERS_KEY],
  ])("%s is kept aside under its key with (damaged) and the page starts fresh with a notice", (_, raw, key) => {
    const other = key === FLOWS_KEY ? COUNTERS_KEY : FLOWS_KEY;
    const s = new MemStorage({ [key]: raw, [other]: other === FLOWS_KEY ? stored({ flows: [hype] }) : stored({ counters: { wins: 2 } }) });
    loadChatActions(s);
    expect(s.getItem(damagedKey(key))).toBe(raw);
    expect(s.getItem(key)).toBeNull();
    expect(useChatActions.getState().notice).toBe(DAMAGED_FLOWS);
    // the readable one of the two is still read
    if (other === FLOWS_KEY) expect(useChatActions.getState().flows).toEqual([hype]);
    else expect(useChatActions.getState().counters).toEqual({ wins: 2 });
  });

  it("readable values load without a notice and nothing is set aside", () => {
    const s = new MemStorage({ [FLOWS_KEY]: stored({ flows: [hype] }), [COUNTERS_KEY]: stored({ counters: { hypes: 4 } }) });
    loadChatActions(s);
    expect(useChatActions.getState()).toMatchObject({ flows: [hype], counters: { hypes: 4 }, notice: null });
    expect(s.length).toBe(2);
  });
});

describe("flows at work in the frame", () => {
  beforeEach(() => {
    resetChatActionsForTests();
    resetLive();
    localStorage.clear();
  });
  afterEach(() => {
    cleanup();
    installBridge(undefined);
  });

  it("a chat command from live://chat switches the OBS scene once per cooldown, counts, and the page's log shows it", async () => {
    localStorage.setItem(FLOWS_KEY, stored({ flows: [hype] }));
    const b = new FakeBridge().on("live_snapshot", () => ({ states: [{ phase: "live", videoId: "v1" }], messages: [] }));
    installBridge(b);
    const stop = startChatActions();
    const subs = new Subscriptions();
    await startLive(subs, { onFresh: feedChatActions });
    b.emit("live://chat", { videoId: "v1", messages: [chat("a", "!hype"), chat("b", "!HYPE now")] });
    // Backlog lines are history, not requests.
    b.emit("live://chat", { videoId: "v1", backlog: true, messages: [chat("old", "!hype")] });
    // The chat goes in at the next frame.
    flushLiveChat();
    await settle();
    expect(b.called("obs_set_scene")).toEqual([{ name: "Hype" }]);
    expect(JSON.parse(localStorage.getItem("tyx.chat-action-counters")!).state.counters).toEqual({ hypes: 1 });
    render(<ChatActionsPage />);
    const log = screen.getByRole("list", { name: "Action log" });
    expect(within(log).getAllByRole("listitem")).toHaveLength(1);
    expect(log.textContent).toContain("Hype for Ann");
    subs.close();
    stop();
  });

  it("the test button runs the flow with a made-up line and logs the core's sentence when a step fails", async () => {
    localStorage.setItem(FLOWS_KEY, stored({ flows: [hype] }));
    const b = new FakeBridge().fail("obs_set_scene", "OBS isn't connected.");
    installBridge(b);
    const stop = startChatActions();
    render(<ChatActionsPage />);
    await act(async () => {
      fireEvent.click(within(screen.getByRole("list", { name: "Flows" })).getByRole("button", { name: "Test" }));
      await settle();
    });
    const entry = within(screen.getByRole("list", { name: "Action log" })).getByRole("listitem");
    expect(entry.textContent).toContain("(test) for Test Viewer: Step 2 (Switch or flash a scene): OBS isn't connected.");
    expect(entry.getAttribute("data-log-ok")).toBe("false");
    stop();
  });

  it("a flow made in the editor is saved under its key and listed with its trigger", async () => {
    installBridge(new FakeBridge());
    render(<ChatActionsPage />);
    fireEvent.click(screen.getByRole("button", { name: /New flow/ }));
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "Raid" } });
    fireEvent.change(screen.getByLabelText("When"), { target: { value: "keyword" } });
    fireEvent.change(screen.getByLabelText("How it matches"), { target: { value: "wildcard" } });
    fireEvent.change(screen.getByLabelText("Text"), { target: { value: "*raid*" } });
    fireEvent.click(screen.getByRole("button", { name: "Save flow" }));
    const saved = JSON.parse(localStorage.getItem(FLOWS_KEY)!).state.flows as Flow[];
    expect(saved).toHaveLength(1);
    expect(saved[0]).toMatchObject({ name: "Raid", trigger: { kind: "keyword", mode: "wildcard", pattern: "*raid*" } });
    expect(screen.getByRole("list", { name: "Flows" }).textContent).toContain('Matches "*raid*"');
  });

  it("a phone notice made in the editor is saved with its text and reaches the phones filled in", async () => {
    const b = new FakeBridge().on("remote_notify", () => null);
    installBridge(b);
    const stop = startChatActions({ ...realEffects(), wait: async () => {} });
    render(<ChatActionsPage />);
    fireEvent.click(screen.getByRole("button", { name: /New flow/ }));
    fireEvent.change(screen.getByLabelText("Name"), { target: { value: "Ping" } });
    fireEvent.change(screen.getByLabelText("Command"), { target: { value: "!ping" } });
    fireEvent.change(screen.getByLabelText("Add a step"), { target: { value: "remote" } });
    fireEvent.change(screen.getByLabelText("Notice"), { target: { value: "{user} pinged" } });
    fireEvent.click(screen.getByRole("button", { name: "Remove step 1" })); // the new flow's first step, a sound
    fireEvent.click(screen.getByRole("button", { name: "Save flow" }));
    const saved = JSON.parse(localStorage.getItem(FLOWS_KEY)!).state.flows as Flow[];
    expect(saved[0].actions).toEqual([{ kind: "remote", text: "{user} pinged" }]);
    feedChatActions([chat("a", "!ping") as never]);
    await act(async () => void (await settle(30)));
    expect(b.called("remote_notify")).toEqual([{ title: "Ping", text: "Ann pinged", level: "info" }]);
    stop();
  });

  it("a points redeem made in the editor keeps its name as viewers can type it", async () => {
    installBridge(new FakeBridge());
    render(<ChatActionsPage />);
    fireEvent.click(screen.getByRole("button", { name: /New flow/ }));
    fireEvent.change(screen.getByLabelText("When"), { target: { value: "redeem" } });
    fireEvent.change(screen.getByLabelText("Redeem name"), { target: { value: "Drink Water!" } });
    fireEvent.click(screen.getByRole("button", { name: "Save flow" }));
    const saved = JSON.parse(localStorage.getItem(FLOWS_KEY)!).state.flows as Flow[];
    expect(saved[0].trigger).toEqual({ kind: "redeem", name: "drinkwater" });
    expect(screen.getByRole("list", { name: "Flows" }).textContent).toContain("Points redeem !redeem drinkwater");
  });

  it.each([
    ["played", () => Promise.resolve(), true, "Play a sound, Change a counter"],
    ["refused by the web view", () => Promise.reject(new DOMException("The operation is not supported.", "NotSupportedError")), false,
      `Step 1 (Play a sound): ${SOUND_NOT_PLAYED}`],
  ] as const)("a library sound %s: the log says so and a refused one ends the flow", async (_name, play, ok, text) => {
    const b = new FakeBridge().on("sound_read", () => new ArrayBuffer(8));
    installBridge(b);
    const urls = { created: 0, revoked: 0 };
    const played = vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(play);
    const kept = { createObjectURL: URL.createObjectURL, revokeObjectURL: URL.revokeObjectURL };
    Object.assign(URL, { createObjectURL: () => (urls.created++, "blob:x"), revokeObjectURL: () => void urls.revoked++ });
    const stop = startChatActions({ ...realEffects(), wait: async () => {} });
    saveFlows([{ ...hype, actions: [{ kind: "sound", file: "horn.wav" }, { kind: "counter", name: "hypes", op: "add", value: 1 }] }]);
    feedChatActions([chat("a", "!hype") as never]);
    await settle(30);
    expect(b.called("sound_read")).toEqual([{ file: "horn.wav" }]);
    expect(useChatActions.getState().log[0]).toMatchObject({ ok, text });
    expect(useChatActions.getState().counters.hypes ?? 0).toBe(ok ? 1 : 0);
    expect(urls.revoked).toBe(ok ? 0 : 1); // a played one is let go when it ends
    stop();
    played.mockRestore();
    Object.assign(URL, kept);
  });

  it("a scene flash goes back to the scene OBS showed before", async () => {
    // As the core does, OBS's switch comes back as its new state.
    const b = new FakeBridge().on("obs_set_scene", (a) => void setObsState({ ...obsState, currentScene: (a as { name: string }).name }));
    installBridge(b);
    setObsState({ ...obsState, currentScene: "Main" });
    const fx: Effects = { ...realEffects(), wait: async () => {} };
    const stop = startChatActions(fx);
    saveFlows([{ ...hype, actions: [{ kind: "scene", scene: "Hype", flash: 2 }] }]);
    feedChatActions([chat("a", "!hype") as never]);
    await settle(30);
    expect(b.called("obs_set_scene")).toEqual([{ name: "Hype" }, { name: "Main" }]);
    stop();
  });
});

const obsState = {
  status: "connected", host: "127.0.0.1", port: 4455, error: null, obsVersion: "30", websocketVersion: "5",
  scenes: ["Main", "Hype"], currentScene: "Main", streaming: false, streamReconnecting: false, streamTimecode: null,
  recording: false, recordPaused: false, recordTimecode: null, audio: [], stats: null, streamKbps: null,
  streamCongestion: null, autoConnect: true, hasPassword: false,
};
