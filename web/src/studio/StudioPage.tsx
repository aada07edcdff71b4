// "/plugin-studio/": the node editor. A plugin is built from blocks on a canvas, kept in its
// nodes.json, and saved as the four files the core writes; the window follows the plugin the
// Plugins page asks it to show.
import { useCallback, useEffect, useRef, useState } from "react";
import {
  Background, ControlButton, Controls, Handle, Position, ReactFlow, addEdge, useEdgesState, useNodesState, useReactFlow,
  type Connection, type Edge, type Node, type NodeProps,
} from "@xyflow/react";
import "@xyflow/react/dist/style.css";
import { Subscriptions, failureText, invoke } from "../bridge";
import { pageEffects } from "../app/page";
import { shell } from "../bridge/shell";
import { WindowBar } from "../windows/WindowBar";
import { BLOCKS, blockSpec, pluginFiles, problemsOf, readNodes, thingsToFix, type Graph, type StudioPlugin } from "./blocks";
import { Lock, LockOpen, Maximize, ZoomIn, ZoomOut } from "../ui/icons";
import "./studio.css";

export const NOT_BLOCKS = "That plugin wasn't made with blocks";
export const NOT_BLOCKS_LINE = "Plugins written in Lua open in a code editor: use Open folder on its card.";

type BlockNode = Node<Record<string, unknown>, string>;

interface PluginRow {
  id: string;
  name: string;
  description: string | null;
  version: string;
  files: Array<{ path: string }>;
  source: unknown;
}

/** The start view's ready-made graphs. */
const STARTERS: Array<{ name: string; blurb: string; graph: Graph }> = [
  { name: "Empty", blurb: "A blank canvas.", graph: { nodes: [], edges: [] } },
  {
    name: "Greet a command",
    blurb: "Answers !hello with a notification and counts the greetings.",
    graph: {
      nodes: [
        { id: "n1", type: "chat.command", position: { x: 40, y: 60 }, data: { command: "!hello" } },
        { id: "n2", type: "ui.notify", position: { x: 380, y: 40 }, data: { title: "Hello", message: "{user} says hello" } },
        { id: "n3", type: "storage.count", position: { x: 380, y: 200 }, data: { key: "greetings" } },
      ],
      edges: [{ id: "e1", source: "n1", target: "n2" }, { id: "e2", source: "n1", target: "n3" }],
    },
  },
];

function BlockView(props: NodeProps<BlockNode>) {
  const spec = blockSpec(props.type);
  return (
    <div className={"studio-block" + (spec?.trigger ? " trigger" : " action") + (props.selected ? " selected" : "")} data-block={props.type}>
      {spec?.trigger ? null : <Handle type="target" position={Position.Left} />}
      <div className="studio-block-title">{spec?.title ?? "Unknown block"}</div>
      {spec?.fields.map((f) => (
        <div key={f.key} className="studio-block-field small">
          {f.label}: {String(props.data[f.key] ?? "") || <span className="muted">–</span>}
        </div>
      ))}
      <Handle type="source" position={Position.Right} />
    </div>
  );
}

const nodeTypes = Object.fromEntries(BLOCKS.map((b) => [b.type, BlockView]));

const toGraph = (nodes: BlockNode[], edges: Edge[]): Graph => ({
  nodes: nodes.map((n) => ({ id: n.id, type: n.type ?? "", position: { x: Math.round(n.position.x), y: Math.round(n.position.y) }, data: n.data })),
  edges: edges.map((e) => ({ id: e.id, source: e.source, target: e.target })),
});

export function studioTitle(plugin: StudioPlugin | null, dirty: boolean): string {
  if (!plugin) return "Tessoray Node Editor";
  // Unsaved changes are said in words: a lone dot beside the separator read as a stray mark.
  return (plugin.name.trim() || "My plugin") + (dirty ? " (not saved)" : "") + " · Node editor";
}

export function savedText(newName: string | null, toFix: number, status: string, enabled: boolean): string {
  const head = newName !== null ? `Saved “${newName}”` : "Saved";
  if (toFix > 0) return `${head}: ${toFix === 1 ? "1 thing" : toFix + " things"} still to fix before it does everything.`;
  if (status === "needsApproval") return `${head}. It asks for something new: approve it in Plugins to run it.`;
  if (enabled) return `${head}. It's running with the new blocks.`;
  return `${head}. Turn it on in Plugins to try it.`;
}

