// "/plugins/": a card per installed plugin with its state, permissions, statistics, files and
// console, the folders that couldn't be read, and making, opening and reloading plugins.
import { useEffect, useRef, useState } from "react";
import { Subscriptions, failureText, invoke, quietly } from "../bridge";
import { Card, Checkbox, Confirm, Dialog, EmptyState, Field, Switch, formatBytes } from "../ui";
import { Plus } from "../ui/icons";
import { PluginSettingsPanel } from "../plugin-ui";
import "./plugins-page.css";
import { clearConsole, loadConsole, useConsole } from "./console";
import { useDev } from "./dev";
import { installListing, loadListings, loadMyListings, publishPlugin, type Listing } from "./market";
import { Simulator } from "./Simulator";
import {
  STATUS_TEXT, averageMs, createPlugin, deletePlugin, loadPlugins, loadTemplates, madeWithBlocks, reloadAll,
  reloadPlugin, setEnabled, usePlugins, type PluginInfo, type TemplateInfo,
} from "./store";

const REFRESH_MS = 5000;

export const UNTICKED_NOTE = "Unticked permissions are denied: the plugin runs without them.";

/** The page's note, and the plugin it says is off (by its id, or the listing it was installed from). */
interface PageNote {
  text: string;
  whileOff?: { plugin?: string; listing?: string };
}

function isNoteAbout(about: NonNullable<PageNote["whileOff"]>, p: PluginInfo): boolean {
  return about.plugin !== undefined ? p.id === about.plugin : p.source?.listingId === about.listing;
}

export function PluginsPage() {
  const { listing, error } = usePlugins();
  const [note, setNote] = useState<PageNote | null>(null);
  const message = note?.text ?? null;
  const setMessage = (text: string | null) => setNote(text === null ? null : { text });
  const [creating, setCreating] = useState(false);
  const [docs, setDocs] = useState(false);
  const dev = useDev();

  useEffect(() => {
    const subs = new Subscriptions();
    // A plugin saved in the studio shows at once.
    void subs.add("plugin-studio://saved", () => void loadPlugins()).then(() => {
      if (!subs.isClosed) void loadPlugins();
    });
    // The statistics and what the plugins hold keep changing while they run.
    const timer = window.setInterval(() => {
      if (document.visibilityState === "visible") void loadPlugins();
    }, REFRESH_MS);
    return () => {
      window.clearInterval(timer);
      subs.close();
    };
  }, []);

  const report = (p: Promise<string | null>) => void p.then((m) => m && setMessage(m));
  // A note that says a plugin is off goes once that plugin is on: it would say the opposite of its card.
  useEffect(() => {
    if (note?.whileOff && listing?.plugins.some((p) => p.enabled && isNoteAbout(note.whileOff!, p))) setNote(null);
  }, [listing, note]);

  return (
    <section className="plugins-page">
      <h1>Plugins</h1>
      {message && (
        <div className="notice" role="alert">
          {message} <button onClick={() => setMessage(null)}>Dismiss</button>
        </div>
      )}
      <div className="actions">
        <button className="primary" onClick={() => setCreating(true)}>
          <Plus aria-hidden="true" size={16} /> New plugin
        </button>
        <button onClick={() => quietly(invoke("plugin_studio_open", { id: null }))}>Open the node editor</button>
        <button onClick={() => report(reloadAll())}>Reload all</button>
        <button onClick={() => report(invoke("plugin_open_folder", { id: null }).then(() => null, (e) => failureText(e)))}>
          Open plugins folder
        </button>
        <button onClick={() => setDocs(true)}>API reference</button>
        <span className="dev-switch" title="Reloads a plugin as soon as one of its files changes">
          <Switch label="Developer mode" checked={dev.on} onChange={dev.setOn} /> Developer mode
        </span>
      </div>
      {error ? (
        <EmptyState error title={error} action={<button onClick={() => void loadPlugins()}>Try again</button>} />
      ) : listing && listing.plugins.length === 0 && listing.broken.length === 0 ? (
        <EmptyState title="No plugins yet.">Make one from a template or in the node editor, or put a plugin's folder in {listing.dir}.</EmptyState>
      ) : null}
      {listing?.plugins.map((p) => <PluginCard key={p.id} plugin={p} onMessage={setMessage} />)}
      {listing && listing.broken.length > 0 ? (
        <Card title="Folders that aren't plugins" name="broken">
          <ul className="broken-list">
            {listing.broken.map((b) => (
              <li key={b.dir} data-broken={b.folder}>
                <strong>{b.folder}</strong>: {b.error}
              </li>
            ))}
          </ul>
        </Card>
      ) : null}
      <Simulator />
      <MarketCard onMessage={setNote} installed={new Set(listing?.plugins.map((p) => p.source?.listingId ?? "") ?? [])} />
      {creating ? <CreateDialog onClose={() => setCreating(false)} onMessage={setNote} /> : null}
      {docs ? <SdkDialog onClose={() => setDocs(false)} /> : null}
    </section>
  );
}

