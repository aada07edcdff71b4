// "/chat-actions/": the flows that answer chat, their counters, and the log of what ran.
import { useEffect, useState } from "react";
import { useObs } from "../obs/store";
import { loadSounds, useSounds } from "../sounds/store";
import { Card, Confirm, EmptyState, Field, Switch } from "../ui";
import { Plus, Trash2 } from "../ui/icons";
import {
  ACTION_LABELS, isCounterName, redeemName,
  type Action, type Flow, type FxKind, type Role, type Trigger,
} from "./engine";
import type { MatchMode } from "./match";
import { clearLog, loadChatActions, removeCounter, saveFlows, setCounter, testFlow, useChatActions } from "./store";

const TRIGGERS: ReadonlyArray<{ id: Trigger["kind"]; label: string }> = [
  { id: "command", label: "Chat command" },
  { id: "keyword", label: "Keyword or pattern" },
  { id: "superChat", label: "Super Chat" },
  { id: "sticker", label: "Super Sticker" },
  { id: "membership", label: "Membership" },
  { id: "gift", label: "Gifted memberships" },
  { id: "newChatter", label: "New chatter" },
  { id: "redeem", label: "Points redeem" },
];
const ROLES: ReadonlyArray<{ id: Role; label: string }> = [
  { id: "anyone", label: "Anyone" },
  { id: "member", label: "Members" },
  { id: "moderator", label: "Moderators" },
  { id: "owner", label: "Only me" },
];

const newTrigger = (kind: Trigger["kind"]): Trigger => {
  switch (kind) {
    case "command": return { kind, command: "!hype" };
    case "keyword": return { kind, mode: "contains", pattern: "" };
    case "superChat": case "sticker": return { kind, min: 5 };
    case "gift": return { kind, min: 1 };
    case "redeem": return { kind, name: "hydrate" };
    default: return { kind } as Trigger;
  }
};

const newAction = (kind: Action["kind"]): Action => {
  switch (kind) {
    case "sound": return { kind, file: "" };
    case "fx": return { kind, effect: "confetti", text: "", seconds: 4 };
    case "scene": return { kind, scene: "", flash: 0 };
    case "source": return { kind, scene: "", source: "", visible: true };
    case "points": return { kind, amount: 10 };
    case "counter": return { kind, name: "count", op: "add", value: 1 };
    case "speak": return { kind, text: "Thank you {user}!" };
    case "remote": return { kind, text: "" };
    case "wait": return { kind, seconds: 1 };
  }
};

export function blankFlow(id: string): Flow {
  return {
    id, name: "New flow", enabled: true, trigger: newTrigger("command"),
    conditions: { role: "anyone", userCooldown: 30, globalCooldown: 5, pointsCost: 0 },
    actions: [newAction("sound")],
  };
}

export function triggerSummary(t: Trigger): string {
  switch (t.kind) {
    case "command": return `Command ${t.command}`;
    case "keyword": return `${t.mode === "contains" ? "Contains" : t.mode === "startsWith" ? "Starts with" : "Matches"} "${t.pattern}"`;
    case "superChat": return `Super Chat of ${t.min} or more`;
    case "sticker": return `Super Sticker of ${t.min} or more`;
    case "gift": return `${t.min} or more gifted memberships`;
    case "membership": return "A new or returning member";
    case "newChatter": return "Someone's first message";
    case "redeem": return `Points redeem !redeem ${t.name}`;
  }
}

const NO_SCENES: string[] = [];
const num = (v: string, min = 0) => Math.max(min, Number(v) || 0);

