import { describe, expect, it } from "vitest";
import { BACKUP_EVERY_MS, Mirror, copyBack, writeBack, type Call } from "./mirror";
import { DEVICE_KEY, isMirrored } from "./keys";
import { MemStorage } from "../testing/memStorage";

const HOUR = 3_600_000;
const T0 = 1_700_000_000_000;

/** A fake key-value store behind the data_* commands, with failures on demand. */
function fakeCore(initial: Record<string, string> = {}) {
  const store: Record<string, string> = { ...initial };
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const failing = new Set<string>();
  let backups: Array<{ name: string; auto: boolean; at: number; bytes: number }> = [];
  const call: Call = async (cmd, args) => {
    calls.push([cmd, args]);
    if (failing.has(cmd) || failing.has(`${cmd}:${String(args?.key)}`)) throw "Couldn't read or write the app's files: no";
    switch (cmd) {
      case "data_read_all":
        return { ...store };
      case "data_write":
        store[args!.key as string] = args!.value as string;
        return null;
      case "data_remove":
        delete store[args!.key as string];
        return null;
      case "data_backups":
        return backups;
      case "data_backup":
        return { name: "b", bytes: 1 };
    }
    return null;
  };
  return {
    store,
    calls,
    failing,
    call,
    setBackups: (b: typeof backups) => (backups = b),
    named: (cmd: string) => calls.filter((c) => c[0] === cmd).map((c) => c[1]),
  };
}

function mirrorWith(storage: MemStorage, call: Call, clock = { t: T0 }) {
  const timers: Array<() => void> = [];
  const m = new Mirror({
    storage,
    call,
    now: () => clock.t,
    setInterval: (f) => timers.push(f),
    clearInterval: () => {},
    setTimeout: (f) => queueMicrotask(f),
  });
  return { m, clock, tick: () => timers.forEach((f) => f()) };
}

describe("which keys are mirrored", () => {
  it.each([
    ["tyx.theme", true],
    ["tyx.beta.tts.v1", true],
    ["tyx.assetFiles", true],
    ["tyx.mock.state", false],
    ["tyx.mock.", false],
    [DEVICE_KEY, false],
    ["tyx.device.v2", true],
    ["theme", false],
    ["TYX.theme", false],
    ["tyx", false],
  ])("%s → %s", (key, mirrored) => expect(isMirrored(key)).toBe(mirrored));
});

describe("copy-back into a fresh profile", () => {
  it("copies every missing mirrored value, never overwrites, writes the marker with the count", async () => {
    const core = fakeCore({ "tyx.theme": "light", "tyx.goals.v1": "{}", "tyx.lists": "stored", "tyx.mock.x": "m", [DEVICE_KEY]: "old", other: "o" });
    const s = new MemStorage({ "tyx.lists": "local" });
    expect(await copyBack(s, core.call, () => T0)).toBe(true);
    expect(s.toObject()).toEqual({
      "tyx.lists": "local",
      "tyx.theme": "light",
      "tyx.goals.v1": "{}",
      [DEVICE_KEY]: JSON.stringify({ since: T0, restored: 2 }),
    });
  });

  it("does nothing and calls nothing when the marker exists", async () => {
    const core = fakeCore({ "tyx.theme": "light" });
    const s = new MemStorage({ [DEVICE_KEY]: "{}" });
    expect(await copyBack(s, core.call, () => T0)).toBe(false);
    expect(core.calls).toEqual([]);
  });

  it("an unreadable store leaves no marker, so the next start tries again", async () => {
    const core = fakeCore({ "tyx.theme": "light" });
    core.failing.add("data_read_all");
    const s = new MemStorage();
    expect(await copyBack(s, core.call, () => T0)).toBe(false);
    expect(s.getItem(DEVICE_KEY)).toBeNull();
    core.failing.clear();
    expect(await copyBack(s, core.call, () => T0 + 1)).toBe(true);
    expect(s.getItem("tyx.theme")).toBe("light");
  });

  it("an empty store writes the marker with 0 and asks for no reload", async () => {
    const s = new MemStorage();
    expect(await copyBack(s, fakeCore().call, () => T0)).toBe(false);
    expect(JSON.parse(s.getItem(DEVICE_KEY)!)).toEqual({ since: T0, restored: 0 });
  });

  it("a value local storage refuses is skipped and not counted", async () => {
    const s = new MemStorage();
    s.refuse.add("tyx.big");
    expect(await copyBack(s, fakeCore({ "tyx.big": "x", "tyx.small": "y" }).call, () => T0)).toBe(true);
    expect(JSON.parse(s.getItem(DEVICE_KEY)!).restored).toBe(1);
  });

  it("after clearing everything the reset marker stops the next copy-back", async () => {
    const core = fakeCore({ "tyx.theme": "light" });
    const s = new MemStorage({ [DEVICE_KEY]: JSON.stringify({ since: T0, restored: 0, reset: true }) });
    expect(await copyBack(s, core.call, () => T0)).toBe(false);
    expect(s.getItem("tyx.theme")).toBeNull();
  });
});

