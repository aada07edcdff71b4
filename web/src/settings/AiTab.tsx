// "AI": whether plugins and features may use the account's AI, the credits left, how it writes
// for this channel (language, tone, the live captions' translation), the work running now (which
// can be cancelled) and the AI activity: what was asked, by whom, and how it ended.
import { useCallback, useEffect, useRef, useState } from "react";
import { AI_LANGUAGES, AI_TONES, TONE_NAMES, loadAiOptions, setAiOptions, useAiOptions, type AiTone } from "../ai/options";
import { loadCaptionSettings, saveCaptionTranslation, useSpeech } from "../speech/store";
import { Card, EmptyState, Field, List, ListRow, Switch, formatAge } from "../ui";
import {
  HISTORY_MOST, HISTORY_PAGE, LiveWatch, cancelJob, getAccount, getHistory, getLiveMark, getWorking, setEnabled,
  type AiAccount, type AiJob,
} from "./aiActivity";

export const ACCOUNT_FAILED = "Couldn't read your AI account.";
export const LIST_FAILED = "Couldn't read the AI activity.";
export const CHANGE_FAILED = "Couldn't change that.";
export const CANCEL_FAILED = "Couldn't cancel that.";

const message = (e: unknown, fallback: string) => (e instanceof Error && e.message ? e.message : fallback);

const MODES: Record<string, string> = { ask: "Question", classify: "Sorting", translate: "Translation" };
const STATUSES: Record<string, string> = {
  queued: "Waiting", running: "Working", done: "Done", failed: "Failed", cancelled: "Cancelled",
};

function AccountCard() {
  const [account, setAccount] = useState<AiAccount | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [changeFailure, setChangeFailure] = useState<string | null>(null);
  const busy = useRef(false);
  useEffect(() => {
    let live = true;
    getAccount().then(
      (a) => live && setAccount(a),
      (e) => live && setFailure(message(e, ACCOUNT_FAILED)),
    );
    return () => {
      live = false;
    };
  }, []);
  const change = async (on: boolean) => {
    if (busy.current || !account) return;
    busy.current = true;
    const before = account;
    setAccount({ ...account, enabled: on });
    setChangeFailure(null);
    try {
      setAccount(await setEnabled(on));
    } catch (e) {
      setAccount(before);
      setChangeFailure(message(e, CHANGE_FAILED));
    } finally {
      busy.current = false;
    }
  };
  const credits =
    account && account.left !== null
      ? `${account.left}${account.monthly !== null ? ` of ${account.monthly}` : ""} credits left this month` +
        (account.resetsAt ? `; more on ${new Date(account.resetsAt).toLocaleDateString()}` : "")
      : null;
  return (
    <Card
      title="AI for plugins and features"
      line="Plugins and features ask the AI through your Tessoray account, from its monthly credits."
      name="ai-account"
      busy={!account && !failure}
      actions={
        <Switch label="Use the AI" checked={account?.enabled === true} disabled={!account} onChange={(v) => void change(v)} />
      }
    >
      {failure ? (
        <p className="error-text small" role="alert">{failure}</p>
      ) : account ? (
        <p className="small" data-ai-credits>
          {account.enabled ? credits ?? "" : "The AI is off: plugins that ask it are told so."}
        </p>
      ) : (
        <p className="muted small">Reading your account…</p>
      )}
      {changeFailure ? <p className="error-text small" role="alert">{changeFailure}</p> : null}
    </Card>
  );
}

const NO_TRANSLATION = "";

/** How the AI writes for this channel: kept in the app's storage and carried by the cloud copy. */
function OptionsCard() {
  const { language, tone, damaged } = useAiOptions();
  const translation = useSpeech((s) => s.translation);
  useEffect(() => {
    loadAiOptions();
    loadCaptionSettings();
  }, []);
  return (
    <Card
      title="How the AI writes"
      line="For every plugin and feature that asks it; your cloud copy carries it to your other computers."
      name="ai-options"
    >
      <div className="form-grid ai-options">
        <Field label="Language it answers in" hint="When a plugin doesn't ask for another.">
          {(p) => (
            <select {...p} value={language} onChange={(e) => setAiOptions({ language: e.target.value })}>
              {AI_LANGUAGES.map((l) => (
                <option key={l} value={l}>{l}</option>
              ))}
            </select>
          )}
        </Field>
        <Field label="Tone">
          {(p) => (
            <select {...p} value={tone} onChange={(e) => setAiOptions({ tone: e.target.value as AiTone })}>
              {AI_TONES.map((t) => (
                <option key={t} value={t}>{TONE_NAMES[t]}</option>
              ))}
            </select>
          )}
        </Field>
        <Field label="Translate live captions into" hint="Each finished sentence, one credit each; shown under the caption on stream.">
          {(p) => (
            <select
              {...p}
              value={translation ?? NO_TRANSLATION}
              onChange={(e) => saveCaptionTranslation(e.target.value || null)}
            >
              <option value={NO_TRANSLATION}>Don't translate</option>
              {AI_LANGUAGES.map((l) => (
                <option key={l} value={l}>{l}</option>
              ))}
            </select>
          )}
        </Field>
      </div>
      {damaged ? (
        <p className="muted small" role="status">
          Your saved AI settings couldn't be read, so they started fresh. The old copy was kept.
        </p>
      ) : null}
    </Card>
  );
}