export function ChatActionsPage() {
  const { flows, counters, log, notice } = useChatActions();
  const [editing, setEditing] = useState<Flow | null>(null);
  const [removing, setRemoving] = useState<Flow | null>(null);
  useEffect(() => {
    loadChatActions();
    void loadSounds();
  }, []);
  const save = (f: Flow) => {
    const exists = flows.some((x) => x.id === f.id);
    saveFlows(exists ? flows.map((x) => (x.id === f.id ? f : x)) : [...flows, f]);
    setEditing(null);
  };
  return (
    <section className="chat-actions-page">
      <h1>Chat Actions</h1>
      {notice ? <div className="banner" role="status">{notice}</div> : null}
      <Card
        name="flows"
        title="Flows"
        line="Each flow waits for something in chat, checks who may run it and how often, then does its steps in order."
        actions={<button onClick={() => setEditing(blankFlow("f" + Date.now().toString(36)))}><Plus size={14} aria-hidden="true" /> New flow</button>}
      >
        {flows.length === 0 ? (
          <EmptyState title="No flows yet">Make one: when someone types !hype, play the airhorn and throw confetti.</EmptyState>
        ) : (
          <ul className="list" aria-label="Flows">
            {flows.map((f) => (
              <li key={f.id} data-flow={f.name}>
                <Switch label={`${f.name} on`} checked={f.enabled} onChange={(on) => saveFlows(flows.map((x) => (x.id === f.id ? { ...x, enabled: on } : x)))} />
                <strong>{f.name}</strong> <span className="muted small">{triggerSummary(f.trigger)} · {f.actions.length} steps</span>
                <button onClick={() => void testFlow(f)}>Test</button>
                <button onClick={() => setEditing(f)}>Edit</button>
                <button className="icon" aria-label={`Remove ${f.name}`} onClick={() => setRemoving(f)}><Trash2 size={14} aria-hidden="true" /></button>
              </li>
            ))}
          </ul>
        )}
      </Card>
      {editing ? <FlowEditor key={editing.id} flow={editing} onSave={save} onCancel={() => setEditing(null)} /> : null}
      <Counters counters={counters} />
      <Card name="log" title="Action log" line="What ran, when and for whom; a step that failed says why." actions={<button onClick={clearLog} disabled={!log.length}>Clear</button>}>
        {log.length === 0 ? (
          <EmptyState title="Nothing ran yet" />
        ) : (
          <ol className="list small" aria-label="Action log">
            {log.map((e, i) => (
              <li key={i} className={e.ok ? "" : "error-text"} data-log-ok={String(e.ok)}>
                <time>{new Date(e.ts).toLocaleTimeString()}</time> <strong>{e.flow}</strong>
                {e.test ? " (test)" : ""} for {e.user || "someone"}: {e.text}
              </li>
            ))}
          </ol>
        )}
      </Card>
      {removing ? (
        <Confirm
          title={`Remove "${removing.name}"?`}
          confirm="Remove"
          danger
          onConfirm={() => { saveFlows(flows.filter((x) => x.id !== removing.id)); setRemoving(null); }}
          onCancel={() => setRemoving(null)}
        >
          The flow and its steps go; its counters stay.
        </Confirm>
      ) : null}
    </section>
  );
}

function Counters({ counters }: { counters: Record<string, number> }) {
  const [name, setName] = useState("");
  const bad = name !== "" && !isCounterName(name);
  return (
    <Card name="counters" title="Counters" line="Numbers your flows count up; write {name} in a step's text to show one.">
      <ul className="list">
        {Object.entries(counters).map(([k, v]) => (
          <li key={k}>
            <code>{`{${k}}`}</code>
            <input aria-label={`${k} value`} type="number" value={v} onChange={(e) => setCounter(k, Number(e.target.value) || 0)} />
            <button className="icon" aria-label={`Remove counter ${k}`} onClick={() => removeCounter(k)}><Trash2 size={14} aria-hidden="true" /></button>
          </li>
        ))}
      </ul>
      <Field label="New counter" error={bad ? "Use up to 24 small letters, digits and _." : null}>
        {(p) => <input {...p} value={name} onChange={(e) => setName(e.target.value)} />}
      </Field>
      <button disabled={!name || bad} onClick={() => { setCounter(name, 0); setName(""); }}>Add counter</button>
    </Card>
  );
}

