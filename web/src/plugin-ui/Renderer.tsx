// The one renderer of plugin trees: Dashboard sections, the settings panel, plugin windows,
// plugin pages and dialogs all draw through it. A tree is data from plugin code: every kind is
// drawn by a fixed component of ours, text goes in as text, and only the values that safe.ts has
// checked reach the markup. A property that names a function arrives as a handler reference,
// which a user's action sends back to the plugin with `plugin_ui_event`.
import "./plugin-ui.css";
import { createContext, useContext, useEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import {
  Bell, Check, Copy, Dices, Heart, Info, Music, Pause, Pencil, Pin, Play, Plus, RefreshCw, Search, Send, Settings,
  Square, Star, Trash2, TriangleAlert, X, type LucideIcon,
} from "lucide-react";
import { handlerOf, isObject, num, safeColor, safeImage, safeLink, str, textOf, type Json, type JsonObject } from "./safe";
import { sendUiEvent } from "./events";

/** A browser-side bound on what one drawing may hold, beyond the core's own limits. */
export const MAX_DEPTH = 40;
export const MAX_NODES = 5000;

/** The values of a drawing's named inputs, read by its buttons and by a dialog's answer. */
export class FormValues {
  private readonly m = new Map<string, { owner: symbol; value: unknown }>();
  set(name: string, owner: symbol, value: unknown): void {
    this.m.set(name, { owner, value });
  }
  drop(name: string, owner: symbol): void {
    if (this.m.get(name)?.owner === owner) this.m.delete(name);
  }
  /** The values by name, as a plain object. */
  values(): Record<string, unknown> {
    const out: Record<string, unknown> = {};
    for (const [k, v] of this.m) out[k] = v.value;
    return out;
  }
  get size(): number {
    return this.m.size;
  }
}

interface Ctx {
  plugin: string;
  target: string;
  form: FormValues;
  openLink?: (url: string) => void;
}

const TreeCtx = createContext<Ctx | null>(null);

function useCtx(): Ctx {
  const c = useContext(TreeCtx);
  if (!c) throw new Error("a plugin element outside its tree");
  return c;
}

/** Sends the handler a property names, when it names one. */
function useFire(prop: Json | undefined): ((value: unknown) => void) | null {
  const c = useCtx();
  const id = handlerOf(prop);
  if (!id) return null;
  return (value) => sendUiEvent(c.plugin, c.target, id, value);
}

/** A node after the walk: its kind, its properties, its children (nodes or texts). */
interface Node {
  kind: string;
  props: JsonObject;
  children: Child[];
  key: string;
}
type Child = Node | { text: string; key: string };

/**
 * Reads a tree into nodes within the depth and count bounds; what lies beyond them is left out.
 * A non-node root draws nothing; a child that is text (a string or a number) draws as text.
 */
export function readTree(tree: Json): Node | null {
  const budget = { left: MAX_NODES };
  const walk = (v: Json, depth: number, key: string): Child | null => {
    if (budget.left <= 0 || depth > MAX_DEPTH) return null;
    if (typeof v === "string" || typeof v === "number") {
      budget.left--;
      return { text: textOf(v), key };
    }
    if (!isObject(v) || typeof v.type !== "string") return null;
    budget.left--;
    const children: Child[] = [];
    if (Array.isArray(v.children)) {
      v.children.forEach((c, i) => {
        const k = isObject(c) && (typeof c.key === "string" || typeof c.key === "number") ? "k" + String(c.key) : "i" + i;
        const got = walk(c, depth + 1, k);
        if (got) children.push(got);
      });
    }
    const props: JsonObject = { ...v };
    delete props.children;
    return { kind: v.type, props, children, key };
  };
  const root = walk(tree, 0, "root");
  return root && "kind" in root ? root : null;
}

/**
 * Draws one plugin surface. `openLink` opens a checked address (the main window's opener); without
 * it links open nothing. `form` lets the owner read the inputs' values (a dialog's answer).
 */
export function PluginTree(props: {
  plugin: string;
  target: string;
  tree: Json;
  openLink?: (url: string) => void;
  form?: FormValues;
}) {
  const own = useRef<FormValues | null>(null);
  if (!own.current) own.current = new FormValues();
  const form = props.form ?? own.current;
  const root = readTree(props.tree);
  if (!root) return null;
  return (
    <TreeCtx.Provider value={{ plugin: props.plugin, target: props.target, form, openLink: props.openLink }}>
      <div className="pu-tree">
        <NodeView node={root} />
      </div>
    </TreeCtx.Provider>
  );
}

function kids(children: Child[]): ReactNode {
  return children.map((c) => ("kind" in c ? <NodeView key={c.key} node={c} /> : <span key={c.key}>{c.text}</span>));
}

const ALIGN: Record<string, string> = { start: "flex-start", center: "center", end: "flex-end", stretch: "stretch", between: "space-between" };
const JUSTIFY: Record<string, string> = {
  start: "flex-start", center: "center", end: "flex-end", between: "space-between", around: "space-around", evenly: "space-evenly",
};

/** The layout a container may ask for: gap, padding, alignment, spreading and growth, each from a fixed range. */
function layout(p: JsonObject): CSSProperties {
  const s: CSSProperties = {};
  const gap = num(p.gap, 0, 64);
  if (gap !== null) s.gap = gap;
  const pad = num(p.padding, 0, 64);
  if (pad !== null) s.padding = pad;
  const align = str(p.align);
  if (align && Object.hasOwn(ALIGN, align)) s.alignItems = ALIGN[align];
  const justify = str(p.justify);
  if (justify && Object.hasOwn(JUSTIFY, justify)) s.justifyContent = JUSTIFY[justify];
  if (p.grow === true) s.flex = 1;
  return s;
}

/** The theme colours a text or a badge may take by name; the class is ours, never the tree's text. */
const TONES: Record<string, string> = { accent: "pu-tone-accent", success: "pu-tone-success", warning: "pu-tone-warning", danger: "pu-tone-danger" };

function cls(base: string, p: JsonObject): string {
  let c = base;
  if (p.muted === true) c += " muted";
  if (p.mono === true) c += " mono";
  if (p.grow === true) c += " pu-grow";
  const tone = str(p.tone);
  if (tone && Object.hasOwn(TONES, tone)) c += " " + TONES[tone];
  return c;
}

const ICONS: Record<string, LucideIcon> = {
  plus: Plus, trash: Trash2, dice: Dices, check: Check, x: X, close: X, bell: Bell, copy: Copy, music: Music, pin: Pin,
  play: Play, pause: Pause, stop: Square, refresh: RefreshCw, settings: Settings, star: Star, heart: Heart, send: Send,
  search: Search, edit: Pencil, info: Info, warning: TriangleAlert,
};

function Icon(props: { name: Json | undefined }) {
  const name = str(props.name);
  const I = name && Object.hasOwn(ICONS, name) ? ICONS[name] : null;
  return I ? <I aria-hidden="true" size={16} /> : null;
}

function NodeView({ node }: { node: Node }): ReactNode {
  const p = node.props;
  switch (node.kind) {
    case "column":
      return <div className={cls("pu-column", p)} style={layout(p)}>{kids(node.children)}</div>;
    case "row":
      return <div className={cls("pu-row", p)} style={layout(p)}>{kids(node.children)}</div>;
    case "card": {
      const title = textOf(p.title);
      return (
        <div className={cls("pu-card", p)} style={layout(p)}>
          {title ? <div className="pu-card-title">{title}</div> : null}
          {kids(node.children)}
        </div>
      );
    }
    case "scroll":
      return (
        <div className={cls("pu-scroll", p)} style={{ ...layout(p), maxHeight: num(p.max_height ?? p.height, 40, 4000) ?? 300 }}>
          {kids(node.children)}
        </div>
      );
    case "divider":
      return <hr className="pu-divider" />;
    case "spacer":
      return <div className="pu-spacer" style={{ minHeight: num(p.size, 0, 400) ?? 0 }} />;
    case "text":
      return <div className={cls("pu-text", p)}>{textOf(p.text)}{kids(node.children)}</div>;
    case "heading":
      return <h3 className={cls("pu-heading", p)}>{textOf(p.text)}</h3>;
    case "badge":
      return <Badge p={p} />;
    case "code":
      return <pre className="pu-code"><code>{textOf(p.text)}</code></pre>;
    case "image":
      return <Picture p={p} />;
    case "progress":
      return <Progress p={p} />;
    case "button":
      return <PluginButton p={p} />;
    case "link":
      return <PluginLink p={p} />;
    case "input":
      return <TextInput p={p} lines={false} />;
    case "textarea":
      return <TextInput p={p} lines />;
    case "checkbox":
      return <Toggle p={p} look="checkbox" />;
    case "switch":
      return <Toggle p={p} look="switch" />;
    case "select":
      return <Choice p={p} />;
    case "slider":
      return <Slider p={p} />;
    case "list":
      return <List p={p} children={node.children} />;
    case "table":
      return <Table p={p} />;
    case "chat":
      return <ChatList p={p} />;
    default:
      // A kind this version doesn't draw: its children still show, its properties don't.
      return node.children.length ? <div className="pu-column">{kids(node.children)}</div> : null;
  }
}

function Badge({ p }: { p: JsonObject }) {
  const color = safeColor(p.color);
  return (
    <span className={cls("pu-badge", p)} style={color ? { borderColor: color, color } : undefined}>
      {textOf(p.text ?? p.label)}
    </span>
  );
}

function Picture({ p }: { p: JsonObject }) {
  const src = safeImage(p.src);
  const w = num(p.width, 1, 2000);
  const h = num(p.height, 1, 2000);
  if (!src) return <span className="pu-image-missing muted small">Picture not shown</span>;
  return <img className="pu-image" src={src} alt={textOf(p.alt)} style={{ width: w ?? undefined, height: h ?? undefined }} />;
}

function Progress({ p }: { p: JsonObject }) {
  const max = num(p.max, 0, 1e15) || 100;
  const value = num(p.value, 0, max) ?? 0;
  const label = textOf(p.label);
  return (
    <div className="pu-progress">
      {label ? <span className="small">{label}</span> : null}
      <progress max={max} value={value} />
    </div>
  );
}

/** A button's looks by its variant; "secondary" and anything unknown keep the plain look. */
const VARIANTS: Record<string, string> = { primary: "primary", danger: "danger", ghost: "pu-ghost", outline: "pu-outline" };

function PluginButton({ p }: { p: JsonObject }) {
  const { form } = useCtx();
  const fire = useFire(p.on_click);
  const variant = str(p.variant);
  const look = variant && Object.hasOwn(VARIANTS, variant) ? " " + VARIANTS[variant] : "";
  return (
    <button
      type="button"
      className={"pu-button" + look}
      disabled={p.disabled === true}
      onClick={() => fire?.(form.size > 0 ? form.values() : null)}
    >
      <Icon name={p.icon} />
      {textOf(p.label ?? p.text)}
    </button>
  );
}

function PluginLink({ p }: { p: JsonObject }) {
  const { openLink } = useCtx();
  const url = safeLink(p.url);
  const label = textOf(p.label ?? p.text) || textOf(p.url);
  if (!url) return <span className="pu-link-off">{label}</span>;
  return (
    <button type="button" className="link pu-link" title={url} onClick={() => openLink?.(url)}>
      {label}
    </button>
  );
}

/**
 * An input's value: the tree's value at first and whenever the plugin draws a new one, what the
 * user typed in between. It is kept under its name for the drawing's buttons.
 */
function useField<T>(p: JsonObject, initial: T): [T, (v: T) => void] {
  const { form } = useCtx();
  const [value, setValue] = useState<T>(initial);
  const drawn = useRef<T>(initial);
  const owner = useRef(Symbol("field"));
  const name = str(p.name);
  let current = value;
  if (!Object.is(drawn.current, initial)) {
    drawn.current = initial;
    current = initial;
    if (value !== initial) setValue(initial);
  }
  useEffect(() => {
    if (!name) return;
    form.set(name, owner.current, current);
  }, [form, name, current]);
  useEffect(() => {
    const o = owner.current;
    return () => {
      if (name) form.drop(name, o);
    };
  }, [form, name]);
  return [current, setValue];
}

function FieldLabel(props: { text: string; children: ReactNode }) {
  if (!props.text) return <>{props.children}</>;
  return (
    <label className="field pu-field">
      <span className="field-label">{props.text}</span>
      {props.children}
    </label>
  );
}

function TextInput({ p, lines }: { p: JsonObject; lines: boolean }) {
  const [value, setValue] = useField<string>(p, textOf(p.value));
  const change = useFire(p.on_change);
  const submit = useFire(p.on_submit);
  const common = {
    className: "text pu-input" + (p.grow === true ? " pu-grow" : ""),
    value,
    placeholder: textOf(p.placeholder),
    disabled: p.disabled === true,
    "aria-label": textOf(p.label) || textOf(p.placeholder) || textOf(p.name) || undefined,
  };
  const onChange = (v: string) => {
    setValue(v);
    change?.(v);
  };
  const control = lines ? (
    <textarea {...common} rows={num(p.rows, 1, 40) ?? 3} onChange={(e) => onChange(e.target.value)} />
  ) : (
    <input
      {...common}
      type="text"
      autoFocus={p.autofocus === true}
      onChange={(e) => onChange(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === "Enter" && submit) {
          e.preventDefault();
          submit(value);
        }
      }}
    />
  );
  return <FieldLabel text={textOf(p.label)}>{control}</FieldLabel>;
}