export function StudioPage() {
  const [plugin, setPlugin] = useState<StudioPlugin | null>(null);
  const [nodes, setNodes, onNodesChange] = useNodesState<BlockNode>([]);
  const [edges, setEdges, onEdgesChange] = useEdgesState<Edge>([]);
  const [dirty, setDirty] = useState(false);
  const [locked, setLocked] = useState(false);
  const [notice, setNotice] = useState<{ title: string; line?: string; error?: boolean } | null>(null);
  const [asking, setAsking] = useState<null | (() => void)>(null);
  const [mine, setMine] = useState<PluginRow[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const counter = useRef(1);
  const state = useRef({ plugin, nodes, edges, dirty });
  state.current = { plugin, nodes, edges, dirty };

  const refreshMine = useCallback(async () => {
    try {
      const list = await invoke<{ plugins: PluginRow[] }>("plugin_list");
      const rows = list.plugins.filter((p) => !p.source && p.files.some((f) => f.path === "nodes.json"));
      setMine(rows);
      return list.plugins;
    } catch {
      return [];
    }
  }, []);

  const show = (p: StudioPlugin | null, g: Graph) => {
    counter.current = g.nodes.length + g.edges.length + 1;
    setNodes(g.nodes.map((n) => ({ id: n.id, type: n.type, position: n.position, data: n.data })));
    setEdges(g.edges.map((e) => ({ id: e.id, source: e.source, target: e.target })));
    setPlugin(p);
    setDirty(p !== null && p.id === null);
    setSelected(null);
  };

  const open = useCallback(async (id: string) => {
    setNotice(null);
    try {
      const text = await invoke<string | null>("plugin_read_nodes", { id });
      const read = readNodes(text);
      if (!read) {
        setNotice({ title: NOT_BLOCKS, line: NOT_BLOCKS_LINE, error: true });
        return;
      }
      const row = (await refreshMine()).find((p) => p.id === id);
      show({ id, name: row?.name ?? read.name, description: row?.description ?? read.description, version: row?.version || "1.0.0" }, read.graph);
    } catch (e) {
      setNotice({ title: "Couldn't open it", line: failureText(e), error: true });
    }
  }, [refreshMine]);

  const save = useCallback(async (): Promise<boolean> => {
    const { plugin: p, nodes: ns, edges: es } = state.current;
    if (!p) return false;
    const g = toGraph(ns, es);
    if (g.nodes.length === 0) {
      setNotice({ title: "Add some blocks first", error: true });
      return false;
    }
    try {
      const info = await invoke<{ id: string; status: string; enabled: boolean }>("plugin_save_nodes", { id: p.id, files: pluginFiles(p, g) });
      const wasNew = p.id === null;
      setPlugin({ ...p, id: info.id });
      setDirty(false);
      invoke("plugin_studio_saved", { id: info.id }).catch(() => {});
      void refreshMine();
      setNotice({ title: savedText(wasNew ? p.name.trim() || "My plugin" : null, thingsToFix(g), info.status, info.enabled) });
      return true;
    } catch (e) {
      setNotice({ title: "Couldn't save it", line: failureText(e), error: true });
      return false;
    }
  }, [refreshMine]);

  /** Runs `go`, first asking about unsaved changes. */
  const leave = useCallback((go: () => void) => {
    if (state.current.dirty && state.current.plugin) setAsking(() => go);
    else go();
  }, []);

  useEffect(() => {
    const id = new URLSearchParams(window.location.search).get("id");
    if (id) void open(id);
    else void refreshMine();
    pageEffects.afterPaint(() => invoke("plugin_studio_ready", {}).catch(() => {}));
    const subs = new Subscriptions();
    void subs.add("plugin-studio://open", (e) => {
      const target = typeof e.payload === "string" ? e.payload : null;
      leave(() => {
        if (target) void open(target);
        else {
          setPlugin(null);
          setDirty(false);
          void refreshMine();
        }
      });
    });
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "s") {
        e.preventDefault();
        void save();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      subs.close();
      window.removeEventListener("keydown", onKey);
    };
  }, [open, save, leave, refreshMine]);

  useEffect(() => {
    document.title = studioTitle(plugin, dirty);
  }, [plugin, dirty]);

  const change = () => setDirty(true);
  const addBlock = (type: string) => {
    const id = "n" + counter.current++;
    const spec = blockSpec(type)!;
    const after = selected ? nodes.find((n) => n.id === selected) : undefined;
    const position = after ? { x: after.position.x + 320, y: after.position.y + 40 * (edges.filter((e) => e.source === after.id).length) } : { x: 40 + (nodes.length % 4) * 40, y: 40 + nodes.length * 30 };
    setNodes((ns) => [...ns.map((n) => ({ ...n, selected: false })), { id, type, position, data: {}, selected: true }]);
    // A new action follows the selected block, so a plugin can be built without dragging.
    if (after && !spec.trigger) setEdges((es) => [...es, { id: "e" + counter.current++, source: after.id, target: id }]);
    setSelected(id);
    change();
  };
  const setField = (key: string, value: unknown) => {
    setNodes((ns) => ns.map((n) => (n.id === selected ? { ...n, data: { ...n.data, [key]: value } } : n)));
    change();
  };
  const removeSelected = () => {
    setNodes((ns) => ns.filter((n) => n.id !== selected));
    setEdges((es) => es.filter((e) => e.source !== selected && e.target !== selected));
    setSelected(null);
    change();
  };
  const chosen = nodes.find((n) => n.id === selected);
  const chosenSpec = chosen ? blockSpec(chosen.type ?? "") : undefined;
  const problems = problemsOf(toGraph(nodes, edges));
  const toFix = problems.length;

  return (
    <div className="studio">
      <WindowBar title={studioTitle(plugin, dirty)} maximize onClose={() => leave(() => void shell.close().catch(() => {}))} />
      {notice ? (
        <div className={"notice" + (notice.error ? " error" : "")} role="status">
          <div className="notice-text">
            <strong>{notice.title}</strong>
            {notice.line ? <div className="small">{notice.line}</div> : null}
          </div>
          <button onClick={() => setNotice(null)}>Dismiss</button>
        </div>
      ) : null}
      {!plugin ? (
        <div className="studio-start">
          <h2>Start a plugin</h2>
          <ul className="studio-starters">
            {STARTERS.map((s) => (
              <li key={s.name}>
                <button onClick={() => show({ id: null, name: "My plugin", description: "", version: "1.0.0" }, s.graph)}>{s.name}</button>
                <span className="muted small"> {s.blurb}</span>
              </li>
            ))}
          </ul>
          <h2>Your block plugins</h2>
          {mine.length === 0 ? <p className="muted">None yet.</p> : null}
          <ul className="studio-mine">
            {mine.map((p) => (
              <li key={p.id}>
                <button onClick={() => void open(p.id)}>{p.name}</button>
              </li>
            ))}
          </ul>
        </div>
      ) : (
        <div className="studio-body">
          <aside className="studio-palette" aria-label="Blocks">
            <label className="field">
              <span className="field-label">Name</span>
              <input aria-label="Plugin name" value={plugin.name} onChange={(e) => { setPlugin({ ...plugin, name: e.target.value }); change(); }} />
            </label>
            <label className="field">
              <span className="field-label">Description</span>
              <input aria-label="Plugin description" value={plugin.description} onChange={(e) => { setPlugin({ ...plugin, description: e.target.value }); change(); }} />
            </label>
            <h3>When</h3>
            {BLOCKS.filter((b) => b.trigger).map((b) => (
              <button key={b.type} title={b.help} onClick={() => addBlock(b.type)}>{b.title}</button>
            ))}
            <h3>Do</h3>
            {BLOCKS.filter((b) => !b.trigger).map((b) => (
              <button key={b.type} title={b.help} onClick={() => addBlock(b.type)}>{b.title}</button>
            ))}
            <div className="studio-fix small" role="status">
              {toFix === 0 ? "Everything is connected." : toFix === 1 ? "1 thing still to fix:" : `${toFix} things still to fix:`}
              {toFix > 0 ? (
                <ul className="studio-problems">
                  {problems.map((p) => <li key={p.id}>{p.text}</li>)}
                </ul>
              ) : null}
            </div>
            <div className="studio-palette-actions">
              <button className="primary" onClick={() => void save()}>Save</button>
              <button onClick={() => leave(() => { setPlugin(null); setDirty(false); void refreshMine(); })}>Close plugin</button>
            </div>
          </aside>
          <div className="studio-canvas">
            <ReactFlow
              nodes={nodes}
              edges={edges}
              nodeTypes={nodeTypes}
              onNodesChange={(c) => { onNodesChange(c); if (c.toArray().some((x) => x.type !== "select" && x.type !== "dimensions")) change(); }}
              onEdgesChange={(c) => { onEdgesChange(c); if (c.toArray().some((x) => x.type === "remove")) change(); }}
              onConnect={(c: Connection) => { setEdges((es) => addEdge({ ...c, id: "e" + counter.current++ }, es)); change(); }}
              onNodeClick={(_, n) => setSelected(n.id)}
              onPaneClick={() => setSelected(null)}
              fitView
              nodesDraggable={!locked}
              nodesConnectable={!locked}
              elementsSelectable={!locked}
              fitViewOptions={{ maxZoom: 1, padding: 0.3 }}
            >
              <Background />
              <CanvasControls locked={locked} onLock={setLocked} />
            </ReactFlow>
          </div>
          {chosen && chosenSpec ? (
            <aside className="studio-inspector" aria-label="Block">
              <h3>{chosenSpec.title}</h3>
              <p className="muted small">{chosenSpec.help}</p>
              {chosenSpec.fields.map((f) => (
                <label key={f.key} className="field">
                  <span className="field-label">{f.label}</span>
                  <input
                    aria-label={f.label}
                    type={f.kind === "number" ? "number" : "text"}
                    placeholder={f.placeholder}
                    value={String(chosen.data[f.key] ?? "")}
                    onChange={(e) => setField(f.key, f.kind === "number" ? (e.target.value === "" ? "" : Number(e.target.value)) : e.target.value)}
                  />
                </label>
              ))}
              <button onClick={removeSelected}>Remove block</button>
            </aside>
          ) : null}
        </div>
      )}
      {asking ? (
        <div className="dialog-backdrop">
          <div className="dialog" role="alertdialog" aria-label={`Save “${plugin?.name.trim() || "My plugin"}” first?`}>
            <h2>Save “{plugin?.name.trim() || "My plugin"}” first?</h2>
            <p>Your latest changes aren't saved yet.</p>
            <div className="actions">
              <button onClick={() => setAsking(null)}>Cancel</button>
              <button onClick={() => { const go = asking; setAsking(null); setDirty(false); go(); }}>Don't save</button>
              <button className="primary" onClick={() => { const go = asking; setAsking(null); void save().then((ok) => ok && go()); }}>Save</button>
            </div>
          </div>
        </div>
      ) : null}
    </div>
  );
}

