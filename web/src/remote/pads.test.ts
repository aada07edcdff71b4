// The rules that turn plugins' button surfaces into the pads' lists, fed with what a careless or
// hostile plugin may publish: long ids, the same button twice, too many buttons, odd colours and
// labels. The core refuses a whole list for one id over 64 bytes, so every id is checked.
import { describe, expect, it } from "vitest";
import type { Surface } from "../plugin-ui/store";
import { MAX_PAD_BUTTONS, fnv1a36, padId, padLists, pluginButtons } from "./pads";

let seq = 0;
function surface(plugin: string, id: string, tree: Record<string, unknown> = {}, meta: unknown = { pluginName: "Clock" }): Surface {
  return {
    plugin, target: `button:${id}`, seq: ++seq, meta: meta as never,
    tree: { type: "button_pad", label: id, on_press: { $h: `h-${id}` }, deck: true, remote: true, ...tree } as never,
  };
}
const bytes = (s: string) => new TextEncoder().encode(s).length;
const deckOf = (surfaces: Surface[]) => padLists(pluginButtons(surfaces), []).deck;
const one = (s: Surface) => deckOf([s])[0];

describe("the hash of a long id", () => {
  it("is 32-bit FNV-1a over UTF-16 code units, in base 36", () => {
    // The published FNV-1a vectors for ASCII text, where code units and bytes agree.
    expect(fnv1a36("a")).toBe((0xe40c292c).toString(36));
    expect(fnv1a36("foobar")).toBe((0xbf9cf968).toString(36));
    // Outside ASCII it is the code units (0xE9, 0x20AC), not the UTF-8 bytes, that count.
    expect(fnv1a36("é€")).toBe((0xfdca1138).toString(36));
  });
});

describe("pad ids", () => {
  const p40 = "p".repeat(40), p60 = "q".repeat(60), b30 = "b".repeat(30);
  it.each([
    ["short ids travel as they are", "clock", "go", "plugin:clock:go"],
    ["exactly 64 bytes still fits", "c".repeat(46), "abcdefghij", `plugin:${"c".repeat(46)}:abcdefghij`],
    ["a 40-character plugin and a 30-character button (78 bytes) hash the button", p40, b30, `plugin:${p40}:#${fnv1a36(b30)}`],
    ["a plugin id too long even then hashes the plugin", p60, b30, `plugin:#${fnv1a36(p60)}:${b30}`],
  ])("%s", (_, plugin, button, want) => {
    const id = padId(plugin, button)!;
    expect(id).toBe(want);
    expect(bytes(id)).toBeLessThanOrEqual(64);
    expect(one(surface(plugin, button)).id).toBe(want);
  });
  it("drops a button no form of whose id fits, and keeps the others", () => {
    const list = deckOf([surface("q".repeat(60), "x".repeat(70)), surface("clock", "ok")]);
    expect(list.map((b) => b.id)).toEqual(["plugin:clock:ok"]);
  });
});

describe("labels, groups and colours", () => {
  it.each([
    ["white space is folded and trimmed", { label: "  Big \n\t Red   Button  " }, { label: "Big Red Button" }],
    ["a label is cut to 40 characters", { label: "L".repeat(50) }, { label: "L".repeat(40) }],
    ["characters, not code units, are counted", { label: "🎉".repeat(45) }, { label: "🎉".repeat(40) }],
    ["the group is folded and cut to 24", { group: "  My   " + "g".repeat(30) }, { group: ("My " + "g".repeat(30)).slice(0, 24) }],
    ["a colour is lower-cased", { color: "#A1b2C3" }, { color: "#a1b2c3" }],
  ])("%s", (_, tree, want) => {
    expect(one(surface("clock", "go", tree))).toMatchObject(want);
  });
  it.each([["red"], ["#12345G"], ["#1234567"], ["123456"], [0xff0000]])("the colour %s is dropped, the button stays", (color) => {
    const b = one(surface("clock", "go", { color }));
    expect(b.id).toBe("plugin:clock:go");
    expect(b).not.toHaveProperty("color");
  });
  it("a group falls back to the plugin's name, then to its id", () => {
    expect(one(surface("clock", "a", { group: "   " })).group).toBe("Clock");
    expect(one(surface("clock", "a", {}, { pluginName: " " })).group).toBe("clock");
    expect(one(surface("clock", "a", {}, null)).group).toBe("clock");
  });
  it("sends exactly id, label, group and a colour only when there is one", () => {
    expect(deckOf([surface("clock", "go", { label: "Go", group: "G" })])).toEqual([{ id: "plugin:clock:go", label: "Go", group: "G" }]);
  });
});

describe("which buttons go", () => {
  it("leaves out what isn't a working button on some pad", () => {
    const kept = surface("clock", "kept");
    const list = deckOf([
      surface("clock", "blank", { label: " \n\t " }),
      surface("clock", "nolabel", { label: 7 }),
      surface("clock", "nohandler", { on_press: null }),
      surface("clock", "nopad", { deck: false, remote: false }),
      surface("clock", "other", { type: "button" }),
      { ...surface("clock", "page"), target: "page:main" },
      kept,
    ]);
    expect(list.map((b) => b.id)).toEqual(["plugin:clock:kept"]);
  });
  it("sorts by group, keeping each group's own order", () => {
    const list = deckOf([
      surface("zed", "z1", { group: "Zed" }), surface("alpha", "a1", { group: "Alpha" }),
      surface("zed", "z2", { group: "Zed" }), surface("alpha", "a2", { group: "Alpha" }),
    ]);
    expect(list.map((b) => b.id)).toEqual(["plugin:alpha:a1", "plugin:alpha:a2", "plugin:zed:z1", "plugin:zed:z2"]);
  });
  it("drops a second button with the same id", () => {
    const first = surface("clock", "go", { label: "First" });
    const list = deckOf([first, surface("clock", "go", { label: "Second" })]);
    expect(list).toEqual([{ id: "plugin:clock:go", label: "First", group: "Clock" }]);
  });
  it("gives each pad at most 48, and the phones the streamer's own buttons first", () => {
    const sixty = Array.from({ length: 60 }, (_, i) => surface(`p${String(i).padStart(2, "0")}`, "b", { group: "G" }));
    const own = [{ id: "own-1", label: "Game", group: "Tessoray" }, { id: "own-2", label: "Chat", group: "Tessoray" }];
    const { deck, remote } = padLists(pluginButtons(sixty), own);
    expect(deck).toHaveLength(MAX_PAD_BUTTONS);
    expect(deck.at(-1)!.id).toBe("plugin:p47:b");
    expect(remote).toHaveLength(MAX_PAD_BUTTONS);
    expect(remote.slice(0, 3).map((b) => b.id)).toEqual(["own-1", "own-2", "plugin:p00:b"]);
    expect(remote.at(-1)!.id).toBe("plugin:p45:b");
  });
  it("puts a deck-only button on the deck and a phone-only one on the phones", () => {
    const { deck, remote } = padLists(pluginButtons([surface("c", "d", { remote: false }), surface("c", "r", { deck: false })]), []);
    expect(deck.map((b) => b.id)).toEqual(["plugin:c:d"]);
    expect(remote.map((b) => b.id)).toEqual(["plugin:c:r"]);
  });
});
