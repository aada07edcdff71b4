import { describe, expect, it } from "vitest";
import type { ChatMessage } from "../live/types";
import { FlowEngine, MAX_RUNNING, fillText, isFlow, notEnoughPoints, type Action, type Effects, type Flow, type LogEntry, type Trigger } from "./engine";
import { parseCommand, textMatches, wildcardMatch } from "./match";

const line = (text: string, over: Partial<ChatMessage> = {}, author: Partial<ChatMessage["author"]> = {}): ChatMessage => ({
  id: "m" + Math.random(), streamId: "v1", ts: 0, kind: "text",
  author: { id: "UCa", name: "Ann", ...author }, parts: [{ t: "text", text }], ...over,
});

const flow = (trigger: Trigger, actions: Action[], c: Partial<Flow["conditions"]> = {}): Flow => ({
  id: "f1", name: "Hype", enabled: true, trigger,
  conditions: { role: "anyone", userCooldown: 0, globalCooldown: 0, pointsCost: 0, ...c }, actions,
});

/** Effects that record what they were asked, on a clock the test moves. */
function rig(over: Partial<Effects> = {}) {
  const calls: string[] = [];
  const log: LogEntry[] = [];
  let now = 1_000_000;
  let counters: Record<string, number> = {};
  let scene = "Main";
  let points = 100;
  const fx: Effects = {
    now: () => now,
    wait: async (ms) => void calls.push(`wait ${ms}`),
    playSound: async (f) => void calls.push(`sound ${f}`),
    overlayFx: async (e) => void calls.push(`fx ${JSON.stringify(e)}`),
    currentScene: () => scene,
    setScene: async (n) => {
      calls.push(`scene ${n}`);
      scene = n;
    },
    setSourceVisible: async (s, src, v) => void calls.push(`source ${s}/${src} ${v}`),
    pointsOf: async () => points,
    changePoints: async (u, a) => {
      calls.push(`points ${u.name} ${a}`);
      points += a;
    },
    speak: async (t) => void calls.push(`speak ${t}`),
    notifyPhones: async (title, t) => void calls.push(`phone ${title}: ${t}`),
    counters: () => counters,
    setCounter: (n, v) => void (counters = { ...counters, [n]: v }),
    failureText: (e) => (typeof e === "string" ? e : e instanceof Error ? e.message : "Something went wrong. Try again."),
    ...over,
  };
  const engine = new FlowEngine(fx, (e) => log.push(e));
  const take = async (m: ChatMessage) => void (await Promise.all(engine.take(m)));
  return { engine, calls, log, take, tick: (ms: number) => (now += ms), counters: () => counters, setPoints: (p: number) => (points = p) };
}

describe("matchers", () => {
  it.each([
    ["contains", "hype", "so much HYPE here", true],
    ["contains", "hype", "hyp e", false],
    ["contains", "  ", "anything", false],
    ["startsWith", "gg", "  GG well played", true],
    ["startsWith", "gg", "ok gg", false],
    ["wildcard", "*raid*", "incoming RAID now", true],
    ["wildcard", "h?llo", "hallo", true],
    ["wildcard", "h?llo", "hllo", false],
    ["wildcard", "a*b*c", "a-x-b-y-c", true],
    ["wildcard", "a*b*c", "a-x-b-y-d", false],
  ] as const)("%s %j on %j is %s", (mode, pattern, text, want) => {
    expect(textMatches(mode, pattern, text)).toBe(want);
  });

  it("a pattern of many stars against a long line that fails ends quickly (no backtracking blow-up)", () => {
    const pattern = "*a".repeat(30) + "b";
    const text = "a".repeat(5000);
    // A backtracking regular expression of this shape takes longer than the universe's age.
    expect(wildcardMatch(pattern, text)).toBe(false);
  });

  it.each([
    ["!hype", "!hype", []],
    ["hype", "!HYPE  loud now", ["loud", "now"]],
    ["!hype", "!hyped", null],
    ["!hype", "say !hype", null],
    ["", "!hype", null],
  ] as const)("command %j on %j gives %j", (cmd, text, want) => {
    expect(parseCommand(cmd, text)).toEqual(want);
  });
});