function FlowEditor(props: { flow: Flow; onSave: (f: Flow) => void; onCancel: () => void }) {
  const [f, setF] = useState<Flow>(props.flow);
  const t = f.trigger;
  const setTrigger = (next: Trigger) => setF({ ...f, trigger: next });
  const setCond = (c: Partial<Flow["conditions"]>) => setF({ ...f, conditions: { ...f.conditions, ...c } });
  const setAction = (i: number, a: Action) => setF({ ...f, actions: f.actions.map((x, j) => (j === i ? a : x)) });
  const move = (i: number, by: number) => {
    const a = [...f.actions];
    const [x] = a.splice(i, 1);
    a.splice(i + by, 0, x);
    setF({ ...f, actions: a });
  };
  return (
    <Card name="editor" title={`Flow: ${f.name || "untitled"}`}>
      <Field label="Name">{(p) => <input {...p} value={f.name} onChange={(e) => setF({ ...f, name: e.target.value })} />}</Field>
      <Field label="When">
        {(p) => (
          <select {...p} value={t.kind} onChange={(e) => setTrigger(newTrigger(e.target.value as Trigger["kind"]))}>
            {TRIGGERS.map((x) => <option key={x.id} value={x.id}>{x.label}</option>)}
          </select>
        )}
      </Field>
      {t.kind === "command" ? (
        <Field label="Command" hint="The words after it are {args}, {arg1}, {arg2}…">{(p) => <input {...p} value={t.command} onChange={(e) => setTrigger({ ...t, command: e.target.value })} />}</Field>
      ) : null}
      {t.kind === "keyword" ? (
        <>
          <Field label="How it matches">
            {(p) => (
              <select {...p} value={t.mode} onChange={(e) => setTrigger({ ...t, mode: e.target.value as MatchMode })}>
                <option value="contains">Contains</option>
                <option value="startsWith">Starts with</option>
                <option value="wildcard">Wildcard (* any text, ? one character)</option>
              </select>
            )}
          </Field>
          <Field label="Text">{(p) => <input {...p} value={t.pattern} onChange={(e) => setTrigger({ ...t, pattern: e.target.value })} />}</Field>
        </>
      ) : null}
      {t.kind === "redeem" ? (
        <Field label="Redeem name" hint="Viewers type !redeem and this name; its price is the points it costs, below. The words after the name are {args}.">
          {(p) => <input {...p} value={t.name} onChange={(e) => setTrigger({ ...t, name: redeemName(e.target.value) })} />}
        </Field>
      ) : null}
      {t.kind === "superChat" || t.kind === "sticker" || t.kind === "gift" ? (
        <Field label={t.kind === "gift" ? "At least this many" : "At least this amount (in the viewer's currency)"}>
          {(p) => <input {...p} type="number" min={0} value={t.min} onChange={(e) => setTrigger({ ...t, min: num(e.target.value) })} />}
        </Field>
      ) : null}
      <Field label="Who may run it">
        {(p) => (
          <select {...p} value={f.conditions.role} onChange={(e) => setCond({ role: e.target.value as Role })}>
            {ROLES.map((r) => <option key={r.id} value={r.id}>{r.label}</option>)}
          </select>
        )}
      </Field>
      <Field label="Each viewer waits (seconds)">{(p) => <input {...p} type="number" min={0} value={f.conditions.userCooldown} onChange={(e) => setCond({ userCooldown: num(e.target.value) })} />}</Field>
      <Field label="Everyone waits (seconds)">{(p) => <input {...p} type="number" min={0} value={f.conditions.globalCooldown} onChange={(e) => setCond({ globalCooldown: num(e.target.value) })} />}</Field>
      <Field label="Points it costs">{(p) => <input {...p} type="number" min={0} value={f.conditions.pointsCost} onChange={(e) => setCond({ pointsCost: Math.round(num(e.target.value)) })} />}</Field>
      <h3>Steps</h3>
      <ol className="list">
        {f.actions.map((a, i) => (
          <li key={i} data-step={a.kind}>
            <strong>{ACTION_LABELS[a.kind]}</strong>
            <ActionFields a={a} onChange={(x) => setAction(i, x)} />
            <button disabled={i === 0} onClick={() => move(i, -1)}>Up</button>
            <button disabled={i === f.actions.length - 1} onClick={() => move(i, 1)}>Down</button>
            <button className="icon" aria-label={`Remove step ${i + 1}`} onClick={() => setF({ ...f, actions: f.actions.filter((_, j) => j !== i) })}><Trash2 size={14} aria-hidden="true" /></button>
          </li>
        ))}
      </ol>
      <Field label="Add a step">
        {(p) => (
          <select {...p} value="" onChange={(e) => e.target.value && setF({ ...f, actions: [...f.actions, newAction(e.target.value as Action["kind"])] })}>
            <option value="">Choose…</option>
            {(Object.keys(ACTION_LABELS) as Action["kind"][]).map((k) => (
              <option key={k} value={k}>{ACTION_LABELS[k]}</option>
            ))}
          </select>
        )}
      </Field>
      <div className="actions">
        <button className="primary" disabled={!f.name.trim()} onClick={() => props.onSave({ ...f, name: f.name.trim() })}>Save flow</button>
        <button onClick={props.onCancel}>Cancel</button>
      </div>
    </Card>
  );
}