/** The canvas's zoom, fit and lock buttons, each with its icon and its name. */
function CanvasControls(props: { locked: boolean; onLock: (locked: boolean) => void }) {
  const flow = useReactFlow();
  const locked = props.locked;
  const lock = () => props.onLock(!locked);
  return (
    <Controls showZoom={false} showFitView={false} showInteractive={false} aria-label="Canvas">
      <ControlButton onClick={() => void flow.zoomIn()} aria-label="Zoom in" title="Zoom in">
        <ZoomIn aria-hidden="true" size={16} />
      </ControlButton>
      <ControlButton onClick={() => void flow.zoomOut()} aria-label="Zoom out" title="Zoom out">
        <ZoomOut aria-hidden="true" size={16} />
      </ControlButton>
      <ControlButton onClick={() => void flow.fitView({ maxZoom: 1, padding: 0.3 })} aria-label="Fit to the window" title="Fit to the window">
        <Maximize aria-hidden="true" size={16} />
      </ControlButton>
      <ControlButton onClick={lock} aria-label={locked ? "Unlock the blocks" : "Lock the blocks"} title={locked ? "Unlock the blocks" : "Lock the blocks"} aria-pressed={locked}>
        {locked ? <Lock aria-hidden="true" size={16} /> : <LockOpen aria-hidden="true" size={16} />}
      </ControlButton>
    </Controls>
  );
}