function PluginCard(props: { plugin: PluginInfo; onMessage: (m: string) => void }) {
  const p = props.plugin;
  const busy = usePlugins((s) => !!s.busy[p.id]);
  const [asking, setAsking] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [showConsole, setShowConsole] = useState(false);
  const [showFiles, setShowFiles] = useState(false);
  const report = (r: Promise<string | null>) => void r.then((m) => m && props.onMessage(m));
  const enable = () => (p.permissions.length > 0 ? setAsking(true) : report(setEnabled(p.id, true, [])));
  const open = (cmd: string) =>
    report(invoke<unknown>(cmd, { id: p.id }).then((answer) => (typeof answer === "string" ? answer : null), (e) => failureText(e)));

  return (
    <Card
      name={"plugin-" + p.id}
      busy={busy}
      title={
        <>
          {p.name} <span className="muted small">{p.version}</span>
        </>
      }
      line={p.description ?? undefined}
      actions={
        <>
          <span className={"status status-" + p.status} data-status={p.status}>
            {STATUS_TEXT[p.status]}
          </span>
          {p.status === "library" ? null : p.enabled ? (
            <button disabled={busy} onClick={() => report(setEnabled(p.id, false))}>Turn off</button>
          ) : (
            <button className="primary" disabled={busy} onClick={enable}>Turn on</button>
          )}
          {p.enabled && p.status === "needsApproval" ? (
            <button disabled={busy} onClick={() => setAsking(true)}>Review permissions</button>
          ) : null}
          <button disabled={busy} onClick={() => report(reloadPlugin(p.id))}>Reload</button>
          <button disabled={busy} onClick={() => setDeleting(true)}>Delete</button>
        </>
      }
    >
      {p.error ? <p className="error-text small" role="status">It isn't running: {p.error}.</p> : null}
      {p.author ? <div className="muted small">By {p.author}</div> : null}
      {p.source ? (
        <div className="muted small" data-source={p.source.listingId}>
          From the marketplace, by {p.source.publisher}
          {p.source.verified ? " (verified)" : ""}, version {p.source.version}
        </div>
      ) : null}
      {p.permissions.length > 0 ? (
        <ul className="permission-list" aria-label="Permissions">
          {p.permissions.map((r, i) => (
            <li key={r.id + i} data-permission={r.id} title={r.description}>
              {r.title}
              {r.sensitive ? <span className="badge danger"> Sensitive</span> : null}
              {r.optional ? <span className="muted small"> optional</span> : null}
              <span className="muted small">{r.granted ? " allowed" : " not allowed"}</span>
            </li>
          ))}
        </ul>
      ) : null}
      <dl className="plugin-stats">
        <dt>Events</dt>
        <dd>{p.stats.events}</dd>
        <dt>Runs</dt>
        <dd>{p.stats.callbacks}</dd>
        <dt>Errors</dt>
        <dd>{p.stats.errors}</dd>
        <dt>Average run</dt>
        <dd>{averageMs(p.stats)}</dd>
        <dt>Memory</dt>
        <dd>{formatBytes(p.stats.memory)}</dd>
        <dt>Listens to</dt>
        <dd>{p.usage.subscriptions.length ? p.usage.subscriptions.join(", ") : "nothing"}</dd>
        <dt>Timers</dt>
        <dd>{p.usage.timers}</dd>
        <dt>Windows</dt>
        <dd>{p.usage.windows.length}</dd>
      </dl>
      {/* Drawn from the live surfaces: a panel set up after this record was read shows too. */}
      <PluginSettingsPanel plugin={p.id} />
      <div className="actions">
        <button onClick={() => setShowConsole((v) => !v)} aria-expanded={showConsole}>Console</button>
        <button onClick={() => setShowFiles((v) => !v)} aria-expanded={showFiles}>Files ({p.files.length})</button>
        {madeWithBlocks(p) && !p.source ? (
          <button onClick={() => quietly(invoke("plugin_studio_open", { id: p.id }))}>Open in the node editor</button>
        ) : (
          <button onClick={() => open("plugin_open_editor")}>Open in editor</button>
        )}
        <button onClick={() => open("plugin_open_folder")}>Open folder</button>
        <button onClick={() => open("plugin_refresh_sdk")}>Refresh SDK files</button>
        {p.source ? null : (
          <button disabled={busy} onClick={() => void publishPlugin(p).then(props.onMessage)}>Publish</button>
        )}
      </div>
      {showFiles ? (
        <ul className="file-list">
          {p.files.map((f) => (
            <li key={f.path}>
              {f.path} <span className="muted small">{formatBytes(f.size)}</span>
            </li>
          ))}
        </ul>
      ) : null}
      {showConsole ? <ConsolePanel plugin={p.id} running={p.status === "running"} /> : null}
      {asking ? (
        <PermissionDialog
          plugin={p}
          onClose={() => setAsking(false)}
          onAnswer={(grant) => {
            setAsking(false);
            report(setEnabled(p.id, true, grant));
          }}
        />
      ) : null}
      {deleting ? (
        <Confirm
          title={`Delete ${p.name}?`}
          confirm="Delete"
          danger
          busy={busy}
          onCancel={() => setDeleting(false)}
          onConfirm={() => {
            setDeleting(false);
            report(deletePlugin(p.id));
          }}
        >
          Its folder and the data it saved are removed from this PC.
        </Confirm>
      ) : null}
    </Card>
  );
}

/** Asks which permissions the plugin may use before it is turned on. */
export function PermissionDialog(props: { plugin: PluginInfo; onClose: () => void; onAnswer: (grant: string[]) => void }) {
  const rows = props.plugin.permissions;
  const [ticked, setTicked] = useState<Record<string, boolean>>(() =>
    Object.fromEntries(rows.map((r) => [r.id, r.granted || !r.optional])),
  );
  return (
    <Dialog title={`Turn on ${props.plugin.name}?`} onClose={props.onClose}>
      <p className="small">It asks for these permissions. {UNTICKED_NOTE}</p>
      {[...new Map(rows.map((r) => [r.id, r])).values()].map((r) => (
        <div key={r.id} className="permission-choice">
          <Checkbox
            label={
              <>
                {r.title}
                {r.sensitive ? <span className="badge danger"> Be careful</span> : null}
                {r.optional ? <span className="muted small"> (optional)</span> : null}
              </>
            }
            checked={!!ticked[r.id]}
            onChange={(v) => setTicked((t) => ({ ...t, [r.id]: v }))}
          />
          <div className="muted small">{r.description}</div>
        </div>
      ))}
      <div className="actions">
        <button onClick={props.onClose}>Cancel</button>
        <button className="primary" onClick={() => props.onAnswer(rows.map((r) => r.id).filter((id, i, all) => ticked[id] && all.indexOf(id) === i))}>
          Turn on
        </button>
      </div>
    </Dialog>
  );
}

function ConsolePanel(props: { plugin: string; running: boolean }) {
  const lines = useConsole((s) => s.lines[props.plugin]) ?? [];
  const [code, setCode] = useState("");
  const [failure, setFailure] = useState<string | null>(null);
  const [trace, setTrace] = useState<boolean | null>(null);
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    void loadConsole(props.plugin);
    invoke<boolean>("plugin_trace", { id: props.plugin }).then((v) => setTrace(v === true), () => setTrace(false));
  }, [props.plugin]);
  useEffect(() => end.current?.scrollIntoView?.({ block: "nearest" }), [lines.length]);
  const run = async () => {
    const line = code;
    if (!line.trim()) return;
    setFailure(null);
    try {
      await invoke("plugin_eval", { id: props.plugin, code: line });
      setCode("");
    } catch (e) {
      setFailure(failureText(e));
    }
  };
  const switchTrace = async (on: boolean) => {
    try {
      await invoke("plugin_set_trace", { id: props.plugin, on });
      setTrace(on);
    } catch (e) {
      setFailure(failureText(e));
    }
  };
  return (
    <div className="plugin-console" data-console={props.plugin}>
      <div className="console-lines" role="log" aria-label="Console">
        {lines.length === 0 ? <div className="muted small">Nothing written yet.</div> : null}
        {lines.map((l) => (
          <div key={l.seq} className={"console-line level-" + l.level} data-source={l.source}>
            <span className="muted small">{l.source}</span> {l.message}
          </div>
        ))}
        <div ref={end} />
      </div>
      <form
        className="row"
        onSubmit={(e) => {
          e.preventDefault();
          void run();
        }}
      >
        <input
          className="grow"
          aria-label="Lua to run in the plugin"
          placeholder={props.running ? "Type Lua and press Enter" : "Turn the plugin on to type into it"}
          value={code}
          onChange={(e) => setCode(e.target.value)}
        />
        <button type="submit">Run</button>
        <button type="button" onClick={() => void clearConsole(props.plugin)}>Clear</button>
        <Checkbox label="Trace calls" checked={trace === true} disabled={trace === null} onChange={(v) => void switchTrace(v)} />
      </form>
      {failure ? <p className="error-text small" role="alert">{failure}</p> : null}
    </div>
  );
}

