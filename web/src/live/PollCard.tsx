// A poll in the live stream's chat: its question and answers written here, started, and ended
// with the votes it got.
import { useState, type FormEvent } from "react";
import { Card, Field, LimitedInput } from "../ui";
import { Plus, Trash2 } from "../ui/icons";
import { failureText } from "../bridge";
import {
  ANSWER_LIMIT,
  MAX_ANSWERS,
  MIN_ANSWERS,
  QUESTION_LIMIT,
  endPoll,
  pollDraft,
  startPoll,
  usePoll,
  type PollResult,
} from "./cloudActions";

export const START_FAILED = "The poll didn't start. Try again.";
export const END_FAILED = "The poll didn't end. Try again.";

function Results(props: { result: PollResult }) {
  const total = props.result.options.reduce((n, o) => n + o.votes, 0);
  return (
    <div className="poll-results" data-poll-result={props.result.id}>
      <div className="muted small">Last poll: {props.result.question}</div>
      <ol className="plain">
        {props.result.options.map((o, i) => (
          <li key={i} className="poll-answer">
            <span className="grow">{o.text}</span>
            <b>
              {o.votes} {o.votes === 1 ? "vote" : "votes"}
            </b>
            <span className="muted small">{total > 0 ? ` ${Math.round((o.votes * 100) / total)}%` : ""}</span>
          </li>
        ))}
      </ol>
    </div>
  );
}

function NewPoll() {
  const [question, setQuestion] = useState("");
  const [answers, setAnswers] = useState<string[]>(() => Array(MIN_ANSWERS).fill(""));
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const setAnswer = (i: number, v: string) => setAnswers((a) => a.map((x, j) => (j === i ? v : x)));
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const draft = pollDraft(question, answers);
    if (typeof draft === "string") {
      setFailure(draft);
      return;
    }
    setBusy(true);
    setFailure(null);
    startPoll(question, answers)
      .then(
        () => {
          setQuestion("");
          setAnswers(Array(MIN_ANSWERS).fill(""));
        },
        (err) => setFailure(failureText(err, START_FAILED)),
      )
      .finally(() => setBusy(false));
  };
  return (
    <form className="poll-form" onSubmit={submit} aria-label="New poll">
      <Field label="Question">
        {(control) => <LimitedInput {...control} value={question} onChange={setQuestion} limit={QUESTION_LIMIT} placeholder="Next game?" />}
      </Field>
      {answers.map((a, i) => (
        <Field key={i} label={`Answer ${i + 1}`}>
          {(control) => (
            <div className="poll-answer-row">
              <LimitedInput {...control} className="grow" value={a} onChange={(v) => setAnswer(i, v)} limit={ANSWER_LIMIT} />
              {answers.length > MIN_ANSWERS ? (
                <button type="button" className="icon" aria-label={`Remove answer ${i + 1}`} onClick={() => setAnswers((list) => list.filter((_, j) => j !== i))}>
                  <Trash2 aria-hidden="true" size={16} />
                </button>
              ) : null}
            </div>
          )}
        </Field>
      ))}
      {failure ? (
        <p className="error-text small" role="alert">
          {failure}
        </p>
      ) : null}
      <div className="row actions">
        {answers.length < MAX_ANSWERS ? (
          <button type="button" onClick={() => setAnswers((list) => [...list, ""])}>
            <Plus aria-hidden="true" size={16} /> Add answer
          </button>
        ) : null}
        <button className="primary" type="submit" disabled={busy}>
          {busy ? "Starting…" : "Start poll"}
        </button>
      </div>
    </form>
  );
}

function Running() {
  const running = usePoll((s) => s.running)!;
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const end = () => {
    setBusy(true);
    setFailure(null);
    endPoll()
      .catch((err) => setFailure(failureText(err, END_FAILED)))
      .finally(() => setBusy(false));
  };
  return (
    <div className="poll-running" data-poll={running.id}>
      <div className="poll-question">{running.question}</div>
      <ol className="plain">
        {running.options.map((o, i) => (
          <li key={i} className="poll-answer">
            {o}
          </li>
        ))}
      </ol>
      {failure ? (
        <p className="error-text small" role="alert">
          {failure}
        </p>
      ) : null}
      <div className="row actions">
        <button className="primary" onClick={end} disabled={busy}>
          {busy ? "Ending…" : "End poll"}
        </button>
      </div>
    </div>
  );
}

export function PollCard() {
  const running = usePoll((s) => s.running);
  const last = usePoll((s) => s.last);
  return (
    <Card className="pane poll" title="Poll" line={running ? "Running in your live chat" : "Ask your live chat a question"} name="poll">
      {running ? <Running /> : <NewPoll />}
      {last && !running ? <Results result={last} /> : null}
    </Card>
  );
}
