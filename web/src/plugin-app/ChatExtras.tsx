// What plugins add to the dashboard chat: badges and colours beside a viewer's name, and their
// items on each message's menu.
import { useMemo, useState, type CSSProperties } from "react";
import { useSurfaces } from "../plugin-ui/store";
import { sendUiEvent } from "../plugin-ui/events";
import { chatMenuItems, decorationsOf } from "./items";
import { pluginChatMessage, viewerKey, type ChatLine } from "./chat";
import "./plugin-app.css";

/** The plugins' badges for one author; each plugin's own, side by side. */
export function ViewerDecorations(props: { author: ChatLine["author"] | undefined }) {
  const all = useSurfaces((s) => s.surfaces);
  const key = viewerKey(props.author);
  const list = useMemo(() => (key ? decorationsOf(Object.values(all), key) : []), [all, key]);
  if (list.length === 0) return null;
  return (
    <>
      {list.map((d) =>
        d.badge || d.color ? (
          <span
            key={d.plugin}
            className="plugin-badge"
            data-plugin={d.plugin}
            title={d.title ?? undefined}
            style={d.color ? ({ "--badge": d.color } as CSSProperties) : undefined}
          >
            {d.badge ?? ""}
          </span>
        ) : null,
      )}
    </>
  );
}

/** The colour a plugin gives a viewer's name (the first plugin's, by id), or none. */
export function useNameColor(author: ChatLine["author"] | undefined): string | undefined {
  const all = useSurfaces((s) => s.surfaces);
  const key = viewerKey(author);
  return useMemo(() => (key ? decorationsOf(Object.values(all), key).find((d) => d.color)?.color ?? undefined : undefined), [all, key]);
}

/** A message's menu of the plugins' items; nothing when no plugin added one. */
export function ChatMessageMenu(props: { m: ChatLine }) {
  const all = useSurfaces((s) => s.surfaces);
  const items = useMemo(() => chatMenuItems(Object.values(all)), [all]);
  const [open, setOpen] = useState(false);
  if (items.length === 0) return null;
  return (
    <span className="chat-menu">
      <button className="icon chat-menu-button" aria-label="Message menu" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        ⋯
      </button>
      {open ? (
        <ul className="chat-menu-list" role="menu">
          {items.map((i) => (
            <li key={i.plugin + "\u0000" + i.target} role="none">
              <button
                role="menuitem"
                onClick={() => {
                  setOpen(false);
                  if (i.handler) sendUiEvent(i.plugin, i.target, i.handler, pluginChatMessage(props.m));
                }}
              >
                {i.label}
                <span className="small muted"> · {i.pluginName}</span>
              </button>
            </li>
          ))}
        </ul>
      ) : null}
    </span>
  );
}
