// "/beta/": trial features, each behind its own switch.
import { useEffect, useState } from "react";
import { makeReport } from "../history/record";
import { readStreams, useHistory } from "../history/store";
import { Card, Field, Switch } from "../ui";
import { Trash2 } from "../ui/icons";
import { HotkeysSection, RemoteSection } from "../remote";
import { MAX_OPTIONS, tally } from "./features";
import {
  FEATURES, clearPoll, closePoll, dropQuestion, loadBeta, revealClip, saveClip, setFeature, setHypeThreshold, setTtsMin, showQuestion, startPoll, useBeta,
  type Feature,
} from "./store";

const num = (v: string, min = 0) => Math.max(min, Number(v) || 0);

export function BetaPage() {
  const s = useBeta();
  useEffect(() => loadBeta(), []);
  return (
    <section className="beta-page">
      <h1>Beta Lab</h1>
      <p className="muted">Trial features: switch on what you'd like to try. They may change before they settle.</p>
      {s.notice ? <div className="banner" role="status">{s.notice}</div> : null}
      {FEATURES.map((f) => (
        <Card key={f.id} name={f.id} title={f.label} line={f.what} actions={<Switch label={f.label} checked={s.on[f.id]} onChange={(on) => setFeature(f.id, on)} />}>
          {s.on[f.id] ? <FeatureBody id={f.id} /> : null}
        </Card>
      ))}
      <Card name="hotkeys" title="Hotkeys" line="Keys that run actions from anywhere.">
        <HotkeysSection />
      </Card>
      <Card name="remote" title="Phone remote" line="Your phone as a remote for the app.">
        <RemoteSection />
      </Card>
    </section>
  );
}

function FeatureBody({ id }: { id: Feature }) {
  switch (id) {
    case "clips": return <Clips />;
    case "hype": return <Hype />;
    case "questions": return <Questions />;
    case "polls": return <Polls />;
    case "points": return <p className="muted small">Viewers type "!give @name 50" in chat; the points move from their wallet to the other viewer's.</p>;
    case "tts": return <Tts />;
    case "recap": return <Recap />;
  }
}

function Clips() {
  const clips = useBeta((s) => s.clips);
  const [note, setNote] = useState<string | null>(null);
  return (
    <>
      <button className="primary" onClick={() => void saveClip().then(setNote)}>Save a clip</button>
      {note ? <span className="small" role="status"> {note}</span> : null}
      <ul className="list small" aria-label="Clips">
        {clips.map((c) => (
          <li key={c.ts}>
            {new Date(c.ts).toLocaleTimeString()} {c.label}
            {c.path ? <button onClick={() => void revealClip(c.path!).then((e) => e && setNote(e))}>Show the file</button> : null}
          </li>
        ))}
      </ul>
    </>
  );
}

function Hype() {
  const hype = useBeta((s) => s.hype);
  return (
    <>
      <Field label="Chat lines a minute that count as hype">{(p) => <input {...p} type="number" min={1} value={hype.threshold} onChange={(e) => setHypeThreshold(num(e.target.value, 1))} />}</Field>
      {hype.moments.length === 0 ? <p className="muted small">No hype moments yet.</p> : (
        <ul className="list small" aria-label="Hype moments">
          {hype.moments.map((m) => <li key={m.ts}>{new Date(m.ts).toLocaleTimeString()} · {m.label}</li>)}
        </ul>
      )}
    </>
  );
}

function Questions() {
  const q = useBeta((s) => s.questions);
  return (
    <>
      {q.shown ? (
        <div className="row" data-shown-question>
          <span className="grow">On stream: <strong>{q.shown.name}</strong>: {q.shown.text}</span>
          <button onClick={() => showQuestion(null)}>Take it off</button>
        </div>
      ) : null}
      {q.queue.length === 0 ? <p className="muted small">No questions yet.</p> : (
        <ul className="list" aria-label="Questions">
          {q.queue.map((x) => (
            <li key={x.id}>
              <strong>{x.name}</strong>: {x.text}
              <button onClick={() => showQuestion(x)}>Show on stream</button>
              <button className="icon" aria-label={`Drop the question of ${x.name}`} onClick={() => dropQuestion(x)}><Trash2 size={14} aria-hidden="true" /></button>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

function Polls() {
  const poll = useBeta((s) => s.poll);
  const [question, setQuestion] = useState("");
  const [options, setOptions] = useState(["", ""]);
  if (poll) {
    const counts = tally(poll);
    const total = counts.reduce((a, b) => a + b, 0);
    return (
      <div data-poll>
        <h3>{poll.question}</h3>
        <ol className="list" aria-label="Poll result">
          {poll.options.map((o, i) => <li key={i}>{o}: {counts[i]} {counts[i] === 1 ? "vote" : "votes"}{total ? ` (${Math.round((counts[i] / total) * 100)}%)` : ""}</li>)}
        </ol>
        {poll.open ? <button onClick={closePoll}>End the poll</button> : <button onClick={clearPoll}>Clear</button>}
      </div>
    );
  }
  const ready = question.trim() && options.filter((o) => o.trim()).length >= 2;
  return (
    <>
      <Field label="Question">{(p) => <input {...p} maxLength={120} value={question} onChange={(e) => setQuestion(e.target.value)} />}</Field>
      {options.map((o, i) => (
        <Field key={i} label={`Option ${i + 1}`}>{(p) => <input {...p} maxLength={60} value={o} onChange={(e) => setOptions(options.map((x, j) => (j === i ? e.target.value : x)))} />}</Field>
      ))}
      {options.length < MAX_OPTIONS ? <button onClick={() => setOptions([...options, ""])}>Add an option</button> : null}
      <button className="primary" disabled={!ready} onClick={() => startPoll(question, options)}>Start the poll</button>
      <p className="muted small">Viewers vote with the option's number or its name.</p>
    </>
  );
}

function Tts() {
  const tts = useBeta((s) => s.tts);
  return <Field label="Read out Super Chats of at least">{(p) => <input {...p} type="number" min={0} value={tts.min} onChange={(e) => setTtsMin(num(e.target.value))} />}</Field>;
}

function Recap() {
  useHistory((s) => s.version);
  const newest = readStreams().streams[0];
  if (!newest) return <p className="muted small">Your recap appears here after a stream of your channel ends.</p>;
  const r = makeReport(newest, readStreams().streams[1]);
  return (
    <div data-recap>
      <h3>{r.title || r.video_id}</h3>
      <ul className="plain small">{r.lines.map((l, i) => <li key={i}>{l}</li>)}</ul>
    </div>
  );
}
