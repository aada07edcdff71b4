// Goals plugins set and move: at most 30, mirrored to the core for goals.list and goals.get,
// announced to plugins as "goals.change", and joined to the overlays' live goals, so that a
// plugin that moves the goal widget's goal moves its bar.
import { create } from "zustand";
import { invoke } from "../bridge";
import type { AppCallHandler } from "../plugin-ui";

type GoalValues = Record<string, { title: string; current: number; target: number }>;

// The overlays' side, handed in by the frame (this folder imports neither overlays nor widgets):
// the running goal widget's goals, and the nudge that republishes the live data.
let widgetGoals: () => GoalValues = () => ({});
let liveChanged: () => void = () => {};
export function connectGoals(parts: { widgetGoals: () => GoalValues; liveChanged: () => void }): void {
  widgetGoals = parts.widgetGoals;
  liveChanged = parts.liveChanged;
}

export interface GoalRecord {
  name: string;
  title: string;
  current: number;
  target: number;
  percent: number;
}

export const GOAL_ERROR = "That goal can't be made (its name, or there are already 30 goals).";
const MAX_GOALS = 30;
const MAX_VALUE = 1_000_000_000_000;
const NAME = /^[a-z0-9_]{1,24}$/;

export const usePluginGoals = create<{ goals: Record<string, GoalRecord> }>(() => ({ goals: {} }));

const clampValue = (v: number) => Math.min(Math.max(v, 0), MAX_VALUE);
const given = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? clampValue(v) : null);

export function goalRecord(name: string, title: string, current: number, target: number): GoalRecord {
  const percent = target === 0 ? 0 : Math.min(Math.max(Math.round((current / target) * 100), 0), 100);
  return { name, title, current, target, percent };
}

/** The goal as it stands: the plugins' own, else the running goal widget's, else none. */
function existing(name: string): GoalRecord | null {
  const own = usePluginGoals.getState().goals[name];
  if (own) return own;
  const w = widgetGoals()[name];
  return w ? goalRecord(name, w.title, clampValue(w.current), clampValue(w.target)) : null;
}

/** Every goal as the core reads it. */
export function allGoals(): GoalRecord[] {
  return Object.values(usePluginGoals.getState().goals).sort((a, b) => (a.name < b.name ? -1 : 1));
}

function store(next: GoalRecord): GoalRecord {
  const before = usePluginGoals.getState().goals[next.name];
  const count = Object.keys(usePluginGoals.getState().goals).length;
  if (!before && count >= MAX_GOALS) throw new Error(GOAL_ERROR);
  usePluginGoals.setState((s) => ({ goals: { ...s.goals, [next.name]: next } }));
  mirrorGoals();
  const changed = !before || before.current !== next.current || before.target !== next.target || before.title !== next.title;
  if (changed) void invoke("plugin_emit", { event: "goals.change", payload: next }).catch(() => {});
  liveChanged();
  return next;
}

/** Sends every goal to the core (when the frame mounts and after each change). */
export function mirrorGoals(): void {
  void invoke("plugin_set_data", { kind: "goals", value: allGoals() }).catch(() => {});
}

function nameOf(args: Record<string, unknown>): string {
  const name = typeof args.name === "string" ? args.name : "";
  if (!NAME.test(name)) throw new Error(GOAL_ERROR);
  return name;
}

export const GOAL_CALLS: Record<string, AppCallHandler> = {
  "goals.set": (args) => {
    const name = nameOf(args);
    const old = existing(name);
    const title = typeof args.title === "string" ? args.title.slice(0, 60) : (old?.title ?? name);
    const current = given(args.current) ?? old?.current ?? 0;
    const target = given(args.target) ?? old?.target ?? 100;
    return store(goalRecord(name, title || name, current, target));
  },
  "goals.add": (args) => {
    const name = nameOf(args);
    const old = existing(name) ?? goalRecord(name, name, 0, 100);
    const amount = typeof args.amount === "number" && Number.isFinite(args.amount) ? args.amount : 0;
    return store(goalRecord(name, old.title, clampValue(old.current + amount), old.target));
  },
};

/** The plugins' goals for the overlays' live data (after the widgets', so theirs win). */
export const pluginGoalOverlays: { restart(): Promise<void>; goals(): GoalValues } = {
  restart: async () => {},
  goals: () =>
    Object.fromEntries(allGoals().map((g) => [g.name, { title: g.title, current: g.current, target: g.target }])),
};