describe("triggers and roles", () => {
  const sc = (value: number) => line("", { kind: "superChat", amount: { value, currency: "USD" }, amountText: `$${value}` });
  it.each<[string, Trigger, ChatMessage, boolean]>([
    ["command", { kind: "command", command: "!hype" }, line("!hype"), true],
    ["command in a Super Chat", { kind: "command", command: "!hype" }, { ...sc(2), parts: [{ t: "text", text: "!hype" }] }, true],
    ["keyword ignores a membership", { kind: "keyword", mode: "contains", pattern: "hi" }, line("hi", { kind: "member" }), false],
    ["Super Chat at the minimum", { kind: "superChat", min: 5 }, sc(5), true],
    ["Super Chat under the minimum", { kind: "superChat", min: 5 }, sc(4.99), false],
    ["sticker is not a Super Chat", { kind: "superChat", min: 0 }, line("", { kind: "superSticker", amount: { value: 9, currency: "USD" } }), false],
    ["gift count", { kind: "gift", min: 5 }, line("", { kind: "gift", count: 10 }), true],
    ["gift count too small", { kind: "gift", min: 5 }, line("", { kind: "gift", count: 2 }), false],
    ["membership milestone", { kind: "membership" }, line("", { kind: "milestone" }), true],
    ["points redeem by its name, in any case", { kind: "redeem", name: "hydrate" }, line("!redeem HYDRATE now"), true],
    ["another redeem's name", { kind: "redeem", name: "hydrate" }, line("!redeem stretch"), false],
    ["!redeem without a name", { kind: "redeem", name: "hydrate" }, line("!redeem"), false],
    ["a redeem not named yet", { kind: "redeem", name: "" }, line("!redeem"), false],
    ["a redeem is a command of its own, not a keyword", { kind: "redeem", name: "hydrate" }, line("please !redeem hydrate"), false],
  ])("%s", async (_, trigger, m, fires) => {
    const r = rig();
    r.engine.setFlows([flow(trigger, [{ kind: "sound", file: "horn.mp3" }])]);
    await r.take(m);
    expect(r.calls).toEqual(fires ? ["sound horn.mp3"] : []);
  });

  it("a points redeem takes its price, then runs with the words after its name", async () => {
    const r = rig();
    r.engine.setFlows([flow({ kind: "redeem", name: "song" }, [{ kind: "speak", text: "{user} asks for {args}" }], { pointsCost: 40 })]);
    await r.take(line("!redeem song never gonna"));
    expect(r.calls).toEqual(["points Ann -40", "speak Ann asks for never gonna"]);
  });

  it("a new chatter fires once per viewer, not on their second line", async () => {
    const r = rig();
    r.engine.setFlows([flow({ kind: "newChatter" }, [{ kind: "speak", text: "welcome {user}" }])]);
    await r.take(line("hi"));
    await r.take(line("again"));
    await r.take(line("hello", {}, { id: "UCb", name: "Bo" }));
    expect(r.calls).toEqual(["speak welcome Ann", "speak welcome Bo"]);
  });

  it.each([
    ["anyone", {}, true],
    ["member", { member: true }, true],
    ["member", {}, false],
    ["moderator", { member: true }, false],
    ["moderator", { moderator: true }, true],
    ["owner", { moderator: true }, false],
    ["owner", { owner: true }, true],
  ] as const)("role %s with %j runs: %s", async (role, author, runs) => {
    const r = rig();
    r.engine.setFlows([flow({ kind: "command", command: "!x" }, [{ kind: "sound", file: "a.mp3" }], { role })]);
    await r.take(line("!x", {}, author));
    expect(r.calls.length).toBe(runs ? 1 : 0);
  });

  it("a switched-off flow doesn't run", async () => {
    const r = rig();
    r.engine.setFlows([{ ...flow({ kind: "command", command: "!x" }, [{ kind: "sound", file: "a.mp3" }]), enabled: false }]);
    await r.take(line("!x"));
    expect(r.calls).toEqual([]);
  });
});

