// The frame's answers to "plugin://call": each kind of call has a handler; its value, or its
// failure's text, goes back with `plugin_call_done`. A kind this version has no handler for is
// answered at once with a sentence that names it, so the plugin's callback never waits in vain.
import { invoke, quietly } from "../bridge";
import { isObject } from "./safe";

/** One call as the core sends it. `run` names the plugin's run, passed back so a stale answer is dropped. */
export interface AppCall {
  plugin: string;
  name: string;
  id: number;
  kind: string;
  args: Record<string, unknown>;
  run?: number;
}

/** Carries out one kind: its value is the answer (none gives null); a throw is the failure. */
export type AppCallHandler = (args: Record<string, unknown>, call: AppCall) => unknown;
export type AppCallKinds = Readonly<Record<string, AppCallHandler>>;

export const DIDNT_WORK = "It didn't work.";
export const cantDo = (kind: string) => `This version of Tessoray can't do "${kind}".`;

/** The text of a handler's failure: a thrown text, an error's message, else the fallback. */
export function callErrorText(e: unknown): string {
  if (typeof e === "string" && e.length > 0) return e;
  if (e instanceof Error && e.message.length > 0) return e.message;
  return DIDNT_WORK;
}

/** Reads a "plugin://call" payload; null when it can't be one (nothing to answer to). */
export function readCall(p: unknown): AppCall | null {
  if (!isObject(p) || typeof p.plugin !== "string") return null;
  const id = p.id;
  if (typeof id !== "number" || !Number.isSafeInteger(id) || id < 0) return null;
  const run = typeof p.run === "number" && Number.isSafeInteger(p.run) ? p.run : undefined;
  return {
    plugin: p.plugin,
    name: typeof p.name === "string" ? p.name : p.plugin,
    id,
    kind: typeof p.kind === "string" ? p.kind : String(p.kind ?? ""),
    args: isObject(p.args) ? (p.args as Record<string, unknown>) : {},
    run,
  };
}

/** Carries out one call and answers it, unless its id is 0. */
export async function dispatchAppCall(kinds: AppCallKinds, payload: unknown): Promise<void> {
  const call = readCall(payload);
  if (!call) return;
  let result: unknown = null;
  let error: string | null = null;
  const handler = Object.hasOwn(kinds, call.kind) ? kinds[call.kind] : undefined;
  if (!handler) error = cantDo(call.kind);
  else {
    try {
      const v = await handler(call.args, call);
      result = v === undefined ? null : v;
    } catch (e) {
      error = callErrorText(e);
    }
  }
  if (call.id === 0) return;
  const answer: Record<string, unknown> = { plugin: call.plugin, request: call.id, result: error === null ? result : null, error };
  if (call.run !== undefined) answer.run = call.run;
  quietly(invoke("plugin_call_done", answer));
}
