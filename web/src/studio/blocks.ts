// The node editor's blocks and how a graph of them becomes a plugin: plugin.json, main.lua,
// nodes.json and README.md. A block's fields reach the Lua only as escaped string literals or
// as numbers, so nothing typed into a block can become code.

export interface FieldSpec {
  key: string;
  label: string;
  kind: "text" | "number";
  required?: boolean;
  placeholder?: string;
  min?: number;
  max?: number;
}

export interface BlockSpec {
  type: string;
  title: string;
  trigger: boolean;
  permission: string | null;
  fields: FieldSpec[];
  help: string;
}

/** In a text field of an action after a chat trigger, {user} and {message} are filled in. */
export const BLOCKS: readonly BlockSpec[] = [
  { type: "chat.message", title: "When someone chats", trigger: true, permission: "chat.read", help: "Runs for every new chat message, or only those that contain the text.",
    fields: [{ key: "contains", label: "Only when it contains", kind: "text", placeholder: "any message" }] },
  { type: "chat.command", title: "When a chat command is sent", trigger: true, permission: "chat.read", help: "Runs when a message starts with the command.",
    fields: [{ key: "command", label: "Command", kind: "text", required: true, placeholder: "!hello" }] },
  { type: "chat.super_chat", title: "When a Super Chat arrives", trigger: true, permission: "chat.read", help: "Runs for every Super Chat.", fields: [] },
  { type: "timer.every", title: "Every few seconds", trigger: true, permission: null, help: "Runs again and again while the plugin is on.",
    fields: [{ key: "seconds", label: "Seconds", kind: "number", required: true, min: 1, max: 86400 }] },
  { type: "plugin.start", title: "When the plugin starts", trigger: true, permission: null, help: "Runs once when the plugin is turned on.", fields: [] },
  { type: "ui.notify", title: "Show a notification", trigger: false, permission: "ui.notify", help: "A notification inside Tessoray.",
    fields: [{ key: "title", label: "Title", kind: "text" }, { key: "message", label: "Message", kind: "text", required: true }] },
  { type: "ui.alert", title: "Show a dialog", trigger: false, permission: "ui.modal", help: "A dialog with an OK button.",
    fields: [{ key: "message", label: "Message", kind: "text", required: true }] },
  { type: "dashboard.section", title: "Show on the Dashboard", trigger: false, permission: "ui.dashboard", help: "A box on the Dashboard showing the text.",
    fields: [{ key: "title", label: "Box title", kind: "text" }, { key: "text", label: "Text", kind: "text", required: true }] },
  { type: "window.show", title: "Show in a window", trigger: false, permission: "ui.window", help: "A window of the plugin's own showing the text; shown again, it is brought to the front with the new text. A plugin has at most 6.",
    fields: [{ key: "title", label: "Window title", kind: "text", placeholder: "the plugin's name" }, { key: "text", label: "Text", kind: "text", required: true }] },
  { type: "log.info", title: "Write to the console", trigger: false, permission: null, help: "A line in the plugin's console.",
    fields: [{ key: "text", label: "Text", kind: "text", required: true }] },
  { type: "storage.count", title: "Count it", trigger: false, permission: "storage", help: "Adds one to a number the plugin keeps.",
    fields: [{ key: "key", label: "Counter name", kind: "text", required: true, placeholder: "greetings" }] },
  { type: "obs.scene", title: "Switch the OBS scene", trigger: false, permission: "obs", help: "Switches OBS to the scene.",
    fields: [{ key: "scene", label: "Scene", kind: "text", required: true }] },
];

export function blockSpec(type: string): BlockSpec | undefined {
  return BLOCKS.find((b) => b.type === type);
}

export interface GraphNode {
  id: string;
  type: string;
  position: { x: number; y: number };
  data: Record<string, unknown>;
}

export interface GraphEdge {
  id: string;
  source: string;
  target: string;
}

export interface Graph {
  nodes: GraphNode[];
  edges: GraphEdge[];
}