describe("cooldowns", () => {
  const hype = (c: Partial<Flow["conditions"]>) => flow({ kind: "command", command: "!hype" }, [{ kind: "sound", file: "horn.mp3" }], c);

  it("the global cooldown holds everyone until it has passed", async () => {
    const r = rig();
    r.engine.setFlows([hype({ globalCooldown: 30 })]);
    await r.take(line("!hype"));
    await r.take(line("!hype", {}, { id: "UCb", name: "Bo" }));
    r.tick(29_999);
    await r.take(line("!hype"));
    expect(r.calls.length).toBe(1);
    r.tick(1);
    await r.take(line("!hype"));
    expect(r.calls.length).toBe(2);
  });

  it("the per-viewer cooldown holds only that viewer", async () => {
    const r = rig();
    r.engine.setFlows([hype({ userCooldown: 60 })]);
    await r.take(line("!hype"));
    await r.take(line("!hype"));
    await r.take(line("!hype", {}, { id: "UCb", name: "Bo" }));
    expect(r.log.map((e) => e.user)).toEqual(["Ann", "Bo"]);
    r.tick(60_000);
    await r.take(line("!hype"));
    expect(r.log.map((e) => e.user)).toEqual(["Ann", "Bo", "Ann"]);
  });

  it("a flood of 800 lines in one burst runs a cooled-down flow once and a flow without cooldowns at most a few at a time", async () => {
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    const r = rig({ playSound: () => gate });
    r.engine.setFlows([hype({ globalCooldown: 5 }), { ...hype({}), id: "f2", name: "Free" }]);
    const runs: Promise<void>[] = [];
    for (let i = 0; i < 800; i++) runs.push(...r.engine.take(line("!hype", {}, { id: "U" + i, name: "V" + i })));
    expect(runs.length).toBe(1 + MAX_RUNNING);
    expect(r.engine.dropped).toBe(800 - MAX_RUNNING);
    release();
    await Promise.all(runs);
    expect(r.log.filter((e) => e.flow === "Hype").length).toBe(1);
  });

  it("the test button runs past the cooldown and is marked as a test", async () => {
    const r = rig();
    const f = hype({ globalCooldown: 600 });
    r.engine.setFlows([f]);
    await r.take(line("!hype"));
    await r.engine.test(f, line("!hype test"));
    expect(r.log.map((e) => [e.ok, e.test === true])).toEqual([[true, false], [true, true]]);
  });
});

