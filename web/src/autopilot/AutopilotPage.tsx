// "/autopilot/": automatic scenes, milestone celebrations, stream-health warnings and live captions.
import { useEffect } from "react";
import { useObs } from "../obs/store";
import { loadSounds, useSounds } from "../sounds/store";
import { CaptionsCard } from "../speech/CaptionsCard";
import { Card, EmptyState, Field, Switch } from "../ui";
import { METRIC_LABELS, type AutopilotSettings, type HealthKind, type HealthRule, type Milestone, type QuietRule, type SceneRule } from "./rules";
import { loadAutopilot, saveAutopilot, useAutopilot } from "./store";

const NO_SCENES: string[] = [];
const NO_AUDIO: ReadonlyArray<{ name: string; label: string }> = [];
const num = (v: string, min = 0) => Math.max(min, Number(v) || 0);

const HEALTH: ReadonlyArray<{ kind: HealthKind; label: string; unit: string }> = [
  { kind: "dropped", label: "Dropped frames", unit: "%" },
  { kind: "render", label: "Render time per frame", unit: "ms" },
  { kind: "cpu", label: "Processor use", unit: "%" },
];

export function AutopilotPage() {
  const { settings, notice, events } = useAutopilot();
  useEffect(() => {
    loadAutopilot();
    void loadSounds();
  }, []);
  const set = (next: Partial<AutopilotSettings>) => saveAutopilot({ ...settings, ...next });
  const setScene = (edge: "start" | "end" | "quiet", r: SceneRule) => set({ scenes: { ...settings.scenes, [edge]: r } });
  const setMilestone = (i: number, m: Milestone) => set({ milestones: settings.milestones.map((x, j) => (i === j ? m : x)) });
  const setHealth = (kind: HealthKind, r: HealthRule) => set({ health: { ...settings.health, [kind]: r } });
  return (
    <section className="autopilot-page">
      <h1>Autopilot</h1>
      {notice ? <div className="banner" role="status">{notice}</div> : null}
      <Card name="scenes" title="Automatic scenes" line="OBS switches scenes for you when your followed stream starts or ends, or when you go quiet.">
        <SceneRow label="When the stream starts" rule={settings.scenes.start} onChange={(r) => setScene("start", r)} />
        <SceneRow label="When the stream ends" rule={settings.scenes.end} onChange={(r) => setScene("end", r)} />
        <QuietRow rule={settings.scenes.quiet} onChange={(r) => setScene("quiet", r)} />
      </Card>
      <Card name="milestones" title="Milestones" line="Celebrate on stream each time a total passes a step: confetti, a banner and a sound.">
        <MilestoneRows milestones={settings.milestones} onChange={setMilestone} />
      </Card>
      <Card name="health" title="Stream health" line="A warning when OBS struggles for longer than you choose.">
        {HEALTH.map(({ kind, label, unit }) => {
          const r = settings.health[kind];
          return (
            <div key={kind} className="row" data-health={kind}>
              <Switch label={label} text={label} checked={r.on} onChange={(on) => setHealth(kind, { ...r, on })} />
              <Field label={`Over (${unit})`}>{(p) => <input {...p} type="number" min={0} value={r.threshold} onChange={(e) => setHealth(kind, { ...r, threshold: num(e.target.value) })} />}</Field>
              <Field label="For (seconds)">{(p) => <input {...p} type="number" min={0} value={r.seconds} onChange={(e) => setHealth(kind, { ...r, seconds: num(e.target.value) })} />}</Field>
            </div>
          );
        })}
        <Switch label="Also tell my phone" text="Also tell my phone" checked={settings.health.phone} onChange={(phone) => set({ health: { ...settings.health, phone } })} />
      </Card>
      <CaptionsCard />
      <Card name="events" title="What Autopilot did">
        {events.length === 0 ? (
          <EmptyState title="Nothing yet" />
        ) : (
          <ol className="list small" aria-label="Autopilot events">
            {events.map((e, i) => (
              <li key={i} className={e.ok ? "" : "error-text"}>
                <time>{new Date(e.ts).toLocaleTimeString()}</time> {e.text}
              </li>
            ))}
          </ol>
        )}
      </Card>
    </section>
  );
}