describe("the mirror", () => {
  it("writes only changed mirrored keys; mock keys and the marker never reach the store", async () => {
    const core = fakeCore({ "tyx.same": "1", "tyx.changed": "old" });
    core.setBackups([{ name: "a", auto: true, at: T0, bytes: 1 }]);
    const s = new MemStorage({ "tyx.same": "1", "tyx.changed": "new", "tyx.added": "a", "tyx.mock.x": "m", [DEVICE_KEY]: "{}", plain: "p" });
    const { m } = mirrorWith(s, core.call);
    m.start();
    await m.running;
    expect(core.named("data_write")).toEqual([
      { key: "tyx.changed", value: "new" },
      { key: "tyx.added", value: "a" },
    ]);
    expect(Object.keys(core.store).sort()).toEqual(["tyx.added", "tyx.changed", "tyx.same"]);
    // a second run sends nothing: the copy is up to date and the store is read once
    core.calls.length = 0;
    await m.run();
    expect(core.calls.map((c) => c[0])).toEqual([]);
  });

  it("removes a key from the store only when the device marker exists", async () => {
    const core = fakeCore({ "tyx.gone": "x", "tyx.mock.y": "y" });
    const s = new MemStorage();
    const { m } = mirrorWith(s, core.call);
    m.start();
    await m.running;
    expect(core.named("data_remove")).toEqual([]);
    s.setItem(DEVICE_KEY, "{}");
    await m.run();
    expect(core.named("data_remove")).toEqual([{ key: "tyx.gone" }]);
    expect(core.store).toEqual({ "tyx.mock.y": "y" });
  });

  it("a failed write ends the run quietly and is tried again next run", async () => {
    const core = fakeCore();
    core.failing.add("data_write:tyx.a");
    const s = new MemStorage({ "tyx.a": "1", "tyx.b": "2" });
    const { m } = mirrorWith(s, core.call);
    m.start();
    await m.running;
    expect(core.store).toEqual({});
    expect(m.isBusy).toBe(false);
    core.failing.clear();
    await m.run();
    expect(core.store).toEqual({ "tyx.a": "1", "tyx.b": "2" });
  });

  it("a failed first read is read again by the next run", async () => {
    const core = fakeCore({ "tyx.a": "1" });
    core.failing.add("data_read_all");
    const s = new MemStorage({ "tyx.a": "1" });
    const { m } = mirrorWith(s, core.call);
    m.start();
    await m.running;
    core.failing.clear();
    await m.run();
    expect(core.named("data_read_all")).toHaveLength(2);
    expect(core.named("data_write")).toEqual([]); // unchanged against the store
  });

  it("runs never overlap; a stopped or disabled mirror runs nothing", async () => {
    const core = fakeCore();
    const s = new MemStorage({ "tyx.a": "1" });
    const { m, tick } = mirrorWith(s, core.call);
    const stop = m.start();
    tick();
    tick();
    await m.running;
    expect(core.named("data_read_all")).toHaveLength(1);
    stop();
    s.setItem("tyx.a", "2");
    await m.run();
    expect(core.named("data_write")).toEqual([{ key: "tyx.a", value: "1" }]);
    m.disable();
    m.start();
    await m.run();
    expect(core.named("data_write")).toHaveLength(1);
  });

  it("flush waits for the running run, then runs once more with the latest values", async () => {
    const core = fakeCore();
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const slow: Call = async (cmd, args) => {
      if (cmd === "data_read_all") await gate;
      return core.call(cmd, args);
    };
    const s = new MemStorage({ "tyx.a": "1" });
    const { m } = mirrorWith(s, slow);
    m.start();
    expect(m.isBusy).toBe(true);
    s.setItem("tyx.a", "2");
    const flushed = m.flush();
    release();
    await flushed;
    expect(core.store["tyx.a"]).toBe("2");
  });

  it("flush without a started mirror sends nothing", async () => {
    const core = fakeCore();
    const { m } = mirrorWith(new MemStorage({ "tyx.a": "1" }), core.call);
    await m.flush();
    expect(core.calls).toEqual([]);
  });
});

