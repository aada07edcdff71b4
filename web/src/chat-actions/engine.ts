// The chat-action engine: flows of a trigger, conditions and ordered actions, run for chat lines
// as they arrive. Plain TypeScript with its effects passed in, so that the frame runs it on real
// commands and the tests on fakes with a clock of their own.
import type { ChatMessage } from "../live/types";
import { parseCommand, textMatches, type MatchMode } from "./match";

export type Trigger =
  | { kind: "command"; command: string }
  | { kind: "keyword"; mode: MatchMode; pattern: string }
  | { kind: "superChat"; min: number }
  | { kind: "sticker"; min: number }
  | { kind: "membership" }
  | { kind: "gift"; min: number }
  | { kind: "newChatter" }
  /** "!redeem" and this name; the flow's points cost is its price. */
  | { kind: "redeem"; name: string };

export type Role = "anyone" | "member" | "moderator" | "owner";

export interface Conditions {
  role: Role;
  /** Seconds before the same viewer can run the flow again; 0 for none. */
  userCooldown: number;
  /** Seconds before anyone can run the flow again; 0 for none. */
  globalCooldown: number;
  /** Points the viewer pays for each run; 0 for none. */
  pointsCost: number;
}

export type FxKind = "confetti" | "rain" | "lower_third";

export type Action =
  | { kind: "sound"; file: string }
  | { kind: "fx"; effect: FxKind; text: string; seconds: number }
  | { kind: "scene"; scene: string; /** seconds before switching back; 0 stays */ flash: number }
  | { kind: "source"; scene: string; source: string; visible: boolean }
  | { kind: "points"; amount: number }
  | { kind: "counter"; name: string; op: "add" | "set"; value: number }
  | { kind: "speak"; text: string }
  | { kind: "remote"; text: string }
  | { kind: "wait"; seconds: number };

export interface Flow {
  id: string;
  name: string;
  enabled: boolean;
  trigger: Trigger;
  conditions: Conditions;
  actions: Action[];
}

export const ACTION_LABELS: Record<Action["kind"], string> = {
  sound: "Play a sound",
  fx: "Overlay effect",
  scene: "Switch or flash a scene",
  source: "Show or hide a source",
  points: "Change points",
  counter: "Change a counter",
  speak: "Speak",
  remote: "Phone notice",
  wait: "Wait",
};

// ---- checking stored flows ----------------------------------------------------------------

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const isStr = (v: unknown): v is string => typeof v === "string";
const COUNTER_NAME = /^[a-z0-9_]{1,24}$/;
// As a plugin's redeems are named, so one name means the same to viewers either way; empty while
// the streamer hasn't named it yet (it then matches nothing).
const REDEEM_NAME = /^[a-z0-9_-]{0,30}$/;

function isTrigger(t: unknown): t is Trigger {
  if (!isObj(t)) return false;
  switch (t.kind) {
    case "command":
      return isStr(t.command);
    case "keyword":
      return isStr(t.pattern) && (t.mode === "contains" || t.mode === "startsWith" || t.mode === "wildcard");
    case "superChat":
    case "sticker":
    case "gift":
      return isNum(t.min) && t.min >= 0;
    case "membership":
    case "newChatter":
      return true;
    case "redeem":
      return isStr(t.name) && REDEEM_NAME.test(t.name);
    default:
      return false;
  }
}

/** A redeem's name as a viewer may type it: lower case, letters, digits, "_" and "-", up to 30. */
export const redeemName = (typed: string) => typed.toLowerCase().replace(/[^a-z0-9_-]/g, "").slice(0, 30);

function isAction(a: unknown): a is Action {
  if (!isObj(a)) return false;
  switch (a.kind) {
    case "sound":
      return isStr(a.file);
    case "fx":
      return (a.effect === "confetti" || a.effect === "rain" || a.effect === "lower_third") && isStr(a.text) && isNum(a.seconds);
    case "scene":
      return isStr(a.scene) && isNum(a.flash) && a.flash >= 0;
    case "source":
      return isStr(a.scene) && isStr(a.source) && typeof a.visible === "boolean";
    case "points":
      return isNum(a.amount);
    case "counter":
      return isStr(a.name) && COUNTER_NAME.test(a.name) && (a.op === "add" || a.op === "set") && isNum(a.value);
    case "speak":
    case "remote":
      return isStr(a.text);
    case "wait":
      return isNum(a.seconds) && a.seconds >= 0;
    default:
      return false;
  }
}