function MarketCard(props: { onMessage: (m: PageNote) => void; installed: Set<string> }) {
  const [items, setItems] = useState<Listing[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [mine, setMine] = useState<Listing[]>([]);
  const load = () => {
    setError(null);
    loadListings().then(setItems, (e) => setError(failureText(e instanceof Error ? e.message : e)));
    // What the user published is a nicety beside the listings: its failure leaves the list empty.
    loadMyListings().then(setMine, () => setMine([]));
  };
  useEffect(load, []);
  const install = async (id: string) => {
    setBusy(id);
    const m = await installListing(id);
    setBusy(null);
    props.onMessage(m ? { text: m } : { text: "Installed. Turn it on to use it.", whileOff: { listing: id } });
  };
  return (
    <Card title="Marketplace" name="market" actions={<button onClick={load}>Refresh</button>}>
      {error ? <p className="error-text small">{error}</p> : null}
      {items && items.length === 0 ? <p className="muted">Nothing in the marketplace yet.</p> : null}
      <ul className="market-list">
        {(items ?? []).map((l) => (
          <li key={l.id} data-listing={l.id}>
            <strong>{l.name}</strong> <span className="muted small">{l.version} by {l.publisher}{l.verified ? " (verified)" : ""}</span>
            <div className="muted small">{l.description}</div>
            <button disabled={busy !== null} onClick={() => void install(l.id)}>
              {props.installed.has(l.id) ? "Update" : "Install"}
            </button>
          </li>
        ))}
      </ul>
      {mine.length ? (
        <>
          <h3 className="small">Published by you</h3>
          <ul className="market-list" aria-label="Published by you">
            {mine.map((l) => (
              <li key={l.id} data-my-listing={l.id}>
                <strong>{l.name}</strong> <span className="muted small">{l.version}</span>
              </li>
            ))}
          </ul>
        </>
      ) : null}
    </Card>
  );
}

function CreateDialog(props: { onClose: () => void; onMessage: (m: PageNote) => void }) {
  const [templates, setTemplates] = useState<TemplateInfo[]>([]);
  const [template, setTemplate] = useState("blank");
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [author, setAuthor] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    loadTemplates().then(setTemplates, (e) => setError(failureText(e)));
  }, []);
  const create = async () => {
    setBusy(true);
    const r = await createPlugin({ name, template, description, author });
    setBusy(false);
    if ("error" in r) setError(r.error);
    else {
      props.onClose();
      props.onMessage({ text: `Made ${r.id}. It's off until you turn it on.`, whileOff: { plugin: r.id } });
    }
  };
  return (
    <Dialog title="New plugin" onClose={props.onClose} busy={busy}>
      <div role="radiogroup" aria-label="Template" className="template-list choice-list">
        {templates.map((t) => (
          <label key={t.id} className="template-choice choice">
            <input type="radio" name="template" checked={template === t.id} onChange={() => setTemplate(t.id)} />
            <strong>{t.title}</strong>
            <span className="choice-line muted small">{t.blurb}</span>
          </label>
        ))}
      </div>
      <Field label="Name" error={error}>
        {(c) => <input {...c} value={name} onChange={(e) => setName(e.target.value)} />}
      </Field>
      <Field label="Description (optional)">
        {(c) => <input {...c} value={description} onChange={(e) => setDescription(e.target.value)} />}
      </Field>
      <Field label="Author (optional)">
        {(c) => <input {...c} value={author} onChange={(e) => setAuthor(e.target.value)} />}
      </Field>
      <div className="actions">
        <button onClick={props.onClose} disabled={busy}>Cancel</button>
        <button className="primary" disabled={busy} onClick={() => void create()}>Make it</button>
      </div>
    </Dialog>
  );
}

function SdkDialog(props: { onClose: () => void }) {
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    invoke<string>("plugin_sdk_docs").then(setText, (e) => setText(failureText(e)));
  }, []);
  return (
    <Dialog title="Plugin API reference" onClose={props.onClose} wide>
      <pre className="sdk-docs">{text ?? "Loading…"}</pre>
      <div className="actions">
        <button onClick={props.onClose}>Close</button>
      </div>
    </Dialog>
  );
}
