// The main window's right-click menu of the plugins' items, for the place clicked: anywhere, a
// selection, a link or a chat message. Without any item for the place the usual menu shows.
import { useEffect, useState } from "react";
import { useSurfaces } from "../plugin-ui/store";
import { sendUiEvent } from "../plugin-ui/events";
import { useRouter } from "../app/router";
import { contextMenuItems, type MenuItem, type MenuPlace } from "./items";

interface Opened {
  x: number;
  y: number;
  items: MenuItem[];
  places: { selection?: string; link?: string; chat?: Record<string, unknown> };
}

/** What a right-click at `target` is on: the selected text, a link, a chat message. */
/** Finds the chat message a line of the page shows, in the form plugins get it. */
export type FindChat = (id: string, stream: string) => Record<string, unknown> | undefined;

export function placesAt(target: Element | null, selection: string, findChat?: FindChat): Opened["places"] {
  const places: Opened["places"] = {};
  if (selection.trim()) places.selection = selection;
  const a = target?.closest("a[href]");
  const href = a?.getAttribute("href") ?? "";
  if (/^https?:\/\//i.test(href)) places.link = href;
  const line = target?.closest("[data-id][data-stream]");
  if (line) {
    const chat = findChat?.(line.getAttribute("data-id") ?? "", line.getAttribute("data-stream") ?? "");
    if (chat) places.chat = chat;
  }
  return places;
}

/** The ContextMenuClick a plugin's item receives for a place. */
export function menuClick(where: MenuPlace, page: string, places: Opened["places"]): Record<string, unknown> {
  const out: Record<string, unknown> = { where, page };
  if (where === "selection") out.text = places.selection;
  if (where === "link") out.link = places.link;
  if (where === "chat") out.chat = places.chat;
  return out;
}

function placeFor(tree: unknown, places: Opened["places"]): MenuPlace {
  const where = (tree as { where?: unknown }).where;
  const list = Array.isArray(where) ? where : ["page"];
  for (const p of ["chat", "link", "selection"] as const) if (list.includes(p) && places[p] !== undefined) return p;
  return "page";
}

export function PluginContextMenu(props: { findChat?: FindChat }) {
  const [opened, setOpened] = useState<Opened | null>(null);
  useEffect(() => {
    const onMenu = (e: MouseEvent) => {
      const places = placesAt(e.target as Element | null, window.getSelection()?.toString() ?? "", props.findChat);
      const kinds: MenuPlace[] = ["page", ...(Object.keys(places) as MenuPlace[])];
      const items = contextMenuItems(Object.values(useSurfaces.getState().surfaces), kinds);
      if (items.length === 0) return;
      e.preventDefault();
      setOpened({ x: e.clientX, y: e.clientY, items, places });
    };
    const close = () => setOpened(null);
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && close();
    document.addEventListener("contextmenu", onMenu);
    window.addEventListener("click", close);
    window.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("contextmenu", onMenu);
      window.removeEventListener("click", close);
      window.removeEventListener("keydown", onKey);
    };
  }, [props.findChat]);
  if (!opened) return null;
  return (
    <ul className="plugin-context-menu" role="menu" aria-label="Plugin actions" style={{ left: opened.x, top: opened.y }}>
      {opened.items.map((i) => (
        <li key={i.plugin + "\u0000" + i.target} role="none">
          <button
            role="menuitem"
            onClick={() => {
              setOpened(null);
              const s = useSurfaces.getState().surfaces;
              const surface = Object.values(s).find((x) => x.plugin === i.plugin && x.target === i.target);
              const where = placeFor(surface?.tree ?? {}, opened.places);
              if (i.handler) sendUiEvent(i.plugin, i.target, i.handler, menuClick(where, useRouter.getState().path, opened.places));
            }}
          >
            {i.label}
            <span className="small muted"> · {i.pluginName}</span>
          </button>
        </li>
      ))}
    </ul>
  );
}