export function isFlow(f: unknown): f is Flow {
  if (!isObj(f) || !isStr(f.id) || !isStr(f.name) || typeof f.enabled !== "boolean") return false;
  const c = f.conditions;
  if (!isTrigger(f.trigger) || !isObj(c) || !Array.isArray(f.actions) || !f.actions.every(isAction)) return false;
  return (
    (c.role === "anyone" || c.role === "member" || c.role === "moderator" || c.role === "owner") &&
    isNum(c.userCooldown) && c.userCooldown >= 0 &&
    isNum(c.globalCooldown) && c.globalCooldown >= 0 &&
    isNum(c.pointsCost) && c.pointsCost >= 0
  );
}

export const isCounterName = (n: string) => COUNTER_NAME.test(n);

// ---- one chat line ------------------------------------------------------------------------

/** What a flow knows of the line that started it. */
export interface Hit {
  user: { id: string; name: string };
  args: string[];
  /** The Super Chat's or sticker's amount as shown, the gift count, or "". */
  amount: string;
  text: string;
  streamId: string;
}

export const lineText = (m: ChatMessage) =>
  (m.parts ?? []).map((p) => (p.t === "text" ? p.text : p.label)).join("");

/** Whether the line fires the trigger, and with what; `seen` says whether its author chatted before. */
export function triggerHit(t: Trigger, m: ChatMessage, seen: boolean): Hit | null {
  const text = lineText(m);
  const base = { user: { id: m.author?.id ?? "", name: m.author?.name ?? "" }, args: [] as string[], amount: "", text, streamId: m.streamId };
  const value = m.amount?.value ?? null;
  switch (t.kind) {
    case "command": {
      if (m.kind !== "text" && m.kind !== "superChat") return null;
      const args = parseCommand(t.command, text);
      return args ? { ...base, args } : null;
    }
    case "keyword":
      return m.kind === "text" || m.kind === "superChat" ? (textMatches(t.mode, t.pattern, text) ? base : null) : null;
    case "superChat":
    case "sticker":
      if (m.kind !== (t.kind === "superChat" ? "superChat" : "superSticker")) return null;
      if (value === null || value < t.min) return null;
      return { ...base, amount: m.amountText ?? String(value) };
    case "membership":
      return m.kind === "member" || m.kind === "milestone" ? base : null;
    case "gift": {
      if (m.kind !== "gift") return null;
      const count = m.count ?? 1;
      return count >= t.min ? { ...base, amount: String(count) } : null;
    }
    case "newChatter":
      return m.kind === "text" && !seen ? base : null;
    case "redeem": {
      if (!t.name || (m.kind !== "text" && m.kind !== "superChat")) return null;
      const args = parseCommand("!redeem", text);
      return args && args[0]?.toLowerCase() === t.name ? { ...base, args: args.slice(1) } : null;
    }
  }
}

export function roleAllows(role: Role, m: ChatMessage): boolean {
  const a = m.author ?? ({} as ChatMessage["author"]);
  switch (role) {
    case "anyone":
      return true;
    case "owner":
      return a.owner === true;
    case "moderator":
      return a.owner === true || a.moderator === true;
    case "member":
      return a.owner === true || a.moderator === true || a.member === true;
  }
}

/**
 * Fills {user}, {args}, {arg1}…{arg9}, {amount} and {counter_name} (any counter by its name);
 * an unknown name stays as written, so a typo shows on stream rather than vanishing.
 */
export function fillText(text: string, hit: Hit, counters: Record<string, number>): string {
  return text.replace(/\{([a-z0-9_]{1,24})\}/g, (whole, name: string) => {
    if (name === "user") return hit.user.name;
    if (name === "args") return hit.args.join(" ");
    if (name === "amount") return hit.amount;
    const arg = /^arg([1-9])$/.exec(name);
    if (arg) return hit.args[Number(arg[1]) - 1] ?? "";
    if (name in counters) return String(counters[name]);
    return whole;
  });
}

