// The running plugins' pages in the sidebar and their commands in the Ctrl+K palette.
import { useEffect, useMemo, useState } from "react";
import { AppLink, Dialog } from "../ui";
import "./plugin-app.css";
import { useSurfaces } from "../plugin-ui/store";
import { sendUiEvent } from "../plugin-ui/events";
import { matchesQuery, pageAddress, paletteCommands, pluginPages, type PaletteCommand } from "./items";

function isCurrent(path: string, search: string, plugin: string, id: string, tab?: string): boolean {
  if (path !== "/plugin-page/") return false;
  const q = new URLSearchParams(search);
  return q.get("p") === plugin && q.get("id") === id && (tab === undefined || q.get("tab") === tab);
}

/** Each running plugin's pages under its name, with their tabs; a page taken away goes at once. */
export function PluginSidebarPages(props: { path: string; search: string }) {
  const all = useSurfaces((s) => s.surfaces);
  const groups = useMemo(() => pluginPages(Object.values(all)), [all]);
  if (groups.length === 0) return null;
  return (
    <>
      {groups.map((g) => (
        <div key={g.plugin} role="group" aria-label={g.pluginName} data-plugin-pages={g.plugin}>
          <div className="group-heading">{g.pluginName}</div>
          {g.pages.map((p) => (
            <div key={p.id} data-plugin-page={p.plugin + "/" + p.id} data-icon={p.icon}>
              <AppLink to={pageAddress(p.plugin, p.id)} current={isCurrent(props.path, props.search, p.plugin, p.id)}>
                {p.title}
              </AppLink>
              {p.tabs.map((t) => (
                <AppLink
                  key={t.id}
                  to={pageAddress(p.plugin, p.id, t.id)}
                  className="child"
                  current={isCurrent(props.path, props.search, p.plugin, p.id, t.id)}
                >
                  {t.title}
                </AppLink>
              ))}
            </div>
          ))}
        </div>
      ))}
    </>
  );
}

/** Runs a palette command in its plugin. */
export function runCommand(c: PaletteCommand): void {
  if (c.handler) sendUiEvent(c.plugin, c.target, c.handler, null);
}

/** Ctrl+K: the running plugins' commands (name, description, plugin); picking one runs it. */
export function CommandPalette() {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "k") {
        e.preventDefault();
        setOpen((o) => !o);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  if (!open) return null;
  return <Palette onClose={() => setOpen(false)} />;
}

function Palette(props: { onClose: () => void }) {
  const all = useSurfaces((s) => s.surfaces);
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(0);
  const commands = useMemo(() => paletteCommands(Object.values(all)).filter((c) => matchesQuery(c, query)), [all, query]);
  const pick = (c: PaletteCommand | undefined) => {
    if (!c) return;
    props.onClose();
    runCommand(c);
  };
  return (
    <Dialog title="Commands" onClose={props.onClose}>
      <input
        className="palette-input"
        aria-label="Search commands"
        autoFocus
        value={query}
        onChange={(e) => {
          setQuery(e.target.value);
          setActive(0);
        }}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown") setActive((a) => Math.min(a + 1, commands.length - 1));
          else if (e.key === "ArrowUp") setActive((a) => Math.max(a - 1, 0));
          else if (e.key === "Enter") pick(commands[active]);
          else return;
          e.preventDefault();
        }}
      />
      {commands.length === 0 ? (
        <p className="small">{query ? "No command matches that." : "No plugin has added a command."}</p>
      ) : (
        <ul className="palette-list" role="listbox" aria-label="Commands">
          {commands.map((c, i) => (
            <li
              key={c.plugin + "\u0000" + c.target}
              role="option"
              aria-selected={i === active}
              className={"palette-item" + (i === active ? " active" : "")}
              onMouseEnter={() => setActive(i)}
              onClick={() => pick(c)}
            >
              <span className="palette-name">{c.name}</span>
              {c.description ? <span className="palette-description small">{c.description}</span> : null}
              <span className="palette-plugin small">{c.pluginName}</span>
            </li>
          ))}
        </ul>
      )}
    </Dialog>
  );
}
