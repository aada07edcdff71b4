// Recent activity: the stream's events as the main window gathers them (tips, and the paid
// messages and memberships of the followed streams' chat), kept in
// "tyx.events.v1" (the 200 newest that are neither simulated nor for widgets only), mirrored to
// the core for plugins' events.recent and announced to them as they arrive.
import { create } from "zustand";
import { invoke, quietly } from "../bridge";
import { pageStorage } from "../storage/keys";

export interface ActivityEvent {
  id: string;
  ts: number;
  type: string;
  name: string;
  amount: { value: number; currency: string } | null;
  text: string | null;
  detail: string | null;
  simulated: boolean;
  /** Shown by widgets, never listed nor given to plugins. */
  widgetsOnly?: boolean;
  /** How the amount was written where it was paid ("$5.00"), for the overlays. */
  amountText?: string;
  /** A member's level, as the chat names it. */
  level?: string;
  /** How many memberships were gifted. */
  count?: number;
}

export const EVENTS_KEY = "tyx.events.v1";
const KEEP = 200;
const FOR_PLUGINS = 100;

export const useActivity = create<{ events: ActivityEvent[] }>(() => ({ events: readKept() }));

export function resetActivityForTests(): void {
  useActivity.setState({ events: [] });
}

function readKept(): ActivityEvent[] {
  try {
    const v = JSON.parse(pageStorage()?.getItem(EVENTS_KEY) ?? "null") as { state?: { events?: unknown } } | null;
    const list = v?.state?.events;
    if (!Array.isArray(list)) return [];
    return list
      .filter((e): e is ActivityEvent => !!e && typeof e === "object" && typeof e.id === "string" && typeof e.ts === "number" && typeof e.type === "string")
      .slice(0, KEEP);
  } catch {
    return [];
  }
}

function keep(events: ActivityEvent[]): void {
  const kept = events.filter((e) => !e.simulated && !e.widgetsOnly).slice(0, KEEP);
  try {
    pageStorage()?.setItem(EVENTS_KEY, JSON.stringify({ state: { events: kept }, version: 1 }));
  } catch {
    // a full storage only loses the list after a restart
  }
}

/** The record plugins get: exactly these fields. */
export function activityRecord(e: ActivityEvent) {
  return { id: e.id, ts: e.ts, type: e.type, name: e.name, amount: e.amount, text: e.text, detail: e.detail, simulated: e.simulated };
}

/** The 100 newest events that aren't for widgets only, to the core (at mount and after each change). */
export function sendActivity(): void {
  const list = useActivity.getState().events.filter((e) => !e.widgetsOnly).slice(0, FOR_PLUGINS).map(activityRecord);
  quietly(invoke("plugin_set_data", { kind: "events", value: list }));
}

/** Adds new events (one per id, newest first) and tells plugins about those that are new, oldest first. */
export function addActivity(added: readonly ActivityEvent[]): ActivityEvent[] {
  const before = useActivity.getState().events;
  const known = new Set(before.map((e) => e.id));
  const fresh: ActivityEvent[] = [];
  for (const e of added) {
    if (known.has(e.id)) continue;
    known.add(e.id);
    fresh.push(e);
  }
  if (!fresh.length) return [];
  const events = [...fresh, ...before].sort((a, b) => b.ts - a.ts).slice(0, KEEP);
  useActivity.setState({ events });
  keep(events);
  sendActivity();
  for (const e of [...fresh].sort((a, b) => a.ts - b.ts)) {
    if (e.widgetsOnly) continue;
    const record = activityRecord(e);
    quietly(invoke("plugin_emit", { event: `events.${e.type}`, payload: record }));
    quietly(invoke("plugin_emit", { event: "events.any", payload: record }));
  }
  return fresh;
}

/** Empties the recent activity (Settings' clearing) and the list plugins read. */
export function clearActivity(): void {
  useActivity.setState({ events: [] });
  pageStorage()?.removeItem(EVENTS_KEY);
  sendActivity();
}