// ---- running flows ------------------------------------------------------------------------

/** The app as the engine uses it; every effect rejects with the core's sentence when it fails. */
export interface Effects {
  now(): number;
  wait(ms: number): Promise<void>;
  playSound(file: string): Promise<void>;
  overlayFx(fx: Record<string, unknown>): Promise<void>;
  currentScene(): string | null;
  setScene(name: string): Promise<void>;
  setSourceVisible(scene: string, source: string, visible: boolean): Promise<void>;
  /** The viewer's points now. */
  pointsOf(user: Hit["user"]): Promise<number>;
  changePoints(user: Hit["user"], amount: number, reason: string): Promise<void>;
  speak(text: string): Promise<void>;
  /** A notice on the paired phones. */
  notifyPhones(title: string, text: string): Promise<void>;
  counters(): Record<string, number>;
  setCounter(name: string, value: number): void;
  failureText(e: unknown): string;
}

export interface LogEntry {
  ts: number;
  flow: string;
  user: string;
  ok: boolean;
  /** What ran, or the failing action and the core's sentence. */
  text: string;
  test?: boolean;
}

export const LOG_LIMIT = 200;
/** Runs of one flow at once; lines beyond it are dropped so a flood can't pile up work. */
export const MAX_RUNNING = 3;
const SEEN_LIMIT = 50_000;

export const notEnoughPoints = (name: string, cost: number) => `${name} doesn't have the ${cost} points this costs.`;

export class FlowEngine {
  private flows: Flow[] = [];
  private readonly lastRun = new Map<string, number>();
  private readonly lastUserRun = new Map<string, number>();
  private readonly running = new Map<string, number>();
  private readonly seen = new Set<string>();
  /** The scene flash on air now, and the scene it goes back to. */
  private flashing: { scene: string; back: string } | null = null;
  /** Each viewer's last points charge: the next one waits for it. */
  private readonly charges = new Map<string, Promise<unknown>>();
  dropped = 0;

  constructor(
    private readonly fx: Effects,
    private readonly log: (e: LogEntry) => void,
  ) {}

  setFlows(flows: Flow[]): void {
    this.flows = flows;
  }

  /**
   * Offers a chat line to every flow. Matching and the cooldown checks happen at once, so a burst
   * of lines can't slip past a cooldown while earlier runs are still at work; the runs go on
   * without being awaited. Answers the runs started (tests await them).
   */
  take(m: ChatMessage): Promise<void>[] {
    if (!m || typeof m !== "object" || !m.author) return [];
    const authorKey = m.author.id || m.author.name;
    const seen = this.seen.has(authorKey);
    if (!seen) {
      if (this.seen.size >= SEEN_LIMIT) this.seen.clear();
      this.seen.add(authorKey);
    }
    const runs: Promise<void>[] = [];
    for (const f of this.flows) {
      if (!f.enabled) continue;
      const hit = triggerHit(f.trigger, m, seen);
      if (!hit || !roleAllows(f.conditions.role, m)) continue;
      if (!this.reserve(f, hit)) continue;
      runs.push(this.run(f, hit, false));
    }
    return runs;
  }

  /** Runs a flow for a made-up line, past its trigger, role and cooldowns. */
  test(f: Flow, m: ChatMessage): Promise<void> {
    const hit = triggerHit(f.trigger, m, false) ?? {
      user: { id: m.author.id, name: m.author.name }, args: [], amount: "", text: lineText(m), streamId: m.streamId,
    };
    return this.run(f, hit, true);
  }

  private reserve(f: Flow, hit: Hit): boolean {
    const now = this.fx.now();
    const c = f.conditions;
    const userKey = f.id + "\u0000" + (hit.user.id || hit.user.name);
    const last = this.lastRun.get(f.id);
    if (c.globalCooldown > 0 && last !== undefined && now - last < c.globalCooldown * 1000) return false;
    const lastUser = this.lastUserRun.get(userKey);
    if (c.userCooldown > 0 && lastUser !== undefined && now - lastUser < c.userCooldown * 1000) return false;
    if ((this.running.get(f.id) ?? 0) >= MAX_RUNNING) {
      this.dropped++;
      return false;
    }
    this.lastRun.set(f.id, now);
    this.lastUserRun.set(userKey, now);
    return true;
  }