describe("automatic backup", () => {
  it.each([
    ["no automatic backup yet", [], true],
    ["only a backup made by the user", [{ name: "u", auto: false, at: T0, bytes: 1 }], true],
    ["newest automatic backup 19 h old", [{ name: "a", auto: true, at: T0 - 19 * HOUR, bytes: 1 }], false],
    ["newest automatic backup 21 h old", [{ name: "a", auto: true, at: T0 - 21 * HOUR, bytes: 1 }], true],
    [
      "the first automatic entry counts as the newest",
      [
        { name: "u", auto: false, at: T0, bytes: 1 },
        { name: "a1", auto: true, at: T0 - 21 * HOUR, bytes: 1 },
        { name: "a0", auto: true, at: T0 - HOUR, bytes: 1 },
      ],
      true,
    ],
  ])("%s → backup %s", async (_n, list, made) => {
    const core = fakeCore();
    core.setBackups(list);
    const { m } = mirrorWith(new MemStorage(), core.call);
    m.start();
    await m.running;
    expect(core.named("data_backup")).toEqual(made ? [{ auto: true }] : []);
  });

  it("a running page checks again only after 20 more hours; a failed check waits too", async () => {
    const core = fakeCore();
    core.failing.add("data_backups");
    const clock = { t: T0 };
    const { m } = mirrorWith(new MemStorage(), core.call, clock);
    m.start();
    await m.running;
    expect(core.named("data_backups")).toHaveLength(1);
    core.failing.clear();
    clock.t = T0 + BACKUP_EVERY_MS; // not yet more than 20 h
    await m.run();
    expect(core.named("data_backups")).toHaveLength(1);
    clock.t = T0 + BACKUP_EVERY_MS + 1;
    await m.run();
    expect(core.named("data_backups")).toHaveLength(2);
    expect(core.named("data_backup")).toEqual([{ auto: true }]);
  });
});

describe("writing a backup's values back", () => {
  it("writes mirrored keys only and leaves every other key as it was", () => {
    const s = new MemStorage({ "tyx.kept": "local", "tyx.theme": "dark", [DEVICE_KEY]: "m" });
    const n = writeBack({ "tyx.theme": "light", "tyx.mock.a": "x", [DEVICE_KEY]: "other", foreign: "f", "tyx.num": 5 }, s);
    expect(n).toBe(1);
    expect(s.toObject()).toEqual({ "tyx.kept": "local", "tyx.theme": "light", [DEVICE_KEY]: "m" });
  });
});