function Toggle({ p, look }: { p: JsonObject; look: "checkbox" | "switch" }) {
  const [checked, setChecked] = useField<boolean>(p, p.checked === true || p.value === true);
  const change = useFire(p.on_change);
  return (
    <label className={look === "switch" ? "check pu-switch" : "check"}>
      <input
        type="checkbox"
        role={look === "switch" ? "switch" : undefined}
        checked={checked}
        disabled={p.disabled === true}
        onChange={(e) => {
          setChecked(e.target.checked);
          change?.(e.target.checked);
        }}
      />
      <span>{textOf(p.label)}</span>
    </label>
  );
}

/** Options as {value, label}: from strings, numbers, or tables with `value` and `label`. */
function optionsOf(v: Json | undefined): Array<{ value: string; label: string }> {
  if (!Array.isArray(v)) return [];
  const out: Array<{ value: string; label: string }> = [];
  for (const o of v.slice(0, 500)) {
    if (typeof o === "string" || typeof o === "number") out.push({ value: textOf(o), label: textOf(o) });
    else if (isObject(o)) {
      const value = textOf(o.value ?? o.id ?? o.label);
      out.push({ value, label: textOf(o.label ?? o.value) || value });
    }
  }
  return out;
}

function Choice({ p }: { p: JsonObject }) {
  const options = optionsOf(p.options);
  const [value, setValue] = useField<string>(p, textOf(p.value) || options[0]?.value || "");
  const change = useFire(p.on_change);
  return (
    <FieldLabel text={textOf(p.label)}>
      <select
        className="text pu-select"
        value={value}
        disabled={p.disabled === true}
        aria-label={textOf(p.label) || textOf(p.name) || undefined}
        onChange={(e) => {
          setValue(e.target.value);
          change?.(e.target.value);
        }}
      >
        {options.map((o, i) => (
          <option key={i} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </FieldLabel>
  );
}

function Slider({ p }: { p: JsonObject }) {
  const min = num(p.min, -1e12, 1e12) ?? 0;
  const max = Math.max(min, num(p.max, -1e12, 1e12) ?? 100);
  const step = num(p.step, 0, 1e12) || 1;
  const [value, setValue] = useField<number>(p, num(p.value, min, max) ?? min);
  const change = useFire(p.on_change);
  const el = useRef<HTMLInputElement>(null);
  const latest = useRef(change);
  latest.current = change;
  // The plugin hears the value the user let go on, not every step of the drag.
  useEffect(() => {
    const input = el.current;
    if (!input) return;
    const done = () => latest.current?.(Number(input.value));
    input.addEventListener("change", done);
    return () => input.removeEventListener("change", done);
  }, []);
  return (
    <FieldLabel text={textOf(p.label)}>
      <input
        ref={el}
        type="range"
        className="pu-slider"
        min={min}
        max={max}
        step={step}
        value={value}
        disabled={p.disabled === true}
        aria-label={textOf(p.label) || textOf(p.name) || undefined}
        onInput={(e) => setValue(Number((e.target as HTMLInputElement).value))}
        onChange={(e) => setValue(Number(e.target.value))}
      />
    </FieldLabel>
  );
}

function List({ p, children }: { p: JsonObject; children: Child[] }) {
  const items = Array.isArray(p.items) ? p.items.slice(0, 1000) : [];
  return (
    <ul className="pu-list">
      {children.map((c) => (
        <li key={c.key}>{"kind" in c ? <NodeView node={c} /> : c.text}</li>
      ))}
      {items.map((it, i) => (
        <li key={"item" + i}>{itemText(it)}</li>
      ))}
    </ul>
  );
}

/** A list item or table cell given as data: its text, or its `text`/`label`/`title` member. */
function itemText(v: Json): string {
  if (isObject(v)) return textOf(v.text ?? v.label ?? v.title ?? v.name);
  return textOf(v);
}

function Table({ p }: { p: JsonObject }) {
  const cols = (Array.isArray(p.columns) ? p.columns.slice(0, 50) : []).map((c) =>
    isObject(c) ? { key: textOf(c.key), label: textOf(c.label ?? c.key) } : { key: textOf(c), label: textOf(c) },
  );
  const rows = Array.isArray(p.rows) ? p.rows.slice(0, 1000) : [];
  const cell = (row: Json, c: { key: string }, i: number): string => {
    if (Array.isArray(row)) return itemText(row[i] ?? null);
    if (isObject(row) && Object.hasOwn(row, c.key)) return itemText(row[c.key]);
    return "";
  };
  return (
    <table className="pu-table">
      {cols.length ? (
        <thead>
          <tr>{cols.map((c, i) => <th key={i}>{c.label}</th>)}</tr>
        </thead>
      ) : null}
      <tbody>
        {rows.map((row, r) => (
          <tr key={r}>
            {(cols.length ? cols : Array.isArray(row) ? row.map((_, i) => ({ key: String(i) })) : []).map((c, i) => (
              <td key={i}>{cell(row, c, i)}</td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

/** Chat lines as a plugin holds them: the author's name and the text. */
function ChatList({ p }: { p: JsonObject }) {
  const msgs = Array.isArray(p.messages) ? p.messages.slice(-500) : [];
  const maxH = num(p.max_height, 40, 4000);
  return (
    <ul className={"pu-chat" + (p.compact === true ? " compact" : "")} style={maxH !== null ? { maxHeight: maxH } : undefined}>
      {msgs.map((m, i) => {
        const o = isObject(m) ? m : {};
        const author = isObject(o.author) ? textOf(o.author.name) : textOf(o.author);
        return (
          <li key={i}>
            {author ? <b>{author}</b> : null} <span>{textOf(o.text ?? o.message)}</span>
          </li>
        );
      })}
    </ul>
  );
}