function SceneRow(props: { label: string; rule: SceneRule; onChange: (r: SceneRule) => void }) {
  const scenes = useObs((s) => s.state?.scenes ?? NO_SCENES);
  const { rule } = props;
  return (
    <div className="row">
      <Switch label={props.label} text={props.label} checked={rule.on} onChange={(on) => props.onChange({ ...rule, on })} />
      <Field label="Scene">
        {(p) => (
          <select {...p} aria-label={`${props.label}: scene`} value={rule.scene} onChange={(e) => props.onChange({ ...rule, scene: e.target.value })}>
            <option value="">Choose a scene…</option>
            {(rule.scene && !scenes.includes(rule.scene) ? [rule.scene, ...scenes] : scenes).map((s) => <option key={s} value={s}>{s}</option>)}
          </select>
        )}
      </Field>
    </div>
  );
}

function QuietRow(props: { rule: QuietRule; onChange: (r: QuietRule) => void }) {
  const audio = useObs((s) => s.state?.audio ?? NO_AUDIO);
  const { rule, onChange } = props;
  const label = "When it goes quiet";
  return (
    <div className="row-group" data-rule="quiet">
      <SceneRow label={label} rule={rule} onChange={(r) => onChange({ ...rule, ...r })} />
      <div className="row">
        <Field label="Listen to">
          {(p) => (
            <select {...p} aria-label={`${label}: listen to`} value={rule.input} onChange={(e) => onChange({ ...rule, input: e.target.value })}>
              <option value="">Any audio in OBS</option>
              {(rule.input && !audio.some((a) => a.name === rule.input) ? [{ name: rule.input, label: rule.input }, ...audio] : audio).map((a) => (
                <option key={a.name} value={a.name}>{a.label}</option>
              ))}
            </select>
          )}
        </Field>
        <Field label="Nothing above (dB)">{(p) => <input {...p} aria-label={`${label}: level`} type="number" min={-100} max={0} value={rule.level} onChange={(e) => onChange({ ...rule, level: Math.min(0, Math.max(-100, Number(e.target.value) || 0)) })} />}</Field>
        <Field label="For (seconds)">{(p) => <input {...p} aria-label={`${label}: seconds`} type="number" min={1} value={rule.seconds} onChange={(e) => onChange({ ...rule, seconds: num(e.target.value, 1) })} />}</Field>
      </div>
      <p className="muted small">When the sound comes back, OBS goes back to the scene you were on, unless you chose another one meanwhile. The end scene stays up however quiet it gets.</p>
    </div>
  );
}

function MilestoneRows(props: { milestones: Milestone[]; onChange: (i: number, m: Milestone) => void }) {
  const sounds = useSounds((s) => s.files);
  return (
    <div className="milestone-rows">
      {props.milestones.map((m, i) => {
        const label = METRIC_LABELS[m.metric];
        return (
          <div key={i} className="milestone-row" data-milestone={m.metric}>
            <Switch label={label} text={label} checked={m.on} onChange={(on) => props.onChange(i, { ...m, on })} />
            <Field label="Every">{(p) => <input {...p} aria-label={`${label}: every`} type="number" min={1} value={m.step} onChange={(e) => props.onChange(i, { ...m, step: num(e.target.value, 1) })} />}</Field>
            <Field label="Sound">
              {(p) => (
                <select {...p} aria-label={`${label}: sound`} value={m.sound} onChange={(e) => props.onChange(i, { ...m, sound: e.target.value })}>
                  <option value="">No sound</option>
                  {sounds.map((s) => <option key={s.file} value={s.file}>{s.file}</option>)}
                </select>
              )}
            </Field>
            <Switch label={`${label}: confetti`} text="Confetti" checked={m.confetti} onChange={(confetti) => props.onChange(i, { ...m, confetti })} />
          </div>
        );
      })}
    </div>
  );
}