describe("actions", () => {
  it("run in their order with the variables filled, and the log names them", async () => {
    const r = rig();
    r.engine.setFlows([
      flow({ kind: "command", command: "!hype" }, [
        { kind: "counter", name: "hypes", op: "add", value: 1 },
        { kind: "sound", file: "horn.mp3" },
        { kind: "fx", effect: "lower_third", text: "{user} hyped {hypes} times: {args}", seconds: 5 },
        { kind: "wait", seconds: 2 },
        { kind: "scene", scene: "Hype", flash: 3 },
        { kind: "source", scene: "Main", source: "Cam", visible: false },
        { kind: "points", amount: 10.4 },
      ]),
    ]);
    await r.take(line("!hype big time"));
    await r.take(line("!hype"));
    expect(r.calls.slice(0, 8)).toEqual([
      "sound horn.mp3",
      `fx {"kind":"lower_third","title":"Ann hyped 1 times: big time","subtitle":"","seconds":5}`,
      "wait 2000",
      "scene Hype",
      "wait 3000",
      "scene Main",
      "source Main/Cam false",
      "points Ann 10",
    ]);
    expect(r.counters()).toEqual({ hypes: 2 });
    expect(r.log[0]).toMatchObject({ ok: true, flow: "Hype", user: "Ann", text: expect.stringContaining("Play a sound") });
  });

  describe("scene flashes", () => {
    const flush = async () => {
      for (let i = 0; i < 20; i++) await Promise.resolve();
    };
    // Flows "!a" (flashes "Hype") and "!b" (flashes "Thanks"); each flash's wait ends when the test says.
    const setup = () => {
      const switched: string[] = [];
      const waits: Array<() => void> = [];
      const obs = { scene: "Main" };
      const r = rig({
        currentScene: () => obs.scene,
        setScene: async (n) => {
          switched.push(n);
          obs.scene = n;
        },
        wait: () => new Promise<void>((done) => waits.push(done)),
      });
      r.engine.setFlows([
        flow({ kind: "command", command: "!a" }, [{ kind: "scene", scene: "Hype", flash: 5 }]),
        { ...flow({ kind: "command", command: "!b" }, [{ kind: "scene", scene: "Thanks", flash: 5 }]), id: "f2" },
      ]);
      const start = async (text: string) => {
        void r.engine.take(line(text));
        await flush();
      };
      const end = async (i: number) => {
        waits[i]();
        await flush();
      };
      return { switched, obs, start, end };
    };

    it.each([
      ["a flash over a flash goes back to where the first began", [0, 1], ["Hype", "Thanks", "Main"]],
      ["the later flash ending first goes back there too, and the first then leaves it", [1, 0], ["Hype", "Thanks", "Main"]],
    ] as Array<[string, number[], string[]]>)("%s", async (_name, order, want) => {
      const f = setup();
      await f.start("!a");
      await f.start("!b");
      for (const i of order) await f.end(i);
      expect(f.switched).toEqual(want);
      expect(f.obs.scene).toBe("Main");
    });

    it("a scene chosen by hand during the flash stays", async () => {
      const f = setup();
      await f.start("!a");
      f.obs.scene = "BRB";
      await f.end(0);
      expect(f.switched).toEqual(["Hype"]);
      expect(f.obs.scene).toBe("BRB");
    });
  });

  it("a failing action logs the core's sentence and runs nothing after it", async () => {
    const r = rig({ setScene: () => Promise.reject("OBS isn't connected.") });
    r.engine.setFlows([flow({ kind: "superChat", min: 1 }, [
      { kind: "sound", file: "a.mp3" },
      { kind: "scene", scene: "Thanks", flash: 0 },
      { kind: "sound", file: "b.mp3" },
    ])]);
    await r.take(line("", { kind: "superChat", amount: { value: 2, currency: "EUR" } }));
    expect(r.calls).toEqual(["sound a.mp3"]);
    expect(r.log).toEqual([expect.objectContaining({ ok: false, text: "Step 2 (Switch or flash a scene): OBS isn't connected." })]);
  });

  it("a phone notice carries the flow's name and the filled text", async () => {
    const r = rig();
    r.engine.setFlows([flow({ kind: "command", command: "!x" }, [{ kind: "remote", text: "{user} asks" }])]);
    await r.take(line("!x"));
    expect(r.calls).toEqual(["phone Hype: Ann asks"]);
  });

  it.each([
    [100, 30, ["points Ann -30", "sound a.mp3"], true],
    [29, 30, [], false],
  ])("a points cost with %d points for %d", async (have, cost, calls, ok) => {
    const r = rig();
    r.setPoints(have);
    r.engine.setFlows([flow({ kind: "command", command: "!x" }, [{ kind: "sound", file: "a.mp3" }], { pointsCost: cost })]);
    await r.take(line("!x"));
    expect(r.calls).toEqual(calls);
    expect(r.log[0].ok).toBe(ok);
    if (!ok) expect(r.log[0].text).toBe(notEnoughPoints("Ann", cost));
  });

  it("two lines of one viewer in one batch pay one after the other: 60 points pay for one run of 50, not two", async () => {
    const r = rig();
    r.setPoints(60);
    r.engine.setFlows([flow({ kind: "command", command: "!x" }, [{ kind: "sound", file: "a.mp3" }], { pointsCost: 50 })]);
    const m = line("!x");
    await Promise.all(r.engine.take(m).concat(r.engine.take({ ...m, id: "m2" })));
    expect(r.calls).toEqual(["points Ann -50", "sound a.mp3"]);
    expect(r.log.map((e) => e.ok).sort()).toEqual([false, true]);
    expect(r.log.find((e) => !e.ok)?.text).toBe(notEnoughPoints("Ann", 50));
  });

  it.each([
    ["{user} {arg2} {amount}", "Ann b $5"],
    ["{arg9}|{nope}|{wins}", "|{nope}|3"],
    ["{USER}", "{USER}"],
  ])("fills %j as %j", (text, want) => {
    expect(fillText(text, { user: { id: "1", name: "Ann" }, args: ["a", "b"], amount: "$5", text: "", streamId: "v" }, { wins: 3 })).toBe(want);
  });
});

describe("stored flows", () => {
  const good = flow({ kind: "command", command: "!hype" }, [{ kind: "sound", file: "a.mp3" }]);
  it.each<[string, unknown, boolean]>([
    ["a whole flow", good, true],
    ["an unknown action", { ...good, actions: [{ kind: "explode" }] }, false],
    ["a negative cooldown", { ...good, conditions: { ...good.conditions, userCooldown: -1 } }, false],
    ["a counter name with a capital", { ...good, actions: [{ kind: "counter", name: "Wins", op: "add", value: 1 }] }, false],
    ["no trigger", { ...good, trigger: null }, false],
    ["a redeem not named yet", { ...good, trigger: { kind: "redeem", name: "" } }, true],
    ["a redeem name a viewer couldn't type as one word", { ...good, trigger: { kind: "redeem", name: "Hy drate" } }, false],
  ])("%s is %s", (_, v, ok) => {
    expect(isFlow(v)).toBe(ok);
  });
});
