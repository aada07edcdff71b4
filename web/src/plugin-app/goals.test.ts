// Goals plugins set and move: the goal record's rules, the 30-goal limit, the mirror to the
// core and "goals.change", and the widget's goal taken as the existing one.
import { afterEach, beforeEach, expect, it } from "vitest";
import { FakeBridge, installBridge, settle } from "../testing/fakeBridge";
import type { AppCall } from "../plugin-ui";

import { GOAL_CALLS, GOAL_ERROR, connectGoals, pluginGoalOverlays, usePluginGoals } from "./goals";

let republished = 0;
connectGoals({ widgetGoals: () => ({ subs: { title: "Subscribers", current: 40, target: 200 } }), liveChanged: () => republished++ });

const call = (kind: string): AppCall => ({ plugin: "g", name: "G", id: 1, kind, args: {} });
const run = (kind: string, args: Record<string, unknown>) => GOAL_CALLS[kind](args, call(kind));

let b: FakeBridge;
beforeEach(() => {
  usePluginGoals.setState({ goals: {} });
  b = new FakeBridge().on("plugin_set_data", () => null).on("plugin_emit", () => null);
  installBridge(b);
});
afterEach(() => installBridge(undefined));

it("makes and moves goals by the record's rules", async () => {
  expect(run("goals.set", { name: "likes" })).toEqual({ name: "likes", title: "likes", current: 0, target: 100, percent: 0 });
  expect(run("goals.set", { name: "likes", current: 2e12, title: "x".repeat(70) })).toEqual({
    name: "likes", title: "x".repeat(60), current: 1e12, target: 100, percent: 100,
  });
  expect(run("goals.set", { name: "likes", current: 33, target: 0 })).toMatchObject({ current: 33, target: 0, percent: 0 });
  expect(run("goals.add", { name: "likes", amount: -50 })).toMatchObject({ current: 0 });
  expect(run("goals.add", { name: "fresh" })).toEqual({ name: "fresh", title: "fresh", current: 0, target: 100, percent: 0 });
  // The goal widget's goal is the existing one: a plugin moves its bar.
  expect(run("goals.add", { name: "subs", amount: 10 })).toEqual({ name: "subs", title: "Subscribers", current: 50, target: 200, percent: 25 });
  expect(pluginGoalOverlays.goals().subs).toEqual({ title: "Subscribers", current: 50, target: 200 });
  expect(republished).toBe(6);
  for (const name of ["Subs", "a".repeat(25), "", "a-b"]) expect(() => run("goals.set", { name })).toThrow(GOAL_ERROR);
  await settle(2);
  const last = b.called("plugin_set_data").at(-1) as { kind: string; value: { name: string }[] };
  expect(last.kind).toBe("goals");
  expect(last.value.map((g) => g.name)).toEqual(["fresh", "likes", "subs"]);
  // A change is announced; setting a goal to what it already is isn't.
  const emits = b.called("plugin_emit").length;
  run("goals.set", { name: "subs" });
  await settle(2);
  expect(b.called("plugin_emit")).toHaveLength(emits);
  expect(b.called("plugin_emit").at(-1)).toEqual({ event: "goals.change", payload: { name: "subs", title: "Subscribers", current: 50, target: 200, percent: 25 } });
});

it("holds 30 goals at most", () => {
  for (let i = 0; i < 30; i++) run("goals.set", { name: "g" + i });
  expect(() => run("goals.set", { name: "g30" })).toThrow(GOAL_ERROR);
  expect(() => run("goals.add", { name: "g30", amount: 1 })).toThrow(GOAL_ERROR);
  expect(run("goals.add", { name: "g7", amount: 5 })).toMatchObject({ current: 5 });
});
