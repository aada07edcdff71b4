import type { ReactNode } from "react";
import * as D from "@radix-ui/react-dialog";
import * as A from "@radix-ui/react-alert-dialog";

/**
 * A dialog over the screen: focus stays inside while it is open, Escape and a click outside close
 * it, except while `busy` (an operation runs that must not be left half-seen).
 */
export function Dialog(props: { title: string; children: ReactNode; onClose: () => void; busy?: boolean; wide?: boolean }) {
  const hold = (e: Event) => {
    if (props.busy) e.preventDefault();
  };
  return (
    <D.Root open onOpenChange={(open) => !open && !props.busy && props.onClose()}>
      <D.Portal>
        <D.Overlay className="dialog-backdrop" />
        <D.Content className={"dialog" + (props.wide ? " wide" : "")} aria-describedby={undefined} onEscapeKeyDown={hold} onInteractOutside={hold}>
          <D.Title>{props.title}</D.Title>
          {props.children}
        </D.Content>
      </D.Portal>
    </D.Root>
  );
}

/**
 * Asks before something that can't be undone: the question, what will happen, Cancel and the
 * action. Cancel has the focus first. While `busy` the buttons wait and nothing closes it;
 * `note` shows the operation's outcome or failure inside.
 */
export function Confirm(props: {
  title: string;
  children?: ReactNode;
  confirm: string;
  onConfirm: () => void;
  onCancel: () => void;
  busy?: boolean;
  danger?: boolean;
  note?: { text: string; error?: boolean } | null;
  cancel?: string;
}) {
  const hold = (e: Event) => {
    if (props.busy) e.preventDefault();
  };
  return (
    <A.Root open onOpenChange={(open) => !open && !props.busy && props.onCancel()}>
      <A.Portal>
        <A.Overlay className="dialog-backdrop" />
        <A.Content className="dialog" onEscapeKeyDown={hold}>
          <A.Title>{props.title}</A.Title>
          <A.Description asChild>
            <div className="dialog-body">{props.children}</div>
          </A.Description>
          <p className={props.note?.error ? "error-text small" : "small"} role="status" style={{ minHeight: "1.4em", margin: 0 }}>
            {props.note?.text ?? ""}
          </p>
          <div className="actions">
            <A.Cancel disabled={props.busy}>{props.cancel ?? "Cancel"}</A.Cancel>
            {/* The action runs and reports on its own; the dialog closes when its owner says so. */}
            <button
              className={"primary" + (props.danger ? " danger" : "")}
              disabled={props.busy}
              aria-busy={props.busy || undefined}
              onClick={props.onConfirm}
            >
              {props.confirm}
            </button>
          </div>
        </A.Content>
      </A.Portal>
    </A.Root>
  );
}
