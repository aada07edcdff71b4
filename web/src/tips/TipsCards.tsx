// A card per tips service on Connections: link with a token, the status with its sentence, unlink.
import { useEffect, useState } from "react";
import { Subscriptions } from "../bridge";
import { Card, Field } from "../ui";
import { kofiLine, linkKofi, loadKofi, unlinkKofi } from "./kofi";
import { TIP_SERVICES, followTipSources, linkTips, statusLine, unlinkTips, useTips, type TipSource } from "./store";

export function TipsCards() {
  useEffect(() => {
    const subs = new Subscriptions();
    void followTipSources(subs);
    void loadKofi();
    return () => subs.close();
  }, []);
  return (
    <>
      {TIP_SERVICES.map((s) => <TipsCard key={s.id} source={s.id} />)}
      <KofiCard />
    </>
  );
}

function TipsCard({ source }: { source: TipSource }) {
  const service = TIP_SERVICES.find((s) => s.id === source)!;
  const status = useTips((s) => s.sources.find((x) => x.source === source)!);
  const [token, setToken] = useState("");
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const link = async () => {
    setBusy(true);
    const refusal = await linkTips(source, token);
    setBusy(false);
    setNote(refusal);
    if (!refusal) setToken("");
  };
  const unlink = async () => {
    setBusy(true);
    setNote(await unlinkTips(source));
    setBusy(false);
  };
  return (
    <Card name={`tips-${source}`} title={`${service.label} tips`} line={`Tips through ${service.label} reach Tessoray and your plugins.`}>
      <p className={status.status === "error" ? "error-text" : "muted"} role="status" data-tips-status={status.status}>{statusLine(status)}</p>
      {note ? <p className="error-text" role="alert">{note}</p> : null}
      <form onSubmit={(e) => { e.preventDefault(); void link(); }}>
        <Field label={`${service.label} ${service.token}`} hint={`From ${service.where}.`}>
          {(p) => <input {...p} type="password" autoComplete="off" value={token} onChange={(e) => setToken(e.target.value)} />}
        </Field>
        <button className="primary" type="submit" disabled={busy || !token.trim()}>{status.linked ? "Link again" : "Link"}</button>
        {status.linked ? <button type="button" disabled={busy} onClick={() => void unlink()}>Unlink</button> : null}
      </form>
    </Card>
  );
}

function KofiCard() {
  const status = useTips((s) => s.kofi);
  const [token, setToken] = useState("");
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const act = async (run: () => Promise<string | null>) => {
    setBusy(true);
    const refusal = await run();
    setBusy(false);
    setNote(refusal);
    return refusal;
  };
  const link = async () => {
    if (!(await act(() => linkKofi(token)))) setToken("");
  };
  return (
    <Card name="tips-kofi" title="Ko-fi tips" line="Tips through Ko-fi reach Tessoray and your plugins.">
      <p className={status.error && !status.linked ? "error-text" : "muted"} role="status" data-tips-status={status.linked ? "linked" : "off"}>{kofiLine(status)}</p>
      {note ? <p className="error-text" role="alert">{note}</p> : null}
      <form onSubmit={(e) => { e.preventDefault(); void link(); }}>
        <Field label="Ko-fi verification token" hint="From Ko-fi, More, API, Webhooks, Advanced.">
          {(p) => <input {...p} type="password" autoComplete="off" value={token} onChange={(e) => setToken(e.target.value)} />}
        </Field>
        <button className="primary" type="submit" disabled={busy || !token.trim()}>{status.linked ? "Link again" : "Link"}</button>
        {status.linked ? <button type="button" disabled={busy} onClick={() => void act(unlinkKofi)}>Unlink</button> : null}
      </form>
    </Card>
  );
}
