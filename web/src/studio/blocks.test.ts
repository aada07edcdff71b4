import { readFileSync, writeFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { idFromName, luaString, mainLua, permissionsOf, pluginFiles, problemsOf, readNodes, thingsToFix, type Graph, type StudioPlugin } from "./blocks";

const greeter: Graph = {
  nodes: [
    { id: "n1", type: "chat.command", position: { x: 0, y: 0 }, data: { command: "!Hello" } },
    { id: "n2", type: "log.info", position: { x: 300, y: 0 }, data: { text: "greeted {user}: {message}" } },
    { id: "n3", type: "ui.notify", position: { x: 300, y: 120 }, data: { title: "Hi", message: "{user} says \"hello\"\n" } },
    { id: "n4", type: "storage.count", position: { x: 600, y: 0 }, data: { key: "greetings" } },
  ],
  edges: [
    { id: "e1", source: "n1", target: "n2" },
    { id: "e2", source: "n1", target: "n3" },
    { id: "e3", source: "n2", target: "n4" },
  ],
};

// Every chat message shows in a window, with a title naming its author.
const chatWindow: Graph = {
  nodes: [
    { id: "c1", type: "chat.message", position: { x: 0, y: 0 }, data: {} },
    { id: "c2", type: "window.show", position: { x: 300, y: 0 }, data: { title: "Chat from {user}", text: '{user}: "{message}"' } },
  ],
  edges: [{ id: "e1", source: "c1", target: "c2" }],
};

describe("blocks into a plugin", () => {
  it("ids from names", () => {
    const cases: Array<[string, string]> = [
      ["Chat Stats", "chat-stats"],
      ["  Über  Tool!! ", "u-ber-tool"],
      ["Crème brûlée", "cre-me-bru-le-e"],
      ["!!!", "my-plugin"],
      ["", "my-plugin"],
      ["ﬁne Ⅻ", "fine-xii"],
      ["a".repeat(39) + " b", "a".repeat(39)],
      ["Hello, World.", "hello-world"],
    ];
    for (const [name, id] of cases) expect(idFromName(name), name).toBe(id);
  });

  it("texts reach Lua only as escaped literals", () => {
    expect(luaString('say "hi"\\n')).toBe('"say \\"hi\\"\\\\n"');
    expect(luaString("a\nb\r\t\u0001\u007f]]")).toBe('"a\\nb\\r\\t\\001\\127]]"');
    const hostile = '"); os.exit() --';
    const lua = mainLua({ nodes: [
      { id: "t", type: "plugin.start", position: { x: 0, y: 0 }, data: {} },
      { id: "a", type: "log.info", position: { x: 1, y: 0 }, data: { text: hostile } },
    ], edges: [{ id: "e", source: "t", target: "a" }] }, "X\n]] evil");
    expect(lua).toContain('log.info(fill("\\"); os.exit() --", msg))');
    expect(lua.split("\n")[0]).toBe("-- X ]] evil: made with the Tessoray node editor. Edit the blocks there; changes here are replaced.");
    // A number field is written as a number; one out of its range is still to fix and writes nothing.
    const timer = (seconds: unknown): Graph => ({ nodes: [
      { id: "t", type: "timer.every", position: { x: 0, y: 0 }, data: { seconds } },
      { id: "a", type: "log.info", position: { x: 1, y: 0 }, data: { text: "tick" } },
    ], edges: [{ id: "e", source: "t", target: "a" }] });
    expect(mainLua(timer("30"), "T")).toContain("timer.every(30 * 1000, function()");
    expect(mainLua(timer("30; os.exit()"), "T")).not.toContain("timer.every");
    expect(thingsToFix(timer(1e9))).toBe(1);
    expect(mainLua(timer(1e9), "T")).not.toContain("timer.every");
  });

  it("counts what is still to fix and asks only for the permissions in use", () => {
    expect(thingsToFix(greeter)).toBe(0);
    expect(permissionsOf(greeter)).toEqual(["chat.read", "storage", "ui.notify"]);
    const broken: Graph = {
      nodes: [
        ...greeter.nodes,
        { id: "n5", type: "obs.scene", position: { x: 0, y: 300 }, data: { scene: "Live" } },   // not connected
        { id: "n6", type: "timer.every", position: { x: 0, y: 400 }, data: { seconds: 0 } },    // too small, and alone
        { id: "n7", type: "ui.alert", position: { x: 900, y: 0 }, data: {} },                    // connected, message empty
        { id: "n8", type: "mystery", position: { x: 0, y: 500 }, data: {} },
      ],
      edges: [...greeter.edges, { id: "e4", source: "n4", target: "n7" }],
    };
    expect(thingsToFix(broken)).toBe(4);
    expect(problemsOf(broken)).toEqual([
      { id: "n5", text: "“Switch the OBS scene” isn't reached: connect a block that starts it." },
      { id: "n6", text: "“Every few seconds” needs Seconds from 1 to 86400." },
      { id: "n7", text: "“Show a dialog” needs Message." },
      { id: "n8", text: "A block this version doesn't know (mystery): remove it." },
    ]);
    // The unfinished dialog and the loose blocks write no code.
    const lua = mainLua(broken, "B");
    expect(lua).not.toContain("ui.alert(");
    expect(lua).not.toContain("obs.set_scene");
    expect(lua).not.toContain("timer.every");
  });

  it("writes the four files as the core expects them", () => {
    const files = pluginFiles({ id: null, name: "  Greeter ", description: "", version: "" }, greeter);
    expect(files.map((f) => f.path)).toEqual(["plugin.json", "main.lua", "nodes.json", "README.md"]);
    expect(files[0].content).toBe(
      '{\n  "id": "greeter",\n  "name": "Greeter",\n  "version": "1.0.0",\n  "description": "Greeter, made with the Tessoray node editor.",\n' +
        '  "main": "main.lua",\n  "api": 1,\n  "permissions": [\n    "chat.read",\n    "storage",\n    "ui.notify"\n  ]\n}\n',
    );
    const nodes = JSON.parse(files[2].content);
    expect(nodes).toEqual({ format: "tessoray.nodes", version: 1, name: "Greeter", description: "", graph: greeter });
    expect(files[2].content.endsWith("}\n")).toBe(true);
    expect(readNodes(files[2].content)).toEqual({ name: "Greeter", description: "", graph: greeter });
    // An existing plugin keeps its id whatever its name says.
    expect(JSON.parse(pluginFiles({ id: "kept", name: "Other", description: "d", version: "2.0.0" }, greeter)[0].content).id).toBe("kept");
  });

  it("reads only the editor's own nodes.json", () => {
    expect(readNodes(null)).toBeNull();
    expect(readNodes("{nope")).toBeNull();
    expect(readNodes('{"format":"other"}')).toBeNull();
    const long = readNodes(JSON.stringify({ format: "tessoray.nodes", name: "  " + "n".repeat(70), description: "a\nb\r\n" + "d".repeat(400), graph: { nodes: [{ id: 1 }], edges: "x" } }));
    expect(long?.name).toBe("n".repeat(58));
    expect(long?.description.length).toBeLessThanOrEqual(300);
    expect(long?.description.startsWith("a b ")).toBe(true);
    expect(long?.graph).toEqual({ nodes: [], edges: [] });
    expect(readNodes('{"format":"tessoray.nodes","name":"   "}')?.name).toBe("My plugin");
  });

  it("a window block opens one window per block, its texts escaped, and at most six", () => {
    const lua = mainLua(chatWindow, "W");
    expect(lua).toContain(
      '  window.create({ key = "window-1", title = fill("Chat from {user}", msg), content = ui.column({ ui.text(fill("{user}: \\"{message}\\"", msg)) }) })\n' +
        '  window.set_title("window-1", fill("Chat from {user}", msg))\n',
    );
    expect(permissionsOf(chatWindow)).toEqual(["chat.read", "ui.window"]);
    // Without a title the window takes the plugin's name and is never renamed.
    const untitled: Graph = { nodes: [
      { id: "t", type: "plugin.start", position: { x: 0, y: 0 }, data: {} },
      { id: "w", type: "window.show", position: { x: 1, y: 0 }, data: { title: "  ", text: "hi" } },
    ], edges: [{ id: "e", source: "t", target: "w" }] };
    expect(thingsToFix(untitled)).toBe(0);
    const plain = mainLua(untitled, "U");
    expect(plain).toContain('  window.create({ key = "window-1", content = ui.column({ ui.text(fill("hi", msg)) }) })\n');
    expect(plain).not.toContain("set_title");
    // Keys come from the block's place, whatever its fields say; a seventh window can't open.
    const many: Graph = { nodes: [{ id: "t", type: "plugin.start", position: { x: 0, y: 0 }, data: {} }], edges: [] };
    for (let i = 1; i <= 7; i++) {
      many.nodes.push({ id: "w" + i, type: "window.show", position: { x: 1, y: i }, data: { text: "window " + i, key: "evil\"" } });
      many.edges.push({ id: "e" + i, source: "t", target: "w" + i });
    }
    expect(thingsToFix(many)).toBe(1);
    const keys = [...mainLua(many, "M").matchAll(/window\.create\(\{ key = "([^"]*)"/g)].map((m) => m[1]);
    expect(keys).toEqual(["window-1", "window-2", "window-3", "window-4", "window-5", "window-6"]);
    expect(mainLua(many, "M")).not.toContain("window 7");
  });

  it("the graphs the core's test saves are the ones these blocks make", () => {
    // tests/fixtures/studio holds what the core's test saves and runs; each must stay the
    // editor's own output (TESSORAY_WRITE_FIXTURES=1 rewrites them).
    const cases: Array<[string, StudioPlugin, Graph]> = [
      ["greeter.json", { id: null, name: "Greeter", description: "Answers !hello.", version: "1.0.0" }, greeter],
      ["chat-window.json", { id: null, name: "Chat window", description: "Shows the latest chat message.", version: "1.0.0" }, chatWindow],
    ];
    for (const [name, plugin, graph] of cases) {
      const file = resolve(__dirname, "../../../tests/fixtures/studio", name);
      const text = JSON.stringify(pluginFiles(plugin, graph), null, 2) + "\n";
      if (process.env.TESSORAY_WRITE_FIXTURES === "1") writeFileSync(file, text);
      expect(readFileSync(file, "utf8"), name).toBe(text);
    }
  });
});