function JobRow(props: { job: AiJob; onCancel?: (id: string) => void; cancelling?: boolean }) {
  const { job } = props;
  const when = job.finishedAt ?? job.createdAt;
  const line = [MODES[job.mode] ?? job.mode, STATUSES[job.status] ?? job.status, when !== null ? formatAge(Date.now() - when) : null]
    .filter(Boolean)
    .join(" · ");
  return (
    <ListRow
      label={job.title}
      line={job.status === "failed" && job.error ? `${line}: ${job.error}` : line}
      value={job.credits !== null ? `${job.credits} ${job.credits === 1 ? "credit" : "credits"}` : undefined}
      data={{ "data-ai-job": job.id, "data-status": job.status }}
      actions={
        props.onCancel ? (
          <button onClick={() => props.onCancel!(job.id)} disabled={props.cancelling} aria-busy={props.cancelling || undefined}>
            Cancel
          </button>
        ) : undefined
      }
    />
  );
}

export function AiTab() {
  const [working, setWorking] = useState<AiJob[] | null>(null);
  const [history, setHistory] = useState<AiJob[] | null>(null);
  const [limit, setLimit] = useState(HISTORY_PAGE);
  const [failure, setFailure] = useState<string | null>(null);
  const [cancelling, setCancelling] = useState<string | null>(null);
  const [cancelFailure, setCancelFailure] = useState<string | null>(null);
  const limitRef = useRef(limit);
  limitRef.current = limit;
  const alive = useRef(true);
  const read = useCallback(async () => {
    try {
      const [w, h] = await Promise.all([getWorking(), getHistory(limitRef.current)]);
      if (!alive.current) return;
      setWorking(w);
      setHistory(h);
      setFailure(null);
    } catch (e) {
      if (alive.current) setFailure(message(e, LIST_FAILED));
    }
  }, []);
  useEffect(() => {
    alive.current = true;
    void read();
    const watch = new LiveWatch({
      read: getLiveMark,
      changed: () => void read(),
      isVisible: () => document.visibilityState !== "hidden",
      setInterval: (f, ms) => window.setInterval(f, ms),
      clearInterval: (h) => window.clearInterval(h as number),
    });
    const onVis = () => watch.visibilityChanged();
    document.addEventListener("visibilitychange", onVis);
    watch.start();
    return () => {
      alive.current = false;
      document.removeEventListener("visibilitychange", onVis);
      watch.stop();
    };
  }, [read]);
  const more = () => {
    const next = Math.min(HISTORY_MOST, limit + HISTORY_PAGE);
    setLimit(next);
    limitRef.current = next;
    void read();
  };
  const cancel = async (id: string) => {
    setCancelling(id);
    setCancelFailure(null);
    try {
      await cancelJob(id);
    } catch (e) {
      setCancelFailure(message(e, CANCEL_FAILED));
    } finally {
      setCancelling(null);
    }
    await read();
  };
  return (
    <>
      <AccountCard />
      <Card title="Working now" name="ai-working" busy={working === null && !failure}>
        {working && working.length ? (
          <List label="AI work running now">
            {working.map((j) => (
              <JobRow key={j.id} job={j} onCancel={(id) => void cancel(id)} cancelling={cancelling === j.id} />
            ))}
          </List>
        ) : working ? (
          <p className="muted small">Nothing is waiting for the AI.</p>
        ) : null}
        {cancelFailure ? <p className="error-text small" role="alert">{cancelFailure}</p> : null}
      </Card>
      <OptionsCard />
      <Card title="AI activity" line="What plugins and features asked the AI, newest first." name="ai-activity" busy={history === null && !failure}>
        {failure ? (
          <EmptyState error title={failure} action={<button onClick={() => void read()}>Try again</button>} />
        ) : history && history.length ? (
          <>
            <List label="AI activity">
              {history.map((j) => (
                <JobRow key={j.id} job={j} />
              ))}
            </List>
            {history.length >= limit && limit < HISTORY_MOST ? (
              <div className="actions">
                <button onClick={more}>Show more</button>
              </div>
            ) : null}
          </>
        ) : history ? (
          <EmptyState title="No AI work yet.">When a plugin or a feature asks the AI, it is listed here.</EmptyState>
        ) : null}
      </Card>
    </>
  );
}