export interface StudioPlugin {
  id: string | null;
  name: string;
  description: string;
  version: string;
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

function fieldMissing(f: FieldSpec, v: unknown): boolean {
  // An optional field left blank (spaces count as blank) is simply not used.
  if (!f.required && (v === undefined || text(v).trim() === "" && typeof v !== "number")) return false;
  if (f.kind === "number") {
    const n = typeof v === "number" ? v : Number(v);
    return !Number.isFinite(n) || (f.min !== undefined && n < f.min) || (f.max !== undefined && n > f.max) || v === "";
  }
  return text(v).trim() === "";
}

/** A plugin may have six windows open: window blocks past the sixth can't open theirs. */
export const MAX_WINDOWS = 6;

function windowBlocks(g: Graph): string[] {
  return g.nodes.filter((n) => n.type === "window.show").map((n) => n.id);
}

function tooManyWindows(g: Graph, id: string): boolean {
  return windowBlocks(g).indexOf(id) >= MAX_WINDOWS;
}

/** A block still to fix and what is wrong with it, in words the editor shows. */
export interface Problem {
  id: string;
  text: string;
}

/** Blocks still to fix: unknown, with a required field empty or out of range, a window too many, or not connected to anything. */
export function problemsOf(g: Graph): Problem[] {
  const reached = reachable(g);
  const out: Problem[] = [];
  for (const node of g.nodes) {
    const spec = blockSpec(node.type);
    if (!spec) {
      out.push({ id: node.id, text: `A block this version doesn't know (${node.type}): remove it.` });
      continue;
    }
    const missing = spec.fields.find((f) => fieldMissing(f, node.data[f.key]));
    const name = `“${spec.title}”`;
    if (missing)
      out.push({
        id: node.id,
        text: missing.kind === "number" && (missing.min !== undefined || missing.max !== undefined)
          ? `${name} needs ${missing.label} from ${missing.min ?? "any"} to ${missing.max ?? "any"}.`
          : `${name} needs ${missing.label}.`,
      });
    else if (tooManyWindows(g, node.id)) out.push({ id: node.id, text: `${name} is a window too many: a plugin has at most ${MAX_WINDOWS}.` });
    else if (spec.trigger ? !g.edges.some((e) => e.source === node.id && isAction(g, e.target)) : !reached.has(node.id))
      out.push({ id: node.id, text: spec.trigger ? `${name} leads to nothing: connect it to a block that does something.` : `${name} isn't reached: connect a block that starts it.` });
  }
  return out;
}

export function thingsToFix(g: Graph): number {
  return problemsOf(g).length;
}

function isAction(g: Graph, id: string): boolean {
  const n = g.nodes.find((x) => x.id === id);
  return !!n && blockSpec(n.type)?.trigger === false;
}

/** The actions some trigger leads to. */
function reachable(g: Graph): Set<string> {
  const seen = new Set<string>();
  const walk = (id: string) => {
    for (const e of g.edges)
      if (e.source === id && !seen.has(e.target) && isAction(g, e.target)) {
        seen.add(e.target);
        walk(e.target);
      }
  };
  for (const n of g.nodes) if (blockSpec(n.type)?.trigger) walk(n.id);
  return seen;
}

/** The permissions the blocks in use need, sorted. */
export function permissionsOf(g: Graph): string[] {
  const set = new Set<string>();
  for (const n of g.nodes) {
    const p = blockSpec(n.type)?.permission;
    if (p) set.add(p);
  }
  return [...set].sort();
}

/** A Lua string literal: every byte that could end or bend it is escaped. */
export function luaString(s: string): string {
  let out = '"';
  for (const ch of s) {
    const c = ch.codePointAt(0)!;
    if (ch === "\\") out += "\\\\";
    else if (ch === '"') out += '\\"';
    else if (ch === "\n") out += "\\n";
    else if (ch === "\r") out += "\\r";
    else if (ch === "\t") out += "\\t";
    else if (c < 0x20 || c === 0x7f) out += "\\" + String(c).padStart(3, "0");
    else out += ch;
  }
  return out + '"';
}

function luaNumber(v: unknown, spec: FieldSpec): string {
  let n = typeof v === "number" ? v : Number(v);
  if (!Number.isFinite(n)) n = spec.min ?? 0;
  if (spec.min !== undefined) n = Math.max(spec.min, n);
  if (spec.max !== undefined) n = Math.min(spec.max, n);
  return String(n);
}

/** The actions after a block, in the order they stand on the canvas (top to bottom). */
function next(g: Graph, id: string): GraphNode[] {
  return g.edges
    .filter((e) => e.source === id)
    .map((e) => g.nodes.find((n) => n.id === e.target))
    .filter((n): n is GraphNode => !!n && blockSpec(n.type)?.trigger === false)
    .sort((a, b) => a.position.y - b.position.y || a.position.x - b.position.x);
}

function actionLua(node: GraphNode, indent: string, keys: Map<string, string>): string[] {
  const f = (k: string) => luaString(text(node.data[k]));
  const filled = (k: string) => `fill(${f(k)}, msg)`;
  switch (node.type) {
    case "ui.notify":
      return [`${indent}ui.notify({ title = ${filled("title")}, message = ${filled("message")} })`];
    case "ui.alert":
      return [`${indent}ui.alert(${filled("message")})`];
    case "dashboard.section":
      return [`${indent}dashboard.section({ id = ${luaString(keys.get(node.id)!)}, title = ${filled("title")}, content = ui.text(${filled("text")}) })`];
    case "window.show": {
      // An open window keeps the title it was opened with, so a title that changes with the
      // message is set again each time.
      const key = luaString(keys.get(node.id)!);
      const titled = text(node.data.title).trim() !== "";
      return [
        `${indent}window.create({ key = ${key}${titled ? `, title = ${filled("title")}` : ""}, content = ui.column({ ui.text(${filled("text")}) }) })`,
        ...(titled ? [`${indent}window.set_title(${key}, ${filled("title")})`] : []),
      ];
    }
    case "log.info":
      return [`${indent}log.info(${filled("text")})`];
    case "storage.count":
      return [`${indent}storage.set(${f("key")}, (tonumber(storage.get(${f("key")}, 0)) or 0) + 1)`];
    case "obs.scene":
      return [`${indent}obs.set_scene(${f("scene")})`];
    default:
      return [];
  }
}

function actionsLua(g: Graph, from: string, indent: string, keys: Map<string, string>, seen: Set<string>): string[] {
  const out: string[] = [];
  for (const n of next(g, from)) {
    if (seen.has(n.id)) continue;  // a loop in the graph runs each block once
    seen.add(n.id);
    const spec = blockSpec(n.type)!;
    if (spec.fields.some((fs) => fieldMissing(fs, n.data[fs.key])) || tooManyWindows(g, n.id)) continue;
    out.push(...actionLua(n, indent, keys));
    out.push(...actionsLua(g, n.id, indent, keys, seen));
  }
  return out;
}

/** main.lua for the graph. */
export function mainLua(g: Graph, name: string): string {
  const lines = [
    `-- ${name.replace(/[\r\n]+/g, " ")}: made with the Tessoray node editor. Edit the blocks there; changes here are replaced.`,
    "",
    "-- {user} and {message} in a text are filled in from the chat message that set it off.",
    "local function fill(s, msg)",
    "  if type(msg) ~= \"table\" then return s end",
    "  local user = type(msg.author) == \"table\" and tostring(msg.author.name or \"\") or \"\"",
    "  local text = tostring(msg.text or \"\")",
    "  return (s:gsub(\"{user}\", function() return user end):gsub(\"{message}\", function() return text end))",
    "end",
    "",
  ];
  // Dashboard boxes and windows are named by their place in the graph, never by what was typed.
  const keys = new Map<string, string>();
  let sections = 0;
  for (const n of g.nodes) if (n.type === "dashboard.section") keys.set(n.id, "box-" + ++sections);
  windowBlocks(g).forEach((id, i) => keys.set(id, "window-" + (i + 1)));
  const triggers = g.nodes
    .filter((n) => blockSpec(n.type)?.trigger)
    .sort((a, b) => a.position.y - b.position.y || a.position.x - b.position.x);
  for (const t of triggers) {
    const spec = blockSpec(t.type)!;
    if (spec.fields.some((fs) => fieldMissing(fs, t.data[fs.key]))) continue;
    const body = actionsLua(g, t.id, "  ", keys, new Set());
    if (body.length === 0) continue;
    lines.push(`-- ${spec.title}`);
    switch (t.type) {
      case "chat.message": {
        const contains = text(t.data.contains).trim();
        lines.push('chats.on("chat", function(msg)');
        if (contains) {
          lines.push(`  if not string.find(string.lower(tostring(msg.text or "")), ${luaString(contains.toLowerCase())}, 1, true) then return end`);
        }
        lines.push(...body, "end)");
        break;
      }
      case "chat.command": {
        const cmd = text(t.data.command).trim().toLowerCase();
        lines.push('chats.on("chat", function(msg)');
        lines.push('  local said = string.lower(tostring(msg.text or "")):match("^%s*(.-)%s*$")');
        lines.push(`  local cmd = ${luaString(cmd)}`);
        lines.push("  if said ~= cmd and said:sub(1, #cmd + 1) ~= cmd .. \" \" then return end");
        lines.push(...body, "end)");
        break;
      }
      case "chat.super_chat":
        lines.push('chats.on("chat.super_chat", function(msg)', ...body, "end)");
        break;
      case "timer.every":
        lines.push(`timer.every(${luaNumber(t.data.seconds, spec.fields[0])} * 1000, function()`, "  local msg = nil", ...body, "end)");
        break;
      case "plugin.start":
        lines.push("do", "  local msg = nil", ...body, "end");
        break;
    }
    lines.push("");
  }
  return lines.join("\n");
}

/** Lower case, marks taken apart, every run of other characters one "-", at most 40. */
export function idFromName(name: string): string {
  const slug = name
    .toLowerCase()
    .normalize("NFKD")
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 40)
    .replace(/-+$/g, "");
  return slug || "my-plugin";
}