  private async run(f: Flow, hit: Hit, test: boolean): Promise<void> {
    this.running.set(f.id, (this.running.get(f.id) ?? 0) + 1);
    const entry = (ok: boolean, text: string) =>
      this.log({ ts: this.fx.now(), flow: f.name, user: hit.user.name, ok, text, ...(test ? { test: true } : {}) });
    try {
      const cost = Math.round(f.conditions.pointsCost);
      if (cost > 0) {
        const refused = await this.charge(hit.user, cost, f.name);
        if (refused !== null) return entry(false, refused);
      }
      const done: string[] = [];
      for (const [i, a] of f.actions.entries()) {
        try {
          await this.act(a, hit, f.name);
        } catch (e) {
          return entry(false, `Step ${i + 1} (${ACTION_LABELS[a.kind]}): ${this.fx.failureText(e)}`);
        }
        done.push(ACTION_LABELS[a.kind]);
      }
      entry(true, done.length ? done.join(", ") : "Nothing to do");
    } finally {
      this.running.set(f.id, (this.running.get(f.id) ?? 1) - 1);
    }
  }

  /**
   * Checks and takes a viewer's points cost, one charge of that viewer at a time: two lines in
   * one batch would otherwise both see the balance before either paid. Null when paid, else why not.
   */
  private charge(user: Hit["user"], cost: number, reason: string): Promise<string | null> {
    const key = user.id || user.name;
    const paid = (this.charges.get(key) ?? Promise.resolve()).then(async () => {
      try {
        if ((await this.fx.pointsOf(user)) < cost) return notEnoughPoints(user.name, cost);
        await this.fx.changePoints(user, -cost, reason);
        return null;
      } catch (e) {
        return "Points cost: " + this.fx.failureText(e);
      }
    });
    this.charges.set(key, paid);
    void paid.then(() => {
      if (this.charges.get(key) === paid) this.charges.delete(key);
    });
    return paid;
  }

  private async act(a: Action, hit: Hit, flowName: string): Promise<void> {
    const fill = (t: string) => fillText(t, hit, this.fx.counters());
    switch (a.kind) {
      case "sound":
        return this.fx.playSound(a.file);
      case "fx": {
        const text = fill(a.text);
        if (a.effect === "confetti") return this.fx.overlayFx({ kind: "confetti", seconds: a.seconds });
        if (a.effect === "rain") return this.fx.overlayFx({ kind: "rain", text: text || "*", seconds: a.seconds });
        return this.fx.overlayFx({ kind: "lower_third", title: text || hit.user.name, subtitle: "", seconds: a.seconds });
      }
      case "scene": {
        const current = this.fx.currentScene();
        // A flash over another flash goes back to where the first began, not to the first's scene.
        const back = this.flashing && current === this.flashing.scene ? this.flashing.back : current;
        await this.fx.setScene(a.scene);
        if (a.flash > 0 && back && back !== a.scene) {
          const mine = { scene: a.scene, back };
          this.flashing = mine;
          try {
            await this.fx.wait(a.flash * 1000);
          } finally {
            if (this.flashing === mine) this.flashing = null;
          }
          // A scene chosen meanwhile, by hand or by another flow, stays.
          if (this.fx.currentScene() === a.scene) await this.fx.setScene(back);
        }
        return;
      }
      case "source":
        return this.fx.setSourceVisible(a.scene, a.source, a.visible);
      case "points":
        return this.fx.changePoints(hit.user, Math.round(a.amount), "chat action");
      case "counter": {
        const now = this.fx.counters()[a.name] ?? 0;
        this.fx.setCounter(a.name, a.op === "add" ? now + a.value : a.value);
        return;
      }
      case "speak":
        return this.fx.speak(fill(a.text));
      case "wait":
        return this.fx.wait(a.seconds * 1000);
      case "remote":
        return this.fx.notifyPhones(flowName, fill(a.text));
    }
  }
}
