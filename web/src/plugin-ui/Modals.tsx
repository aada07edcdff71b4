// Plugin dialogs over the main window, on any route: one at a time, the oldest first, with the
// number of those waiting. A button press or a dismissal takes the dialog away at once and
// sends the plugin one "__result"; a second press of the same dialog sends nothing.
import { useRef } from "react";
import * as D from "@radix-ui/react-dialog";
import { useSurfaces, sortedSurfaces, dropSurface, surfaceKey, type Surface } from "./store";
import { FormValues, PluginTree } from "./Renderer";
import { isObject, textOf, type Json } from "./safe";
import { openExternal, sendUiEvent } from "./events";

export interface DialogButton {
  id: string;
  label: string;
  primary: boolean;
  danger: boolean;
}

export interface DialogLook {
  title: string;
  buttons: DialogButton[];
  width: "sm" | "md" | "lg";
  dismissable: boolean;
}

const OK: DialogButton = { id: "ok", label: "OK", primary: true, danger: false };

/** How a dialog looks from its meta: title, buttons (one OK by default), width, dismissable. */
export function dialogLook(meta: Json): DialogLook {
  const m = isObject(meta) ? meta : {};
  const title = textOf(m.title) || textOf(m.pluginName) || "Plugin";
  const buttons = (Array.isArray(m.buttons) ? m.buttons : [])
    .slice(0, 4)
    .filter(isObject)
    .map((b) => ({ id: textOf(b.id) || "ok", label: textOf(b.label) || "OK", primary: b.primary === true, danger: b.danger === true }));
  const width = m.width === "sm" || m.width === "lg" ? m.width : "md";
  return { title, buttons: buttons.length ? buttons : [OK], width, dismissable: m.dismissable !== false };
}

const isDialog = (s: Surface) => s.target.startsWith("modal:");

/** The dialog queue: every plugin's "modal:" surfaces, oldest first. */
export function PluginDialogs() {
  const queue = useSurfaces((s) => s.surfaces);
  const waiting = sortedSurfaces(queue, isDialog).sort((a, b) => a.seq - b.seq);
  const answered = useRef(new Set<string>());
  // A key leaves the answered set once its surface is gone, so a later run's dialog of the same id shows.
  for (const k of answered.current) if (!(k in queue)) answered.current.delete(k);
  const first = waiting.find((s) => !answered.current.has(surfaceKey(s.plugin, s.target)));
  if (!first) return null;
  const rest = waiting.filter((s) => !answered.current.has(surfaceKey(s.plugin, s.target))).length - 1;
  return <PluginDialog key={surfaceKey(first.plugin, first.target)} s={first} rest={rest} answered={answered.current} />;
}

function PluginDialog(props: { s: Surface; rest: number; answered: Set<string> }) {
  const { s } = props;
  const look = dialogLook(s.meta);
  const form = useRef(new FormValues()).current;
  const answer = (button: string | null) => {
    const key = surfaceKey(s.plugin, s.target);
    if (props.answered.has(key)) return;
    props.answered.add(key);
    const values = form.values();
    dropSurface(s.plugin, s.target);
    sendUiEvent(s.plugin, s.target, "__result", { button, values, dismissed: button === null });
  };
  const hold = (e: Event) => {
    if (!look.dismissable) e.preventDefault();
  };
  return (
    <D.Root open onOpenChange={(open) => !open && look.dismissable && answer(null)}>
      <D.Portal>
        <D.Overlay className="dialog-backdrop" />
        <D.Content
          className={"dialog pu-dialog pu-" + look.width}
          aria-describedby={undefined}
          data-plugin-dialog={s.target}
          onEscapeKeyDown={hold}
          onInteractOutside={hold}
        >
          <div className="pu-dialog-head">
            <D.Title>{look.title}</D.Title>
            {look.dismissable ? (
              <D.Close className="link small" aria-label="Close">
                Close
              </D.Close>
            ) : null}
          </div>
          <div className="pu-dialog-body">
            <PluginTree plugin={s.plugin} target={s.target} tree={s.tree} form={form} openLink={openExternal} />
          </div>
          {props.rest > 0 ? (
            <p className="pu-waiting muted small" role="status">
              {props.rest === 1 ? "1 more waiting" : `${props.rest} more waiting`}
            </p>
          ) : null}
          <div className="actions">
            {look.buttons.map((b, i) => (
              <button
                key={i}
                type="button"
                className={(b.primary ? "primary" : "") + (b.danger ? " danger" : "")}
                onClick={() => answer(b.id)}
              >
                {b.label}
              </button>
            ))}
          </div>
        </D.Content>
      </D.Portal>
    </D.Root>
  );
}