function ActionFields({ a, onChange }: { a: Action; onChange: (a: Action) => void }) {
  const sounds = useSounds((s) => s.files);
  const scenes = useObs((s) => s.state?.scenes ?? NO_SCENES);
  const sceneInput = (value: string, set: (v: string) => void, label: string) => (
    <Field label={label}>
      {(p) => (
        <>
          <input {...p} list="chat-action-scenes" value={value} onChange={(e) => set(e.target.value)} />
          <datalist id="chat-action-scenes">{scenes.map((s) => <option key={s} value={s} />)}</datalist>
        </>
      )}
    </Field>
  );
  switch (a.kind) {
    case "sound":
      return (
        <Field label="Sound">
          {(p) => (
            <select {...p} value={a.file} onChange={(e) => onChange({ ...a, file: e.target.value })}>
              <option value="">Choose a sound…</option>
              {sounds.map((s) => <option key={s.file} value={s.file}>{s.file}</option>)}
            </select>
          )}
        </Field>
      );
    case "fx":
      return (
        <>
          <Field label="Effect">
            {(p) => (
              <select {...p} value={a.effect} onChange={(e) => onChange({ ...a, effect: e.target.value as FxKind })}>
                <option value="confetti">Confetti</option>
                <option value="rain">Rain of text</option>
                <option value="lower_third">Lower third</option>
              </select>
            )}
          </Field>
          {a.effect !== "confetti" ? <Field label="Text">{(p) => <input {...p} value={a.text} onChange={(e) => onChange({ ...a, text: e.target.value })} />}</Field> : null}
          <Field label="Seconds">{(p) => <input {...p} type="number" min={1} value={a.seconds} onChange={(e) => onChange({ ...a, seconds: num(e.target.value, 1) })} />}</Field>
        </>
      );
    case "scene":
      return (
        <>
          {sceneInput(a.scene, (scene) => onChange({ ...a, scene }), "Scene")}
          <Field label="Back after (seconds, 0 stays)">{(p) => <input {...p} type="number" min={0} value={a.flash} onChange={(e) => onChange({ ...a, flash: num(e.target.value) })} />}</Field>
        </>
      );
    case "source":
      return (
        <>
          {sceneInput(a.scene, (scene) => onChange({ ...a, scene }), "In scene")}
          <Field label="Source">{(p) => <input {...p} value={a.source} onChange={(e) => onChange({ ...a, source: e.target.value })} />}</Field>
          <Switch label="Shown" text={a.visible ? "Show" : "Hide"} checked={a.visible} onChange={(visible) => onChange({ ...a, visible })} />
        </>
      );
    case "points":
      return <Field label="Points to give (negative takes)">{(p) => <input {...p} type="number" value={a.amount} onChange={(e) => onChange({ ...a, amount: Math.round(Number(e.target.value) || 0) })} />}</Field>;
    case "counter":
      return (
        <>
          <Field label="Counter" error={isCounterName(a.name) ? null : "Use up to 24 small letters, digits and _."}>{(p) => <input {...p} value={a.name} onChange={(e) => onChange({ ...a, name: e.target.value })} />}</Field>
          <Field label="Change">
            {(p) => (
              <select {...p} value={a.op} onChange={(e) => onChange({ ...a, op: e.target.value as "add" | "set" })}>
                <option value="add">Add</option>
                <option value="set">Set to</option>
              </select>
            )}
          </Field>
          <Field label="Number">{(p) => <input {...p} type="number" value={a.value} onChange={(e) => onChange({ ...a, value: Number(e.target.value) || 0 })} />}</Field>
        </>
      );
    case "speak":
      return <Field label="Say" hint="{user}, {args}, {amount} and counters are filled in.">{(p) => <input {...p} value={a.text} onChange={(e) => onChange({ ...a, text: e.target.value })} />}</Field>;
    case "remote":
      return (
        <Field label="Notice" hint="Shown on your paired phones, under the flow's name. {user}, {args}, {amount} and counters are filled in.">
          {(p) => <input {...p} value={a.text} onChange={(e) => onChange({ ...a, text: e.target.value })} />}
        </Field>
      );
    case "wait":
      return <Field label="Seconds">{(p) => <input {...p} type="number" min={0} value={a.seconds} onChange={(e) => onChange({ ...a, seconds: num(e.target.value) })} />}</Field>;
  }
}