const pretty = (v: unknown) => JSON.stringify(v, null, 2) + "\n";

/** The four files the node editor writes. */
export function pluginFiles(plugin: StudioPlugin, g: Graph): Array<{ path: string; content: string }> {
  const name = plugin.name.trim() || "My plugin";
  const description = plugin.description.trim() || `${name}, made with the Tessoray node editor.`;
  const manifest = {
    id: plugin.id ?? idFromName(name),
    name,
    version: plugin.version || "1.0.0",
    description,
    main: "main.lua",
    api: 1,
    permissions: permissionsOf(g),
  };
  const nodes = { format: "tessoray.nodes", version: 1, name, description: plugin.description.trim(), graph: g };
  const readme = `# ${name}\n\n${description}\n\nMade with the Tessoray node editor: open it from its card on the Plugins page to change its blocks.\n`;
  return [
    { path: "plugin.json", content: pretty(manifest) },
    { path: "main.lua", content: mainLua(g, name) },
    { path: "nodes.json", content: pretty(nodes) },
    { path: "README.md", content: readme },
  ];
}

/** Reads a nodes.json text; null when it isn't one the editor made. */
export function readNodes(textValue: unknown): { name: string; description: string; graph: Graph } | null {
  if (typeof textValue !== "string") return null;
  let v: unknown;
  try {
    v = JSON.parse(textValue);
  } catch {
    return null;
  }
  const o = v as { format?: unknown; name?: unknown; description?: unknown; graph?: unknown };
  if (!o || typeof o !== "object" || o.format !== "tessoray.nodes") return null;
  const name = [...text(o.name)].slice(0, 60).join("").trim() || "My plugin";
  const description = [...text(o.description)].slice(0, 300).join("").replace(/\r\n|\r|\n/g, " ").trim();
  const g = o.graph as Graph;
  const graph: Graph = {
    nodes: Array.isArray(g?.nodes) ? g.nodes.filter((n) => n && typeof n.id === "string" && typeof n.type === "string")
      .map((n) => ({ id: n.id, type: n.type, position: { x: Number(n.position?.x) || 0, y: Number(n.position?.y) || 0 }, data: n.data && typeof n.data === "object" ? n.data : {} })) : [],
    edges: Array.isArray(g?.edges) ? g.edges.filter((e) => e && typeof e.source === "string" && typeof e.target === "string")
      .map((e, i) => ({ id: typeof e.id === "string" ? e.id : "e" + i, source: e.source, target: e.target })) : [],
  };
  return { name, description, graph };
}
